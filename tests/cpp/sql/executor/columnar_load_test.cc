// Bulk loading into columnar tables: one segment per load with a row group
// and statistics per batch, direct row ids, the conversion of every column
// type, the rules of rows (NOT NULL, keys) and what a failed load leaves.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "columnar_fixture.h"
#include "sql/executor/bulk/columnar_batch.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;
using V = SqlValue;
using RT = ResolvedType;

// The first row id of segment 1: a Direct id is the segment number times 2^44 plus the row's
// position in the segment.
constexpr std::uint64_t kSegmentOne = std::uint64_t{1} << 44;

// Row counts of the segment's groups in stored order, so that one comparison checks both the
// number of groups and their sizes.
std::vector<std::uint64_t> group_rows(const ColumnSegmentV2& segment) {
  std::vector<std::uint64_t> out;
  for (const auto& g : segment.meta.row_groups) out.push_back(g.row_count);
  return out;
}

// Rows (i, "r<i>") for `count` values of i starting at `from`. Tests pass consecutive ranges to
// successive loads, which lets a scan show both missing and misplaced rows.
ValueRows numbered(int from, int count) {
  ValueRows rows;
  for (int i = from; i < from + count; ++i) rows.push_back({V::integer(i), V::text(fmt::format("r{}", i))});
  return rows;
}

// Text no encoding makes smaller than it is.
std::string noise(std::size_t bytes, std::uint32_t seed) {
  std::string out(bytes, '\0');
  // The state must not be 0, because the shifts and xors below would keep it 0 and every letter
  // would be 'a'; the + 1 prevents that for seed 0. The multiplication wraps modulo 2^32, which is
  // well defined for unsigned values. The same seed gives the same text on every run.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the letters a to z are produced, so the result is valid text with one byte per
    // character.
    c = static_cast<char>('a' + x % 26);
  }
  return out;
}

class ColumnarLoad : public ColumnarScript {};

TEST_P(ColumnarLoad, EachLoadIsOneSegmentOfRowGroupsWithStatisticsAndRowIds) {
  run_ok("CREATE TABLE c (a INTEGER, b TEXT) WITH (storage = 'columnar')");
  const auto table = with_groups("c", 2);
  ValueRows first = numbered(1, 5);
  // The third row falls into the second group, together with row 4, whose statistics are checked
  // for the NULL below.
  first[2][1] = V();
  load_ok(table, first);
  EXPECT_EQ(segment_index(table.table_id), (std::vector<std::uint64_t>{0}));
  const ColumnSegmentV2 s0 = segment(table.table_id, 0);
  // Five rows in batches of two: the last group takes the one row left over and is not filled up
  // by a later load.
  EXPECT_EQ(group_rows(s0), (std::vector<std::uint64_t>{2, 2, 1}));
  EXPECT_EQ(s0.row_ids, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  const auto stats = statistics(table.table_id, 0);
  ASSERT_EQ(stats.size(), 3u);
  // Smallest and largest row id of each group, both inclusive; a group of one row has the same id
  // twice.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> ids = {{0, 1}, {2, 3}, {4, 4}};
  for (std::size_t g = 0; g < 3; ++g) {
    EXPECT_EQ(stats[g].row_id_min, ids[g].first) << g;
    EXPECT_EQ(stats[g].row_id_max, ids[g].second) << g;
  }
  EXPECT_EQ(stats[0].row_count, 2u);
  EXPECT_EQ(stats[2].row_count, 1u);
  EXPECT_EQ(stats[1].columns[0].min, V::integer(3));
  EXPECT_EQ(stats[1].columns[0].max, V::integer(4));
  // The NULL of row 3 is counted here and kept out of the minimum, which is therefore "r4", the
  // group's only other value.
  EXPECT_EQ(stats[1].columns[1].null_count, 1u);
  EXPECT_EQ(stats[1].columns[1].min, V::text("r4"));

  load_ok(table, numbered(6, 3));
  EXPECT_EQ(segment_index(table.table_id), (std::vector<std::uint64_t>{0, 1}));
  const ColumnSegmentV2 s1 = segment(table.table_id, 1);
  // Row ids do not go on from 4: each segment numbers its rows from its own base.
  EXPECT_EQ(s1.row_ids, (std::vector<std::uint64_t>{kSegmentOne, kSegmentOne + 1, kSegmentOne + 2}));
  EXPECT_EQ(kSegmentOne, 17592186044416u);
  // Three rows make groups of 2 and 1, so the second group begins at position 2 of segment 1.
  EXPECT_EQ(statistics(table.table_id, 1)[1].row_id_min, kSegmentOne + 2);
  // The first segment is left as it was.
  EXPECT_EQ(segment(table.table_id, 0), s0);
  // No ORDER BY: the rows are expected in the order of the segment list and, within a segment, in
  // load order.
  EXPECT_EQ(select("SELECT a, b FROM c"),
            (Rows{"1|r1", "2|r2", "3|NULL", "4|r4", "5|r5", "6|r6", "7|r7", "8|r8"}));
  reopen();
  // Row 5 is in the first segment and rows 6 to 8 are in the second, so the count needs both.
  EXPECT_EQ(select("SELECT count(*) FROM c WHERE a > 4"), Rows{"4"});
}

TEST_P(ColumnarLoad, RowGroupSizesAndRowIdModes) {
  run_ok("CREATE TABLE c (a INTEGER, b TEXT) WITH (storage = 'columnar')");
  // A size of 0 is taken as 1: a row group, and statistics, per row.
  load_ok(with_groups("c", 0), numbered(1, 3));
  const auto table = table_of("c");
  EXPECT_EQ(group_rows(segment(table.table_id, 0)), (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_EQ(statistics(table.table_id, 0).size(), 3u);
  // Mode None stores no row ids.
  load_ok(with_groups("c", 2, catalog::RowIdMode::None), numbered(4, 3));
  const ColumnSegmentV2 none = segment(table.table_id, 1);
  // The list is empty rather than filled with some marker value, and the statistics below likewise
  // leave both bounds unset.
  EXPECT_TRUE(none.row_ids.empty());
  for (const auto& s : statistics(table.table_id, 1)) {
    EXPECT_FALSE(s.row_id_min.has_value());
    EXPECT_FALSE(s.row_id_max.has_value());
  }
  // Empty batches between the source's rows add no row group.
  RowsReader gaps(numbered(7, 3), true);
  // The reader gives an empty batch, two rows, an empty batch, one row, an empty batch and then
  // the end. An empty batch must therefore not be taken for the end of the source.
  ASSERT_TRUE(load(with_groups("c", 2), gaps));
  EXPECT_EQ(group_rows(segment(table.table_id, 2)), (std::vector<std::uint64_t>{2, 1}));
  // Segments written with different group sizes and row id modes are read together in one scan of
  // the same table.
  EXPECT_EQ(select("SELECT a FROM c"), (Rows{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST_P(ColumnarLoad, AnEmptySourceWritesNothing) {
  run_ok("CREATE TABLE c (a INTEGER, b TEXT) WITH (storage = 'columnar')");
  const auto table = with_groups("c", 2);
  // This source gives one empty batch and then ends, so the loader does receive a batch but never
  // a row.
  RowsReader nothing({}, true);
  // The fallback 99 keeps a failed load from looking like a load of 0 rows.
  EXPECT_EQ(load(table, nothing).value_or(99), 0u);
  EXPECT_EQ(columnar_keys(table.table_id), 0u);
  load_ok(table, numbered(1, 1));
  const std::size_t keys = columnar_keys(table.table_id);
  RowsReader again({}, true);
  // On a table that already has a segment, an empty load must neither rewrite the list nor use up
  // a segment id.
  EXPECT_EQ(load(table, again).value_or(99), 0u);
  EXPECT_EQ(columnar_keys(table.table_id), keys);
  EXPECT_EQ(segment_index(table.table_id), (std::vector<std::uint64_t>{0}));
}

TEST_P(ColumnarLoad, CompressionOfTheSegment) {
  struct Case {
    std::string option;
    quivel_core::CompressionV2 stored;
  };
  const std::vector<Case> cases = {
      {"none", quivel_core::CompressionV2::none()},
      // Only zstd is written: an LZ4 table's segments are uncompressed.
      {"lz4", quivel_core::CompressionV2::none()},
      {"zstd", quivel_core::CompressionV2::zstd(3)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = fmt::format("c{}", i);
    run_ok(fmt::format("CREATE TABLE {} (a INTEGER, b TEXT) WITH (storage = 'columnar', compression = '{}')", name,
                       cases[i].option));
    load_ok(with_groups(name, 2), numbered(1, 3));
    // Each case has a table of its own, so its only segment is number 0; the compression is read
    // from the stored header, not from the table's options.
    EXPECT_EQ(segment(table_of(name).table_id, 0).header.compression, cases[i].stored) << cases[i].option;
    EXPECT_EQ(select(fmt::format("SELECT b FROM {}", name)), (Rows{"r1", "r2", "r3"})) << cases[i].option;
  }
}

TEST_P(ColumnarLoad, EveryColumnTypeReadsBackAsLoaded) {
  run_ok("CREATE TABLE c (i INTEGER, b BIGINT, ts TIMESTAMP, d DATE, t TIME, f FLOAT, x DOUBLE, ok BOOLEAN, s TEXT,"
         " bl BLOB, j JSON, a ARRAY<INTEGER>, iv INTERVAL, m DECIMAL(5, 2), e VECTOR(3)) WITH (storage = 'columnar')");
  const V json = V(JsonValue::parse(R"({"k": [1, 2]})").value());
  // Values near the edges of their types: a BIGINT beyond 32 bits, a DECIMAL(5, 2) using all five
  // digits (-999.99), an array with a NULL element and text with a two-byte character. The blob is
  // built with an explicit length, since its first byte is NUL and would otherwise end the string.
  // The floats have exact binary forms, so their printed text can be compared.
  const std::vector<V> full = {V::integer(-7),
                               V::bigint(-9000000000),
                               V(V::Timestamp{1700000000000000}),
                               V(V::Date{-3}),
                               V(V::Time{86399999999}),
                               V::float32(1.5f),
                               V::float64(-2.25),
                               V::boolean(true),
                               V::text("héllo"),
                               V::blob(std::string("\0\xff", 2)),
                               json,
                               V::array({V::integer(1), V()}),
                               V(IntervalValue{-1, 2, -3}),
                               V(DecimalValue{-99999, 2}),
                               V(V::Vector{{0.5f, -1.0f, 3.0f}})};
  // The second row is made of default values, which are NULL. Both rows share one row group, so
  // each column must keep a value and a NULL apart.
  load_ok(with_groups("c", 2), {full, std::vector<V>(full.size())});
  const auto out = last("SELECT * FROM c");
  ASSERT_EQ(out.rows.size(), 2u) << out.error;
  for (std::size_t c = 0; c < full.size(); ++c) {
    EXPECT_EQ(out.rows[0][c].debug_text(), full[c].debug_text()) << out.columns[c];
    EXPECT_TRUE(out.rows[1][c].is_null()) << out.columns[c];
  }
}

TEST_P(ColumnarLoad, ValuesAColumnRefuses) {
  struct Case {
    std::string type;
    V value;
    std::string error;  // empty: stored
  };
  const std::string m = "bulk load error: type mismatch for column 'v': ";
  // Little is converted: BIGINT -5 fits an INTEGER and is stored, while 2^31 is one more than the
  // largest INTEGER. A decimal must already have the column's scale, so 1.234 is refused instead
  // of rounded, and 1234.56 has six digits where five are allowed. An array column also takes maps
  // and structs.
  const std::vector<Case> cases = {
      {"INTEGER", V::bigint(-5), ""},
      // A BIGINT outside 32 bits would read back as its low half.
      {"INTEGER", V::bigint(std::int64_t{1} << 31), m + "expected Integer, got BigInt"},
      {"INTEGER", V::text("1"), m + "expected Integer, got Text"},
      {"BIGINT", V::integer(3), ""},
      {"TIMESTAMP", V::bigint(3), ""},
      {"TIMESTAMP", V(V::Date{1}), m + "expected Timestamp, got Date"},
      {"DATE", V::integer(1), m + "expected Date, got Integer"},
      {"TIME", V::bigint(1), m + "expected Time, got BigInt"},
      {"FLOAT", V::float64(1), m + "expected Float, got Double"},
      {"DOUBLE", V::float32(1), m + "expected Double, got Float"},
      {"BOOLEAN", V::integer(1), m + "expected Boolean, got Integer"},
      {"TEXT", V::blob("x"), m + "expected Text, got Blob"},
      {"BLOB", V::text("x"), m + "expected Blob, got Text"},
      {"JSON", V::text("{}"), m + "expected Json, got Text"},
      {"ARRAY<INTEGER>", V::map({MapEntry{V::text("k"), V::integer(1)}}), ""},
      {"ARRAY<INTEGER>", V::structure({StructField{"f", V::integer(1)}}), ""},
      {"ARRAY<INTEGER>", V::integer(1), m + "expected Array, got Integer"},
      {"INTERVAL", V::text("1 day"), m + "expected Interval, got Text"},
      {"DECIMAL(5, 2)", V(DecimalValue{99999, 2}), ""},
      {"DECIMAL(5, 2)", V(DecimalValue{1234, 3}), m + "expected Decimal(5,2), got Decimal"},
      {"DECIMAL(5, 2)", V(DecimalValue{123456, 2}), m + "expected Decimal(5,2), got Decimal"},
      {"DECIMAL(5, 2)", V::integer(1), m + "expected Decimal(5,2), got Integer"},
      {"VECTOR(3)", V(V::Vector{{1, 2, 3, 4}}),
       "bulk load error: vector dimension mismatch for column 'v': expected 3, got 4"},
      {"VECTOR(3)", V::text("[1,2,3]"), m + "expected Vector, got Text"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = fmt::format("c{}", i);
    run_ok(fmt::format("CREATE TABLE {} (v {}) WITH (storage = 'columnar')", name, c.type));
    const auto table = with_groups(name, 2);
    // load_error returns an empty string on success, so the same comparison serves the stored and
    // the refused values.
    EXPECT_EQ(load_error(table, {{c.value}}), c.error) << c.type << " " << c.value.debug_text();
    // A load of one segment leaves four keys in the families that columnar_keys counts; a refused
    // value must leave none.
    EXPECT_EQ(columnar_keys(table.table_id), c.error.empty() ? 4u : 0u) << c.type;
  }
}

TEST_P(ColumnarLoad, RowsOfAnotherWidthAndColumnsNoSegmentHolds) {
  run_ok("CREATE TABLE c (a INTEGER, e VECTOR(3)) WITH (storage = 'columnar')");
  // Not const, because the column type is replaced below. Only this copy changes: the catalog
  // keeps VECTOR(3).
  auto table = with_groups("c", 2);
  EXPECT_EQ(load_error(table, {{V::integer(1)}}), "bulk load error: row has 1 columns, expected 2");
  struct Case {
    RT type;
    std::string error;
  };
  // 2^30 floats of four bytes take 2^32 bytes, one more than the largest 32-bit number. 16384
  // floats take 65536 bytes and are refused for their width, while 16383, with 65532 bytes, is the
  // widest vector accepted.
  const std::vector<Case> cases = {
      {RT::Null{}, "columnar engine error: NULL column type is not supported for columnar storage"},
      {RT::Vector{1073741824, ast::VectorMetric::L2},
       "columnar engine error: vector dimension overflow when computing fixed len"},
      {RT::Vector{16384, ast::VectorMetric::L2},
       "columnar engine error: vector dimension 16384 is too wide for columnar storage: at most 16383"},
  };
  for (const auto& c : cases) {
    table.columns[1].data_type = c.type;
    // The value in the changed column is NULL, so the error can come only from the column's type
    // and not from a value that does not match it.
    EXPECT_EQ(load_error(table, {{V::integer(1), V()}}), c.error);
  }
  EXPECT_EQ(columnar_keys(table.table_id), 0u);
  // The largest allowed dimension is checked on the type conversion alone, with no need to build a
  // row that wide.
  EXPECT_TRUE(bulk::logical_type_for(RT::Vector{16383, ast::VectorMetric::L2}).has_value());
}

TEST_P(ColumnarLoad, NullInANotNullColumnFailsAsInARowTable) {
  run_ok("CREATE TABLE c (a INTEGER NOT NULL, b TEXT) WITH (storage = 'columnar')");
  const auto table = with_groups("c", 2);
  // The bad row is the third, in the second batch, so a complete good batch came before it and
  // must not be stored either. The NULLs in b are allowed.
  EXPECT_EQ(load_error(table, {{V::integer(1), V()}, {V::integer(2), V()}, {V(), V::text("x")}}),
            "constraint violation: NOT NULL constraint violated on column: a");
  EXPECT_EQ(columnar_keys(table.table_id), 0u);
  // The segment's schema says so too.
  load_ok(table, {{V::integer(1), V()}});
  // Nullability is stored with the segment, in the order of the table's columns.
  const auto schema = segment(table.table_id, 0).meta.schema;
  ASSERT_EQ(schema.size(), 2u);
  EXPECT_FALSE(schema[0].nullable);
  EXPECT_TRUE(schema[1].nullable);
}

TEST_P(ColumnarLoad, TheFirstFailureIsTheFirstBatchsFirstColumnsWhateverItsRow) {
  // Columns of a batch are converted apart: the failure reported is still
  // the first batch's, in it a short row before any column, then the
  // first failing column, whichever row fails in it.
  run_ok("CREATE TABLE c (a INTEGER NOT NULL, b INTEGER) WITH (storage = 'columnar')");
  const auto table = with_groups("c", 2);
  const std::string not_null = "constraint violation: NOT NULL constraint violated on column: a";
  const std::string mismatch = "bulk load error: type mismatch for column 'b': expected Integer, got Text";
  struct Case {
    ValueRows rows;
    std::string error;
  };
  // In the first case column a fails only in the second row, yet it is reported before b's failure
  // in the first row, because a is the earlier column. In the second the short row wins over the
  // mismatch. In the third the NULL is in batch 1, so the mismatch in batch 0 is reported. In the
  // last, batch 0 is good and batch 1 follows the column rule again.
  const std::vector<Case> cases = {
      {{{V::integer(1), V::text("x")}, {V(), V::integer(2)}}, not_null},
      {{{V::integer(1), V::text("x")}, {V::integer(2)}}, "bulk load error: row has 1 columns, expected 2"},
      {{{V::integer(1), V::text("x")}, {V::integer(2), V::integer(2)}, {V(), V::integer(3)}}, mismatch},
      {{{V::integer(1), V::integer(1)}, {V::integer(2), V::integer(2)}, {V::integer(3), V::text("x")}, {V(), V()}},
       not_null},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(load_error(table, cases[i].rows), cases[i].error) << i;
  }
  EXPECT_EQ(columnar_keys(table.table_id), 0u);
}

TEST_P(ColumnarLoad, BatchesTheWriterHalvesKeepTheirOwnStatistics) {
  // The test store's log ring on disk is far smaller than these rows.
  if (GetParam() == catalog::testing::Backend::Disk) GTEST_SKIP() << "rows larger than the test store's log";
  // Without compression the stored size follows the length of the texts, which is what the sizes
  // below rely on.
  run_ok("CREATE TABLE c (id INTEGER, s TEXT) WITH (storage = 'columnar', compression = 'none')");
  const auto table = with_groups("c", 4);
  // Four rows of 5 MiB make a batch of 20 MiB: two row groups of two rows.
  ValueRows rows;
  for (int i = 1; i <= 4; ++i) rows.push_back({V::integer(i), V::text(noise(5 << 20, static_cast<std::uint32_t>(i)))});
  load_ok(table, rows);
  // The whole batch of 20 MiB is too large for one group, but each half of about 10 MiB is
  // accepted, so one batch ends up as two groups.
  EXPECT_EQ(group_rows(segment(table.table_id, 0)), (std::vector<std::uint64_t>{2, 2}));
  const auto stats = statistics(table.table_id, 0);
  ASSERT_EQ(stats.size(), 2u);
  // Statistics made for the batch as a whole would say 4 rows with ids 1 to 4; they must describe
  // the halves, 1 to 2 and 3 to 4.
  EXPECT_EQ(stats[0].row_count, 2u);
  EXPECT_EQ(stats[0].columns[0].min, V::integer(1));
  EXPECT_EQ(stats[0].columns[0].max, V::integer(2));
  EXPECT_EQ(stats[1].columns[0].min, V::integer(3));
  EXPECT_EQ(stats[1].columns[0].max, V::integer(4));
  // Row ids go on across the halves: the second starts at position 2, not at 0.
  EXPECT_EQ(stats[1].row_id_min, 2u);
  EXPECT_EQ(stats[1].row_id_max, 3u);
  EXPECT_EQ(select("SELECT id FROM c WHERE id >= 3"), (Rows{"3", "4"}));
  // One row over the limit cannot be halved.
  const std::string error = load_error(table, {{V::integer(9), V::text(noise(17 << 20, 9))}});
  // Only the beginning is compared, since the rest of the message contains the measured size.
  EXPECT_EQ(error.rfind("columnar engine error: row group too large: size=", 0), 0u) << error;
  // The oversized row's load was rolled back, so the list still names only the first segment.
  EXPECT_EQ(segment_index(table.table_id), (std::vector<std::uint64_t>{0}));
}

TEST_P(ColumnarLoad, AFailingSourceWritesNothing) {
  run_ok("CREATE TABLE c (a INTEGER, b TEXT) WITH (storage = 'columnar')");
  const auto table = with_groups("c", 2);
  load_ok(table, numbered(1, 2));
  // Batches 0 and 1, rows 3 to 6, are handed out before batch 2 fails, so the loader has already
  // taken in good rows by then.
  RowsReader failing(numbered(3, 6), false, 2);
  auto loaded = load(table, failing);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "bulk load error: source failed");
  EXPECT_EQ(segment_index(table.table_id), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(select("SELECT a FROM c"), (Rows{"1", "2"}));
}

// The source is read ahead of the conversion, yet the first failure in
// source order ends the load: a batch's NULL in a NOT NULL column or its
// duplicate key before a later failure of the source, and the source's
// failure before a bad batch it never gave.
TEST_P(ColumnarLoad, TheFirstFailureInSourceOrderEndsTheLoad) {
  run_ok("CREATE TABLE c (a INTEGER PRIMARY KEY, b TEXT NOT NULL) WITH (storage = 'columnar')");
  const auto table = with_groups("c", 2);
  struct Case {
    std::size_t bad_row;  // the row made bad, in batches of two rows
    bool duplicate;       // its key repeats row 0's, else its b is NULL
    std::size_t fail_at;  // the batch at which the source fails
    std::string error;
  };
  const std::string not_null = "constraint violation: NOT NULL constraint violated on column: b";
  const std::string pk = "constraint violation: PRIMARY KEY constraint violated on columns: [\"a\"], value: None";
  const std::string failed = "bulk load error: source failed";
  // The bad row's batch is bad_row / 2, and a source failing at batch n has given rows 0 to 2n -
  // 1. Failing at 30 thus hides rows 60 and 61, which are in batch 30, but not row 59, in batch
  // 29. Failing at 31 gives out batch 30 first, so its duplicate key is reported. With 100 rows
  // there are 50 batches, so the failure at 40 is within the source.
  for (const Case& c : {Case{1, false, 40, not_null}, Case{3, true, 40, pk}, Case{60, false, 30, failed},
                        Case{61, true, 30, failed}, Case{61, true, 31, pk}, Case{59, false, 30, not_null}}) {
    ValueRows rows = numbered(1, 100);
    if (c.duplicate) {
      // numbered starts at 1, so this repeats the key of row 0, in a different batch whenever
      // bad_row is above 1.
      rows[c.bad_row][0] = V::integer(1);
    } else {
      rows[c.bad_row][1] = V();
    }
    RowsReader reader(std::move(rows), false, c.fail_at);
    auto loaded = load(table, reader);
    ASSERT_FALSE(loaded) << c.bad_row;
    EXPECT_EQ(loaded.error().message(), c.error) << c.bad_row;
    // This also keeps the cases independent: rows left by one of them would make the keys of the
    // next collide.
    EXPECT_TRUE(segment_index(table.table_id).empty()) << c.bad_row;
  }
}

TEST_P(ColumnarLoad, SegmentIdsPastTwentyBitsHaveNoRowIds) {
  run_ok("CREATE TABLE c (a INTEGER, b TEXT) WITH (storage = 'columnar')");
  const auto table = with_groups("c", 2);
  // Writes just the list, with no segment behind the id, so that the next load takes number
  // 1048575 = 2^20 - 1 without a million loads before it. A scan of this table would look for a
  // segment that does not exist, so the test reads single records instead.
  store_.put(key_layout::segment_index_key(table.table_id), quivel_core::columnar::encode_segment_index({1048574}));
  load_ok(table, numbered(1, 1));
  EXPECT_EQ(segment(table.table_id, 1048575).row_ids, (std::vector<std::uint64_t>{1048575 * kSegmentOne}));
  EXPECT_EQ(load_error(table, numbered(2, 1)),
            "columnar engine error: invalid format: segment_id overflow for RowID: 1048576 > 1048575");
  // Without row ids the id only has to be one more.
  load_ok(with_groups("c", 2, catalog::RowIdMode::None), numbered(2, 1));
  // The refused load did not use up an id: 1048576 goes to the load without row ids that follows
  // it.
  EXPECT_EQ(segment_index(table.table_id), (std::vector<std::uint64_t>{1048574, 1048575, 1048576}));

  struct Case {
    std::uint64_t segment;
    std::uint64_t position;
    std::string result;
  };
  // Segment 1, position 5 is 2^44 + 5. The largest segment with the largest position fills all 64
  // bits. When both parts are too large, the segment is the one reported.
  const std::vector<Case> cases = {
      {0, 0, "0"},
      {1, 5, "17592186044421"},
      {1048575, kSegmentOne - 1, std::to_string(std::numeric_limits<std::uint64_t>::max())},
      {0, kSegmentOne, "columnar engine error: invalid format: row offset overflow for RowID: 17592186044416 > "
                       "17592186044415"},
      {1048576, kSegmentOne, "columnar engine error: invalid format: segment_id overflow for RowID: 1048576 > 1048575"},
  };
  for (const auto& c : cases) {
    const auto id = bulk::direct_row_id(c.segment, c.position);
    EXPECT_EQ(id ? std::to_string(*id) : id.error().message(), c.result);
  }
}

TEST_P(ColumnarLoad, KeysStayUniqueWithinALoadAndAcrossLoads) {
  run_ok("CREATE TABLE c (id INTEGER PRIMARY KEY, u TEXT UNIQUE, n INTEGER) WITH (storage = 'columnar')");
  // Writes the file at once and returns only the statement. Every call uses the same file name, so
  // a statement has to run before the next call.
  const auto copy = [&](std::string_view csv) {
    return fmt::format("COPY c FROM '{}'", dir_.write("k.csv", csv));
  };
  EXPECT_EQ(affected(copy("1,a,0\n2,b,0\n3,NULL,0\n")), 3u);
  const std::string pk = "constraint violation: PRIMARY KEY constraint violated on columns: [\"id\"], value: None";
  const std::string uq =
      "constraint violation: UNIQUE constraint violated on index: __uq_c_0, columns: [\"u\"], value: None";
  struct Case {
    std::string csv;
    std::string error;
  };
  // The keys repeat within one load (4 and h) and against rows stored by the earlier load (2 and
  // a). A NULL primary key is reported as a NOT NULL violation, not as a duplicate.
  const std::vector<Case> cases = {
      {"4,d,0\n4,e,0\n", pk},
      {"5,f,0\n2,g,0\n", pk},
      {"6,h,0\n7,h,0\n", uq},
      {"8,a,0\n", uq},
      {"9,x,0\nNULL,y,0\n", "constraint violation: NOT NULL constraint violated on column: id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(copy(c.csv)), c.error) << c.csv;
    // Several cases begin with a good row, such as 5 or 9; the count shows that it is not kept
    // when a later row fails.
    EXPECT_EQ(select("SELECT count(*) FROM c"), Rows{"3"}) << c.csv;
  }
  // NULL keys never collide, also with a stored NULL.
  EXPECT_EQ(affected(copy("10,NULL,0\n11,NULL,0\n12,k,0\n")), 3u);
  EXPECT_EQ(select("SELECT id FROM c WHERE u IS NULL"), (Rows{"3", "10", "11"}));
}

// Statements that would write or look for row keys, which the columnar
// scan never reads, fail before they change anything; rows come by COPY.
TEST_P(ColumnarLoad, RowStatementsAreRefused) {
  run_ok("CREATE TABLE c (a INTEGER, b TEXT) WITH (storage = 'columnar'); CREATE TABLE r (a INTEGER, b TEXT);"
         "INSERT INTO r VALUES (1, 'x'), (9, 'y')");
  load_ok(with_groups("c", 2), numbered(1, 3));
  // The one message all refusals share, with just the name of the statement changing.
  const auto refused = [](std::string_view statement) {
    return fmt::format("unsupported operation: {} on columnar table 'c' is not supported; load rows with COPY",
                       statement);
  };
  struct Case {
    std::string sql;
    std::string statement;
  };
  // The statements include ones that read the table itself and a DELETE without WHERE, so neither
  // the source of the rows nor a missing filter gets past the refusal.
  const std::vector<Case> cases = {
      {"INSERT INTO c VALUES (4, 'r4')", "INSERT"},
      {"INSERT INTO c SELECT a, b FROM r", "INSERT"},
      {"INSERT INTO c SELECT a, b FROM c", "INSERT"},
      {"UPDATE c SET b = 'z' WHERE a = 1", "UPDATE"},
      {"DELETE FROM c WHERE a = 2", "DELETE"},
      {"DELETE FROM c", "DELETE"},
      {"MERGE INTO c USING r ON c.a = r.a WHEN MATCHED THEN UPDATE SET b = r.b", "MERGE"},
      {"ALTER TABLE c ADD COLUMN n INTEGER", "ALTER TABLE"},
      {"ALTER TABLE c DROP COLUMN b", "ALTER TABLE"},
      {"ALTER TABLE c ALTER COLUMN a SET DATA TYPE BIGINT", "ALTER TABLE"},
  };
  // Taken before the cases run, to show that a refused ALTER TABLE left the columns in the catalog
  // as they were.
  const auto table = table_of("c");
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.sql), refused(c.statement)) << c.sql;
    EXPECT_EQ(select("SELECT a, b FROM c"), (Rows{"1|r1", "2|r2", "3|r3"})) << c.sql;
    EXPECT_EQ(table_of("c").columns, table.columns) << c.sql;
  }
  // The row table beside it is not affected, nor is reading it into one.
  EXPECT_EQ(affected("INSERT INTO r SELECT a, b FROM c WHERE a > 2"), 1u);
  // Renaming is accepted, unlike the other ALTER TABLE forms above: the values already stored are
  // then read under the new name.
  run_ok("ALTER TABLE c RENAME COLUMN b TO label");
  EXPECT_EQ(select("SELECT label FROM c WHERE a = 3"), Rows{"r3"});
}

INSTANTIATE_TEST_SUITE_P(Backends, ColumnarLoad, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
