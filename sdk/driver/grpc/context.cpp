#include "sdk/driver/grpc/context.h"

#include <chrono>

#include "base/thread_name.h"

namespace sdk::driver::grpc {

std::string HexText(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

void ApplyDeadline(const ctx::Context& parent, ::grpc::ClientContext& call) {
  auto deadline = parent.Deadline();
  if (!deadline) return;
  // gRPC takes a system-clock deadline; ours is steady. Carry the remaining time across.
  auto left = *deadline - ctx::Clock::now();
  call.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
}

std::unique_ptr<::grpc::ClientContext> GetGrpcContext(const ctx::Context& parent, const std::string& serviceId,
                                                      const std::string& projectId, const std::string& driverId,
                                                      const std::string& driverName) {
  auto call = std::make_unique<::grpc::ClientContext>();
  ApplyDeadline(parent, *call);
  call->AddMetadata(kMetaServiceID, HexText(serviceId));
  call->AddMetadata(kMetaProjectID, HexText(projectId));
  call->AddMetadata(kMetaDriverID, HexText(driverId));
  call->AddMetadata(kMetaDriverName, HexText(driverName));
  return call;
}

CallWatch::CallWatch(const ctx::Context& parent, ::grpc::ClientContext& call) {
  // A child of parent that we cancel ourselves when the call is over: that wakes the watcher
  // whether or not parent was ever cancelled.
  auto [child, cancel] = ctx::WithCancel(parent);
  stop_ = cancel;
  watcher_ = std::thread([this, child = child, &call] {
    base::NameThisThread("grpc-cancel");
    while (!child.WaitFor(std::chrono::hours(1))) {
    }
    if (!finished_.load()) call.TryCancel();
  });
}

CallWatch::~CallWatch() {
  finished_.store(true);
  stop_();
  watcher_.join();
}

}  // namespace sdk::driver::grpc
