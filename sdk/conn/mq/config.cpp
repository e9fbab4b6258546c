#include "sdk/conn/mq/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/sprintf.h"

namespace sdk::conn::mq {

namespace {

// The keep-alive travels as a 16-bit count of seconds; the MQTT library takes its times as int seconds.
constexpr uint64_t kMaxKeepAlive = 65535;
constexpr uint64_t kMaxInFlight = 65535;
constexpr uint64_t kMaxConnectTimeout = 3600;
// A power cut loses at most this interval's appends: more than an hour is no longer a sync.
constexpr int kMaxSpoolSync = 3600;

base::Error Unusable(const char* key, uint64_t value, const char* usable) {
  return base::Error(base::Sprintf("mq.mqtt.%s: %d is not usable, %s", key, value, usable));
}

// Empty when `path` can be opened for reading, else why not.
std::string Unreadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::strerror(errno);
  std::fclose(f);
  return {};
}

}  // namespace

base::Error TLSConfig::Check(std::string_view prefix) const {
  if (!KeyFile.empty() && CertFile.empty()) {
    return base::Error(base::Sprintf("%s.keyFile: set without certFile", std::string(prefix)));
  }
  if (!CertFile.empty() && !On()) {
    return base::Error(base::Sprintf("%s.certFile: set without caFile, which turns TLS on", std::string(prefix)));
  }
  const std::pair<const char*, const std::string*> files[] = {
      {"caFile", &CAFile}, {"certFile", &CertFile}, {"keyFile", &KeyFile}};
  for (const auto& [key, path] : files) {
    if (path->empty()) continue;
    if (std::string why = Unreadable(*path); !why.empty()) {
      return base::Error(base::Sprintf("%s.%s: cannot read %s: %s", std::string(prefix), key, *path, why));
    }
  }
  return {};
}

base::Error MQTTConfig::Check() const {
  if (ProtocolVersion != 3 && ProtocolVersion != 4) {
    return Unusable("protocolVersion", ProtocolVersion, "use 4 (MQTT 3.1.1) or 3 (MQTT 3.1)");
  }
  if (KeepAlive > kMaxKeepAlive) return Unusable("keepAlive", KeepAlive, "use 0 to 65535 seconds");
  if (ConnectTimeout == 0 || ConnectTimeout > kMaxConnectTimeout) {
    return Unusable("connectTimeout", ConnectTimeout, "use 1 to 3600 seconds");
  }
  if (QoS < 0 || QoS > 2) {
    return base::Error(base::Sprintf("mq.mqtt.qos: %d is not usable, use 0, 1 or 2", QoS));
  }
  if (InFlight == 0 || InFlight > kMaxInFlight) return Unusable("inFlight", InFlight, "use 1 to 65535");
  return TLS.Check("mq.mqtt.tls");
}

base::Error SpoolConfig::Check() const {
  if (!Enabled()) return {};
  if (Bytes == 0) return base::Error("mq.spool.bytes: 0 is not usable, give the bytes the spool may keep");
  if (!(Sync >= 0 && Sync <= kMaxSpoolSync)) {
    return base::Error(base::Sprintf("mq.spool.sync: %v is not usable, use 0 to %d seconds", Sync, kMaxSpoolSync));
  }
  return {};
}

std::string MQTTConfig::DNS() const { return base::Sprintf("%s://%s:%d", TLS.On() ? "ssl" : "tcp", Host, Port); }

// The parts go in as they are: a user name or password holding ':' or '@' is not escaped.
std::string RabbitMQConfig::DNS() const {
  return base::Sprintf("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost);
}

}  // namespace sdk::conn::mq
