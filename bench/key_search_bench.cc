// Key search throughput over an owned in-memory transaction: candidate keys
// examined per second for a glob and for a regular expression.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/kv/any.h"
#include "core/kv/search.h"

namespace quivel_core {
namespace {

constexpr int kKeys = 100000;

// "user:000000:name" .. cycling through four fields.
AnyKV& store() {
  static AnyKV kv = [] {
    AnyKV kv = *StorageFactory::create(StorageMode::memory());
    const char* fields[] = {"name", "email", "age", "city"};
    auto t = kv.begin(TxnMode::ReadWrite);
    for (int i = 0; i < kKeys; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, "user:%06d:%s", i / 4, fields[i % 4]);
      (void)t.put(key, std::string(32, 'v'));
    }
    if (!t.commit_self()) std::abort();
    return kv;
  }();
  return kv;
}

void run(benchmark::State& state, KeySearchKind kind, const std::string& pattern) {
  auto txn = store().begin_owned_kv_transaction(TxnMode::ReadOnly);
  KeySearchRequest request{kind, pattern, std::nullopt, kKeySearchMaxLimit, kKeySearchMaxScanBudget,
                           kKeySearchMaxBytes};
  std::uint64_t scanned = 0;
  std::size_t matched = 0;
  for (auto _ : state) {
    auto page = search_keys(*txn, request);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    scanned += page->scanned;
    matched = page->entries.size();
    benchmark::DoNotOptimize(page->entries.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(scanned));
  state.counters["keys/s"] = benchmark::Counter(static_cast<double>(scanned), benchmark::Counter::kIsRate);
  state.counters["matched"] = static_cast<double>(matched);
}

// The literal prefix "user:" covers every key; one in forty matches.
void BM_KeySearchGlob(benchmark::State& state) { run(state, KeySearchKind::Glob, "user:*7:name"); }
BENCHMARK(BM_KeySearchGlob)->Unit(benchmark::kMillisecond);

void BM_KeySearchRegex(benchmark::State& state) { run(state, KeySearchKind::Regex, "^user:[0-9]*7:name$"); }
BENCHMARK(BM_KeySearchRegex)->Unit(benchmark::kMillisecond);

// A prefix that bounds the cursor to 400 keys.
void BM_KeySearchGlobNarrowPrefix(benchmark::State& state) { run(state, KeySearchKind::Glob, "user:0001??:*"); }
BENCHMARK(BM_KeySearchGlobNarrowPrefix)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quivel_core
