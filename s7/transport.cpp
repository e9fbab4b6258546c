#include "s7/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/local_time.h"
#include "s7/address.h"
#include "s7/errors.h"
#include "s7/idle_timer.h"
#include "s7/requests.h"
#include "s7/telegrams.h"

namespace s7 {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr const char* kEOF = "EOF";
constexpr const char* kUnexpectedEOF = "unexpected EOF";

std::string sysText(int err) { return std::strerror(err); }

// Records one exchange in the stats when it goes out of scope; failed unless told otherwise.
struct exchangeTiming {
  ExchangeStats& stats;
  Clock::time_point started = Clock::now();
  bool failed = true;
  ~exchangeTiming() { stats.Record(Clock::now() - started, failed); }
};

// Milliseconds poll may wait before the deadline; -1 without one, 0 once it has passed.
int pollWait(const Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes. Empty error: ready.
base::Error waitFor(int fd, short events, const Deadline& deadline, const std::string& op) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int wait = pollWait(deadline);
    const int r = ::poll(&p, 1, wait);
    if (r > 0) return {};
    if (r == 0) {
      if (wait != 0 && deadline && Clock::now() < *deadline) continue;
      return base::Error(op + kIoTimeout, base::ErrorKind::kTimeout);
    }
    if (errno == EINTR) continue;
    return base::Error(op + sysText(errno), base::ErrorKind::kClosed);
  }
}

// The socket calls try first and wait with poll() only when the socket is not ready, so that an
// exchange costs few system calls; every wait honours the exchange's absolute deadline.
base::Error writeAll(int fd, const base::Bytes& data, const Deadline& deadline, const std::string& address) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    const std::string op = "write tcp " + address + ": ";
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error(op + sysText(errno), base::ErrorKind::kClosed);
    if (auto err = waitFor(fd, POLLOUT, deadline, op)) return err;
  }
  return {};
}

constexpr std::size_t kReceiveBufferSize = 1024;  // two of the largest telegrams

// Reads exactly n bytes into out, first from what the socket has already received. block: the
// first receive may wait in the kernel, for the socket's receive time-out, instead of polling.
base::Error readFull(Socket& s, uint8_t* out, std::size_t n, const Deadline& deadline, const std::string& address,
                     bool block = false) {
  receivedBytes& in = s.received();
  if (in.data.empty()) in.data.resize(kReceiveBufferSize);
  std::size_t done = 0;
  bool wait = false;
  while (done < n) {
    if (in.begin < in.end) {
      const std::size_t take = std::min(n - done, in.end - in.begin);
      std::memcpy(out + done, in.data.data() + in.begin, take);
      in.begin += take;
      done += take;
      continue;
    }
    in.begin = in.end = 0;
    if (wait) {
      if (auto err = waitFor(s.fd(), POLLIN, deadline, "read tcp " + address + ": ")) return err;
    }
    const ssize_t r = ::recv(s.fd(), in.data.data(), in.data.size(), block ? 0 : MSG_DONTWAIT);
    block = false;
    if (r == 0) return base::Error(done == 0 ? kEOF : kUnexpectedEOF, base::ErrorKind::kClosed);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error("read tcp " + address + ": " + sysText(errno), base::ErrorKind::kClosed);
      wait = true;
      continue;
    }
    in.end = static_cast<std::size_t>(r);
  }
  return {};
}

// Whether the answer's first receive may block in the kernel rather than poll: only while the
// socket's receive time-out (the exchange's time-out) ends within a millisecond of the exchange's
// deadline, which holds unless sending the request took that long.
bool mayBlockForAnswer(Socket& s, std::chrono::nanoseconds timeout, Clock::time_point started) {
  receivedBytes& in = s.received();
  const auto wanted = timeout.count() > 0 ? timeout : std::chrono::nanoseconds(0);  // 0: no time-out
  if (in.blockingTimeout != wanted) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wanted);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(secs.count());
    tv.tv_usec = static_cast<suseconds_t>(std::chrono::ceil<std::chrono::microseconds>(wanted - secs).count());
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    in.blockingTimeout = wanted;
  }
  return wanted.count() == 0 || Clock::now() - started <= std::chrono::milliseconds(1);
}

// One line in the process-wide default log (standard error, date and time first). Required there,
// apart from the host's logger, for a failed header read.
void defaultLog(const std::string& line) {
  std::fprintf(stderr, "%s %s\n", base::LocalTimeText(base::TimeLayout::kSlashDateTime).c_str(), line.c_str());
}

// Connects to address before the deadline. Each socket is offered to slot while it connects, so
// that a Close can cut the wait short.
base::Result<Socket> dial(const std::string& address, const std::optional<Clock::time_point>& deadline,
                          shutdownSlot& slot) {
  const std::string op = "dial tcp " + address + ": ";
  auto split = SplitIsoAddress(address);
  if (!split.ok()) return split.error();
  const std::string& host = split->host;
  const std::string port = std::to_string(split->port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return base::Error(op + "lookup " + host + ": " + ::gai_strerror(rc), base::ErrorKind::kClosed);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);

  base::Error last(op + "no address", base::ErrorKind::kClosed);
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!s) {
      last = base::Error(op + "socket: " + sysText(errno), base::ErrorKind::kClosed);
      continue;
    }
    if (!slot.Publish(s.fd())) return base::Error(kConnNil, base::ErrorKind::kClosed);
    struct withdrawn {  // leaves the slot before s closes its descriptor
      shutdownSlot& slot;
      ~withdrawn() { slot.Withdraw(); }
    } offered{slot};
    if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = base::Error(op + "connect: " + sysText(errno), base::ErrorKind::kClosed);
        continue;
      }
      if (auto err = waitFor(s.fd(), POLLOUT, deadline, op)) {
        last = err;
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr != 0) {
        last = base::Error(op + "connect: " + sysText(soerr), base::ErrorKind::kClosed);
        continue;
      }
    }
    const int flags = ::fcntl(s.fd(), F_GETFL);
    if (flags >= 0) ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }
  return last;
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    received_ = std::move(o.received_);
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { Close(); }

base::Error Socket::Close() {
  received_ = receivedBytes{};
  if (fd_ < 0) return {};
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return base::Error("close: " + sysText(errno));
  return {};
}

bool shutdownSlot::Publish(int fd) {
  std::lock_guard<std::mutex> lock(m_);
  if (closed_) return false;
  fd_ = fd;
  return true;
}

void shutdownSlot::Withdraw() {
  std::lock_guard<std::mutex> lock(m_);
  fd_ = -1;
}

void shutdownSlot::ShutDownForGood() {
  std::lock_guard<std::mutex> lock(m_);
  closed_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool shutdownSlot::ClosedForGood() {
  std::lock_guard<std::mutex> lock(m_);
  return closed_;
}

void shutdownSlot::Reopen() {
  std::lock_guard<std::mutex> lock(m_);
  closed_ = false;
}

base::Error tcpPackager::Verify(const base::Bytes&, const base::Bytes&) const { return {}; }

std::shared_ptr<TCPClientHandler> NewTCPClientHandler(const std::string& address, const Tsaps& tsaps) {
  std::shared_ptr<TCPClientHandler> h(new TCPClientHandler());
  h->Address = address;
  h->Timeout = std::chrono::seconds(10);
  h->IdleTimeout = std::chrono::seconds(60);
  h->ConnectionType = tsaps.remote >> 8;
  h->self_ = std::shared_ptr<tcpTransporter>(h, static_cast<tcpTransporter*>(h.get()));
  h->setConnectionParameters(address, tsaps.local, tsaps.remote);
  return h;
}

std::shared_ptr<TCPClientHandler> NewTCPClientHandler(const std::string& address, int64_t rack, int64_t slot) {
  auto h = NewTCPClientHandler(address, Tsaps{kDefaultLocalTsap, RackSlotTsap(ConnectionType::kPg, rack, slot)});
  // A rack or slot beyond its bits would select another CPU; such a handler never connects.
  h->paramsErr_ = CheckRackSlot(rack, slot);
  return h;
}

void tcpTransporter::setConnectionParameters(const std::string& address, uint16_t local, uint16_t remote) {
  Address = WithIsoPort(address);
  localTSAP = local;
  remoteTSAP = remote;
}

base::Error tcpTransporter::Connect() { return connect(); }

base::Error tcpTransporter::connect() {
  if (paramsErr_) return paramsErr_;
  shutdown_.Reopen();
  std::lock_guard<std::mutex> lock(mu);
  reopenable_ = false;
  // Each step has the whole time-out, as each is an exchange of its own.
  return setUp([this] { return startExchange(); });
}

base::Error tcpTransporter::setUp(const std::function<Deadline()>& deadline) {
  base::Error err;
  if (!conn) err = tcpConnect(deadline());
  if (!err) err = isoConnect(deadline());
  if (!err) err = negotiatePduLength(deadline());
  if (err) close();
  return err;
}

base::Error tcpTransporter::tcpConnect(const Deadline& deadline) {
  auto s = dial(Address, deadline, shutdown_);
  if (!s.ok()) return s.error();
  if (!shutdown_.Publish(s->fd())) return base::Error(kConnNil, base::ErrorKind::kClosed);  // closed while connecting
  conn = std::move(*s);
  return {};
}

void tcpTransporter::AdoptSocketForTesting(int fd) {
  shutdown_.Reopen();
  std::lock_guard<std::mutex> lock(mu);
  close();
  reopenable_ = false;
  shutdown_.Publish(fd);
  conn = Socket(fd);
}

base::Error tcpTransporter::isoConnect(const Deadline& deadline) {
  auto request = ConnectionRequest(TpduSizeCode(RequestedPDULength.load()), localTSAP, remoteTSAP);
  if (!request.ok()) return request.error();
  return JudgeConnectionConfirm(*request, exchange(*request, deadline));
}

base::Error tcpTransporter::negotiatePduLength(const Deadline& deadline) {
  auto request = SetupRequest(static_cast<uint16_t>(RequestedPDULength.load()));
  if (!request.ok()) return request.error();
  auto grant = JudgeSetupAnswer(exchange(*request, deadline));
  if (!grant.ok()) return grant.error();
  PDULength.store(grant->pdu);
  return {};
}

tcpTransporter::Deadline tcpTransporter::startExchange() {
  lastActivity = Clock::now();
  startCloseTimer();
  return Timeout.count() > 0 ? Deadline(lastActivity + Timeout) : std::nullopt;
}

uint16_t tcpTransporter::nextPduReference() { return pduReference_++; }

base::Result<base::Bytes> tcpTransporter::Send(const base::Bytes& request) {
  std::lock_guard<std::mutex> lock(mu);
  exchangeTiming timing{*Stats};
  const Deadline deadline = startExchange();
  if (shutdown_.ClosedForGood()) {  // a Close that found the lock taken left the socket to us
    reopenable_ = false;
    close();
  }
  if (!conn) {
    if (!reopenable_) return base::Error(kConnNil, base::ErrorKind::kClosed);
    // Its idle timer closed it: open it again, all steps within this exchange's time.
    reopenable_ = false;
    if (auto err = setUp([&deadline] { return deadline; })) return err;
  }
  auto answer = exchange(request, deadline);
  if (shutdown_.ClosedForGood()) close();  // Close came while this exchange held the lock
  timing.failed = !answer.ok();
  return answer;
}

base::Result<base::Bytes> tcpTransporter::exchange(const base::Bytes& request, const Deadline& deadline) {
  if (!conn) return base::Error(kConnNil, base::ErrorKind::kClosed);
  // Every failure from here on closes the socket: the request may be out, and its answer (or the
  // rest of one) would otherwise be read as the answer to the next request.
  struct closeUnlessDone {
    tcpTransporter& t;
    bool done = false;
    ~closeUnlessDone() {
      if (!done) t.close();
    }
  } onFailure{*this};

  const bool referenced = CarriesPduReference(request);
  base::Bytes stamped;
  if (referenced) {
    stamped = request;
    StampPduReference(stamped, nextPduReference());
  }
  const base::Bytes& out = referenced ? stamped : request;

  logf("s7: sending % x", out);
  if (auto err = writeAll(conn.fd(), out, deadline, Address)) return err;
  Stats->BytesSent.fetch_add(out.size(), std::memory_order_relaxed);

  // Until a PDU is granted, the answers are those of the set-up, well within what was asked for.
  const int64_t granted = PDULength.load();
  uint8_t header[kIsoHeaderSize];
  TpktFrame frame;
  bool block = mayBlockForAnswer(conn, Timeout, lastActivity);
  for (;;) {
    if (auto err = readFull(conn, header, kTpktHeaderSize, deadline, Address, block)) {
      defaultLog(base::Sprintf("%T %+v", err, err));
      return err;
    }
    block = false;
    frame = NextTpktFrame({header, kTpktHeaderSize}, granted > 0 ? granted : RequestedPDULength.load());
    if (frame.length != kIsoHeaderSize) break;
    // A bare COTP header ahead of the answer: read it away and wait for the real telegram.
    if (auto err = readFull(conn, header + kTpktHeaderSize, kIsoHeaderSize - kTpktHeaderSize, deadline, Address)) {
      return err;
    }
  }
  if (frame.kind == TpktFrame::Kind::kInvalid) return base::Error(kInvalidPdu, base::ErrorKind::kProtocol);

  // The COTP header and the rest of the telegram, in one read.
  base::Bytes answer(frame.length);
  std::memcpy(answer.data(), header, kTpktHeaderSize);
  if (auto err = readFull(conn, answer.data() + kTpktHeaderSize, answer.size() - kTpktHeaderSize, deadline,
                          Address)) {
    return err;
  }
  Stats->BytesReceived.fetch_add(answer.size(), std::memory_order_relaxed);
  LastPDUType.store(answer[5]);
  logf("s7: received % x\n", answer);
  if (referenced && PduReferenceOf(answer) != PduReferenceOf(out)) {
    return PduReferenceMismatch(PduReferenceOf(answer).value_or(0), *PduReferenceOf(out));
  }
  onFailure.done = true;
  return answer;
}

base::Error tcpTransporter::Close() {
  shutdown_.ShutDownForGood();
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return {};  // the holder fails on the shut socket and closes it itself
  reopenable_ = false;
  return close();
}

base::Error tcpTransporter::close() {
  shutdown_.Withdraw();
  return conn.Close();
}

void tcpTransporter::startCloseTimer() {
  if (IdleTimeout.count() <= 0) return;
  idleTimerWheel::Shared().Arm(*this, Clock::now() + IdleTimeout);
}

void tcpTransporter::closeIdle() {
  // Whoever holds the lock is an exchange (which has re-armed the timer), a connect or a close:
  // the connection is not idle then, and an idle close never cuts an exchange short.
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (shutdown_.ClosedForGood()) (void)close();  // a Close that found the lock taken left it to us
  if (IdleTimeout.count() <= 0) return;
  const auto idle = Clock::now() - lastActivity;
  if (idle >= IdleTimeout) {
    logf("s7: closing connection due to idle timeout: %v",
         goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(idle)));
    // Only a healthy connection comes back: one that failed stays gone.
    reopenable_ = static_cast<bool>(conn);
    (void)close();
  }
}

std::string goDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  auto fraction = [](uint64_t v, int digits) {
    std::string s;
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i) scale *= 10;
    s = std::to_string(v / scale);
    std::string frac = std::to_string(v % scale);
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) s += "." + frac;
    return s;
  };
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    if (u < 1'000) out = std::to_string(u) + "ns";
    else if (u < 1'000'000) out = fraction(u, 3) + "µs";
    else out = fraction(u, 6) + "ms";
  } else {
    const uint64_t secs = u / 1'000'000'000;
    out = fraction((secs % 60) * 1'000'000'000 + u % 1'000'000'000, 9) + "s";
    const uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace s7
