// The SQL storage layer: row codec and key encoding throughput, table
// inserts and point reads, and the cost of deleting a key range.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/kv/any.h"
#include "sql/storage/bridge.h"
#include "sql/storage/codec.h"
#include "sql/storage/key.h"
#include "sql/storage/table.h"

namespace quivel_sql {
namespace {

// Times the storage layer from the bottom up: the row codec alone, index key encoding, then whole
// transactions against an in-memory store. The codec runs take one of three sample rows by number,
// while the table runs pair bench_table with bench_row, whose values must stay in the order of
// that table's columns. Runs that read or delete first commit their data in an inner scope, and
// only then open the transactions they time.
std::vector<SqlValue> scalar_row() {
  return {SqlValue::integer(42), SqlValue::bigint(1), SqlValue::float64(3.5), SqlValue::boolean(true),
          SqlValue::Timestamp{1'700'000'000'000'000}, SqlValue::Date{19000}, SqlValue(), DecimalValue{12345, 2}};
}

std::vector<SqlValue> text_row() {
  return {SqlValue::integer(1), SqlValue::text(std::string(200, 'a')), SqlValue::text(std::string(1000, 'b')),
          SqlValue::blob(std::string(500, 'c'))};
}

std::vector<SqlValue> nested_row() {
  std::vector<SqlValue> elems;
  for (int i = 0; i < 32; ++i) elems.push_back(SqlValue::integer(i));
  std::vector<MapEntry> entries;
  for (int i = 0; i < 8; ++i) entries.push_back(MapEntry{SqlValue::text("k" + std::to_string(i)), SqlValue::bigint(i)});
  return {SqlValue::array(std::move(elems)), SqlValue::map(std::move(entries)),
          SqlValue::structure({StructField{"a", SqlValue::integer(1)}, StructField{"b", SqlValue::text("xyz")}})};
}

// Numbers other than 0 and 1 give the nested row, so a fourth kind needs a branch here as well as
// a wider DenseRange on both codec benchmarks.
std::vector<SqlValue> row_of_kind(std::int64_t kind) {
  return kind == 0 ? scalar_row() : kind == 1 ? text_row() : nested_row();
}

void BM_RowEncode(benchmark::State& state) {
  const auto row = row_of_kind(state.range(0));
  // One encoding before the loop gives the size; the row is const, so each iteration is counted
  // with that same size.
  const auto size = RowCodec::encode(row).size();
  for (auto _ : state) benchmark::DoNotOptimize(RowCodec::encode(row));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RowEncode)->ArgName("scalar0_text1_nested2")->DenseRange(0, 2);

void BM_RowDecode(benchmark::State& state) {
  const auto bytes = RowCodec::encode(row_of_kind(state.range(0)));
  for (auto _ : state) {
    auto r = RowCodec::decode(bytes);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RowDecode)->ArgName("scalar0_text1_nested2")->DenseRange(0, 2);

void BM_IndexKeyEncode(benchmark::State& state) {
  const std::vector<SqlValue> values = {SqlValue::bigint(123456789), SqlValue::text("customer-name")};
  std::uint64_t row_id = 0;
  // The row id grows with each iteration, so successive keys differ although the indexed values
  // stay the same.
  for (auto _ : state) benchmark::DoNotOptimize(KeyEncoder::composite_index_key(3, values, ++row_id));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexKeyEncode);

catalog::TableMetadata bench_table() {
  auto table = catalog::TableMetadata::create(
      "t", {catalog::ColumnMetadata::create("id", ResolvedType::BigInt{}),
            catalog::ColumnMetadata::create("name", ResolvedType::Text{}),
            catalog::ColumnMetadata::create("score", ResolvedType::Double{})});
  table.table_id = 1;
  return table;
}

// Values follow the columns id, name, score: id 6 gives 6, "name-6" and 2.0.
std::vector<SqlValue> bench_row(std::uint64_t id) {
  return {SqlValue::bigint(static_cast<std::int64_t>(id)), SqlValue::text("name-" + std::to_string(id)),
          SqlValue::float64(static_cast<double>(id) / 3)};
}

void BM_TableInsert(benchmark::State& state) {
  auto store = *quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
  const auto meta = bench_table();
  std::uint64_t id = 0;
  for (auto _ : state) {
    // Beginning and committing are timed too, their cost spread over the 100 rows of the batch.
    auto txn = store.begin(quivel_core::TxnMode::ReadWrite);
    TableStorage table(meta, txn);
    for (int i = 0; i < 100; ++i) {
      // The id runs on across iterations (1 to 100, then 101 to 200), so no insert meets a row
      // already stored, and the table grows as the run goes on.
      ++id;
      if (!table.insert(id, bench_row(id))) state.SkipWithError("insert failed");
    }
    if (!txn.commit_self()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_TableInsert);

void BM_TableGet(benchmark::State& state) {
  auto store = *quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
  const auto meta = bench_table();
  constexpr std::uint64_t kRows = 100'000;
  {
    auto txn = store.begin(quivel_core::TxnMode::ReadWrite);
    TableStorage table(meta, txn);
    for (std::uint64_t id = 1; id <= kRows; ++id) (void)table.insert(id, bench_row(id));
    if (!txn.commit_self()) state.SkipWithError("load failed");
  }
  // Opened after the load has committed and kept for the whole run, so the loop times lookups
  // without the cost of beginning a transaction.
  auto txn = store.begin(quivel_core::TxnMode::ReadOnly);
  TableStorage table(meta, txn);
  std::uint64_t id = 0;
  for (auto _ : state) {
    // A multiply-and-add step that wraps at 64 bits scatters the lookups, yet repeats the same
    // sequence in each run. The first id ends in 63407, so the first row read is 63408.
    id = id * 6364136223846793005ull + 1442695040888963407ull;
    // The remainder is 0 to 99,999; adding 1 maps it onto the loaded ids 1 to 100,000.
    auto row = table.get(id % kRows + 1);
    if (!row || !*row) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TableGet);

// Deleting n committed keys in one transaction; the time per key stays flat.
void BM_DeletePrefix(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  auto store = *quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
  {
    auto txn = store.begin(quivel_core::TxnMode::ReadWrite);
    // These keys must carry the same table number as the prefix deleted below, or the loop would
    // time a delete that finds nothing.
    for (std::uint64_t i = 0; i < n; ++i) (void)txn.put(KeyEncoder::row_key(1, i), "r");
    if (!txn.commit_self()) state.SkipWithError("load failed");
  }
  for (auto _ : state) {
    // The iteration ends without a commit, so the time covers the delete and the release of the
    // transaction. A commit here would leave later iterations no keys to delete.
    auto kv = store.begin(quivel_core::TxnMode::ReadWrite);
    HnswEntryMap hnsw;
    BorrowedSqlTxn txn(kv, hnsw, true);
    if (!txn.delete_prefix(KeyEncoder::table_prefix(1))) state.SkipWithError("delete failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.SetComplexityN(static_cast<std::int64_t>(n));
}
// Runs with 10,000, 100,000 and 1,000,000 keys; Complexity fits a growth curve to the three times,
// using the n given to SetComplexityN.
BENCHMARK(BM_DeletePrefix)->RangeMultiplier(10)->Range(10'000, 1'000'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace quivel_sql
