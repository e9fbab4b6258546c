#pragma once
// What /healthz answers: the process is healthy while every registered check finds nothing wrong.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "sdk/metrics/registry.h"

namespace sdk::metrics {

class Health {
 public:
  // problem returns why the part named `name` is not up, or an empty text while it is.
  [[nodiscard]] Subscription Add(std::string name, std::function<std::string()> problem);
  // Empty while everything is up; else one "name: problem" line per part that is not.
  std::string Problems();

 private:
  std::mutex mu_;
  std::map<uint64_t, std::pair<std::string, std::function<std::string()>>> checks_;
  uint64_t next_ = 0;
};

// The checks of the process, served by metrics.listen.
Health& DefaultHealth();

}  // namespace sdk::metrics
