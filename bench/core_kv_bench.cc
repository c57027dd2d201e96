// Throughput of the in-memory store: commits, point reads and a long scan,
// and the work a bulk statement gives one transaction: puts of a million
// keys in key order and at random, reads and rewrites of the rows a scan
// has just passed, and the commit of a hundred thousand rewrites.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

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

// A statement's table scan: a read-write transaction (which records what
// it reads) stepping through views of row-sized pairs.
void BM_ReadWriteViewScan(benchmark::State& state) {
  auto kv = store();
  const auto keys = static_cast<std::uint64_t>(state.range(0));
  load(kv, keys);
  for (auto _ : state) {
    auto t = kv.begin(TxnMode::ReadWrite);
    auto scan = *t.scan_prefix("key");
    std::uint64_t n = 0;
    while (scan->next_view().value()) ++n;
    if (n != keys) state.SkipWithError("scan lost keys");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys));
}
BENCHMARK(BM_ReadWriteViewScan)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Index-entry-like keys: 22 bytes, too long to live inside a std::string.
std::string long_key(std::uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "idx:%010llu:%07llu", static_cast<unsigned long long>(i),
                static_cast<unsigned long long>(i % 9999991));
  return buf;
}

void BM_PutsThenRollback(benchmark::State& state) {
  auto kv = store();
  const bool ascending = state.range(0) == 1;
  constexpr std::uint64_t kKeys = 1000000;
  for (auto _ : state) {
    auto t = kv.begin(TxnMode::ReadWrite);
    for (std::uint64_t i = 0; i < kKeys; ++i) {
      (void)t.put(long_key(ascending ? i : (i * 7919) % kKeys), std::string());
    }
    if (!t.rollback_self()) state.SkipWithError("rollback failed");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
  state.SetLabel(ascending ? "ascending" : "scattered");
}
BENCHMARK(BM_PutsThenRollback)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// What UPDATE does to each row: scan a batch, then read and rewrite each
// row of it.
void BM_RewriteScannedRows(benchmark::State& state) {
  auto kv = store();
  constexpr std::uint64_t kKeys = 100000;
  constexpr std::size_t kBatch = 512;
  load(kv, kKeys);
  const bool commit = state.range(0) == 1;
  for (auto _ : state) {
    auto t = kv.begin(TxnMode::ReadWrite);
    std::string from = key(0);
    for (;;) {
      std::vector<KVPair> rows;
      {
        auto scan = *t.scan_range(from, "key~");
        while (rows.size() < kBatch) {
          auto pair = scan->next();
          if (!pair || !*pair) break;
          rows.push_back(std::move(**pair));
        }
      }
      if (rows.empty()) break;
      for (auto& row : rows) {
        if (!*t.get(row.key)) state.SkipWithError("row lost");
        row.value[0] = 'w';
        (void)t.put(row.key, std::move(row.value));
      }
      from = rows.back().key + '\0';
    }
    if (!(commit ? t.commit_self() : t.rollback_self())) state.SkipWithError("end failed");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
  state.SetLabel(commit ? "commit" : "rollback");
}
BENCHMARK(BM_RewriteScannedRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quivel_core
