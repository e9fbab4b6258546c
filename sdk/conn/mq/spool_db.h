#pragma once
// The spool's file: one SQLite table of publications in WAL mode, the row id their order. SQLite
// makes every append atomic (a record torn by a crash or a power cut is never read back) and keeps
// the file whole; this class only names the statements the spool needs. Not thread-safe: the
// spool's owner holds the lock.
//
// The file is this process's alone (exclusive locking: a second driver pointed at the same
// directory is refused rather than sharing it). Appends are committed one by one without waiting
// for the disk, so a crash of the process loses none; Sync (a checkpoint) writes them through to the
// disk, which bounds what a power cut can take.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sdk::conn::mq {

struct SpoolRow {
  uint64_t id = 0;
  int64_t at = 0;     // when it was published, ms since the epoch
  std::string topic;  // the topic parts, each followed by a NUL byte
  std::optional<std::string> exchange;
  std::string payload;
};

// What the file holds when it is opened.
struct SpoolTotals {
  uint64_t rows = 0;
  uint64_t bytes = 0;  // topic and payload
  uint64_t lastId = 0;
};

class SpoolDb {
 public:
  // Opens the file, making it when it is not there. `syncEach`: every append waits for the disk.
  // The error's kind says whether the file is in use by another process (kSpoolBusy) or damaged,
  // not a database at all or not one SQLite can read (kSpoolDamaged: the caller moves it aside).
  static base::Result<std::unique_ptr<SpoolDb>> Open(const std::string& path, bool syncEach);
  ~SpoolDb();
  SpoolDb(const SpoolDb&) = delete;
  SpoolDb& operator=(const SpoolDb&) = delete;

  // What the file held when it was opened.
  const SpoolTotals& Totals() const { return totals_; }
  base::Error Insert(const SpoolRow& row);
  // Up to `limit` rows with an id above `after`, in order, appended to `out`.
  base::Error ReadAfter(uint64_t after, std::size_t limit, std::vector<SpoolRow>& out);
  // Deletes the rows with ids in [from, to].
  base::Error Delete(uint64_t from, uint64_t to);
  // Groups the statements until Commit into one transaction: one write instead of many.
  base::Error Begin();
  base::Error Commit();
  void Rollback();
  // Writes what was appended through to the disk.
  base::Error Sync();
  // Bytes of a half-written record at the end of the write-ahead log, found and cut at Open: what a
  // power cut (or a crash of the machine) tore while it was written.
  uint64_t TornBytes() const { return tornBytes_; }

 private:
  explicit SpoolDb(sqlite3* db, uint64_t tornBytes) : db_(db), tornBytes_(tornBytes) {}
  base::Error count();
  base::Error prepare();
  base::Error failure(const char* what) const;
  base::Error exec(const char* sql, const char* what);

  sqlite3* db_;
  const uint64_t tornBytes_;
  SpoolTotals totals_;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
};

// The kinds of failure Open reports for a file that another process holds, and for one that is
// damaged.
inline constexpr base::ErrorKind kSpoolBusy = base::ErrorKind::kRefused;
inline constexpr base::ErrorKind kSpoolDamaged = base::ErrorKind::kProtocol;

}  // namespace sdk::conn::mq
