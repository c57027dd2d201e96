// Append throughput of the write-ahead-log ring under each sync mode.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/lsm/wal.h"

namespace quivel_core {
namespace {

// A log in a directory of its own, removed with it.
class BenchLog {
 public:
  explicit BenchLog(const WalConfig& config)
      : dir_(std::filesystem::temp_directory_path() / ("quivel_wal_bench_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto w = WalWriter::create(dir_ / "lsm.wal", config, 1);
    if (!w) std::abort();
    writer_.emplace(std::move(*w));
  }
  ~BenchLog() {
    writer_.reset();
    std::filesystem::remove_all(dir_);
  }
  WalWriter& writer() { return *writer_; }

 private:
  std::filesystem::path dir_;
  std::optional<WalWriter> writer_;
};

// One commit's batch of `ops` puts with 32-byte values.
WalEntry commit_batch(std::uint64_t lsn, std::int64_t ops) {
  WalEntry::Batch batch;
  for (std::int64_t i = 0; i < ops; ++i) {
    batch.ops.push_back(WalBatchOp{WalOpType::Put, "key" + std::to_string(lsn * 1000 + i), std::string(32, 'v')});
  }
  return WalEntry{lsn, std::move(batch)};
}

void run_appends(benchmark::State& state, WalSyncMode mode) {
  // 16 MiB ring; the start is released whenever it fills, as a converge would.
  BenchLog log(WalConfig{mode, 4u << 20, 4});
  auto& w = log.writer();
  std::uint64_t lsn = 1;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto entry = commit_batch(lsn++, state.range(0));
    auto stats = w.append_with_stats(entry);
    if (!stats) {
      if (!w.advance_start(w.end_offset())) state.SkipWithError("advance failed");
      stats = w.append_with_stats(entry);
      if (!stats) state.SkipWithError("append failed");
    }
    bytes += stats ? stats->bytes_written : 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_WalAppendAlways(benchmark::State& state) { run_appends(state, WalSyncMode::always()); }
void BM_WalAppendBatched(benchmark::State& state) { run_appends(state, WalSyncMode::batched(1024, 10)); }
void BM_WalAppendNever(benchmark::State& state) { run_appends(state, WalSyncMode::never()); }

// Every append waits for fdatasync: few iterations are enough.
BENCHMARK(BM_WalAppendAlways)->Arg(1)->Arg(100)->Iterations(50)->UseRealTime();
BENCHMARK(BM_WalAppendBatched)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_WalAppendNever)->Arg(1)->Arg(100);

}  // namespace
}  // namespace quivel_core
