// The seven stream tasks of a link generation. Each keeps one bidirectional stream open, receives
// the platform's requests on it one at a time, calls the driver and sends the answer back on the
// same stream with the request's `request` text.

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "json/json.h"
#include "logger/logger.h"
#include "sdk/driver/config.h"
#include "sdk/driver/entity/grpc_result.h"
#include "sdk/driver/entity/instance.h"
#include "sdk/driver/grpc/context.h"
#include "sdk/driver/grpc/status.h"
#include "sdk/driver/link_tasks.h"

namespace sdk::driver {
namespace {

using Headers = std::map<std::string, std::vector<std::string>>;

constexpr char kMessageTooLarge[] = "message of %d bytes refused: larger than driverGrpc.maxMessageSize (%d bytes)";

// The JSON of the answer envelope; an envelope that cannot be written gives an empty message.
std::string Envelope(Reply reply) {
  entity::GrpcResult r;
  if (reply.Err) {
    r.Code = entity::kGrpcResultFailed;
    r.Error = reply.Err.Text();
  } else {
    r.Code = entity::kGrpcResultOK;
    r.Result = std::move(reply.Result);
  }
  auto text = json::Marshal(r);
  return text.ok() ? std::move(*text) : std::string();
}

Reply Failed(std::string text) { return Reply{base::Any(), base::Error(std::move(text))}; }

base::Bytes ToBytes(const std::string& s) { return base::Bytes(s.begin(), s.end()); }

// A driver is a plug-in: whatever it throws becomes a failed answer, never the end of a task.
template <class F>
Reply Guarded(F&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    return Failed(e.what());
  } catch (...) {
    return Failed("unknown exception");
  }
}

// One stream call: open the stream with the identifying metadata, then answer requests until
// receiving fails. Always ends with an error, which names the stream.
//
// The synchronous API reports a failed open only at the first receive. A stream that fails as
// Unavailable before any request arrived never got a transport: that is the open failure
// ("err,%s"); everything else is a receive failure ("err, %s").
template <class Req, class Res, class Open, class Handle>
base::Error StreamCall(linkGeneration& gen, const std::string& name, Open open, Handle handle) {
  auto call = grpc::GetGrpcContext(ctx::Background(), C.ServiceID, C.Project, C.Driver.ID, C.Driver.Name);
  linkCall reg(gen, *call);
  if (!reg.ok() || !gen.cli()) {
    return base::Errorf("%s err,%s", name, grpc::StatusText(::grpc::StatusCode::CANCELLED, std::string(kConnClosing)));
  }
  auto stream = open(*gen.cli(), call.get());
  if (!stream) return base::Errorf("%s err,%s", name, "no stream");
  Req req;
  bool received = false;
  while (stream->Read(&req)) {
    received = true;
    Res res = handle(req);
    // The synchronous API says only that the stream is over; the reason comes with the next receive.
    if (!stream->Write(res)) logger::Errorf("%s 发送错误,%s", name, "EOF");
  }
  // Half-closing a stream that is already over cannot fail in a way worth reporting.
  stream->WritesDone();
  ::grpc::Status st = stream->Finish();
  const std::string text = st.ok() ? std::string("EOF") : grpc::StatusText(st);
  if (!received && st.error_code() == ::grpc::StatusCode::UNAVAILABLE) return base::Errorf("%s err,%s", name, text);
  return base::Errorf("%s err, %s", name, text);
}

// The task: reopen the stream after every failure, for as long as the generation lives.
void StreamTask(linkGeneration& gen, const std::string& name, const std::function<base::Error()>& call) {
  while (!gen.ctx.Done()) {
    logger::Infof("%s", name);
    base::Error err = call();
    logger::Errorf("%s", err.Text());
    linkPause(gen);
  }
  logger::Infof("%s break", name);
}

// A message above driverGrpc.maxMessageSize is refused with an answer, logged once, and the stream
// stays open for the next one: ending the stream would only make the platform push it again.
template <class Req>
std::optional<Reply> TooLarge(const std::string& name, const Req& req) {
  const auto size = static_cast<int64_t>(req.ByteSizeLong());
  const int64_t limit = linkMaxMessageSize();
  if (size <= limit) return std::nullopt;
  std::string text = base::Sprintf(kMessageTooLarge, size, limit);
  logger::Errorf("%s %s", name, text);
  return Failed(std::move(text));
}

// Most answers carry the envelope as "message"; debug and proxy answers carry it as "data".
template <class Res>
void SetEnvelope(Res& res, std::string text) {
  if constexpr (requires { res.set_message(text); }) {
    res.set_message(std::move(text));
  } else {
    res.set_data(std::move(text));
  }
}

// Starts the task of one stream kind: serve turns a request into the driver's reply, which goes
// back in an answer carrying the request's `request` text.
template <class Req, class Res, class Open, class Serve>
void SpawnStream(linkGeneration& gen, std::atomic<int>& live, std::string name, Open open, Serve serve) {
  linkGeneration* g = &gen;
  g->Spawn(
      name, [g, name, open, serve] {
        StreamTask(*g, name, [&] {
          return StreamCall<Req, Res>(*g, name, open, [&](const Req& req) {
            Res res;
            res.set_request(req.request());
            auto refused = TooLarge(name, req);
            SetEnvelope(res, Envelope(refused ? std::move(*refused) : Guarded([&] { return serve(req); })));
            return res;
          });
        });
      },
      live);
}

}  // namespace

void linkTasks::SpawnStreams(Client& client, linkGeneration& gen) {
  Client* c = &client;

  SpawnStream<::driver::SchemaRequest, ::driver::SchemaResult>(
      gen, client.live_, "schema stream", [](auto& cli, auto* call) { return cli.SchemaStream(call); },
      [c](const ::driver::SchemaRequest&) {
        auto schema = c->driver_->Schema(*c->app_);
        if (!schema.ok()) return Reply{base::Any(), schema.error()};
        return Reply{base::Any(std::move(*schema)), base::Error()};
      });

  SpawnStream<::driver::StartRequest, ::driver::StartResult>(
      gen, client.live_, "start stream", [](auto& cli, auto* call) { return cli.StartStream(call); },
      [c](const ::driver::StartRequest& req) {
        entity::Instance instance;
        if (auto err = json::Unmarshal(req.config(), instance)) return Reply{base::Any(), err};
        c->cacheConfig.Rebuild(instance);
        return Reply{base::Any(), c->driver_->Start(*c->app_, ToBytes(req.config()))};
      });

  // Run and write-tag requests share their messages; only the stream and the driver call differ.
  auto command = [](const ::driver::RunRequest& req) {
    entity::Command cmd;
    cmd.Table = req.tableid();
    cmd.Id = req.id();
    cmd.SerialNo = req.serialno();
    cmd.Command_ = ToBytes(req.command());
    return cmd;
  };
  SpawnStream<::driver::RunRequest, ::driver::RunResult>(
      gen, client.live_, "run stream", [](auto& cli, auto* call) { return cli.RunStream(call); },
      [c, command](const ::driver::RunRequest& req) {
        auto cmd = command(req);
        return c->driver_->Run(*c->app_, cmd);
      });
  SpawnStream<::driver::RunRequest, ::driver::RunResult>(
      gen, client.live_, "writeTag stream", [](auto& cli, auto* call) { return cli.WriteTagStream(call); },
      [c, command](const ::driver::RunRequest& req) {
        auto cmd = command(req);
        return c->driver_->WriteTag(*c->app_, cmd);
      });

  SpawnStream<::driver::BatchRunRequest, ::driver::BatchRunResult>(
      gen, client.live_, "batchRun stream", [](auto& cli, auto* call) { return cli.BatchRunStream(call); },
      [c](const ::driver::BatchRunRequest& req) {
        entity::BatchCommand cmd;
        cmd.Table = req.tableid();
        cmd.Ids.assign(req.id().begin(), req.id().end());
        cmd.SerialNo = req.serialno();
        cmd.Command_ = ToBytes(req.command());
        return c->driver_->BatchRun(*c->app_, cmd);
      });

  SpawnStream<::driver::Debug, ::driver::Debug>(
      gen, client.live_, "debug stream", [](auto& cli, auto* call) { return cli.DebugStream(call); },
      [c](const ::driver::Debug& req) { return c->driver_->Debug(*c->app_, ToBytes(req.data())); });

  SpawnStream<::driver::HttpProxyRequest, ::driver::HttpProxyResult>(
      gen, client.live_, "http proxy stream", [](auto& cli, auto* call) { return cli.HttpProxyStream(call); },
      [c](const ::driver::HttpProxyRequest& req) {
        Headers headers;
        if (!req.headers().empty()) {
          if (auto err = json::Unmarshal(req.headers(), headers)) {
            return Failed(base::Sprintf("http proxy stream err, %s", err.Text()));
          }
        }
        return c->driver_->HttpProxy(*c->app_, req.type(), headers, ToBytes(req.data()));
      });
}

}  // namespace sdk::driver
