// Container write-back (converge) and unpacking (open) against container size.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/lsm/container.h"
#include "core/lsm/sstable.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;

// Each key takes 17 bytes beside its 100-byte value, so a table holds 8000 * 117 = 936,000 bytes
// of keys and values before format overhead.
constexpr std::uint64_t kEntriesPerTable = 8000;  // about 1 MiB per table
constexpr std::size_t kValueSize = 100;

// A directory of this process, removed when the benchmarks end.
struct BenchDir {
  fs::path path = fs::temp_directory_path() / ("quivel_container_bench_" + std::to_string(::getpid()));
  BenchDir() { fs::create_directories(path); }
  ~BenchDir() { fs::remove_all(path); }
};

const fs::path& bench_dir() {
  static BenchDir dir;
  return dir.path;
}

// Zero padding makes text order match numeric order, so keys built with rising `i` come out
// sorted; key(1, 42) gives "t0001-key00000042". The table prefix keeps the key ranges of different
// tables apart.
std::string key(std::uint64_t table, std::uint64_t i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "t%04llu-key%08llu", static_cast<unsigned long long>(table),
                static_cast<unsigned long long>(i));
  return buf;
}

// A store's sst directory holding `tables` tables of about 1 MiB each, written once per count.
struct Store {
  fs::path sst_dir;
  std::vector<SSTableMeta> tables;
};

// The library may call a benchmark function several times while it settles on an iteration count;
// the static map spares rebuilding the tables each time. Map nodes don't move, so a returned
// reference stays valid when other counts are added.
const Store& store_of(std::int64_t tables) {
  static std::map<std::int64_t, Store> stores;
  auto it = stores.find(tables);
  if (it != stores.end()) return it->second;
  Store s;
  s.sst_dir = bench_dir() / ("store" + std::to_string(tables)) / "sst";
  fs::create_directories(s.sst_dir);
  for (std::int64_t t = 0; t < tables; ++t) {
    const auto id = static_cast<std::uint64_t>(t + 1);
    std::vector<SSTableEntry> entries;
    entries.reserve(kEntriesPerTable);
    for (std::uint64_t i = 0; i < kEntriesPerTable; ++i) {
      std::string v(kValueSize, 'v');
      // Every seventh byte varies with entry, position and table: for id 1 and i 0, byte 0 becomes
      // 'b' and byte 7 becomes 'i'.
      for (std::size_t j = 0; j < v.size(); j += 7) v[j] = static_cast<char>('a' + (i + j + id) % 26);
      entries.push_back(SSTableEntry{key(id, i), std::move(v), i + 1, 0});
    }
    const fs::path path = s.sst_dir / (std::to_string(id) + ".sst");
    if (!write_sstable(path, entries, SSTableWriterOptions{})) std::abort();
    // Entries were generated in ascending key order, so front and back are the table's smallest
    // and largest keys.
    s.tables.push_back(SSTableMeta{entries.front().key, entries.back().key, id, 0, fs::file_size(path)});
  }
  return stores.emplace(tables, std::move(s)).first->second;
}

// Converge's write-back: reads, verifies and packs every table, then syncs and renames.
void BM_WriteContainer(benchmark::State& state) {
  // Building the store happens before the timed loop, so its cost stays out of the result.
  const Store& store = store_of(state.range(0));
  const fs::path container = bench_dir() / ("write" + std::to_string(state.range(0)) + ".quivel");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto report = write_container(container, store.sst_dir, store.tables, 1000);
    if (!report) {
      state.SkipWithError(report.error().message().c_str());
      // SkipWithError doesn't leave the loop by itself; the return does.
      return;
    }
    bytes = report->container_bytes;
  }
  // `bytes` is the size of one container, hence the multiplication by the rounds run.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["container_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteContainer)->Arg(1)->Arg(4)->Arg(16)->Arg(32)->Unit(benchmark::kMillisecond);

// Open's unpacking into a working directory left empty by the previous round.
void BM_Rehydrate(benchmark::State& state) {
  const Store& store = store_of(state.range(0));
  const fs::path container = bench_dir() / ("rehydrate" + std::to_string(state.range(0)) + ".quivel");
  // The input container is written once, untimed; the loop measures only rehydrate.
  if (!write_container(container, store.sst_dir, store.tables, 1000)) std::abort();
  const fs::path work = bench_dir() / ("rehydrate" + std::to_string(state.range(0)) + ".quivel.d");
  const WalConfig wal{WalSyncMode::never(), 1 << 16, 4};
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto unpacked = rehydrate(container, work, wal);
    if (!unpacked) {
      state.SkipWithError(unpacked.error().message().c_str());
      return;
    }
    bytes = *unpacked;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
// The arguments are table counts also used above, so in a full run both stores already exist.
BENCHMARK(BM_Rehydrate)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quivel_core
