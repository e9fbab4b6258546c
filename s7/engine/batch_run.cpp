/*
 * Drives a batch over a connection: StartRound fetches a round, Pump fills the window of open
 * jobs, and each answer is checked, handed to the batch and followed by another Pump until the
 * round is drained.
 */
#include "s7/engine/batch_run.h"

#include <span>

namespace s7::engine {
namespace {

class batchRun : public std::enable_shared_from_this<batchRun> {
 public:
  batchRun(std::shared_ptr<Connection> connection, TelegramBatch& batch, std::function<void()> done)
      : connection_(std::move(connection)), batch_(batch), done_(std::move(done)) {}

  void StartRound() {
    round_ = batch_.NextRound();
    next_ = 0;
    if (round_.empty()) {
      done_();
      return;
    }
    Pump();
  }

 private:
  void Pump() {
    const auto window = static_cast<std::size_t>(std::max<int64_t>(connection_->Jobs(), 1));
    while (next_ < round_.size() && inFlight_ < window) {
      const std::size_t i = next_++;
      if (!batch_.Wanted(i)) continue;
      ++inFlight_;
      // The captured self keeps the runner alive after RunBatch has returned.
      connection_->Exchange(round_[i], [self = shared_from_this(), i](base::Result<base::Bytes> answer) {
        --self->inFlight_;
        self->batch_.Take(i, CheckAnswer(std::move(answer)));
        self->Pump();
      });
    }
    // Reached without an answer too: if the rest of the round is unwanted and nothing is in
    // flight, the next round starts here.
    if (inFlight_ == 0 && next_ == round_.size()) StartRound();
  }

  std::shared_ptr<Connection> connection_;
  TelegramBatch& batch_;
  std::function<void()> done_;
  std::span<const base::Bytes> round_;
  std::size_t next_ = 0;
  std::size_t inFlight_ = 0;
};

}  // namespace

void RunBatch(const std::shared_ptr<Connection>& connection, TelegramBatch& batch, std::function<void()> done) {
  std::make_shared<batchRun>(connection, batch, std::move(done))->StartRound();
}

}  // namespace s7::engine
