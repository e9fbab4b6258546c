/*
 * Holds metric families and writes them out as text when asked. Declaring a family through add
 * creates it or returns the one already there, for the caller to record in. Text first runs the
 * refreshers added with OnScrape, so they can bring values up to date, then has each family write
 * its samples. Locks are taken in the order scrapeMu_, the registry's mu_, the family's mu_. A
 * refresher stays until its Subscription is dropped.
 */
#include "sdk/metrics/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sdk/metrics/text_format.h"

namespace sdk::metrics {
namespace {

bool ValidName(std::string_view s, bool colons) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [colons](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           (colons && c == ':');
  });
}

// A family declared twice in different shapes, or under a name the format cannot carry, is a bug in
// this program, found the first time it runs.
[[noreturn]] void Misdeclared(const std::string& name) {
  std::fprintf(stderr, "metrics: family %s declared with an invalid or conflicting shape\n", name.c_str());
  std::abort();
}

const char* TypeName(Kind kind) {
  switch (kind) {
    case Kind::kCounter: return "counter";
    case Kind::kGauge: return "gauge";
    case Kind::kHistogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    if (cancel_) cancel_();
    // The old registration is cancelled first, and o is left empty so that only one handle cancels
    // the new one.
    cancel_ = std::exchange(o.cancel_, nullptr);
  }
  return *this;
}

Subscription::~Subscription() {
  if (cancel_) cancel_();
}

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double v) {
  // Picks the first bound not below v: with bounds 1, 5, 10, a 5 goes to slot 1 and a 12 to slot
  // 3, the extra one past the last bound.
  const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();  // le is inclusive
  counts_[at].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// counts holds each bucket's own number, not running totals. Slots beyond the end of counts keep
// their old value, and surplus counts are ignored.
void Histogram::Load(std::span<const uint64_t> counts, double sum) {
  for (std::size_t i = 0; i <= bounds_.size() && i < counts.size(); ++i)
    counts_[i].store(counts[i], std::memory_order_relaxed);
  sum_.store(sum, std::memory_order_relaxed);
}

// Turns the slots into running totals: 2, 3, 1 becomes 2, 5, 6. Counts and sum are loaded one by
// one, so an Observe in between may show in one and not the other.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s{bounds_, {}, sum_.load(std::memory_order_relaxed)};
  uint64_t total = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  return s;
}

template <class M>
void Family<M>::Write(std::string& out) const {
  std::lock_guard lock(mu_);
  for (const auto& [labels, m] : series_) WriteSample(out, name_, labelNames_, labels, m->Value());
}
template class Family<Counter>;
template class Family<Gauge>;

template <>
void Family<Histogram>::Write(std::string& out) const {
  std::lock_guard lock(mu_);
  const std::string bucket = name_ + "_bucket";
  for (const auto& [labels, m] : series_) {
    const auto s = m->Read();
    for (std::size_t i = 0; i < s.bounds.size(); ++i)
      WriteSample(out, bucket, labelNames_, labels, static_cast<double>(s.cumulative[i]), "le", FormatValue(s.bounds[i]));
    // The last running total covers the extra slot as well; using it for both +Inf and _count
    // keeps the two equal.
    const auto count = static_cast<double>(s.cumulative.back());
    WriteSample(out, bucket, labelNames_, labels, count, "le", "+Inf");
    WriteSample(out, name_ + "_sum", labelNames_, labels, s.sum);
    WriteSample(out, name_ + "_count", labelNames_, labels, count);
  }
}

template <class M>
Family<M>& Registry::add(const std::string& name, const std::string& help, Kind kind, std::vector<std::string> labels,
                         std::function<std::unique_ptr<M>()> make) {
  if (!ValidName(name, true)) Misdeclared(name);
  for (const auto& l : labels)
    if (!ValidName(l, false) || l.starts_with("__") || (kind == Kind::kHistogram && l == "le")) Misdeclared(name);
  std::lock_guard lock(mu_);
  auto& slot = families_[name];
  // labels is copied because it is compared below. For a name already declared, make is dropped,
  // so a histogram keeps the bounds it was first given.
  if (!slot) slot = std::make_unique<Family<M>>(name, help, kind, labels, std::move(make));
  auto* family = dynamic_cast<Family<M>*>(slot.get());
  if (!family || family->kind() != kind || family->LabelNames() != labels) Misdeclared(name);
  return *family;
}

Family<Counter>& Registry::AddCounter(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  return add<Counter>(name, help, Kind::kCounter, std::move(labels), [] { return std::make_unique<Counter>(); });
}

Family<Gauge>& Registry::AddGauge(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  return add<Gauge>(name, help, Kind::kGauge, std::move(labels), [] { return std::make_unique<Gauge>(); });
}

Family<Histogram>& Registry::AddHistogram(const std::string& name, const std::string& help,
                                          std::vector<std::string> labels, std::vector<double> bounds) {
  // Observe does a binary search over the bounds, which needs them in ascending order.
  std::sort(bounds.begin(), bounds.end());
  return add<Histogram>(name, help, Kind::kHistogram, std::move(labels),
                        [bounds] { return std::make_unique<Histogram>(bounds); });
}

Subscription Registry::OnScrape(std::function<void()> refresh) {
  std::lock_guard lock(scrapeMu_);
  const uint64_t id = nextRefresher_++;
  refreshers_.emplace(id, std::move(refresh));
  // Dropping the handle waits for a running scrape, so refresh is not called afterwards; a
  // refresher that drops such a handle itself would deadlock.
  return Subscription([this, id] {
    std::lock_guard lock(scrapeMu_);
    refreshers_.erase(id);
  });
}

std::string Registry::Text() {
  std::lock_guard scrape(scrapeMu_);
  // Run before mu_ is taken, so a refresher may declare families; it must not call OnScrape or
  // Text, which lock scrapeMu_ again.
  for (const auto& [id, refresh] : refreshers_) refresh();
  std::string out;
  std::lock_guard lock(mu_);
  for (const auto& [name, family] : families_) {
    WriteHeader(out, name, family->Help(), TypeName(family->kind()));
    family->Write(out);
  }
  return out;
}

Registry& Default() {
  static Registry registry;
  return registry;
}

}  // namespace sdk::metrics
