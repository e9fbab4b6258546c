#pragma once
// The call context the host hands down with a call: cancellation, an optional deadline and text
// values under keys. A Context is a cheap, copyable, immutable handle; deriving a new one never
// changes the parent. Cancelling a context cancels every context derived from it.
//
//   auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(5));
//   auto withExchange = ctx::WithValue(c, "exchange", "amq.topic");
//   ...
//   cancel();  // always call it once the work is done: it unlinks the context from its parent

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace sdk::ctx {

// The error texts of a context that is done.
inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

using Clock = std::chrono::steady_clock;

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

class Context {
 public:
  // The empty context: never done, no deadline, no values.
  Context() = default;

  // The innermost value stored under `key`, or nullptr. The pointer lives as long as this context.
  const std::string* Value(std::string_view key) const;

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Empty while the context is live; kCanceled or kDeadlineExceeded once it is done.
  base::Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // Blocks until the context is done or `until` has come; true when the context is done.
  bool WaitUntil(Clock::time_point until) const;
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

 private:
  friend Context WithValue(const Context& parent, std::string key, std::string value);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

  std::shared_ptr<const detail::ValueNode> values_;
  std::shared_ptr<detail::CancelState> state_;
};

inline Context Background() { return Context(); }

// A child carrying `value` under `key` (shadowing the same key of an ancestor).
Context WithValue(const Context& parent, std::string key, std::string value);

// A child that is done when the returned function is called or the parent is done. The function
// may be called any number of times, from any thread.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);

// As WithCancel, and also done from `deadline` on (or the parent's deadline, if earlier).
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);

template <class Rep, class Period>
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, std::chrono::duration<Rep, Period> d) {
  return WithDeadline(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

}  // namespace sdk::ctx
