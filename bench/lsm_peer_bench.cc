// The disk store next to RocksDB, on the same keys and values, in one
// process: point reads as level-0 tables pile up with no compaction on
// either side, and a full scan of a million keys. After the runs it prints
// each case's time per operation on both stores and the ratio between them.
//
// Both stores get the same shape of data: every table holds keys from the
// whole key range (key i goes to table i % N), so a read can never skip a
// table by its key bounds and only the bloom filters keep it from reading
// every table. The data sets are built once per case, on first use, and
// live in a directory of their own under the system's temporary directory
// until the program ends. A case filtered out never builds its data set,
// so a quick run can leave out the largest table counts:
//
//   quivel_lsm_peer_bench --benchmark_filter='sstables:(1|64|256)/|Scan1M'
//
// With --benchmark_repetitions the summary takes each case's median.

#include <benchmark/benchmark.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/lsm/lsm_kv.h"

#include "median_reporter.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;

// Divides evenly over every table count, so all tables of a case are alike.
constexpr std::uint64_t kPointKeys = 102'400;
constexpr std::uint64_t kPointTableCounts[] = {1, 64, 256, 512, 1024};
constexpr std::uint64_t kScanKeys = 1'000'000;
constexpr std::uint64_t kScanTables = 4;
constexpr std::size_t kValueSize = 100;
// Commits stay well below a log segment whatever the table size.
constexpr std::uint64_t kKeysPerCommit = 10'000;
// A read-only transaction (a snapshot on RocksDB) serves this many gets,
// so the figures are about finding keys, not about opening snapshots.
constexpr std::size_t kGetsPerSnapshot = 64;
constexpr std::size_t kProbeCount = 1 << 16;  // walked cyclically, the same sequence for both stores

const fs::path& root_dir() {
  static const fs::path dir = fs::temp_directory_path() / ("quivel_lsm_peer_bench_" + std::to_string(::getpid()));
  return dir;
}

// 16 bytes.
std::string key(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "key%013llu", static_cast<unsigned long long>(i));
  return buf;
}

// Different bytes for every key, so no block is a run of one repeated value.
std::string value(std::uint64_t i) {
  std::string v(kValueSize, '\0');
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>('a' + x % 26);
  }
  return v;
}

// Point-read data: key 2i for i below kPointKeys is present, key 2i + 1 is
// absent, so a miss lies inside the key range of every table.
struct Probes {
  std::vector<std::string> hits;
  std::vector<std::string> misses;
};

const Probes& probes() {
  static const Probes p = [] {
    Probes out;
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<std::uint64_t> pick(0, kPointKeys - 1);
    for (std::size_t j = 0; j < kProbeCount; ++j) {
      const auto i = pick(rng);
      out.hits.push_back(key(2 * i));
      out.misses.push_back(key(2 * i + 1));
    }
    return out;
  }();
  return p;
}

// Feeds `count` keys, numbered i * stride, into `tables` tables: table t
// takes every i with i % tables == t, in commits of at most kKeysPerCommit
// keys, and `end_table` runs after each table's last commit.
bool fill(std::uint64_t count, std::uint64_t stride, std::uint64_t tables,
          const std::function<bool(std::span<const std::uint64_t>)>& commit, const std::function<bool()>& end_table) {
  std::vector<std::uint64_t> batch;
  for (std::uint64_t t = 0; t < tables; ++t) {
    for (std::uint64_t i = t; i < count; i += tables) {
      batch.push_back(i * stride);
      if (batch.size() == kKeysPerCommit) {
        if (!commit(batch)) return false;
        batch.clear();
      }
    }
    if (!batch.empty() && !commit(batch)) return false;
    batch.clear();
    if (!end_table()) return false;
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How long each data set took to build, printed with the summary.
std::vector<std::pair<std::string, double>>& build_times() {
  static std::vector<std::pair<std::string, double>> times;
  return times;
}

// ---- Quivel ----

std::map<std::string, std::shared_ptr<LsmKV>>& quivel_sets() {
  static std::map<std::string, std::shared_ptr<LsmKV>> sets;
  return sets;
}

// The store's defaults (bloom filters at a 1% false-positive rate, no
// compression, a 128 MiB buffer pool) with a memtable that never fills
// before the explicit flush, so every table is exactly one batch.
LsmConfig quivel_config() {
  LsmConfig c;
  c.container = ContainerMode::off();
  c.wal.sync_mode = WalSyncMode::never();
  c.wal.segment_size = 64ull << 20;
  c.wal.max_segments = 8;
  c.memtable_flush_threshold = 1ull << 30;
  return c;
}

LsmKV* quivel_set(const std::string& name, std::uint64_t count, std::uint64_t stride, std::uint64_t tables,
                  std::string& error) {
  auto& sets = quivel_sets();
  if (auto it = sets.find(name); it != sets.end()) return it->second.get();
  const auto start = std::chrono::steady_clock::now();
  auto opened = LsmKV::open_with_config(root_dir() / ("quivel_" + name), quivel_config());
  if (!opened) {
    error = "quivel open: " + opened.error().message();
    return nullptr;
  }
  auto kv = *opened;
  const bool ok = fill(
      count, stride, tables,
      [&](std::span<const std::uint64_t> keys) {
        auto txn = kv->begin(TxnMode::ReadWrite);
        for (auto k : keys) {
          if (auto r = txn.put(key(k), value(k)); !r) {
            error = "quivel put: " + r.error().message();
            return false;
          }
        }
        if (auto r = txn.commit_self(); !r) {
          error = "quivel commit: " + r.error().message();
          return false;
        }
        return true;
      },
      [&] {
        if (auto r = kv->flush(); !r) {
          error = "quivel flush: " + r.error().message();
          return false;
        }
        return true;
      });
  if (!ok) return nullptr;
  const auto stats = kv->runtime_stats();
  const auto level0 = stats.sstables_per_level.empty() ? 0 : stats.sstables_per_level[0];
  if (level0 != tables) {
    error = "quivel holds " + std::to_string(level0) + " level-0 tables, not " + std::to_string(tables);
    return nullptr;
  }
  build_times().emplace_back("quivel " + name, seconds_since(start));
  return sets.emplace(name, std::move(kv)).first->second.get();
}

void quivel_point_get(benchmark::State& state, std::uint64_t tables, bool hit) {
  std::string error;
  auto* kv = quivel_set("get_" + std::to_string(tables), kPointKeys, 2, tables, error);
  if (!kv) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto& keys = hit ? probes().hits : probes().misses;
  std::size_t next = 0;
  for (auto _ : state) {
    auto txn = kv->begin(TxnMode::ReadOnly);
    for (std::size_t j = 0; j < kGetsPerSnapshot; ++j) {
      auto v = txn.get(keys[next++ % kProbeCount]);
      if (!v || v->has_value() != hit) {
        state.SkipWithError(!v ? v.error().message().c_str() : "unexpected get result");
        break;
      }
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kGetsPerSnapshot));
}

void quivel_scan(benchmark::State& state) {
  std::string error;
  auto* kv = quivel_set("scan", kScanKeys, 1, kScanTables, error);
  if (!kv) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    auto txn = kv->begin(TxnMode::ReadOnly);
    auto scan = txn.scan_prefix("key");
    if (!scan) {
      state.SkipWithError(scan.error().message().c_str());
      break;
    }
    std::uint64_t n = 0;
    std::uint64_t bytes = 0;
    std::optional<Error> failed;
    for (;;) {
      auto step = (*scan)->next();
      if (!step) {
        failed = std::move(step.error());
        break;
      }
      if (!*step) break;
      ++n;
      bytes += (*step)->value.size();
    }
    benchmark::DoNotOptimize(bytes);
    if (failed) {
      state.SkipWithError(failed->message().c_str());
      break;
    }
    if (n != kScanKeys) {
      state.SkipWithError("quivel scan saw the wrong number of keys");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kScanKeys));
}

// ---- RocksDB ----

std::map<std::string, std::unique_ptr<rocksdb::DB>>& rocksdb_sets() {
  static std::map<std::string, std::unique_ptr<rocksdb::DB>> sets;
  return sets;
}

// Set up to hold the same shape as the Quivel store: no compaction and no
// write stall however many level-0 files pile up, a memtable that only the
// explicit flush empties, 10-bit bloom filters (about 1% false positives,
// like Quivel's default), no compression and a block cache as large as
// Quivel's buffer pool.
rocksdb::Options rocksdb_options() {
  rocksdb::Options o;
  o.create_if_missing = true;
  o.disable_auto_compactions = true;
  o.level0_file_num_compaction_trigger = 1 << 30;
  o.level0_slowdown_writes_trigger = 1 << 30;
  o.level0_stop_writes_trigger = 1 << 30;
  o.soft_pending_compaction_bytes_limit = 0;
  o.hard_pending_compaction_bytes_limit = 0;
  o.write_buffer_size = 512ull << 20;
  o.compression = rocksdb::kNoCompression;
  o.max_open_files = -1;
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  table.block_size = 4096;
  table.block_cache = rocksdb::NewLRUCache(128ull << 20);
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return o;
}

rocksdb::DB* rocksdb_set(const std::string& name, std::uint64_t count, std::uint64_t stride, std::uint64_t tables,
                         std::string& error) {
  auto& sets = rocksdb_sets();
  if (auto it = sets.find(name); it != sets.end()) return it->second.get();
  const auto start = std::chrono::steady_clock::now();
  rocksdb::DB* raw = nullptr;
  const auto dir = root_dir() / ("rocksdb_" + name);
  if (auto s = rocksdb::DB::Open(rocksdb_options(), dir.string(), &raw); !s.ok()) {
    error = "rocksdb open: " + s.ToString();
    return nullptr;
  }
  std::unique_ptr<rocksdb::DB> db(raw);
  const bool ok = fill(
      count, stride, tables,
      [&](std::span<const std::uint64_t> keys) {
        rocksdb::WriteBatch batch;
        for (auto k : keys) batch.Put(key(k), value(k));
        if (auto s = db->Write(rocksdb::WriteOptions(), &batch); !s.ok()) {
          error = "rocksdb write: " + s.ToString();
          return false;
        }
        return true;
      },
      [&] {
        if (auto s = db->Flush(rocksdb::FlushOptions()); !s.ok()) {
          error = "rocksdb flush: " + s.ToString();
          return false;
        }
        return true;
      });
  if (!ok) return nullptr;
  std::string level0;
  if (!db->GetProperty("rocksdb.num-files-at-level0", &level0) || level0 != std::to_string(tables)) {
    error = "rocksdb holds " + level0 + " level-0 files, not " + std::to_string(tables);
    return nullptr;
  }
  build_times().emplace_back("rocksdb " + name, seconds_since(start));
  return sets.emplace(name, std::move(db)).first->second.get();
}

void rocksdb_point_get(benchmark::State& state, std::uint64_t tables, bool hit) {
  std::string error;
  auto* db = rocksdb_set("get_" + std::to_string(tables), kPointKeys, 2, tables, error);
  if (!db) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto& keys = hit ? probes().hits : probes().misses;
  std::size_t next = 0;
  std::string v;
  for (auto _ : state) {
    const rocksdb::Snapshot* snapshot = db->GetSnapshot();
    rocksdb::ReadOptions read;
    read.snapshot = snapshot;
    for (std::size_t j = 0; j < kGetsPerSnapshot; ++j) {
      const auto s = db->Get(read, keys[next++ % kProbeCount], &v);
      if (!(hit ? s.ok() : s.IsNotFound())) {
        state.SkipWithError(s.ok() ? "unexpected get result" : s.ToString().c_str());
        break;
      }
      benchmark::DoNotOptimize(v);
    }
    db->ReleaseSnapshot(snapshot);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kGetsPerSnapshot));
}

void rocksdb_scan(benchmark::State& state) {
  std::string error;
  auto* db = rocksdb_set("scan", kScanKeys, 1, kScanTables, error);
  if (!db) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    std::uint64_t n = 0;
    std::uint64_t bytes = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ++n;
      bytes += it->value().size();
    }
    benchmark::DoNotOptimize(bytes);
    if (!it->status().ok() || n != kScanKeys) {
      state.SkipWithError("rocksdb scan failed or saw the wrong number of keys");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kScanKeys));
}

void close_all() {
  for (auto& [name, kv] : quivel_sets()) {
    if (auto r = kv->close(); !r) std::cerr << "quivel close " << name << ": " << r.error().message() << '\n';
  }
  quivel_sets().clear();
  for (auto& [name, db] : rocksdb_sets()) {
    if (auto s = db->Close(); !s.ok()) std::cerr << "rocksdb close " << name << ": " << s.ToString() << '\n';
  }
  rocksdb_sets().clear();
  std::error_code ec;
  fs::remove_all(root_dir(), ec);
}

// ---- Reporting ----

// Cases in the order they run; each has a Quivel and a RocksDB benchmark,
// named "BM_<family>/<store>/<case>".
struct Case {
  std::string family;
  std::string variant;  // empty for a case with no variants
  std::string quivel_name() const { return name("quivel"); }
  std::string rocksdb_name() const { return name("rocksdb"); }
  std::string label() const { return variant.empty() ? family : family + "/" + variant; }

 private:
  std::string name(const char* store) const {
    return "BM_" + family + "/" + store + (variant.empty() ? "" : "/" + variant);
  }
};

// The console output as usual, and the time per item (a get, or a key
// scanned) of every run, for the summary. A median, when repetitions make
// one, stands for the runs of its benchmark.
class PeerReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary(const std::vector<Case>& cases) {
    auto& out = GetOutputStream();
    quivel_bench::SideBySide table(out, "Quivel against RocksDB", "nanoseconds per get, or per key scanned",
                                   "RocksDB", quivel_bench::Better::Smaller);
    for (const auto& c : cases) {
      const double q = per_item(c.quivel_name(), 1e9);
      const double r = per_item(c.rocksdb_name(), 1e9);
      if (q < 0 && r < 0) continue;
      table.row(c.label(), q, r);
      if (c.family == "Scan1M" && q > 0 && r > 0) {
        char line[160];
        std::snprintf(line, sizeof line, "%-44s %16.3g %16.3g\n", "  (keys/s)", 1e9 / q, 1e9 / r);
        out << line;
      }
    }
    if (!build_times().empty()) {
      out << "\ndata set build (writes and flushes), seconds\n";
      for (const auto& [name, secs] : build_times()) {
        char line[160];
        std::snprintf(line, sizeof line, "  %-26s %8.2f\n", name.c_str(), secs);
        out << line;
      }
    }
  }
};

// The first run of a case can be its only one when a single iteration
// outlasts the minimum time (a full scan, or gets at many tables); the
// warm-up keeps it from being the run that fills the caches.
constexpr double kWarmUpSeconds = 0.2;

std::vector<Case> register_all() {
  std::vector<Case> cases;
  for (auto tables : kPointTableCounts) {
    for (bool hit : {true, false}) {
      Case c{"PointGet", std::string(hit ? "hit" : "miss") + "/sstables:" + std::to_string(tables)};
      benchmark::RegisterBenchmark(c.quivel_name().c_str(), quivel_point_get, tables, hit)
          ->UseRealTime()
          ->MinWarmUpTime(kWarmUpSeconds);
      benchmark::RegisterBenchmark(c.rocksdb_name().c_str(), rocksdb_point_get, tables, hit)
          ->UseRealTime()
          ->MinWarmUpTime(kWarmUpSeconds);
      cases.push_back(std::move(c));
    }
  }
  Case scan{"Scan1M", ""};
  benchmark::RegisterBenchmark(scan.quivel_name().c_str(), quivel_scan)
      ->UseRealTime()
      ->MinWarmUpTime(kWarmUpSeconds)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(scan.rocksdb_name().c_str(), rocksdb_scan)
      ->UseRealTime()
      ->MinWarmUpTime(kWarmUpSeconds)
      ->Unit(benchmark::kMillisecond);
  cases.push_back(std::move(scan));
  return cases;
}

}  // namespace
}  // namespace quivel_core

int main(int argc, char** argv) {
  using quivel_core::PeerReporter;
  const auto cases = quivel_core::register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PeerReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] {
    reporter.print_summary(cases);
    quivel_core::close_all();
  });
}
