#pragma once
// ISO-on-TCP transport, the blocking carrier: one TCP connection to one PLC, one telegram in flight
// at a time, the calling thread waiting for its answer (the `s7` tool and tests use it; the driver
// runs its connections on the engine, s7/engine/). The session's rules, the same for both
// carriers, are in s7/iso_session.h.
//
// Everything above hands this layer complete telegrams (TPKT header included) through the narrow
// Transporter interface, which is also how tests and fuzzers play the PLC.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/error.h"
#include "base/sprintf.h"
#include "s7/iso_session.h"
#include "s7/transporter.h"
#include "s7/tsap.h"

namespace s7 {

// A printf-style line sink for the transport's trace lines.
using LineLogger = std::function<void(const std::string& line)>;

class tcpPackager {
 public:
  base::Error Verify(const base::Bytes& request, const base::Bytes& answer) const;
};

// What a socket has received and not yet handed out. A receive asks for as much as fits, so an
// answer usually arrives with one system call, header and all.
struct receivedBytes {
  std::vector<uint8_t> data;  // allocated at the first receive
  std::size_t begin = 0, end = 0;
  std::chrono::nanoseconds blockingTimeout{-1};  // the socket's receive time-out; -1: not set yet
};

// A connected socket; closes itself.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_), received_(std::move(o.received_)) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  receivedBytes& received() { return received_; }
  // Closes the descriptor and drops what it had received; returns the close error, if any.
  base::Error Close();

 private:
  int fd_ = -1;
  receivedBytes received_;
};

// The descriptor that Close may shut down from any thread. Its lock is never held across a blocking
// call, and a socket leaves the slot before its descriptor is closed, so a shutdown can never reach
// a descriptor number the process has reused.
class shutdownSlot {
 public:
  // Offers fd for shutdown; false once the connection has been closed for good.
  bool Publish(int fd);
  void Withdraw();
  // Marks the connection closed for good and shuts the offered socket down: a call blocked on it
  // returns at once.
  void ShutDownForGood();
  bool ClosedForGood();
  // An explicit connect opens the connection again.
  void Reopen();

 private:
  std::mutex m_;
  int fd_ = -1;
  bool closed_ = false;
};

struct idleTimerSlot {
  std::chrono::steady_clock::time_point due{};
  bool queued = false;
};

class tcpTransporter {
 public:
  std::string Address;
  std::chrono::nanoseconds Timeout{std::chrono::seconds(10)};      // 0 or less: no time-out
  std::chrono::nanoseconds IdleTimeout{std::chrono::seconds(60)};  // 0 or less: never closed for idleness
  LineLogger Logger;                                               // null: no trace lines
  int64_t ConnectionType = 0;
  std::atomic<uint8_t> LastPDUType{0};
  std::atomic<int64_t> PDULength{0};
  // Set before connecting: the PDU size the negotiation asks for. The COTP TPDU size asked for in the
  // connection request is the smallest that carries it.
  std::atomic<int64_t> RequestedPDULength{kRequestedPduLength};
  std::shared_ptr<ExchangeStats> Stats = std::make_shared<ExchangeStats>();  // replace before Connect only

  tcpTransporter() = default;
  tcpTransporter(const tcpTransporter&) = delete;
  tcpTransporter& operator=(const tcpTransporter&) = delete;
  virtual ~tcpTransporter() = default;

  // One exchange. A connection its idle timer closed is opened again first, within the exchange's
  // time-out. An exchange that fails once its request may have gone out closes the connection for
  // good: what arrives later could be taken for the answer to the next request.
  base::Result<base::Bytes> Send(const base::Bytes& request);
  base::Error Connect();
  // Closes the connection for good. A call blocked in an exchange on it fails at once: the socket is
  // shut down before the exchange lock is asked for, and when an exchange holds that lock, the
  // exchange closes the socket on its way out.
  base::Error Close();

  // Hands the transport an already connected socket, as a test or fuzzer playing the PLC over a
  // socket pair does. Any open socket is closed first.
  void AdoptSocketForTesting(int fd);

 protected:
  void setConnectionParameters(const std::string& address, uint16_t localTSAP, uint16_t remoteTSAP);
  std::weak_ptr<tcpTransporter> self_;
  base::Error paramsErr_;  // a rack or slot no TSAP can carry: Connect fails with it

 private:
  friend class idleTimerWheel;

  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  base::Error connect();
  // TCP connect (unless a socket is open), COTP connection request and PDU negotiation, under mu;
  // deadline gives each step its deadline. A failed set-up leaves no socket behind.
  base::Error setUp(const std::function<Deadline()>& deadline);
  base::Error tcpConnect(const Deadline& deadline);
  base::Error isoConnect(const Deadline& deadline);
  base::Error negotiatePduLength(const Deadline& deadline);
  // Starts an exchange under mu: notes the activity, re-arms the idle timer, returns the deadline.
  Deadline startExchange();
  base::Result<base::Bytes> exchange(const base::Bytes& request, const Deadline& deadline);
  // The PDU reference of the next job telegram.
  uint16_t nextPduReference();
  void startCloseTimer();
  void closeIdle();
  base::Error close();
  template <class... Args>
  void logf(std::string_view format, const Args&... args) {
    if (Logger) Logger(base::Sprintf(format, args...));
  }

  std::mutex mu;
  Socket conn;
  shutdownSlot shutdown_;
  bool reopenable_ = false;      // closed by the idle timer, not by a failure or Close
  uint16_t pduReference_ = 0x0400;  // the setup telegram's own reference; jobs count on from it
  idleTimerSlot closeTimer;  // guarded by the shared timer's own lock
  std::chrono::steady_clock::time_point lastActivity{};
  uint16_t localTSAP = 0;  // what the connection request names this client and the PLC's CPU by
  uint16_t remoteTSAP = 0;
};

// The handler the rest of the system holds for one PLC, shared by reference.
class TCPClientHandler final : public ClientHandler, public tcpPackager, public tcpTransporter {
 public:
  base::Result<base::Bytes> Send(const base::Bytes& request) override { return tcpTransporter::Send(request); }
  base::Error Verify(const base::Bytes& request, const base::Bytes& answer) override {
    return tcpPackager::Verify(request, answer);
  }
  int64_t PduLength() const override { return PDULength.load(); }
  int64_t RequestedPduLength() const override { return RequestedPDULength.load(); }

 private:
  friend std::shared_ptr<TCPClientHandler> NewTCPClientHandler(const std::string&, int64_t, int64_t);
  friend std::shared_ptr<TCPClientHandler> NewTCPClientHandler(const std::string&, const Tsaps&);
  TCPClientHandler() = default;
};

// A handler for the PLC at address (host or host:port; port 102 when none is given) in the given
// rack and slot: local TSAP 0x0100, remote TSAP 0x0100 + rack × 32 + slot.
std::shared_ptr<TCPClientHandler> NewTCPClientHandler(const std::string& address, int64_t rack, int64_t slot);
// A handler that names these TSAPs in its connection request (another connection type, or a
// device configured with TSAPs of its own).
std::shared_ptr<TCPClientHandler> NewTCPClientHandler(const std::string& address, const Tsaps& tsaps);

// Go's text of a duration, such as 1m0.5s or 250ms.
std::string goDuration(std::chrono::nanoseconds d);

}  // namespace s7
