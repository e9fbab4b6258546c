#pragma once
// A read made of rounds of telegrams whose requests are all known before any of their answers:
// the telegrams of a round may go out one by one or several at once, and the next round is asked
// for once every answer of this one has been taken. The same read then runs on the blocking client
// (RunBlocking) or on the event-driven engine, which may keep several of a round's telegrams in
// flight on the connection.

#include <cstddef>
#include <span>

#include "base/any.h"
#include "s7/answer_check.h"

namespace s7 {

class client;

class TelegramBatch {
 public:
  virtual ~TelegramBatch() = default;
  // The requests of the next round; empty when the read is done. The batch keeps them alive until
  // every answer of the round has been taken.
  virtual std::span<const base::Bytes> NextRound() = 0;
  // Whether request i of the round is still to be sent, judged from the answers taken so far (a
  // read stops at its first failed telegram, for instance). Asked just before it would go out.
  virtual bool Wanted(std::size_t i) const = 0;
  // The checked answer to request i of the round, or the failure of its exchange.
  virtual void Take(std::size_t i, SendResult answer) = 0;
};

// Runs the batch to its end on the blocking client, one telegram at a time.
void RunBlocking(client& c, TelegramBatch& batch);

}  // namespace s7
