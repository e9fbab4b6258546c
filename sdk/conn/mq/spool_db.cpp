/*
 * Stores spool rows in one SQLite table, in write-ahead log mode with the file locked for this
 * process. Open measures a torn log, sets up the table, prepares the statements that Insert,
 * ReadAfter and Delete rebind on each call, and counts the rows. Appends gather in the log until
 * Sync, or closing, moves them into the file. The connection is opened without SQLite's mutexes,
 * so calls must not overlap.
 */
#include "sdk/conn/mq/spool_db.h"

#include <sqlite3.h>

#include <fstream>
#include <system_error>
#include <filesystem>

#include "base/sprintf.h"

namespace sdk::conn::mq {
namespace {

// Small pages: an append writes one page or two to the log, and a data point takes a few hundred
// bytes (bench/spool_bench measured 1 KiB pages against SQLite's 4 KiB).
constexpr char kSchema[] =
    "PRAGMA page_size=1024;"
    "PRAGMA locking_mode=EXCLUSIVE;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA wal_autocheckpoint=0;"      // Sync checkpoints, on the spool's own interval
    "PRAGMA journal_size_limit=0;"      // and the log shrinks again after it
    "CREATE TABLE IF NOT EXISTS publications("
    "id INTEGER PRIMARY KEY, at INTEGER NOT NULL, topic BLOB NOT NULL, exchange TEXT, payload BLOB NOT NULL);";
constexpr char kInsert[] = "INSERT INTO publications(id, at, topic, exchange, payload) VALUES(?, ?, ?, ?, ?)";
constexpr char kRead[] = "SELECT id, at, topic, exchange, payload FROM publications WHERE id > ? ORDER BY id LIMIT ?";
constexpr char kDelete[] = "DELETE FROM publications WHERE id BETWEEN ? AND ?";
constexpr char kTotals[] =
    "SELECT count(*), coalesce(sum(length(topic) + length(payload)), 0), coalesce(max(id), 0) FROM publications";

// The write-ahead log: a 32-byte header whose bytes 8 to 11 give the page size, then frames of a
// 24-byte header and one page. A remainder is a frame cut short.
constexpr std::size_t kWalHeader = 32;
constexpr std::size_t kFrameHeader = 24;

// Checks the length alone, not the checksums. The page size comes from the log's header, since an
// existing file keeps its own whatever kSchema asks. With 1024-byte pages a frame is 1048 bytes,
// so a log of 2628 bytes gives (2628 - 32) % 1048 = 500 torn bytes.
uint64_t TornTail(const std::string& wal) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(wal, ec);
  if (ec || size == 0) return 0;
  if (size < kWalHeader) return size;
  std::ifstream in(wal, std::ios::binary);
  unsigned char header[kWalHeader] = {};
  if (!in.read(reinterpret_cast<char*>(header), kWalHeader)) return 0;
  const uint64_t page = (uint64_t{header[8]} << 24) | (uint64_t{header[9]} << 16) | (uint64_t{header[10]} << 8) |
                        uint64_t{header[11]};
  if (page == 0) return 0;
  return (size - kWalHeader) % (kFrameHeader + page);
}

base::ErrorKind KindOf(int rc) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_RECOVERY, 261, gives 5,
  // SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return kSpoolBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return kSpoolDamaged;
    default: return base::ErrorKind::kOther;
  }
}

}  // namespace

base::Result<std::unique_ptr<SpoolDb>> SpoolDb::Open(const std::string& path, bool syncEach) {
  // Measured before SQLite opens the log, which its recovery and later checkpoints may change.
  const uint64_t torn = TornTail(path + "-wal");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Takes the handle before rc is looked at: a failed open can return one too, and it must be
  // closed.
  std::unique_ptr<SpoolDb> db(new SpoolDb(raw, torn));
  if (rc != SQLITE_OK) return db->failure("open");
  // A file another process holds is not waited for.
  sqlite3_busy_timeout(raw, 0);
  if (base::Error err = db->exec(kSchema, "open")) return err;
  // FULL syncs the log at every commit. NORMAL leaves that to checkpoints, so a power cut can lose
  // what was appended since the last Sync, though the end of the process alone does not.
  if (base::Error err = db->exec(syncEach ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", "open")) {
    return err;
  }
  if (base::Error err = db->prepare()) return err;
  // Reads every row's header once: a damaged table is found now, not halfway through an outage.
  if (base::Error err = db->count()) return err;
  return db;
}

// The statements go first, as sqlite3_close refuses while one is left. Null pointers, from an Open
// that stopped early, are accepted by these calls.
SpoolDb::~SpoolDb() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(read_);
  sqlite3_finalize(delete_);
  sqlite3_close(db_);  // the last connection: checkpoints and removes the log
}

// Reads the connection's latest error, so it has to run before another call on db_ replaces it. A
// null handle means SQLite had no memory even for the connection.
base::Error SpoolDb::failure(const char* what) const {
  const int rc = db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM;
  const char* why = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return base::Error(base::Sprintf("%s: %s", what, why), KindOf(rc));
}

base::Error SpoolDb::exec(const char* sql, const char* what) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) return failure(what);
  return {};
}

base::Error SpoolDb::prepare() {
  for (auto [sql, stmt] : {std::pair{kInsert, &insert_}, {kRead, &read_}, {kDelete, &delete_}}) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) != SQLITE_OK) return failure("open");
  }
  return {};
}

base::Error SpoolDb::count() {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, kTotals, -1, &stmt, nullptr) != SQLITE_OK) return failure("count");
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    totals_.rows = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    totals_.bytes = static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
    totals_.lastId = static_cast<uint64_t>(sqlite3_column_int64(stmt, 2));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return failure("count");
  return {};
}

base::Error SpoolDb::Insert(const SpoolRow& row) {
  sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(row.id));
  sqlite3_bind_int64(insert_, 2, row.at);
  // SQLITE_STATIC makes no copy, so row must stay unchanged until the step is done. An empty
  // string binds as an empty blob, not as NULL, because data() is never null.
  sqlite3_bind_blob(insert_, 3, row.topic.data(), static_cast<int>(row.topic.size()), SQLITE_STATIC);
  if (row.exchange) {
    sqlite3_bind_text(insert_, 4, row.exchange->data(), static_cast<int>(row.exchange->size()), SQLITE_STATIC);
  } else {
    // A reset keeps the old bindings: without this the row would get the exchange of the one
    // before.
    sqlite3_bind_null(insert_, 4);
  }
  sqlite3_bind_blob(insert_, 5, row.payload.data(), static_cast<int>(row.payload.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(insert_);
  // Readies the statement for the next row. It reports the step's error once more, so failure
  // still finds it.
  sqlite3_reset(insert_);
  if (rc != SQLITE_DONE) return failure("append");
  return {};
}

// Rows read before an error stay in out; fillAhead throws them away.
base::Error SpoolDb::ReadAfter(uint64_t after, std::size_t limit, std::vector<SpoolRow>& out) {
  sqlite3_bind_int64(read_, 1, static_cast<sqlite3_int64>(after));
  sqlite3_bind_int64(read_, 2, static_cast<sqlite3_int64>(limit));
  auto blob = [&](int col) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(read_, col));
    // SQLite gives a null pointer for an empty blob, and its memory lasts only until the next
    // step, hence the copy.
    return std::string(data == nullptr ? "" : data, static_cast<std::size_t>(sqlite3_column_bytes(read_, col)));
  };
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(read_)) == SQLITE_ROW) {
    SpoolRow row;
    row.id = static_cast<uint64_t>(sqlite3_column_int64(read_, 0));
    row.at = sqlite3_column_int64(read_, 1);
    row.topic = blob(2);
    if (sqlite3_column_type(read_, 3) != SQLITE_NULL) row.exchange = blob(3);
    row.payload = blob(4);
    out.push_back(std::move(row));
  }
  sqlite3_reset(read_);
  if (rc != SQLITE_DONE) return failure("read");
  return {};
}

base::Error SpoolDb::Delete(uint64_t from, uint64_t to) {
  sqlite3_bind_int64(delete_, 1, static_cast<sqlite3_int64>(from));
  sqlite3_bind_int64(delete_, 2, static_cast<sqlite3_int64>(to));
  const int rc = sqlite3_step(delete_);
  sqlite3_reset(delete_);
  if (rc != SQLITE_DONE) return failure("delete");
  return {};
}

base::Error SpoolDb::Begin() { return exec("BEGIN", "begin"); }
base::Error SpoolDb::Commit() { return exec("COMMIT", "commit"); }
// The result is ignored: SQLite may have rolled back by itself after the failure, and then no
// transaction is left to end.
void SpoolDb::Rollback() { exec("ROLLBACK", "rollback"); }

base::Error SpoolDb::Sync() {
  // A passive checkpoint syncs the log, copies it into the file and syncs that.
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK) {
    return failure("sync");
  }
  return {};
}

}  // namespace sdk::conn::mq
