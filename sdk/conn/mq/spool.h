#pragma once
// The publications kept on disk while the broker cannot take them (mq.spool), in a SpoolDb file in
// the configured directory. Not thread-safe: its owner (BufferedMQ) holds the lock.
//
// A publication's id in the spool is its sequence number: the owner numbers publications from
// FirstSeq() on, so ids keep the order of publication across restarts, and one written late (see
// Owe) still finds its place. A row on disk is either waiting (to be sent, oldest first) or owed
// (taken for sending, or written while it was in flight or in memory): an owed row stays on disk
// until the broker took it (Acked). Rows neither waiting nor owed are deleted by Maintain, a batch
// at a time. A process that ends, however it ends, finds every row of its file waiting at the
// next start: what was owed is sent again (at least once).
//
// Bounds: the waiting rows give way, oldest first, once the rows on disk hold more than `bytes`
// (topic and payload) or are older than `maxAge`; the number dropped is counted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "sdk/conn/mq/config.h"
#include "sdk/conn/mq/outbox.h"
#include "sdk/conn/mq/spool_db.h"
#include "sdk/metrics/registry.h"

namespace sdk::conn::mq {

// Makes the spool's series, at zero until a spool is open, so that dashboards find them on every
// driver.
void RegisterSpoolMetrics();

class Spool {
 public:
  // Opens the spool of cfg.Dir, making the directory and the file when they are not there. A file
  // that cannot be read as a spool is moved aside with a warning and a new one started; a file in
  // use by another process is an error, as is a directory that cannot be written.
  static base::Result<std::unique_ptr<Spool>> Open(const SpoolConfig& cfg);
  ~Spool();

  // The first sequence number free for new publications.
  uint64_t FirstSeq() const { return firstSeq_; }
  // Whether the spool keeps this kind of publication: data points; log records with mq.spool.logs.
  bool Keeps(const Pending& p) const;

  // Appends `p` (numbered by the owner, newer than every row) to the waiting rows, then drops the
  // oldest waiting ones until the byte bound holds again; returns how many it dropped. An error
  // (the disk is full, ...) leaves `p` to the caller.
  base::Result<std::size_t> Append(Pending& p);
  // Writes `p`, which is in flight or kept in memory, so that it outlives the process; it is owed
  // from now on. A publication on disk already is left as it is.
  base::Error Owe(Pending& p);
  // The broker took the owed publication `id`.
  void Acked(uint64_t id);

  bool Waiting() const { return waitingRows_ > 0; }
  // The oldest waiting publication, owed from now on; Waiting() must be true. A file that cannot
  // be read any more gives nothing and forgets what it could not read (logged and counted).
  std::optional<Pending> Take();

  // Deletes what the broker took, drops what is older than maxAge, and syncs the file when the
  // sync interval has passed since the last append was synced. Returns how many it dropped.
  std::size_t Maintain();
  // Enough was taken by the broker to delete it before the next regular Maintain: a batch, or the
  // last of what the spool held. Bounds what a crash sends twice.
  bool DeleteDue() const {
    return ackedSinceDelete_ >= kDeleteBatch || (ackedSinceDelete_ > 0 && owed_.empty() && !Waiting());
  }

  uint64_t Rows() const { return waitingRows_ + owed_.size(); }
  uint64_t Bytes() const { return waitingBytes_ + owedBytes_; }

 private:
  static constexpr uint64_t kDeleteBatch = 256;

  struct owed {
    uint64_t bytes;
    int64_t at;
  };

  Spool(const SpoolConfig& cfg, std::unique_ptr<SpoolDb> db, SpoolTotals totals);
  // Appends `row`, made of `p`, and notes that `p` is on disk.
  base::Error write(Pending& p, const SpoolRow& row);
  // Makes the oldest waiting row the front of ahead_; false when there is none.
  bool fillAhead();
  void dropFront();
  // Logs a failed disk operation once, until one succeeds again.
  void report(const base::Error& err);
  void published();

  const SpoolConfig cfg_;
  const std::string path_;
  std::unique_ptr<SpoolDb> db_;
  uint64_t firstSeq_;
  std::deque<SpoolRow> ahead_;  // the oldest waiting rows, read ahead
  uint64_t readTo_ = 0;         // the last id read into ahead_
  uint64_t taken_ = 0;          // every row up to here is owed, or may be deleted
  uint64_t deletedTo_ = 0;      // every row up to here that is not owed is deleted
  uint64_t waitingRows_ = 0;
  uint64_t waitingBytes_ = 0;
  std::map<uint64_t, owed> owed_;
  uint64_t owedBytes_ = 0;
  std::vector<uint64_t> acked_;  // owed rows below deletedTo_ that the broker took: deleted at Maintain
  uint64_t ackedSinceDelete_ = 0;
  bool unsynced_ = false;
  std::chrono::steady_clock::time_point lastSync_;
  bool failing_ = false;
  std::atomic<int64_t> oldestAt_{0};  // ms since the epoch of the oldest row; 0: none
  metrics::Subscription scrape_;
};

}  // namespace sdk::conn::mq
