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
#include "sdk/conn/mq/tasks.h"

namespace sdk::conn::mq {
namespace {

constexpr int kQuiesceMillis = 250;
// The reconnect pause doubles from the first to the last.
constexpr std::chrono::seconds kFirstRedialPause{1};
constexpr std::chrono::seconds kLastRedialPause{30};
// A subscription or its end waits this long for the broker's answer.
constexpr std::chrono::seconds kOperationWait{5};
// The clean-up runs at shutdown, when the broker may be gone or stuck: it waits this long for the
// disconnect to complete, then as long again for the message and event tasks, and lets go of
// whatever has not finished by then.
constexpr std::chrono::milliseconds kCloseWait{600};
// Subscriptions take QoS 0; publications the configured one.
constexpr int kSubscribeQoS = 0;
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

// Paho tells the fate of each publication on its own threads, as the action listener of its token;
// the token carries the publication's sequence number as its user context.
class mqtt final : public BufferedMQ, private ::mqtt::iaction_listener {
 public:
  mqtt(MQTTConfig cfg, OutboxConfig outbox)
      : BufferedMQ(outbox, cfg.InFlight, ::mqtt::exception(MQTTASYNC_DISCONNECTED).what()), cfg_(std::move(cfg)) {}
  ~mqtt() override { Close(); }

  base::Error Connect() {
    try {
      ::mqtt::create_options create;
      // Paho's own queue takes as many as are in flight, so it never refuses one ("No more messages
      // can be buffered").
      create.set_max_buffered_messages(static_cast<int>(cfg_.InFlight));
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
      std::lock_guard lock(linkMu_);
      if (!linkEvents_) connected_.store(true);  // unless the handlers have told otherwise already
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
      FlushOutbox(kFlushWait);
      closing_.store(true);
      connected_.store(false);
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

  // Paho's own is_connected takes the library's global lock, which its threads hold while they
  // work: the connection handlers keep this flag instead, for a plain read.
  bool up() const override { return connected_.load(); }

  base::Error check(const ctx::Context&, const std::vector<std::string>& topicParams) const override {
    return CheckTopic(Join(topicParams, "/"));
  }

  base::Error start(std::shared_ptr<const Pending> p) override {
    try {
      // Paho copies topic and payload; the token tells the fate later (on_success, on_failure).
      cli_->publish(Join(p->topic, "/"), p->payload.data(), p->payload.size(), static_cast<int>(cfg_.QoS), false,
                    reinterpret_cast<void*>(static_cast<uintptr_t>(p->seq)), *this);
      return {};
    } catch (const ::mqtt::exception& e) {
      const int rc = e.get_return_code();
      const bool noConnection = rc == MQTTASYNC_DISCONNECTED || rc == MQTTASYNC_MAX_BUFFERED_MESSAGES;
      return failure(e).As(noConnection ? base::ErrorKind::kClosed : base::ErrorKind::kOther);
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
  static uint64_t Seq(const ::mqtt::token& tok) { return reinterpret_cast<uintptr_t>(tok.get_user_context()); }
  void on_success(const ::mqtt::token& tok) override { Done(Seq(tok), {}); }
  // MQTT 3.1.1 has no refusal of a publication: a broker that will not take one drops the
  // connection. So a publication fails only with the connection: in flight when it broke (-11),
  // or being written when the socket failed (-1, reported before the loss itself). The outbox
  // sends it again on the next connection.
  void on_failure(const ::mqtt::token& tok) override {
    Done(Seq(tok), failure(::mqtt::exception(tok.get_return_code())).As(base::ErrorKind::kClosed));
  }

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
    setConnected(true);
    logger::Infof("MQTT 已连接");
    Reconnected();
    events_.Post([this] { notify(true); });
  }
  void onLost(const std::string& cause) {
    if (closing_.load()) return;
    setConnected(false);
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

  void setConnected(bool connected) {
    std::lock_guard lock(linkMu_);
    linkEvents_ = true;
    connected_.store(connected);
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
  std::mutex linkMu_;        // orders the connect's own word on the connection after the handlers'
  bool linkEvents_ = false;  // a handler has spoken
  std::atomic<bool> connected_{false};
  std::unique_ptr<::mqtt::async_client> cli_;
};

// The longest topic name MQTT can carry: its length travels in 16 bits.
constexpr std::size_t kMaxTopicBytes = 65535;

// Whether `s` is well-formed UTF-8 without the code points MQTT forbids or discourages in a topic:
// U+0000, the control characters U+0001..U+001F and U+007F..U+009F, and the surrogates.
bool TopicText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      n = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      n = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      n = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      n = 4;
      cp = lead & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;  // overlong, beyond, surrogate
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += n;
  }
  return true;
}

}  // namespace

base::Error CheckTopic(std::string_view topic) {
  if (topic.empty()) return base::Error("mqtt: empty topic");
  if (topic.size() > kMaxTopicBytes) {
    return base::Error(base::Sprintf("mqtt: topic of %d bytes, at most %d fit", topic.size(), kMaxTopicBytes));
  }
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return base::Error(base::Sprintf("mqtt: topic %q holds a wildcard (+ or #), which only subscriptions may use",
                                     std::string(topic)));
  }
  if (!TopicText(topic)) {
    return base::Error(base::Sprintf("mqtt: topic %q is not UTF-8 text free of control characters", std::string(topic)));
  }
  return {};
}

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
