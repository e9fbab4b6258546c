#include "services/s7_driver.h"

namespace services {

const std::set<int64_t>& allAreaMap() {
  static const std::set<int64_t> kAreas = {4, 5, 6, 7, 30, 31, 129, 130, 131, 132};
  return kAreas;
}

}  // namespace services
