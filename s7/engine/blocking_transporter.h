#pragma once
// The blocking client over an engine connection: each Send waits for its exchange on the loop.
// Commands, the command-line tool and tests keep the blocking client API this way while every
// telegram still goes through the connection's one loop, in turn with the polls. Never call it on
// a loop thread: it would wait for itself.

#include <memory>

#include "s7/engine/connection.h"
#include "s7/transporter.h"

namespace s7::engine {

class BlockingTransporter final : public ClientHandler {
 public:
  explicit BlockingTransporter(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  base::Result<base::Bytes> Send(const base::Bytes& request) override;
  base::Error Verify(const base::Bytes&, const base::Bytes&) override { return {}; }
  int64_t PduLength() const override { return connection_->PduLength(); }
  int64_t RequestedPduLength() const override { return connection_->RequestedPduLength(); }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace s7::engine
