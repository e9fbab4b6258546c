#include "sdk/driver/link_generation.h"

#include <utility>

#include "base/thread_name.h"

namespace sdk::driver {
namespace {

std::unique_ptr<::driver::DriverService::Stub> NewStub(const std::shared_ptr<::grpc::Channel>& conn) {
  if (!conn) return nullptr;
  return ::driver::DriverService::NewStub(conn);
}

}  // namespace

linkGeneration::linkGeneration(uint64_t id, std::shared_ptr<::grpc::Channel> conn)
    : id(id),
      ctx([this] {
        auto [c, cancel] = ctx::WithCancel(ctx::Background());
        clean_ = std::move(cancel);
        return c;
      }()),
      link_{conn, NewStub(conn)} {}

linkGeneration::~linkGeneration() { Join(); }

void linkGeneration::Close() {
  clean_();
  channel released;  // declared before the lock, so it is destroyed after the lock is let go
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto* call : calls_) call->TryCancel();
  released = releaseLocked();
}

bool linkGeneration::Add(::grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

void linkGeneration::Remove(::grpc::ClientContext* call) {
  channel released;
  std::lock_guard lock(mu_);
  calls_.erase(call);
  released = releaseLocked();
}

// A closed generation takes no new calls, so once its last call is gone nobody reads the stub
// again. The connection then closes with the last reference to the channel (a finishing call's
// ClientContext may hold one for a moment longer).
linkGeneration::channel linkGeneration::releaseLocked() {
  if (!closed_ || !calls_.empty()) return {};
  return std::move(link_);
}

void linkGeneration::Spawn(const std::string& name, std::function<void()> task, std::atomic<int>& live) {
  running_.fetch_add(1);
  live.fetch_add(1);
  tasks_.emplace_back([this, name = "link-" + name, task = std::move(task), &live] {
    base::NameThisThread(name);
    task();
    live.fetch_sub(1);
    running_.fetch_sub(1);  // last: the generation may be reaped from here on
  });
}

void linkGeneration::Join() {
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
}

}  // namespace sdk::driver
