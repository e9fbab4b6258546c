#include "sdk/conn/mq/rabbit.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/sprintf.h"
#include "base/thread_name.h"
#include "logger/logger.h"
#include "sdk/conn/mq/buffered.h"
#include "sdk/conn/mq/tasks.h"

// rabbitmq-c is not thread-safe: one connection, one mutex around every call on it. Each
// operation opens a channel of its own, does its work and closes it again while holding the
// mutex, so operations never interleave on the wire.
//
// rabbitmq-c has no thread of its own either: frames arrive only while somebody reads, and
// heartbeats go out only while somebody calls into the library. A pump thread does both: it waits
// (without the mutex) until the socket is readable or a second has passed, then takes the mutex
// and reads what is there. It hands deliveries to their consumer's task, answers the broker's
// channel and connection closes, and sends a heartbeat whenever one is due, so an idle connection
// stays up. Frames that arrive while an operation waits for its own answer are queued by the
// library; the operation wakes the pump afterwards.
//
// A lost connection (broker restart, network drop, a connection error) is redialled by the pump
// in the background, with a pause that doubles from 1 s to 3 s (with jitter, so that many
// drivers do not come back at the same moment); every subscription is declared again on the new
// connection. Meanwhile publications wait in the outbox.
//
// Publish never runs on the connection itself: a thread of its own (the sender) sends the
// publications handed over, one after another, so that a broker that stalls holds that thread,
// never a publisher. A publication queued for the sender when the connection was lost is not sent
// on the next one; it goes back into the outbox in its place, so the order holds.

namespace sdk::conn::mq {
namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kDialTimeoutSeconds = 30;
// A redial is bounded more tightly: shutdown may have to wait for one in progress.
constexpr int kRedialTimeoutSeconds = 2;
constexpr std::chrono::milliseconds kFirstRedialPause{1000};
constexpr std::chrono::milliseconds kLastRedialPause{3000};  // a broker back is noticed within 5 s
constexpr int kFrameMax = 131072;
constexpr char kContentType[] = "text/plain";
constexpr uint8_t kTransient = 1;  // delivery mode 1
constexpr char kExchangeKind[] = "topic";
constexpr int kPumpTickMillis = 1000;  // well within the heartbeat interval
constexpr int kFramesPerTurn = 64;     // the pump lets waiting operations in between batches
constexpr int kChannelError = 504;
// Exchange names and routing keys travel as AMQP short strings.
constexpr std::size_t kMaxShortString = 255;
// Publications queued for the sender at once; the rest wait in the outbox.
constexpr std::size_t kMaxInFlight = 100;
// The clean-up runs at shutdown, when the broker may be gone or stuck: the close waits this long
// for the broker's answer, and as long again for the consumers' tasks.
constexpr std::chrono::milliseconds kCloseWait{600};

// The texts of the broker's errors and of our own refusals, in the form AMQP clients print them.
std::string Exception(int code, std::string_view reason) {
  return base::Sprintf("Exception (%d) Reason: %q", code, std::string(reason));
}
std::string ErrClosed() { return Exception(kChannelError, "channel/connection is not open"); }
std::string ErrChannelMax() { return Exception(kChannelError, "channel id space exhausted"); }

// The text of a failed socket open. A failed TLS handshake carries OpenSSL's own reason (a
// certificate the CA does not sign, ...) beside rabbitmq-c's general one.
std::string OpenFailure(int rc) {
  std::string text = amqp_error_string2(rc);
  if (const char* reason = ERR_reason_error_string(ERR_peek_last_error())) text += base::Sprintf(": %s", reason);
  ERR_clear_error();
  return text;
}

amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Text(amqp_bytes_t b) {
  return b.len == 0 ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

// The text of a failed call (the decoded reply lives in the library's pools: copy it out first).
std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL: return {};
    case AMQP_RESPONSE_NONE: return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD && r.reply.decoded != nullptr) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return Exception(m->reply_code, Text(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD && r.reply.decoded != nullptr) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return Exception(m->reply_code, Text(m->reply_text));
      }
      return base::Sprintf("unexpected method 0x%08x from the broker", static_cast<uint32_t>(r.reply.id));
  }
  return "unknown RPC reply type";
}

struct ConnDeleter {
  void operator()(amqp_connection_state_t c) const { amqp_destroy_connection(c); }
};
using ConnPtr = std::unique_ptr<std::remove_pointer_t<amqp_connection_state_t>, ConnDeleter>;

class EventFd {
 public:
  EventFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~EventFd() {
    if (fd_ >= 0) close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int get() const { return fd_; }
  void Signal() const {
    uint64_t one = 1;
    ssize_t n = write(fd_, &one, sizeof one);  // a full counter already wakes the reader
    (void)n;
  }
  void Drain() const {
    uint64_t v = 0;
    ssize_t n = read(fd_, &v, sizeof v);
    (void)n;
  }

 private:
  int fd_;
};

struct MessageGuard {
  amqp_message_t* m;
  ~MessageGuard() { amqp_destroy_message(m); }
};

// `pause` give or take a fifth.
std::chrono::milliseconds Jittered(std::chrono::milliseconds pause) {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> spread(-pause.count() / 5, pause.count() / 5);
  return pause + std::chrono::milliseconds(spread(random));
}

class rabbit final : public BufferedMQ {
 public:
  rabbit(RabbitMQConfig cfg, OutboxConfig outbox, SpoolConfig spool)
      : BufferedMQ(outbox, std::move(spool), kMaxInFlight, ErrClosed()), cfg_(std::move(cfg)) {}
  ~rabbit() override { Close(); }

  base::Error Dial();
  void Close();

  void Callback(std::shared_ptr<mq::Callback>) override {}
  base::Error Consume(const ctx::Context& ctx, const std::vector<std::string>& topicParams, int64_t splitN,
                      Handler handler) override;
  base::Error UnSubscription(const ctx::Context& ctx, const std::vector<std::string>& topicParams) override;

 private:
  // One subscription: its channel stays open; deliveries run one after another on its task. It
  // outlives a lost connection and is declared again on the next one.
  struct Consumer {
    Consumer(std::string q, std::string x, std::string t, int64_t n, Handler h)
        : queue(std::move(q)), exchange(std::move(x)), tag(std::move(t)), splitN(n), handler(std::move(h)) {}
    std::string queue, exchange;
    std::string tag;  // also the routing key
    int64_t splitN;
    Handler handler;
    TaskQueue task{1};
  };

  // Holds the connection mutex for one operation; on leaving, frees the library's buffers and
  // wakes the pump when frames for others were queued meanwhile.
  class locked {
   public:
    explicit locked(rabbit& c) : c_(c), lock_(c.mu_) {}
    ~locked() { c_.settleLocked(); }

   private:
    rabbit& c_;
    std::unique_lock<std::mutex> lock_;
  };

  // The channel of one operation, closed when the operation ends unless the broker closed it
  // already or a consumer took it over.
  class channel {
   public:
    channel(rabbit& c, amqp_channel_t id) : c_(c), id_(id) {}
    ~channel() {
      if (open_) c_.closeChannelLocked(*this);
    }
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;
    amqp_channel_t id() const { return id_; }
    base::Error Close() { return open_ ? c_.closeChannelLocked(*this) : base::Error(); }
    void Forget() { open_ = false; }

   private:
    rabbit& c_;
    amqp_channel_t id_;
    bool open_ = true;
  };

  base::Error check(const ctx::Context& ctx, const std::vector<std::string>& topicParams) const override;
  base::Error start(std::shared_ptr<const Pending> p) override;
  bool up() const override { return up_.load(); }
  // The exchange of a publication: the context's, else the configured one; nullptr when neither.
  const std::string* exchangeOf(const ctx::Context& ctx) const;
  // Sends one publication on a channel of its own and waits for the broker's word on it (the sender).
  base::Error send(const Pending& p);

  amqp_connection_state_t conn() const { return conn_.get(); }
  // The socket of a new connection: TLS when configured, checked against the configured CA.
  base::Result<amqp_socket_t*> newSocket(amqp_connection_state_t c) const;
  // A new, logged-in connection, or the reason there is none.
  base::Result<ConnPtr> dial(int timeoutSeconds) const;
  void installLocked(ConnPtr c);
  // Declares, binds and starts consuming for `c` on a channel of its own.
  base::Error subscribeLocked(const std::shared_ptr<Consumer>& c);
  bool redial();
  // Sleeps `d` unless the client stops meanwhile; false when it stops.
  bool pauseFor(std::chrono::milliseconds d);
  base::Result<amqp_channel_t> openChannelLocked();
  base::Error closeChannelLocked(channel& ch);
  // Turns a failed call on channel `id` into its error, answering a close from the broker on the
  // way; `guard`, when given, learns that the channel is gone.
  base::Error failedLocked(amqp_channel_t id, channel* guard, const amqp_rpc_reply_t& r);
  base::Error lastReplyLocked(channel& ch) { return failedLocked(ch.id(), &ch, amqp_get_rpc_reply(conn())); }
  base::Error NewQueue(channel& ch, const std::string& queueName);
  base::Error NewExchange(channel& ch, const std::string& exchange);
  void markDeadLocked(const std::string& why);
  void endConsumerLocked(amqp_channel_t id);
  void settleLocked();
  void pump();
  void pumpLocked();
  void deliverLocked(const amqp_frame_t& frame);
  base::Error masked(const std::string& text) const {
    return base::Error(MaskCredentials(text, cfg_.Username, cfg_.Password));
  }

  const RabbitMQConfig cfg_;
  std::mutex mu_;  // the connection and everything below it
  ConnPtr conn_;
  bool open_ = false;  // false once the connection failed or was closed
  std::atomic<bool> up_{false};  // open_, for readers without the mutex
  std::atomic<uint64_t> generation_{0};  // counts the connections made
  int channelMax_ = 0;
  int nextChannel_ = 1;  // channels rotate, so a late frame of a closed channel never meets its successor
  std::map<amqp_channel_t, std::shared_ptr<Consumer>> consumers_;
  std::vector<std::shared_ptr<Consumer>> lost_;   // waiting for the next connection
  std::vector<std::shared_ptr<Consumer>> ended_;  // ended by the broker; their tasks are joined at Close
  EventFd wake_;
  std::atomic<bool> stopping_{false};
  std::thread pump_;
  TaskQueue sender_{1};
  std::once_flag closeOnce_;
  bool dialed_ = false;
};

base::Result<amqp_socket_t*> rabbit::newSocket(amqp_connection_state_t c) const {
  const TLSConfig& tls = cfg_.TLS;
  if (!tls.On()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(c);
    if (socket == nullptr) return base::Error(amqp_error_string2(AMQP_STATUS_NO_MEMORY));
    return socket;
  }
  amqp_socket_t* socket = amqp_ssl_socket_new(c);
  if (socket == nullptr) return base::Error(amqp_error_string2(AMQP_STATUS_SSL_ERROR));
  if (!tls.CAFile.empty() && amqp_ssl_socket_set_cacert(socket, tls.CAFile.c_str()) != AMQP_STATUS_OK) {
    return base::Error(base::Sprintf("mq.rabbit.tls.caFile: no CA certificate in %s", tls.CAFile));
  }
  if (!tls.CertFile.empty()) {
    const std::string& key = tls.KeyFile.empty() ? tls.CertFile : tls.KeyFile;
    if (amqp_ssl_socket_set_key(socket, tls.CertFile.c_str(), key.c_str()) != AMQP_STATUS_OK) {
      return base::Error(base::Sprintf("mq.rabbit.tls.certFile: no certificate and key in %s and %s", tls.CertFile, key));
    }
  }
  amqp_ssl_socket_set_verify_peer(socket, tls.InsecureSkipVerify ? 0 : 1);
  // rabbitmq-c compares host names only, so a broker dialled by its address would always be
  // refused: OpenSSL checks the name or address as part of the peer verification instead.
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  if (!tls.InsecureSkipVerify) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket)));
    if (X509_VERIFY_PARAM_set1_ip_asc(param, cfg_.Host.c_str()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, cfg_.Host.c_str(), 0) != 1) {
      return base::Error(amqp_error_string2(AMQP_STATUS_SSL_ERROR));
    }
  }
  return socket;
}

base::Result<ConnPtr> rabbit::dial(int timeoutSeconds) const {
  if (cfg_.Port <= 0 || cfg_.Port > 65535) return base::Error("invalid port");
  ConnPtr c(amqp_new_connection());
  if (!c) return base::Error(amqp_error_string2(AMQP_STATUS_NO_MEMORY));
  auto socket = newSocket(c.get());  // owned by the connection
  if (!socket.ok()) return socket.error();
  timeval timeout{timeoutSeconds, 0};
  ERR_clear_error();
  if (int rc = amqp_socket_open_noblock(*socket, cfg_.Host.c_str(), static_cast<int>(cfg_.Port), &timeout);
      rc != AMQP_STATUS_OK) {
    return base::Error(OpenFailure(rc));
  }
  amqp_set_handshake_timeout(c.get(), &timeout);
  // An empty virtual host is the broker's default one. rabbitmq-c announces the locale en_US.
  std::string vhost = cfg_.VHost.empty() ? "/" : cfg_.VHost;
  amqp_rpc_reply_t r = amqp_login(c.get(), vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                                  cfg_.Username.c_str(), cfg_.Password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return base::Error(ReplyText(r));
  return c;
}

void rabbit::installLocked(ConnPtr c) {
  conn_ = std::move(c);
  generation_.fetch_add(1);
  channelMax_ = amqp_get_channel_max(conn());
  if (channelMax_ <= 0) channelMax_ = 65535;
  nextChannel_ = 1;
  open_ = true;
}

base::Error rabbit::Dial() {
  auto c = dial(kDialTimeoutSeconds);
  if (!c.ok()) {
    std::string address =
        base::Sprintf("%s://***:***@%s:%d/%s", cfg_.TLS.On() ? "amqps" : "amqp", cfg_.Host, cfg_.Port, cfg_.VHost);
    base::Error err =
        masked(base::Sprintf("创建AMQP客户端错误: %+v", base::Sprintf("dial %s: %s", address, c.error().Text())));
    if (!Spooling()) return err;
    // The pump dials again; the spool keeps the data points meanwhile.
    logger::Errorf("%s; the spool keeps the data points until the broker answers", err.Text());
  } else {
    std::lock_guard lock(mu_);
    installLocked(std::move(*c));
    up_.store(true);
  }
  dialed_ = true;
  pump_ = std::thread([this] {
    base::NameThisThread("amqp-pump");
    pump();
  });
  return {};
}

bool rabbit::redial() {
  auto c = dial(kRedialTimeoutSeconds);
  if (!c.ok()) {
    logger::Debugf("rabbitmq reconnect: %s", masked(c.error().Text()).Text());
    return false;
  }
  {
    locked op(*this);
    installLocked(std::move(*c));
    std::vector<std::shared_ptr<Consumer>> waiting;
    waiting.swap(lost_);
    for (auto& consumer : waiting) {
      if (!open_) {
        lost_.push_back(consumer);  // lost again: the next connection tries once more
      } else if (base::Error err = subscribeLocked(consumer)) {
        logger::Errorf("rabbitmq: subscription %s not restored: %s", consumer->tag, err.Text());
        consumer->task.Shutdown();
        ended_.push_back(consumer);
      }
    }
    if (!open_) return false;
    up_.store(true);
  }
  logger::Infof("rabbitmq connection restored");
  Reconnected();
  return true;
}

bool rabbit::pauseFor(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stopping_.load()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd fd{wake_.get(), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) > 0) wake_.Drain();
  }
  return false;
}

void rabbit::Close() {
  std::call_once(closeOnce_, [this] {
    if (!dialed_) {
      FlushOutbox(std::chrono::milliseconds(0));
      return;
    }
    FlushOutbox(kFlushWait);
    stopping_.store(true);
    // A publication being sent ends within the library's own bound; the queued ones fail as closed.
    sender_.Close();
    wake_.Signal();
    if (pump_.joinable()) pump_.join();
    std::string err;
    std::vector<std::shared_ptr<Consumer>> ending;
    {
      std::lock_guard lock(mu_);
      if (open_) {
        // A broker that went silent would never send its close-ok: the close waits a bounded time.
        timeval wait{0, static_cast<suseconds_t>(kCloseWait.count() * 1000)};
        amqp_set_rpc_timeout(conn(), &wait);
        err = ReplyText(amqp_connection_close(conn(), AMQP_REPLY_SUCCESS));
        open_ = false;
        up_.store(false);
      } else {
        err = ErrClosed();
      }
      for (auto& [id, c] : consumers_) ending.push_back(c);
      consumers_.clear();
      ending.insert(ending.end(), lost_.begin(), lost_.end());
      lost_.clear();
      ending.insert(ending.end(), ended_.begin(), ended_.end());
      ended_.clear();
      conn_.reset();
    }
    if (!err.empty()) logger::Errorf("rabbitmq close error: %s", masked(err).Text());
    // A consumer's handler that does not end is let go rather than waited for.
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    for (auto& c : ending) {
      if (!c->task.Close(deadline)) logger::Warnf("rabbitmq close: handler of %s still running, given up", c->tag);
    }
  });
}

base::Result<amqp_channel_t> rabbit::openChannelLocked() {
  if (!open_) return base::Error(ErrClosed());
  amqp_channel_t id = 0;
  for (int tries = 0; tries < channelMax_ && id == 0; ++tries) {
    auto candidate = static_cast<amqp_channel_t>(nextChannel_);
    nextChannel_ = nextChannel_ >= channelMax_ ? 1 : nextChannel_ + 1;
    if (!consumers_.contains(candidate)) id = candidate;
  }
  if (id == 0) return base::Error(ErrChannelMax());
  if (amqp_channel_open(conn(), id) == nullptr) return failedLocked(id, nullptr, amqp_get_rpc_reply(conn()));
  return id;
}

base::Error rabbit::closeChannelLocked(channel& ch) {
  ch.Forget();
  if (!open_) return base::Error(ErrClosed());
  amqp_rpc_reply_t r = amqp_channel_close(conn(), ch.id(), AMQP_REPLY_SUCCESS);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
  return failedLocked(ch.id(), nullptr, r);
}

base::Error rabbit::failedLocked(amqp_channel_t id, channel* guard, const amqp_rpc_reply_t& r) {
  std::string text = ReplyText(r);
  if (guard != nullptr) guard->Forget();
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    // The broker closed the channel (an unknown exchange, a refused declaration, ...): confirm it.
    // The connection itself is fine. A close of ours that crossed it gets a late close-ok, which
    // the pump drops.
    amqp_channel_close_ok_t ok{};
    if (int rc = amqp_send_method(conn(), id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok); rc != AMQP_STATUS_OK) {
      markDeadLocked(amqp_error_string2(rc));
    }
    return masked(text);
  }
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    amqp_send_method(conn(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  }
  // Anything else leaves the connection in an unknown state: it is not used again.
  markDeadLocked(text);
  return masked(text);
}

void rabbit::markDeadLocked(const std::string& why) {
  if (!open_) return;
  open_ = false;
  up_.store(false);
  logger::Warnf("rabbitmq connection lost: %s", masked(why).Text());
  for (auto& [id, c] : consumers_) lost_.push_back(c);
  consumers_.clear();
}

void rabbit::endConsumerLocked(amqp_channel_t id) {
  auto it = consumers_.find(id);
  if (it == consumers_.end()) return;
  it->second->task.Shutdown();
  ended_.push_back(it->second);
  consumers_.erase(it);
}

void rabbit::settleLocked() {
  if (!conn_) return;
  bool pending = amqp_frames_enqueued(conn()) || amqp_data_in_buffer(conn());
  if (!pending) amqp_maybe_release_buffers(conn());
  if (pending) wake_.Signal();
}

base::Error rabbit::NewQueue(channel& ch, const std::string& queueName) {
  // durable, auto-delete, not exclusive, no arguments
  if (amqp_queue_declare(conn(), ch.id(), Bytes(queueName), 0, 1, 0, 1, amqp_empty_table) == nullptr) {
    return lastReplyLocked(ch);
  }
  return {};
}

base::Error rabbit::NewExchange(channel& ch, const std::string& exchange) {
  // topic, durable, not auto-delete, not internal
  if (amqp_exchange_declare(conn(), ch.id(), Bytes(exchange), amqp_cstring_bytes(kExchangeKind), 0, 1, 0, 0,
                            amqp_empty_table) == nullptr) {
    return lastReplyLocked(ch);
  }
  return {};
}

const std::string* rabbit::exchangeOf(const ctx::Context& ctx) const {
  // Data points carry no exchange in their context; the configured one stands in for it.
  const std::string* exchange = ctx.Value("exchange");
  if (exchange == nullptr && !cfg_.Exchange.empty()) exchange = &cfg_.Exchange;
  return exchange;
}

base::Error rabbit::check(const ctx::Context& ctx, const std::vector<std::string>& topicParams) const {
  const std::string* exchange = exchangeOf(ctx);
  if (exchange == nullptr) return base::Error(std::string(kExchangeNotFound));
  if (exchange->size() > kMaxShortString) {
    return base::Error(base::Sprintf("amqp: exchange name of %d bytes, at most %d fit", exchange->size(), kMaxShortString));
  }
  std::size_t key = topicParams.empty() ? 0 : topicParams.size() - 1;
  for (const auto& part : topicParams) key += part.size();
  if (key > kMaxShortString) {
    return base::Error(base::Sprintf("amqp: routing key of %d bytes, at most %d fit", key, kMaxShortString));
  }
  return {};
}

base::Error rabbit::start(std::shared_ptr<const Pending> p) {
  const uint64_t generation = generation_.load();
  if (!up_.load()) return base::Error(ErrClosed(), base::ErrorKind::kClosed);
  const bool queued = sender_.Post([this, p = std::move(p), generation] {
    const bool sameConnection = generation == generation_.load() && !stopping_.load();
    base::Error err = sameConnection ? send(*p) : base::Error(ErrClosed());
    // Failed by the connection rather than refused by the broker: kept for the next one.
    if (err && (!sameConnection || !up_.load() || generation != generation_.load())) {
      err = err.As(base::ErrorKind::kClosed);
    }
    Done(p->seq, err);
  });
  if (!queued) return base::Error(ErrClosed(), base::ErrorKind::kClosed);
  return {};
}

base::Error rabbit::send(const Pending& p) {
  locked op(*this);
  auto opened = openChannelLocked();
  if (!opened.ok()) return opened.error();
  channel ch(*this, *opened);
  const std::string* exchange = exchangeOf(p.ctx);
  if (exchange == nullptr) return base::Error(std::string(kExchangeNotFound));
  std::string key = Join(p.topic, ".");
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes(kContentType);
  props.delivery_mode = kTransient;
  // mandatory off, immediate off
  if (int rc = amqp_basic_publish(conn(), ch.id(), Bytes(*exchange), Bytes(key), 0, 0, &props, Bytes(p.payload));
      rc != AMQP_STATUS_OK) {
    // A frame may be half written: the connection cannot be trusted any more.
    ch.Forget();
    markDeadLocked(amqp_error_string2(rc));
    return masked(amqp_error_string2(rc));
  }
  // The broker handles the publication before the close, so a refusal (no such exchange) comes
  // back as the close's answer instead of getting lost.
  return ch.Close();
}

base::Error rabbit::Consume(const ctx::Context& ctx, const std::vector<std::string>& topicParams, int64_t splitN,
                            Handler handler) {
  locked op(*this);
  if (!open_) return base::Error(ErrClosed());
  const std::string* queue = ctx.Value("queue");
  if (queue == nullptr) return base::Error(std::string(kQueueNotFound));
  const std::string* exchange = ctx.Value("exchange");
  if (exchange == nullptr) return base::Error(std::string(kExchangeNotFound));
  return subscribeLocked(
      std::make_shared<Consumer>(*queue, *exchange, Join(topicParams, "."), splitN, std::move(handler)));
}

base::Error rabbit::subscribeLocked(const std::shared_ptr<Consumer>& c) {
  auto opened = openChannelLocked();
  if (!opened.ok()) return opened.error();
  channel ch(*this, *opened);
  if (base::Error err = NewQueue(ch, c->queue)) return err;
  if (base::Error err = NewExchange(ch, c->exchange)) return err;
  if (amqp_queue_bind(conn(), ch.id(), Bytes(c->queue), Bytes(c->exchange), Bytes(c->tag), amqp_empty_table) ==
      nullptr) {
    return lastReplyLocked(ch);
  }
  if (amqp_basic_qos(conn(), ch.id(), 0, 1, 0) == nullptr) return lastReplyLocked(ch);
  // consumer tag = routing key, no-local off, automatic acknowledgement, not exclusive
  if (amqp_basic_consume(conn(), ch.id(), Bytes(c->queue), Bytes(c->tag), 0, 1, 0, amqp_empty_table) == nullptr) {
    return lastReplyLocked(ch);
  }
  consumers_[ch.id()] = c;
  ch.Forget();  // the consumer owns the channel now
  return {};
}

// Ends every subscription whose consumer tag is the joined topic, on the consumer's own channel
// (a cancel on some other channel would not reach it), and waits for its task to finish.
base::Error rabbit::UnSubscription(const ctx::Context&, const std::vector<std::string>& topicParams) {
  std::string tag = Join(topicParams, ".");
  std::vector<std::shared_ptr<Consumer>> ending;
  base::Error first;
  {
    locked op(*this);
    // One waiting for the next connection has no channel to cancel on: it just ends.
    auto waiting = std::partition(lost_.begin(), lost_.end(), [&](const auto& c) { return c->tag != tag; });
    ending.assign(waiting, lost_.end());
    lost_.erase(waiting, lost_.end());
    if (!open_ && ending.empty()) return base::Error(ErrClosed());
    std::vector<amqp_channel_t> ids;
    for (const auto& [id, c] : consumers_) {
      if (c->tag == tag) ids.push_back(id);
    }
    for (amqp_channel_t id : ids) {
      if (!open_) break;
      ending.push_back(consumers_[id]);
      consumers_.erase(id);
      channel ch(*this, id);
      base::Error err;
      if (amqp_basic_cancel(conn(), id, Bytes(tag)) == nullptr) err = lastReplyLocked(ch);
      if (!err) err = ch.Close();
      if (err && !first) first = err;
    }
  }
  for (auto& c : ending) c->task.Close();
  return first;
}

void rabbit::pump() {
  auto pause = kFirstRedialPause;
  while (!stopping_.load()) {
    if (!up_.load()) {
      if (!pauseFor(Jittered(pause))) return;
      pause = redial() ? kFirstRedialPause : std::min(pause * 2, kLastRedialPause);
      continue;
    }
    int fd = -1;
    bool buffered = false;
    {
      std::lock_guard lock(mu_);
      if (!open_) continue;
      fd = amqp_get_sockfd(conn());
      buffered = amqp_frames_enqueued(conn()) || amqp_data_in_buffer(conn());
    }
    if (!buffered) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      poll(fds, 2, kPumpTickMillis);
      if (fds[1].revents != 0) wake_.Drain();
    }
    if (stopping_.load()) return;
    locked op(*this);
    if (open_) pumpLocked();
  }
}

void rabbit::pumpLocked() {
  for (int i = 0; i < kFramesPerTurn && open_; ++i) {
    amqp_frame_t frame{};
    timeval now{0, 0};
    // Also sends a heartbeat when one is due.
    int rc = amqp_simple_wait_frame_noblock(conn(), &frame, &now);
    if (rc == AMQP_STATUS_TIMEOUT) return;
    if (rc != AMQP_STATUS_OK) {
      markDeadLocked(amqp_error_string2(rc));
      return;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;  // the rest of a message nobody waits for
    switch (frame.payload.method.id) {
      case AMQP_BASIC_DELIVER_METHOD:
        deliverLocked(frame);
        break;
      case AMQP_CHANNEL_CLOSE_METHOD: {
        // The broker ended a consumer's channel (its queue was deleted, ...).
        amqp_channel_close_ok_t ok{};
        if (int sent = amqp_send_method(conn(), frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            sent != AMQP_STATUS_OK) {
          markDeadLocked(amqp_error_string2(sent));
        }
        endConsumerLocked(frame.channel);
        break;
      }
      case AMQP_BASIC_CANCEL_METHOD:
        endConsumerLocked(frame.channel);
        break;
      case AMQP_CONNECTION_CLOSE_METHOD: {
        std::string why = "connection closed by the broker";
        if (auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded)) {
          why = Exception(m->reply_code, Text(m->reply_text));
        }
        amqp_connection_close_ok_t ok{};
        amqp_send_method(conn(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        markDeadLocked(why);
        return;
      }
      default:  // a late channel.close-ok of a crossed close, ...
        break;
    }
  }
}

void rabbit::deliverLocked(const amqp_frame_t& frame) {
  auto* deliver = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded);
  std::string key = deliver != nullptr ? Text(deliver->routing_key) : std::string();
  amqp_message_t message{};
  amqp_rpc_reply_t r = amqp_read_message(conn(), frame.channel, &message, 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    markDeadLocked(ReplyText(r));
    return;
  }
  MessageGuard guard{&message};
  auto it = consumers_.find(frame.channel);
  if (it == consumers_.end()) return;  // arrived after its subscription ended
  it->second->task.Post([handler = it->second->handler, splitN = it->second->splitN, key,
                         body = Text(message.body)] { handler(key, SplitN(key, ".", splitN), body); });
}

}  // namespace

base::Result<Client> NewRabbitClient(const RabbitMQConfig& cfg, const OutboxConfig& outbox, const SpoolConfig& spool) {
  if (base::Error err = cfg.TLS.Check("mq.rabbit.tls")) return err;
  auto client = std::make_shared<rabbit>(cfg, outbox, spool);
  if (base::Error err = client->Open()) return err;
  if (base::Error err = client->Dial()) return err;
  std::weak_ptr<rabbit> weak = client;
  return Client{client, [weak] {
                  if (auto c = weak.lock()) c->Close();
                }};
}

}  // namespace sdk::conn::mq
