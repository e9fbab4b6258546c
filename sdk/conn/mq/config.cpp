#include "sdk/conn/mq/config.h"

#include "base/sprintf.h"

namespace sdk::conn::mq {

std::string MQTTConfig::DNS() const { return base::Sprintf("tcp://%s:%d", Host, Port); }

// The parts go in as they are: a user name or password holding ':' or '@' is not escaped.
std::string RabbitMQConfig::DNS() const {
  return base::Sprintf("amqp://%s:%s@%s:%d/%s", Username, Password, Host, Port, VHost);
}

}  // namespace sdk::conn::mq
