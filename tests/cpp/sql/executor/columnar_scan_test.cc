// The columnar scan: which columns it reads, what it pushes down and when
// the statistics skip a row group, the conversion of stored values, row ids
// in both modes, and SELECT over loaded tables through the pipeline.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "columnar_fixture.h"
#include "core/columnar/column.h"
#include "sql/executor/query/columnar_pushdown.h"
#include "sql/executor/query/columnar_value.h"
#include "sql/executor/query/subquery.h"
#include "sql/storage/codec.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;
using columnar_scan::ColumnarScan;
using columnar_scan::PushdownFilter;
using V = SqlValue;
using RT = ResolvedType;
namespace col = quivel_core::columnar;

// Renders a pushdown filter as text so that the case table can state expectations as strings. And
// and Or recurse into their members, and a missing bound prints as "-", so `a BETWEEN 1 AND 3`
// becomes Range(0, Integer(1), Integer(3)) and `a < 5` becomes Range(0, -, Integer(5)). Columns
// appear by position in the table, not by name.
std::string text_of(const PushdownFilter& f) {
  return std::visit(quivel_core::Overloaded{
                        [](const PushdownFilter::Eq& e) {
                          return fmt::format("Eq({}, {})", e.column, e.value.debug_text());
                        },
                        [](const PushdownFilter::Range& r) {
                          return fmt::format("Range({}, {}, {})", r.column, r.lower ? r.lower->debug_text() : "-",
                                             r.upper ? r.upper->debug_text() : "-");
                        },
                        [](const PushdownFilter::IsNull& n) {
                          return fmt::format("IsNull({}, {})", n.column, n.is_null);
                        },
                        [](const PushdownFilter::And& a) {
                          std::vector<std::string> parts;
                          for (const auto& m : a.members) parts.push_back(text_of(m));
                          return fmt::format("And({})", fmt::join(parts, ", "));
                        },
                        [](const PushdownFilter::Or& o) {
                          std::vector<std::string> parts;
                          for (const auto& m : o.members) parts.push_back(text_of(m));
                          return fmt::format("Or({})", fmt::join(parts, ", "));
                        },
                    },
                    f.kind);
}

// Keeps the order in which the scan returned the rows, so a comparison checks the order as well as
// the ids.
std::vector<std::string> ids_of(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(std::to_string(r.row_id));
  return out;
}

// Builds rows for an (INTEGER, TEXT) table: numbered(4, 3) gives (4, 'r4'), (5, 'r5') and (6,
// 'r6'). Values rise with position, so the row groups of one load cover separate ranges and their
// minimum and maximum can tell them apart.
ValueRows numbered(int from, int count) {
  ValueRows rows;
  for (int i = from; i < from + count; ++i) rows.push_back({V::integer(i), V::text(fmt::format("r{}", i))});
  return rows;
}

// Adds planning and damage helpers to the columnar script fixture. The aliases after it give this
// one class three suite names, and each of them needs its own instantiation at the end.
class ColumnarScanTest : public ColumnarScript {
 protected:
  // The predicate and SELECT list of `SELECT ... FROM t WHERE ...`.
  const logical_plan::Filter* filter_of(const LogicalPlan& plan) {
    // Descends through Limit and Sort only, and any other node ends the search with nullptr. The
    // result points into `plan`, so a caller must keep the plan in a variable for as long as it
    // uses the filter.
    const LogicalPlan* node = &plan;
    while (true) {
      if (const auto* f = node->get_if<logical_plan::Filter>()) return f;
      if (const auto* l = node->get_if<logical_plan::Limit>()) node = &*l->input;
      else if (const auto* s = node->get_if<logical_plan::Sort>()) node = &*s->input;
      else return nullptr;
    }
  }
  // A statement that does not plan is recorded as a failure, yet the helper still returns a plan:
  // an empty Values node, in which filter_of finds no filter.
  LogicalPlan planned(std::string_view sql) {
    auto plan = plan_alone(sql, catalog::CatalogOverlay{});
    EXPECT_TRUE(plan) << sql << ": " << plan.error();
    return plan ? std::move(*plan) : LogicalPlan(logical_plan::Values{});
  }

  // Writes `bytes` over every chunk of a row group of a stored segment.
  void damage_group(std::uint32_t table_id, std::uint64_t segment_id, std::size_t group) {
    // Only the data bytes change; the chunk offsets and lengths in the metadata stay as they were.
    // The record can therefore still be opened, and the damage shows only when a scan decodes a
    // chunk of this group. That makes a successful query evidence that the group was not read.
    ColumnSegmentV2 record = segment(table_id, segment_id);
    for (const auto& chunk : record.meta.row_groups.at(group).chunks) {
      for (std::uint64_t i = 0; i < chunk.length; ++i) record.data[chunk.offset + i] = '\xff';
    }
    store_.put(key_layout::column_segment_key(table_id, segment_id), record.encode_record());
  }
};

using ColumnarScanPushdown = ColumnarScanTest;
using ColumnarScanQuery = ColumnarScanTest;
using ColumnarScanRecords = ColumnarScanTest;

TEST_P(ColumnarScanPushdown, PredicatesThatTranslate) {
  run_ok("CREATE TABLE t (a INTEGER, b BIGINT, c TEXT, d DOUBLE) WITH (storage = 'columnar')");
  struct Case {
    std::string where;
    std::string pushdown;  // empty: none
  };
  // Strict and inclusive comparisons give the same Range, because the filter only has to rule out
  // whole groups; the exact comparison is left to the row filter. A member that does not translate
  // leaves the whole AND or OR without a pushdown, as `a > 10 AND abs(b) = 1` shows. The literal
  // 9007199254740993 is 2^53 + 1, which no double holds exactly, so it stays a BigInt even against
  // the DOUBLE column, while 2 becomes Double(2.0).
  const std::vector<Case> cases = {
      {"a = 5", "Eq(0, Integer(5))"},
      {"5 = a", "Eq(0, Integer(5))"},
      {"a < 5", "Range(0, -, Integer(5))"},
      {"a <= 5", "Range(0, -, Integer(5))"},
      {"a > 5", "Range(0, Integer(5), -)"},
      {"a >= 5", "Range(0, Integer(5), -)"},
      {"5 < a", "Range(0, Integer(5), -)"},
      {"5 >= a", "Range(0, -, Integer(5))"},
      {"b > 5000000000", "Range(1, BigInt(5000000000), -)"},
      {"a BETWEEN 1 AND 3", "Range(0, Integer(1), Integer(3))"},
      {"c = 'x'", "Eq(2, Text(\"x\"))"},
      {"a IS NULL", "IsNull(0, true)"},
      {"c IS NOT NULL", "IsNull(2, false)"},
      // A whole number compared with a BIGINT column is taken as a BIGINT,
      // as its statistics are; an INTEGER column keeps it as it is.
      {"a > 10 AND b < 3", "And(Range(0, Integer(10), -), Range(1, -, BigInt(3)))"},
      {"b = 5", "Eq(1, BigInt(5))"},
      {"3 <= b", "Range(1, BigInt(3), -)"},
      {"b BETWEEN 1 AND 3", "Range(1, BigInt(1), BigInt(3))"},
      {"d = 2", "Eq(3, Double(2.0))"},
      {"d = 2.5", "Eq(3, Double(2.5))"},
      {"c = 'x' OR d < 9007199254740993", "Or(Eq(2, Text(\"x\")), Range(3, -, BigInt(9007199254740993)))"},
      {"a > 10 OR c = 'x'", "Or(Range(0, Integer(10), -), Eq(2, Text(\"x\")))"},
      {"a > 10 AND abs(b) = 1", ""},
      {"abs(b) = 1 OR a > 10", ""},
      {"a NOT BETWEEN 1 AND 3", ""},
      {"a <> 5", ""},
      {"NOT (a = 5)", ""},
      {"a IN (1, 2)", ""},
      {"a = b", ""},
      {"a + 1 = 5", ""},
      {"c LIKE 'x%'", ""},
  };
  for (const auto& c : cases) {
    const LogicalPlan plan = planned("SELECT a FROM t WHERE " + c.where);
    const auto* f = filter_of(plan);
    ASSERT_NE(f, nullptr) << c.where;
    const auto pushdown = columnar_scan::expr_to_pushdown(f->predicate);
    EXPECT_EQ(pushdown ? text_of(*pushdown) : "", c.pushdown) << c.where;
  }
}

TEST(ColumnarScanPruning, StatisticsSkipOnlyGroupsThatCannotMatch) {
  const auto column = [](V min, V max, std::uint64_t nulls, std::uint64_t rows) {
    return ColumnStatistics{std::move(min), std::move(max), nulls, rows, std::nullopt};
  };
  // Five rows seen through four columns. In column 2 the NULL count equals the row count and there
  // are no bounds, while column 1 has bounds and one NULL.
  RowGroupStatistics group;
  group.row_count = 5;
  group.columns = {
      column(V::integer(1), V::integer(10), 0, 5),      // 0: INTEGER
      column(V::bigint(20), V::bigint(50), 1, 5),        // 1: BIGINT
      column(V(), V(), 5, 5),                            // 2: every value NULL
      column(V::float32(1), V::float32(2), 0, 5),        // 3: FLOAT
  };
  // A group without rows: its column has no bounds, and its NULL count equals its row count
  // because both are zero.
  RowGroupStatistics empty;
  empty.columns = {column(V(), V(), 0, 0)};
  const auto eq = [](std::size_t c, V v) { return PushdownFilter{PushdownFilter::Eq{c, std::move(v)}}; };
  const auto range = [](std::size_t c, std::optional<V> lo, std::optional<V> hi) {
    return PushdownFilter{PushdownFilter::Range{c, std::move(lo), std::move(hi)}};
  };
  const auto is_null = [](std::size_t c, bool n) { return PushdownFilter{PushdownFilter::IsNull{c, n}}; };
  // `all` chooses the connective: true joins the two filters with And, false with Or.
  const auto both = [](PushdownFilter a, PushdownFilter b, bool all) {
    std::vector<PushdownFilter> m;
    m.push_back(std::move(a));
    m.push_back(std::move(b));
    return all ? PushdownFilter{PushdownFilter::And{std::move(m)}} : PushdownFilter{PushdownFilter::Or{std::move(m)}};
  };
  // `stats` is a reference, so `group` and `empty` must outlive the case list. `skip` is the
  // expected return value of evaluate_pushdown, where true means that no row of the group can
  // match.
  struct Case {
    std::string name;
    PushdownFilter filter;
    const RowGroupStatistics& stats;
    bool skip;
  };
  // A skip needs proof; whatever cannot be decided keeps the group. Integer(100) against the
  // BigInt bounds 20 to 50 is not comparable and keeps it, while BigInt(100) lies above 50 and
  // skips it. An all-NULL column has no bounds, so `= 1` keeps the group, but IS NOT NULL skips it
  // because 5 of 5 values are NULL. And skips when one member does, Or only when both do, and
  // either one without members keeps the group. A group of zero rows is skipped even for IS NULL.
  const std::vector<Case> cases = {
      {"a = 0", eq(0, V::integer(0)), group, true},
      {"a = 5", eq(0, V::integer(5)), group, false},
      {"a = 11", eq(0, V::integer(11)), group, true},
      // Bounds are inclusive: a > 10 keeps a group whose largest value is 10.
      {"a > 10", range(0, V::integer(10), std::nullopt), group, false},
      {"a > 11", range(0, V::integer(11), std::nullopt), group, true},
      {"a < 1", range(0, std::nullopt, V::integer(1)), group, false},
      {"a < 0", range(0, std::nullopt, V::integer(0)), group, true},
      // Values of another variant than the statistics are unordered.
      {"b = 100 (Integer)", eq(1, V::integer(100)), group, false},
      {"b = 100 (BigInt)", eq(1, V::bigint(100)), group, true},
      {"f = 9 (Double)", eq(3, V::float64(9)), group, false},
      {"all NULL = 1", eq(2, V::integer(1)), group, false},
      {"a IS NULL", is_null(0, true), group, true},
      {"a IS NOT NULL", is_null(0, false), group, false},
      {"all NULL IS NULL", is_null(2, true), group, false},
      {"all NULL IS NOT NULL", is_null(2, false), group, true},
      {"column past the statistics", eq(9, V::integer(1)), group, false},
      {"and, one skips", both(eq(0, V::integer(0)), eq(0, V::integer(5)), true), group, true},
      {"or, one keeps", both(eq(0, V::integer(0)), eq(0, V::integer(5)), false), group, false},
      {"or, both skip", both(eq(0, V::integer(0)), eq(0, V::integer(11)), false), group, true},
      {"empty and", PushdownFilter{PushdownFilter::And{}}, group, false},
      {"empty or", PushdownFilter{PushdownFilter::Or{}}, group, false},
      {"empty group =", eq(0, V::integer(1)), empty, true},
      {"empty group IS NULL", is_null(0, true), empty, true},
      {"empty group IS NOT NULL", is_null(0, false), empty, true},
  };
  for (const auto& c : cases) EXPECT_EQ(columnar_scan::evaluate_pushdown(c.filter, c.stats), c.skip) << c.name;
  // A scan built without a pushdown has nothing to test the statistics against, so it keeps the
  // group.
  ColumnarScan scan;
  EXPECT_FALSE(scan.evaluate_pushdown(group));
}

TEST_P(ColumnarScanPushdown, APrunedGroupIsNeverRead) {
  run_ok("CREATE TABLE c (a INTEGER, b TEXT) WITH (storage = 'columnar')");
  // Two rows to a group, so the six rows loaded next form the groups {1, 2}, {3, 4} and {5, 6}.
  // Damaging group 1 spoils the rows 3 and 4.
  const auto table = with_groups("c", 2);
  load_ok(table, numbered(1, 6));
  damage_group(table.table_id, 0, 1);
  // The damaged group covers 3 to 4, so `a >= 5` rules it out, and so do both sides of `a <= 2 OR
  // a = 6`. For `b IS NULL` all the NULL counts are zero and no group is left to read. By contrast
  // `a > 2` keeps the group since its largest value is 4, and the abs() condition leaves its AND
  // without a pushdown.
  EXPECT_EQ(select("SELECT a FROM c WHERE a >= 5"), (Rows{"5", "6"}));
  EXPECT_EQ(select("SELECT a, b FROM c WHERE a <= 2 OR a = 6"), (Rows{"1|r1", "2|r2", "6|r6"}));
  EXPECT_EQ(select("SELECT b FROM c WHERE b IS NULL"), Rows{});
  // Whatever does not prune reads the damaged group.
  for (const std::string sql : {"SELECT a FROM c", "SELECT a FROM c WHERE a <> 3", "SELECT a FROM c WHERE a > 2",
                                "SELECT a FROM c WHERE a >= 5 AND abs(a) = 5"}) {
    EXPECT_EQ(error_of(sql).rfind("columnar engine error: ", 0), 0u) << sql;
  }
  // Statistics of another length than the segment's groups prune nothing.
  auto stats = statistics(table.table_id, 0);
  // Two entries now stand for three groups. The same `a >= 5` that succeeded above must fail,
  // which shows that the scan ignored the whole list and read the damaged group.
  stats.pop_back();
  store_.put(key_layout::row_group_stats_key(table.table_id, 0), RowGroupStatistics::encode_list(stats));
  EXPECT_NE(error_of("SELECT a FROM c WHERE a >= 5"), "");
  // Nor do statistics that are gone or do not decode; the scan still works.
  store_.put(key_layout::row_group_stats_key(table.table_id, 0), "garbage");
  EXPECT_NE(error_of("SELECT a FROM c WHERE a >= 5"), "");
  store_.del(key_layout::row_group_stats_key(table.table_id, 0));
  // Table c can no longer show a working scan without statistics, since reading all its groups
  // meets the damage. The intact table d does: with its statistics deleted, both groups are read
  // and the row filter alone picks 3 and 4.
  run_ok("CREATE TABLE d (a INTEGER, b TEXT) WITH (storage = 'columnar')");
  load_ok(with_groups("d", 2), numbered(1, 4));
  store_.del(key_layout::row_group_stats_key(table_of("d").table_id, 0));
  EXPECT_EQ(select("SELECT a FROM d WHERE a >= 3"), (Rows{"3", "4"}));
}

TEST_P(ColumnarScanQuery, SelectOverLoadedRows) {
  run_ok("CREATE TABLE c (id BIGINT, v DOUBLE, s TEXT) WITH (storage = 'columnar', row_group_size = 1000)");
  EXPECT_EQ(select("SELECT id FROM c"), Rows{});
  std::string csv;
  // Row i holds v = i / 2 and s = 's' followed by i % 7, and the results expected below follow
  // from this. With 1000 rows to a group, the 2500 rows make groups of 1000, 1000 and 500.
  for (int i = 0; i < 2500; ++i) csv += fmt::format("{},{},s{}\n", i, i * 0.5, i % 7);
  EXPECT_EQ(affected(fmt::format("COPY c FROM '{}'", dir_.write("c.csv", csv))), 2500u);
  const auto table = table_of("c");
  EXPECT_EQ(segment(table.table_id, 0).meta.row_groups.size(), 3u);
  const Rows all = select("SELECT id FROM c");
  ASSERT_EQ(all.size(), 2500u);
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], std::to_string(i));
  // The ids 1200 to 1299 add up to 124950, and v is half the id, hence 62475. The range lies
  // inside the second row group.
  EXPECT_EQ(select("SELECT count(*), sum(v) FROM c WHERE id >= 1200 AND id < 1300"), Rows{"100|Double(62475.0)"});
  EXPECT_EQ(select("SELECT id FROM c WHERE id BETWEEN 2497 AND 3000"), (Rows{"2497", "2498", "2499"}));
  // Ids below 30 that leave 3 when divided by 7: 3, 10, 17 and 24.
  EXPECT_EQ(select("SELECT count(*) FROM c WHERE s = 's3' AND id < 30"), Rows{"4"});
  EXPECT_EQ(select("SELECT 1 FROM c WHERE id = 7"), Rows{"1"});
  EXPECT_EQ(select("SELECT max(id) FROM c"), Rows{"2499"});
  // Columns that only the operators above the scan read are decoded too.
  EXPECT_EQ(select("SELECT id FROM c ORDER BY v DESC LIMIT 2"), (Rows{"2499", "2498"}));
  EXPECT_EQ(select("SELECT id FROM c WHERE id < 100 ORDER BY s, id DESC LIMIT 2"), (Rows{"98", "91"}));
  // Below 14 each s covers two rows, k and k + 7, so min(v) is k / 2. It exceeds 2 only for k = 5
  // and k = 6, which leaves two groups of two rows.
  EXPECT_EQ(select("SELECT count(*) FROM c WHERE id < 14 GROUP BY s HAVING min(v) > 2"), (Rows{"2", "2"}));
  EXPECT_EQ(select("SELECT id, row_number() OVER (ORDER BY v DESC) FROM c WHERE id < 3 ORDER BY id"),
            (Rows{"0|3", "1|2", "2|1"}));
  // For each s the row with the largest v wins, which is the largest id below 20: 14 for s0 up to
  // 19 for s5. s6 gets 13, because its next id, 20, is filtered out.
  EXPECT_EQ(select("SELECT DISTINCT ON (s) id FROM c WHERE id < 20 ORDER BY s, v DESC"),
            (Rows{"14", "15", "16", "17", "18", "19", "13"}));

  // Subqueries and outer values are evaluated over the scanned rows.
  run_ok("CREATE TABLE r (k TEXT, lo BIGINT); INSERT INTO r VALUES ('s2', 10), ('s5', 20)");
  EXPECT_EQ(select("SELECT id FROM c WHERE id < 14 AND s IN (SELECT k FROM r)"), (Rows{"2", "5", "9", "12"}));
  // s is named only inside the subquery: it must still be read.
  EXPECT_EQ(select("SELECT id FROM c WHERE id < 14 AND EXISTS (SELECT 1 FROM r WHERE r.k = c.s)"),
            (Rows{"2", "5", "9", "12"}));
  // The outer row supplies both the bound and the text. For ('s2', 10) the ids 2 and 9 match, for
  // ('s5', 20) the ids 5, 12 and 19.
  EXPECT_EQ(select("SELECT k, (SELECT count(*) FROM c WHERE c.id < r.lo AND c.s = r.k) FROM r"),
            (Rows{"s2|2", "s5|3"}));
  EXPECT_EQ(select("SELECT r.k, c.id FROM r JOIN c ON c.id = r.lo"), (Rows{"s2|10", "s5|20"}));
  // Likewise a column named only inside a subquery of the SELECT list.
  EXPECT_EQ(select("SELECT id, (SELECT count(*) FROM r WHERE r.k = c.s) FROM c WHERE id < 6"),
            (Rows{"0|0", "1|0", "2|1", "3|0", "4|0", "5|1"}));
  EXPECT_EQ(select("SELECT (SELECT max(r.lo) FROM r WHERE r.k = c.s) FROM c ORDER BY id LIMIT 3"),
            (Rows{"NULL", "NULL", "10"}));
}

TEST_P(ColumnarScanQuery, RowIdsOfBothModes) {
  run_ok("CREATE TABLE c (a INTEGER, b TEXT) WITH (storage = 'columnar')");
  const auto none = with_groups("c", 2, catalog::RowIdMode::None);
  // Two loads make two segments, neither with stored row ids, so an id can come only from the
  // scan's own counter.
  load_ok(none, numbered(1, 3));
  load_ok(none, numbered(4, 3));
  const LogicalPlan plan = planned("SELECT a FROM c WHERE a % 2 = 0");
  // `a % 2 = 0` keeps 2, 4 and 6, spread over both segments. Their ids 0, 1 and 2 show that the
  // counter moves on kept rows only and does not restart at a segment.
  const auto filtered = columnar_scan::build_columnar_scan_for_filter(none, Projection(projection::All{{"a"}}),
                                                                       filter_of(plan)->predicate);
  // Numbered as returned, across segments; dropped rows take no number.
  EXPECT_EQ(ids_of(scan_ok(none, filtered)), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(ids_of(scan_ok(none)), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  // The stored ids of Direct mode.
  const auto direct = with_groups("c", 2);
  // The third load is made in the other mode, so this one table now mixes segments with and
  // without stored ids.
  load_ok(direct, numbered(7, 2));
  const auto rows = scan_ok(direct);
  ASSERT_EQ(rows.size(), 8u);
  // The two rows of the third load carry 2 * 2^44 plus their position in that load. They do not
  // continue the count of the six rows before them, which end at id 5.
  EXPECT_EQ(rows[6].row_id, 2 * (std::uint64_t{1} << 44));
  EXPECT_EQ(rows[7].row_id, 2 * (std::uint64_t{1} << 44) + 1);
  // Before it, segments without stored ids fall back to the counter.
  EXPECT_EQ(rows[5].row_id, 5u);
}

TEST_P(ColumnarScanQuery, DirectRowIdsFromARowIdColumn) {
  run_ok("CREATE TABLE c (row_id BIGINT, x INTEGER) WITH (storage = 'columnar')");
  // Loaded without stored ids, read in Direct mode: the ids are the column's.
  load_ok(with_groups("c", 2, catalog::RowIdMode::None),
          {{V::bigint(100), V::integer(1)}, {V::bigint(200), V::integer(2)}, {V::bigint(300), V::integer(3)}});
  const auto direct = with_groups("c", 2);
  // Only x is asked for, yet the ids must still come from the row_id column. The scan therefore
  // has to read a column that its list does not name.
  ColumnarScan only_x;
  only_x.columns = {1};
  const auto rows = scan_ok(direct, only_x);
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"100", "200", "300"}));
  EXPECT_EQ(select("SELECT x FROM c WHERE x > 1"), (Rows{"2", "3"}));
  struct Case {
    V value;
    std::string error;
  };
  // BIGINT is an accepted type for the column, so the value alone is at fault here: -1 is refused
  // for its sign although the message names just the variant, and NULL is refused as well rather
  // than replaced by a counted id.
  const std::vector<Case> cases = {
      {V::bigint(-1), "columnar engine error: row_id column must be non-negative integer, got BigInt"},
      {V(), "columnar engine error: row_id column must be non-negative integer, got Null"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new table, so the refused row of the case before cannot cause the
    // error.
    run_ok("DROP TABLE c; CREATE TABLE c (row_id BIGINT, x INTEGER) WITH (storage = 'columnar')");
    load_ok(with_groups("c", 2, catalog::RowIdMode::None), {{c.value, V::integer(1)}});
    auto failed = scan(with_groups("c", 2), only_x);
    EXPECT_EQ(failed ? "" : failed.error().message(), c.error);
  }
}

TEST(ColumnarScanValues, StoredValuesAsTheirDeclaredTypes) {
  const auto binary = [](std::string b) { return col::Column(col::Column::Binary{{std::move(b)}}); };
  const auto fixed = [](std::string b) {
    // The width is taken before `b` is moved into the column, since a moved-from string need not
    // keep its size.
    const auto width = static_cast<std::uint32_t>(b.size());
    return col::Column(col::Column::Fixed{{std::move(b)}, width});
  };
  const auto int64 = [](std::int64_t v) { return col::Column(col::Column::Int64{{v}}); };
  struct Case {
    col::Column column;
    RT type;
    std::string result;
  };
  // Each case reads row 0 of a one-value column as a declared type. An INTEGER keeps the low 32
  // bits, so 2^32 + 5 reads as 5, while a DATE is range checked: 2^31 fails and -2^31 is the
  // smallest that passes. UTF-8 errors name the byte where the bad sequence starts, 0 for a lone
  // \xff and 1 for the unfinished one after "a". An array is stored as an encoded row of exactly
  // one value, so a row of two is reported as corrupted.
  const std::vector<Case> cases = {
      {int64((std::int64_t{1} << 32) + 5), RT::Integer{}, "Integer(5)"},
      {int64(-1), RT::BigInt{}, "BigInt(-1)"},
      {int64(std::int64_t{1} << 31), RT::Date{}, "columnar engine error: date is out of range"},
      {int64(-(std::int64_t{1} << 31)), RT::Date{}, V(V::Date{std::numeric_limits<std::int32_t>::min()}).debug_text()},
      {int64(1), RT::Text{}, "columnar engine error: unsupported column type for columnar read"},
      {col::Column(col::Column::Bool{{true}}), RT::Integer{},
       "columnar engine error: unsupported column type for columnar read"},
      {binary("x"), RT::Boolean{}, "Blob([120])"},
      {binary("\xff"), RT::Text{}, "columnar engine error: invalid utf-8 sequence of 1 bytes from index 0"},
      {binary("a\xc3"), RT::Text{}, "columnar engine error: incomplete utf-8 byte sequence from index 1"},
      {binary("[1"), RT::Json{}, ""},
      {binary(RowCodec::encode({V::integer(1), V::integer(2)})), RT::array(RT::Integer{}),
       "columnar engine error: corrupted data: column count mismatch: encoded=2, expected=1"},
      {binary(RowCodec::encode({V::array({V::integer(1)})})), RT::array(RT::Integer{}),
       V::array({V::integer(1)}).debug_text()},
      {fixed(std::string(12, '\0')), RT::Interval{}, "columnar engine error: invalid interval byte length"},
      {fixed(std::string(15, '\0')), RT::Decimal{5, 2}, "columnar engine error: invalid decimal byte length"},
      {fixed(std::string(6, '\0')), RT::Vector{2, ast::VectorMetric::L2},
       "columnar engine error: invalid vector byte length in columnar segment"},
      {fixed(std::string(16, '\0')), RT::Text{}, "columnar engine error: unsupported column type for columnar read"},
  };
  for (const auto& c : cases) {
    const auto v = columnar_scan::value_from_column(c.column, 0, c.type);
    const std::string got = v ? v->debug_text() : v.error().message();
    // For the broken JSON text only the engine's prefix is checked, not the rest of the message.
    if (c.result.empty()) {
      EXPECT_EQ(got.rfind("columnar engine error: ", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.result) << c.type.debug_text();
    }
  }
  // Index 1 in a column of one value is an error. It differs from a position past the validity
  // bitmap, which reads as NULL below.
  const auto beyond = columnar_scan::value_from_column(int64(1), 1, RT::BigInt{});
  EXPECT_EQ(beyond ? "" : beyond.error().message(), "columnar engine error: row index out of bounds");
  // A clear bit, or one past the bitmap, is NULL.
  const col::Column two(col::Column::Int64{{1, 2}});
  const std::optional<col::Bitmap> first_only = col::Bitmap::from_bools({true});
  EXPECT_EQ(columnar_scan::cell_value(two, first_only, 0, RT::BigInt{}).value(), V::bigint(1));
  EXPECT_TRUE(columnar_scan::cell_value(two, first_only, 1, RT::BigInt{}).value().is_null());
}

TEST_P(ColumnarScanRecords, ListedSegmentsMustBeThere) {
  run_ok("CREATE TABLE c (a INTEGER, b TEXT) WITH (storage = 'columnar')");
  const auto table = with_groups("c", 2);
  load_ok(table, numbered(1, 2));
  // The index lists the segments 0 and 5, but only 0 was stored. A listed segment that is absent
  // fails the query instead of being passed over.
  store_.put(key_layout::segment_index_key(table.table_id), quivel_core::columnar::encode_segment_index({0, 5}));
  EXPECT_EQ(error_of("SELECT a FROM c"), "columnar engine error: segment 5 missing");
  // With an empty index the table reads as empty although segment 0 is still in the store: the
  // index decides which segments belong to the table.
  store_.put(key_layout::segment_index_key(table.table_id), quivel_core::columnar::encode_segment_index({}));
  EXPECT_EQ(select("SELECT a FROM c"), Rows{});
  store_.put(key_layout::segment_index_key(table.table_id), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(error_of("SELECT a FROM c").rfind("columnar engine error: ", 0), 0u);
  // The segment is spoiled and the index made valid again before the query, so the error can come
  // only from decoding the segment.
  store_.put(key_layout::column_segment_key(table.table_id, 0), "x");
  store_.put(key_layout::segment_index_key(table.table_id), quivel_core::columnar::encode_segment_index({0}));
  EXPECT_EQ(error_of("SELECT a FROM c").rfind("columnar engine error: ", 0), 0u);
}

TEST_P(ColumnarScanQuery, ColumnsTheScansRead) {
  run_ok("CREATE TABLE t (a INTEGER, b TEXT, c DOUBLE) WITH (storage = 'columnar')");
  run_ok("CREATE TABLE r (k TEXT)");
  const auto table = table_of("t");
  // The three lists are the columns read for the projection alone, with the filter run inside the
  // scan, and with the filter run outside it. For `SELECT b ... WHERE c > 1` they are {1}, {1, 2}
  // and {1, 2}. `SELECT 1` names no column and reads all three.
  struct Case {
    std::string sql;
    std::vector<std::size_t> plain;
    std::vector<std::size_t> filtered;
    std::vector<std::size_t> external;
  };
  const std::vector<Case> cases = {
      {"SELECT b FROM t WHERE c > 1", {1}, {1, 2}, {1, 2}},
      {"SELECT c, a FROM t WHERE a > 1", {0, 2}, {0, 2}, {0, 2}},
      {"SELECT * FROM t WHERE a > 1", {0, 1, 2}, {0, 1, 2}, {0, 1, 2}},
      {"SELECT 1 FROM t WHERE a > 1", {0, 1, 2}, {0, 1, 2}, {0, 1, 2}},
      // A correlated subquery names its outer columns inside its own plan.
      {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM r WHERE r.k = t.b)", {0}, {0}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    const LogicalPlan plan = planned(c.sql);
    const auto* f = filter_of(plan);
    ASSERT_NE(f, nullptr) << c.sql;
    // The cast result is used without a check, so each statement in the table must plan to a
    // filter directly over a scan.
    const auto& projection = f->input->get_if<logical_plan::Scan>()->projection;
    EXPECT_EQ(columnar_scan::projection_to_columns(projection, table), c.plain) << c.sql;
    if (!query::contains_subquery(f->predicate)) {
      EXPECT_EQ(columnar_scan::build_columnar_scan_for_filter(table, projection, f->predicate).columns, c.filtered)
          << c.sql;
    }
    // When the filter runs outside the scan, the scan carries no pushdown and no residual filter
    // but must still deliver the columns the predicate reads. With a subquery in the predicate it
    // reads the whole table, here {0, 1, 2} although only `a` is selected.
    const auto external = columnar_scan::build_columnar_scan_for_external_filter(table, projection, f->predicate);
    EXPECT_EQ(external.columns, c.external) << c.sql;
    EXPECT_FALSE(external.pushdown.has_value());
    EXPECT_FALSE(external.residual_filter.has_value());
  }
  // Names the table lacks are left out; none left reads every column.
  EXPECT_EQ(columnar_scan::projection_to_columns(projection::All{{"zz", "c", "a", "c"}}, table),
            (std::vector<std::size_t>{2, 0, 2}));
  EXPECT_EQ(columnar_scan::projection_to_columns(projection::All{{"zz"}}, table), std::vector<std::size_t>{});
}

// The scan filters rows itself, column by column where it can and row by
// row otherwise: both must keep exactly the rows, and fail with exactly the
// errors, that the general filter of a row table does.
TEST_P(ColumnarScanQuery, FilteringInTheScanAgreesWithARowTable) {
  const std::string columns = "(id INTEGER, b BIGINT, v DOUBLE, s TEXT, ok BOOLEAN)";
  run_ok("CREATE TABLE c " + columns + " WITH (storage = 'columnar'); CREATE TABLE r " + columns);
  ValueRows rows;
  // NULLs fall at different steps: s at multiples of 9, b at multiples of 7, ok at multiples of 4.
  // Rows therefore show many mixes of NULL and value, with all three NULL in row 0. Other
  // multiples of 5 hold text with a line break, such as "line\n5", so that LIKE is tried on it
  // too.
  for (int i = 0; i < 40; ++i) {
    const V s = i % 9 == 0 ? V() : V::text(i % 5 == 0 ? fmt::format("line\n{}", i) : fmt::format("n{}x", i));
    rows.push_back({V::integer(i), i % 7 == 0 ? V() : V::bigint(i * 1000), V::float64(i * 0.5), s,
                    i % 4 == 0 ? V() : V::boolean(i % 3 == 0)});
  }
  load_ok(with_groups("c", 8), rows);
  // The row table gets the same values through INSERT, so each one is written as a literal.
  // Doubles need a branch of their own because cell() prints them in the form Double(1.5), which
  // is not SQL. Text is quoted without escaping, which works because no generated value holds a
  // quote.
  for (const auto& row : rows) {
    std::vector<std::string> texts;
    for (const auto& v : row) {
      if (v.is_null()) {
        texts.push_back("NULL");
      } else if (const auto* t = v.get_if<V::Text>()) {
        texts.push_back("'" + t->value + "'");
      } else if (const auto* d = v.get_if<V::Double>()) {
        texts.push_back(fmt::format("{}", d->value));
      } else {
        texts.push_back(cell(v));
      }
    }
    run_ok(fmt::format("INSERT INTO r VALUES ({})", fmt::join(texts, ", ")));
  }
  // No result is written down here: the row table supplies the expected rows and errors. The list
  // mixes simple comparisons with arithmetic, functions and NULL operands. `b / (id - 20)` divides
  // by zero at row 20.
  const std::vector<std::string> predicates = {
      "id < 10",
      "b >= 20000 AND b < 30000",
      "b > 5000 OR v < 2",
      "b = 7000",
      "b <> 3000",
      "NOT (b > 3000)",
      "b IS NULL",
      "s IS NOT NULL AND id > 30",
      "s LIKE 'n1%'",
      "s LIKE '%1%' OR s ILIKE 'N2%'",
      "s NOT LIKE '%x'",
      "s LIKE 'line%'",
      "s LIKE '_2x'",
      "id BETWEEN 5 AND 9",
      "b NOT BETWEEN 2000 AND 30000",
      "v BETWEEN 1 AND 3 AND ok",
      "ok",
      "ok = false OR ok IS NULL",
      "id + b > 20000",
      "id % 3 = 1 AND s < 'n2'",
      "v * 2 = id",
      "s = 'n11x'",
      "length(s) = 3",
      "(b > 1000) = true",
      "b > 1000 AND NULL",
      "b > 1000 OR NULL",
      // Errors, which both must report alike.
      "s < 5",
      "id > 3 AND s = 1",
      "b / (id - 20) > 0",
      "ok AND b",
  };
  for (const auto& p : predicates) {
    // Neither query has an ORDER BY, so the scan must also return its rows in the order of the row
    // table.
    const auto expected = last("SELECT id FROM r WHERE " + p);
    const auto got = last("SELECT id FROM c WHERE " + p);
    EXPECT_EQ(got.error, expected.error) << p;
    EXPECT_EQ(row_texts(got), row_texts(expected)) << p;
    // The same predicate runs under an aggregate, where the scan needs other columns. The values
    // of v are multiples of 0.5, so the sums are exact and can be compared as text.
    EXPECT_EQ(row_texts(last("SELECT count(*), sum(v) FROM c WHERE " + p)),
              row_texts(last("SELECT count(*), sum(v) FROM r WHERE " + p)))
        << p;
  }
}

// Under an aggregate the scan decodes only the columns the aggregate and
// the filter read; a plain scan reads every column its SELECT list needs,
// all of them when it names none.
TEST_P(ColumnarScanQuery, AggregatesDecodeOnlyTheColumnsTheyRead) {
  run_ok("CREATE TABLE c (a INTEGER, b TEXT, d DOUBLE) WITH (storage = 'columnar')");
  const auto table = with_groups("c", 3);
  ValueRows rows;
  for (int i = 1; i <= 6; ++i) rows.push_back({V::integer(i), V::text(fmt::format("t{}", i)), V::float64(i)});
  load_ok(table, rows);
  // Damage the TEXT column of the second row group.
  ColumnSegmentV2 record = segment(table.table_id, 0);
  // With three rows to a group, group 1 holds the rows 4 to 6, and chunk 1 is the one of column b.
  // Columns a and d of that group stay readable, so a query fails only if it decodes b there.
  const auto& chunk = record.meta.row_groups.at(1).chunks.at(1);
  for (std::uint64_t i = 0; i < chunk.length; ++i) record.data[chunk.offset + i] = '\xff';
  store_.put(key_layout::column_segment_key(table.table_id, 0), record.encode_record());
  EXPECT_EQ(select("SELECT count(*) FROM c"), Rows{"6"});
  // Rows 3 to 6 match, and 3 + 4 + 5 + 6 = 18. Three of them lie in the group with the damaged b,
  // so the result needs a and d decoded there without b.
  EXPECT_EQ(select("SELECT count(*), sum(d) FROM c WHERE a > 2"), Rows{"4|Double(18.0)"});
  EXPECT_EQ(select("SELECT a, count(*) FROM c WHERE d < 3 GROUP BY a ORDER BY a"), (Rows{"1|1", "2|1"}));
  // Each of these needs b in a different place: through a SELECT list that names no column, as
  // output, in the filter, as an aggregate argument, or only for sorting.
  for (const std::string sql : {"SELECT 1 FROM c", "SELECT b FROM c", "SELECT count(*) FROM c WHERE b <> 'x'",
                                "SELECT count(b) FROM c", "SELECT a FROM c ORDER BY b"}) {
    EXPECT_EQ(error_of(sql).rfind("columnar engine error: ", 0), 0u) << sql;
  }
}

// TEST_P cases run only through an instantiation, so each of the three names needs one, and each
// then runs on every backend. The pruning and value tests use plain TEST because they need no
// store.
INSTANTIATE_TEST_SUITE_P(Backends, ColumnarScanPushdown, ::testing::ValuesIn(all_backends()), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, ColumnarScanQuery, ::testing::ValuesIn(all_backends()), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, ColumnarScanRecords, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
