#pragma once
// One generation of the platform link: the channel, its stub, a cancellable context and the
// eight tasks bound to it. A restart closes the running generation and makes the next one; the
// client swaps whole generations, so a task only ever sees the one it was started with.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api/driver.grpc.pb.h"
#include "sdk/ctx/context.h"

namespace sdk::driver {

class linkGeneration {
  std::function<void()> clean_;  // cancels ctx; first, since ctx's initialiser sets it

 public:
  linkGeneration(uint64_t id, std::shared_ptr<::grpc::Channel> conn);
  ~linkGeneration();
  linkGeneration(const linkGeneration&) = delete;
  linkGeneration& operator=(const linkGeneration&) = delete;

  const uint64_t id;
  const std::shared_ptr<::grpc::Channel> conn;                  // may be null when the dial failed
  const std::unique_ptr<::driver::DriverService::Stub> cli;     // null with conn
  const ctx::Context ctx;                                       // done once the generation is closed

  // Ends the generation: cancels its context and every call still open on it, so blocked
  // receives return at once, and refuses calls from now on. gRPC keeps a channel alive while a
  // call holds it, so cancelling the calls is what closes the link for the tasks.
  void Close();

  // Registers a call for Close; false when the generation is already closed (the call must then
  // not be made). Unregister before the ClientContext is destroyed.
  bool Add(::grpc::ClientContext* call);
  void Remove(::grpc::ClientContext* call);

  // Starts a task thread. live counts the running tasks of every generation of the client.
  // Spawn, Finished and Join are called under the client's lock only.
  void Spawn(std::function<void()> task, std::atomic<int>& live);
  bool Finished() const { return running_.load() == 0; }
  void Join();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::set<::grpc::ClientContext*> calls_;
  std::vector<std::thread> tasks_;
  std::atomic<int> running_{0};
};

// Keeps a call registered with its generation for its lifetime. Declare it after the
// ClientContext and before the stream that uses it.
class linkCall {
 public:
  linkCall(linkGeneration& gen, ::grpc::ClientContext& call) : gen_(gen), call_(call), ok_(gen.Add(&call)) {}
  ~linkCall() {
    if (ok_) gen_.Remove(&call_);
  }
  linkCall(const linkCall&) = delete;
  linkCall& operator=(const linkCall&) = delete;
  // False when the generation was closed before the call could start.
  bool ok() const { return ok_; }

 private:
  linkGeneration& gen_;
  ::grpc::ClientContext& call_;
  bool ok_;
};

}  // namespace sdk::driver
