#pragma once
// The settings file of a driver under test that serves /metrics: service s1 of project p1 at the
// simulated gateway, log level 4 to standard output, MQTT and the metrics endpoint on loopback.

#include <fstream>
#include <string>

namespace e2e {

inline void WriteMetricsSettings(const std::string& path, int gatewayPort, int mqttPort, int metricsPort) {
  std::ofstream(path) << "serviceId: s1\nproject: p1\ndriver:\n  id: d\n  name: s7\n"
                      << "driverGrpc:\n  host: 127.0.0.1\n  port: " << gatewayPort
                      << "\n  waitTime: 1\nlog:\n  level: 4\n  output: stdout\n"
                      << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << mqttPort
                      << "\n    connectTimeout: 2\n"
                      << "metrics:\n  listen: 127.0.0.1:" << metricsPort << "\n";
}

}  // namespace e2e
