#include "sdk/metrics/server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <atomic>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "base/thread_name.h"
#include "sdk/metrics/access.h"

namespace sdk::metrics {
namespace {

constexpr int kWorkers = 2;

constexpr char kLoopback[] = "127.0.0.1";

base::Error BadListen(std::string_view listen) {
  return base::Errorf("metrics.listen %q: want host:port, e.g. 127.0.0.1:9102", std::string(listen));
}

// Both of a pair or neither, naming the key that is missing.
base::Error BothOrNeither(const std::string& a, const char* aKey, const std::string& b, const char* bKey) {
  if (a.empty() == b.empty()) return {};
  return base::Errorf("metrics.%s: set without metrics.%s", a.empty() ? bKey : aKey, a.empty() ? aKey : bKey);
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

bool Endpoint::Loopback() const {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

base::Result<Endpoint> ParseListen(std::string_view listen) {
  const auto colon = listen.rfind(':');
  // A bare port: what is meant for this host alone stays on it.
  if (colon == std::string_view::npos) {
    const auto port = base::ParseUint(listen, 16);
    if (!port.ok()) return BadListen(listen);
    return Endpoint{kLoopback, static_cast<int>(*port)};
  }
  std::string_view host = listen.substr(0, colon);
  // An IPv6 address needs its brackets: without them its last colon would be taken for the port's.
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.find_first_of(bracketed ? "[]" : "[]:") != std::string_view::npos) return BadListen(listen);
  const auto port = base::ParseUint(listen.substr(colon + 1), 16);
  if (!port.ok()) return BadListen(listen);
  return Endpoint{host.empty() ? kLoopback : std::string(host), static_cast<int>(*port)};
}

base::Error CheckOptions(const ServerOptions& options) {
  if (auto at = ParseListen(options.listen); !at.ok()) return at.error();
  if (auto err = BothOrNeither(options.certFile, "tls.certFile", options.keyFile, "tls.keyFile")) return err;
  if (auto err = BothOrNeither(options.username, "username", options.password, "password")) return err;
  if (options.certFile.empty()) return {};
  std::unique_ptr<SSL_CTX, CtxFree> trial(SSL_CTX_new(TLS_server_method()));
  if (!trial) return base::Error("metrics.tls: OpenSSL cannot make a TLS context");
  return UseCertificate(*trial, options.certFile, options.keyFile);
}

base::Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options, Registry& registry, Health& health) {
  if (auto err = CheckOptions(options)) return err;
  const std::string_view listen = options.listen;
  auto at = ParseListen(listen);
  std::unique_ptr<Server> s(new Server);
  if (options.certFile.empty()) {
    s->http_ = std::make_unique<httplib::Server>();
  } else {
    base::Error tlsErr;
    s->http_ = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
      tlsErr = UseCertificate(ctx, options.certFile, options.keyFile);
      return !tlsErr;
    });
    if (!s->http_->is_valid()) return tlsErr ? tlsErr : base::Error("metrics.tls: OpenSSL cannot make a TLS context");
  }
  auto& http = *s->http_;
  if (!options.username.empty()) {
    // Every path, /healthz too: its reasons name hosts of the plant.
    http.set_pre_routing_handler([auth = BasicAuth(options.username, options.password)](const httplib::Request& req,
                                                                                       httplib::Response& res) {
      if (auth.Allows(req.get_header_value("Authorization"))) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 401;
      res.set_header("WWW-Authenticate", R"(Basic realm="s7-driver", charset="UTF-8")");
      res.set_content("unauthorized\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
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
  s->where_ = *at;
  s->where_.port = at->port == 0 ? http.bind_to_any_port(at->host) : (http.bind_to_port(at->host, at->port) ? at->port : -1);
  if (s->where_.port <= 0) return base::Errorf("metrics.listen %q: cannot listen there", std::string(listen));
  // stop() only reaches a server that is running already: wait until it is, so that a destructor
  // right after Start cannot miss it and wait on the thread for ever.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  s->thread_ = std::thread([&http, ended] {
    base::NameThisThread("metrics-http");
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
