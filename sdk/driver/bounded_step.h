#pragma once
// One step of the process's shutdown with a deadline of its own. Shutdown waits on libraries
// (the driver's stop, the platform link, the message-queue client) that may hang on a broker, a
// platform or a PLC that went away; the process must end all the same.

#include <chrono>
#include <functional>
#include <string_view>

namespace sdk::driver {

// Runs step on a thread of its own and waits until it is done or `limit` has passed. A step
// still running then is logged once, naming what was given up, and left behind: the caller is
// about to end the process, which ends the step's thread with it. True when the step finished.
bool RunBounded(std::string_view what, std::chrono::milliseconds limit, std::function<void()> step);

}  // namespace sdk::driver
