#pragma once
// The AMQP 0-9-1 transport of MQ (rabbitmq-c).

#include <string_view>

#include "base/error.h"
#include "sdk/conn/mq/client.h"
#include "sdk/conn/mq/config.h"

namespace sdk::conn::mq {

inline constexpr std::string_view kExchangeNotFound = "context exchange not found";
inline constexpr std::string_view kQueueNotFound = "context queue not found";

// Dials the broker of `cfg` (heartbeat 10 s, locale en_US). A failure is
// "创建AMQP客户端错误: %+v" with the dial error, whose broker address hides user name and password
// (amqps:// over TLS, when cfg.TLS is on; a refused handshake names OpenSSL's reason).
// With a spool a failed dial is logged instead and redialled in the background. A connection lost
// later is redialled in the background and the subscriptions declared again; meanwhile
// publications wait in the outbox and the spool.
base::Result<Client> NewRabbitClient(const RabbitMQConfig& cfg, const OutboxConfig& outbox, const SpoolConfig& spool);

}  // namespace sdk::conn::mq
