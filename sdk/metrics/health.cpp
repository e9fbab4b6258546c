/*
 * Keeps named checks and runs them on demand, each staying registered until the Subscription from
 * Add is dropped.
 */
#include "sdk/metrics/health.h"

namespace sdk::metrics {

Subscription Health::Add(std::string name, std::function<std::string()> problem) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_++;
  checks_.emplace(id, std::make_pair(std::move(name), std::move(problem)));
  return Subscription([this, id] {
    std::lock_guard lock(mu_);
    checks_.erase(id);
  });
}

std::string Health::Problems() {
  std::lock_guard lock(mu_);
  std::string out;
  // The checks run with mu_ held, so one that calls Add or drops a Subscription of this object
  // would deadlock.
  for (const auto& [id, check] : checks_) {
    if (std::string why = check.second(); !why.empty()) out += check.first + ": " + why + "\n";
  }
  return out;
}

Health& DefaultHealth() {
  static Health health;
  return health;
}

}  // namespace sdk::metrics
