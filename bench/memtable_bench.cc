// Memtable inserts and point reads, the two operations on every commit's
// and every read's path.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/lsm/memtable.h"

namespace quivel_core {
namespace {

std::string mt_key(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "key%012llu", static_cast<unsigned long long>(i));
  return buf;
}

void BM_MemTableInsert(benchmark::State& state) {
  auto m = std::make_unique<MemTable>();
  const std::string value(32, 'v');
  std::uint64_t seq = 1;
  for (auto _ : state) {
    m->insert_entry(mt_key(seq * 2654435761u % 1000000), MemTableEntry{value, seq, 1});
    ++seq;
    // Keep the table at a realistic size instead of growing without end.
    if (seq % 1000000 == 0) {
      state.PauseTiming();
      m = std::make_unique<MemTable>();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemTableInsert);

// Arg: versions per key, so the read walks past newer versions.
void BM_MemTableGet(benchmark::State& state) {
  MemTable m;
  constexpr std::uint64_t kKeys = 100000;
  const auto versions = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t seq = 1;
  for (std::uint64_t v = 0; v < versions; ++v) {
    for (std::uint64_t i = 0; i < kKeys; ++i) m.insert_entry(mt_key(i), MemTableEntry{std::string(32, 'v'), seq++, 1});
  }
  // A reader that sees only the oldest version of every key.
  const std::uint64_t read_seq = kKeys;
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto got = m.get(mt_key(i++ * 7919 % kKeys), read_seq);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemTableGet)->Arg(1)->Arg(8);

}  // namespace
}  // namespace quivel_core
