/*
 * Runs UNION, INTERSECT and EXCEPT, each with and without ALL, over small in-memory tables and
 * checks which rows come out, how often and in what order. SetTables holds the inputs by name,
 * values() turns a table into the plain rows that execute_set_operation takes, and render() turns
 * results and expectations into text for comparison. A second test checks that the output rows are
 * moved out of the inputs and not copied.
 */
#include "sql/executor/query/set_operation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_rows.h"

namespace quivel_sql {
namespace {

using logical_plan::SetOperator;
using query::execute_set_operation;
using query::ValueRows;
using testing::I;
using testing::N;
using testing::TableRows;
using RT = ResolvedType;
using V = SqlValue;

// Both sides of a comparison pass through here, so a NULL becomes ordinary text that matches
// itself, and a mismatch prints readable rows.
std::vector<std::string> render(const ValueRows& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string line;
    for (const auto& v : row) line += (line.empty() ? "" : ", ") + v.debug_text();
    out.push_back("(" + line + ")");
  }
  return out;
}

// Single-column tables of the Part's multisets, plus NULL rows, a BIGINT
// twin and two-column rows.
class SetTables : public TableRows {
 public:
  // The repeats are chosen so that counts matter: a has three 1s against two in b. e and f
  // interleave their values, so a wrong choice of occurrence shows up as a wrong order. none has a
  // column but no rows, and p repeats a row that contains a NULL.
  SetTables() {
    fill("a", {{"x", RT::Integer{}}}, {{I(1)}, {I(1)}, {I(1)}, {I(2)}});
    fill("b", {{"x", RT::Integer{}}}, {{I(1)}, {I(1)}, {I(3)}});
    fill("c", {{"x", RT::Integer{}}}, {{I(1)}, {I(1)}, {I(2)}});
    fill("d", {{"x", RT::Integer{}}}, {{I(2)}, {I(3)}});
    fill("e", {{"x", RT::Integer{}}}, {{I(2)}, {I(1)}, {I(2)}, {I(1)}, {I(1)}});
    fill("f", {{"x", RT::Integer{}}}, {{I(1)}, {I(2)}, {I(1)}});
    fill("nulls", {{"x", RT::Integer{}}}, {{N}, {I(4)}, {N}});
    fill("null1", {{"x", RT::Integer{}}}, {{N}});
    fill("big", {{"x", RT::BigInt{}}}, {{V::bigint(1)}});
    fill("none", {{"x", RT::Integer{}}}, {});
    fill("p", {{"x", RT::Integer{}}, {"y", RT::Text{}}},
         {{I(1), V::text("a")}, {I(1), V::text("b")}, {I(1), V::text("a")}, {N, V::text("a")}, {N, V::text("a")}});
    fill("q", {{"x", RT::Integer{}}, {"y", RT::Text{}}}, {{N, V::text("a")}, {I(1), N}});
  }

  // Keeps just the values of each row, in table order.
  ValueRows values(std::string_view name) {
    ValueRows out;
    for (auto& row : rows(name)) out.push_back(std::move(row.values));
    return out;
  }
};

// The expected rows are compared as a sequence, so their order is part of the expectation.
struct Case {
  std::string left;
  SetOperator op;
  bool all;
  std::string right;
  ValueRows rows;
};

TEST(SetOperationTest, EdgeCases) {
  SetTables t;
  const auto U = SetOperator::Union, X = SetOperator::Intersect, E = SetOperator::Except;
  // For a and b, INTERSECT ALL keeps min(3, 2) = 2 ones, and EXCEPT ALL keeps 3 - 2 = 1 one plus
  // the unmatched 2. UNION without ALL lists each row where it first appears, left input before
  // right. In e EXCEPT ALL f, the first 2 and the first two 1s of e are cancelled, leaving its
  // second 2 and its last 1.
  const std::vector<Case> cases = {
      {"a", X, true, "b", {{I(1)}, {I(1)}}},
      {"a", E, true, "b", {{I(1)}, {I(2)}}},
      {"a", X, false, "b", {{I(1)}}},
      {"a", E, false, "b", {{I(2)}}},
      {"a", U, false, "b", {{I(1)}, {I(2)}, {I(3)}}},
      {"a", U, true, "b", {{I(1)}, {I(1)}, {I(1)}, {I(2)}, {I(1)}, {I(1)}, {I(3)}}},
      {"c", U, false, "d", {{I(1)}, {I(2)}, {I(3)}}},
      {"c", U, true, "d", {{I(1)}, {I(1)}, {I(2)}, {I(2)}, {I(3)}}},
      {"none", U, false, "none", {}},
      {"none", U, true, "none", {}},
      {"none", U, true, "d", {{I(2)}, {I(3)}}},
      {"none", U, false, "c", {{I(1)}, {I(2)}}},
      {"none", X, true, "c", {}},
      {"c", X, false, "none", {}},
      {"c", E, false, "none", {{I(1)}, {I(2)}}},
      {"e", E, false, "none", {{I(2)}, {I(1)}}},
      {"e", E, true, "none", {{I(2)}, {I(1)}, {I(2)}, {I(1)}, {I(1)}}},
      // Kept occurrences in left order: the first ones for INTERSECT ALL,
      // those after the right count for EXCEPT ALL.
      {"e", X, true, "f", {{I(2)}, {I(1)}, {I(1)}}},
      {"e", E, true, "f", {{I(2)}, {I(1)}}},
      {"e", X, false, "f", {{I(2)}, {I(1)}}},
      // NULL is one row value.
      {"null1", X, false, "null1", {{N}}},
      {"null1", E, false, "null1", {}},
      {"nulls", U, false, "null1", {{N}, {I(4)}}},
      {"nulls", X, true, "null1", {{N}}},
      {"nulls", E, true, "null1", {{I(4)}, {N}}},
      // Integer 1 and BigInt 1 are two rows.
      {"c", U, false, "big", {{I(1)}, {I(2)}, {V::bigint(1)}}},
      {"c", X, false, "big", {}},
      {"c", E, false, "big", {{I(1)}, {I(2)}}},
      // Whole rows are compared, NULLs inside them included.
      {"p", U, false, "q", {{I(1), V::text("a")}, {I(1), V::text("b")}, {N, V::text("a")}, {I(1), N}}},
      {"p", X, false, "q", {{N, V::text("a")}}},
      {"p", X, true, "q", {{N, V::text("a")}}},
      {"p", E, false, "q", {{I(1), V::text("a")}, {I(1), V::text("b")}}},
      {"p", E, true, "q", {{I(1), V::text("a")}, {I(1), V::text("b")}, {I(1), V::text("a")}, {N, V::text("a")}}},
  };
  for (const auto& c : cases) {
    // Serves only as the label in failure messages.
    const std::string name = c.left + " " + std::string(ast::EnumInfo<SetOperator>::names[static_cast<int>(c.op)]) +
                             (c.all ? " ALL " : " ") + c.right;
    auto result = execute_set_operation(c.op, c.all, t.values(c.left), t.values(c.right));
    // Has to stop the test, because the next line dereferences the result.
    ASSERT_TRUE(result.has_value()) << name << ": " << result.error().message();
    EXPECT_EQ(render(*result), render(c.rows)) << name;
  }
}

// The rows that come out are the input rows themselves: a text value's
// buffer is the same one.
TEST(SetOperationTest, RowsMoveFromTheInputs) {
  // Long enough not to fit inside the string object, so the characters live in a heap buffer that
  // a move hands over. A short text would change its address even when moved.
  const std::string long_text(100, 'z');
  for (SetOperator op : {SetOperator::Union, SetOperator::Intersect, SetOperator::Except}) {
    for (bool all : {false, true}) {
      ValueRows left = {{V::text(long_text + "1")}, {V::text(long_text + "2")}};
      // INTERSECT needs a right row equal to the first left row; the other two need one that
      // matches nothing. Either way the first left row is in the result.
      ValueRows right = {{V::text(long_text + (op == SetOperator::Intersect ? "1" : "3"))}};
      // The addresses must be taken before the call, which leaves both inputs moved from.
      const char* first = left[0][0].get_if<V::Text>()->value.data();
      const char* moved_right = right[0][0].get_if<V::Text>()->value.data();
      auto result = execute_set_operation(op, all, std::move(left), std::move(right));
      ASSERT_TRUE(result.has_value());
      ASSERT_FALSE(result->empty());
      // For INTERSECT this also shows that the matching row is taken from the left input, not the
      // right.
      EXPECT_EQ((*result)[0][0].get_if<V::Text>()->value.data(), first);
      if (op == SetOperator::Union) {
        // The unmatched right row comes last in a union, with its own buffer.
        EXPECT_EQ(result->back()[0].get_if<V::Text>()->value.data(), moved_right);
      }
    }
  }
}

}  // namespace
}  // namespace quivel_sql
