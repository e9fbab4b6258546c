#include "sdk/conn/mq/buffered.h"

#include <utility>

#include "base/local_time.h"
#include "base/sprintf.h"
#include "base/thread_name.h"
#include "logger/logger.h"
#include "sdk/metrics/registry.h"

namespace sdk::conn::mq {
namespace {

// How often the drainer looks at a connection that is down, besides being woken by a reconnect;
// also its pause after the transport could not take a publication the connection seemed fit for.
constexpr std::chrono::milliseconds kDownPoll{100};
// How often the drainer deletes from the spool what the broker took and syncs it when due.
constexpr std::chrono::milliseconds kMaintainPeriod{250};

using Clock = std::chrono::steady_clock;

constexpr char kDropped[] = "mq outbox full: %d oldest publications dropped";
constexpr char kFailed[] = "mq: publication to %s failed: %s";
constexpr char kLeftAtShutdown[] = "mq outbox: %d publications not sent at shutdown";
constexpr char kKeptAtShutdown[] = "mq spool: %d publications kept on disk for the next start";
constexpr char kSpoolDropped[] = "mq spool full: %d oldest publications dropped (mq.spool.bytes, mq.spool.maxAge)";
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

BufferedMQ::BufferedMQ(OutboxConfig limits, SpoolConfig spool, std::size_t inFlight, std::string notConnected)
    : enabled_(limits.Enabled()),
      spoolCfg_(std::move(spool)),
      inFlight_(inFlight),
      notConnected_(std::move(notConnected)),
      box_(limits) {
  Counts();  // the series exist, at zero, from the start
  RegisterSpoolMetrics();
}

base::Error BufferedMQ::Open() {
  if (spoolCfg_.Enabled()) {
    if (base::Error err = spoolCfg_.Check()) return err;
    auto spool = Spool::Open(spoolCfg_);
    if (!spool.ok()) return spool.error();
    std::lock_guard lock(mu_);
    spool_ = std::move(*spool);
    nextSeq_ = spool_->FirstSeq();
  }
  if (enabled_ || spool_) drainer_ = std::thread([this] {
    base::NameThisThread("mq-drain");
    drain();
  });
  return {};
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
  if (spool_ && spool_->Keeps(*p)) p->at = base::NowMillis();
  // Anything kept goes first: a newer publication waits behind it.
  if (box_.Empty() && !(spool_ && spool_->Waiting()) && !handing_ && up() && flights_.size() < inFlight_) {
    return handOff(lock, std::move(p)).err;
  }
  if (spoolLocked(*p)) return {};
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
  if (sendsAgainLocked(err)) {
    returnLocked(std::move(*node.mapped()));
    cv_.notify_all();
    lock.unlock();
    return {false, {}};
  }
  if (spool_ && node.mapped()->onDisk) spool_->Acked(seq);  // refused for good: never sent again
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
    if (!err) Counts().sent.Inc();
    if (sendsAgainLocked(err)) {
      returnLocked(std::move(*p));  // keeps its place for the next connection
    } else {
      if (spool_ && p->onDisk) spool_->Acked(seq);  // taken, or refused for good
      if (err) {
        Counts().failed.Inc();
        // One the disconnect at shutdown cut off is in the count FlushOutbox logged.
        report = !(stopping_ && ConnectionGone(err));
      }
    }
    // A drainer waiting for room is woken once a quarter of the flights are done, to hand over a
    // batch, not once for every one.
    const bool kept = !box_.Empty() || (spool_ && spool_->Waiting());
    if (flushing_ || (kept && flights_.size() <= inFlight_ * 3 / 4) || (spool_ && spool_->DeleteDue())) {
      cv_.notify_all();
    }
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

bool BufferedMQ::sendsAgainLocked(const base::Error& err) const {
  return ConnectionGone(err) && (enabled_ || spool_) && !stopping_;
}

bool BufferedMQ::spoolLocked(Pending& p) {
  if (!spool_ || !spool_->Keeps(p)) return false;
  const bool wasWaiting = spool_->Waiting();
  auto dropped = spool_->Append(p);
  if (!dropped.ok()) return false;  // logged by the spool: the outbox keeps it meanwhile
  spoolDropped_ += *dropped;
  if (!wasWaiting) cv_.notify_all();
  return true;
}

void BufferedMQ::returnLocked(Pending p) {
  if (spool_ && spool_->Keeps(p)) spool_->Owe(p);  // a failure is logged: memory keeps it anyway
  box_.Return(std::move(p));
  Counts().depth.Set(static_cast<double>(box_.Size()));
}

void BufferedMQ::oweFlightsLocked() {
  for (auto& [seq, p] : flights_) {
    if (!p->onDisk && spool_->Keeps(*p)) spool_->Owe(*p);
  }
}

std::size_t BufferedMQ::keepForNextStartLocked() {
  std::size_t left = 0;
  std::vector<Pending*> owed;
  for (auto& [seq, p] : flights_) owed.push_back(p.get());
  std::vector<Pending> kept;
  while (!box_.Empty()) kept.push_back(box_.Take());
  for (auto& p : kept) owed.push_back(&p);
  for (Pending* p : owed) {
    if (spool_ && spool_->Keeps(*p)) spool_->Owe(*p);
    if (!p->onDisk) ++left;
  }
  if (spool_) {
    if (spool_->Rows() > 0) logger::Infof(kKeptAtShutdown, spool_->Rows());
    spool_.reset();
  }
  Counts().depth.Set(0);
  return left;
}

void BufferedMQ::reportDropsLocked(std::unique_lock<std::mutex>& lock) {
  const std::size_t dropped = std::exchange(dropped_, 0);
  const std::size_t spooled = std::exchange(spoolDropped_, 0);
  if (dropped == 0 && spooled == 0) return;
  lock.unlock();
  if (dropped > 0) logger::Warnf(kDropped, dropped);
  if (spooled > 0) logger::Warnf(kSpoolDropped, spooled);
  lock.lock();
}

void BufferedMQ::drain() {
  std::unique_lock lock(mu_);
  auto maintainAt = Clock::now();
  while (!stopping_) {
    if (spool_ && (Clock::now() >= maintainAt || spool_->DeleteDue())) {
      spoolDropped_ += spool_->Maintain();
      maintainAt = Clock::now() + kMaintainPeriod;
    }
    // While down, what the library holds in flight goes to disk too.
    if (spool_ && !up()) oweFlightsLocked();
    // A publication kept, room coming free (see Done) and the stop wake it under the lock; a
    // reconnect may not (Reconnected takes no lock), so a connection that is down is looked at
    // regularly; the spool is looked after on its own period.
    const bool kept = !box_.Empty() || (spool_ && spool_->Waiting());
    if (!kept || flights_.size() >= inFlight_) {
      if (spool_) cv_.wait_until(lock, maintainAt);
      else cv_.wait(lock);
      continue;
    }
    if (!up()) {
      cv_.wait_for(lock, kDownPoll);
      continue;
    }
    if (dropped_ > 0 || spoolDropped_ > 0) {
      reportDropsLocked(lock);  // once per outage: the connection is back now
      continue;
    }
    std::shared_ptr<Pending> p;
    if (!box_.Empty()) {
      p = std::make_shared<Pending>(box_.Take());
      Counts().depth.Set(static_cast<double>(box_.Size()));
    } else if (auto taken = spool_->Take()) {
      p = std::make_shared<Pending>(std::move(*taken));
    } else {
      continue;
    }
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
      cv_.wait_for(lock, limit, [&] {
        return (box_.Empty() && flights_.empty() && !(spool_ && spool_->Waiting())) || !up();
      });
      stopping_ = true;
      // What is still in flight is counted too: unconfirmed, it is cut off by the disconnect. The
      // spool keeps what it can for the next start.
      left = keepForNextStartLocked() + dropped_;
    }
  }
  if (left > 0) logger::Warnf(kLeftAtShutdown, left);
  cv_.notify_all();
  if (drainer_.joinable()) drainer_.join();
}

}  // namespace sdk::conn::mq
