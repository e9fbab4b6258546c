/*
 * Keeps a running byte total beside the deque, raised on entry and lowered on removal, so checking
 * the bounds needs no rescan.
 */
#include "sdk/conn/mq/outbox.h"

#include <algorithm>

namespace sdk::conn::mq {

std::size_t Pending::Bytes() const {
  std::size_t n = payload.size();
  for (const auto& part : topic) n += part.size();
  return n;
}

std::size_t Outbox::Push(Pending p) {
  bytes_ += p.Bytes();
  items_.push_back(std::move(p));
  std::size_t dropped = 0;
  while (!items_.empty() && (items_.size() > limits_.Points || bytes_ > limits_.Bytes)) {
    bytes_ -= items_.front().Bytes();
    items_.pop_front();
    ++dropped;
  }
  return dropped;
}

void Outbox::Return(Pending p) {
  bytes_ += p.Bytes();
  // With seq 2 and 5 kept, 3 lands before 5; with none newer, at the back.
  auto at = std::find_if(items_.begin(), items_.end(), [&](const Pending& kept) { return kept.seq > p.seq; });
  items_.insert(at, std::move(p));
}

Pending Outbox::Take() {
  Pending p = std::move(items_.front());
  items_.pop_front();
  // Measured on p, as the deque's own entry is already gone.
  bytes_ -= p.Bytes();
  return p;
}

}  // namespace sdk::conn::mq
