#include "sdk/conn/mq/buffered.h"

#include "logger/logger.h"
#include "sdk/metrics/registry.h"

namespace sdk::conn::mq {
namespace {

// How often the drainer looks at a connection that is down, besides being woken by a reconnect.
constexpr std::chrono::milliseconds kDownPoll{100};

constexpr char kDropped[] = "mq outbox full: %d oldest publications dropped";
constexpr char kRefused[] = "mq outbox: publication to %s dropped: %s";
constexpr char kLeftAtShutdown[] = "mq outbox: %d publications not sent at shutdown";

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

  const base::Error& Count(const base::Error& err) {
    (err ? failed : sent).Inc();
    return err;
  }
};

publicationCounts& Counts() {
  static publicationCounts counts;
  return counts;
}

}  // namespace

BufferedMQ::BufferedMQ(OutboxConfig limits) : enabled_(limits.Enabled()), box_(limits) {
  Counts();  // the series exist, at zero, from the start
  if (enabled_) drainer_ = std::thread([this] { drain(); });
}

// The transport's Close has flushed already; this only ends a drainer it left.
BufferedMQ::~BufferedMQ() { FlushOutbox(std::chrono::milliseconds(0)); }

base::Error BufferedMQ::Publish(const ctx::Context& ctx, const std::vector<std::string>& topicParams,
                                std::string_view payload) {
  if (!enabled_) return Counts().Count(send(ctx, topicParams, payload));
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // Anything kept goes first: a newer publication waits behind it.
    if (!stopping_ && (!box_.Empty() || sending_)) {
      keepLocked(Pending{ctx, topicParams, std::string(payload)});
      return {};
    }
    closed = stopping_;
  }
  // After the clean-up nothing is kept any more: the transport's own error tells the caller.
  if (closed) return Counts().Count(send(ctx, topicParams, payload));
  if (up()) {
    base::Error err = send(ctx, topicParams, payload);
    if (!err || up()) return Counts().Count(err);
  }
  std::lock_guard lock(mu_);
  keepLocked(Pending{ctx, topicParams, std::string(payload)});
  return {};
}

void BufferedMQ::keepLocked(Pending p) {
  const std::size_t dropped = box_.Push(std::move(p));
  dropped_ += dropped;
  Counts().dropped.Inc(static_cast<double>(dropped));
  Counts().depth.Set(static_cast<double>(box_.Size()));
  cv_.notify_all();
}

void BufferedMQ::drain() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (box_.Empty() || !up()) {
      cv_.wait_for(lock, kDownPoll);
      continue;
    }
    if (dropped_ > 0) {
      logger::Warnf(kDropped, dropped_);  // once per outage: the connection is back now
      dropped_ = 0;
    }
    Pending p = box_.Take();
    sending_ = true;
    lock.unlock();
    base::Error err = send(p.ctx, p.topic, p.payload);
    const bool lostAgain = err && !up();
    lock.lock();
    sending_ = false;
    if (lostAgain) {
      box_.Return(std::move(p));  // keeps its place for the next connection
    } else if (Counts().Count(err)) {
      logger::Errorf(kRefused, Join(p.topic, "/"), err.Text());
    }
    Counts().depth.Set(static_cast<double>(box_.Size()));
    cv_.notify_all();
  }
}

void BufferedMQ::FlushOutbox(std::chrono::milliseconds limit) {
  if (!drainer_.joinable()) return;
  {
    std::unique_lock lock(mu_);
    // While down there is nobody to send to: shutdown does not wait for a reconnect.
    cv_.wait_for(lock, limit, [&] { return (box_.Empty() && !sending_) || !up(); });
    stopping_ = true;
    if (std::size_t left = box_.Size() + dropped_; left > 0) logger::Warnf(kLeftAtShutdown, left);
  }
  cv_.notify_all();
  drainer_.join();  // a send in progress ends within the transport's own bound
}

}  // namespace sdk::conn::mq
