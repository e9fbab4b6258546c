#pragma once
// One interface, MQ, over the two kinds of broker the platform runs: MQTT 3.1.1 and AMQP 0-9-1.
// A topic is always a list of parts; each transport joins them its own way ("/" for MQTT, "." for
// an AMQP routing key) and never changes or escapes the parts themselves.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/conn/mq/config.h"
#include "sdk/ctx/context.h"

namespace sdk::conn::mq {

inline constexpr std::string_view kUnknownType = "未知mq类型";

class MQ;

// Observer of the MQTT connection: called after every (re)connect and after every loss. An error
// it returns ends the process.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual base::Error Connect(MQ& mq) = 0;
  virtual base::Error Lost(MQ& mq) = 0;
};

// Receives one message: the full topic (or routing key), that topic split by the subscription's
// split count, and the payload bytes.
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, const std::string& payload)>;

class MQ {
 public:
  virtual ~MQ() = default;
  // Registers an observer of MQTT connect and loss events (the AMQP transport ignores it). An
  // observer must not call Callback from inside Connect or Lost.
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  // Subscribes; `handler` runs on a task of the client's own, never on the caller's thread.
  virtual base::Error Consume(const ctx::Context& ctx, const std::vector<std::string>& topicParams, int64_t splitN,
                              Handler handler) = 0;
  // Sends `payload` (any bytes) unchanged; safe to call from many threads at once.
  virtual base::Error Publish(const ctx::Context& ctx, const std::vector<std::string>& topicParams,
                              std::string_view payload) = 0;
  virtual base::Error UnSubscription(const ctx::Context& ctx, const std::vector<std::string>& topicParams) = 0;
  // Whether the broker can be reached now (what /healthz reports); a client that cannot tell says yes.
  virtual bool Connected() const { return true; }
};

// A client and the function that releases it at shutdown (idempotent; the client's operations
// fail once it has run).
struct Client {
  std::shared_ptr<mq::MQ> MQ;
  std::function<void()> Cleanup;
};

// Builds the transport named by cfg.Type (compared upper-cased: "MQTT" or "RABBIT") and connects it.
base::Result<Client> NewMQ(const Config& cfg);

// The usual split-count rule: n > 0 gives at most n parts, the last holding the unsplit rest;
// n == 0 gives no parts; n < 0 gives all parts. `sep` must not be empty.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, int64_t n);

// The parts joined with `sep`.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// The same into `out` (emptied first), which keeps its room: for a text made on every publication.
void JoinInto(std::string& out, const std::vector<std::string>& parts, std::string_view sep);

// Replaces every whole-word occurrence of the non-empty credentials in `text` with "***": user
// names and passwords never reach a log line or an error text.
std::string MaskCredentials(std::string text, std::string_view user, std::string_view password);

}  // namespace sdk::conn::mq
