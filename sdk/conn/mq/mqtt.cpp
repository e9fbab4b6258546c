#include "sdk/conn/mq/mqtt.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/sprintf.h"
#include "base/thread_name.h"
#include "logger/logger.h"
#include "sdk/conn/mq/buffered.h"
#include "sdk/conn/mq/tasks.h"

namespace sdk::conn::mq {
namespace {

using Clock = std::chrono::steady_clock;

// The reconnect pause doubles from the first to the last; a connection that came up starts it over.
constexpr std::chrono::seconds kFirstRedialPause{1};
constexpr std::chrono::seconds kLastRedialPause{3};  // a broker back is noticed within 5 s
// A subscription or its end waits this long for the broker's answer.
constexpr std::chrono::seconds kOperationWait{5};
// At shutdown the network thread writes what is queued and the disconnect for this long at most.
constexpr std::chrono::milliseconds kQuiesce{250};
// The longest the network thread sleeps without traffic: how soon it notices a connect time-out or
// the shutdown. Publications and subscriptions wake it at once.
constexpr int kLoopMillis = 250;
// Connected over plain TCP the network thread is woken for everything but the keep-alive, which
// takes whole seconds: it looks at the time once a second.
constexpr int kConnectedLoopMillis = 1000;
// The clean-up gives the message and event tasks this long to finish, then lets go of them.
constexpr std::chrono::milliseconds kCloseWait{600};
// Subscriptions take QoS 0; publications the configured one.
constexpr int kSubscribeQoS = 0;
// Received messages run on this many tasks, in no particular order.
constexpr std::size_t kMessageWorkers = 4;
// libmosquitto refuses a keep-alive of 1 to 4 seconds.
constexpr uint64_t kLeastKeepAlive = 5;
constexpr char kNotConnected[] = "mqtt: not connected to the broker";
// Message identifiers are 16 bits: a publication's slot in the table of those in flight holds
// nothing, "written" (the library reported it before its sequence number was noted) or the
// sequence number + kFirstSeq.
constexpr std::size_t kMessageIds = 65536;
constexpr uint64_t kEmptySlot = 0;
constexpr uint64_t kWrittenSlot = 1;
constexpr uint64_t kFirstSeq = 2;

// The reason in one of OpenSSL's error lines ("... error:<code>:<library>:<function>:<reason>"),
// or the whole line when it has another form.
std::string OpenSSLReason(std::string_view line) {
  std::size_t at = line.find("error:");
  for (int field = 0; field < 4 && at != std::string_view::npos; ++field) at = line.find(':', at + 1);
  if (at == std::string_view::npos) return std::string(line);
  std::string_view reason = line.substr(at + 1);
  reason = reason.substr(0, reason.find(':'));
  return std::string(reason.empty() ? line : reason);
}

// A publication's topic, joined in a buffer of the calling thread's own: every poll publishes, and
// the topic is needed twice (checked, then handed over).
const std::string& PublicationTopic(const std::vector<std::string>& parts) {
  thread_local std::string text;
  JoinInto(text, parts, "/");
  return text;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// libmosquitto runs the connection on a thread of ours, which also dials again after a loss: its
// own reconnecting loop gives up for good after a TLS or name lookup failure. At QoS 0 over plain
// TCP a publication is written by the thread that publishes, as soon as it is queued, and the
// network thread waits only for what the broker sends: waking it for every publication cost more
// than the write. Over TLS only the network thread touches the connection (an OpenSSL connection
// takes one thread at a time), and at QoS 1 and 2 it writes too (publishers writing beside it as
// the acknowledgements come in cost more than they saved, by bench/mq_bench); publications wake
// it. Callbacks come on the network thread, and for written publications on the publisher's; user
// code never runs there (observers and message handlers go to tasks). No lock of ours is held by a
// callback while it waits for another.
class mqtt final : public BufferedMQ {
 public:
  mqtt(MQTTConfig cfg, OutboxConfig outbox, SpoolConfig spool)
      : BufferedMQ(outbox, std::move(spool), cfg.InFlight, kNotConnected),
        cfg_(std::move(cfg)),
        inlineWrites_(!cfg_.TLS.On() && cfg_.QoS == 0),
        slots_(kMessageIds) {}
  ~mqtt() override {
    Close();
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    if (wake_ >= 0) ::close(wake_);
  }

  base::Error Connect() {
    InitLibrary();
    if (inlineWrites_) {
      wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (wake_ < 0) return connectFailure(std::strerror(errno));
    }
    mosq_ = mosquitto_new(nullptr, true, this);  // no id: the broker assigns one
    if (mosq_ == nullptr) return connectFailure(std::strerror(errno));
    // Not threaded: the library writes a queued packet at once on the calling thread.
    mosquitto_threaded_set(mosq_, !inlineWrites_);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         cfg_.ProtocolVersion == 3 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311);  // no fall-back
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(cfg_.InFlight));
    if (!cfg_.Username.empty() || !cfg_.Password.empty()) {
      mosquitto_username_pw_set(mosq_, cfg_.Username.empty() ? nullptr : cfg_.Username.c_str(),
                                cfg_.Password.empty() ? nullptr : cfg_.Password.c_str());
    }
    if (cfg_.TLS.On()) {
      if (base::Error err = setTLS()) return err;
    }
    // A loss is handled once the library's call has returned (markDown waits for publishers, who
    // may be waiting for the library's callback lock), and so is the connection coming up.
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) { Self(self).onConnect(rc); });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) { Self(self).published(mid); });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* msg) {
      Self(self).onMessage(*msg);
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int mid, int, const int*) {
      Self(self).answered(mid);
    });
    mosquitto_unsubscribe_callback_set(mosq_, [](mosquitto*, void* self, int mid) { Self(self).answered(mid); });
    if (cfg_.KeepAlive > 0 && cfg_.KeepAlive < kLeastKeepAlive) {
      logger::Warnf("mq.mqtt.keepAlive: %d s is below what the MQTT library sends, %d s used", cfg_.KeepAlive,
                    kLeastKeepAlive);
    }
    net_ = std::thread([this] {
      base::NameThisThread("mqtt-net");
      run();
    });
    std::unique_lock lock(linkMu_);
    linkCv_.wait(lock, [&] { return firstOutcome_ != outcome::kPending; });
    if (firstOutcome_ == outcome::kUp) return {};
    lock.unlock();
    if (Spooling()) {
      // The network thread goes on dialling; the spool keeps the data points meanwhile.
      logger::Errorf("%s; the spool keeps the data points until the broker answers", connectFailure(firstFailure_).Text());
      return {};
    }
    net_.join();
    return connectFailure(firstFailure_);
  }

  // The clean-up: send what the outbox kept (kFlushWait at most), leave the broker (letting what
  // is queued go out for up to 250 ms), then let the tasks finish what they have, within
  // kCloseWait. Idempotent.
  void Close() {
    std::call_once(closeOnce_, [this] {
      FlushOutbox(kFlushWait);
      {
        std::unique_lock lock(flightMu_);
        linkUp_ = false;
        connected_.store(false);
      }
      {
        std::lock_guard lock(linkMu_);
        closing_.store(true);
      }
      linkCv_.notify_all();
      // Where publishers write, the network thread says goodbye to the broker (the library closes
      // the connection on the thread that writes the disconnect); elsewhere it only queues it.
      if (inlineWrites_) wake();
      else if (mosq_ != nullptr) mosquitto_disconnect(mosq_);
      if (net_.joinable()) net_.join();
      const auto deadline = Clock::now() + kCloseWait;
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

  bool up() const override { return connected_.load(); }

  base::Error check(const ctx::Context&, const std::vector<std::string>& topicParams) const override {
    return CheckTopic(PublicationTopic(topicParams));
  }

  base::Error start(std::shared_ptr<const Pending> p) override {
    const std::string& topic = PublicationTopic(p->topic);
    std::shared_lock lock(flightMu_);
    if (!linkUp_) return base::Error(kNotConnected, base::ErrorKind::kClosed);
    int mid = 0;
    // The library copies topic and payload into the packet it queues (and writes, see above).
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(p->payload.size()),
                                     p->payload.data(), static_cast<int>(cfg_.QoS), false);
    // A failed write comes after the packet was queued: it is the library's, and the network
    // thread finds the connection lost (at QoS 0 the publication then goes back to the outbox).
    const bool queued = rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST;
    if (!queued) {
      return failure(base::Sprintf("mqtt: publication to %s: %s", topic, mosquitto_strerror(rc)))
          .As(rc == MOSQ_ERR_NO_CONN ? base::ErrorKind::kClosed : base::ErrorKind::kOther);
    }
    std::atomic<uint64_t>& slot = slots_[static_cast<uint16_t>(mid)];
    const bool written = slot.exchange(p->seq + kFirstSeq) == kWrittenSlot;
    if (written) slot.store(kEmptySlot);
    lock.unlock();
    wakeForRest();
    if (written) Done(p->seq, {});
    return {};
  }

  base::Error Consume(const ctx::Context&, const std::vector<std::string>& topicParams, int64_t splitN,
                      Handler handler) override {
    std::string topic = Join(topicParams, "/");
    {
      // The route goes in first, so that nothing the broker sends right after its answer is missed.
      std::lock_guard lock(routesMu_);
      setRoute(topic, Route{splitN, std::move(handler)});
    }
    base::Error err = operation("subscription to", topic, [&](int* mid) {
      return mosquitto_subscribe(mosq_, mid, topic.c_str(), kSubscribeQoS);
    });
    if (err) {
      std::lock_guard lock(routesMu_);
      eraseRoute(topic);
    }
    return err;
  }

  base::Error UnSubscription(const ctx::Context&, const std::vector<std::string>& topicParams) override {
    std::string topic = Join(topicParams, "/");
    {
      std::lock_guard lock(routesMu_);
      eraseRoute(topic);
    }
    return operation("end of the subscription to", topic,
                     [&](int* mid) { return mosquitto_unsubscribe(mosq_, mid, topic.c_str()); });
  }

 private:
  enum class outcome { kPending, kUp, kFailed };
  struct Route {
    int64_t splitN = 0;
    Handler handler;
  };

  static mqtt& Self(void* self) { return *static_cast<mqtt*>(self); }

  base::Error failure(std::string text) const {
    return base::Error(MaskCredentials(std::move(text), cfg_.Username, cfg_.Password));
  }
  base::Error connectFailure(const std::string& why) const {
    return failure(base::Sprintf("mqtt: cannot connect to %s: %s", cfg_.DNS(), why));
  }

  base::Error setTLS() {
    const TLSConfig& tls = cfg_.TLS;
    // Without a CA file (verification off) the library still wants somewhere to look.
    if (tls.CAFile.empty()) mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    const char* cert = tls.CertFile.empty() ? nullptr : tls.CertFile.c_str();
    const char* key = tls.KeyFile.empty() ? cert : tls.KeyFile.c_str();  // one file may hold both
    // A key that asks for a password gets none, rather than a prompt on the terminal.
    int rc = mosquitto_tls_set(mosq_, tls.CAFile.empty() ? nullptr : tls.CAFile.c_str(), nullptr, cert, key,
                               [](char*, int, int, void*) { return 0; });
    // The certificate must name the host connected to, unless verification is off altogether.
    if (rc == MOSQ_ERR_SUCCESS && tls.InsecureSkipVerify) {
      rc = mosquitto_tls_opts_set(mosq_, 0 /* SSL_VERIFY_NONE */, nullptr, nullptr);
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, true);
    }
    if (rc != MOSQ_ERR_SUCCESS) return connectFailure(base::Sprintf("TLS settings refused: %s", mosquitto_strerror(rc)));
    return {};
  }

  // What a failed library call or a loss means, on the network thread (errno is still the call's).
  std::string describe(int rc) const {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    if (rc == MOSQ_ERR_TLS && !tlsError_.empty()) return "TLS refused: " + tlsError_;
    if (rc == MOSQ_ERR_CONN_REFUSED && !refusal_.empty()) return refusal_;
    return mosquitto_strerror(rc);
  }

  // The network thread: dials, serves the connection until it breaks, pauses, dials again. The
  // first attempt's outcome is Connect's; when it fails the thread ends.
  void run() {
    auto pause = kFirstRedialPause;
    for (bool first = true;; first = false) {
      const std::string why = serve(first);
      if (closing_.load()) return;
      {
        std::lock_guard lock(linkMu_);
        if (firstOutcome_ == outcome::kPending) {
          firstOutcome_ = outcome::kFailed;
          firstFailure_ = why;
          linkCv_.notify_all();
          if (!Spooling()) return;
        }
      }
      markDown(why);
      if (std::exchange(cameUp_, false)) pause = kFirstRedialPause;
      logger::Debugf("mqtt: %s: %s; dialling again in %d s", cfg_.DNS(), why, pause.count());
      std::unique_lock lock(linkMu_);
      if (linkCv_.wait_for(lock, pause, [&] { return closing_.load(); })) return;
      pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::seconds>(kLastRedialPause));
    }
  }

  // One connection: from the dial until it fails, is lost or the shutdown has let it go. Returns why.
  std::string serve(bool first) {
    tlsError_.clear();
    refusal_.clear();
    upPending_ = false;
    // The library's log is heard while dialling (it alone names OpenSSL's reason for a refused
    // handshake); once connected only at debug level, as the library formats a line per packet
    // for whoever listens.
    mosquitto_log_callback_set(mosq_, [](mosquitto*, void* self, int level, const char* line) {
      Self(self).onLog(level, line);
    });
    const uint64_t keepAlive = cfg_.KeepAlive == 0 ? 0 : std::max(cfg_.KeepAlive, kLeastKeepAlive);
    errno = 0;
    int rc = first ? mosquitto_connect_async(mosq_, cfg_.Host.c_str(), static_cast<int>(cfg_.Port),
                                             static_cast<int>(keepAlive))
                   : mosquitto_reconnect_async(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) return describe(rc);
    const auto giveUp = Clock::now() + std::chrono::seconds(cfg_.ConnectTimeout);
    std::optional<Clock::time_point> quiesceEnd;
    for (;;) {
      if (closing_.load() && !quiesceEnd) {
        quiesceEnd = Clock::now() + kQuiesce;
        if (inlineWrites_) mosquitto_disconnect(mosq_);  // written after what is queued
      }
      errno = 0;
      // The library's own loop drives the handshakes (TCP, TLS, MQTT) and, over TLS, every write.
      rc = inlineWrites_ && connected_.load() ? pollConnection() : mosquitto_loop(mosq_, kLoopMillis, 1);
      if (std::exchange(upPending_, false)) linkCameUp();
      if (rc != MOSQ_ERR_SUCCESS) return describe(rc);
      if (quiesceEnd) {
        if (Clock::now() >= *quiesceEnd) return "shut down";
      } else if (!connected_.load() && Clock::now() >= giveUp) {
        return base::Sprintf("no answer within %d s (mq.mqtt.connectTimeout)", cfg_.ConnectTimeout);
      }
    }
  }

  // One turn of the network thread once connected over plain TCP: waits for what the broker sends,
  // for room to write what a publisher could not, or for a wake-up; then lets the library read,
  // write and keep the connection alive.
  int pollConnection() {
    const int sock = mosquitto_socket(mosq_);
    if (sock < 0) return MOSQ_ERR_NO_CONN;
    // Not watching until the library has been asked: a packet queued after that wakes this thread.
    watchingWrites_.store(false);
    const bool wantWrite = mosquitto_want_write(mosq_);
    if (wantWrite) watchingWrites_.store(true);
    pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, closing_.load() ? kLoopMillis : kConnectedLoopMillis) < 0) {
      return errno == EINTR ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
    }
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
    }
    // The library closes the connection in these when it fails; a publisher writing at that moment
    // could write to whatever socket took over the descriptor. Publishers write under the shared lock.
    std::unique_lock lock(flightMu_);
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      if (const int rc = mosquitto_loop_read(mosq_, 1); rc != MOSQ_ERR_SUCCESS) return rc;
    }
    if (mosquitto_want_write(mosq_)) {
      if (const int rc = mosquitto_loop_write(mosq_, 1); rc != MOSQ_ERR_SUCCESS) return rc;
    }
    return mosquitto_loop_misc(mosq_);
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
  // After a packet was queued: what the publisher's write left (the socket was full, or the
  // network thread was in a callback) waits for the network thread, which may be waiting without
  // looking for room to write (while the broker is slow it is, and wakes by itself).
  void wakeForRest() {
    if (inlineWrites_ && mosquitto_want_write(mosq_) && !watchingWrites_.load()) wake();
  }

  void onConnect(int rc) {
    if (rc != 0) {
      refusal_ = mosquitto_connack_string(rc);  // the library reports the refusal as the loop's error next
      return;
    }
    cameUp_ = true;
    upPending_ = true;
    if (!logger::Enabled(logger::kDebug)) mosquitto_log_callback_set(mosq_, nullptr);
  }

  // The connection came up: told once the library's call has returned, since it waits for the
  // publishers, who may be waiting for the library's callback lock.
  void linkCameUp() {
    if (!closing_.load()) {
      {
        std::unique_lock lock(flightMu_);
        linkUp_ = true;
        connected_.store(true);
      }
      logger::Infof("MQTT 已连接");
      Reconnected();
      events_.Post([this] { notify(true); });
    }
    {
      std::lock_guard lock(linkMu_);
      if (firstOutcome_ == outcome::kPending) firstOutcome_ = outcome::kUp;
    }
    linkCv_.notify_all();
  }

  // The connection is gone (or never came up). At QoS 0 a publication not yet written never will
  // be: it goes back to the outbox. At QoS 1 and 2 the library keeps those not acknowledged and
  // sends them again first on the next connection.
  void markDown(const std::string& why) {
    std::vector<uint64_t> cut;
    {
      // Waits for publications being handed over: each has its slot filled once this is held.
      std::unique_lock lock(flightMu_);
      if (!linkUp_) return;
      linkUp_ = false;
      connected_.store(false);
      if (cfg_.QoS == 0) {
        for (std::atomic<uint64_t>& slot : slots_) {
          if (const uint64_t v = slot.exchange(kEmptySlot); v >= kFirstSeq) cut.push_back(v - kFirstSeq);
        }
      }
    }
    std::sort(cut.begin(), cut.end());
    for (uint64_t seq : cut) Done(seq, base::Error(why, base::ErrorKind::kClosed));
    if (closing_.load()) return;
    logger::Errorf("MQTT Lost错误: %s", why);
    events_.Post([this] { notify(false); });
  }

  // Written (QoS 0) or acknowledged (QoS 1, 2). Takes no lock: the network thread never waits for
  // a publisher. When the publisher has not yet noted the sequence number, it finds "written" and
  // reports the publication done itself.
  void published(int mid) {
    std::atomic<uint64_t>& slot = slots_[static_cast<uint16_t>(mid)];
    uint64_t v = slot.load();
    for (;;) {
      if (v == kWrittenSlot) return;
      const uint64_t next = v == kEmptySlot ? kWrittenSlot : kEmptySlot;
      if (!slot.compare_exchange_weak(v, next)) continue;
      if (v >= kFirstSeq) Done(v - kFirstSeq, {});
      return;
    }
  }

  void onLog(int level, const char* line) {
    // The library names OpenSSL's reason for a refused handshake only in its log.
    if ((level & MOSQ_LOG_ERR) != 0 && std::strstr(line, "OpenSSL Error") != nullptr) tlsError_ = OpenSSLReason(line);
    if (logger::Enabled(logger::kDebug)) logger::Debugf("mqtt: %s", line);
  }

  void onMessage(const mosquitto_message& msg) {
    auto topic = std::make_shared<const std::string>(msg.topic);
    auto payload = std::make_shared<const std::string>(static_cast<const char*>(msg.payload),
                                                       static_cast<std::size_t>(msg.payloadlen));
    std::lock_guard lock(routesMu_);
    for (const auto& [filter, route] : routes_) {
      if (!TopicMatches(filter, *topic)) continue;
      messages_.Post([handler = route.handler, splitN = route.splitN, topic, payload] {
        handler(*topic, SplitN(*topic, "/", splitN), *payload);
      });
    }
  }

  // Sends a subscription or its end and waits for the broker's answer.
  template <class Send>
  base::Error operation(const char* what, const std::string& topic, Send send) {
    {
      std::lock_guard lock(opsMu_);
      ++operations_;
    }
    // No lock is held while the library writes: it may run a publication's callback under its own
    // lock meanwhile, which the network thread may hold while it tells an answer. An answer that
    // comes before it is waited for is noted (operations_ says someone may still look for it).
    int mid = 0;
    int rc = MOSQ_ERR_NO_CONN;
    {
      std::shared_lock lock(flightMu_);  // as a publication is written (see pollConnection)
      if (linkUp_) rc = send(&mid);
    }
    wakeForRest();
    std::unique_lock lock(opsMu_);
    bool done = false;
    if (rc == MOSQ_ERR_SUCCESS) {
      awaited_.try_emplace(mid, false);
      done = opsCv_.wait_for(lock, kOperationWait, [&] { return awaited_[mid]; });
    }
    awaited_.erase(mid);
    if (--operations_ == 0) awaited_.clear();  // answers that came after their callers gave up
    if (rc != MOSQ_ERR_SUCCESS) return failure(base::Sprintf("mqtt: %s %s: %s", what, topic, mosquitto_strerror(rc)));
    if (done) return {};
    return failure(base::Sprintf("mqtt: %s %s: no answer within %d s", what, topic, kOperationWait.count()));
  }
  void answered(int mid) {
    {
      std::lock_guard lock(opsMu_);
      if (operations_ == 0) return;  // its caller stopped waiting
      awaited_[mid] = true;
    }
    opsCv_.notify_all();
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
  const bool inlineWrites_;  // QoS 0 over plain TCP: publishers write (see the top)
  mosquitto* mosq_ = nullptr;
  int wake_ = -1;  // where publishers write, an eventfd: wakes the network thread in pollConnection
  std::atomic<bool> watchingWrites_{false};  // it waits for room to write, too
  std::thread net_;

  // Only the network thread touches these.
  std::string tlsError_;  // OpenSSL's reason for the last refused handshake
  std::string refusal_;   // the broker's refusal of the last connect
  bool cameUp_ = false;   // the connection being served was up
  bool upPending_ = false;  // it came up in the library's call under way

  std::mutex linkMu_;
  std::condition_variable linkCv_;  // the first outcome, and the shutdown for a pausing network thread
  outcome firstOutcome_ = outcome::kPending;
  std::string firstFailure_;
  std::atomic<bool> closing_{false};
  std::once_flag closeOnce_;

  // Publishers hand over (and write) under the shared lock; the loss of the connection takes it
  // whole, so that every publication the library took has its slot filled when the slots are looked
  // at, and so does the network thread where the library may close the connection.
  std::shared_mutex flightMu_;
  bool linkUp_ = false;
  std::atomic<bool> connected_{false};          // linkUp_, for a plain read
  std::vector<std::atomic<uint64_t>> slots_;  // message identifier → the publication in flight

  std::mutex opsMu_;
  std::condition_variable opsCv_;
  std::map<int, bool> awaited_;  // subscriptions and their ends waited for → answered
  int operations_ = 0;           // subscriptions and their ends under way

  std::shared_mutex mu_;  // guards observers_
  std::vector<std::shared_ptr<mq::Callback>> observers_;
  std::mutex routesMu_;
  std::vector<std::pair<std::string, Route>> routes_;  // topic filter → handler, in subscription order
  TaskQueue events_{1};  // connect and loss notifications, in the order they happened
  TaskQueue messages_{kMessageWorkers};
};

}  // namespace

base::Result<Client> NewMQTTClient(const MQTTConfig& cfg, const OutboxConfig& outbox, const SpoolConfig& spool) {
  if (base::Error err = cfg.Check()) return err;
  auto client = std::make_shared<mqtt>(cfg, outbox, spool);
  if (base::Error err = client->Open()) return err;
  if (base::Error err = client->Connect()) return err;
  std::weak_ptr<mqtt> weak = client;
  return Client{client, [weak] {
                  if (auto c = weak.lock()) c->Close();
                }};
}

}  // namespace sdk::conn::mq
