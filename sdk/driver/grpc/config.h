#pragma once
// The platform link settings record (the `driverGrpc` section of the host settings).

#include <cstdint>
#include <string>

namespace sdk::driver::grpc {

struct Health {
  int64_t RequestTime = 0;  // seconds, time-out of one health-check call
  int64_t Retry = 0;        // failed calls repeated before the link is rebuilt

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("requestTime", s.RequestTime);
    v("retry", s.Retry);
  }
};

// The largest message the link takes from the platform when the settings name none: a
// configuration document of a large plant runs to hundreds of megabytes.
inline constexpr int64_t kDefaultMaxMessageSize = int64_t{256} << 20;

struct Config {
  std::string Host;
  int64_t Port = 0;
  grpc::Health Health;
  int64_t WaitTime = 0;  // seconds between health-check passes and before a stream is reopened
  int64_t MaxMessageSize = 0;  // bytes; 0 or less: kDefaultMaxMessageSize

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("host", s.Host);
    v("port", s.Port);
    v("health", s.Health);
    v("waitTime", s.WaitTime);
    v("maxMessageSize", s.MaxMessageSize);
  }
};

}  // namespace sdk::driver::grpc
