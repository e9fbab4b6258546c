#pragma once
// The host settings record: one process-wide instance, `C`, filled by the settings loader
// (settings.h) before the entry runs. Afterwards only NewApp writes its fall-back values, on the main
// thread before any task starts; everything else only reads it, without locks.

#include <string>

#include "logger/log_config.h"
#include "sdk/conn/mq/config.h"
#include "sdk/driver/grpc/config.h"

namespace sdk::driver {

// The identity of the driver program at the platform, and how it takes the platform's starts
// (`driver` section).
struct DriverInfo {
  std::string ID;
  std::string Name;
  // A start whose document is byte for byte the running one leaves it running instead of restarting.
  bool KeepRunningOnSameDocument = false;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("keepRunningOnSameDocument", s.KeepRunningOnSameDocument);
  }
};

// What an S7 device's settings fall back to when the configuration document gives none (`s7`).
struct S7Defaults {
  std::string ReadPlan;  // "item" or "packed"
  int64_t Pdu = 0;       // PDU size a connection asks for
  int64_t MaxJobs = 0;   // telegrams a device may have in flight (0: 1)
  int64_t IoThreads = 0;  // event-loop threads serving every PLC connection (0: one per core)
  std::string ConnectionType;  // "pg", "op" or "basic" (empty: pg)
  double StateInterval = 0;    // seconds between reads of each CPU's operating state (0: never)
  bool ExplainRefusals = false;  // one record per device and connection naming why the PLC refuses reads
  bool Quality = false;  // a point names each tag that failed, and why (a device's `quality` unless it says)

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("readPlan", s.ReadPlan);
    v("pdu", s.Pdu);
    v("maxJobs", s.MaxJobs);
    v("ioThreads", s.IoThreads);
    v("connectionType", s.ConnectionType);
    v("stateInterval", s.StateInterval);
    v("explainRefusals", s.ExplainRefusals);
    v("quality", s.Quality);
  }
};

// The certificate of the metrics endpoint (`metrics.tls`): both set, it serves HTTPS only.
struct MetricsTLS {
  std::string CertFile;  // PEM
  std::string KeyFile;   // PEM, unencrypted

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("certFile", s.CertFile);
    v("keyFile", s.KeyFile);
  }
};

// The HTTP endpoint of /metrics and /healthz (`metrics` section).
struct MetricsConfig {
  std::string Listen;  // "host:port"; ":port" or "port": loopback; empty: nothing is served
  MetricsTLS TLS;
  std::string Username;  // with Password: basic authentication on every request
  std::string Password;  // never logged

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("listen", s.Listen);
    v("tls", s.TLS);
    v("username", s.Username);
    v("password", s.Password);
  }
};

struct Config {
  std::string ServiceID;  // identity of this driver instance at the platform
  std::string Project;    // project id, part of every message-queue topic
  DriverInfo Driver;
  grpc::Config DriverGrpc;
  logger::Log Log;
  conn::mq::Config MQ;  // carries passwords: never log it as it stands
  S7Defaults S7;
  MetricsConfig Metrics;  // carries a password too

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("serviceId", s.ServiceID);
    v("project", s.Project);
    v("driver", s.Driver);
    v("driverGrpc", s.DriverGrpc);
    v("log", s.Log);
    v("mq", s.MQ);
    v("s7", s.S7);
    v("metrics", s.Metrics);
  }
};

// The process-wide settings.
extern Config C;

}  // namespace sdk::driver
