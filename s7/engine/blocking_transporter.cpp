/*
 * Turns the asynchronous Exchange into a blocking call: the caller sleeps on a condition variable
 * until the exchange's handler stores the answer.
 */
#include "s7/engine/blocking_transporter.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace s7::engine {

base::Result<base::Bytes> BlockingTransporter::Send(const base::Bytes& request) {
  if (connection_->Loop().get_executor().running_in_this_thread()) {
    return base::Error("s7: a blocking exchange was asked for on the connection's own loop");
  }
  struct waiter {
    std::mutex mu;
    std::condition_variable done;
    std::optional<base::Result<base::Bytes>> answer;
  };
  auto w = std::make_shared<waiter>();
  // Exchange gets a view of the request, which stays valid because Send does not return before the
  // answer is in.
  connection_->Exchange(request, [w](base::Result<base::Bytes> answer) {
    std::lock_guard lock(w->mu);
    w->answer = std::move(answer);
    w->done.notify_one();
  });
  std::unique_lock lock(w->mu);
  w->done.wait(lock, [&] { return w->answer.has_value(); });
  return std::move(*w->answer);
}

}  // namespace s7::engine
