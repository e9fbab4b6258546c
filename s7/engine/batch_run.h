#pragma once
// Runs a telegram batch on a connection: a round's telegrams go out in order, as many in flight as
// the connection has jobs (one unless it pipelines), each asked whether it is still wanted just
// before it goes; the next round starts once every answer of this one is in. `done` runs on the
// connection's loop when the batch has no round left.

#include <functional>
#include <memory>

#include "s7/engine/connection.h"
#include "s7/telegram_batch.h"

namespace s7::engine {

// The batch must stay alive until `done` has run.
void RunBatch(const std::shared_ptr<Connection>& connection, TelegramBatch& batch, std::function<void()> done);

}  // namespace s7::engine
