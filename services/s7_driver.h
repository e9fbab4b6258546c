#pragma once
// The S7 driver object: what one configuration document brought up, shared by polling and commands.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/concurrent_map.h"
#include "models/siemens_configs.h"
#include "sdk/driver/interfaces.h"

namespace services {

class S7Handler;  // one shared PLC connection
class Scheduler;  // the polling job scheduler

// Area codes of tags and ops that reads accept; 4, 5, 129 and 130 are accepted but never read.
const std::set<int64_t>& allAreaMap();

struct S7Driver {
  sdk::driver::App* Dg = nullptr;        // the host application, set by Start
  std::shared_ptr<Scheduler> C;          // null until the first Start
  base::ConcurrentMap<std::string, std::shared_ptr<S7Handler>> S7HandlerMap;  // handler key -> connection
  models::SiemensConfigs SiemensConfigs;  // the last document parsed by Start
  base::ConcurrentSet<std::string> FailedDevices;  // keys whose reconnection is under way
  std::map<std::string, models::Device> Devices;   // device id -> expanded device
  std::map<std::string, std::map<std::string, models::Tag>> TapMap;  // device id -> tag id -> tag
};

}  // namespace services
