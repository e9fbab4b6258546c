#pragma once
// One PLC connection served by an event loop: TCP connect, COTP connection request and PDU
// negotiation, then exchanges of complete telegrams, each with its deadline, all as asynchronous
// operations on the connection's one loop thread, so that a thousand PLCs need no thread each.
//
//   client                                     PLC
//     |-- TCP connect ----------------------->|
//     |-- COTP connection request (CR) ------>|   TSAPs select the CPU
//     |<-- connection confirm (CC) -----------|
//     |-- setup: PDU size, jobs in flight --->|
//     |<-- granted PDU size and jobs ---------|
//     |-- job ref 1 -->|-- job ref 2 -->|      up to the granted number of jobs in flight; each
//     |<-- answer ref 1 ---|<-- answer ref 2 --|   answer is matched to its job by PDU reference
//
// A job that fails once its request may have gone out (time-out, reset, an answer that is not its
// own) closes the connection for good and fails every other job in flight, each with its own
// handler: what arrives later could otherwise be taken for another job's answer. A connection its
// idle timer closed opens again by itself for the next exchange.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "s7/iso_session.h"

namespace s7::engine {

struct ConnectionOptions {
  std::string address;  // host:port
  uint16_t localTsap = 0x0100;
  uint16_t remoteTsap = 0x0101;
  std::chrono::nanoseconds timeout{std::chrono::seconds(10)};      // per step and exchange; 0 or less: none
  std::chrono::nanoseconds idleTimeout{std::chrono::seconds(60)};  // 0 or less: never closed for idleness
  int64_t requestedPdu = kRequestedPduLength;
  int64_t maxJobs = 1;  // telegrams in flight to ask for; what the PLC grants bounds it
  std::shared_ptr<ExchangeStats> stats = std::make_shared<ExchangeStats>();
  base::Error paramsErr;  // set: the connection never opens and fails with it
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Opened = std::function<void(base::Error)>;
  using Answered = std::function<void(base::Result<base::Bytes>)>;

  static std::shared_ptr<Connection> Make(asio::io_context& loop, ConnectionOptions options);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the connection (each step within the time-out); `opened` runs on the loop. A connection
  // that is open already answers at once.
  void Open(Opened opened);
  // One exchange: request is a complete telegram; an S7 job gets the next PDU reference stamped
  // on its way out. `request` must stay valid until `answered` has run (on the loop, never inside
  // this call). Thread-safe.
  void Exchange(std::span<const uint8_t> request, Answered answered);
  // Closes for good: every exchange in flight or waiting fails, later ones fail with "conn为Nil"
  // until Open. Thread-safe.
  void Close();
  // Drops every exchange and open still waiting, without calling their handlers: what they hold
  // (a poll's state, which holds this connection) goes with them. Only once the loop has stopped.
  void Abandon();

  int64_t PduLength() const { return pdu_.load(); }  // granted; 0 until negotiated
  int64_t RequestedPduLength() const { return options_.requestedPdu; }
  int64_t Jobs() const { return jobs_.load(); }  // jobs in flight at most: asked for and granted
  const std::string& Address() const { return options_.address; }
  const ConnectionOptions& Options() const { return options_; }
  asio::io_context& Loop() { return loop_; }

 private:
  using Clock = std::chrono::steady_clock;
  enum class State { kClosed, kOpening, kReady };
  struct Job {
    std::span<const uint8_t> request;
    Answered answered;
    bool counted = true;  // an exchange a caller asked for, counted in the stats (set-up steps are not)
    bool referenced = false;
    uint16_t reference = 0;
    Clock::time_point started{};
    Clock::time_point deadline = Clock::time_point::max();
  };

  Connection(asio::io_context& loop, ConnectionOptions options);

  void open(Clock::time_point deadline, bool deadlinePerStep);
  void connected();
  // Sends one set-up step (the connection request, the setup job) with the step's deadline.
  void sendStep(base::Result<base::Bytes> request, void (Connection::*answered)(base::Result<base::Bytes>));
  void cotpAnswered(base::Result<base::Bytes> answer);
  void setupAnswered(base::Result<base::Bytes> answer);
  void opened(base::Error err);
  Clock::time_point stepDeadline() const;

  void enqueue(Job job);
  void pump();
  void send(Job job);
  void startWrite();
  void startRead();
  void takeTelegrams();
  void deliver(base::Bytes answer);
  void armDeadline();
  void deadlinePassed();
  void armIdle(Clock::time_point due);
  void idleTimerFired();
  // Closes the socket; the jobs in flight fail with err, those waiting with "conn为Nil" (or err
  // when the connection never opened for them).
  void fail(const base::Error& err, bool reopenable = false);
  void closeSocket();
  void answerLater(Answered answered, base::Result<base::Bytes> result);

  asio::io_context& loop_;
  const ConnectionOptions options_;
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer deadlineTimer_;
  asio::steady_timer idleTimer_;
  State state_ = State::kClosed;
  bool reopenable_ = false;       // closed by its idle timer: the next exchange opens it again
  uint64_t epoch_ = 0;            // counts sockets, so that a late completion of a closed one is ignored
  bool deadlinePerStep_ = true;   // Open gives each step the time-out; a reopen gives all steps one
  Clock::time_point openDeadline_{};
  std::vector<Opened> openWaiters_;
  base::Bytes setupRequest_;      // the set-up telegrams, alive while their exchange is
  std::deque<Job> waiting_;
  std::deque<Job> inFlight_;      // in the order sent
  uint16_t pduReference_ = 0x0400;  // the setup telegram's own reference; jobs count on from it
  std::vector<uint8_t> rx_;
  std::size_t rxBegin_ = 0, rxEnd_ = 0;
  std::vector<uint8_t> txOut_, txNext_;
  bool writing_ = false;
  bool idleArmed_ = false;
  Clock::time_point lastActivity_{};
  std::atomic<int64_t> pdu_{0};
  std::atomic<int64_t> jobs_{1};
};

}  // namespace s7::engine
