#pragma once
// The publications kept while the broker cannot be reached, oldest first, bounded by their number
// and their bytes. Not thread-safe: its owner holds the lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sdk/conn/mq/config.h"
#include "sdk/ctx/context.h"

namespace sdk::conn::mq {

struct Pending {
  ctx::Context ctx;  // carries the AMQP exchange of the publication
  std::vector<std::string> topic;
  std::string payload;  // as published: a data point keeps its original time
  uint64_t seq = 0;     // order of publication; kept when it is sent again, and its id in the spool
  int64_t at = 0;       // when it was published, ms since the epoch (set where a spool may keep it)
  bool onDisk = false;  // the spool holds it until the broker took it

  std::size_t Bytes() const;
};

class Outbox {
 public:
  explicit Outbox(OutboxConfig limits) : limits_(limits) {}

  // Appends at the back; drops from the front until both bounds hold again and returns how many
  // were dropped. One publication bigger than the byte bound on its own is dropped itself.
  std::size_t Push(Pending p);
  // Puts back one taken earlier that could not be sent, in its place by order of publication
  // (among the oldest: whatever was kept meanwhile is newer). Not bounded: what comes back is
  // bounded by what the owner lets out at once.
  void Return(Pending p);
  // The oldest; the outbox must not be empty.
  Pending Take();

  bool Empty() const { return items_.empty(); }
  std::size_t Size() const { return items_.size(); }
  std::size_t Bytes() const { return bytes_; }

 private:
  const OutboxConfig limits_;
  std::deque<Pending> items_;
  std::size_t bytes_ = 0;
};

}  // namespace sdk::conn::mq
