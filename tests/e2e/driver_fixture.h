#pragma once
// The real s7-driver process beside a simulated CPU (data block 1 of 64 bytes), a simulated
// gateway and the real mosquitto of scripts/brokers, with everything published under data/# and
// logs/# kept in a file as "topic payload" lines.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/process.h"
#include "tools/gateway-sim/gateway_sim.h"
#include "tools/s7sim/s7sim.h"

namespace e2e {

struct Message {
  std::string topic, payload;
};

class DriverFixture : public testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("MQTT_PORT");
    ASSERT_NE(port, nullptr) << "start the brokers first: scripts/brokers start; source build-brokers/env";
    mqttPort_ = port;
    char tmpl[] = "/tmp/s7-driver-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;

    s7sim::Options opt;
    opt.dbs = {{1, 64}};
    sim_ = std::make_unique<s7sim::Server>(opt);
    ASSERT_FALSE(sim_->Start());
    ASSERT_FALSE(gw_.Start());
    WatchBroker();
  }

  void TearDown() override {
    driver_.Kill();
    watch_.Kill();
    if (HasFailure()) std::cout << "driver stdout:\n" << ReadAll(dir_ + "/stdout") << "driver stderr:\n" << ReadAll(dir_ + "/stderr");
    std::filesystem::remove_all(dir_);
  }

  // The subscription is in place once a probe sent after it comes back.
  void WatchBroker() {
    ASSERT_TRUE(watch_.Spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", mqttPort_, "-v", "-t", "data/#", "-t", "logs/#",
                              "-t", "e2e/probe"},
                             dir_ + "/mqtt", dir_ + "/mqtt.err"));
    ASSERT_TRUE(Eventually([&] {
      const std::string probe = "mosquitto_pub -h 127.0.0.1 -p " + mqttPort_ + " -t e2e/probe -m ready";
      return std::system(probe.c_str()) == 0 && ReadAll(dir_ + "/mqtt").find("e2e/probe ready") != std::string::npos;
    }));
  }

  // Starts the driver (service s1) with the gateway pushing this document.
  void Launch(const std::string& document, const std::string& project = "p1") {
    gw_.SetStartConfig(document);
    std::ofstream(dir_ + "/config.yaml") << "serviceId: s1\nproject: " << project << "\ndriver:\n  id: d\n  name: s7\n"
                                         << "driverGrpc:\n  host: 127.0.0.1\n  port: " << gw_.Port()
                                         << "\n  waitTime: 1\nlog:\n  level: 4\n  output: stdout\n"
                                         << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << mqttPort_
                                         << "\n    password: secret-pw\n";
    ASSERT_TRUE(driver_.Spawn({S7_DRIVER, "--config=" + dir_ + "/"}, dir_ + "/stdout", dir_ + "/stderr"));
  }

  std::vector<Message> Messages(const std::string& topic) {
    std::vector<Message> out;
    std::istringstream lines(ReadAll(dir_ + "/mqtt"));
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.find(' ');
      if (space != std::string::npos && line.compare(0, space, topic) == 0)
        out.push_back({topic, line.substr(space + 1)});
    }
    return out;
  }

  // The first message of the topic (after the first `skip`) whose payload passes the check.
  std::optional<std::string> WaitMessage(const std::string& topic, const std::function<bool(const std::string&)>& ok,
                                         size_t skip = 0) {
    std::optional<std::string> found;
    Eventually([&] {
      const auto all = Messages(topic);
      for (size_t i = skip; i < all.size() && !found; ++i)
        if (ok(all[i].payload)) found = all[i].payload;
      return found.has_value();
    });
    return found;
  }

  static std::function<bool(const std::string&)> Has(const std::string& text) {
    return [text](const std::string& payload) { return payload.find(text) != std::string::npos; };
  }

  std::string mqttPort_;
  std::string dir_;
  std::unique_ptr<s7sim::Server> sim_;
  gateway_sim::Server gw_;
  Process watch_;
  Process driver_;
};

}  // namespace e2e
