#include "sdk/metrics/server.h"

#include <httplib.h>

#include <atomic>

#include "base/sprintf.h"
#include "base/strconv.h"

namespace sdk::metrics {
namespace {

constexpr int kWorkers = 2;

base::Error BadListen(std::string_view listen) {
  return base::Errorf("metrics.listen %q: want host:port, e.g. 127.0.0.1:9102", std::string(listen));
}

}  // namespace

base::Result<Endpoint> ParseListen(std::string_view listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return BadListen(listen);
  std::string_view host = listen.substr(0, colon);
  // An IPv6 address needs its brackets: without them its last colon would be taken for the port's.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.find_first_of(bracketed ? "[]" : "[]:") != std::string_view::npos) return BadListen(listen);
  const auto port = base::ParseUint(listen.substr(colon + 1), 16);
  if (!port.ok()) return BadListen(listen);
  return Endpoint{host.empty() ? "0.0.0.0" : std::string(host), static_cast<int>(*port)};
}

base::Result<std::unique_ptr<Server>> Server::Start(std::string_view listen, Registry& registry, Health& health) {
  auto at = ParseListen(listen);
  if (!at.ok()) return at.error();
  std::unique_ptr<Server> s(new Server);
  s->http_ = std::make_unique<httplib::Server>();
  auto& http = *s->http_;
  http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http.set_keep_alive_max_count(1);
  // The library's default adds SO_REUSEPORT, with which a second driver configured with the same
  // port would bind as well and take half of the scrapes: a port in use must fail instead.
  http.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry.Text(), std::string(kTextContentType));
  });
  http.Get("/healthz", [&health](const httplib::Request&, httplib::Response& res) {
    const std::string problems = health.Problems();
    res.status = problems.empty() ? 200 : 503;
    res.set_content(problems.empty() ? "ok\n" : problems, "text/plain; charset=utf-8");
  });
  s->port_ = at->port == 0 ? http.bind_to_any_port(at->host) : (http.bind_to_port(at->host, at->port) ? at->port : -1);
  if (s->port_ <= 0) return base::Errorf("metrics.listen %q: cannot listen there", std::string(listen));
  // stop() only reaches a server that is running already: wait until it is, so that a destructor
  // right after Start cannot miss it and wait on the thread for ever.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  s->thread_ = std::thread([&http, ended] {
    http.listen_after_bind();
    ended->store(true);
  });
  while (!http.is_running() && !ended->load()) std::this_thread::yield();
  return s;
}

Server::~Server() {
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace sdk::metrics
