#pragma once
// What the AMQP tests share: a plain rabbitmq-c connection of the test's own, which plays the
// other side where the client under test should not be the judge, and a rabbitmq-server of the
// test's own that it may stop and start again.

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/mq/support.h"

namespace mqtest {

inline amqp_bytes_t B(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
inline std::string S(amqp_bytes_t b) { return b.len ? std::string(static_cast<char*>(b.bytes), b.len) : std::string(); }

struct Got {
  std::string routingKey, body, contentType;
  int deliveryMode = 0;
};

// The test's own view of the broker.
class RawAmqp {
 public:
  explicit RawAmqp(int64_t port) : conn_(amqp_new_connection()) {
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(sock, "127.0.0.1", static_cast<int>(port)) != AMQP_STATUS_OK) {
      ADD_FAILURE() << "raw connection refused";
      return;
    }
    Check(amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login");
    amqp_channel_open(conn_, 1);
    Check(amqp_get_rpc_reply(conn_), "channel");
  }
  ~RawAmqp() {
    amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

  enum class Lifetime { kThisConnection, kBrokerRestarts };

  // A topic exchange and a queue bound to it with `key`: exclusive to this connection, or durable
  // both so that they outlive a restart of the broker.
  void BoundQueue(const std::string& exchange, const std::string& queue, const std::string& key,
                  Lifetime lifetime = Lifetime::kThisConnection) {
    const bool lasting = lifetime == Lifetime::kBrokerRestarts;
    amqp_exchange_declare(conn_, 1, B(exchange), amqp_cstring_bytes("topic"), 0, lasting, !lasting, 0,
                          amqp_empty_table);
    Check(amqp_get_rpc_reply(conn_), "exchange.declare");
    amqp_queue_declare(conn_, 1, B(queue), 0, lasting, !lasting, !lasting, amqp_empty_table);
    Check(amqp_get_rpc_reply(conn_), "queue.declare");
    amqp_queue_bind(conn_, 1, B(queue), B(exchange), B(key), amqp_empty_table);
    Check(amqp_get_rpc_reply(conn_), "queue.bind");
  }

  std::optional<Got> Get(const std::string& queue) {
    amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, B(queue), 1);
    if (!Check(r, "basic.get") || r.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
    Got got;
    got.routingKey = S(static_cast<amqp_basic_get_ok_t*>(r.reply.decoded)->routing_key);
    amqp_message_t m;
    if (!Check(amqp_read_message(conn_, 1, &m, 0), "read")) return std::nullopt;
    got.body = S(m.body);
    if (m.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) got.contentType = S(m.properties.content_type);
    if (m.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) got.deliveryMode = m.properties.delivery_mode;
    amqp_destroy_message(&m);
    return got;
  }

  // The next message of `queue`, waited for up to `limit`: a publication reaches the broker after
  // Publish has returned.
  std::optional<Got> Next(const std::string& queue, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<Got> got;
    Eventually([&] { return (got = Get(queue)).has_value(); }, limit);
    return got;
  }

  // True while a queue of that name exists (asked on a channel of its own: the broker closes it
  // when the answer is no).
  bool QueueExists(const std::string& queue) {
    amqp_channel_open(conn_, 2);
    if (!Check(amqp_get_rpc_reply(conn_), "channel 2")) return false;
    amqp_queue_declare(conn_, 2, B(queue), 1, 0, 0, 0, amqp_empty_table);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      amqp_channel_close(conn_, 2, AMQP_REPLY_SUCCESS);
      return true;
    }
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn_, 2, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    return false;
  }

 private:
  bool Check(const amqp_rpc_reply_t& r, const char* what) {
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return true;
    ADD_FAILURE() << "raw " << what << " failed: " << r.reply_type;
    return false;
  }
  amqp_connection_state_t conn_;
};

// A rabbitmq-server of the test's own (`script`, scripts/brokers, starts it as root, with its own directory
// and ports): stopping and starting it again is a real restart of the same node on the same port.
class OwnRabbit {
 public:
  OwnRabbit(std::string dir, std::string script) : dir_(std::move(dir)), script_(std::move(script)) {}
  ~OwnRabbit() {
    Run("stop-rabbitmq");
    std::filesystem::remove_all(dir_);
  }
  // The AMQP port, or 0 with a failure.
  int Start() {
    std::string out;
    if (!Run("start-rabbitmq", &out)) return 0;
    return std::atoi(out.c_str());
  }
  bool Stop() { return Run("stop-rabbitmq"); }
  // SIGSTOP, SIGCONT to the broker's VM: a broker that stalls, its connections open, and goes on
  // where it stopped. False when its pid is not known.
  bool Pause() { return Signal(SIGSTOP); }
  bool Resume() { return Signal(SIGCONT); }

 private:
  bool Signal(int sig) {
    int pid = 0;
    std::ifstream(dir_ + "/rabbitmq/rabbitmq.pid") >> pid;
    if (pid <= 0 || kill(pid, sig) != 0) {
      ADD_FAILURE() << "no rabbitmq-server to signal in " << dir_;
      return false;
    }
    return true;
  }
  bool Run(const char* command, std::string* out = nullptr) {
    mqtest::Process script;
    if (!script.Start({"env", "BROKERS_DIR=" + dir_, script_, command}) || !script.WaitExit(std::chrono::seconds(90))) {
      ADD_FAILURE() << "scripts/brokers " << command << " did not finish";
      return false;
    }
    if (out != nullptr) *out = script.Output();
    return true;
  }
  std::string dir_, script_;
};

}  // namespace mqtest
