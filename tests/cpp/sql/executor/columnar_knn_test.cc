// Nearest-neighbour queries over columnar tables: always the exact scan,
// the same rows as the general pipeline, the re-read of the kept rows by
// row id in Direct mode and none in mode None.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "columnar_fixture.h"
#include "sql/executor/knn/columnar_rows.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;
using V = SqlValue;

// Direct row ids hold the segment number above bit 44 and the row's position in its low 44 bits,
// so this is the id of the first row of segment 1.
constexpr std::uint64_t kSegmentOne = std::uint64_t{1} << 44;

// id, e = [id, id mod 3, 0] and j = {"id": id}.
ValueRows vector_rows(int from, int count) {
  ValueRows rows;
  for (int i = from; i < from + count; ++i) {
    rows.push_back({V::integer(i), V(V::Vector{{static_cast<float>(i), static_cast<float>(i % 3), 0.0f}}),
                    V(JsonValue::parse(fmt::format(R"({{"id": {}}})", i)).value())});
  }
  return rows;
}

class ColumnarKnn : public ColumnarScript {
 protected:
  // Nine rows in two segments of row groups of two rows.
  void make(std::string_view mode = "direct") {
    run_ok(fmt::format(
        "CREATE TABLE c (id INTEGER, e VECTOR(3), j JSON) WITH (storage = 'columnar', rowid_mode = '{}')", mode));
    // with_groups falls back to Direct, so the mode the catalog holds is passed on. Without it a
    // table made with 'none' would still be loaded with row ids.
    const auto table = with_groups("c", 2, table_of("c").storage_options.row_id_mode);
    // In Direct mode the five rows get ids 0 to 4 in groups of 2, 2 and 1. The next load starts
    // segment 1, where ids 6 to 9 sit at positions 0 to 3.
    load_ok(table, vector_rows(1, 5));
    load_ok(table, vector_rows(6, 4));
  }

  // Calls the re-read by row id directly, without a query, so a test can choose the ids and their
  // order. On failure the message goes to `error` and the result is empty; on success `error` is
  // left untouched.
  std::vector<Row> fetch(const Projection& projection, const std::vector<std::uint64_t>& ids, std::string* error) {
    std::vector<knn::HeapEntry> entries;
    for (std::uint64_t id : ids) entries.push_back(knn::HeapEntry{{}, id, 0.0});
    auto kv = store_.kv().begin(TxnMode::ReadOnly);
    BorrowedSqlTransaction scope(kv, TxnMode::ReadOnly);
    BorrowedSqlTxn txn = scope.txn(false);
    // This metadata carries the catalog's row group size, not the two rows used in make(), so the
    // rows must be found from what the segments store.
    auto rows = knn::fetch_columnar_rows_by_id(txn, table_of("c"), projection, entries);
    if (!rows) {
      *error = rows.error().message();
      return {};
    }
    return *rows;
  }
};

TEST_P(ColumnarKnn, TheExactScanAnswersAsThePipelineDoes) {
  make();
  struct Case {
    std::string select;
    std::string where;
    std::string order;
  };
  // The last case has a tie: with [1, 0.5, 0] row 8 scores 8 + 0.5 * 2 = 9 and row 9 scores 9 + 0
  // = 9. The added id key settles it as 8 before 9, and the query without that key must give the
  // same rows. In the cosine case rows 3 and 9 tie too, but below the three kept.
  const std::vector<Case> cases = {
      {"id", "", "vector_distance(e, [4.2, 1, 0], 'l2')"},
      {"id, j", "", "vector_distance(e, [4.2, 1, 0], 'l2')"},
      {"*", "WHERE id > 4", "vector_distance(e, [4.2, 1, 0], 'l2')"},
      {"j", "WHERE id % 2 = 1", "vector_distance(e, [1, 2, 0], 'cosine')"},
      {"id, e", "", "vector_similarity(e, [1, 0.5, 0], 'inner') DESC"},
  };
  for (const auto& c : cases) {
    const std::string base = fmt::format("SELECT {} FROM c {} ORDER BY {}", c.select, c.where, c.order);
    const auto nearest = last(base + " LIMIT 3");
    // A second key takes the query away from the nearest-neighbour path.
    const auto sorted = last(base + ", id LIMIT 3");
    ASSERT_TRUE(nearest.ok()) << base << ": " << nearest.error;
    EXPECT_EQ(nearest.columns, sorted.columns) << base;
    EXPECT_EQ(row_texts(nearest), row_texts(sorted)) << base;
    EXPECT_EQ(nearest.rows.size(), 3u) << base;
  }
  EXPECT_EQ(select("SELECT id FROM c ORDER BY vector_distance(e, [4.2, 1, 0], 'l2') LIMIT 0"), Rows{});
  EXPECT_EQ(select("SELECT id FROM c WHERE id > 100 ORDER BY vector_distance(e, [4.2, 1, 0], 'l2') LIMIT 2"), Rows{});
  run_ok("CREATE TABLE r (k INTEGER); INSERT INTO r VALUES (3), (8)");
  // Only two rows pass the filter, fewer than the limit, and both come back nearest first.
  EXPECT_EQ(select("SELECT id FROM c WHERE id IN (SELECT k FROM r) ORDER BY vector_distance(e, [0, 0, 0], 'l2') "
                   "LIMIT 5"),
            (Rows{"3", "8"}));
}

TEST_P(ColumnarKnn, KeptRowsComeBackTypedWithTheirIds) {
  make();
  // Row 7 is exactly [7, 1, 0], so its distance is 0 and it must come first.
  const auto out = last("SELECT id, j FROM c ORDER BY vector_distance(e, [7, 1, 0], 'l2') LIMIT 2");
  ASSERT_EQ(out.rows.size(), 2u) << out.error;
  EXPECT_EQ(out.rows[0][0], V::integer(7));
  // JSON read again by id is JSON, as the scan returns it.
  EXPECT_TRUE(out.rows[0][1].is<V::Json>()) << out.rows[0][1].debug_text();
  EXPECT_EQ(out.rows[0][1].debug_text(), V(JsonValue::parse(R"({"id": 7})").value()).debug_text());

  // The entries' order is kept; only the projection's columns are read.
  std::string error;
  const auto rows = fetch(projection::All{{"j"}}, {kSegmentOne + 2, 1, kSegmentOne, 3}, &error);
  ASSERT_EQ(rows.size(), 4u) << error;
  // Position 2 of segment 1 is row 8, id 1 is the second row of segment 0, kSegmentOne is row 6
  // and id 3 is row 4. The ids jump between the segments on purpose, so rows returned in storage
  // order would fail here.
  const std::vector<int> ids = {8, 2, 6, 4};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The row keeps its full width: columns outside the projection stay in their places as NULL,
    // and j is still at index 2.
    EXPECT_TRUE(rows[i].values[0].is_null());
    EXPECT_TRUE(rows[i].values[1].is_null());
    EXPECT_EQ(rows[i].values[2].debug_text(),
              V(JsonValue::parse(fmt::format(R"({{"id": {}}})", ids[i])).value()).debug_text());
  }
  EXPECT_EQ(rows[0].row_id, kSegmentOne + 2);
  struct Case {
    std::uint64_t id;
    std::string error;
  };
  // Each id is one kind of miss: 99 is past the five rows of segment 0, kSegmentOne + 4 is one
  // past the four rows of segment 1, and segment 5 was never written.
  const std::vector<Case> failures = {
      {99, "columnar engine error: row_id 99 out of range"},
      {kSegmentOne + 4, "columnar engine error: row_id 17592186044420 out of range"},
      {5 * kSegmentOne, "columnar engine error: segment 5 missing"},
  };
  for (const auto& f : failures) {
    // Cleared so that a message from the previous case cannot pass for this one.
    error.clear();
    // Id 1 is valid and comes first, yet one bad id fails the whole fetch and no row is returned.
    EXPECT_TRUE(fetch(projection::All{{"id"}}, {1, f.id}, &error).empty());
    EXPECT_EQ(error, f.error);
  }
}

TEST_P(ColumnarKnn, ModeNoneKeepsTheScannedRows) {
  make("none");
  // Row 5 = [5, 2, 0] would be nearest, so the filter has to drop it before the three rows are
  // chosen; 4, 6 and 7 are left as the nearest.
  const std::string q = "SELECT id, j FROM c WHERE id <> 5 ORDER BY vector_distance(e, [4.9, 2, 0], 'l2')";
  EXPECT_EQ(row_texts(last(q + " LIMIT 3")), row_texts(last(q + ", id LIMIT 3")));
  EXPECT_EQ(select("SELECT id FROM c ORDER BY vector_distance(e, [9, 0, 0], 'l2') LIMIT 1"), Rows{"9"});
}

TEST_P(ColumnarKnn, ExplainNamesTheExactScan) {
  make();
  const auto out = last("EXPLAIN SELECT id FROM c ORDER BY vector_distance(e, [1, 1, 0], 'l2') LIMIT 3");
  ASSERT_EQ(out.rows.size(), 1u) << out.error;
  const auto* text = out.rows[0][0].get_if<V::Text>();
  // get_if gives null for a value of another type, so the test stops here instead of reading
  // through the pointer below.
  ASSERT_NE(text, nullptr);
  // rfind with start 0 can match only at the beginning, which makes this a prefix test: the scan
  // must be the first line of the plan.
  EXPECT_EQ(text->value.rfind("ExactKnnScan\n", 0), 0u) << text->value;
}

TEST_P(ColumnarKnn, ANullVectorFailsTheQuery) {
  make();
  // The NULL vector goes into a third segment of its own, after the nine good rows.
  load_ok(with_groups("c", 2), {{V::integer(20), V(), V()}});
  EXPECT_EQ(error_of("SELECT id FROM c ORDER BY vector_distance(e, [1, 1, 0], 'l2') LIMIT 3"),
            "evaluation error: type mismatch: expected VECTOR, got Null");
  // Row 20 is filtered out before its distance is computed, so the NULL in it does no harm.
  EXPECT_EQ(select("SELECT id FROM c WHERE id < 3 ORDER BY vector_distance(e, [1, 1, 0], 'l2') LIMIT 3"),
            (Rows{"1", "2"}));
}

INSTANTIATE_TEST_SUITE_P(Backends, ColumnarKnn, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
