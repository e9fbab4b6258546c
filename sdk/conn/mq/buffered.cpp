#include "sdk/conn/mq/buffered.h"

#include <utility>

#include "base/sprintf.h"
#include "logger/logger.h"
#include "sdk/metrics/registry.h"

namespace sdk::conn::mq {
namespace {

// How often the drainer looks at a connection that is down, besides being woken by a reconnect;
// also its pause after the transport could not take a publication the connection seemed fit for.
constexpr std::chrono::milliseconds kDownPoll{100};

constexpr char kDropped[] = "mq outbox full: %d oldest publications dropped";
constexpr char kFailed[] = "mq: publication to %s failed: %s";
constexpr char kLeftAtShutdown[] = "mq outbox: %d publications not sent at shutdown";
constexpr char kBrokerBehind[] = "mq: the broker has not yet taken the %d publications before this one, and the "
                                 "outbox (mq.outbox) that would keep it is off";

// What became of publications, counted once each where its fate is final.
struct publicationCounts {
  metrics::Counter& sent = metrics::Default().AddCounter("driver_mq_publishes_total", "Publications the broker took.").With();
  metrics::Counter& failed =
      metrics::Default().AddCounter("driver_mq_publish_failures_total", "Publications that failed for good.").With();
  metrics::Counter& dropped = metrics::Default()
                                  .AddCounter("driver_mq_outbox_dropped_total", "Oldest kept publications dropped from a full outbox.")
                                  .With();
  metrics::Gauge& depth =
      metrics::Default().AddGauge("driver_mq_outbox_depth", "Publications kept while the broker is away.").With();

  base::Error Failed(base::Error err) {
    failed.Inc();
    return err;
  }
};

publicationCounts& Counts() {
  static publicationCounts counts;
  return counts;
}

bool ConnectionGone(const base::Error& err) { return err && err.Kind() == base::ErrorKind::kClosed; }

}  // namespace

BufferedMQ::BufferedMQ(OutboxConfig limits, std::size_t inFlight, std::string notConnected)
    : enabled_(limits.Enabled()), inFlight_(inFlight), notConnected_(std::move(notConnected)), box_(limits) {
  Counts();  // the series exist, at zero, from the start
  if (enabled_) drainer_ = std::thread([this] { drain(); });
}

// The transport has flushed already (its members are gone by now): this only ends the drainer.
BufferedMQ::~BufferedMQ() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (drainer_.joinable()) drainer_.join();
}

base::Error BufferedMQ::Publish(const ctx::Context& ctx, const std::vector<std::string>& topicParams,
                                std::string_view payload) {
  if (base::Error err = check(ctx, topicParams)) return Counts().Failed(std::move(err));
  auto p = std::make_shared<Pending>(Pending{ctx, topicParams, std::string(payload)});
  std::unique_lock lock(mu_);
  // After the clean-up nothing is kept or sent any more.
  if (stopping_) return Counts().Failed(base::Error(notConnected_, base::ErrorKind::kClosed));
  p->seq = nextSeq_++;
  // Anything kept goes first: a newer publication waits behind it.
  if (box_.Empty() && !handing_ && up() && flights_.size() < inFlight_) return handOff(lock, std::move(p)).err;
  if (enabled_) {
    keepLocked(std::move(*p));
    return {};
  }
  if (!up()) return Counts().Failed(base::Error(notConnected_, base::ErrorKind::kClosed));
  return Counts().Failed(base::Error(base::Sprintf(kBrokerBehind, flights_.size())));
}

BufferedMQ::handOver BufferedMQ::handOff(std::unique_lock<std::mutex>& lock, std::shared_ptr<Pending> p) {
  const uint64_t seq = p->seq;
  flights_.emplace(seq, p);
  lock.unlock();
  base::Error err = start(std::move(p));
  if (!err) return {true, {}};
  lock.lock();
  auto node = flights_.extract(seq);
  if (ConnectionGone(err) && enabled_ && !stopping_) {
    box_.Return(std::move(*node.mapped()));
    Counts().depth.Set(static_cast<double>(box_.Size()));
    cv_.notify_all();
    lock.unlock();
    return {false, {}};
  }
  lock.unlock();
  return {false, Counts().Failed(std::move(err))};
}

void BufferedMQ::Done(uint64_t seq, const base::Error& err) {
  std::shared_ptr<Pending> p;
  bool report = false;  // failed for good: logged once the lock is let go
  {
    std::lock_guard lock(mu_);
    auto node = flights_.extract(seq);
    if (node.empty()) return;
    p = std::move(node.mapped());
    if (!err) {
      Counts().sent.Inc();
    } else if (ConnectionGone(err) && enabled_ && !stopping_) {
      box_.Return(std::move(*p));  // keeps its place for the next connection
      Counts().depth.Set(static_cast<double>(box_.Size()));
    } else {
      Counts().failed.Inc();
      // One the disconnect at shutdown cut off is in the count FlushOutbox logged.
      report = !(stopping_ && ConnectionGone(err));
    }
    // A drainer waiting for room is woken once a quarter of the flights are done, to hand over a
    // batch, not once for every one.
    if (flushing_ || (!box_.Empty() && flights_.size() <= inFlight_ * 3 / 4)) cv_.notify_all();
  }
  if (report) logger::Errorf(kFailed, Join(p->topic, "/"), err.Text());
}

void BufferedMQ::keepLocked(Pending p) {
  const bool wasEmpty = box_.Empty();
  const std::size_t dropped = box_.Push(std::move(p));
  dropped_ += dropped;
  Counts().dropped.Inc(static_cast<double>(dropped));
  Counts().depth.Set(static_cast<double>(box_.Size()));
  // The drainer is woken by room coming free or the connection coming back; only the first one
  // kept may find it asleep with nothing to wait for.
  if (wasEmpty) cv_.notify_all();
}

void BufferedMQ::drain() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // A publication kept, room coming free (see Done) and the stop wake it under the lock; a
    // reconnect may not (Reconnected takes no lock), so a connection that is down is looked at
    // regularly.
    if (box_.Empty() || flights_.size() >= inFlight_) {
      cv_.wait(lock);
      continue;
    }
    if (!up()) {
      cv_.wait_for(lock, kDownPoll);
      continue;
    }
    if (std::size_t dropped = std::exchange(dropped_, 0); dropped > 0) {
      lock.unlock();
      logger::Warnf(kDropped, dropped);  // once per outage: the connection is back now
      lock.lock();
      continue;
    }
    auto p = std::make_shared<Pending>(box_.Take());
    Counts().depth.Set(static_cast<double>(box_.Size()));
    handing_ = true;
    const handOver h = handOff(lock, p);
    if (h.err) logger::Errorf(kFailed, Join(p->topic, "/"), h.err.Text());
    lock.lock();
    handing_ = false;
    // Not taken while the connection looked fine: it is going, and will say so shortly.
    if (!h.taken) cv_.wait_for(lock, kDownPoll);
  }
}

void BufferedMQ::FlushOutbox(std::chrono::milliseconds limit) {
  std::size_t left = 0;
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      flushing_ = true;
      // While down there is nobody to send to: shutdown does not wait for a reconnect.
      cv_.wait_for(lock, limit, [&] { return (box_.Empty() && flights_.empty()) || !up(); });
      stopping_ = true;
      // What is still in flight is counted too: unconfirmed, it is cut off by the disconnect.
      left = box_.Size() + flights_.size() + dropped_;
    }
  }
  if (left > 0) logger::Warnf(kLeftAtShutdown, left);
  cv_.notify_all();
  if (drainer_.joinable()) drainer_.join();
}

}  // namespace sdk::conn::mq
