// The S7 driver process: settings, version line, host application, S7 driver.

#include <cstdio>
#include <ctime>

#include "sdk/driver/app.h"
#include "sdk/driver/settings.h"
#include "services/s7_driver.h"

namespace {

constexpr char kVersion[] = "v4.0.13";

// "YYYY/MM/DD hh:mm:ss 版本:  <version>" on standard error, as the plain standard logger writes it.
void PrintVersion() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s 版本:  %s\n", stamp, kVersion);
}

}  // namespace

int main(int argc, char** argv) {
  sdk::driver::MustLoadSettings(argc, argv);
  PrintVersion();
  auto app = sdk::driver::NewApp();
  services::S7Driver driver;
  app->Start(driver);
}
