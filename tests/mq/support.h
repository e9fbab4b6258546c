#pragma once
// What the message-queue integration tests share: the broker ports from the environment, free
// ports, a child process (mosquitto, mosquitto_sub) and a small waiting helper.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "sdk/conn/mq/client.h"

namespace mqtest {

// The port in the environment variable `name` (set by scripts/brokers), or 0 with a test failure
// that says how to get the brokers.
int64_t PortFromEnv(const char* name);

// A loopback port nobody listens on at the moment.
int FreePort();

// A loopback port nobody uses at the moment, below the kernel's range of local ports for outgoing
// connections: a server stopped and started again on it does not find it taken meanwhile by the
// local end of some connection (the driver's own redials included).
int LastingPort();

// True once something accepts TCP connections on 127.0.0.1:port.
bool Accepts(int port);

// A child process; killed (SIGKILL) and reaped when it goes out of scope.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (searched in PATH) with standard output captured; false when it cannot run.
  bool Start(const std::vector<std::string>& argv);
  // Sends `sig` and waits for the exit.
  void Stop(int sig);
  // Sends `sig` and returns (SIGSTOP, SIGCONT).
  void Signal(int sig);
  // Waits up to `limit` for the process to end by itself; true when it did.
  bool WaitExit(std::chrono::milliseconds limit);
  bool Running();
  // Everything the process wrote to standard output (call after it ended).
  std::string Output();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// Starts a server in `process` and waits until it accepts connections on 127.0.0.1:port; false,
// with a failure, when it does not in time.
bool Serve(Process& process, const std::vector<std::string>& argv, int port);

// A private mosquitto on a port of its own, for tests that stop and restart the broker or need a
// listener of their own; `listenerOptions` (lines of mosquitto.conf) configure its one listener.
// With Sessions::kKept it saves the sessions of clients that asked to be remembered, and what is
// queued for them, in `dir` when it stops and takes them up again when it starts.
class Mosquitto {
 public:
  enum class Sessions { kForgotten, kKept };
  explicit Mosquitto(std::string dir, std::string listenerOptions = {}, Sessions sessions = Sessions::kForgotten);
  int port() const { return port_; }
  // Starts on port(); false (with a failure) when it does not accept connections in time.
  bool Start();
  // SIGTERM: a clean shutdown, sessions saved; returns once the broker has exited.
  void Stop();
  // SIGSTOP, SIGCONT: a broker that stalls, its connections open, and goes on where it stopped.
  void Pause() { process_.Signal(SIGSTOP); }
  void Resume() { process_.Signal(SIGCONT); }

 private:
  std::string dir_;
  std::string listenerOptions_;
  Sessions sessions_;
  int port_;
  Process process_;
};

// A TCP relay on a port of its own in front of a broker: the client under test connects through
// it while the test's subscriber connects straight to the broker, so that cutting the relay is an
// outage for the client alone (a broker restart as the client sees it, with nothing lost on the
// broker's side that the test would have to tell apart).
class Relay {
 public:
  explicit Relay(int brokerPort);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  int port() const { return port_; }
  // Closes every relayed connection (done when it returns) and refuses new ones until Restore.
  void Cut();
  void Restore();

 private:
  struct State;
  void run(int brokerPort);
  int port_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Counts events and lets a test wait for a count without sleeping longer than needed.
class Counter {
 public:
  void Add(int n = 1);
  int Value();
  bool WaitAtLeast(int n, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int value_ = 0;
};

// Counts the connect and loss events an MQTT client reports.
class Events : public sdk::conn::mq::Callback {
 public:
  base::Error Connect(sdk::conn::mq::MQ&) override {
    connects.Add();
    return {};
  }
  base::Error Lost(sdk::conn::mq::MQ&) override {
    losts.Add();
    return {};
  }
  Counter connects, losts;
};

// A client made by NewMQ and cleaned up when the test ends.
struct Connected {
  explicit Connected(const sdk::conn::mq::Config& cfg);
  ~Connected();
  sdk::conn::mq::MQ* operator->() const { return client.MQ.get(); }
  explicit operator bool() const { return client.MQ != nullptr; }
  sdk::conn::mq::Client client;
};

struct Received {
  std::string topic;  // or routing key
  std::vector<std::string> parts;
  std::string payload;
};

// Collects what a subscription hands over. The handler shares the inbox's state, so a delivery
// that is still running when the test ends touches nothing that is gone.
class Inbox {
 public:
  Inbox();
  sdk::conn::mq::Handler handler();
  bool WaitFor(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<Received> got();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Publishes the numbers 0, 1, 2, ... at 200 a second on a thread of its own, `count` of them or
// until Stop, and times every Publish call. `make` gives the topic parts and the payload of one.
class Publisher {
 public:
  using Make = std::function<std::pair<std::vector<std::string>, std::string>(int seq)>;
  Publisher(sdk::conn::mq::MQ& mq, Make make, int count = std::numeric_limits<int>::max());
  ~Publisher() { Stop(); }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  int published() const { return published_; }
  // Waits until `n` are published; false when that takes longer than `limit`.
  bool WaitPublished(int n, std::chrono::milliseconds limit);
  // Stops publishing and returns the errors of Publish.
  std::vector<std::string> Stop();
  // The longest a Publish call took; read after Stop.
  std::chrono::microseconds longest() const { return longest_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> published_{0};
  std::chrono::microseconds longest_{0};
  std::vector<std::string> errors_;
  std::thread thread_;
};

// What a Publish call may take at most: it hands the publication over and returns, whatever the
// broker does. Generous, for a loaded machine; waiting for a broker takes seconds.
inline constexpr std::chrono::milliseconds kPublishBound{50};

// The largest number of publications waiting in the outbox (driver_mq_outbox_depth) seen during
// `d`, sampled every 20 ms.
double DeepestOutbox(std::chrono::milliseconds d);
// How many publications the outboxes keep now.
double OutboxDepth();

// Publications that failed for good so far (driver_mq_publish_failures_total).
double PublishFailures();

// Repeats `attempt` every `every` until it returns true or `limit` has passed.
bool Eventually(const std::function<bool()>& attempt, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(50));

}  // namespace mqtest
