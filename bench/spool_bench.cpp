// The spool's store: SQLite in WAL mode (what the driver links, through Spool itself) against LMDB,
// the other embedded store Debian packages, on the same work: data points of 230 bytes of payload
// under a topic of 4 parts, appended one by one (each its own commit, as Publish appends them),
// then replayed oldest first, each taken and deleted once the broker would have taken it.
//
//   BM_SqliteAppend/sync_ms, BM_LmdbAppend/sync_ms: 20,000 appends; sync_ms 1000 syncs to the disk
//     once a second (the default mq.spool.sync), 0 on every append (only 500 appends then).
//   BM_SqliteReplay, BM_LmdbReplay: 20,000 points taken, acknowledged and deleted.
//
// Counters: items_per_second; cpu_us_per_point (the process's CPU, user and system);
// disk_per_payload (the file's bytes once synced, against the topic and payload bytes kept);
// log_bytes_per_point (SQLite: what the write-ahead log grows by per append until the next sync).
//
//   build/bench/spool_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
// (SPOOL_BENCH_DIR: where the files go; /var/tmp by default, a disk rather than memory.)

#include <benchmark/benchmark.h>

#include <lmdb.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/local_time.h"
#include "sdk/conn/mq/spool.h"

namespace {

namespace fs = std::filesystem;
using sdk::conn::mq::Pending;
using sdk::conn::mq::Spool;
using sdk::conn::mq::SpoolConfig;

constexpr int kPoints = 20000;
constexpr int kSyncedPoints = 500;  // with a sync on every append
const std::string kPayload(230, 'x');
const std::vector<std::string> kTopic{"data", "project1", "table0001", "device00001"};
const std::size_t kPointBytes = kPayload.size() + kTopic[0].size() + kTopic[1].size() + kTopic[2].size() +
                                kTopic[3].size() + kTopic.size();

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

fs::path FreshDir(const char* name) {
  const char* base = std::getenv("SPOOL_BENCH_DIR");
  fs::path dir = fs::path(base != nullptr ? base : "/var/tmp") / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

uint64_t FileBytes(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// ---- SQLite, through the driver's own Spool ----

std::unique_ptr<Spool> OpenSpool(const fs::path& dir, double sync) {
  SpoolConfig cfg;
  cfg.Dir = dir.string();
  cfg.Sync = sync;
  cfg.MaxAge = 0;
  auto spool = Spool::Open(cfg);
  return spool.ok() ? std::move(*spool) : nullptr;
}

// The driver's drainer looks after the spool this often (deletes what was taken, syncs when due).
constexpr auto kMaintainPeriod = std::chrono::milliseconds(250);

// Runs Maintain when its period has passed since `last`.
void MaintainWhenDue(Spool& spool, std::chrono::steady_clock::time_point& last) {
  if (std::chrono::steady_clock::now() - last < kMaintainPeriod) return;
  spool.Maintain();
  last = std::chrono::steady_clock::now();
}

void AppendPoints(Spool& spool, int n, uint64_t& seq) {
  auto last = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    Pending p{sdk::ctx::Background(), kTopic, kPayload};
    p.seq = seq++;
    p.at = base::NowMillis();
    if (!spool.Append(p).ok()) std::abort();
    MaintainWhenDue(spool, last);
  }
}

void BM_SqliteAppend(benchmark::State& state) {
  const double sync = static_cast<double>(state.range(0)) / 1000.0;
  const int n = state.range(0) == 0 ? kSyncedPoints : kPoints;
  double cpu = 0, disk = 0, log = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = FreshDir("spool_bench_sqlite");
    auto spool = OpenSpool(dir, sync);
    uint64_t seq = spool->FirstSeq();
    const double before = CpuSeconds();
    state.ResumeTiming();
    AppendPoints(*spool, n, seq);
    state.PauseTiming();
    cpu += CpuSeconds() - before;
    log += static_cast<double>(FileBytes(dir / "spool.db-wal")) / n;
    spool.reset();  // a last sync: everything in the file
    disk += static_cast<double>(FileBytes(dir / "spool.db")) / static_cast<double>(n * kPointBytes);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  const double runs = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_point"] = cpu / runs / n * 1e6;
  state.counters["disk_per_payload"] = disk / runs;
  state.counters["log_bytes_per_point"] = log / runs;
}
BENCHMARK(BM_SqliteAppend)->Arg(1000)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SqliteReplay(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = FreshDir("spool_bench_sqlite");
    uint64_t seq = 1;
    {
      auto spool = OpenSpool(dir, 1);
      seq = spool->FirstSeq();
      AppendPoints(*spool, kPoints, seq);
    }
    auto spool = OpenSpool(dir, 1);  // replayed after a restart, as after an outage
    const double before = CpuSeconds();
    state.ResumeTiming();
    auto last = std::chrono::steady_clock::now();
    while (spool->Waiting()) {
      auto p = spool->Take();
      spool->Acked(p->seq);
      MaintainWhenDue(*spool, last);
    }
    spool->Maintain();
    state.PauseTiming();
    cpu += CpuSeconds() - before;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["cpu_us_per_point"] = cpu / static_cast<double>(state.iterations()) / kPoints * 1e6;
}
BENCHMARK(BM_SqliteReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- LMDB: the same rows, keyed by their id (big-endian, so in order), the time, topic and
// payload in the value ----

struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;

  Lmdb(const fs::path& dir, bool syncEach) {
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, std::size_t{1} << 30);
    if (mdb_env_open(env, dir.c_str(), syncEach ? 0 : MDB_NOSYNC, 0644) != 0) std::abort();
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  ~Lmdb() { mdb_env_close(env); }

  static void Key(uint64_t id, unsigned char out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(id >> (56 - 8 * i));
  }

  void Append(uint64_t id, const std::string& value) {
    unsigned char k[8];
    Key(id, k);
    MDB_val key{sizeof k, k}, val{value.size(), const_cast<char*>(value.data())};
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_put(txn, dbi, &key, &val, MDB_APPEND) != 0 ||
        mdb_txn_commit(txn) != 0) {
      std::abort();
    }
  }
  uint64_t FileBytes() const {
    MDB_envinfo info{};
    MDB_stat st{};
    mdb_env_info(env, &info);
    mdb_env_stat(env, &st);
    return (info.me_last_pgno + 1) * st.ms_psize;
  }
};

std::string LmdbValue() {
  std::string v(8, '\0');  // the time
  for (const auto& part : kTopic) v += part + '\0';
  return v + kPayload;
}

void BM_LmdbAppend(benchmark::State& state) {
  const bool syncEach = state.range(0) == 0;
  const int n = syncEach ? kSyncedPoints : kPoints;
  const std::string value = LmdbValue();
  double cpu = 0, disk = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = FreshDir("spool_bench_lmdb");
    auto db = std::make_unique<Lmdb>(dir, syncEach);
    const double before = CpuSeconds();
    auto lastSync = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      db->Append(static_cast<uint64_t>(i) + 1, value);
      if (!syncEach && std::chrono::steady_clock::now() - lastSync >= std::chrono::seconds(1)) {
        mdb_env_sync(db->env, 1);
        lastSync = std::chrono::steady_clock::now();
      }
    }
    state.PauseTiming();
    cpu += CpuSeconds() - before;
    mdb_env_sync(db->env, 1);
    disk += static_cast<double>(db->FileBytes()) / static_cast<double>(n * kPointBytes);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  const double runs = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_point"] = cpu / runs / n * 1e6;
  state.counters["disk_per_payload"] = disk / runs;
}
BENCHMARK(BM_LmdbAppend)->Arg(1000)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LmdbReplay(benchmark::State& state) {
  const std::string value = LmdbValue();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = FreshDir("spool_bench_lmdb");
    {
      Lmdb db(dir, false);
      for (int i = 0; i < kPoints; ++i) db.Append(static_cast<uint64_t>(i) + 1, value);
    }
    Lmdb db(dir, false);
    const double before = CpuSeconds();
    state.ResumeTiming();
    // Read in batches of 256, as the spool reads ahead; each batch deleted in one transaction.
    for (bool more = true; more;) {
      MDB_txn* txn = nullptr;
      MDB_cursor* cur = nullptr;
      mdb_txn_begin(db.env, nullptr, 0, &txn);
      mdb_cursor_open(txn, db.dbi, &cur);
      MDB_val key, val;
      int taken = 0;
      while (taken < 256 && mdb_cursor_get(cur, &key, &val, MDB_FIRST) == 0) {
        std::string copy(static_cast<const char*>(val.mv_data), val.mv_size);
        benchmark::DoNotOptimize(copy);
        mdb_cursor_del(cur, 0);
        ++taken;
      }
      mdb_cursor_close(cur);
      mdb_txn_commit(txn);
      more = taken > 0;
    }
    state.PauseTiming();
    cpu += CpuSeconds() - before;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  state.counters["cpu_us_per_point"] = cpu / static_cast<double>(state.iterations()) / kPoints * 1e6;
}
BENCHMARK(BM_LmdbReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
