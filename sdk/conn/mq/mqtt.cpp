#include "sdk/conn/mq/mqtt.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <mqtt/async_client.h>

#include "base/sprintf.h"
#include "logger/logger.h"
#include "sdk/conn/mq/buffered.h"
#include "sdk/conn/mq/publish_slots.h"
#include "sdk/conn/mq/tasks.h"

namespace sdk::conn::mq {
namespace {

constexpr int kQuiesceMillis = 250;
// The reconnect pause doubles from the first to the last.
constexpr std::chrono::seconds kFirstRedialPause{1};
constexpr std::chrono::seconds kLastRedialPause{30};
// A QoS 0 publication completes once it is written to the socket, one of QoS 1 or 2 once the
// broker acknowledged it. One that the connection loss caught fails after this long at most (and
// goes to the outbox). A subscription or its end waits as long for the broker's answer.
constexpr std::chrono::seconds kOperationWait{5};
// How often a publication waiting for its acknowledgement looks whether the connection is gone.
constexpr std::chrono::milliseconds kLossCheck{50};
// The clean-up runs at shutdown, when the broker may be gone or stuck: it waits this long for the
// disconnect to complete, then as long again for the message and event tasks, and lets go of
// whatever has not finished by then.
constexpr std::chrono::milliseconds kCloseWait{600};
// Subscriptions take QoS 0; publications the configured one.
constexpr int kSubscribeQoS = 0;
// Paho refuses a publication outright ("No more messages can be buffered") once this many wait in
// its queue, even while connected. Publishers beyond it wait for a free place instead of losing data.
constexpr int kMaxQueuedPublishes = 100;
// Received messages run on this many tasks, in no particular order.
constexpr std::size_t kMessageWorkers = 4;
// Paho reports a lost connection without a reason; the log line and the observers still get one.
constexpr std::string_view kLostWithoutCause = "connection lost";

// The reason in one of OpenSSL's error lines ("<thread>:error:<code>:<library>:<function>:<reason>:
// <file>:<line>:"), or the whole line when it has another form.
std::string OpenSSLReason(const std::string& line) {
  std::size_t at = line.find(":error:");
  for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(':', at + 1);
  if (at == std::string::npos) return line;
  std::size_t end = line.find(':', at + 1);
  std::string reason = line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  return reason.empty() ? line : reason;
}

class mqtt final : public BufferedMQ {
 public:
  mqtt(MQTTConfig cfg, OutboxConfig outbox) : BufferedMQ(outbox), cfg_(std::move(cfg)) {}
  ~mqtt() override { Close(); }

  base::Error Connect() {
    try {
      ::mqtt::create_options create;
      create.set_max_buffered_messages(kMaxQueuedPublishes);
      cli_ = std::make_unique<::mqtt::async_client>(cfg_.DNS(), "", create);  // empty id: the broker assigns one
      ::mqtt::connect_options opts;
      opts.set_clean_session(true);
      opts.set_automatic_reconnect(kFirstRedialPause, kLastRedialPause);
      opts.set_keep_alive_interval(static_cast<int>(cfg_.KeepAlive));
      opts.set_connect_timeout(static_cast<int>(cfg_.ConnectTimeout));
      opts.set_mqtt_version(static_cast<int>(cfg_.ProtocolVersion));  // exactly this one, no fall-back
      if (!cfg_.Username.empty()) opts.set_user_name(cfg_.Username);
      if (!cfg_.Password.empty()) opts.set_password(cfg_.Password);
      if (cfg_.TLS.On()) opts.set_ssl(tlsOptions());
      cli_->set_connected_handler([this](const std::string&) { onConnected(); });
      cli_->set_connection_lost_handler([this](const std::string& cause) { onLost(cause); });
      cli_->set_message_callback([this](::mqtt::const_message_ptr msg) { onMessage(std::move(msg)); });
      cli_->connect(opts)->wait();
      return {};
    } catch (const ::mqtt::exception& e) {
      return connectFailure(e);
    }
  }

  // The clean-up: send what the outbox kept (kFlushWait at most), leave the broker (letting
  // in-flight work finish for up to 250 ms), then let the tasks finish what they have; each
  // within kCloseWait. Idempotent.
  void Close() {
    std::call_once(closeOnce_, [this] {
      if (cli_) FlushOutbox(kFlushWait);
      closing_.store(true);
      if (cli_) {
        try {
          // Paho may never complete the token when the connection breaks during the disconnect.
          if (!cli_->disconnect(kQuiesceMillis)->wait_for(kCloseWait)) {
            logger::Warnf("mqtt disconnect: not done after %d ms, connection given up", kCloseWait.count());
          }
        } catch (const ::mqtt::exception& e) {
          logger::Debugf("mqtt disconnect: %s", e.what());
        }
      }
      const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
      const bool events = events_.Close(deadline);
      if (!(messages_.Close(deadline) && events)) {
        logger::Warnf("mqtt close: handlers still running after %d ms given up", kCloseWait.count());
      }
    });
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lock(mu_);
    observers_.push_back(std::move(cb));
  }

  bool up() const override { return cli_ && cli_->is_connected(); }

  base::Error send(const ctx::Context&, const std::vector<std::string>& topicParams,
                   std::string_view payload) override {
    try {
      // While the client reconnects, Paho would hold a publication until the connection is back,
      // which with its back-off can take a minute: every polling job would stall on it. Fail
      // at once instead, and do not wait for one that a loss caught in flight.
      if (!cli_->is_connected()) throw ::mqtt::exception(MQTTASYNC_DISCONNECTED);
      const auto deadline = std::chrono::steady_clock::now() + kOperationWait;
      if (!queueSlots_.AcquireUntil(deadline)) throw ::mqtt::exception(MQTTASYNC_OPERATION_INCOMPLETE);
      struct Release {
        PublishSlots& slots;
        ~Release() { slots.Release(); }
      } release{queueSlots_};
      auto token = cli_->publish(Join(topicParams, "/"), payload.data(), payload.size(),
                                 static_cast<int>(cfg_.QoS), false);
      // Paho discards a publication that the connection loss caught ("-11"): it goes to the
      // outbox at once instead of holding its caller until the deadline. (At QoS 1 one that the
      // broker took but whose acknowledgement was lost is sent twice: at least once, as QoS 1 says.)
      while (!token->wait_for(kLossCheck)) {
        if (!cli_->is_connected()) throw ::mqtt::exception(MQTTASYNC_DISCONNECTED);
        if (std::chrono::steady_clock::now() >= deadline) throw ::mqtt::exception(MQTTASYNC_OPERATION_INCOMPLETE);
      }
      return {};
    } catch (const ::mqtt::exception& e) {
      return failure(e);
    }
  }

  base::Error Consume(const ctx::Context&, const std::vector<std::string>& topicParams, int64_t splitN,
                      Handler handler) override {
    std::string topic = Join(topicParams, "/");
    {
      // The route goes in first, so that nothing the broker sends right after its answer is missed.
      std::lock_guard lock(routesMu_);
      setRoute(topic, Route{splitN, std::move(handler)});
    }
    try {
      if (!cli_->subscribe(topic, kSubscribeQoS)->wait_for(kOperationWait)) throw ::mqtt::exception(MQTTASYNC_OPERATION_INCOMPLETE);
      return {};
    } catch (const ::mqtt::exception& e) {
      std::lock_guard lock(routesMu_);
      eraseRoute(topic);
      return failure(e);
    }
  }

  base::Error UnSubscription(const ctx::Context&, const std::vector<std::string>& topicParams) override {
    std::string topic = Join(topicParams, "/");
    {
      std::lock_guard lock(routesMu_);
      eraseRoute(topic);
    }
    try {
      if (!cli_->unsubscribe(topic)->wait_for(kOperationWait)) throw ::mqtt::exception(MQTTASYNC_OPERATION_INCOMPLETE);
      return {};
    } catch (const ::mqtt::exception& e) {
      return failure(e);
    }
  }

 private:
  struct Route {
    int64_t splitN = 0;
    Handler handler;
  };

  base::Error failure(const ::mqtt::exception& e) const {
    return base::Error(MaskCredentials(e.what(), cfg_.Username, cfg_.Password));
  }

  ::mqtt::ssl_options tlsOptions() {
    const TLSConfig& tls = cfg_.TLS;
    ::mqtt::ssl_options ssl;
    if (!tls.CAFile.empty()) ssl.set_trust_store(tls.CAFile);
    if (!tls.CertFile.empty()) ssl.set_key_store(tls.CertFile);
    if (!tls.KeyFile.empty()) ssl.set_private_key(tls.KeyFile);
    ssl.set_enable_server_cert_auth(!tls.InsecureSkipVerify);
    ssl.set_verify(!tls.InsecureSkipVerify);  // the certificate must name the host connected to
    // Paho says only "TCP/TLS connect failure"; OpenSSL's own reason comes through here.
    ssl.set_error_handler([this](const std::string& why) {
      std::lock_guard lock(tlsMu_);
      tlsError_ = OpenSSLReason(why);
    });
    return ssl;
  }

  // A refused TLS handshake names the broker and OpenSSL's reason beside Paho's text.
  base::Error connectFailure(const ::mqtt::exception& e) {
    std::string why;
    {
      std::lock_guard lock(tlsMu_);
      why = tlsError_;
    }
    if (why.empty()) return failure(e);
    return base::Error(MaskCredentials(base::Sprintf("%s: TLS to %s refused: %s", e.what(), cfg_.DNS(), why),
                                       cfg_.Username, cfg_.Password));
  }

  void setRoute(const std::string& filter, Route route) {
    for (auto& [f, r] : routes_) {
      if (f == filter) {
        r = std::move(route);
        return;
      }
    }
    routes_.emplace_back(filter, std::move(route));
  }
  void eraseRoute(const std::string& filter) {
    std::erase_if(routes_, [&](const auto& entry) { return entry.first == filter; });
  }

  // Paho's threads call these; user code never runs on them.
  void onConnected() {
    if (closing_.load()) return;
    logger::Infof("MQTT 已连接");
    Reconnected();
    events_.Post([this] { notify(true); });
  }
  void onLost(const std::string& cause) {
    if (closing_.load()) return;
    logger::Errorf("MQTT Lost错误: %s", cause.empty() ? std::string(kLostWithoutCause) : cause);
    events_.Post([this] { notify(false); });
  }
  void onMessage(::mqtt::const_message_ptr msg) {
    if (!msg) return;
    const std::string& topic = msg->get_topic();
    std::lock_guard lock(routesMu_);
    for (const auto& [filter, route] : routes_) {
      if (!TopicMatches(filter, topic)) continue;
      messages_.Post([handler = route.handler, splitN = route.splitN, msg] {
        handler(msg->get_topic(), SplitN(msg->get_topic(), "/", splitN), msg->to_string());
      });
    }
  }

  // Observers run one at a time, in registration order, under the write lock.
  void notify(bool connected) {
    std::unique_lock lock(mu_);
    for (const auto& observer : observers_) {
      base::Error err = connected ? observer->Connect(*this) : observer->Lost(*this);
      if (!err) continue;
      if (connected) {
        logger::Fatalf("connect callback err, %s", err.Text());
      } else {
        logger::Fatalf("lost callback err, %s", err.Text());
      }
    }
  }

  const MQTTConfig cfg_;
  std::mutex tlsMu_;
  std::string tlsError_;  // the last TLS failure OpenSSL reported
  std::shared_mutex mu_;  // guards observers_
  std::vector<std::shared_ptr<mq::Callback>> observers_;
  std::mutex routesMu_;
  std::vector<std::pair<std::string, Route>> routes_;  // topic filter → handler, in subscription order
  // Declared before the client, so that the client (and its callbacks) is gone before the tasks.
  TaskQueue events_{1};  // connect and loss notifications, in the order they happened
  TaskQueue messages_{kMessageWorkers};
  std::atomic<bool> closing_{false};
  std::once_flag closeOnce_;
  PublishSlots queueSlots_{kMaxQueuedPublishes};
  std::unique_ptr<::mqtt::async_client> cli_;
};

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Wildcards at the first level do not match the broker's own "$" topics.
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  for (;;) {
    std::size_t fEnd = filter.find('/');
    std::string_view level = filter.substr(0, fEnd);
    if (level == "#") return true;  // the rest, the parent level included
    std::size_t tEnd = topic.find('/');
    if (level != "+" && level != topic.substr(0, tEnd)) return false;
    if (fEnd == std::string_view::npos || tEnd == std::string_view::npos) {
      if (fEnd == std::string_view::npos && tEnd == std::string_view::npos) return true;
      // "a/#" matches "a": the topic ran out and only "#" is left.
      return tEnd == std::string_view::npos && filter.substr(fEnd + 1) == "#";
    }
    filter.remove_prefix(fEnd + 1);
    topic.remove_prefix(tEnd + 1);
  }
}

base::Result<Client> NewMQTTClient(const MQTTConfig& cfg, const OutboxConfig& outbox) {
  if (base::Error err = cfg.Check()) return err;
  auto client = std::make_shared<mqtt>(cfg, outbox);
  if (base::Error err = client->Connect()) return err;
  std::weak_ptr<mqtt> weak = client;
  return Client{client, [weak] {
                  if (auto c = weak.lock()) c->Close();
                }};
}

}  // namespace sdk::conn::mq
