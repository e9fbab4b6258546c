/*
 * Runs a gRPC server that plays the gateway to a driver, recording what the driver sends and
 * scripting what it gets back. Server is a thin front over Impl, whose handlers run on gRPC's
 * threads while the test calls in from its own; mu guards the state the two sides share, and cv
 * wakes waiting calls when handlers add to it. Each stream lives inside one Serve call, which
 * registers an OpenStream for Send to find and reads answers until the stream ends. Unary calls
 * are recorded and answered from preset values. Shutdown is final, since stopping is never reset.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include "base/sprintf.h"
#include "tools/gateway-sim/gateway_sim.h"

namespace gateway_sim {

namespace {

// Indexed by the numeric value of Stream, so the entries must keep that enum's order.
constexpr const char* kStreamNames[kStreamCount] = {"schema", "start", "run", "writeTag", "batchRun", "debug",
                                                    "httpProxy"};

const std::string& Payload(const ::driver::SchemaResult& r) { return r.message(); }
const std::string& Payload(const ::driver::StartResult& r) { return r.message(); }
const std::string& Payload(const ::driver::RunResult& r) { return r.message(); }
const std::string& Payload(const ::driver::BatchRunResult& r) { return r.message(); }
const std::string& Payload(const ::driver::Debug& r) { return r.data(); }
const std::string& Payload(const ::driver::HttpProxyResult& r) { return r.data(); }

// Console lines stay one line whatever the payload holds.
std::string Short(const std::string& s) {
  // A payload of 600 bytes prints as 512 bytes plus "...", while one of exactly 512 stays whole.
  constexpr size_t kMax = 512;
  std::string out = s.size() > kMax ? s.substr(0, kMax) + "..." : s;
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

base::Result<std::string> ReadPem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Streaming a buffer that yields no characters sets failbit on text, so an empty file is refused
  // here just like one that can't be opened.
  if (!in || !(text << in.rdbuf())) return base::Errorf("gateway-sim: cannot read %s", path);
  return text.str();
}

// Plain text, or TLS with the given certificate, demanding client certificates when a CA is named.
base::Result<std::shared_ptr<::grpc::ServerCredentials>> Credentials(const TLSFiles& tls) {
  if (tls.certFile.empty() && tls.keyFile.empty() && tls.clientCAFile.empty()) return ::grpc::InsecureServerCredentials();
  // At least one of the three is named here, so a client CA alone is an error and doesn't fall
  // back to plain text.
  if (tls.certFile.empty() || tls.keyFile.empty()) return base::Error("gateway-sim: TLS needs a certificate and its key");
  auto cert = ReadPem(tls.certFile);
  if (!cert.ok()) return cert.error();
  auto key = ReadPem(tls.keyFile);
  if (!key.ok()) return key.error();
  ::grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  options.pem_key_cert_pairs.push_back({*key, *cert});
  if (!tls.clientCAFile.empty()) {
    auto ca = ReadPem(tls.clientCAFile);
    if (!ca.ok()) return ca.error();
    options.pem_root_certs = *ca;
    options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return ::grpc::SslServerCredentials(options);
}

}  // namespace

const char* StreamName(Stream s) { return kStreamNames[static_cast<int>(s)]; }

std::optional<Stream> StreamByName(const std::string& name) {
  for (int i = 0; i < kStreamCount; ++i) {
    if (name == kStreamNames[i]) return static_cast<Stream>(i);
  }
  return std::nullopt;
}

HealthAnswer HealthAnswer::Status(::driver::HealthCheckResponse::ServingStatus status) {
  HealthAnswer a;
  a.response.set_status(status);
  return a;
}

HealthAnswer HealthAnswer::Fail(::grpc::StatusCode code, std::string message) {
  HealthAnswer a;
  a.code = code;
  a.message = std::move(message);
  return a;
}

HealthAnswer HealthAnswer::Hang() {
  HealthAnswer a;
  a.hang = true;
  return a;
}

// A stream the driver holds open. Writes from the test thread and the closing of the handler are
// serialised by wmu, so nobody writes to a stream whose handler has returned.
struct OpenStream {
  Stream kind;
  ::grpc::ServerContext* ctx = nullptr;
  std::mutex wmu;
  // Cleared by Serve on its way out. A sender may still hold this object through its shared_ptr,
  // but the reader-writer behind write is gone once the handler returns.
  bool live = true;
  // Takes the base Message so that streams of different kinds fit in one list. The caller must
  // pass this kind's request type, because Serve's lambda casts down to it unchecked.
  std::function<bool(const google::protobuf::Message&)> write;

  bool Write(const google::protobuf::Message& m) {
    std::lock_guard lock(wmu);
    return live && write(m);
  }
};

// The service and its state. mu and wmu are never held together: a sender looks the stream up
// under mu, lets go, then writes under wmu, so a slow write doesn't hold up other handlers or
// queries.
struct Server::Impl final : public ::driver::DriverService::Service {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  HealthAnswer health = HealthAnswer::Status(::driver::HealthCheckResponse::SERVING);
  std::deque<HealthAnswer> healthQueue;
  int healthCalls = 0;
  std::string startConfig;
  std::vector<std::shared_ptr<OpenStream>> open;
  // Counts since the start and never goes down, unlike the size of open.
  int opened[kStreamCount] = {};
  std::vector<Opening> openings;
  std::vector<Answer> answers;
  std::map<std::string, ::driver::Response> reportAnswers;
  std::vector<Report> reports;
  bool reportHang = false;
  std::function<void(const std::string&)> sink;
  std::atomic<uint64_t> nextId{0};
  std::unique_ptr<::grpc::Server> server;
  int port = 0;

  void Line(const std::string& text) {
    // Copies the sink under mu and calls it after letting go, so a sink may itself call Server's
    // methods. Line must not be called with mu held, as the mutex isn't recursive.
    std::function<void(const std::string&)> s;
    {
      std::lock_guard lock(mu);
      s = sink;
    }
    if (s) s(text);
  }

  // The counter is shared by all kinds, so a first schema request followed by a run request gives
  // schema-1 and run-2.
  std::string NewId(Stream kind) { return base::Sprintf("%s-%d", StreamName(kind), ++nextId); }

  std::shared_ptr<OpenStream> Newest(Stream kind) {
    std::lock_guard lock(mu);
    // Searches from the back, so after a reconnect the new stream is used even if the old one is
    // still listed.
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if ((*it)->kind == kind) return *it;
    }
    return nullptr;
  }

  template <class Req>
  std::string SendOn(Stream kind, Req req) {
    // req is a copy, so a generated id reaches the caller only as the return value. An empty
    // return means that no stream of this kind was open or that the write failed.
    if (req.request().empty()) req.set_request(NewId(kind));
    auto s = Newest(kind);
    if (!s || !s->Write(req)) return {};
    Line(base::Sprintf("sent %s %s", StreamName(kind), req.request()));
    return req.request();
  }

  // One bidirectional stream: register it, push the configuration on a start stream, then record
  // the driver's answers until the stream ends.
  template <class W, class R>
  ::grpc::Status Serve(Stream kind, ::grpc::ServerContext* sctx, ::grpc::ServerReaderWriter<W, R>* rw) {
    auto s = std::make_shared<OpenStream>();
    s->kind = kind;
    s->ctx = sctx;
    s->write = [rw](const google::protobuf::Message& m) { return rw->Write(static_cast<const W&>(m)); };
    Opening o{kind, {}};
    for (const auto& [k, v] : sctx->client_metadata()) {
      o.metadata[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
    }
    std::string config;
    {
      std::lock_guard lock(mu);
      // A stream arriving during shutdown is turned away before it is registered, so no count,
      // list or console line shows it.
      if (stopping) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "shutting down");
      open.push_back(s);
      opened[static_cast<int>(kind)]++;
      openings.push_back(o);
      // Copied under the lock that registers the stream, so once WaitOpen has seen the stream, a
      // later SetStartConfig no longer affects it.
      config = startConfig;
      cv.notify_all();
    }
    std::string meta;
    for (const auto& [k, v] : o.metadata) {
      if (k.rfind("grpc-", 0) != 0 && k != "user-agent") meta += " " + k + "=" + v;
    }
    Line(base::Sprintf("open %s%s", StreamName(kind), meta));
    if constexpr (std::is_same_v<W, ::driver::StartRequest>) {
      if (!config.empty()) {
        ::driver::StartRequest req;
        req.set_config(config);
        // Writes to this very stream; SendOn would pick the newest start stream, which may have
        // opened since.
        SendOnStream(kind, *s, req);
      }
    }
    R ans;
    // Blocks until an answer arrives; false means the driver has finished sending, the connection
    // broke or the call was cancelled.
    while (rw->Read(&ans)) {
      Answer a{kind, ans.request(), Payload(ans)};
      Line(base::Sprintf("answer %s %s %s", StreamName(kind), a.request, Short(a.payload)));
      std::lock_guard lock(mu);
      answers.push_back(std::move(a));
      cv.notify_all();
    }
    {
      // Waits for a write in progress and shuts out later ones. This has to happen before the
      // handler returns, because rw is invalid after that.
      std::lock_guard lock(s->wmu);
      s->live = false;
    }
    {
      std::lock_guard lock(mu);
      // Also needed before returning, since CloseStreams uses the ctx of whatever open lists.
      open.erase(std::remove(open.begin(), open.end(), s), open.end());
      cv.notify_all();
    }
    Line(base::Sprintf("closed %s", StreamName(kind)));
    return ::grpc::Status::OK;
  }

  template <class Req>
  void SendOnStream(Stream kind, OpenStream& s, Req req) {
    if (req.request().empty()) req.set_request(NewId(kind));
    if (s.Write(req)) Line(base::Sprintf("sent %s %s", StreamName(kind), req.request()));
  }

  ::grpc::Status Record(::grpc::ServerContext* sctx, const char* method, const ::driver::Request* req,
                        ::driver::Response* resp) {
    bool hang = false;
    {
      std::lock_guard lock(mu);
      // Read once on arrival, so SetReportHang(false) doesn't release calls that already hang. The
      // report is stored and announced before the hang, so WaitReports also sees calls that get no
      // answer.
      hang = reportHang;
      reports.push_back(Report{method, req->project(), req->data()});
      auto it = reportAnswers.find(method);
      if (it != reportAnswers.end()) {
        *resp = it->second;
      } else {
        resp->set_status(true);
      }
      cv.notify_all();
    }
    Line(base::Sprintf("report %s %s %s", method, req->project(), Short(req->data())));
    if (hang) return Hang(sctx);
    return ::grpc::Status::OK;
  }

  // Holds a call unanswered until the caller gives up or the server stops.
  ::grpc::Status Hang(::grpc::ServerContext* sctx) {
    // Nothing notifies cv when the caller cancels, hence the poll of IsCancelled every 10 ms; a
    // shutdown does notify. The wait releases mu, so other calls go on meanwhile.
    std::unique_lock lock(mu);
    while (!stopping && !sctx->IsCancelled()) cv.wait_for(lock, std::chrono::milliseconds(10));
    return ::grpc::Status(::grpc::StatusCode::CANCELLED, "no answer");
  }

  // DriverService.
  ::grpc::Status HealthCheck(::grpc::ServerContext* sctx, const ::driver::HealthCheckRequest* req,
                             ::driver::HealthCheckResponse* resp) override {
    HealthAnswer a;
    {
      std::lock_guard lock(mu);
      ++healthCalls;
      // Each queued answer serves one call. With SERVING as the standing answer and one Fail
      // queued, the first check fails and the second gets SERVING.
      if (!healthQueue.empty()) {
        a = std::move(healthQueue.front());
        healthQueue.pop_front();
      } else {
        a = health;
      }
      cv.notify_all();
    }
    Line(base::Sprintf("health %s", req->service()));
    if (a.hang) return Hang(sctx);
    if (a.code != ::grpc::StatusCode::OK) return ::grpc::Status(a.code, a.message);
    *resp = a.response;
    return ::grpc::Status::OK;
  }
  ::grpc::Status Event(::grpc::ServerContext* c, const ::driver::Request* req, ::driver::Response* resp) override {
    return Record(c, "Event", req, resp);
  }
  ::grpc::Status CommandLog(::grpc::ServerContext* c, const ::driver::Request* req, ::driver::Response* resp) override {
    return Record(c, "CommandLog", req, resp);
  }
  ::grpc::Status UpdateTableData(::grpc::ServerContext* c, const ::driver::Request* req,
                                 ::driver::Response* resp) override {
    return Record(c, "UpdateTableData", req, resp);
  }
  ::grpc::Status SchemaStream(::grpc::ServerContext* c,
                              ::grpc::ServerReaderWriter<::driver::SchemaRequest, ::driver::SchemaResult>* rw) override {
    return Serve(Stream::Schema, c, rw);
  }
  ::grpc::Status StartStream(::grpc::ServerContext* c,
                             ::grpc::ServerReaderWriter<::driver::StartRequest, ::driver::StartResult>* rw) override {
    return Serve(Stream::Start, c, rw);
  }
  ::grpc::Status RunStream(::grpc::ServerContext* c,
                           ::grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* rw) override {
    return Serve(Stream::Run, c, rw);
  }
  ::grpc::Status WriteTagStream(::grpc::ServerContext* c,
                                ::grpc::ServerReaderWriter<::driver::RunRequest, ::driver::RunResult>* rw) override {
    return Serve(Stream::WriteTag, c, rw);
  }
  ::grpc::Status BatchRunStream(
      ::grpc::ServerContext* c,
      ::grpc::ServerReaderWriter<::driver::BatchRunRequest, ::driver::BatchRunResult>* rw) override {
    return Serve(Stream::BatchRun, c, rw);
  }
  ::grpc::Status DebugStream(::grpc::ServerContext* c,
                             ::grpc::ServerReaderWriter<::driver::Debug, ::driver::Debug>* rw) override {
    return Serve(Stream::Debug, c, rw);
  }
  ::grpc::Status HttpProxyStream(
      ::grpc::ServerContext* c,
      ::grpc::ServerReaderWriter<::driver::HttpProxyRequest, ::driver::HttpProxyResult>* rw) override {
    return Serve(Stream::HttpProxy, c, rw);
  }

  template <class Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
    // pred runs with mu held, so it must read Impl's fields directly; a locking Server method
    // would deadlock. Code that changes a field someone waits on must notify cv. After a timeout
    // the result is pred's final value.
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

// Impl is the registered service, so the gRPC server has to stop before impl_ is destroyed.
Server::~Server() { Shutdown(); }

base::Error Server::Start(const std::string& host, int port, const TLSFiles& tls) {
  auto creds = Credentials(tls);
  if (!creds.ok()) return creds.error();
  ::grpc::ServerBuilder builder;
  int bound = 0;
  // gRPC fills in bound during BuildAndStart. Port 0 asks the system for a free port, which Port()
  // then reports.
  builder.AddListeningPort(base::Sprintf("%s:%d", host, port), *creds, &bound);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || bound == 0) {
    impl_->server.reset();
    return base::Errorf("gateway-sim: cannot listen on %s:%d", host, port);
  }
  impl_->port = bound;
  return {};
}

int Server::Port() const { return impl_->port; }

int Server::Connections() const {
  // Lines of /proc/net/tcp: "sl local_address rem_address st ...", addresses as HEXADDR:HEXPORT,
  // state 01 = established. The gateway's side of a connection has the gateway's port as local
  // port; it leaves the established state as soon as the peer closes.
  int n = 0;
  // A socket listening on IPv6 lists its connections in tcp6, even those of IPv4 clients. A table
  // that can't be read adds nothing.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "01") continue;
      // The port is hexadecimal: in 0100007F:1F90 the part after the colon means 8080.
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == impl_->port) ++n;
    }
  }
  return n;
}

void Server::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  // mu must be free by now: Wait returns only after the handlers have, and Serve, Record and Hang
  // need mu to finish.
  if (impl_->server) {
    // Ends open streams and calls at once instead of waiting for the driver to close them.
    impl_->server->Shutdown(std::chrono::system_clock::now());
    impl_->server->Wait();
  }
}

void Server::SetHealth(HealthAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->health = std::move(answer);
}

void Server::QueueHealth(HealthAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->healthQueue.push_back(std::move(answer));
}

int Server::HealthCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->healthCalls;
}

bool Server::WaitHealthCalls(int n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&] { return impl_->healthCalls >= n; });
}

void Server::SetStartConfig(std::string config) {
  std::lock_guard lock(impl_->mu);
  impl_->startConfig = std::move(config);
}

// Counts the present only: after an open, a close and a reopen this gives 1, Opened 2.
int Server::OpenNow(Stream s) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->open.begin(), impl_->open.end(),
                                        [s](const std::shared_ptr<OpenStream>& o) { return o->kind == s; }));
}

int Server::Opened(Stream s) const {
  std::lock_guard lock(impl_->mu);
  return impl_->opened[static_cast<int>(s)];
}

std::vector<Opening> Server::Openings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->openings;
}

// Met by n or more, so it can't wait for streams to go away: n of 0 holds at once.
bool Server::WaitOpen(Stream s, int n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&] {
    return std::count_if(impl_->open.begin(), impl_->open.end(),
                         [s](const std::shared_ptr<OpenStream>& o) { return o->kind == s; }) >= n;
  });
}

bool Server::WaitOpened(Stream s, int n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&] { return impl_->opened[static_cast<int>(s)] >= n; });
}

std::string Server::Send(const ::driver::SchemaRequest& req) { return impl_->SendOn(Stream::Schema, req); }
std::string Server::Send(const ::driver::StartRequest& req) { return impl_->SendOn(Stream::Start, req); }
std::string Server::Send(Stream runOrWriteTag, const ::driver::RunRequest& req) {
  // Both kinds carry RunRequest, so the type can't tell them apart. Another kind is refused
  // because its stream would cast the message to the wrong type.
  if (runOrWriteTag != Stream::Run && runOrWriteTag != Stream::WriteTag) return {};
  return impl_->SendOn(runOrWriteTag, req);
}
std::string Server::Send(const ::driver::BatchRunRequest& req) { return impl_->SendOn(Stream::BatchRun, req); }
std::string Server::Send(const ::driver::Debug& req) { return impl_->SendOn(Stream::Debug, req); }
std::string Server::Send(const ::driver::HttpProxyRequest& req) { return impl_->SendOn(Stream::HttpProxy, req); }

// Only requests the cancellation. Each Serve then sees Read fail and takes itself off the list, so
// the streams may still count as open when this returns.
void Server::CloseStreams(Stream s) {
  std::lock_guard lock(impl_->mu);
  for (const auto& o : impl_->open) {
    if (o->kind == s) o->ctx->TryCancel();
  }
}

std::vector<Answer> Server::Answers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->answers;
}

std::optional<Answer> Server::WaitAnswer(const std::string& request, std::chrono::milliseconds timeout) const {
  std::optional<Answer> found;
  // Searches all answers from the oldest, so one that came between Send and this call isn't
  // missed. If several share an id, the first is returned; on a timeout found stays empty.
  impl_->WaitFor(timeout, [&] {
    for (const auto& a : impl_->answers) {
      if (a.request == request) {
        found = a;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Matches the names passed to Record: Event, CommandLog and UpdateTableData.
void Server::SetReportAnswer(const std::string& method, ::driver::Response answer) {
  std::lock_guard lock(impl_->mu);
  impl_->reportAnswers[method] = std::move(answer);
}

void Server::SetReportHang(bool hang) {
  std::lock_guard lock(impl_->mu);
  impl_->reportHang = hang;
}

std::vector<Report> Server::Reports() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reports;
}

bool Server::WaitReports(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->WaitFor(timeout, [&] { return impl_->reports.size() >= n; });
}

// The sink runs on handler threads and on those calling Send, possibly at the same time. A line
// already on its way may still reach the former sink after this returns.
void Server::OnLine(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(impl_->mu);
  impl_->sink = std::move(sink);
}

}  // namespace gateway_sim
