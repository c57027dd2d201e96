// Staging and committing the range-change record of a one-row write. Its
// cost follows what the transaction wrote, not the size of the database: the
// same in a store of 10 rows as in one of 1,000,000.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/kv/any.h"
#include "core/kv/change_journal.h"
#include "sql/storage/bridge.h"
#include "sql/storage/codec.h"
#include "sql/storage/journal.h"
#include "sql/storage/key.h"

namespace quivel_sql {
namespace {

constexpr std::uint32_t kTable = 1;
constexpr std::uint32_t kIndex = 10;

std::vector<SqlValue> row_of(std::int64_t id) {
  return {SqlValue::bigint(id), SqlValue::text("name-" + std::to_string(id)), SqlValue::float64(1.5)};
}

// Writes the row and its index entry, as an INSERT does.
void write_row(quivel_core::KVTransaction& kv, std::int64_t id) {
  const auto row = row_of(id);
  (void)kv.put(KeyEncoder::row_key(kTable, static_cast<std::uint64_t>(id)), RowCodec::encode(row));
  (void)kv.put(*KeyEncoder::index_key(kIndex, row[1], static_cast<std::uint64_t>(id)), std::string());
}

// One store per size, filled once: `rows` rows of one table with one index.
quivel_core::AnyKV& store_of(std::int64_t rows) {
  static std::map<std::int64_t, quivel_core::AnyKV> stores;
  auto it = stores.find(rows);
  if (it != stores.end()) return it->second;
  auto kv = quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
  quivel_core::AnyKV& store = stores.emplace(rows, std::move(*kv)).first->second;
  constexpr std::int64_t kBatch = 100'000;
  for (std::int64_t start = 0; start < rows; start += kBatch) {
    auto txn = store.begin(quivel_core::TxnMode::ReadWrite);
    for (std::int64_t id = start; id < std::min(rows, start + kBatch); ++id) write_row(txn, id);
    (void)txn.commit_self();
  }
  return store;
}

// The id of the newest row of a store, shared by every benchmark on it.
std::int64_t& last_id_of(std::int64_t rows) {
  static std::map<std::int64_t, std::int64_t> last_ids;
  return last_ids.try_emplace(rows, rows - 1).first->second;
}

// Times stage() and the commit that takes the record's epoch; the row
// write before them is not counted. Each round inserts a new row.
template <class Wrap>
void stage_one_row(benchmark::State& state, Wrap wrap) {
  quivel_core::AnyKV& store = store_of(state.range(0));
  std::int64_t& id = last_id_of(state.range(0));
  for (auto _ : state) {
    auto txn = store.begin(quivel_core::TxnMode::ReadWrite);
    wrap(txn, [&](quivel_core::KVTransaction& kv) {
      write_row(kv, ++id);
      const auto start = std::chrono::steady_clock::now();
      auto record = LocalRangeChangeJournal(IndexTables{{kIndex, kTable}}).stage(kv);
      auto committed = kv.commit_self();
      const auto stop = std::chrono::steady_clock::now();
      if (!record || !*record) state.SkipWithError("nothing staged");
      if (!committed) state.SkipWithError("commit failed");
      benchmark::DoNotOptimize(record);
      state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    });
  }
}

void BM_StageAndCommitOneRowWrite(benchmark::State& state) {
  stage_one_row(state, [](quivel_core::KVTransaction& txn, auto body) { body(txn); });
}
BENCHMARK(BM_StageAndCommitOneRowWrite)->ArgName("rows")->Arg(10)->Arg(1'000'000)->UseManualTime();

// A transaction that keeps no before-images of its own, as a disk-store
// transaction does; the wrapper reads them for the written keys.
class NoImagesTxn final : public quivel_core::KVTransaction {
 public:
  explicit NoImagesTxn(quivel_core::KVTransaction& inner) : inner_(inner) {}
  quivel_core::Result<std::optional<std::string>> get(std::string_view key) override { return inner_.get(key); }
  quivel_core::Result<void> put(std::string key, std::string value) override {
    return inner_.put(std::move(key), std::move(value));
  }
  quivel_core::Result<void> del(std::string key) override { return inner_.del(std::move(key)); }
  quivel_core::Result<quivel_core::KVScanPtr> scan_prefix(std::string_view prefix) override {
    return inner_.scan_prefix(prefix);
  }
  quivel_core::Result<quivel_core::KVScanPtr> scan_range(std::string_view start, std::string_view end) override {
    return inner_.scan_range(start, end);
  }
  quivel_core::Result<void> commit_self() override { return inner_.commit_self(); }
  quivel_core::Result<void> rollback_self() override { return inner_.rollback_self(); }
  quivel_core::Result<quivel_core::PendingWrites> journal_pending_writes() override { return std::nullopt; }
  quivel_core::Result<void> sequence_at_commit(quivel_core::CommitSequencer sequencer) override {
    return inner_.sequence_at_commit(std::move(sequencer));
  }

 private:
  quivel_core::KVTransaction& inner_;
};

void BM_StageAndCommitOneRowWriteWithoutOwnImages(benchmark::State& state) {
  stage_one_row(state, [](quivel_core::KVTransaction& txn, auto body) {
    NoImagesTxn inner(txn);
    quivel_core::BeforeImageTransaction wrapped(inner);
    body(wrapped);
  });
}
BENCHMARK(BM_StageAndCommitOneRowWriteWithoutOwnImages)->ArgName("rows")->Arg(10)->Arg(1'000'000)->UseManualTime();

}  // namespace
}  // namespace quivel_sql
