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

// TLS on the link. It is on once a CA file is named: the platform's certificate must then be
// signed by that CA and name the host (or ServerName), or the link does not come up.
struct TLS {
  std::string CAFile;      // PEM: the CA(s) that sign the platform's certificate
  std::string CertFile;    // PEM: a client certificate, for gateways that demand one
  std::string KeyFile;     // PEM: its private key; empty when CertFile holds it too
  std::string ServerName;  // the name the certificate must carry when it differs from Host

  bool On() const { return !CAFile.empty(); }

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("caFile", s.CAFile);
    v("certFile", s.CertFile);
    v("keyFile", s.KeyFile);
    v("serverName", s.ServerName);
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
  grpc::TLS TLS;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("host", s.Host);
    v("port", s.Port);
    v("health", s.Health);
    v("waitTime", s.WaitTime);
    v("maxMessageSize", s.MaxMessageSize);
    v("tls", s.TLS);
  }
};

}  // namespace sdk::driver::grpc
