#pragma once
// The process's metrics: counters, gauges and histograms in families keyed by a fixed list of label
// names, written in the Prometheus text format on every scrape.
//
// Updates are lock-free atomics on the caller's thread; a family's lock is only taken to find or make
// a series. Counts another module keeps itself (the S7 transport's, which must not depend on this
// library) are copied in by a refresher that runs at the start of every scrape. Every family holds
// at most kMaxSeries label sets, so a label that should never carry unbounded values cannot grow the
// process without limit: series beyond the cap are counted but never written.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sdk::metrics {

// Label values, in the order of the family's label names.
using Labels = std::vector<std::string>;

inline constexpr std::size_t kMaxSeries = 10000;

// Ends a registration (a scrape refresher, a health check) when it goes out of scope.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

 private:
  std::function<void()> cancel_;
};

class Counter {
 public:
  void Inc(double by = 1) { v_.fetch_add(by, std::memory_order_relaxed); }
  // Copies a total kept elsewhere; that total must never go down.
  void Load(double total) { v_.store(total, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double by) { v_.fetch_add(by, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  // bounds: the buckets' upper bounds, ascending; the +Inf bucket is implied.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  // Copies counts kept elsewhere: one per bucket, not cumulative, the +Inf bucket last.
  void Load(std::span<const uint64_t> counts, double sum);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf (which is the count)
    double sum = 0;
  };
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

enum class Kind { kCounter, kGauge, kHistogram };

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Kind kind, std::vector<std::string> labelNames)
      : name_(std::move(name)), help_(std::move(help)), kind_(kind), labelNames_(std::move(labelNames)) {}
  virtual ~FamilyBase() = default;
  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  Kind kind() const { return kind_; }
  const std::vector<std::string>& LabelNames() const { return labelNames_; }
  // Appends the family in the text format.
  virtual void Write(std::string& out) const = 0;

 protected:
  const std::string name_, help_;
  const Kind kind_;
  const std::vector<std::string> labelNames_;
};

template <class M>
class Family final : public FamilyBase {
 public:
  Family(std::string name, std::string help, Kind kind, std::vector<std::string> labelNames,
         std::function<std::unique_ptr<M>()> make)
      : FamilyBase(std::move(name), std::move(help), kind, std::move(labelNames)), make_(std::move(make)),
        overflow_(make_()) {}

  // The series of these label values, made on first use. The reference stays valid for the life of
  // the family. Beyond kMaxSeries, a series that is never written.
  M& With(const Labels& values = {}) {
    std::lock_guard lock(mu_);
    if (auto it = series_.find(values); it != series_.end()) return *it->second;
    if (values.size() != labelNames_.size() || series_.size() >= kMaxSeries) return *overflow_;
    return *series_.emplace(values, make_()).first->second;
  }

  void Write(std::string& out) const override;

 private:
  const std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;
  std::map<Labels, std::unique_ptr<M>> series_;
  const std::unique_ptr<M> overflow_;
};

class Registry {
 public:
  // A family by its name, made on first use. Asking again for the same name gives the same family;
  // asking with another kind or other label names is a programming error and ends the process.
  Family<Counter>& AddCounter(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
  Family<Histogram>& AddHistogram(const std::string& name, const std::string& help, std::vector<std::string> labels,
                                  std::vector<double> bounds);

  // refresh runs at the start of every scrape until the subscription ends; ending it waits for a
  // refresh under way.
  [[nodiscard]] Subscription OnScrape(std::function<void()> refresh);

  // Runs the refreshers, then writes every family, sorted by name, in the text format 0.0.4.
  std::string Text();

 private:
  template <class M>
  Family<M>& add(const std::string& name, const std::string& help, Kind kind, std::vector<std::string> labels,
                 std::function<std::unique_ptr<M>()> make);

  std::mutex mu_;  // families_
  std::map<std::string, std::unique_ptr<FamilyBase>> families_;
  std::mutex scrapeMu_;  // refreshers_, and one scrape at a time
  std::map<uint64_t, std::function<void()>> refreshers_;
  uint64_t nextRefresher_ = 0;
};

// The registry of the process, served by metrics.listen.
Registry& Default();

}  // namespace sdk::metrics
