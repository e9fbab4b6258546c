// The seven stream tasks of a link generation. Each keeps one bidirectional stream open, receives
// the platform's requests on it one at a time, calls the driver and sends the answer back on the
// same stream with the request's `request` text.

#include <exception>
#include <map>
#include <memory>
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
  if (!reg.ok() || !gen.cli) {
    return base::Errorf("%s err,%s", name, grpc::StatusText(::grpc::StatusCode::CANCELLED, std::string(kConnClosing)));
  }
  auto stream = open(*gen.cli, call.get());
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

}  // namespace

void linkTasks::SpawnStreams(Client& client, linkGeneration& gen) {
  linkGeneration* g = &gen;
  Client* c = &client;

  g->Spawn(
      [c, g] {
        const std::string name = "schema stream";
        StreamTask(*g, name, [&] {
          return StreamCall<::driver::SchemaRequest, ::driver::SchemaResult>(
              *g, name, [](auto& cli, auto* call) { return cli.SchemaStream(call); },
              [&](const ::driver::SchemaRequest& req) {
                Reply reply = Guarded([&] {
                  auto schema = c->driver_->Schema(*c->app_);
                  if (!schema.ok()) return Reply{base::Any(), schema.error()};
                  return Reply{base::Any(std::move(*schema)), base::Error()};
                });
                ::driver::SchemaResult res;
                res.set_request(req.request());
                res.set_message(Envelope(std::move(reply)));
                return res;
              });
        });
      },
      client.live_);

  g->Spawn(
      [c, g] {
        const std::string name = "start stream";
        StreamTask(*g, name, [&] {
          return StreamCall<::driver::StartRequest, ::driver::StartResult>(
              *g, name, [](auto& cli, auto* call) { return cli.StartStream(call); },
              [&](const ::driver::StartRequest& req) {
                Reply reply = Guarded([&] {
                  entity::Instance instance;
                  if (auto err = json::Unmarshal(req.config(), instance)) return Reply{base::Any(), err};
                  for (const auto& table : instance.Tables) {
                    for (const auto& device : table.Devices) {
                      // Only this task writes the sets, so read-add-store is not lost to a race.
                      auto tables = c->cacheConfigNum.Load(device.Id).value_or(std::set<std::string>{});
                      tables.insert(table.Id);
                      c->cacheConfigNum.Store(device.Id, std::move(tables));
                      c->cacheConfig.Store(device.Id, table.Id);
                    }
                  }
                  return Reply{base::Any(), c->driver_->Start(*c->app_, ToBytes(req.config()))};
                });
                ::driver::StartResult res;
                res.set_request(req.request());
                res.set_message(Envelope(std::move(reply)));
                return res;
              });
        });
      },
      client.live_);

  // Run and write-tag requests share their messages; only the stream and the driver call differ.
  auto runLike = [c, g](std::string name, bool writeTag) {
    return [c, g, name = std::move(name), writeTag] {
      StreamTask(*g, name, [&] {
        return StreamCall<::driver::RunRequest, ::driver::RunResult>(
            *g, name,
            [writeTag](auto& cli, auto* call) { return writeTag ? cli.WriteTagStream(call) : cli.RunStream(call); },
            [&](const ::driver::RunRequest& req) {
              Reply reply = Guarded([&] {
                entity::Command cmd;
                cmd.Table = req.tableid();
                cmd.Id = req.id();
                cmd.SerialNo = req.serialno();
                cmd.Command_ = ToBytes(req.command());
                return writeTag ? c->driver_->WriteTag(*c->app_, cmd) : c->driver_->Run(*c->app_, cmd);
              });
              ::driver::RunResult res;
              res.set_request(req.request());
              res.set_message(Envelope(std::move(reply)));
              return res;
            });
      });
    };
  };
  g->Spawn(runLike("run stream", false), client.live_);
  g->Spawn(runLike("writeTag stream", true), client.live_);

  g->Spawn(
      [c, g] {
        const std::string name = "batchRun stream";
        StreamTask(*g, name, [&] {
          return StreamCall<::driver::BatchRunRequest, ::driver::BatchRunResult>(
              *g, name, [](auto& cli, auto* call) { return cli.BatchRunStream(call); },
              [&](const ::driver::BatchRunRequest& req) {
                Reply reply = Guarded([&] {
                  entity::BatchCommand cmd;
                  cmd.Table = req.tableid();
                  cmd.Ids.assign(req.id().begin(), req.id().end());
                  cmd.SerialNo = req.serialno();
                  cmd.Command_ = ToBytes(req.command());
                  return c->driver_->BatchRun(*c->app_, cmd);
                });
                ::driver::BatchRunResult res;
                res.set_request(req.request());
                res.set_message(Envelope(std::move(reply)));
                return res;
              });
        });
      },
      client.live_);

  g->Spawn(
      [c, g] {
        const std::string name = "debug stream";
        StreamTask(*g, name, [&] {
          return StreamCall<::driver::Debug, ::driver::Debug>(
              *g, name, [](auto& cli, auto* call) { return cli.DebugStream(call); },
              [&](const ::driver::Debug& req) {
                Reply reply = Guarded([&] { return c->driver_->Debug(*c->app_, ToBytes(req.data())); });
                ::driver::Debug res;
                res.set_request(req.request());
                res.set_data(Envelope(std::move(reply)));
                return res;
              });
        });
      },
      client.live_);

  g->Spawn(
      [c, g] {
        const std::string name = "http proxy stream";
        StreamTask(*g, name, [&] {
          return StreamCall<::driver::HttpProxyRequest, ::driver::HttpProxyResult>(
              *g, name, [](auto& cli, auto* call) { return cli.HttpProxyStream(call); },
              [&](const ::driver::HttpProxyRequest& req) {
                Reply reply = Guarded([&] {
                  Headers headers;
                  if (!req.headers().empty()) {
                    if (auto err = json::Unmarshal(req.headers(), headers)) {
                      return Failed(base::Sprintf("http proxy stream err, %s", err.Text()));
                    }
                  }
                  return c->driver_->HttpProxy(*c->app_, req.type(), headers, ToBytes(req.data()));
                });
                ::driver::HttpProxyResult res;
                res.set_request(req.request());
                res.set_data(Envelope(std::move(reply)));
                return res;
              });
        });
      },
      client.live_);
}

}  // namespace sdk::driver
