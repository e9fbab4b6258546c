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
  const ctx::Context ctx;  // done once the generation is closed

  // The stub on the generation's channel; null when the dial failed. Use it only while a call is
  // registered (between a successful Add and its Remove): the channel goes once the generation is
  // closed and its last call has ended.
  ::driver::DriverService::Stub* cli() const { return link_.cli.get(); }

  // Ends the generation: cancels its context and every call still open on it, so blocked
  // receives return at once, and refuses calls from now on. The channel - and with it the
  // connection to the platform - is released as soon as no call uses it any more, without waiting
  // for the tasks to be joined.
  void Close();

  // Registers a call for Close; false when the generation is already closed (the call must then
  // not be made). Unregister before the ClientContext is destroyed.
  bool Add(::grpc::ClientContext* call);
  void Remove(::grpc::ClientContext* call);

  // Starts a task thread, named link-<name>. live counts the running tasks of every generation of
  // the client. Spawn, Finished and Join are called under the client's lock only.
  void Spawn(const std::string& name, std::function<void()> task, std::atomic<int>& live);
  bool Finished() const { return running_.load() == 0; }
  void Join();

 private:
  struct channel {
    std::shared_ptr<::grpc::Channel> conn;
    std::unique_ptr<::driver::DriverService::Stub> cli;
  };
  // Takes the channel and stub out once closed with no call left; the caller destroys them
  // outside mu_.
  channel releaseLocked();

  channel link_;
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
