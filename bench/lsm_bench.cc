// The disk store: commit rate by sync mode and with memtable flushes,
// point reads as SSTables accumulate, and recovery time from a full log.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/lsm/lsm_kv.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;

fs::path bench_dir(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("quivel_lsm_bench_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

std::string key(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "key%012llu", static_cast<unsigned long long>(i));
  return buf;
}

LsmConfig config_with(WalSyncMode mode) {
  LsmConfig c;
  c.container = ContainerMode::off();
  c.wal.sync_mode = mode;
  c.wal.segment_size = 16ull << 20;
  return c;
}

// Args: sync mode (0 always, 1 batched, 2 never), puts per commit.
void BM_LsmCommit(benchmark::State& state) {
  const WalSyncMode modes[] = {WalSyncMode::always(), WalSyncMode::batched(1024, 10), WalSyncMode::never()};
  const auto dir = bench_dir("commit");
  {
    auto kv = *LsmKV::open_with_config(dir, config_with(modes[state.range(0)]));
    const auto puts = static_cast<std::uint64_t>(state.range(1));
    std::uint64_t next = 0;
    for (auto _ : state) {
      auto t = kv->begin(TxnMode::ReadWrite);
      for (std::uint64_t i = 0; i < puts; ++i) (void)t.put(key(next++ % 100000), std::string(32, 'v'));
      if (!t.commit_self()) state.SkipWithError("commit failed");
    }
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_LsmCommit)->ArgNames({"sync", "puts"})->ArgsProduct({{0, 1, 2}, {1, 100}})->UseRealTime();

// Commits that keep filling the memtable: the flush threshold grows with
// the commit size so that, whatever the size, a memtable turns into an
// SSTable every couple of hundred commits, and the rate includes the
// flushes a steady writer pays for, not only the log appends. Each commit
// syncs its log once whatever the mode, so the mode is the cheapest one.
// Arg: puts per commit, of 100-byte values.
void BM_LsmCommitWithFlushes(benchmark::State& state) {
  const auto dir = bench_dir("commit_flush");
  {
    const auto puts = static_cast<std::uint64_t>(state.range(0));
    auto c = config_with(WalSyncMode::never());
    c.memtable_flush_threshold = puts * (26ull << 10);
    auto kv = *LsmKV::open_with_config(dir, c);
    const std::string value(100, 'v');
    std::uint64_t next = 0;
    const auto flushes_before = kv->runtime_stats().memtable_flushes;
    for (auto _ : state) {
      auto t = kv->begin(TxnMode::ReadWrite);
      for (std::uint64_t i = 0; i < puts; ++i) (void)t.put(key(next++ % 1000000), value);
      if (!t.commit_self()) state.SkipWithError("commit failed");
    }
    const auto flushes = kv->runtime_stats().memtable_flushes - flushes_before;
    state.SetItemsProcessed(state.iterations());
    state.counters["flushes"] = static_cast<double>(flushes);
    state.counters["commits_per_flush"] =
        flushes ? static_cast<double>(state.iterations()) / static_cast<double>(flushes) : 0.0;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_LsmCommitWithFlushes)->ArgName("puts")->Arg(10)->Arg(100)->UseRealTime();

// Point reads with the data spread over N SSTables.
void BM_LsmPointGet(benchmark::State& state) {
  const auto tables = static_cast<std::uint64_t>(state.range(0));
  const auto dir = bench_dir("get");
  {
    auto kv = *LsmKV::open_with_config(dir, config_with(WalSyncMode::never()));
    constexpr std::uint64_t kKeys = 20000;
    for (std::uint64_t t = 0; t < tables; ++t) {
      auto txn = kv->begin(TxnMode::ReadWrite);
      for (std::uint64_t i = t; i < kKeys; i += tables) (void)txn.put(key(i), std::string(64, 'v'));
      if (!txn.commit_self() || !kv->flush()) state.SkipWithError("load failed");
    }
    std::uint64_t i = 0;
    for (auto _ : state) {
      auto txn = kv->begin(TxnMode::ReadOnly);
      i = (i * 6364136223846793005ull + 1442695040888963407ull);
      auto v = txn.get(key(i % kKeys));
      if (!v || !*v) state.SkipWithError("get failed");
    }
    state.SetItemsProcessed(state.iterations());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_LsmPointGet)->ArgName("sstables")->Arg(1)->Arg(10)->Arg(100);

// Opening a store whose log holds about 64 MiB of commits.
void BM_LsmRecovery(benchmark::State& state) {
  const auto dir = bench_dir("recovery");
  {
    auto kv = *LsmKV::open_with_config(dir, config_with(WalSyncMode::never()));
    const std::string value(4000, 'v');
    for (std::uint64_t c = 0; c < 1024; ++c) {
      auto txn = kv->begin(TxnMode::ReadWrite);
      for (std::uint64_t i = 0; i < 16; ++i) (void)txn.put(key(c * 16 + i), value);
      if (!txn.commit_self()) state.SkipWithError("load failed");
    }
  }
  for (auto _ : state) {
    auto kv = LsmKV::open_with_config(dir, config_with(WalSyncMode::never()));
    if (!kv) state.SkipWithError("open failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_LsmRecovery)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quivel_core
