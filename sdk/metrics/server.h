#pragma once
// The HTTP endpoint of metrics.listen: GET /metrics (the registry in the text format) and
// GET /healthz (200 "ok" while every health check passes, else 503 with the reasons).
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
  std::string host;  // "0.0.0.0" when the setting names none
  int port = 0;      // 0: any free port
};

// "host:port", ":port" or "[v6-address]:port".
base::Result<Endpoint> ParseListen(std::string_view listen);

class Server {
 public:
  // Binds listen and serves in the background. Fails when listen does not parse or cannot be bound.
  static base::Result<std::unique_ptr<Server>> Start(std::string_view listen, Registry& registry, Health& health);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the chosen one when listen asked for port 0).
  int Port() const { return port_; }

 private:
  Server() = default;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace sdk::metrics
