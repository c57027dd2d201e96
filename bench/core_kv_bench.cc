// Throughput of the in-memory store: commits, point reads and a long scan.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/kv/any.h"

namespace quivel_core {
namespace {

std::string key(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "key%012llu", static_cast<unsigned long long>(i));
  return buf;
}

AnyKV store() { return *StorageFactory::create(StorageMode::memory()); }

void load(AnyKV& kv, std::uint64_t n) {
  constexpr std::uint64_t kBatch = 10000;
  for (std::uint64_t i = 0; i < n; i += kBatch) {
    auto t = kv.begin(TxnMode::ReadWrite);
    for (std::uint64_t j = i; j < i + kBatch && j < n; ++j) (void)t.put(key(j), std::string(32, 'v'));
    if (!t.commit_self()) std::abort();
  }
}

void BM_Commit(benchmark::State& state) {
  auto kv = store();
  const auto puts = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t next = 0;
  for (auto _ : state) {
    auto t = kv.begin(TxnMode::ReadWrite);
    for (std::uint64_t i = 0; i < puts; ++i) (void)t.put(key(next++ % 100000), std::string(32, 'v'));
    if (!t.commit_self()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["puts/s"] = benchmark::Counter(static_cast<double>(state.iterations() * puts), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Commit)->Arg(1)->Arg(100);

void BM_PointGet(benchmark::State& state) {
  auto kv = store();
  constexpr std::uint64_t kKeys = 100000;
  load(kv, kKeys);
  auto t = kv.begin(TxnMode::ReadOnly);
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto v = t.get(key((i++ * 7919) % kKeys));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointGet);

void BM_PrefixScan1M(benchmark::State& state) {
  auto kv = store();
  constexpr std::uint64_t kKeys = 1000000;
  load(kv, kKeys);
  for (auto _ : state) {
    auto t = kv.begin(TxnMode::ReadOnly);
    auto scan = *t.scan_prefix("key");
    std::uint64_t n = 0;
    while (scan->next().value()) ++n;
    if (n != kKeys) state.SkipWithError("scan lost keys");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_PrefixScan1M)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quivel_core
