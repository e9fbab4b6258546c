// Loads the settings as the entry does and prints a few of them, for the settings suite.
#include <cstdio>

#include "sdk/driver/settings.h"

int main(int argc, char** argv) {
  sdk::driver::MustLoadSettings(argc, argv);
  const auto& c = sdk::driver::C;
  std::printf("project=%s serviceId=%s driver.id=%s log.level=%lld\n", c.Project.c_str(), c.ServiceID.c_str(),
              c.Driver.ID.c_str(), static_cast<long long>(c.Log.Level));
  return 0;
}
