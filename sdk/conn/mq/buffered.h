#pragma once
// The base of both transports: Publish goes through the outbox. While the connection is up and
// nothing is kept, a publication goes straight to the broker on the caller's thread; once the
// connection is down it is kept, in order, and a drainer thread sends what was kept as soon as
// the connection is back, before anything newer goes out. A publication the broker refuses while
// the connection is fine (an unknown exchange, ...) is an error for its caller, never kept.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sdk/conn/mq/client.h"
#include "sdk/conn/mq/outbox.h"

namespace sdk::conn::mq {

// How long the clean-up at shutdown tries to send what the outbox kept.
inline constexpr std::chrono::milliseconds kFlushWait{2000};

class BufferedMQ : public MQ {
 public:
  base::Error Publish(const ctx::Context& ctx, const std::vector<std::string>& topicParams,
                      std::string_view payload) final;
  bool Connected() const final { return up(); }

 protected:
  explicit BufferedMQ(OutboxConfig limits);
  ~BufferedMQ() override;

  // Publishes one message now; fails at once (or within the transport's own bound) when down.
  virtual base::Error send(const ctx::Context& ctx, const std::vector<std::string>& topicParams,
                           std::string_view payload) = 0;
  // The connection is usable. Called without any lock of this class held; must be cheap.
  virtual bool up() const = 0;

  // Wakes the drainer: the connection is back. Takes no lock, so a library callback may call it.
  void Reconnected() { cv_.notify_all(); }
  // Shutdown: gives the drainer until `limit` to send what is kept (while connected), then stops
  // it; what is left is counted in the log. Call before the connection is closed. Idempotent.
  void FlushOutbox(std::chrono::milliseconds limit);

 private:
  void keepLocked(Pending p);
  void drain();

  const bool enabled_;
  std::mutex mu_;
  std::condition_variable cv_;
  Outbox box_;
  bool sending_ = false;      // the drainer has one out of the box
  std::size_t dropped_ = 0;   // oldest dropped since the last report
  bool stopping_ = false;
  std::thread drainer_;
};

}  // namespace sdk::conn::mq
