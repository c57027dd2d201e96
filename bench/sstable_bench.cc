// SSTable throughput: building a file, point reads with a warm and a cold
// block pool, and a full scan.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/lsm/buffer_pool.h"
#include "core/lsm/metrics.h"
#include "core/lsm/sstable.h"

namespace quivel_core {
namespace {

// Builds a fixed set of sorted entries, writes it to table files with and without zstd, and times
// building, opening, looking up and scanning. The benchmark argument picks the compression (0
// none, 1 zstd) and also sets the label. The reading benchmarks share two files that the first
// call to table writes into a per-process directory, while the build benchmark writes to a file of
// its own there. Lookups and scans check their results against kEntries and the key format, so
// these must change together.
constexpr std::uint64_t kEntries = 100000;
constexpr std::size_t kValueSize = 100;

// Zero padding to 12 digits makes text order equal numeric order: 42 becomes "key000000000042".
// Even the largest 64-bit number fits the buffer: 3 letters, 20 digits and the terminator are 24
// bytes.
std::string key(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "key%012llu", static_cast<unsigned long long>(i));
  return buf;
}

std::vector<SSTableEntry> entries() {
  std::vector<SSTableEntry> out;
  out.reserve(kEntries);
  // Counting upwards yields the entries already in key order. The third field runs from 1 to
  // kEntries, so the kEntries that point_get passes to its lookup equals the highest one.
  for (std::uint64_t i = 0; i < kEntries; ++i) {
    std::string v(kValueSize, 'v');
    // Changes 15 of the 100 bytes, at 0, 7, up to 98, and leaves the rest as 'v'. Entry 0 gets
    // 'a', 'h', 'o' at its first three places; the next entry gets the letters that follow.
    for (std::size_t j = 0; j < v.size(); j += 7) v[j] = static_cast<char>('a' + (i + j) % 26);
    out.push_back(SSTableEntry{key(i), std::move(v), i + 1, 0});
  }
  return out;
}

std::uint64_t payload_bytes(const std::vector<SSTableEntry>& es) {
  std::uint64_t n = 0;
  // An entry without a value counts its key only.
  for (const auto& e : es) n += e.key.size() + (e.value ? e.value->size() : 0);
  return n;
}

// A directory of this process, removed when the benchmarks end.
struct BenchDir {
  // The process id in the name keeps benchmark processes running at the same time out of each
  // other's files.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quivel_sstable_bench_" + std::to_string(::getpid()));
  BenchDir() { std::filesystem::create_directories(path); }
  ~BenchDir() { std::filesystem::remove_all(path); }
};

const std::filesystem::path& bench_dir() {
  static BenchDir dir;
  return dir.path;
}

SSTableWriterOptions options(bool zstd) {
  SSTableWriterOptions o;
  if (zstd) o.compression = CompressionV2::zstd(3);
  return o;
}

// One file per compression setting, written once.
const std::filesystem::path& table(bool zstd) {
  // The first call writes both files, whichever is asked for. A failed write aborts, as no
  // benchmark state is at hand here to report it.
  static const std::filesystem::path paths[2] = {
      [] {
        auto p = bench_dir() / "none.sst";
        if (!write_sstable(p, entries(), options(false))) std::abort();
        return p;
      }(),
      [] {
        auto p = bench_dir() / "zstd.sst";
        if (!write_sstable(p, entries(), options(true))) std::abort();
        return p;
      }(),
  };
  return paths[zstd ? 1 : 0];
}

void BM_SSTableBuild(benchmark::State& state) {
  const bool zstd = state.range(0) != 0;
  const auto es = entries();
  const auto path = bench_dir() / "build.sst";
  for (auto _ : state) {
    if (!write_sstable(path, es, options(zstd))) state.SkipWithError("write failed");
  }
  // Counts uncompressed keys and values, 115 bytes an entry or 11,500,000 a file, so the rates
  // with and without zstd share one base.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes(es)));
  state.SetLabel(zstd ? "zstd" : "none");
}
BENCHMARK(BM_SSTableBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void point_get(benchmark::State& state, std::uint64_t pool_capacity) {
  const bool zstd = state.range(0) != 0;
  // Calling table before the loop keeps the writing of the files out of the timing.
  auto reader = SSTableReader::open(table(zstd));
  if (!reader) {
    state.SkipWithError("open failed");
    return;
  }
  BufferPool pool(pool_capacity, 0);
  LsmMetrics metrics;
  std::uint64_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 100,000, so 100,000 lookups in a row visit each key once, in
    // jumps: 0, 7919, and after 95028 back to 2947.
    auto got = reader->get_cached(pool, metrics, 1, key((i++ * 7919) % kEntries), kEntries);
    if (!got || !*got) state.SkipWithError("missing key");
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(zstd ? "zstd" : "none");
}

// The pool holds the whole file: every block read is a hit.
void BM_SSTablePointGetWarmPool(benchmark::State& state) { point_get(state, std::uint64_t{1} << 30); }
BENCHMARK(BM_SSTablePointGetWarmPool)->Arg(0)->Arg(1);

// A pool that caches nothing: every lookup reads and checks its block.
void BM_SSTablePointGetColdPool(benchmark::State& state) { point_get(state, 0); }
BENCHMARK(BM_SSTablePointGetColdPool)->Arg(0)->Arg(1);

void BM_SSTableFullScan(benchmark::State& state) {
  const bool zstd = state.range(0) != 0;
  auto reader = SSTableReader::open(table(zstd));
  if (!reader) {
    state.SkipWithError("open failed");
    return;
  }
  BufferPool pool(0, 0);
  LsmMetrics metrics;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto all = reader->scan_range_cached(pool, metrics, 1, "", "", std::numeric_limits<std::uint64_t>::max());
    if (!all || all->size() != kEntries) state.SkipWithError("scan failed");
    // All keys have the length of key(0), so this equals payload_bytes of the entries without
    // walking them.
    bytes += kEntries * (key(0).size() + kValueSize);
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(zstd ? "zstd" : "none");
}
BENCHMARK(BM_SSTableFullScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SSTableOpen(benchmark::State& state) {
  const bool zstd = state.range(0) != 0;
  const auto& path = table(zstd);
  for (auto _ : state) {
    auto reader = SSTableReader::open(path);
    if (!reader) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(reader);
  }
  // The base is the size on disk, unlike the uncompressed bytes of the build and scan rates.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
  state.SetLabel(zstd ? "zstd" : "none");
}
BENCHMARK(BM_SSTableOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quivel_core
