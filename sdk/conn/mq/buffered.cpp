#include "sdk/conn/mq/buffered.h"

#include "logger/logger.h"

namespace sdk::conn::mq {
namespace {

// How often the drainer looks at a connection that is down, besides being woken by a reconnect.
constexpr std::chrono::milliseconds kDownPoll{100};

constexpr char kDropped[] = "mq outbox full: %d oldest publications dropped";
constexpr char kRefused[] = "mq outbox: publication to %s dropped: %s";
constexpr char kLeftAtShutdown[] = "mq outbox: %d publications not sent at shutdown";

}  // namespace

BufferedMQ::BufferedMQ(OutboxConfig limits) : enabled_(limits.Enabled()), box_(limits) {
  if (enabled_) drainer_ = std::thread([this] { drain(); });
}

// The transport's Close has flushed already; this only ends a drainer it left.
BufferedMQ::~BufferedMQ() { FlushOutbox(std::chrono::milliseconds(0)); }

base::Error BufferedMQ::Publish(const ctx::Context& ctx, const std::vector<std::string>& topicParams,
                                std::string_view payload) {
  if (!enabled_) return send(ctx, topicParams, payload);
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
  if (closed) return send(ctx, topicParams, payload);
  if (up()) {
    base::Error err = send(ctx, topicParams, payload);
    if (!err || up()) return err;
  }
  std::lock_guard lock(mu_);
  keepLocked(Pending{ctx, topicParams, std::string(payload)});
  return {};
}

void BufferedMQ::keepLocked(Pending p) {
  dropped_ += box_.Push(std::move(p));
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
    } else if (err) {
      logger::Errorf(kRefused, Join(p.topic, "/"), err.Text());
    }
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
