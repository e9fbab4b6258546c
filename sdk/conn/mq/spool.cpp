/*
 * Runs a queue of publications over SpoolDb and keeps in memory which rows are waiting and which
 * are owed. Append adds a row at the end, fillAhead reads the oldest back into ahead_ in batches,
 * and Take and dropFront remove its front, the first making the row owed, the second giving it up.
 * Neither deletes from the file: Maintain does so later, for the rows up to taken_ that owed_ does
 * not hold. Between calls deletedTo_ <= taken_ <= readTo_ holds.
 */
#include "sdk/conn/mq/spool.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/local_time.h"
#include "base/sprintf.h"
#include "logger/logger.h"

namespace sdk::conn::mq {
namespace {

constexpr char kFileName[] = "spool.db";
// Rows read from the file at once.
constexpr std::size_t kReadAhead = 256;
// The topic of a data point begins with this part (log records with "logs").
constexpr char kDataTopic[] = "data";

struct spoolSeries {
  metrics::Gauge& bytes =
      metrics::Default().AddGauge("s7_mq_spool_bytes", "Topic and payload bytes the spool keeps on disk.").With();
  metrics::Gauge& publications =
      metrics::Default().AddGauge("s7_mq_spool_publications", "Publications the spool keeps on disk.").With();
  metrics::Gauge& oldest = metrics::Default()
                               .AddGauge("s7_mq_spool_oldest_seconds", "Age of the oldest publication on disk.")
                               .With();
  metrics::Counter& dropped =
      metrics::Default()
          .AddCounter("s7_mq_spool_dropped_total", "Publications the spool dropped: the oldest of a full spool, or damaged.")
          .With();
};

spoolSeries& Series() {
  static spoolSeries series;
  return series;
}

// Counts the zero bytes ToRow adds but not the exchange, as kTotals does in the file, so the
// totals found at a restart continue the same sum.
uint64_t RowBytes(const SpoolRow& row) { return row.topic.size() + row.payload.size(); }

// Each topic part is followed by a zero byte, not merely separated by one, so an empty last part
// survives the way back through FromRow. The parts "data" and "a" take 7 bytes. A part must hold
// no zero byte itself.
SpoolRow ToRow(const Pending& p) {
  SpoolRow row{p.seq, p.at, {}, {}, p.payload};
  for (const auto& part : p.topic) {
    row.topic.append(part);
    row.topic.push_back('\0');
  }
  if (const std::string* exchange = p.ctx.Value("exchange")) row.exchange = *exchange;
  return row;
}

Pending FromRow(SpoolRow row) {
  Pending p;
  if (row.exchange) p.ctx = ctx::WithValue(ctx::Background(), "exchange", std::move(*row.exchange));
  std::string_view topic = row.topic;
  while (!topic.empty()) {
    const std::size_t end = topic.find('\0');
    p.topic.emplace_back(topic.substr(0, end));
    topic.remove_prefix(end == std::string_view::npos ? topic.size() : end + 1);
  }
  p.payload = std::move(row.payload);
  p.seq = row.id;
  p.at = row.at;
  p.onDisk = true;
  return p;
}

// Moves a file that cannot be opened as a spool out of the way, beside it, under a name that says
// when; returns the new name.
base::Result<std::string> MoveAside(const std::string& path) {
  const std::string aside = base::Sprintf("%s.damaged-%d", path, base::NowMillis());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return base::Error(ec.message());
  // The log goes with its file, or it would lie beside the new spool that takes the old name.
  // Either may be absent, so errors are ignored here.
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::rename(path + suffix, aside + suffix, ec);
  return aside;
}

}  // namespace

void RegisterSpoolMetrics() { Series(); }

base::Result<std::unique_ptr<Spool>> Spool::Open(const SpoolConfig& cfg) {
  std::error_code ec;
  std::filesystem::create_directories(cfg.Dir, ec);
  if (ec) return base::Error(base::Sprintf("mq.spool.dir: cannot make %s: %s", cfg.Dir, ec.message()));
  const std::string path = (std::filesystem::path(cfg.Dir) / kFileName).string();
  const bool existed = std::filesystem::exists(path, ec);
  auto db = SpoolDb::Open(path, cfg.Sync == 0);
  if (!db.ok() && db.error().Kind() == kSpoolBusy) {
    return base::Error(base::Sprintf("mq.spool.dir: %s is in use by another process", path));
  }
  // A damaged file goes aside; any other failure (no room, no right to write) stops the start and
  // leaves the file as it is.
  if (!db.ok() && existed && db.error().Kind() == kSpoolDamaged) {
    auto aside = MoveAside(path);
    if (!aside.ok()) {
      return base::Error(base::Sprintf("mq.spool.dir: %s cannot be opened (%s) nor moved aside: %s", path,
                                       db.error().Text(), aside.error().Text()));
    }
    logger::Warnf("mq spool %s cannot be opened (%s): moved aside to %s, a new one started", path, db.error().Text(),
                  *aside);
    db = SpoolDb::Open(path, cfg.Sync == 0);
  }
  if (!db.ok()) return base::Error(base::Sprintf("mq.spool.dir: cannot open %s: %s", path, db.error().Text()));
  const SpoolTotals totals = (*db)->Totals();
  if (const uint64_t torn = (*db)->TornBytes(); torn > 0) {
    logger::Warnf("mq spool %s: the last append was torn (%d bytes cut): the machine stopped while it was written",
                  path, torn);
    Series().dropped.Inc();
  }
  if (totals.rows > 0) {
    logger::Infof("mq spool %s: %d publications (%d bytes) kept from before, sent once the broker takes them", path,
                  totals.rows, totals.bytes);
  }
  return std::unique_ptr<Spool>(new Spool(cfg, std::move(*db), totals));
}

// Every row found in the file starts as waiting, since owed_ is empty and the three marks are 0.
// Numbering goes on above the highest id: 41 gives 42, an empty file gives 1.
Spool::Spool(const SpoolConfig& cfg, std::unique_ptr<SpoolDb> db, SpoolTotals totals)
    : cfg_(cfg),
      path_((std::filesystem::path(cfg.Dir) / kFileName).string()),
      db_(std::move(db)),
      firstSeq_(totals.lastId + 1),
      waitingRows_(totals.rows),
      waitingBytes_(totals.bytes),
      lastSync_(std::chrono::steady_clock::now()) {
  published();
  scrape_ = metrics::Default().OnScrape([this] {
    // Only the atomic is read here, so a scrape needs no lock of the owner. A clock set back gives
    // age 0.
    const int64_t at = oldestAt_.load();
    Series().oldest.Set(at == 0 ? 0.0 : std::max<int64_t>(0, base::NowMillis() - at) / 1000.0);
  });
}

Spool::~Spool() {
  // The callback uses this object, so it is unsubscribed before anything else goes. The zeroes
  // below are for the gauges; the rows left stay in the file for the next start.
  scrape_ = {};
  Maintain();
  waitingRows_ = waitingBytes_ = 0;
  owed_.clear();
  owedBytes_ = 0;
  published();
}

bool Spool::Keeps(const Pending& p) const {
  return cfg_.Logs || (!p.topic.empty() && p.topic.front() == kDataTopic);
}

base::Error Spool::write(Pending& p, const SpoolRow& row) {
  base::Error err = db_->Insert(row);
  report(err);
  if (err) return err;
  p.onDisk = true;
  unsynced_ = true;
  return {};
}

base::Result<std::size_t> Spool::Append(Pending& p) {
  const SpoolRow row = ToRow(p);
  if (base::Error err = write(p, row)) return err;
  ++waitingRows_;
  waitingBytes_ += RowBytes(row);
  std::size_t dropped = 0;
  // Owed rows cannot be dropped but count against the bound, so the new row may go too: with a
  // bound of 1000, 900 bytes owed and nothing else waiting, a row of 200 is dropped at once and 1
  // returned.
  while (Bytes() > cfg_.Bytes && Waiting()) {
    dropFront();
    ++dropped;
  }
  published();
  return dropped;
}

base::Error Spool::Owe(Pending& p) {
  if (p.onDisk) return {};
  const SpoolRow row = ToRow(p);
  if (base::Error err = write(p, row)) return err;
  // While the row is in owed_, fillAhead passes over it, so Take does not send it again.
  owed_[row.id] = owed{RowBytes(row), row.at};
  owedBytes_ += RowBytes(row);
  published();
  return {};
}

void Spool::Acked(uint64_t id) {
  auto it = owed_.find(id);
  if (it == owed_.end()) return;
  owedBytes_ -= it->second.bytes;
  owed_.erase(it);
  ++ackedSinceDelete_;
  // A row written while in flight may lie beyond those read so far: gone at once, never read.
  if (id > taken_) {
    report(db_->Delete(id, id));
  } else if (id <= deletedTo_) {
    // Maintain has already passed this id and kept the row. An id between deletedTo_ and taken_
    // needs no entry, as the next range delete covers it once it has left owed_.
    acked_.push_back(id);
  }
  published();
}

bool Spool::fillAhead() {
  while (ahead_.empty() && Waiting()) {
    std::vector<SpoolRow> rows;
    if (base::Error err = db_->ReadAfter(readTo_, kReadAhead, rows)) {
      report(err);
      rows.clear();
    }
    if (rows.empty()) {
      // The file holds fewer than counted: it failed to read, or lost rows under our feet.
      logger::Errorf("mq spool %s: %d publications could not be read back and are dropped", path_, waitingRows_);
      Series().dropped.Inc(static_cast<double>(waitingRows_));
      waitingRows_ = waitingBytes_ = 0;
      break;
    }
    for (auto& row : rows) {
      readTo_ = row.id;
      if (!owed_.contains(row.id)) ahead_.push_back(std::move(row));
    }
  }
  return !ahead_.empty();
}

std::optional<Pending> Spool::Take() {
  if (!fillAhead()) {
    published();
    return std::nullopt;
  }
  SpoolRow row = std::move(ahead_.front());
  ahead_.pop_front();
  taken_ = row.id;
  --waitingRows_;
  waitingBytes_ -= RowBytes(row);
  owed_[row.id] = owed{RowBytes(row), row.at};
  owedBytes_ += RowBytes(row);
  published();
  return FromRow(std::move(row));
}

void Spool::dropFront() {
  if (!fillAhead()) return;
  const SpoolRow& row = ahead_.front();
  taken_ = row.id;
  --waitingRows_;
  waitingBytes_ -= RowBytes(row);
  ahead_.pop_front();
  Series().dropped.Inc();
}

std::size_t Spool::Maintain() {
  std::size_t dropped = 0;
  // MaxAge is in seconds: 60 drops waiting rows made more than 60000 ms ago, 0 sets no limit. The
  // loop ends at the first row young enough and does not look behind it.
  if (cfg_.MaxAge > 0) {
    const int64_t oldest = base::NowMillis() - static_cast<int64_t>(cfg_.MaxAge) * 1000;
    while (fillAhead() && ahead_.front().at < oldest) {
      dropFront();
      ++dropped;
    }
  }
  // Deletes every row up to taken_ but the owed ones, in one transaction.
  if (taken_ > deletedTo_ || !acked_.empty()) {
    base::Error err = db_->Begin();
    const bool begun = !err;
    uint64_t from = deletedTo_ + 1;
    // Deletes the gaps between owed ids. With deletedTo_ 10, taken_ 20 and 13 and 17 owed, the
    // ranges are 11-12, 14-16 and, after the loop, 18-20.
    for (auto it = owed_.upper_bound(deletedTo_); !err && it != owed_.end() && it->first <= taken_; ++it) {
      if (it->first > from) err = db_->Delete(from, it->first - 1);
      from = it->first + 1;
    }
    if (!err && from <= taken_) err = db_->Delete(from, taken_);
    for (uint64_t id : acked_) {
      if (!err) err = db_->Delete(id, id);
    }
    if (!err) err = db_->Commit();
    // An open transaction left behind would make the next BEGIN fail. The marks stay as they were,
    // so the next Maintain tries the same ranges again.
    if (err && begun) db_->Rollback();
    report(err);
    if (!err) {
      deletedTo_ = taken_;
      acked_.clear();
      unsynced_ = true;
    }
  }
  ackedSinceDelete_ = 0;
  const auto now = std::chrono::steady_clock::now();
  if (unsynced_ && now - lastSync_ >= std::chrono::duration<double>(cfg_.Sync)) {
    base::Error err = db_->Sync();
    report(err);
    if (!err) unsynced_ = false;
    // Moved on even when the sync failed: unsynced_ stays set and the next try comes an interval
    // later.
    lastSync_ = now;
  }
  published();
  return dropped;
}

// failing_ flips on the first error and on the first success after it, so a full disk does not log
// a line for each publication.
void Spool::report(const base::Error& err) {
  if (!err) {
    if (std::exchange(failing_, false)) logger::Infof("mq spool %s: writes again", path_);
    return;
  }
  if (!std::exchange(failing_, true)) {
    logger::Errorf("mq spool %s: %s; publications stay in memory (mq.outbox) until the disk takes them again", path_,
                   err.Text());
  }
}

// Called once the counts are changed. fillAhead comes first because a failed read resets
// waitingRows_ and waitingBytes_, which the gauges show.
void Spool::published() {
  fillAhead();  // the oldest waiting row, for its age
  Series().bytes.Set(static_cast<double>(Bytes()));
  Series().publications.Set(static_cast<double>(Rows()));
  int64_t at = 0;
  if (!owed_.empty()) at = owed_.begin()->second.at;
  if (!ahead_.empty() && (at == 0 || ahead_.front().at < at)) at = ahead_.front().at;
  oldestAt_.store(at);
}

}  // namespace sdk::conn::mq
