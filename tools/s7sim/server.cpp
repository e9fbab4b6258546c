// Sockets, threads and fault injection around the CPU: one accept thread, one thread per
// connection. A connection thread reads one telegram, lets the CPU answer it, and passes the
// answer through the first matching fault on its way out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <optional>
#include <thread>

#include "base/sprintf.h"
#include "tools/s7sim/cpu.h"

namespace s7sim {
namespace {

constexpr std::size_t kTpktHeaderSize = 4;
constexpr std::size_t kMinTelegram = 7;  // TPKT + the shortest COTP header we accept
constexpr std::size_t kRequestLogSize = 1024;
constexpr uint16_t kMinPdu = 40;
constexpr std::size_t kMaxDbSize = 0xFFFF;
const uint8_t kBareTpkt[] = {0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x00};

bool RecvAll(int fd, uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool SendAll(int fd, const uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::string ErrnoText(const char* what) { return base::Sprintf("s7sim: %s: %s", what, std::strerror(errno)); }

}  // namespace

struct Server::Impl {
  struct Conn {
    int fd = -1;  // closed by its own thread, under conns_mu
    bool dropped = false;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  struct FaultSlot {
    int id;
    Fault fault;
  };

  explicit Impl(Options o) : options(std::move(o)), cpu(options) {}

  base::Error Open();
  void AcceptLoop();
  void Serve(Conn* c);
  std::optional<Fault> TakeFault(Exchange kind);
  bool Wait(Conn* c, std::chrono::milliseconds d);
  void Log(const std::vector<uint8_t>& telegram);
  void Count(Exchange kind);
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_fd, &one, sizeof one);
  }
  void ReapLocked() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  const Options options;
  Cpu cpu;
  uint16_t port = 0;

  // Listener, owned by the accept thread once it runs; others ask through listen_request.
  std::mutex listen_mu;
  std::condition_variable listen_cv;
  int listen_fd = -1;
  int wake_fd = -1;
  uint64_t listen_request = 0, listen_done = 0;
  std::atomic<AcceptFault> accept_fault{AcceptFault::kNone};
  bool started = false, stopping = false;
  std::thread acceptor;

  std::mutex conns_mu;  // conns, each Conn's fd and dropped flag
  std::condition_variable conns_cv;
  std::list<std::unique_ptr<Conn>> conns;
  std::atomic<bool> stop_flag{false};

  std::mutex faults_mu;
  std::vector<FaultSlot> faults;
  int next_fault_id = 1;

  std::mutex log_mu;
  std::vector<std::vector<uint8_t>> log;  // ring of kRequestLogSize slots
  std::size_t log_next = 0, log_count = 0;

  std::atomic<uint64_t> accepted{0}, open{0}, telegrams{0};
  std::atomic<uint64_t> by_kind[7] = {};
};

base::Error Server::Impl::Open() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1) {
    return base::Errorf("s7sim: host %s is not an IPv4 address", options.host);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(ErrnoText("socket"));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    base::Error err(ErrnoText(base::Sprintf("listen on %s:%d", options.host, port).c_str()));
    ::close(fd);
    return err;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  listen_fd = fd;
  return {};
}

void Server::Impl::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard lock(listen_mu);
      fds[1].fd = listen_fd;
    }
    if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(wake_fd, &n, sizeof n);
      std::lock_guard lock(listen_mu);
      if (stopping) break;
      // Refusing means having no listener at all; clearing the fault listens on the same port again.
      const bool refuse = accept_fault == AcceptFault::kRefuse;
      if (refuse && listen_fd >= 0) {
        ::close(listen_fd);
        listen_fd = -1;
      } else if (!refuse && listen_fd < 0) {
        Open();  // on failure connects keep being refused, as with the fault
      }
      listen_done = listen_request;
      listen_cv.notify_all();
      continue;
    }
    if (fds[1].fd < 0 || !(fds[1].revents & POLLIN)) continue;
    const int fd = ::accept4(fds[1].fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted;
    if (accept_fault == AcceptFault::kReset) {
      const linger reset{1, 0};  // close with RST
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(conns_mu);
    ReapLocked();
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    Conn* c = conn.get();
    ++open;
    conns.push_back(std::move(conn));
    c->thread = std::thread([this, c] { Serve(c); });
  }
  std::lock_guard lock(listen_mu);
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
  listen_cv.notify_all();
}

void Server::Impl::Serve(Conn* c) {
  Session session;
  std::vector<uint8_t> telegram;
  const int fd = c->fd;
  for (;;) {
    uint8_t head[kTpktHeaderSize];
    if (!RecvAll(fd, head, sizeof head) || head[0] != 0x03) break;
    const std::size_t len = static_cast<std::size_t>(head[2] << 8 | head[3]);
    if (len < kMinTelegram) break;
    telegram.assign(head, head + sizeof head);
    telegram.resize(len);
    if (!RecvAll(fd, telegram.data() + kTpktHeaderSize, len - kTpktHeaderSize)) break;
    ++telegrams;
    Log(telegram);

    Reply reply = cpu.Handle(telegram, session);
    if (reply.close) break;
    if (reply.answer.empty()) continue;
    Count(reply.kind);
    if (reply.kind != Exchange::kCotp && options.delay.count() > 0 && !Wait(c, options.delay)) break;
    std::vector<uint8_t>& out = reply.answer;
    const std::optional<Fault> fault = TakeFault(reply.kind);
    if (!fault) {
      if (!SendAll(fd, out.data(), out.size())) break;
      continue;
    }
    if (fault->delay.count() > 0 && !Wait(c, fault->delay)) break;
    if (fault->answer == Answer::kSilence) continue;
    if (fault->answer == Answer::kDrop) break;
    if (fault->leading_tpkt7 && !SendAll(fd, kBareTpkt, sizeof kBareTpkt)) break;
    switch (fault->answer) {
      case Answer::kDropMidAnswer:
        SendAll(fd, out.data(), out.size() / 2);
        out.clear();
        break;
      case Answer::kShort: {
        const std::size_t keep = fault->short_length ? fault->short_length : out.size() - 1;
        out.resize(std::min(keep, out.size()));
        if (out.size() >= kTpktHeaderSize) {
          out[2] = static_cast<uint8_t>(out.size() >> 8);
          out[3] = static_cast<uint8_t>(out.size());
        }
        break;
      }
      case Answer::kGarbage:
        out.assign(16, 0xA5);
        break;
      case Answer::kCustom:
        out = fault->custom;
        break;
      case Answer::kWrongCotp:
        if (out.size() > 5) out[5] = 0xE0;
        break;
      case Answer::kRefusePdu:
        if (out.size() > 18) out[17] = 0x81, out[18] = 0x04;
        break;
      case Answer::kZeroPdu:
        if (out.size() > 26) out[25] = out[26] = 0;
        break;
      case Answer::kErrorCode: {
        const std::size_t at = out.size() > 8 && out[8] == 0x07 ? 27 : 17;  // user data or job ack
        if (out.size() > at + 1) {
          out[at] = static_cast<uint8_t>(fault->error >> 8);
          out[at + 1] = static_cast<uint8_t>(fault->error);
        }
        break;
      }
      default:
        break;
    }
    if (fault->answer == Answer::kDropMidAnswer) break;
    if (!out.empty() && !SendAll(fd, out.data(), out.size())) break;
  }
  std::lock_guard lock(conns_mu);
  ::close(c->fd);
  c->fd = -1;
  --open;
  c->done = true;
}

// The first fault (in the order added) whose exchange matches decides; it may still be skipping.
std::optional<Fault> Server::Impl::TakeFault(Exchange kind) {
  std::lock_guard lock(faults_mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    Fault& f = it->fault;
    if (f.on != Exchange::kAny && f.on != kind) continue;
    if (f.skip > 0) {
      --f.skip;
      return std::nullopt;
    }
    Fault taken = f;
    if (f.times > 0 && --f.times == 0) faults.erase(it);
    return taken;
  }
  return std::nullopt;
}

// Sleeps for a fault's delay; false when the server stops or the connection is dropped meanwhile.
bool Server::Impl::Wait(Conn* c, std::chrono::milliseconds d) {
  std::unique_lock lock(conns_mu);
  return !conns_cv.wait_for(lock, d, [&] { return stop_flag.load() || c->dropped; });
}

void Server::Impl::Log(const std::vector<uint8_t>& telegram) {
  std::lock_guard lock(log_mu);
  if (log.size() < kRequestLogSize) log.resize(kRequestLogSize);
  log[log_next].assign(telegram.begin(), telegram.end());
  log_next = (log_next + 1) % kRequestLogSize;
  log_count = std::min(log_count + 1, kRequestLogSize);
}

void Server::Impl::Count(Exchange kind) { ++by_kind[static_cast<int>(kind)]; }

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { Stop(); }

base::Error Server::Start() {
  if (base::Error err = StartListening()) return err;
  if (impl_->accept_fault == AcceptFault::kRefuse) SetAcceptFault(AcceptFault::kRefuse);
  return {};
}

base::Error Server::StartListening() {
  Impl& m = *impl_;
  std::lock_guard lock(m.listen_mu);
  if (m.started) return base::Error("s7sim: already started");
  if (m.options.pdu < kMinPdu) return base::Errorf("s7sim: PDU size %d below %d", m.options.pdu, kMinPdu);
  for (const auto& [number, size] : m.options.dbs) {
    if (size > kMaxDbSize) return base::Errorf("s7sim: DB%d size %d above %d", number, size, kMaxDbSize);
  }
  m.port = m.options.port;
  if (base::Error err = m.Open()) return err;
  m.wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (m.wake_fd < 0) {
    ::close(m.listen_fd);
    m.listen_fd = -1;
    return base::Error(ErrnoText("eventfd"));
  }
  m.started = true;
  m.acceptor = std::thread([&m] { m.AcceptLoop(); });
  return {};
}

void Server::Stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.listen_mu);
    if (!m.started || m.stopping) return;
    m.stopping = true;
  }
  m.stop_flag = true;
  m.Wake();
  m.acceptor.join();
  std::list<std::unique_ptr<Impl::Conn>> conns;
  {
    std::lock_guard lock(m.conns_mu);
    for (auto& c : m.conns) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      c->dropped = true;
    }
    conns.swap(m.conns);
  }
  m.conns_cv.notify_all();
  for (auto& c : conns) c->thread.join();
  ::close(m.wake_fd);
  m.wake_fd = -1;
}

uint16_t Server::Port() const { return impl_->port; }

std::string Server::Address() const { return base::Sprintf("%s:%d", impl_->options.host, impl_->port); }

base::Error Server::Write(Area area, uint16_t db, std::size_t offset, std::span<const uint8_t> data) {
  return impl_->cpu.Write(area, db, offset, data);
}

base::Result<base::Bytes> Server::Read(Area area, uint16_t db, std::size_t offset, std::size_t size) const {
  return impl_->cpu.Read(area, db, offset, size);
}

base::Error Server::SetDB(uint16_t number, std::size_t size) { return impl_->cpu.SetDB(number, size); }
void Server::RemoveDB(uint16_t number) { impl_->cpu.RemoveDB(number); }
bool Server::Running() const { return impl_->cpu.Running(); }
void Server::SetRunning(bool running) { impl_->cpu.SetRunning(running); }
std::chrono::system_clock::time_point Server::Clock() const { return impl_->cpu.Clock(); }
void Server::SetClock(std::chrono::system_clock::time_point t) { impl_->cpu.SetClock(t); }
void Server::AddReturnCode(const ReturnCode& rc) { impl_->cpu.AddReturnCode(rc); }

int Server::AddFault(const Fault& fault) {
  Impl& m = *impl_;
  std::lock_guard lock(m.faults_mu);
  const int id = m.next_fault_id++;
  m.faults.push_back({id, fault});
  return id;
}

void Server::RemoveFault(int id) {
  Impl& m = *impl_;
  std::lock_guard lock(m.faults_mu);
  std::erase_if(m.faults, [id](const Impl::FaultSlot& s) { return s.id == id; });
}

void Server::SetAcceptFault(AcceptFault fault) {
  Impl& m = *impl_;
  std::unique_lock lock(m.listen_mu);
  m.accept_fault = fault;
  if (!m.started || m.stopping) return;
  const uint64_t request = ++m.listen_request;
  m.Wake();
  m.listen_cv.wait(lock, [&] { return m.listen_done >= request || m.stopping; });
}

void Server::ClearFaults() {
  {
    std::lock_guard lock(impl_->faults_mu);
    impl_->faults.clear();
  }
  impl_->cpu.ClearReturnCodes();
  SetAcceptFault(AcceptFault::kNone);
}

Stats Server::GetStats() const {
  const Impl& m = *impl_;
  Stats s;
  s.accepted = m.accepted;
  s.open = m.open;
  s.telegrams = m.telegrams;
  s.cotp = m.by_kind[static_cast<int>(Exchange::kCotp)];
  s.setup = m.by_kind[static_cast<int>(Exchange::kSetup)];
  s.reads = m.by_kind[static_cast<int>(Exchange::kRead)];
  s.writes = m.by_kind[static_cast<int>(Exchange::kWrite)];
  s.user_data = m.by_kind[static_cast<int>(Exchange::kUserData)];
  s.control = m.by_kind[static_cast<int>(Exchange::kControl)];
  return s;
}

std::vector<base::Bytes> Server::Requests() const {
  Impl& m = *impl_;
  std::lock_guard lock(m.log_mu);
  std::vector<base::Bytes> out;
  const std::size_t first = (m.log_next + kRequestLogSize - m.log_count) % kRequestLogSize;
  for (std::size_t k = 0; k < m.log_count; ++k) out.push_back(m.log[(first + k) % kRequestLogSize]);
  return out;
}

void Server::ClearRequests() {
  Impl& m = *impl_;
  std::lock_guard lock(m.log_mu);
  m.log_count = 0;
}

void Server::DropConnections() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.conns_mu);
    for (auto& c : m.conns) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      c->dropped = true;
    }
  }
  m.conns_cv.notify_all();
}

}  // namespace s7sim
