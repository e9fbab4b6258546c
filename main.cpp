// The S7 driver process: settings, version line, host application, S7 driver. The first argument
// may instead ask for the version or for a check of a configuration document.

#include <cstdio>
#include <string_view>

#include "base/local_time.h"
#include "check/command.h"
#include "sdk/driver/app.h"
#include "sdk/driver/settings.h"
#include "services/s7_driver.h"
#include "version.h"

namespace {

// Printed after the flags' usage when help is asked for.
constexpr char kHelp[] = R"(s7-driver polls Siemens S7 PLCs over ISO-on-TCP for an IoT platform: it takes its
configuration document from the platform's driver gateway (gRPC) and publishes every device's
values to an MQTT or AMQP broker.

  s7-driver [--config DIR] [--project ID] [--serviceId ID]
      Runs the driver with the settings file DIR/config.yaml (default ./etc/). Every settings
      key may also come from an environment variable named by the upper-cased dotted key, such
      as MQ.MQTT.HOST or LOG.LEVEL; the flags win over the environment, the environment over
      the file.
  s7-driver check DOC.json [--json] [--config DIR]
      Reads a configuration document as a start would, without connecting, and prints for
      every device the connection it shares, its tags, what a start would refuse and the read
      telegrams per poll in each read mode. Exit status 0: usable; 1: something refused;
      2: the document is unreadable.
  s7-driver --version
      Prints the version and the git revision the program was built from.

The settings, the configuration document and deployment are described in
/usr/share/doc/s7-driver/README.md and deploy.md.
)";

// "YYYY/MM/DD hh:mm:ss 版本:  <version>" on standard error, as the plain standard logger writes it.
void PrintVersionLine() {
  std::fprintf(stderr, "%s 版本:  %s\n", base::LocalTimeText(base::TimeLayout::kSlashDateTime).c_str(), kVersion);
}

// "s7-driver v4.0.13 (git 6f35636d1a2b)" on standard output; without a revision, the version alone.
void PrintVersion() {
  if (*kRevision == '\0') std::printf("s7-driver %s\n", kVersion);
  else std::printf("s7-driver %s (git %s)\n", kVersion, kRevision);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "check") return check::Main(argc - 1, argv + 1);
  if (first == "--version") {
    PrintVersion();
    return 0;
  }
  sdk::driver::MustLoadSettings(argc, argv, kHelp);
  PrintVersionLine();
  auto app = sdk::driver::NewApp();
  services::S7Driver driver;
  app->Start(driver);
}
