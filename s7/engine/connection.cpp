/*
 * Keeps one PLC connection on an asio loop: it opens it, exchanges telegrams and closes it when
 * idle or broken. Opening runs connect, connection request and PDU set-up in turn, and opened()
 * ends it either way. An exchange becomes a job that pump() moves from waiting_ to inFlight_ as
 * far as the granted job count allows; send() writes it, and takeTelegrams() and deliver() bring
 * its answer back. Open, Exchange and Close first hop onto the loop, where the queues and buffers
 * are used without a lock. closeSocket() raises epoch_, which silences the handlers of the socket
 * it closed.
 */
#include "s7/engine/connection.h"

#include <asio/connect.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <cstring>
#include <optional>

#include "base/sprintf.h"
#include "s7/errors.h"
#include "s7/iso_session.h"
#include "s7/requests.h"
#include "s7/telegram_parts.h"
#include "s7/telegrams.h"

namespace s7::engine {
namespace {

using base::ErrorKind;

constexpr std::size_t kReceiveBufferSize = 4096;  // several answers at once; grows for a larger one
}  // namespace

std::shared_ptr<Connection> Connection::Make(asio::io_context& loop, ConnectionOptions options) {
  return std::shared_ptr<Connection>(new Connection(loop, std::move(options)));
}

Connection::Connection(asio::io_context& loop, ConnectionOptions options)
    : loop_(loop),
      options_(std::move(options)),
      socket_(loop),
      resolver_(loop),
      deadlineTimer_(loop),
      idleTimer_(loop) {
  jobs_ = std::max<int64_t>(options_.maxJobs, 1);
}

void Connection::Open(Opened done) {
  asio::dispatch(loop_, [self = shared_from_this(), done = std::move(done)]() mutable {
    if (self->state_ == State::kReady) {
      self->answerLater([done = std::move(done)](base::Result<base::Bytes> r) { done(r.error()); }, base::Bytes{});
      return;
    }
    // Callers that arrive while an opening is under way join the list and share its result. Open
    // also starts again after a failure or a Close, which Exchange does not.
    self->openWaiters_.push_back(std::move(done));
    if (self->state_ == State::kClosed) self->open(Clock::now() + self->options_.timeout, true);
  });
}

void Connection::Exchange(std::span<const uint8_t> request, Answered answered) {
  // The job keeps a view of the request until send() copies it, so the caller's bytes must outlive
  // any wait in the queue or for a reopening.
  asio::dispatch(loop_, [self = shared_from_this(), request, answered = std::move(answered)]() mutable {
    self->enqueue(Job{request, std::move(answered), true, CarriesPduReference(request)});
  });
}

void Connection::Close() {
  asio::dispatch(loop_, [self = shared_from_this()] {
    self->reopenable_ = false;
    if (self->state_ != State::kClosed || !self->waiting_.empty())
      self->fail(base::Error(kConnNil, ErrorKind::kClosed));
  });
}

void Connection::Abandon() {
  // Runs directly on the calling thread and drops the jobs and waiters unanswered. Emptying the
  // lists also frees the references to this object that a set-up job's handler holds.
  closeSocket();
  state_ = State::kClosed;
  reopenable_ = false;
  inFlight_.clear();
  waiting_.clear();
  openWaiters_.clear();
}

void Connection::answerLater(Answered answered, base::Result<base::Bytes> result) {
  asio::post(loop_, [answered = std::move(answered), result = std::move(result)]() mutable {
    answered(std::move(result));
  });
}

// ---- opening -----------------------------------------------------------------------------------

Connection::Clock::time_point Connection::stepDeadline() const {
  // Open gives connect, connection request and set-up a fresh time-out each; a reopening by an
  // exchange holds them to one shared deadline. With 5 s, the first may take up to 15 s, the
  // second 5 s. A time-out of zero means no deadline.
  if (!deadlinePerStep_) return openDeadline_;
  return options_.timeout.count() > 0 ? Clock::now() + options_.timeout : Clock::time_point::max();
}

void Connection::open(Clock::time_point deadline, bool deadlinePerStep) {
  if (options_.paramsErr) {
    opened(options_.paramsErr);
    return;
  }
  state_ = State::kOpening;
  reopenable_ = false;
  deadlinePerStep_ = deadlinePerStep;
  openDeadline_ = options_.timeout.count() > 0 ? deadline : Clock::time_point::max();
  const uint64_t epoch = ++epoch_;

  auto split = SplitIsoAddress(options_.address);
  if (!split.ok()) {
    opened(split.error());
    return;
  }
  const std::string op = "dial tcp " + options_.address + ": ";
  auto onConnect = [self = shared_from_this(), epoch, op](const asio::error_code& ec) {
    if (epoch != self->epoch_) return;
    self->deadlineTimer_.cancel();
    if (ec) {
      // closeSocket() raises the epoch before it cancels, so an abort that gets past the check
      // above comes from the deadline below.
      const bool timedOut = ec == asio::error::operation_aborted;
      self->opened(base::Error(op + (timedOut ? std::string(kIoTimeout) : "connect: " + ec.message()),
                               timedOut ? ErrorKind::kTimeout : ErrorKind::kClosed));
      return;
    }
    self->connected();
  };
  // The connect's deadline cancels it; the handler then sees operation_aborted.
  const Clock::time_point connectDeadline = stepDeadline();
  if (connectDeadline != Clock::time_point::max()) {
    deadlineTimer_.expires_at(connectDeadline);
    deadlineTimer_.async_wait([self = shared_from_this(), epoch](const asio::error_code& ec) {
      if (ec || epoch != self->epoch_ || self->state_ != State::kOpening) return;
      asio::error_code ignored;
      // Closed here without closeSocket(), so the epoch stays the same and onConnect still runs to
      // report the time-out.
      self->socket_.close(ignored);
      self->resolver_.cancel();
    });
  }
  asio::error_code ec;
  const auto literal = asio::ip::make_address(split->host, ec);
  if (!ec) {
    socket_.async_connect(asio::ip::tcp::endpoint(literal, split->port), onConnect);
    return;
  }
  resolver_.async_resolve(
      split->host, std::to_string(split->port), asio::ip::resolver_base::numeric_service,
      [self = shared_from_this(), epoch, op, host = split->host, onConnect](
          const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) mutable {
        if (epoch != self->epoch_) return;
        if (ec) {
          self->deadlineTimer_.cancel();
          self->opened(base::Error(op + "lookup " + host + ": " + ec.message(), ErrorKind::kClosed));
          return;
        }
        asio::async_connect(self->socket_, results,
                            [onConnect](const asio::error_code& ec, const asio::ip::tcp::endpoint&) { onConnect(ec); });
      });
}

void Connection::connected() {
  asio::error_code ignored;
  // Small telegrams leave at once instead of waiting for the acknowledgement of earlier data. A
  // failure here costs only speed, so it is ignored.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  rxBegin_ = rxEnd_ = 0;
  startRead();
  sendStep(ConnectionRequest(TpduSizeCode(options_.requestedPdu), options_.localTsap, options_.remoteTsap),
           &Connection::cotpAnswered);
}

void Connection::sendStep(base::Result<base::Bytes> request, void (Connection::*answered)(base::Result<base::Bytes>)) {
  if (!request.ok()) {
    opened(request.error());
    return;
  }
  // The job only views its bytes, so they are kept here until the step is judged; the connection
  // confirm is also checked against them.
  setupRequest_ = std::move(*request);
  Job job{setupRequest_,
          [self = shared_from_this(), answered](base::Result<base::Bytes> a) { ((*self).*answered)(std::move(a)); },
          false, CarriesPduReference(setupRequest_)};
  job.deadline = stepDeadline();
  // Sent directly, because pump() holds jobs back until the state is kReady. The false above marks
  // the job as uncounted, which keeps it out of the statistics and lets fail() recognise it.
  send(std::move(job));
}

void Connection::cotpAnswered(base::Result<base::Bytes> answer) {
  if (auto err = JudgeConnectionConfirm(setupRequest_, answer)) {
    opened(err);
    return;
  }
  sendStep(SetupRequest(static_cast<uint16_t>(options_.requestedPdu),
                        static_cast<uint16_t>(std::clamp<int64_t>(options_.maxJobs, 1, 0xFFFF))),
           &Connection::setupAnswered);
}

void Connection::setupAnswered(base::Result<base::Bytes> answer) {
  auto grant = JudgeSetupAnswer(answer);
  if (!grant.ok()) {
    opened(grant.error());
    return;
  }
  pdu_ = grant->pdu;
  // The smaller of the granted and the wanted count, but at least 1, as pump() would send nothing
  // with 0. Granted 8 and wanted 4 gives 4; granted 0 gives 1.
  jobs_ = std::clamp<int64_t>(std::min(grant->jobs, options_.maxJobs), 1, 0xFFFF);
  opened({});
}

void Connection::opened(base::Error err) {
  setupRequest_.clear();
  if (err) {
    fail(err);
  } else {
    state_ = State::kReady;
    lastActivity_ = Clock::now();
    armIdle(lastActivity_ + options_.idleTimeout);
  }
  // If an opening under way failed, fail() above has already emptied this list. The loop then
  // serves successes, bad parameters and steps that fail() handed over for judgement.
  for (auto& done : std::exchange(openWaiters_, {})) answerLater([done = std::move(done), err](base::Result<base::Bytes>) { done(err); }, base::Bytes{});
  if (!err) pump();
}

// ---- exchanges ---------------------------------------------------------------------------------

void Connection::enqueue(Job job) {
  if (state_ == State::kClosed) {
    if (!reopenable_) {
      if (job.counted) options_.stats->Record(std::chrono::nanoseconds(0), true);
      answerLater(std::move(job.answered), base::Error(kConnNil, ErrorKind::kClosed));
      return;
    }
    // Its idle timer closed it: open it again, every step within this exchange's time.
    waiting_.push_back(std::move(job));
    open(Clock::now() + options_.timeout, false);
    return;
  }
  // During an opening pump() does nothing and the job waits for opened() to pump again.
  waiting_.push_back(std::move(job));
  pump();
}

void Connection::pump() {
  while (state_ == State::kReady && !waiting_.empty() && static_cast<int64_t>(inFlight_.size()) < jobs_.load()) {
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    // The time-out starts when the job leaves the queue, so time spent behind other jobs does not
    // use it up.
    job.deadline = options_.timeout.count() > 0 ? Clock::now() + options_.timeout : Clock::time_point::max();
    send(std::move(job));
  }
}

void Connection::send(Job job) {
  job.started = Clock::now();
  lastActivity_ = job.started;
  armIdle(lastActivity_ + options_.idleTimeout);
  const std::size_t at = txNext_.size();
  // Appended to the buffer that is not being written, so telegrams sent during a write go out
  // together in the next one.
  txNext_.insert(txNext_.end(), job.request.begin(), job.request.end());
  if (job.referenced) {
    // The reference goes into the copy, high byte first, and leaves the caller's request
    // untouched: 0x0102 is stored as 01 02.
    job.reference = pduReference_++;
    txNext_[at + kPduReferenceOffset] = static_cast<uint8_t>(job.reference >> 8);
    txNext_[at + kPduReferenceOffset + 1] = static_cast<uint8_t>(job.reference);
  }
  options_.stats->BytesSent.fetch_add(job.request.size(), std::memory_order_relaxed);
  const bool first = inFlight_.empty();
  inFlight_.push_back(std::move(job));
  if (first) armDeadline();
  startWrite();
}

void Connection::startWrite() {
  // One write at a time: overlapping async_write calls could mix their bytes, and txOut_ must stay
  // unchanged until its write completes. The handler calls this again for whatever has gathered
  // meanwhile.
  if (writing_ || txNext_.empty()) return;
  writing_ = true;
  std::swap(txOut_, txNext_);
  asio::async_write(socket_, asio::buffer(txOut_),
                    [self = shared_from_this(), epoch = epoch_](const asio::error_code& ec, std::size_t) {
                      if (epoch != self->epoch_) return;
                      self->writing_ = false;
                      self->txOut_.clear();
                      if (ec) {
                        self->fail(base::Error("write tcp " + self->options_.address + ": " + ec.message(),
                                               ErrorKind::kClosed));
                        return;
                      }
                      self->startWrite();
                    });
}

void Connection::startRead() {
  if (rx_.size() < kReceiveBufferSize) rx_.resize(kReceiveBufferSize);
  if (rxBegin_ == rxEnd_) rxBegin_ = rxEnd_ = 0;
  socket_.async_read_some(
      asio::buffer(rx_.data() + rxEnd_, rx_.size() - rxEnd_),
      [self = shared_from_this(), epoch = epoch_](const asio::error_code& ec, std::size_t n) {
        if (epoch != self->epoch_) return;
        if (ec) {
          const bool eof = ec == asio::error::eof;
          // Bytes left in the buffer mean the peer closed in the middle of a telegram, which is
          // reported apart from a close between telegrams.
          const bool partial = self->rxEnd_ > self->rxBegin_;
          self->fail(base::Error(eof ? (partial ? "unexpected EOF" : "EOF")
                                     : "read tcp " + self->options_.address + ": " + ec.message(),
                                 ErrorKind::kClosed));
          return;
        }
        self->rxEnd_ += n;
        self->takeTelegrams();
        // If a telegram's handling closed the connection, this read chain ends here; a new socket
        // gets its own chain from connected().
        if (epoch == self->epoch_) self->startRead();
      });
}

// Cuts the received bytes into telegrams by their TPKT lengths and hands each to its job.
void Connection::takeTelegrams() {
  const uint64_t epoch = epoch_;
  // deliver() runs the job's handler at once, and that can close the connection and reset the
  // buffer positions, so the epoch is checked before each telegram.
  while (epoch == epoch_) {
    const uint8_t* at = rx_.data() + rxBegin_;
    const std::size_t available = rxEnd_ - rxBegin_;
    // Until a PDU is granted, the answers are those of the set-up, well within what was asked for.
    const int64_t granted = pdu_.load();
    const TpktFrame frame = NextTpktFrame({at, available}, granted > 0 ? granted : options_.requestedPdu);
    if (frame.kind == TpktFrame::Kind::kInvalid) {
      fail(base::Error(kInvalidPdu, ErrorKind::kProtocol));
      return;
    }
    if (frame.kind == TpktFrame::Kind::kIncomplete) {
      // A telegram of 5000 bytes in the 4096-byte buffer is moved to the front and the buffer
      // grows to 5000, so the next read can complete it.
      if (frame.length > 0 && rx_.size() - rxBegin_ < frame.length) {  // make room for the whole telegram
        std::memmove(rx_.data(), at, available);
        rxBegin_ = 0;
        rxEnd_ = available;
        if (rx_.size() < frame.length) rx_.resize(frame.length);
      }
      break;
    }
    rxBegin_ += frame.length;
    if (frame.kind == TpktFrame::Kind::kTelegram) deliver(base::Bytes(at, at + frame.length));
  }
  // With less than 2048 bytes free at the end, the unread rest moves to the front so the next read
  // has room.
  if (epoch == epoch_ && rxBegin_ > 0 && rx_.size() - rxEnd_ < kReceiveBufferSize / 2) {
    std::memmove(rx_.data(), rx_.data() + rxBegin_, rxEnd_ - rxBegin_);
    rxEnd_ -= rxBegin_;
    rxBegin_ = 0;
  }
}

void Connection::deliver(base::Bytes answer) {
  options_.stats->BytesReceived.fetch_add(answer.size(), std::memory_order_relaxed);
  if (inFlight_.empty()) {  // nothing asked: an answer to no job of ours
    fail(base::Error(kInvalidPdu, ErrorKind::kProtocol));
    return;
  }
  // The oldest job decides how to match. If its request carries no reference, it takes the answer
  // itself; otherwise the answer's reference picks the job, so answers may arrive out of order.
  auto job = inFlight_.begin();
  if (job->referenced) {
    const uint16_t reference = PduReferenceOf(answer).value_or(0);  // a telegram is long enough to carry one
    job = std::find_if(inFlight_.begin(), inFlight_.end(),
                       [reference](const Job& j) { return j.referenced && j.reference == reference; });
    if (job == inFlight_.end()) {
      fail(PduReferenceMismatch(reference, inFlight_.front().reference));
      return;
    }
  }
  // Taken out of the list before its handler runs, since the handler may add jobs or fail the
  // connection and so change inFlight_.
  Job done = std::move(*job);
  inFlight_.erase(job);
  if (done.counted) options_.stats->Record(Clock::now() - done.started, false);
  armDeadline();
  done.answered(std::move(answer));
  pump();
}

void Connection::armDeadline() {
  if (inFlight_.empty()) {
    deadlineTimer_.cancel();
    return;
  }
  // Jobs go out in order with one time-out, so the oldest is due first.
  const Clock::time_point due = inFlight_.front().deadline;
  if (due == Clock::time_point::max()) return;
  // A new expiry cancels the earlier wait, whose handler then gets an error and does nothing.
  deadlineTimer_.expires_at(due);
  deadlineTimer_.async_wait([self = shared_from_this(), epoch = epoch_](const asio::error_code& ec) {
    if (!ec && epoch == self->epoch_) self->deadlinePassed();
  });
}

void Connection::deadlinePassed() {
  if (inFlight_.empty()) return;
  // The timer's handler may already be queued when its job is answered. The check against the job
  // that is now oldest keeps that one from failing early.
  if (Clock::now() < inFlight_.front().deadline) {
    armDeadline();
    return;
  }
  // One overdue answer fails the whole connection, along with the other jobs in flight.
  fail(base::Error("read tcp " + options_.address + ": " + kIoTimeout, ErrorKind::kTimeout));
}

// ---- idle closing and failure ------------------------------------------------------------------

void Connection::armIdle(Clock::time_point due) {
  // One wait at a time is enough: send() calls this for each telegram, and idleTimerFired() works
  // out the remaining time from lastActivity_. An idle time of zero or less turns idle closing
  // off.
  if (options_.idleTimeout.count() <= 0 || idleArmed_) return;
  idleArmed_ = true;
  idleTimer_.expires_at(due);
  idleTimer_.async_wait([self = shared_from_this(), epoch = epoch_](const asio::error_code& ec) {
    // A stale handler leaves idleArmed_ alone, because the flag may already belong to the next
    // connection's wait.
    if (epoch != self->epoch_) return;
    self->idleArmed_ = false;
    if (!ec) self->idleTimerFired();
  });
}

void Connection::idleTimerFired() {
  if (state_ != State::kReady) return;
  const Clock::time_point now = Clock::now();
  // A connection is not idle while an exchange is under way or waiting: an idle close never cuts
  // one short.
  if (!inFlight_.empty() || !waiting_.empty()) {
    armIdle(now + options_.idleTimeout);
    return;
  }
  // With 30 s idle time, a timer armed at 0 and a last telegram at 20, it fires at 30, finds 10 s
  // of quiet and waits until 50.
  if (now - lastActivity_ < options_.idleTimeout) {
    armIdle(lastActivity_ + options_.idleTimeout);
    return;
  }
  // Only a healthy connection comes back: one that failed stays gone.
  fail(base::Error(kConnNil, ErrorKind::kClosed), true);
}

void Connection::closeSocket() {
  // Cancelled operations still call their handlers, which now return at the epoch check. The flags
  // they would have cleared are therefore reset below.
  ++epoch_;
  asio::error_code ignored;
  socket_.close(ignored);
  resolver_.cancel();
  deadlineTimer_.cancel();
  idleTimer_.cancel();
  idleArmed_ = false;
  writing_ = false;
  txOut_.clear();
  txNext_.clear();
  rxBegin_ = rxEnd_ = 0;
}

void Connection::fail(const base::Error& err, bool reopenable) {
  const bool opening = state_ == State::kOpening;
  // A set-up step under way judges the failure itself (a missing confirm is an ISO error, whatever
  // the socket said), and its judgement is what the opening fails with.
  std::optional<Job> step;
  if (opening) {
    auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [](const Job& j) { return !j.counted; });
    if (it != inFlight_.end()) {
      step = std::move(*it);
      inFlight_.erase(it);
    }
  }
  closeSocket();
  state_ = State::kClosed;
  reopenable_ = reopenable;
  // The list is emptied first and the answers are posted, so a handler that queues a new job
  // cannot disturb this loop.
  for (Job& job : std::exchange(inFlight_, {})) {
    options_.stats->Record(Clock::now() - job.started, true);
    answerLater(std::move(job.answered), err);
  }
  const base::Error closed(kConnNil, ErrorKind::kClosed);
  for (Job& job : std::exchange(waiting_, {})) {
    options_.stats->Record(std::chrono::nanoseconds(0), true);
    // Jobs that were not sent count as failures of zero length. They get the opening's error if
    // one was under way, otherwise just that the connection is closed.
    answerLater(std::move(job.answered), opening ? err : closed);
  }
  if (step) {
    // The step's handler turns err into its own error and calls opened(), which enters fail()
    // again with the state now kClosed and then answers the waiters. Returning here keeps them
    // from getting the raw error instead.
    step->answered(err);
    return;
  }
  if (opening) {
    for (auto& done : std::exchange(openWaiters_, {}))
      answerLater([done = std::move(done), err](base::Result<base::Bytes>) { done(err); }, base::Bytes{});
  }
}

}  // namespace s7::engine
