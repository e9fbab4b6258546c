// The host as an entry runs it: settings, NewApp, Start with a driver that only reports its Stop.
// The process tests run it as a child and look at its exit status and output.
//
// APP_PROBE_STOP_ERROR set: the driver's Stop fails with that text.
// APP_PROBE_STOP_HANG set: the driver's Stop never returns (a PLC that holds it up).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sdk/driver/app.h"
#include "sdk/driver/settings.h"

namespace {

using sdk::driver::App;
using sdk::driver::Reply;
namespace entity = sdk::driver::entity;

class ProbeDriver : public sdk::driver::Driver {
 public:
  Reply BatchRun(App&, entity::BatchCommand&) override { return {}; }
  Reply Debug(App&, const base::Bytes&) override { return {}; }
  Reply HttpProxy(App&, const std::string&, const std::map<std::string, std::vector<std::string>>&,
                  const base::Bytes&) override {
    return {};
  }
  Reply Run(App&, entity::Command&) override { return {}; }
  base::Result<std::string> Schema(App&) override { return std::string("{}"); }
  base::Error Start(App&, const base::Bytes&) override { return {}; }
  base::Error Stop(App&) override {
    std::fputs("probe: driver stopped\n", stdout);
    std::fflush(stdout);
    if (std::getenv("APP_PROBE_STOP_HANG") != nullptr) {
      for (;;) pause();
    }
    if (const char* err = std::getenv("APP_PROBE_STOP_ERROR")) return base::Error(err);
    return {};
  }
  Reply WriteTag(App&, entity::Command&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
  sdk::driver::MustLoadSettings(argc, argv);
  auto app = sdk::driver::NewApp();
  ProbeDriver driver;
  app->Start(driver);
}
