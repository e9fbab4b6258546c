/*
 * Counts events in separate atomics and keeps the latest telegrams in a ring guarded by a mutex.
 * Snapshot reads the counters one after another, so its numbers need not belong to the same
 * instant.
 */
#include "tools/s7sim/recorder.h"

#include <algorithm>

namespace s7sim {

void Recorder::Received(std::span<const uint8_t> telegram) {
  ++telegrams_;
  std::lock_guard lock(log_mu_);
  // The slots are created with the first telegram; later ones overwrite the oldest.
  if (log_.size() < kRequestLogSize) log_.resize(kRequestLogSize);
  log_[log_next_].assign(telegram.begin(), telegram.end());
  log_next_ = (log_next_ + 1) % kRequestLogSize;
  log_count_ = std::min(log_count_ + 1, kRequestLogSize);
}

void Recorder::InFlight(uint64_t jobs) {
  uint64_t seen = max_in_flight_;
  // A failed exchange reloads seen, so the loop ends once the stored maximum is at least jobs.
  while (jobs > seen && !max_in_flight_.compare_exchange_weak(seen, jobs)) {
  }
}

Stats Recorder::Snapshot() const {
  auto kind = [&](Exchange e) { return by_kind_[static_cast<int>(e)].load(); };
  Stats s;
  s.accepted = accepted_;
  s.open = open_;
  s.telegrams = telegrams_;
  s.cotp = kind(Exchange::kCotp);
  s.setup = kind(Exchange::kSetup);
  s.reads = kind(Exchange::kRead);
  s.writes = kind(Exchange::kWrite);
  s.user_data = kind(Exchange::kUserData);
  s.control = kind(Exchange::kControl);
  s.jobs_refused = refused_;
  s.max_in_flight = max_in_flight_;
  return s;
}

std::vector<base::Bytes> Recorder::Requests() const {
  std::lock_guard lock(log_mu_);
  std::vector<base::Bytes> out;
  // Adding the size keeps the unsigned subtraction from wrapping: next 3 and count 5 give slot
  // 1022, the oldest.
  const std::size_t first = (log_next_ + kRequestLogSize - log_count_) % kRequestLogSize;
  for (std::size_t k = 0; k < log_count_; ++k) out.push_back(log_[(first + k) % kRequestLogSize]);
  return out;
}

void Recorder::ClearRequests() {
  std::lock_guard lock(log_mu_);
  // log_next_ may stay where it is, since Requests works back from it by the count.
  log_count_ = 0;
}

}  // namespace s7sim
