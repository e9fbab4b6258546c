// What the platform sends a running driver, as arbitrary bytes: an answer or an error for each, never
// a crash or a hang. The driver is started once on a simulated CPU in this process, so that writes
// are carried out, not only parsed.
//
// Input: byte 0 picks the entry point (run, batch run, write tag, debug, HTTP proxy, schema), byte 1
// the device id (for a batch run, each of its bits one id), the rest is the payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "services/s7_driver.h"
#include "tests/null_app.h"
#include "tools/s7sim/s7sim.h"

namespace {


// d1 and d2 reach the simulated CPU over connections of their own (other rack), "off" names a port
// where nothing listens, "ghost" and "" no device at all.
const std::vector<std::string> kIds = {"d1", "d2", "off", "ghost", ""};

std::string Document(const std::string& address) {
  return R"({"tables":[{"id":"m","device":{"settings":{"ip":")" + address +
         R"(","rack":0,"slot":1,"timeout":2,"interval":3600},"tags":[]},"devices":[{"id":"d1"},)"
         R"({"id":"d2","device":{"settings":{"ip":")" + address + R"(","rack":1,"slot":2}}},)"
         R"({"id":"off","device":{"settings":{"ip":"127.0.0.1:1"}}}]}]})";
}

struct Fixture {
  s7sim::Server sim{[] {
    s7sim::Options o;
    o.dbs = {{1, 256}, {2, 64}};
    return o;
  }()};
  // It keeps nothing: millions of runs must not grow its memory.
  testing_support::NullApp app;
  services::S7Driver driver;

  Fixture() {
    // The log off: its lines would cost more than the exchanges. The texts the host is handed
    // (the failed ops, formatted) are still made for every input.
    logger::Log quiet;
    quiet.Level = logger::kPanic;
    (void)logger::NewLogger(quiet);
    if (sim.Start()) std::abort();
    const std::string doc = Document(sim.Address());
    if (driver.Start(app, base::Bytes(doc.begin(), doc.end()))) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;  // never destroyed: its threads outlive the last input
  if (size < 2) return 0;
  auto& [sim, app, driver] = *fixture;
  const uint8_t which = data[1];
  const std::string& id = kIds[which % kIds.size()];
  base::Bytes payload(data + 2, data + size);

  switch (data[0] % 6) {
    case 0: {
      sdk::driver::entity::Command cmd{"m", id, "s", std::move(payload)};
      (void)driver.Run(app, cmd);
      break;
    }
    case 1: {
      sdk::driver::entity::BatchCommand batch{"m", {}, "s", std::move(payload)};
      for (size_t i = 0; i < kIds.size(); ++i)
        if (which & (1u << i)) batch.Ids.push_back(kIds[i]);
      (void)driver.BatchRun(app, batch);
      break;
    }
    case 2: {
      sdk::driver::entity::Command cmd{"m", id, "s", std::move(payload)};
      (void)driver.WriteTag(app, cmd);
      break;
    }
    case 3: (void)driver.Debug(app, payload); break;
    case 4: (void)driver.HttpProxy(app, "POST", {{"Content-Type", {"application/json"}}}, payload); break;
    default: (void)driver.Schema(app); break;
  }
  return 0;
}
