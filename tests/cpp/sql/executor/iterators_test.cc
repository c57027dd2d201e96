#include "sql/executor/query/iterators.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "iterator_fixture.h"

namespace quivel_sql::query {
namespace {

using namespace testing;

TEST(VecIteratorTest, EmptyListEndsAtOnceAndKeepsItsSchema) {
  VecIterator it(schema_of(2), {});
  EXPECT_EQ(it.schema().size(), 2u);
  for (int i = 0; i < 3; ++i) {
    auto r = it.next_row();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

// Only Boolean true passes: NULL, false and a number are dropped quietly.
TEST(FilterIteratorTest, OnlyBooleanTruePasses) {
  const TypedExpr predicate = column(0, RT::Boolean{});
  FilterIterator it(predicate, column_of({V::boolean(true), V{}, V::boolean(false), V::integer(1), V::boolean(true)}));
  const Drained out = drain(it);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(row_ids(out.rows), (std::vector<std::uint64_t>{1, 5}));
  // Its end repeats.
  EXPECT_FALSE(*it.next_row());
}

TEST(FilterIteratorTest, EvaluationErrorEndsTheQuery) {
  const TypedExpr predicate = failing();
  FilterIterator it(predicate, column_of({V::integer(1)}));
  EXPECT_EQ(drain(it).error, "evaluation error: division by zero");
  FilterIterator empty(predicate, column_of({}));
  EXPECT_EQ(drain(empty).error, "");
}

// A filter's pull: the rows the test refuses are passed over, every row is
// tested once in order, and a failing test ends the pull with its error.
TEST(RowIteratorTest, NextRowIfPassesOverRefusedRows) {
  auto input = column_of({V::integer(1), V::integer(2), V::integer(3), V::integer(4)});
  std::vector<std::uint64_t> tested;
  const auto even = [&](const Row& row) -> ExecutorResult<bool> {
    tested.push_back(row.row_id);
    return row.values[0].get_if<V::Integer>()->value % 2 == 0;
  };
  std::vector<std::uint64_t> kept;
  for (;;) {
    auto r = input->next_row_if(even);
    ASSERT_TRUE(r);
    if (!*r) break;
    kept.push_back((*r)->row_id);
  }
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(tested, (std::vector<std::uint64_t>{1, 2, 3, 4}));

  auto failing_input = column_of({V::integer(1)});
  auto failed = failing_input->next_row_if(
      [](const Row&) -> ExecutorResult<bool> { return std::unexpected(ExecutorError::TableNotFound{"x"}); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "table not found: x");
}

// A filter over a filter tests each row with the lower predicate first and
// the upper one only on the rows the lower one keeps.
TEST(FilterIteratorTest, StackedFiltersTestInOrder) {
  const TypedExpr lower = column(0, RT::Boolean{});
  const TypedExpr upper = failing();
  FilterIterator dropped(upper, std::make_unique<FilterIterator>(lower, column_of({V::boolean(false), V{}})));
  EXPECT_EQ(drain(dropped).error, "");
  FilterIterator reached(upper, std::make_unique<FilterIterator>(lower, column_of({V::boolean(false), V::boolean(true)})));
  EXPECT_EQ(drain(reached).error, "evaluation error: division by zero");
  const TypedExpr keep = column(0, RT::Boolean{});
  FilterIterator both(keep, std::make_unique<FilterIterator>(lower, column_of({V::boolean(true), V::boolean(false),
                                                                                V::boolean(true)})));
  const Drained out = drain(both);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(row_ids(out.rows), (std::vector<std::uint64_t>{1, 3}));
}

struct LimitCase {
  std::vector<int> keys;  // k of each input row, in order; 0 is NULL
  std::optional<std::uint64_t> limit;
  std::uint64_t offset;
  bool with_ties;
  bool nulls_first;
  std::vector<std::uint64_t> want;  // row ids (1-based input positions)
  std::size_t pulled;               // input rows read
};

TEST(LimitIteratorTest, LimitOffsetAndTies) {
  const std::vector<LimitCase> cases = {
      // LIMIT 0 reads nothing, also WITH TIES.
      {{1, 2, 3}, 0, 0, false, false, {}, 0},
      {{1, 2, 3}, 0, 0, true, false, {}, 0},
      // LIMIT 3 OFFSET 5 over seven rows: rows 6 and 7; OFFSET 10: none.
      {{1, 2, 3, 4, 5, 6, 7}, 3, 5, false, false, {6, 7}, 7},
      {{1, 2, 3, 4, 5, 6, 7}, 3, 10, false, false, {}, 7},
      // OFFSET 2 without a limit: all but the first two.
      {{1, 2, 3, 4}, std::nullopt, 2, false, false, {3, 4}, 4},
      // No row beyond the limit is read without ties.
      {{1, 2, 3, 4}, 2, 0, false, false, {1, 2}, 2},
      // WITH TIES: k = 1, 1, 1, 2 gives three rows; 1, 2, 2, 3 gives 1, 2, 2.
      {{1, 1, 1, 2}, 2, 0, true, false, {1, 2, 3}, 4},
      {{1, 2, 2, 3}, 2, 0, true, false, {1, 2, 3}, 4},
      // Ties read exactly one row past the last tie.
      {{1, 2, 2, 3, 4, 5}, 2, 0, true, false, {1, 2, 3}, 4},
      // Two NULL keys are ties.
      {{0, 0, 1}, 1, 0, true, true, {1, 2}, 3},
      // Skipped rows take no part: the reference is the last row returned.
      {{5, 5, 7, 7, 8}, 1, 2, true, false, {3, 4}, 5},
      {{5, 5, 7, 8}, 1, 1, true, false, {2}, 3},
      // Ties up to the input's end.
      {{3, 3, 3}, 1, 0, true, false, {1, 2, 3}, 3},
      // Empty input.
      {{}, 2, 1, true, false, {}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    std::vector<V> values;
    for (int k : c.keys) values.push_back(k == 0 ? V{} : V::integer(k));
    const std::vector<SortExpr> ties = c.with_ties ? std::vector<SortExpr>{key(0, true, c.nulls_first)}
                                                   : std::vector<SortExpr>{};
    std::size_t pulled = 0;
    LimitIterator it(std::make_unique<CountingIterator>(column_of(values), pulled), c.limit, c.offset, ties);
    const Drained out = drain(it);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(row_ids(out.rows), c.want);
    EXPECT_EQ(pulled, c.pulled);
    EXPECT_FALSE(*it.next_row());
    EXPECT_EQ(pulled, c.pulled);
  }
}

TEST(LimitIteratorTest, TieKeyErrorsAreReturned) {
  const std::vector<SortExpr> ties = {SortExpr{failing(), true, false}};
  LimitIterator it(column_of({V::integer(1)}), 1, 0, ties);
  EXPECT_EQ(drain(it).error, "evaluation error: division by zero");
  // Rows skipped for the offset compute no keys.
  LimitIterator skipped(column_of({V::integer(1)}), 1, 1, ties);
  EXPECT_EQ(drain(skipped).error, "");
}

struct DistinctCase {
  std::vector<std::vector<V>> rows;
  std::vector<SortExpr> order_by;
  std::size_t key_count;
  std::vector<std::uint64_t> want;
};

std::vector<SortExpr> keys_of(std::vector<SortExpr> k) { return k; }

V json(std::string text) { return V::Json(JsonValue::parse(text).value()); }

TEST(DistinctOnIteratorTest, FirstRowOfEachRunOfEqualKeys) {
  const std::vector<DistinctCase> cases = {
      // DISTINCT ON (a) ORDER BY a, b: each a's smallest b; NULLs form one group.
      {{{V::integer(1), V::integer(9)},
        {V::integer(2), V::integer(3)},
        {V::integer(1), V::integer(4)},
        {V{}, V::integer(8)},
        {V{}, V::integer(7)},
        {V::integer(2), V::integer(1)}},
       keys_of({key(0), key(1)}),
       1,
       {3, 6, 5}},
      // A key count beyond the ORDER BY list takes the whole list.
      {{{V::integer(1), V::integer(1)}, {V::integer(1), V::integer(1)}, {V::integer(1), V::integer(2)}},
       keys_of({key(0), key(1)}),
       5,
       {1, 3}},
      // Descending keys still group by equality.
      {{{V::integer(1), V::integer(0)}, {V::integer(2), V::integer(0)}, {V::integer(2), V::integer(0)}},
       keys_of({key(0, false)}),
       1,
       {2, 1}},
      // Different JSON documents are different keys; equal ones one key.
      {{{json(R"({"a":1})"), V::integer(0)}, {json(R"({"a":2})"), V::integer(0)}, {json(R"({"a":1})"), V::integer(0)}},
       keys_of({key(0)}),
       1,
       {1, 2}},
      // Nested values too, and numbers by value across kinds.
      {{{V::array({V::integer(1)}), V::integer(0)},
        {V::array({V::integer(2)}), V::integer(0)},
        {V::array({V::integer(1)}), V::integer(0)}},
       keys_of({key(0)}),
       1,
       {1, 2}},
      {{{V::integer(3), V::integer(0)}, {V::bigint(2), V::integer(0)}, {V::bigint(3), V::integer(0)}},
       keys_of({key(0)}),
       1,
       {2, 1}},
      {{}, keys_of({key(0)}), 1, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    auto it = DistinctOnIterator::create(rows_of(c.rows), c.order_by, c.key_count, MemoryPolicy{});
    ASSERT_TRUE(it) << it.error().message();
    const Drained out = drain(**it);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(row_ids(out.rows), c.want);
  }
}

TEST(DistinctOnIteratorTest, SortFailureFailsCreation) {
  const std::vector<SortExpr> order_by = {SortExpr{failing(), true, false}};
  auto it = DistinctOnIterator::create(column_of({V::integer(1)}), order_by, 1, MemoryPolicy{});
  ASSERT_FALSE(it);
  EXPECT_EQ(it.error().message(), "evaluation error: division by zero");
}

TypedExpr literal(std::int32_t v) {
  return TypedExpr{typed_expr::Literal{ast::literal::Number{std::to_string(v)}}, RT::Integer{}, {}};
}

// VALUES (1, 2), (1 / 0, 4), (outer 0, 6): rows 0 and 2 with ids 0 and 2;
// the failing row gives its error and the next call goes on.
TEST(ValuesIteratorTest, EvaluatesRowByRowOverTheContext) {
  std::vector<logical_plan::Row> rows(3);
  rows[0].push_back(literal(1));
  rows[0].push_back(literal(2));
  rows[1].push_back(failing());
  rows[1].push_back(literal(4));
  rows[2].push_back(column(0));
  rows[2].push_back(literal(6));
  ValuesIterator it(schema_of(2), rows, {V::integer(42)});
  auto first = it.next_row();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->row_id, 0u);
  EXPECT_EQ((*first)->values, (std::vector<V>{V::integer(1), V::integer(2)}));
  auto second = it.next_row();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "evaluation error: division by zero");
  auto third = it.next_row();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->row_id, 2u);
  EXPECT_EQ((*third)->values, (std::vector<V>{V::integer(42), V::integer(6)}));
  EXPECT_FALSE(*it.next_row());
  EXPECT_FALSE(*it.next_row());
}

}  // namespace
}  // namespace quivel_sql::query
