#pragma once
// gRPC failures as texts, in the form the platform's own tools print them:
// "rpc error: code = Unavailable desc = ...".

#include <string>

#include <grpcpp/support/status.h>

namespace sdk::driver::grpc {

// The name of a status code ("Unavailable", "DeadlineExceeded", ...).
const char* CodeName(::grpc::StatusCode code);

// "rpc error: code = <name> desc = <message>".
std::string StatusText(const ::grpc::Status& status);
std::string StatusText(::grpc::StatusCode code, const std::string& message);

}  // namespace sdk::driver::grpc
