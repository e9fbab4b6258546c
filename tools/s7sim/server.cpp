// The server: its listener on the shared event loop, the connections it accepted, and the API a
// test drives from its own thread (which hands listener and connection work to the loop).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/sprintf.h"
#include "tools/s7sim/connection.h"

namespace s7sim {
namespace {

constexpr uint16_t kMinPdu = 40;
constexpr std::size_t kMaxDbSize = 0xFFFF;
// Out of descriptors, accepting would fail at once again and again: the listener rests this long.
constexpr std::chrono::milliseconds kAcceptPause{100};

std::string ErrnoText(const char* what) { return base::Sprintf("s7sim: %s: %s", what, std::strerror(errno)); }

}  // namespace

// The state behind a Server, and the handler the loop calls for its listener. Test threads take mu
// only to check the state and copy loop, then reach the listener and connections through Call, so
// those need no lock of their own.
struct Server::Impl final : EventLoop::Handler {
  explicit Impl(Options o) : options(std::move(o)), cpu(options) {}

  base::Error Open();
  void OnReady(uint32_t events) override;  // the listener: accept what is waiting
  void ApplyAcceptFault();
  void CloseListener();
  void Accept(int fd);

  // Must stay declared before cpu, which is constructed from it: members are initialised in order
  // of declaration.
  const Options options;
  Cpu cpu;
  FaultList faults;
  Recorder recorder;
  std::atomic<AcceptFault> accept_fault{AcceptFault::kNone};
  uint16_t port = 0;

  std::mutex mu;  // loop (set by Start, reset by Stop), started, stopped
  std::shared_ptr<EventLoop> loop;
  bool started = false, stopped = false;

  // Loop thread only (and Start before the loop knows this server).
  int listen_fd = -1;
  bool serving = false;
  std::optional<EventLoop::TimerId> accept_pause;
  // Keyed by the raw pointer because that is what a connection passes to its closing callback.
  std::unordered_map<Connection*, std::unique_ptr<Connection>> conns;
};

// Runs on the caller's thread in Start and on the loop thread when a refusal is lifted. It only
// binds and listens; the caller does the Watch. On failure listen_fd and port keep their values.
base::Error Server::Impl::Open() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1) {
    return base::Errorf("s7sim: host %s is not an IPv4 address", options.host);
  }
  // Non-blocking, since OnReady accepts until nothing is waiting and must not hang the shared
  // thread there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error(ErrnoText("socket"));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // The text is built before close, which could change errno.
    base::Error err(ErrnoText(base::Sprintf("listen on %s:%d", options.host, port).c_str()));
    ::close(fd);
    return err;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the system picks one. Keeping its choice makes a later Open bind the same port
  // again.
  port = ntohs(addr.sin_port);
  listen_fd = fd;
  return {};
}

void Server::Impl::OnReady(uint32_t) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      Accept(fd);
      continue;
    }
    // These concern one attempt only, so the next waiting connection gets its turn. An empty queue
    // falls through to the return.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // New connections wait in the system's backlog until the timer watches the listener again.
      loop->Unwatch(listen_fd);
      accept_pause = loop->At(EventLoop::Clock::now() + kAcceptPause, [this] {
        accept_pause.reset();
        if (listen_fd >= 0) loop->Watch(listen_fd, EPOLLIN, this);
      });
    }
    return;
  }
}

void Server::Impl::Accept(int fd) {
  recorder.Accepted();
  // A reset connection counts as accepted but gets no Connection object.
  if (accept_fault == AcceptFault::kReset) {
    // Lingering switched on with a time of 0 makes close drop the connection with RST instead of
    // the usual FIN.
    const linger reset{1, 0};  // close with RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const Connection::Context context{*loop, cpu, faults, recorder, options.delay};
  // The callback destroys the connection that calls it, so nothing of that object may be used
  // afterwards.
  auto conn = std::make_unique<Connection>(context, fd, [this](Connection* c) { conns.erase(c); });
  Connection* c = conn.get();
  // Stored before Start, so that a callback from inside Start would find its entry. The pointer
  // was taken earlier because the move empties conn.
  conns.emplace(c, std::move(conn));
  c->Start();
}

// Refusing means having no listener at all; clearing the fault listens on the same port again.
void Server::Impl::ApplyAcceptFault() {
  // Before Start has run its loop work, or after Stop, there is nothing to change; Start looks at
  // accept_fault itself.
  if (!serving) return;
  const bool refuse = accept_fault == AcceptFault::kRefuse;
  // Acts only on a difference, so setting the same fault twice does nothing. Open returns an empty
  // error on success, which is why its negation leads to the Watch.
  if (refuse && listen_fd >= 0) {
    CloseListener();
  } else if (!refuse && listen_fd < 0 && !Open()) {  // on failure connects keep being refused
    loop->Watch(listen_fd, EPOLLIN, this);
  }
}

void Server::Impl::CloseListener() {
  // A pause timer left armed would call back into this object, perhaps after Stop and destruction.
  if (accept_pause) loop->Cancel(*accept_pause);
  accept_pause.reset();
  if (listen_fd < 0) return;
  // Unwatch comes before close because the system may hand the number out again right after it.
  loop->Unwatch(listen_fd);
  ::close(listen_fd);
  listen_fd = -1;
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stop waits for the loop to drop its pointers into impl_, which is freed only afterwards.
Server::~Server() { Stop(); }

// Binding happens here under mu, so two concurrent calls cannot both open a listener and a bind
// error reaches the caller. A failed Start leaves started false and may be tried again; after Stop
// it stays true, so a server starts only once.
base::Error Server::Start() {
  Impl& m = *impl_;
  std::shared_ptr<EventLoop> loop;
  {
    std::lock_guard lock(m.mu);
    if (m.started) return base::Error("s7sim: already started");
    if (m.options.pdu < kMinPdu) return base::Errorf("s7sim: PDU size %d below %d", m.options.pdu, kMinPdu);
    if (m.options.maxJobs < 1) return base::Error("s7sim: maxJobs must be at least 1");
    for (const auto& [number, size] : m.options.dbs) {
      if (size > kMaxDbSize) return base::Errorf("s7sim: DB%d size %d above %d", number, size, kMaxDbSize);
    }
    m.port = m.options.port;
    if (base::Error err = m.Open()) return err;
    auto shared = EventLoop::Shared();
    if (!shared.ok()) {
      ::close(m.listen_fd);
      m.listen_fd = -1;
      return shared.error();
    }
    loop = m.loop = *shared;
    m.started = true;
  }
  // mu is released by now, so other threads are not held up while this waits for the loop.
  // Capturing m by reference works because Call returns after the work has run.
  loop->Call([&m] {
    m.serving = true;
    // A refusal set before Start was only stored. The port has been bound all the same, so it is
    // known and can be reopened later.
    if (m.accept_fault == AcceptFault::kRefuse) {
      m.CloseListener();
    } else {
      m.loop->Watch(m.listen_fd, EPOLLIN, &m);
    }
  });
  return {};
}

void Server::Stop() {
  Impl& m = *impl_;
  std::shared_ptr<EventLoop> loop;
  {
    std::lock_guard lock(m.mu);
    if (!m.started || m.stopped) return;
    // Set before the work is handed over: later calls to SetAcceptFault or DropConnections return
    // early.
    m.stopped = true;
    loop = m.loop;
  }
  loop->Call([&m] {
    // An ApplyAcceptFault queued behind this work sees false and does not reopen the listener.
    m.serving = false;
    m.CloseListener();
    m.conns.clear();
  });
  std::lock_guard lock(m.mu);
  // The local loop still holds a reference and is destroyed after the lock is released. If this
  // was the last user, ending and joining the thread thus happens without mu.
  m.loop.reset();
}

uint16_t Server::Port() const { return impl_->port; }

std::string Server::Address() const { return base::Sprintf("%s:%d", impl_->options.host, impl_->port); }

// Memory and CPU state calls go straight to cpu on the caller's thread, so they work before Start
// as well.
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

int Server::AddFault(const Fault& fault) { return impl_->faults.Add(fault); }
void Server::RemoveFault(int id) { impl_->faults.Remove(id); }

void Server::SetAcceptFault(AcceptFault fault) {
  Impl& m = *impl_;
  // Stored even when the server is not running, for Start to find. The loop reads the value when
  // its work runs, so of two quick changes the later one decides.
  m.accept_fault = fault;
  std::shared_ptr<EventLoop> loop;
  {
    std::lock_guard lock(m.mu);
    if (!m.started || m.stopped) return;
    loop = m.loop;
  }
  loop->Call([&m] { m.ApplyAcceptFault(); });
}

void Server::ClearFaults() {
  impl_->faults.Clear();
  impl_->cpu.ClearReturnCodes();
  // Last, since it may wait for the loop; on return the listener has been reopened if that was
  // possible.
  SetAcceptFault(AcceptFault::kNone);
}

Stats Server::GetStats() const { return impl_->recorder.Snapshot(); }
std::vector<base::Bytes> Server::Requests() const { return impl_->recorder.Requests(); }
void Server::ClearRequests() { impl_->recorder.ClearRequests(); }

void Server::DropConnections() {
  Impl& m = *impl_;
  std::shared_ptr<EventLoop> loop;
  {
    std::lock_guard lock(m.mu);
    if (!m.started || m.stopped) return;
    loop = m.loop;
  }
  // The connections are destroyed on the loop thread, where they are used. The listener stays, so
  // clients can connect again.
  loop->Call([&m] { m.conns.clear(); });
}

}  // namespace s7sim
