#pragma once
// Call contexts of the platform link: the identifying metadata every stream call carries, and
// the bridge from our call context (cancellation, deadline) to a gRPC call.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/client_context.h>

#include "sdk/ctx/context.h"

namespace sdk::driver::grpc {

// The metadata keys. gRPC carries keys in lower case; the platform reads serviceId as serviceid.
inline constexpr const char* kMetaServiceID = "serviceid";
inline constexpr const char* kMetaProjectID = "projectid";
inline constexpr const char* kMetaDriverID = "driverid";
inline constexpr const char* kMetaDriverName = "drivername";

// The lower-case hexadecimal text of the bytes of s, two digits per byte ("" stays "").
// Metadata values must be printable ASCII, and names may be Chinese, so every value travels so.
std::string HexText(std::string_view s);

// A gRPC call context carrying the four identifying metadata entries, with the deadline of parent
// (if it has one). Cancelling parent later does not reach the call: use CallWatch for that.
std::unique_ptr<::grpc::ClientContext> GetGrpcContext(const ctx::Context& parent, const std::string& serviceId,
                                                      const std::string& projectId, const std::string& driverId,
                                                      const std::string& driverName);

// Sets call's deadline to parent's, if parent has one.
void ApplyDeadline(const ctx::Context& parent, ::grpc::ClientContext& call);

// Cancels call when parent is done while the watch lives. Declare it after the ClientContext it
// watches and destroy it before: the destructor waits for its watcher, so no cancel can reach a
// destroyed call.
class CallWatch {
 public:
  CallWatch(const ctx::Context& parent, ::grpc::ClientContext& call);
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

 private:
  std::atomic<bool> finished_{false};
  std::function<void()> stop_;
  std::thread watcher_;
};

}  // namespace sdk::driver::grpc
