/*
 * Starts real brokers and other programs as child processes and puts a cuttable TCP relay before a
 * broker, so tests can break a live connection and watch what the client does. Waiting on sockets,
 * child exits and published counts is done by polling through Eventually, while Counter and
 * Relay::Cut sleep on condition variables. Messages arrive on the client's side through a handler
 * that fills shared state, and a publishing thread feeds the other side. Failures in setting up
 * are reported as non-fatal test failures, so callers must still look at what is returned.
 */
#include "tests/mq/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "sdk/metrics/registry.h"

namespace mqtest {

int64_t PortFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name
                  << " is not set: these tests need the real brokers. Run scripts/brokers start, then "
                     "source build-brokers/env (scripts/test does both).";
    return 0;
  }
  // The end pointer catches trailing text: "1883x" stops at the x and is refused. A number too
  // large for long comes back as the largest long and fails the range check.
  char* end = nullptr;
  long port = std::strtol(v, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) {
    ADD_FAILURE() << name << "=" << v << " is not a port";
    return 0;
  }
  return port;
}

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

// Binding port 0 makes the kernel pick an unused port, which getsockname then reads back. The port
// is not held after close.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Picks below the range the kernel hands to outgoing connections, so a port stays usable while its
// server is down for a restart. With the usual low end of 32768 the candidates are 10000 to 32767;
// with 1024 they are 512 to 1023. Each candidate is tried with a bind.
int LastingPort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> candidates(std::min(10000, low / 2), low - 1);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = candidates(random);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  return FreePort();
}

// True as soon as the TCP handshake completes, which says nothing about the protocol above it. The
// server sees a connection that closes without sending a byte.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

Process::~Process() {
  // SIGKILL cannot be caught or ignored, so the blocking wait in Stop comes to an end.
  if (pid_ > 0) Stop(SIGKILL);
  if (out_ >= 0) close(out_);
}

bool Process::Start(const std::vector<std::string>& argv) {
  int pipefd[2];
  // Both ends are close-on-exec so that no other child inherits them. The dup2 copy on the child's
  // standard output does not carry the flag and survives the exec.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(pipefd[1], STDOUT_FILENO);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, STDIN_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec failed. _exit skips the exit handlers and buffers copied from the
    // test process. Start has already returned true by then, so the failure shows only as a child
    // that is gone.
    _exit(127);
  }
  // The parent gives up its write end, otherwise reading would never reach end of file after the
  // child exits.
  close(pipefd[1]);
  pid_ = pid;
  out_ = pipefd[0];
  fcntl(out_, F_SETFL, O_NONBLOCK);
  return true;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // A successful waitpid also reaps the child. Its pid may then be reused, so it is forgotten at
  // once and a later Stop or Signal cannot hit a stranger.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Blocks until the child is gone, without a time limit, so the signal must be one that ends it.
void Process::Stop(int sig) {
  if (pid_ <= 0) return;
  kill(pid_, sig);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void Process::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

bool Process::WaitExit(std::chrono::milliseconds limit) {
  return Eventually([&] { return !Running(); }, limit, std::chrono::milliseconds(20));
}

// Drains what the pipe holds now and returns everything gathered since the start, not just the new
// part. The read end is non-blocking: an empty pipe ends the loop just as end of file does.
std::string Process::Output() {
  if (out_ < 0) return output_;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return output_;
}

bool Serve(Process& process, const std::vector<std::string>& argv, int port) {
  if (!process.Start(argv)) {
    ADD_FAILURE() << "cannot run " << argv[0];
    return false;
  }
  if (!Eventually([&] { return Accepts(port); }, std::chrono::seconds(10), std::chrono::milliseconds(20))) {
    ADD_FAILURE() << argv[0] << " does not accept connections on 127.0.0.1:" << port;
    return false;
  }
  return true;
}

// The port is chosen once, so a broker stopped and started again is found at the same address.
Mosquitto::Mosquitto(std::string dir, std::string listenerOptions, Sessions sessions)
    : dir_(std::move(dir)), listenerOptions_(std::move(listenerOptions)), sessions_(sessions), port_(LastingPort()) {}

bool Mosquitto::Start() {
  mkdir(dir_.c_str(), 0755);
  // Started as root, mosquitto drops to its own user, which must be able to write the sessions.
  if (sessions_ == Sessions::kKept) chmod(dir_.c_str(), 0777);
  std::string conf = dir_ + "/mosquitto.conf";
  std::string persistence = sessions_ == Sessions::kKept
                                ? "persistence true\npersistence_location " + dir_ +
                                      "/\n# Everything queued for an absent subscriber, however much.\n"
                                      "max_queued_messages 0\n"
                                : "persistence false\n";
  // The temporary stream is flushed and closed at the end of this statement, before mosquitto
  // reads the file.
  std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                       << listenerOptions_ << "\nallow_anonymous true\n"
                       << persistence << "log_type error\nlog_type warning\n";
  return Serve(process_, {"mosquitto", "-c", conf}, port_);
}

// On SIGTERM mosquitto shuts down in order and saves its persistent sessions, which SIGKILL would
// prevent.
void Mosquitto::Stop() { process_.Stop(SIGTERM); }

struct Relay::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cut = false;
  bool isCut = false;  // the relay thread has closed everything
  bool stop = false;
};

namespace {

// Moves what is readable on `from` to `to`; false once either side is gone.
bool Forward(int from, int to) {
  char buf[16384];
  ssize_t n = read(from, buf, sizeof buf);
  // A read of 0 means the peer closed. A short write counts as a broken side too, because the rest
  // is not kept for a later try.
  return n > 0 && write(to, buf, static_cast<size_t>(n)) == n;
}

}  // namespace

Relay::Relay(int brokerPort) : port_(FreePort()), state_(std::make_shared<State>()) {
  thread_ = std::thread([this, brokerPort] { run(brokerPort); });
  // Waits until the relay thread has bound its listener, so a client can connect right after
  // construction.
  Eventually([&] { return Accepts(port_); }, std::chrono::seconds(5), std::chrono::milliseconds(10));
}

void Relay::run(int brokerPort) {
  int listener = -1;
  std::vector<std::pair<int, int>> pairs;  // client side, broker side
  auto dropAll = [&] {
    for (auto [c, b] : pairs) {
      close(c);
      close(b);
    }
    pairs.clear();
  };
  for (;;) {
    bool cut = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->stop) break;
      cut = state_->cut;
    }
    if (cut) {
      dropAll();
      // Closing the listener as well makes new connects fail during a cut, rather than queue up in
      // the backlog.
      if (listener >= 0) close(listener);
      listener = -1;
      std::lock_guard lock(state_->mu);
      state_->isCut = true;
      state_->cv.notify_all();
    } else if (listener < 0) {
      // Close-on-exec: a child the test starts must not keep a cut connection open.
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      // Connections closed by a cut can linger in TIME_WAIT on this port and would otherwise block
      // the new bind.
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a = Loopback(port_);
      if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 16) != 0) {
        close(listener);
        listener = -1;
      }
    }
    // Pair p sits at 2p and 2p + 1 and the listener comes last: two pairs fill 0 to 3, the
    // listener is 4. The lookups below depend on this order.
    std::vector<pollfd> fds;
    for (auto [c, b] : pairs) {
      fds.push_back({c, POLLIN, 0});
      fds.push_back({b, POLLIN, 0});
    }
    if (listener >= 0) fds.push_back({listener, POLLIN, 0});
    // The timeout bounds how long an idle relay takes to notice a stop or a cut. With no
    // descriptors, as during a cut, this is just a 20 ms sleep.
    poll(fds.data(), fds.size(), 20);
    std::vector<std::pair<int, int>> kept;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      auto [c, b] = pairs[p];
      // Hang-ups and errors set revents too and go through Forward, whose read then fails or
      // returns 0 and ends the pair.
      bool ok = (fds[2 * p].revents == 0 || Forward(c, b)) && (fds[2 * p + 1].revents == 0 || Forward(b, c));
      if (ok) {
        kept.emplace_back(c, b);
      } else {
        close(c);
        close(b);
      }
    }
    pairs = std::move(kept);
    // Accepting comes after the pairs are served, since a pair added earlier would have no entry
    // in fds.
    if (listener >= 0 && (fds.back().revents & POLLIN) != 0) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(brokerPort);
      if (c >= 0 && connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        pairs.emplace_back(c, b);
      } else {
        if (c >= 0) close(c);
        close(b);
      }
    }
  }
  dropAll();
  if (listener >= 0) close(listener);
}

Relay::~Relay() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  // The lock is released before the join, because the thread needs it to see the stop flag.
  thread_.join();
}

void Relay::Cut() {
  std::unique_lock lock(state_->mu);
  state_->cut = true;
  // Waits for the relay thread's word that the sockets are closed, not merely for the request to
  // be placed.
  state_->cv.wait(lock, [&] { return state_->isCut; });
}

// Returns before the port is open again: the relay thread binds it on a later round, so clients
// have to retry.
void Relay::Restore() {
  std::lock_guard lock(state_->mu);
  state_->cut = false;
  state_->isCut = false;
}

void Counter::Add(int n) {
  {
    std::lock_guard lock(mu_);
    value_ += n;
  }
  cv_.notify_all();
}

int Counter::Value() {
  std::lock_guard lock(mu_);
  return value_;
}

// Compares the total since construction, so it returns at once if n was reached before the call.
bool Counter::WaitAtLeast(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return value_ >= n; });
}

Connected::Connected(const sdk::conn::mq::Config& cfg) {
  auto r = sdk::conn::mq::NewMQ(cfg);
  if (!r.ok()) {
    ADD_FAILURE() << "NewMQ: " << r.error().Text();
    return;
  }
  client = *r;
}

Connected::~Connected() {
  // Cleanup is unset when NewMQ failed.
  if (client.Cleanup) client.Cleanup();
}

struct Inbox::State {
  std::mutex mu;
  std::vector<Received> got;
  Counter count;
};

Inbox::Inbox() : state_(std::make_shared<State>()) {}

sdk::conn::mq::Handler Inbox::handler() {
  // The handler holds its own reference to the state, so a message arriving after the Inbox is
  // destroyed still has somewhere to go.
  return [s = state_](const std::string& topic, const std::vector<std::string>& parts, const std::string& payload) {
    {
      std::lock_guard lock(s->mu);
      s->got.push_back({topic, parts, payload});
    }
    // Counted after the message is stored, so once WaitFor(3) succeeds, got() holds at least
    // three.
    s->count.Add();
  };
}

bool Inbox::WaitFor(int n, std::chrono::milliseconds limit) { return state_->count.WaitAtLeast(n, limit); }

std::vector<Received> Inbox::got() {
  std::lock_guard lock(state_->mu);
  return state_->got;
}

Publisher::Publisher(sdk::conn::mq::MQ& mq, Make make, int count)
    : thread_([this, &mq, make = std::move(make), count] {
        using Clock = std::chrono::steady_clock;
        // The thread keeps a reference to mq, which must outlive it. Failed publishes count in
        // published_ as well, and are listed by number, as in "3: " and the error text.
        for (int seq = 0; seq < count && !stop_; ++seq) {
          auto [topic, payload] = make(seq);
          const auto before = Clock::now();
          base::Error err = mq.Publish(sdk::ctx::Background(), topic, payload);
          longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - before));
          if (err) errors_.push_back(std::to_string(seq) + ": " + err.Text());
          published_ = seq + 1;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }) {}

bool Publisher::WaitPublished(int n, std::chrono::milliseconds limit) {
  return Eventually([&] { return published_ >= n; }, limit, std::chrono::milliseconds(10));
}

std::vector<std::string> Publisher::Stop() {
  stop_ = true;
  // errors_ has no lock, so it may be read only after the thread has ended. A second Stop skips
  // the join and returns the same list.
  if (thread_.joinable()) thread_.join();
  return errors_;
}

double OutboxDepth() { return sdk::metrics::Default().AddGauge("driver_mq_outbox_depth", "").With().Value(); }

// Blocks for the whole of d and samples every 20 ms, so a shorter peak can go unseen.
double DeepestOutbox(std::chrono::milliseconds d) {
  double deepest = 0;
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    deepest = std::max(deepest, OutboxDepth());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return deepest;
}

double PublishFailures() {
  return sdk::metrics::Default().AddCounter("driver_mq_publish_failures_total", "").With().Value();
}

bool Eventually(const std::function<bool()>& attempt, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Trying before looking at the clock gives at least one attempt even with a limit of 0, and
    // one more after the last sleep. With a limit of 50 ms and a step of 20, quick attempts fall
    // at about 0, 20, 40 and 60 ms.
    if (attempt()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace mqtest
