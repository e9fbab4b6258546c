/*
 * Moves bytes between one client socket and the simulated CPU without blocking the event loop.
 * Input gathers in in_ until a telegram is whole; the CPU's answer then waits in due_, moves to
 * out_ when its time comes, and leaves as the socket accepts it. Socket events and the timer both
 * enter through OnReady, which ends in Settle, where the next wake-up or the close is decided. An
 * ending connection first empties out_, while Close acts at once.
 */
#include "tools/s7sim/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace s7sim {
namespace {

constexpr std::size_t kTpktHeaderSize = 4;
constexpr uint8_t kTpktVersion = 3;
constexpr std::size_t kMinTelegram = 7;       // TPKT + the shortest COTP header we accept
constexpr std::size_t kReadChunk = 16 * 1024;  // read per readiness, so one busy client cannot starve the rest
constexpr std::size_t kMaxUnsent = 64 * 1024;  // stop reading requests while this much waits for the client
const uint8_t kBareTpkt[] = {0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x00};

}  // namespace

Connection::Connection(const Context& context, int fd, std::function<void(Connection*)> closed)
    : ctx_(context), fd_(fd), closed_callback_(std::move(closed)) {
  ctx_.recorder.Opened();
}

Connection::~Connection() { Close(); }

// Nothing is registered with the loop until this first Settle, which asks for input.
void Connection::Start() { Settle(); }

void Connection::OnReady(uint32_t events) {
  if (events & (EPOLLERR | EPOLLHUP)) {
    Close();  // reset, or both directions shut: nothing can be sent any more
  } else {
    // Reading comes first so that an answer due at once leaves in this same pass; SendDue fills
    // out_, which Flush then empties. Reading and flushing can close the socket, hence the checks.
    if (events & EPOLLIN) ReadTelegrams();
    if (!closed_) SendDue();
    if (!closed_) Flush();
    Settle();
  }
  if (closed_) {
    // Moved to a local first, since destroying the connection would otherwise destroy the function
    // while it runs. No member may be touched after the call.
    auto closed = std::move(closed_callback_);  // the server destroys this connection in it
    closed(this);
  }
}

void Connection::ReadTelegrams() {
  uint8_t buf[kReadChunk];
  const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
  if (r == 0) {
    peer_done_ = true;
    return;
  }
  if (r < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close();
    return;
  }
  in_.insert(in_.end(), buf, buf + r);
  std::size_t at = 0;
  // Handles each complete telegram and leaves a partial one for the next read: with 25 bytes
  // holding a 22-byte telegram, 3 stay in in_. Take can end the connection, so the flags are
  // checked each round.
  while (!closed_ && !ending_ && in_.size() - at >= kTpktHeaderSize) {
    const std::size_t len = static_cast<std::size_t>(in_[at + 2] << 8 | in_[at + 3]);
    // The length includes the header, so the minimum also guarantees that the loop advances; a
    // length of 0 would never move it on.
    if (in_[at] != kTpktVersion || len < kMinTelegram) {  // not ISO-on-TCP
      HangUp();
      break;
    }
    if (in_.size() - at < len) break;
    const auto begin = in_.begin() + static_cast<std::ptrdiff_t>(at);
    Take(std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(len)));
    at += len;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
}

// The CPU carries a telegram out when it arrives; only its answer waits for its due time.
void Connection::Take(std::vector<uint8_t> telegram) {
  ctx_.recorder.Received(telegram);
  const Clock::time_point now = Clock::now();
  const bool job = Cpu::IsJob(telegram);
  if (job && in_flight_ >= session_.jobs) {
    ctx_.recorder.Refused();
    // The refusal is not marked as a job because it was never added to in_flight_, and it takes no
    // fault from the list.
    due_.emplace(now, Pending{Cpu::Busy(telegram), std::nullopt, false});
    return;
  }
  Reply reply = ctx_.cpu.Handle(telegram, session_);
  if (reply.close) {  // not a telegram this CPU answers, or one it refuses (said at once): hang up
    // Answers already due must enter out_ before this last one; those not yet due are dropped by
    // EndAfterFlush.
    SendDue();
    if (!reply.answer.empty()) ctx_.recorder.Answering(reply.kind);
    out_.insert(out_.end(), reply.answer.begin(), reply.answer.end());
    EndAfterFlush();
    return;
  }
  if (reply.answer.empty()) return;
  ctx_.recorder.Answering(reply.kind);
  std::optional<Fault> fault = ctx_.faults.Take(reply.kind);
  Clock::time_point due = now;
  if (job) {
    due += ctx_.delay;
    ++in_flight_;
    ctx_.recorder.InFlight(in_flight_);
  }
  // The delays add up: a job with a 20 ms delay and a 100 ms fault is due after 120 ms, while a
  // connection confirm waits only for its fault.
  if (fault) due += fault->delay;
  due_.emplace(due, Pending{std::move(reply.answer), std::move(fault), job});
}

void Connection::SendDue() {
  const Clock::time_point now = Clock::now();
  while (!closed_ && !ending_ && !due_.empty() && due_.begin()->first <= now) {
    // Taken out of the map before delivery, because Deliver may call EndAfterFlush, which clears
    // due_. The count drops first for the same reason: after the reset to 0 it would wrap around.
    auto node = due_.extract(due_.begin());
    if (node.mapped().job) --in_flight_;
    Deliver(node.mapped());
  }
}

void Connection::Deliver(Pending& p) {
  std::vector<uint8_t>& answer = p.answer;
  if (!p.fault) {
    out_.insert(out_.end(), answer.begin(), answer.end());
    return;
  }
  const Fault& f = *p.fault;
  if (f.answer == Answer::kSilence) return;
  if (f.answer == Answer::kDrop) {
    EndAfterFlush();
    return;
  }
  if (f.leading_tpkt7) out_.insert(out_.end(), std::begin(kBareTpkt), std::end(kBareTpkt));
  if (f.answer == Answer::kDropMidAnswer) {
    // Half is rounded down, so a 27-byte answer is cut after 13 bytes.
    out_.insert(out_.end(), answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(answer.size() / 2));
    EndAfterFlush();
    return;
  }
  Rewrite(f, answer);
  out_.insert(out_.end(), answer.begin(), answer.end());
}

void Connection::Flush() {
  std::size_t sent = 0;
  while (sent < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error here; otherwise SIGPIPE could end
    // the whole process.
    const ssize_t r = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      Close();
      return;
    }
  }
  out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(sent));
}

void Connection::Settle() {
  if (closed_) return;
  if (out_.empty() && (ending_ || (peer_done_ && due_.empty()))) {
    Close();  // everything said: close
    return;
  }
  // One timer, for the answer due first.
  const std::optional<Clock::time_point> next =
      due_.empty() ? std::nullopt : std::optional<Clock::time_point>(due_.begin()->first);
  // A timer is replaced only when the earliest due time has changed or nothing is waiting any
  // more.
  if (timer_ && (!next || timer_->first != *next)) {
    ctx_.loop.Cancel(*timer_);
    timer_.reset();
  }
  if (next && !timer_) {
    timer_ = ctx_.loop.At(*next, [this] {
      // The timer has fired, so its id is forgotten before Settle could try to cancel it.
      timer_.reset();
      OnReady(0);
    });
  }
  uint32_t want = 0;
  // Input is not watched after the client's end of stream, since such a socket stays readable and
  // would keep waking the loop.
  if (!ending_ && !peer_done_ && out_.size() < kMaxUnsent) want |= EPOLLIN;
  if (!out_.empty()) want |= EPOLLOUT;
  if (watching_ != want) {
    ctx_.loop.Watch(fd_, want, this);
    watching_ = want;
  }
}

void Connection::HangUp() {
  SendDue();
  EndAfterFlush();
}

void Connection::EndAfterFlush() {
  ending_ = true;
  due_.clear();
  in_flight_ = 0;
}

void Connection::Close() {
  // The destructor calls this again after a normal end. A second close could hit a descriptor
  // number that has since been given to another socket.
  if (closed_) return;
  closed_ = true;
  if (timer_) ctx_.loop.Cancel(*timer_);
  timer_.reset();
  ctx_.loop.Unwatch(fd_);
  ::close(fd_);
  ctx_.recorder.Closed();
}

}  // namespace s7sim
