// Session-owned cursors of the disk store as SSTables accumulate: the cost
// of opening one (and reading its first entry), and of each further step.
// Every table holds a slice of every key range, so every cursor reads all
// of them.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/kv/any.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kKeysPerTable = 200;

std::string key(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "key%012llu", static_cast<unsigned long long>(i));
  return buf;
}

// A store whose data lies in `tables` SSTables with interleaved keys:
// table t holds the keys i * tables + t.
class Fixture {
 public:
  explicit Fixture(std::uint64_t tables) : dir_(fs::temp_directory_path() /
                                                ("quivel_owned_lsm_bench_" + std::to_string(::getpid()) + "_" +
                                                 std::to_string(tables))) {
    fs::remove_all(dir_);
    LsmConfig c;
    c.container = ContainerMode::off();
    c.wal.sync_mode = WalSyncMode::never();
    c.wal.segment_size = 16ull << 20;
    auto kv = StorageFactory::create(StorageMode::disk(dir_, c));
    if (!kv) return;
    kv_ = std::make_unique<AnyKV>(std::move(*kv));
    for (std::uint64_t t = 0; t < tables; ++t) {
      auto txn = kv_->begin(TxnMode::ReadWrite);
      for (std::uint64_t i = 0; i < kKeysPerTable; ++i) (void)txn.put(key(i * tables + t), std::string(32, 'v'));
      if (!txn.commit_self() || !(*kv_->lsm())->flush()) {
        kv_.reset();
        return;
      }
    }
  }
  ~Fixture() {
    kv_.reset();
    fs::remove_all(dir_);
  }
  AnyKV* kv() { return kv_.get(); }

 private:
  fs::path dir_;
  std::unique_ptr<AnyKV> kv_;
};

// Arg: SSTables.
void BM_OwnedLsmCursorOpen(benchmark::State& state) {
  Fixture f(static_cast<std::uint64_t>(state.range(0)));
  if (!f.kv()) {
    state.SkipWithError("store setup failed");
    return;
  }
  auto txn = f.kv()->begin_owned_kv_transaction(TxnMode::ReadOnly);
  for (auto _ : state) {
    auto cursor = txn->scan_from(key(0));
    if (!cursor) {
      state.SkipWithError("open failed");
      break;
    }
    auto first = (*cursor)->next_entry();
    if (!first || !*first) {
      state.SkipWithError("step failed");
      break;
    }
    benchmark::DoNotOptimize(first);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OwnedLsmCursorOpen)->ArgName("tables")->Arg(1)->Arg(10)->Arg(100);

// Arg: SSTables. One cursor walks the whole store and is reopened at the end.
void BM_OwnedLsmCursorStep(benchmark::State& state) {
  Fixture f(static_cast<std::uint64_t>(state.range(0)));
  if (!f.kv()) {
    state.SkipWithError("store setup failed");
    return;
  }
  auto txn = f.kv()->begin_owned_kv_transaction(TxnMode::ReadOnly);
  OwnedKVScanPtr cursor;
  for (auto _ : state) {
    if (!cursor) {
      auto opened = txn->scan_from("");
      if (!opened) {
        state.SkipWithError("open failed");
        break;
      }
      cursor = std::move(*opened);
    }
    auto entry = cursor->next_entry();
    if (!entry) {
      state.SkipWithError("step failed");
      break;
    }
    if (!*entry) cursor.reset();
    benchmark::DoNotOptimize(entry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OwnedLsmCursorStep)->ArgName("tables")->Arg(1)->Arg(10)->Arg(100);

}  // namespace
}  // namespace quivel_core
