// Aggregates over a columnar table whose workers decode the row groups
// themselves, against the road that reads the whole scan first and
// aggregates the rows it holds: the same rows and the same errors, over
// groups that chunks cut through, NULL-heavy columns, pruned and unpruned
// row groups, overflow and division by zero at a chosen row, filters that
// fail, and a damaged row group past a failing fold.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "columnar_fixture.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/columnar_aggregate.h"
#include "sql/executor/query/columnar_scan.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;
using V = SqlValue;

constexpr int kRows = 150'000;
// Not a divisor of any chunk's length: chunks start inside groups.
constexpr std::uint32_t kGroupRows = 7'001;
constexpr int kOverflowRow = 120'000;
constexpr int kZeroRow = 130'000;

// Row i of c (k, n, d, s, big, z): k and d NULL-heavy, n whole numbers of
// both signs past 32 bits, `big` summing past BIGINT at row kOverflowRow,
// `z` zero at row kZeroRow alone.
std::vector<V> row_of(int i) {
  return {i % 11 == 0 ? V() : V::integer(i % 97),
          V::bigint(std::int64_t{i} * 1'000'003 - 70'000'000'000),
          i % 13 == 0 ? V() : V::float64((i % 1000) * 0.37 + i * 1e-7),
          V::text(fmt::format("g{}", i % 23)),
          V::bigint(i == kOverflowRow ? std::numeric_limits<std::int64_t>::max() - 3 : i % 3),
          V::integer(i == kZeroRow ? 0 : 1 + i % 5)};
}

class ColumnarAggregateTest : public ColumnarScript {
 protected:
  void SetUp() override {
    ColumnarScript::SetUp();
    run_ok("CREATE TABLE c (k INTEGER, n BIGINT, d DOUBLE, s TEXT, big BIGINT, z INTEGER) "
           "WITH (storage = 'columnar')");
    ValueRows rows;
    for (int i = 0; i < kRows; ++i) rows.push_back(row_of(i));
    table_ = with_groups("c", kGroupRows);
    load_ok(table_, std::move(rows));
    aggregate::ParallelAggregateHooks hooks;
    hooks.worker_started = [this](std::size_t, std::size_t, std::size_t) { ++workers_; };
    aggregate::set_parallel_aggregate_hooks(std::move(hooks));
  }
  void TearDown() override {
    aggregate::set_parallel_aggregate_hooks({});
    query::set_columnar_aggregate_reads_whole(false);
    query::set_columnar_aggregate_folds_batches(true);
    columnar_scan::set_segments_read_whole(false);
    ColumnarScript::TearDown();
  }

  // The query both ways; the outcome of the road over the whole scan.
  // `spread`: the rows are enough to fold on workers, where there are
  // two processors.
  // The fold over typed columns, where it takes the query, against the
  // row fold: `batches` says whether it must have answered.
  StatementOutcome run_both(const std::string& sql, bool spread, std::optional<bool> batches = std::nullopt) {
    query::set_columnar_aggregate_reads_whole(true);
    const StatementOutcome whole = last(sql);
    query::set_columnar_aggregate_reads_whole(false);
    query::set_columnar_aggregate_folds_batches(false);
    const StatementOutcome by_rows = last(sql);
    query::set_columnar_aggregate_folds_batches(true);
    EXPECT_EQ(by_rows.error, whole.error) << sql;
    EXPECT_EQ(row_texts(by_rows), row_texts(whole)) << sql;
    workers_ = 0;
    const std::uint64_t folds = query::columnar_batch_folds();
    const StatementOutcome by_groups = last(sql);
    if (batches) {
      EXPECT_EQ(query::columnar_batch_folds() - folds, *batches ? 1u : 0u) << sql;
    }
    EXPECT_EQ(by_groups.error, whole.error) << sql;
    EXPECT_EQ(row_texts(by_groups), row_texts(whole)) << sql;
    if (spread && aggregate::usable_processors().value_or(1) >= 2) {
      EXPECT_GE(workers_.load(), 2u) << sql;
    }
    return whole;
  }

  catalog::TableMetadata table_;
  std::atomic<std::size_t> workers_ = 0;
};

TEST_P(ColumnarAggregateTest, AnswersAsOverTheWholeScan) {
  struct Case {
    std::string sql;
    bool spread;        // enough rows for the workers
    std::string error;  // what both roads fail with, or "" for rows
  };
  const std::vector<Case> cases = {
      {"SELECT k, count(*), sum(n), avg(d), min(d), max(s) FROM c GROUP BY k ORDER BY k", true, ""},
      {"SELECT count(*), count(k), count(d), sum(d), min(n), max(n) FROM c", true, ""},
      {"SELECT s, k, sum(n), sum(d * (1 - d / 1000)), avg(d), count(*) FROM c WHERE n < 50000000000 "
       "GROUP BY s, k ORDER BY 1, 2",
       true, ""},
      {"SELECT k, count(*) FROM c WHERE n > -1000000000000 GROUP BY k ORDER BY k", true, ""},
      {"SELECT s, count(*), sum(d) FROM c GROUP BY s HAVING sum(d) > 0 ORDER BY s", true, ""},
      {"SELECT count(*), sum(d) FROM c WHERE s < 'g2' OR k IS NULL", true, ""},
      // The fold decodes only the columns it reads, of the rows the filter
      // kept: none at all for a count, others than the filter's, and the
      // rows of a filter decided row by row.
      {"SELECT count(*) FROM c WHERE n < 0", true, ""},
      {"SELECT max(s), sum(z), count(k) FROM c WHERE d > 100", true, ""},
      {"SELECT k, count(*), sum(d) FROM c WHERE abs(n) < 50000000000 GROUP BY k ORDER BY k", true, ""},
      {"SELECT count(*), sum(n) FROM c WHERE random() >= 0.0", true, ""},
      // Too few rows or groups kept for the workers: the pushdown keeps a
      // few groups, two, then none.
      {"SELECT count(*) FROM c WHERE k <= 20", false, ""},
      {"SELECT count(*), sum(d) FROM c WHERE n >= 0 AND n < 10000000000", false, ""},
      {"SELECT count(*), sum(d) FROM c WHERE n >= 0 AND n < 12000000000", false, ""},
      {"SELECT count(*), sum(d), max(s) FROM c WHERE n > 1000000000000", false, ""},
      {"SELECT k, count(*) FROM c WHERE k IS NULL GROUP BY k", false, ""},
      {"SELECT k, sum(big) FROM c WHERE k < 5 GROUP BY k ORDER BY k", false, ""},
      // Failures at a chosen row, in the fold and in the filter.
      {"SELECT sum(big) FROM c", true, "evaluation error: integer overflow"},
      {"SELECT k, sum(n / z) FROM c GROUP BY k", true, "evaluation error: division by zero"},
      {"SELECT count(*) FROM c WHERE n / z > 0", false, "evaluation error: division by zero"},
  };
  for (const Case& c : cases) {
    const StatementOutcome whole = run_both(c.sql, c.spread);
    EXPECT_EQ(whole.error, c.error) << c.sql;
    if (c.error.empty()) {
      EXPECT_FALSE(whole.rows.empty()) << c.sql;
    }
  }
  EXPECT_EQ(select("SELECT count(*) FROM c"), Rows{std::to_string(kRows)});
}

// The fold over typed columns takes keys coded by value (k, NULL-heavy
// small integers), by bytes (n, a group a row) and both in one chunk (s,
// 23 texts past the ones it codes), two keys with too many codes for a
// table (k, z), and arguments computed on the way. What it cannot fold
// exactly it leaves to the row fold, which answers or fails as the whole
// scan does.
TEST_P(ColumnarAggregateTest, TypedColumnsFoldAsTheRowsDo) {
  struct Case {
    std::string sql;
    bool batches;       // whether the fold over typed columns answers
    std::string error;  // what every road fails with, or "" for rows
  };
  const std::vector<Case> cases = {
      {"SELECT k, count(*), count(d), sum(n), avg(d), min(d), max(d), min(n), max(z) FROM c GROUP BY k ORDER BY k",
       true, ""},
      {"SELECT s, count(*), sum(z), min(k), avg(n) FROM c GROUP BY s ORDER BY s", true, ""},
      {"SELECT s, k, sum(d * (1 - d / 1000)), sum(n - 7 * z), avg(2.5 * k) FROM c WHERE n < 50000000000 "
       "GROUP BY s, k ORDER BY 1, 2",
       true, ""},
      {"SELECT k, z, count(*), sum(d), sum(CAST(z AS DOUBLE) * d) FROM c GROUP BY k, z ORDER BY 1, 2", true, ""},
      {"SELECT n, count(*), sum(d), max(k) FROM c GROUP BY n ORDER BY n DESC LIMIT 5", true, ""},
      {"SELECT s, sum(n + 5000000000), sum(big) FROM c WHERE k IS NOT NULL AND z > 2 GROUP BY s ORDER BY s", true,
       ""},
      {"SELECT count(*) FROM c WHERE n < 0", true, ""},
      {"SELECT count(*), sum(d), min(n) FROM c WHERE d * 2 > 10000000", true, ""},
      {"SELECT k, count(*) FROM c WHERE d * 2 > 10000000 GROUP BY k", true, ""},
      // Not folded over typed columns: a text's maximum, a DISTINCT, an
      // integer division, a DOUBLE key.
      {"SELECT k, max(s) FROM c GROUP BY k ORDER BY k", false, ""},
      {"SELECT k, count(DISTINCT z) FROM c GROUP BY k ORDER BY k", false, ""},
      {"SELECT k, sum(n / z) FROM c GROUP BY k ORDER BY k", false, "evaluation error: division by zero"},
      {"SELECT d, count(*) FROM c WHERE d < 5 GROUP BY d ORDER BY 1", false, ""},
      // Failures it leaves to the row fold, at the row that road meets.
      {"SELECT k, sum(k * 100000000) FROM c GROUP BY k", false, "evaluation error: integer overflow"},
      {"SELECT k, sum(n * 100000000) FROM c GROUP BY k", false, "evaluation error: integer overflow"},
      {"SELECT sum(d / (z - 1)) FROM c", false, "evaluation error: division by zero"},
      {"SELECT s, sum(big) FROM c GROUP BY s", false, "evaluation error: integer overflow"},
  };
  for (const Case& c : cases) {
    const StatementOutcome whole = run_both(c.sql, false, c.batches);
    EXPECT_EQ(whole.error, c.error) << c.sql;
  }
}

// Doubles the fold must keep as the row fold keeps them: a sum of -0.0
// alone stays -0.0, a NaN sums, and a NaN under MIN or MAX (which the row
// fold refuses beside another value) is left to the row fold. The columns
// are stored in every encoding the writer picks: frame of reference (k,
// i), byte stream split (d), plain (h), runs (r) and sorted texts (t).
TEST_P(ColumnarAggregateTest, TypedColumnsKeepSignedZerosLeaveNaNsAndReadEveryEncoding) {
  run_ok("CREATE TABLE e (k INTEGER, d DOUBLE, i INTEGER, h BIGINT, r BIGINT, t TEXT) WITH (storage = 'columnar')");
  constexpr int kNaNRow = 50'002;
  static_assert(kNaNRow % 3 == 1);
  ValueRows rows;
  for (int i = 0; i < 70'000; ++i) {
    const int k = i % 3;
    const double d = k == 0 ? -0.0 : i == kNaNRow ? std::numeric_limits<double>::quiet_NaN() : i * 0.5;
    const std::int64_t h = static_cast<std::int64_t>((std::uint64_t{static_cast<std::uint32_t>(i)} * 2'654'435'761u) %
                                                     1'000'000'000'000) -
                           500'000'000'000;
    rows.push_back({V::integer(k), V::float64(d), V::integer(std::numeric_limits<std::int32_t>::max() - i % 2),
                    V::bigint(h), V::bigint((i / 5) % 2 * 1'000'000), V::text(fmt::format("t{:06}", i / 7))});
  }
  load_ok(with_groups("e", 1'000), std::move(rows));
  struct Case {
    std::string sql;
    bool batches;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT k, sum(d), min(d), max(i), sum(i) FROM e WHERE k <> 2 GROUP BY k ORDER BY k", false},
           {"SELECT k, sum(d), avg(d), min(i), sum(i), sum(h), min(h), max(r) FROM e GROUP BY k ORDER BY k", true},
           {"SELECT k, min(d), max(d) FROM e WHERE k = 0 OR k = 2 GROUP BY k ORDER BY k", true},
           {"SELECT sum(d), count(d) FROM e WHERE k = 0", true},
           {"SELECT t, count(*), sum(h), max(r) FROM e GROUP BY t ORDER BY t DESC LIMIT 5", true},
           {"SELECT r, t, count(*) FROM e WHERE h > 0 GROUP BY r, t ORDER BY 1, 2 LIMIT 5", true},
       }) {
    run_both(c.sql, false, c.batches);
  }
  EXPECT_EQ(select("SELECT sum(d) FROM e WHERE k = 0"), Rows{"Double(-0.0)"});
  // The encodings the columns were given, of the first row group.
  ColumnSegmentV2 record = segment(table_of("e").table_id, 0);
  std::vector<int> encodings;
  for (const auto& chunk : record.meta.row_groups.at(0).chunks) encodings.push_back(static_cast<int>(chunk.encoding));
  using E = quivel_core::columnar::EncodingV2;
  EXPECT_EQ(encodings, (std::vector<int>{static_cast<int>(E::For), static_cast<int>(E::ByteStreamSplit),
                                         static_cast<int>(E::For), static_cast<int>(E::Plain),
                                         static_cast<int>(E::Rle), static_cast<int>(E::IncrementalString)}));
}

// Text keys, which the fold reads packed apart from the other columns: NULL
// ones, more texts than it codes by value, a key the filter also reads, and
// both encodings the writer gives texts (plain, and sorted texts without
// NULLs).
TEST_P(ColumnarAggregateTest, TextKeysFoldWithTheirNullsInEveryEncoding) {
  run_ok("CREATE TABLE p (u TEXT, w TEXT, x INTEGER) WITH (storage = 'columnar')");
  ValueRows rows;
  for (int i = 0; i < 40'000; ++i) {
    rows.push_back({i % 4 == 1 ? V() : V::text(fmt::format("u{}", (i * 7) % 41)),
                    V::text(fmt::format("w{:05}", i / 3)), V::integer(i % 17)});
  }
  load_ok(with_groups("p", 3'001), std::move(rows));
  for (const std::string sql : {
           "SELECT u, count(*), sum(x) FROM p GROUP BY u ORDER BY u",
           "SELECT w, u, count(*), max(x) FROM p GROUP BY w, u ORDER BY 1, 2 LIMIT 20",
           "SELECT u, count(*) FROM p WHERE u > 'u3' OR u IS NULL GROUP BY u ORDER BY u",
           "SELECT x, u, count(*) FROM p WHERE x < 5 GROUP BY x, u ORDER BY 1, 2",
       }) {
    run_both(sql, false, true);
  }
  EXPECT_EQ(select("SELECT count(*) FROM p WHERE u IS NULL"), Rows{"10000"});
  ColumnSegmentV2 record = segment(table_of("p").table_id, 0);
  using E = quivel_core::columnar::EncodingV2;
  const auto& chunks = record.meta.row_groups.at(0).chunks;
  EXPECT_EQ(chunks.at(0).encoding, E::Plain);
  EXPECT_EQ(chunks.at(1).encoding, E::IncrementalString);
}

// A damaged row group near the end: the scan over it fails before any row
// is folded, so its failure wins over a fold that fails earlier.
TEST_P(ColumnarAggregateTest, ADamagedGroupPastAFailingFoldFailsAsTheWholeScan) {
  ColumnSegmentV2 record = segment(table_.table_id, 0);
  const std::size_t damaged = (kZeroRow + 15'000) / kGroupRows;
  ASSERT_LT(damaged, record.meta.row_groups.size());
  for (const auto& chunk : record.meta.row_groups.at(damaged).chunks) {
    for (std::uint64_t i = 0; i < chunk.length; ++i) record.data[chunk.offset + i] = '\xff';
  }
  store_.put(key_layout::column_segment_key(table_.table_id, 0), record.encode_record());
  for (const std::string sql : {"SELECT k, sum(n / z) FROM c GROUP BY k", "SELECT sum(big) FROM c",
                                "SELECT k, count(*) FROM c GROUP BY k", "SELECT count(*) FROM c WHERE n > 0",
                                "SELECT max(s) FROM c WHERE n > 0"}) {
    const StatementOutcome whole = run_both(sql, false);
    EXPECT_TRUE(whole.error.starts_with("columnar engine error: ")) << sql << ": " << whole.error;
  }
  // A filter fails on its row before the scan reaches the damage.
  EXPECT_EQ(run_both("SELECT count(*) FROM c WHERE n / z > 0", false).error, "evaluation error: division by zero");
}

// The in-memory store hands a segment record over as a packed value of
// its bytes as they stand (never compressed: every query reads it), and a
// query reads it a stretch at a time: aggregates, scans (a pruned one, its
// rows' stored ids read for the groups kept) and a record damaged in a
// row group or cut short answer as over the record read whole.
TEST_P(ColumnarAggregateTest, ASegmentReadByStretchesAnswersAsOneReadWhole) {
  {
    auto kv = store_.kv().begin(TxnMode::ReadOnly);
    const auto held = kv.get_held(key_layout::column_segment_key(table_.table_id, 0));
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((**held).packed() != nullptr, GetParam() == catalog::testing::Backend::Memory);
    if ((**held).packed()) {
      EXPECT_GE((**held).packed()->packed_size(), (**held).packed()->size());
    }
  }
  const auto both = [&](const std::string& sql) {
    columnar_scan::set_segments_read_whole(true);
    const StatementOutcome whole = last(sql);
    columnar_scan::set_segments_read_whole(false);
    const StatementOutcome by_stretches = last(sql);
    EXPECT_EQ(by_stretches.error, whole.error) << sql;
    EXPECT_EQ(row_texts(by_stretches), row_texts(whole)) << sql;
    return whole;
  };
  const std::vector<std::string> queries = {
      "SELECT k, count(*), sum(n), avg(d), min(d), max(s) FROM c GROUP BY k ORDER BY k",
      "SELECT s, k, sum(d) FROM c WHERE n < 50000000000 GROUP BY s, k ORDER BY 1, 2",
      "SELECT count(*), sum(d) FROM c WHERE n >= 0 AND n < 12000000000",
      "SELECT k, n, d, s FROM c WHERE n >= 0 AND n < 10000000000 ORDER BY n",
      "SELECT * FROM c ORDER BY n DESC LIMIT 7",
  };
  const std::uint64_t opened = columnar_scan::segments_opened_by_stretches();
  for (const std::string& sql : queries) EXPECT_TRUE(both(sql).ok()) << sql;
  const bool memory = GetParam() == catalog::testing::Backend::Memory;
  EXPECT_EQ(columnar_scan::segments_opened_by_stretches() - opened, memory ? queries.size() : 0);

  // The rows' stored ids, read of the record a stretch at a time and whole.
  {
    auto kv = store_.kv().begin(TxnMode::ReadOnly);
    BorrowedSqlTransaction scope(kv, TxnMode::ReadOnly);
    BorrowedSqlTxn txn = scope.txn(false);
    auto by_stretches = columnar_scan::open_segment(txn, table_.table_id, 0);
    columnar_scan::set_segments_read_whole(true);
    auto whole = columnar_scan::open_segment(txn, table_.table_id, 0);
    columnar_scan::set_segments_read_whole(false);
    ASSERT_TRUE(by_stretches && whole);
    ASSERT_EQ(by_stretches->row_id_count(), whole->row_id_count());
    ASSERT_GT(whole->row_id_count(), kGroupRows + 10u);
    EXPECT_EQ(by_stretches->row_ids(0, whole->row_id_count()), whole->row_ids(0, whole->row_id_count()));
    EXPECT_EQ(by_stretches->row_ids(kGroupRows + 3, 7), whole->row_ids(kGroupRows + 3, 7));
  }

  // What was parsed of a record read by stretches is kept while the store
  // keeps the record: a second open shares it, and the record written
  // anew is parsed anew.
  const auto open_record = [&] {
    auto kv = store_.kv().begin(TxnMode::ReadOnly);
    BorrowedSqlTransaction scope(kv, TxnMode::ReadOnly);
    BorrowedSqlTxn txn = scope.txn(false);
    auto open = columnar_scan::open_segment(txn, table_.table_id, 0);
    EXPECT_TRUE(open);
    return open ? open->record : nullptr;
  };
  const auto first_parse = open_record();
  EXPECT_EQ(open_record() == first_parse, memory);

  ColumnSegmentV2 record = segment(table_.table_id, 0);
  const std::size_t damaged = record.meta.row_groups.size() / 2;
  for (const auto& chunk : record.meta.row_groups.at(damaged).chunks) {
    for (std::uint64_t i = 0; i < chunk.length; ++i) record.data[chunk.offset + i] = '\x5a';
  }
  const std::string key = key_layout::column_segment_key(table_.table_id, 0);
  store_.put(key, record.encode_record());
  EXPECT_NE(open_record(), first_parse);
  for (const std::string& sql : queries) both(sql);
  EXPECT_TRUE(both(queries[0]).error.starts_with("columnar engine error: ")) << both(queries[0]).error;
  // Cut short: no longer a record at all.
  store_.put(key, record.encode_record().substr(0, 3 * (1 << 20)));
  for (const std::string& sql : queries) EXPECT_FALSE(both(sql).ok()) << sql;
}

INSTANTIATE_TEST_SUITE_P(Backends, ColumnarAggregateTest, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
