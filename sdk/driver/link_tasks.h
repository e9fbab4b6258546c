#pragma once
// The tasks of one link generation (inside the link client only).

#include <chrono>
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

// The pause between health-check passes and before a stream is reopened. It ends early when the
// generation is closed, so a closed generation's tasks go at once.
inline void linkPause(const linkGeneration& gen) { gen.ctx.WaitFor(std::chrono::seconds(C.DriverGrpc.WaitTime)); }

}  // namespace sdk::driver
