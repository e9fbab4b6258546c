#include "sdk/driver/config.h"

namespace sdk::driver {

Config C;

}  // namespace sdk::driver
