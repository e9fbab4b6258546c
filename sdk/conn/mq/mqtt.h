#pragma once
// The MQTT 3.1.1 transport of MQ (libmosquitto).

#include <string_view>

#include "base/error.h"
#include "sdk/conn/mq/client.h"
#include "sdk/conn/mq/config.h"

namespace sdk::conn::mq {

// Connects to the broker at cfg.DNS() and waits for the outcome: a failed connect is returned
// unchanged and no client is made, as is a setting the library cannot use; with a spool the failure
// is logged and the client goes on dialling. Once connected the client reconnects by itself; while
// it is down publications wait in the outbox and the spool.
base::Result<Client> NewMQTTClient(const MQTTConfig& cfg, const OutboxConfig& outbox, const SpoolConfig& spool);

// Refuses, saying why, a topic name no broker takes in a publication: empty, longer than 65535
// bytes, holding a wildcard (+ or #), or not UTF-8 text free of control characters. A broker drops
// the connection of a client that publishes one, so it must never reach the outbox.
base::Error CheckTopic(std::string_view topic);

// True when an MQTT topic filter (with the "+" and "#" wildcards) matches a topic name.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace sdk::conn::mq
