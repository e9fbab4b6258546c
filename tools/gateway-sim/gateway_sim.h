#pragma once
// gateway-sim: a simulated platform driver gateway. It serves DriverService on loopback, answers
// health checks as told, pushes a configuration document on every start stream the driver opens,
// sends run / write-tag / batch-run / schema / debug / HTTP-proxy requests on demand, and records
// every answer, report and the metadata of every stream the driver opens.
//
//   gateway_sim::Server gw;
//   gw.Start();                                   // 127.0.0.1, any free port: gw.Port()
//   gw.Start("127.0.0.1", 0, {"gw.crt", "gw.key", "ca.crt"});  // TLS, client certificates demanded
//   gw.SetStartConfig(R"({"tables":[...]})");
//   gw.WaitOpen(gateway_sim::Stream::Run, 1, 5s);
//   auto id = gw.Send(gateway_sim::Stream::Run, runRequest);
//   auto answer = gw.WaitAnswer(id, 5s);

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status_code_enum.h>

#include "api/driver.grpc.pb.h"
#include "base/error.h"

namespace gateway_sim {

enum class Stream { Schema, Start, Run, WriteTag, BatchRun, Debug, HttpProxy };
inline constexpr int kStreamCount = 7;
// "schema", "start", "run", "writeTag", "batchRun", "debug", "httpProxy".
const char* StreamName(Stream s);
std::optional<Stream> StreamByName(const std::string& name);

// What one health check is answered with.
struct HealthAnswer {
  ::driver::HealthCheckResponse response;
  ::grpc::StatusCode code = ::grpc::StatusCode::OK;  // not OK: the call fails with code and message
  std::string message;
  bool hang = false;  // never answer: the caller's deadline (or the server's end) ends the call

  static HealthAnswer Status(::driver::HealthCheckResponse::ServingStatus status);
  static HealthAnswer Fail(::grpc::StatusCode code, std::string message);
  static HealthAnswer Hang();
};

// One answer the driver sent on a stream; payload is the envelope JSON (message or data field).
struct Answer {
  Stream stream;
  std::string request;
  std::string payload;
};

// One report call: method is "Event", "CommandLog" or "UpdateTableData".
struct Report {
  std::string method;
  std::string project;
  std::string data;
};

// One stream the driver opened, with its metadata (keys in lower case, as they travel).
struct Opening {
  Stream stream;
  std::map<std::string, std::string> metadata;
};

// TLS of the gateway (PEM files): its certificate and key and, when named, the CA whose client
// certificates it demands of every driver.
struct TLSFiles {
  std::string certFile;
  std::string keyFile;
  std::string clientCAFile;  // empty: no client certificate is asked for
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on host:port (port 0: any free port, see Port()), over TLS when tls names a certificate.
  base::Error Start(const std::string& host = "127.0.0.1", int port = 0, const TLSFiles& tls = {});
  int Port() const;
  // Connections to the gateway that are established right now, counted in the kernel's socket
  // table (gRPC tells a server nothing about idle connections): how many links a driver holds.
  int Connections() const;
  // Ends every open call and stops serving. Also done by the destructor.
  void Shutdown();

  // Health checks: queued answers first, one per call, then the default (SERVING).
  void SetHealth(HealthAnswer answer);
  void QueueHealth(HealthAnswer answer);
  int HealthCalls() const;
  bool WaitHealthCalls(int n, std::chrono::milliseconds timeout) const;

  // Pushed as a start request on every start stream as soon as it is opened (empty: nothing).
  void SetStartConfig(std::string config);

  // Streams of a kind open right now, opened so far, and every opening with its metadata.
  int OpenNow(Stream s) const;
  int Opened(Stream s) const;
  std::vector<Opening> Openings() const;
  // Waits until at least n streams of kind s are open right now.
  bool WaitOpen(Stream s, int n, std::chrono::milliseconds timeout) const;
  // Waits until at least n streams of kind s have been opened in total.
  bool WaitOpened(Stream s, int n, std::chrono::milliseconds timeout) const;

  // Sends a request on the newest open stream of its kind and returns its `request` text (given,
  // or made up when empty); empty when no such stream is open or the send failed.
  std::string Send(const ::driver::SchemaRequest& req);
  std::string Send(const ::driver::StartRequest& req);
  std::string Send(Stream runOrWriteTag, const ::driver::RunRequest& req);
  std::string Send(const ::driver::BatchRunRequest& req);
  std::string Send(const ::driver::Debug& req);
  std::string Send(const ::driver::HttpProxyRequest& req);
  // Ends every open stream of kind s from the platform's side.
  void CloseStreams(Stream s);

  std::vector<Answer> Answers() const;
  std::optional<Answer> WaitAnswer(const std::string& request, std::chrono::milliseconds timeout) const;

  // The answer to report calls of a method (default: status true, nothing else).
  void SetReportAnswer(const std::string& method, ::driver::Response answer);
  // Report calls are recorded but never answered (until the caller gives up) while set.
  void SetReportHang(bool hang);
  std::vector<Report> Reports() const;
  bool WaitReports(size_t n, std::chrono::milliseconds timeout) const;

  // Called with one line of text per event (stream opened or closed, answer, report, health
  // check), from the serving threads; for the executable's console.
  void OnLine(std::function<void(const std::string&)> sink);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace gateway_sim
