#pragma once
// The host settings record: one process-wide instance, `C`, filled by the settings loader
// (settings.h) before the entry runs. Afterwards only NewApp writes its fall-back values, on the main
// thread before any task starts; everything else only reads it, without locks.

#include <string>

#include "logger/log_config.h"
#include "sdk/conn/mq/config.h"
#include "sdk/driver/grpc/config.h"

namespace sdk::driver {

// The identity of the driver program at the platform (`driver` section).
struct DriverInfo {
  std::string ID;
  std::string Name;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("id", s.ID);
    v("name", s.Name);
  }
};

// The HTTP endpoint of /metrics and /healthz (`metrics` section).
struct MetricsConfig {
  std::string Listen;  // "host:port"; empty: nothing is served

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("listen", s.Listen);
  }
};

struct Config {
  std::string ServiceID;  // identity of this driver instance at the platform
  std::string Project;    // project id, part of every message-queue topic
  DriverInfo Driver;
  grpc::Config DriverGrpc;
  logger::Log Log;
  conn::mq::Config MQ;  // carries passwords: never log it as it stands
  MetricsConfig Metrics;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("serviceId", s.ServiceID);
    v("project", s.Project);
    v("driver", s.Driver);
    v("driverGrpc", s.DriverGrpc);
    v("log", s.Log);
    v("mq", s.MQ);
    v("metrics", s.Metrics);
  }
};

// The process-wide settings.
extern Config C;

}  // namespace sdk::driver
