#pragma once
// The link's transport: plain text, or TLS with gRPC's own SSL credentials made from the files the
// driverGrpc.tls settings name.

#include <memory>
#include <string>

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/error.h"
#include "sdk/driver/grpc/config.h"

namespace sdk::driver::grpc {

// Reads and checks the files tls names: each readable, PEM of the right kind, the key unencrypted
// and belonging to the certificate. An error names the settings key ("driverGrpc.tls.caFile: ...")
// and never carries a file's content.
base::Error CheckTLS(const TLS& tls);

// The credentials of one dial: plain text while TLS is off, else SSL credentials from the files as
// they are now, so a renewed certificate is taken up by the next link generation. Sets the name
// to verify on args when tls names one.
base::Result<std::shared_ptr<::grpc::ChannelCredentials>> DialCredentials(const TLS& tls, ::grpc::ChannelArguments& args);

// The platform as the log names it: "host:port (TLS)", "host:port (TLS, name x)" or
// "host:port (plain text)".
std::string PlatformName(const Config& cfg);

}  // namespace sdk::driver::grpc
