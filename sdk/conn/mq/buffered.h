#pragma once
// The base of both transports: Publish never waits for the broker. It hands the publication to
// the transport, which sends it in the background and reports its fate later (Done); at most
// `inFlight` publications are handed over at once. What cannot be handed over now (the connection
// is down, or that many are still in flight) waits in the outbox, in order, and a drainer thread
// hands it over as soon as the connection is back and room comes free, before anything newer goes
// out. A publication that the connection loss caught in flight goes back into the outbox in its
// place (unless the transport's library keeps it and sends it again itself); one the broker
// refuses while the connection is fine (an unknown exchange, ...) is counted as failed and logged,
// never kept.
//
// With a spool (mq.spool) the data points that cannot be handed over go to disk instead, in order,
// and are sent from there, oldest first, before anything newer; log records stay in the outbox
// unless the spool keeps them too. A publication on disk leaves it once the broker took it. What
// the broker has not taken when the connection goes, or at shutdown, is written to the spool
// too, so that it outlives the process (see spool.h).
//
// What a transport reports, for a publication handed over (start) and for its fate (Done), is an
// error whose kind says what to do: none, the broker took it; base::ErrorKind::kClosed, the
// connection could not carry it (keep it for the next one); any other kind, refused for good.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sdk/conn/mq/client.h"
#include "sdk/conn/mq/outbox.h"
#include "sdk/conn/mq/spool.h"

namespace sdk::conn::mq {

// How long the clean-up at shutdown tries to send what the outbox kept.
inline constexpr std::chrono::milliseconds kFlushWait{2000};

class BufferedMQ : public MQ {
 public:
  // Errors known at once (a topic the broker cannot take, no exchange, a closed client, with the
  // outbox off a connection that is down or a broker that does not keep up) are returned; what the
  // broker makes of the publication later is counted and logged instead.
  base::Error Publish(const ctx::Context& ctx, const std::vector<std::string>& topicParams,
                      std::string_view payload) final;
  bool Connected() const final { return up(); }
  // Opens the spool, when one is configured, and starts keeping publications: call it once, before
  // the connection is made.
  base::Error Open();

 protected:
  // `notConnected`: the transport's own text for a client that cannot send (closed, or down with
  // the outbox off).
  BufferedMQ(OutboxConfig limits, SpoolConfig spool, std::size_t inFlight, std::string notConnected);
  ~BufferedMQ() override;

  // A spool keeps what the broker cannot take: the client may start while the broker is away.
  bool Spooling() const { return spoolCfg_.Enabled(); }

  // Refuses at once what the broker could never take (checked before anything is kept).
  virtual base::Error check(const ctx::Context& ctx, const std::vector<std::string>& topicParams) const = 0;
  // Hands `p` over without waiting for the broker (see the top for what it returns). Once it has
  // taken `p`, the transport calls Done(p->seq, ...) exactly once, on any thread, possibly before
  // start returns, and touches `p` no more after that call.
  virtual base::Error start(std::shared_ptr<const Pending> p) = 0;
  // The connection is usable. Called with this class's lock held: an atomic read, nothing more.
  virtual bool up() const = 0;

  // The fate of the publication `seq` handed over by start; start itself may call it (no lock of
  // this class is held then).
  void Done(uint64_t seq, const base::Error& err);
  // Wakes the drainer: the connection is back. Takes no lock, so a library callback may call it.
  void Reconnected() { cv_.notify_all(); }
  // Shutdown: gives the drainer until `limit` to send what is kept and what is in flight (while
  // connected), then stops it; what is left is counted in the log. Publications fail from then on.
  // Call before the connection is closed, and before the transport's members go. Idempotent.
  void FlushOutbox(std::chrono::milliseconds limit);

 private:
  struct handOver {
    bool taken;       // the transport has it; Done follows
    base::Error err;  // neither taken nor kept: what the caller of Publish gets
  };
  // Hands `p` over, or keeps it when the connection could not take it; called with `lock` held,
  // returns with it released.
  handOver handOff(std::unique_lock<std::mutex>& lock, std::shared_ptr<Pending> p);
  void keepLocked(Pending p);
  // A publication that failed with `err` is kept to be sent on the next connection.
  bool sendsAgainLocked(const base::Error& err) const;
  // Appends `p` to the spool; false when the spool does not keep it or the disk refused it.
  bool spoolLocked(Pending& p);
  // Keeps one the connection could not carry, in its place, on disk too when the spool keeps it.
  void returnLocked(Pending p);
  // Writes the publications in flight to the spool (the connection is gone; the library may hold
  // them until the next one).
  void oweFlightsLocked();
  // At shutdown: writes what the broker has not taken to the spool and closes it; returns how many
  // are left that it does not keep.
  std::size_t keepForNextStartLocked();
  void reportDropsLocked(std::unique_lock<std::mutex>& lock);
  void drain();

  const bool enabled_;
  const SpoolConfig spoolCfg_;
  const std::size_t inFlight_;
  const std::string notConnected_;
  std::mutex mu_;
  std::condition_variable cv_;
  Outbox box_;
  std::map<uint64_t, std::shared_ptr<Pending>> flights_;  // handed over, fate not yet known
  uint64_t nextSeq_ = 0;
  bool handing_ = false;     // the drainer is handing one over from the box
  bool flushing_ = false;    // FlushOutbox waits for the box and the flights to empty
  std::size_t dropped_ = 0;  // oldest dropped since the last report
  std::unique_ptr<Spool> spool_;
  std::size_t spoolDropped_ = 0;  // dropped from the spool since the last report
  bool stopping_ = false;
  std::thread drainer_;
};

}  // namespace sdk::conn::mq
