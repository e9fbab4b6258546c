#pragma once
// The tasks of one link generation (inside the link client only).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "sdk/driver/config.h"
#include "sdk/driver/link_client.h"
#include "sdk/driver/link_generation.h"

namespace sdk::driver {

struct linkTasks {
  // Health-check loop of gen (one thread).
  static void Health(Client& client, linkGeneration& gen);
  // Spawns the seven stream tasks of gen (one thread each). Called under the client's lock.
  static void SpawnStreams(Client& client, linkGeneration& gen);
};

// A time setting in whole seconds as a duration that can be added to any clock's now. Settings
// have no upper bound, and in nanoseconds a clock overflows past about 292 years, so longer times
// are held to a century (and negative ones to zero).
inline std::chrono::seconds linkSeconds(int64_t seconds) {
  constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 60 * 60;
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kCentury));
}

// The largest message taken from the platform (driverGrpc.maxMessageSize; 0 or less: the default).
inline int64_t linkMaxMessageSize() {
  const int64_t limit = C.DriverGrpc.MaxMessageSize;
  return limit > 0 ? limit : grpc::kDefaultMaxMessageSize;
}

// The pause between health-check passes and before a stream is reopened. It ends early when the
// generation is closed, so a closed generation's tasks go at once.
inline void linkPause(const linkGeneration& gen) { gen.ctx.WaitFor(linkSeconds(C.DriverGrpc.WaitTime)); }

}  // namespace sdk::driver
