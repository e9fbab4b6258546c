#pragma once
// The HTTP endpoint of metrics.listen: GET /metrics (the registry in the text format) and
// GET /healthz (200 "ok" while every health check passes, else 503 with the reasons), over HTTPS
// and behind basic authentication when the settings ask for them.
// Two worker threads serve it; each connection carries one request, so a scraper that keeps its
// connection open cannot hold a worker.

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "sdk/metrics/health.h"
#include "sdk/metrics/registry.h"

namespace httplib {
class Server;
}

namespace sdk::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Endpoint {
  std::string host;  // loopback ("127.0.0.1") when the setting names none
  int port = 0;      // 0: any free port

  // Reachable from this host only: 127.0.0.0/8, ::1 or localhost.
  bool Loopback() const;
};

// "host:port", "[v6-address]:port", or ":port" and "port" for loopback.
base::Result<Endpoint> ParseListen(std::string_view listen);

// How the endpoint is served (the `metrics` settings).
struct ServerOptions {
  std::string listen;
  std::string certFile;  // PEM; with keyFile the endpoint speaks HTTPS only
  std::string keyFile;
  std::string username;  // with password: every request must carry both (HTTP basic authentication)
  std::string password;
};

// Refuses options that cannot be served, naming the settings key: a listen that does not parse,
// a certificate without its key (or a user without a password) and the other way round, and
// certificate files that cannot be used.
base::Error CheckOptions(const ServerOptions& options);

class Server {
 public:
  // Binds options.listen and serves in the background. Fails when the options do not pass
  // CheckOptions or the address cannot be bound.
  static base::Result<std::unique_ptr<Server>> Start(const ServerOptions& options, Registry& registry, Health& health);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address (with the chosen port when listen asked for port 0).
  const Endpoint& Where() const { return where_; }
  int Port() const { return where_.port; }

 private:
  Server() = default;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  Endpoint where_;
};

}  // namespace sdk::metrics
