/*
 * Keeps a context as two shared pointers: a linked list of values that never changes and a cancel
 * state guarded by its own mutex. WithValue puts a node in front of the list and keeps the state;
 * WithCancel makes a new state and registers it with the parent's, and WithDeadline then tightens
 * the deadline there. Cancel marks a state, wakes its waiters and goes down the tree.
 */
#include "sdk/ctx/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sdk::ctx {
namespace detail {

struct ValueNode {
  std::string key;
  std::string value;
  std::shared_ptr<const ValueNode> parent;
};

// One per WithCancel/WithDeadline. A deadline is checked when asked (no timer thread): the
// effective deadline is already the earliest of the chain, so a child never outlives it.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::string err;  // empty while live
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<CancelState>> children;
  std::weak_ptr<CancelState> parent;

  // Needs mu held. Expiry is worked out from the clock on each call and is not stored in err.
  std::string ErrLocked() const {
    if (!err.empty()) return err;
    if (deadline && Clock::now() >= *deadline) return std::string(kDeadlineExceeded);
    return {};
  }
};

namespace {

// Holds one state's lock at a time, so cancelling a parent and its child at once cannot deadlock.
// unlink is false on the way down, since the parent's list has already been emptied.
void Cancel(const std::shared_ptr<CancelState>& self, std::string_view why, bool unlink) {
  std::vector<std::weak_ptr<CancelState>> children;
  {
    std::lock_guard lock(self->mu);
    if (!self->err.empty()) return;
    // A deadline that has already passed stays the reason, whatever cancels us later.
    std::string current = self->ErrLocked();
    // Cancelled 7 s after creation with a 5 s deadline, err becomes kDeadlineExceeded, and the
    // children are handed that reason too.
    self->err = current.empty() ? std::string(why) : current;
    children.swap(self->children);
    self->cv.notify_all();
  }
  std::string reason = self->err;  // immutable from here on
  for (auto& weak : children) {
    if (auto child = weak.lock()) Cancel(child, reason, false);
  }
  if (!unlink) return;
  if (auto parent = self->parent.lock()) {
    std::lock_guard lock(parent->mu);
    auto& list = parent->children;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::weak_ptr<CancelState>& w) {
                                auto p = w.lock();
                                return !p || p == self;
                              }),
               list.end());
  }
}

}  // namespace
}  // namespace detail

const std::string* Context::Value(std::string_view key) const {
  for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

base::Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  std::string err = state_->ErrLocked();
  if (err.empty()) return {};
  return base::Error(std::move(err));
}

bool Context::WaitUntil(Clock::time_point until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lock(state_->mu);
  Clock::time_point limit = until;
  // Nothing signals cv when a deadline passes, so the wait must end there by itself: asked to wait
  // 10 s with the deadline 3 s away, it wakes after 3 s and returns true.
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  state_->cv.wait_until(lock, limit, [&] { return !state_->err.empty(); });
  return !state_->ErrLocked().empty();
}

Context WithValue(const Context& parent, std::string key, std::string value) {
  Context c = parent;
  c.values_ = std::make_shared<const detail::ValueNode>(
      detail::ValueNode{std::move(key), std::move(value), parent.values_});
  return c;
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::CancelState>();
  if (parent.state_) {
    std::lock_guard lock(parent.state_->mu);
    state->deadline = parent.state_->deadline;
    state->parent = parent.state_;
    state->err = parent.state_->err;
    // Checked and added under the parent's lock, so a concurrent Cancel either finds the child in
    // the list or has already set the err copied above.
    if (state->err.empty()) parent.state_->children.push_back(state);
  }
  Context c = parent;
  c.state_ = state;
  std::weak_ptr<detail::CancelState> weak = state;
  return {c, [weak] {
            if (auto s = weak.lock()) detail::Cancel(s, kCanceled, true);
          }};
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [c, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(c.state_->mu);
    // Moves the deadline only earlier: 5 s asked under a parent's 3 s stays 3 s.
    if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  }
  return {c, cancel};
}

}  // namespace sdk::ctx
