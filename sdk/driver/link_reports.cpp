// The driver's reports to the platform: events, command run logs and record updates. Each is one
// unary call under the caller's context, on the current link generation.

#include <memory>
#include <string>

#include "json/json.h"
#include "sdk/driver/config.h"
#include "sdk/driver/grpc/context.h"
#include "sdk/driver/grpc/status.h"
#include "sdk/driver/link_client.h"
#include "sdk/driver/link_generation.h"

namespace sdk::driver {
namespace {

using Method = ::grpc::Status (::driver::DriverService::Stub::*)(::grpc::ClientContext*, const ::driver::Request&,
                                                                  ::driver::Response*);

// A call ended by its context fails as the context says, whoever noticed first (gRPC's deadline
// or our watcher).
std::string ContextText(const base::Error& err) {
  const auto code =
      err.Text() == ctx::kDeadlineExceeded ? ::grpc::StatusCode::DEADLINE_EXCEEDED : ::grpc::StatusCode::CANCELLED;
  return grpc::StatusText(code, err.Text());
}

// Sends data (the record's JSON) with the project id; returns the answer's result on success and
// the answer's info text, unchanged, when the platform says no.
base::Result<std::string> Report(const std::shared_ptr<linkGeneration>& gen, const ctx::Context& c, Method method,
                                 std::string data) {
  if (!gen) return base::Error(grpc::StatusText(::grpc::StatusCode::CANCELLED, std::string(kConnClosing)));
  if (auto err = c.Err()) return base::Error(ContextText(err));
  ::driver::Request req;
  req.set_project(C.Project);
  req.set_data(std::move(data));
  ::driver::Response resp;
  ::grpc::ClientContext call;
  grpc::ApplyDeadline(c, call);
  ::grpc::Status st;
  {
    linkCall reg(*gen, call);
    if (!reg.ok() || !gen->cli()) {
      st = ::grpc::Status(::grpc::StatusCode::CANCELLED, std::string(kConnClosing));
    } else {
      grpc::CallWatch watch(c, call);
      st = ((*gen->cli()).*method)(&call, req, &resp);
    }
  }
  if (!st.ok()) {
    const auto code = st.error_code();
    if (code == ::grpc::StatusCode::CANCELLED || code == ::grpc::StatusCode::DEADLINE_EXCEEDED) {
      if (auto err = c.Err()) return base::Error(ContextText(err));
    }
    return base::Error(grpc::StatusText(st));
  }
  if (!resp.status()) return base::Error(resp.info());
  return std::move(*resp.mutable_result());
}

}  // namespace

base::Error Client::WriteEvent(const ctx::Context& c, const entity::Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return base::Error(std::string(kEventIdsEmpty));
  auto data = json::Marshal(event);
  if (!data.ok()) return data.error();
  auto answer = Report(current(), c, &::driver::DriverService::Stub::Event, std::move(*data));
  return answer.ok() ? base::Error() : answer.error();
}

base::Error Client::RunLog(const ctx::Context& c, const entity::Log& log) {
  if (log.SerialNo.empty()) return base::Error(std::string(kSerialNoEmpty));
  auto data = json::Marshal(log);
  if (!data.ok()) return data.error();
  auto answer = Report(current(), c, &::driver::DriverService::Stub::CommandLog, std::move(*data));
  return answer.ok() ? base::Error() : answer.error();
}

base::Result<std::string> Client::updateTableData(const ctx::Context& c, const std::string& table,
                                                  const std::string& id, const base::AnyMap& data) {
  if (table.empty() || id.empty()) return base::Error(std::string(kTableOrRecordIdEmpty));
  entity::TableData record;
  record.TableID = table;
  record.ID = id;
  record.Data = data;
  auto text = json::Marshal(record);
  if (!text.ok()) return text.error();
  return Report(current(), c, &::driver::DriverService::Stub::UpdateTableData, std::move(*text));
}

}  // namespace sdk::driver
