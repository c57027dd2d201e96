/*
 * Checks how predicates are typed: row comparisons, IS DISTINCT FROM, BETWEEN, pattern matches, IN
 * lists and subqueries used as values. Row forms come back as a FunctionCall whose name carries
 * the field count and whose arguments are flattened, while plain BETWEEN, LIKE and IN keep typed
 * nodes of their own. Many tests hand tables of cases to expect_calls or expect_errors, which type
 * an expression through the fixture and compare short leaf texts or whole messages. Several error
 * cases hold two faults at once, so the one reported pins the order in which operands are typed
 * and checked.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plan_samples.h"
#include "sql/planner/type_checker.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
using samples::span_of;
using typing::column_of;
using typing::Typing;

// w(p BOOLEAN, dt DATE, ts TIMESTAMP, v3 VECTOR(3, L2), v3c VECTOR(3, Cosine)) beside t.
catalog::TableMetadata table_w() {
  // The two vector columns differ in metric alone, which lets the cases below show that vectors of
  // one dimension compare across metrics.
  return catalog::TableMetadata::create(
      "w", {column_of("p", RT::Boolean{}), column_of("dt", RT::Date{}), column_of("ts", RT::Timestamp{}),
            column_of("v3", RT::Vector{3, ast::VectorMetric::L2}),
            column_of("v3c", RT::Vector{3, ast::VectorMetric::Cosine})});
}

// The fixture's scopes with w appended, so a case can name p, dt, ts, v3 and v3c next to t's
// columns. Tests that need only t's columns use a bare Typing instead.
struct Predicates {
  Typing t;
  Predicates() { t.scopes.push_back(ScopedTable::create(table_w(), 5)); }
};

using typing::at_text;
using typing::expand;

std::string t001(std::string_view expected, std::string_view found, std::string at = "{at}") {
  return "error[QUIVEL-T001]: type mismatch at " + at + ": expected " + std::string(expected) + ", found " +
         std::string(found);
}

// The right (bound, list element) count first.
std::string t013(std::size_t right, std::size_t left, std::string at = "{at}") {
  // For (a, b) = (1, 2, 3) the call is t013(3, 2), which reads "row value has 3 fields but its
  // comparison operand has 2". Swapping the arguments would describe the opposite mismatch.
  return "error[QUIVEL-T013]: row value has " + std::to_string(right) + " fields but its comparison operand has " +
         std::to_string(left) + " at " + at;
}

// Columns count from 1 in the full statement, and the "SELECT " put before an expression takes
// seven of them. An expression's first character is therefore col(8), and the 5 in "s LIKE 5" is
// col(15).
std::string col(std::uint64_t column) { return "line 1, column " + std::to_string(column); }

// A leaf in a few characters: a column by name, a literal by its text.
std::string leaf(const TypedExpr& e) {
  if (const auto* c = std::get_if<typed_expr::ColumnRef>(&e.kind)) return c->column;
  if (const auto* l = std::get_if<typed_expr::Literal>(&e.kind)) {
    // A number is compared by its source text, so 2.5 stays "2.5" and no floating-point formatting
    // enters the expected values.
    if (const auto* n = std::get_if<ast::literal::Number>(&l->value)) return n->value;
    // The quotes keep the string 's' apart from the column s, which would otherwise give the same
    // leaf.
    if (const auto* s = std::get_if<ast::literal::String>(&l->value)) return "'" + s->value + "'";
    if (std::holds_alternative<ast::literal::Null>(l->value)) return "NULL";
  }
  // Anything else, a boolean literal included, falls through to its debug text in angle brackets,
  // so an unexpected node shows up in the mismatch and cannot pass for a column or a number.
  return "<" + e.debug_text() + ">";
}

std::vector<std::string> leaves(const std::vector<TypedExpr>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(leaf(e));
  return out;
}

// Reads the type held by the expression itself, so a cast wrapped around an operand would change
// the text. The tests use this to show that operands keep their own types.
std::vector<std::string> types(const std::vector<TypedExpr>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.resolved_type.to_string());
  return out;
}

// An expression that must fail to type, with the whole message it must fail with. A message built
// with an explicit col(...) has no placeholder and is compared as written.
struct ErrorCase {
  std::string expr;
  std::string message;  // "{at}": the start of the whole item
};

// The cases share one fixture, so typing an expression that fails must leave nothing behind that
// changes the next case.
void expect_errors(const std::vector<ErrorCase>& cases) {
  Predicates p;
  for (const auto& c : cases) {
    auto e = p.t.type(c.expr);
    // A fatal assertion leaves this helper at once: one expression that types unexpectedly hides
    // the cases after it. It also guards the e.error() call below, which needs a failed result.
    ASSERT_FALSE(e.has_value()) << c.expr << " typed as " << e->debug_text();
    EXPECT_EQ(e.error().message(), expand(c.message, c.expr)) << c.expr;
  }
}

// A lowered row predicate: the internal call's name and its flat arguments.
struct CallCase {
  std::string expr;
  std::string name;
  std::vector<std::string> args;
};

// Types each expression and requires a BOOLEAN function call with the given name and leaves. The
// leaves are the tested row's fields first, then those of the other operands in written order. The
// name's first number is the row width, which is what divides the flat list again:
// "__quivel_row_in:2:0" with eight arguments is one tested pair and three listed pairs.
void expect_calls(const std::vector<CallCase>& cases) {
  Predicates p;
  for (const auto& c : cases) {
    auto e = p.t.type(c.expr);
    ASSERT_TRUE(e.has_value()) << c.expr << ": " << e.error().message();
    EXPECT_EQ(e->resolved_type, RT(RT::Boolean{})) << c.expr;
    // The same expression is parsed a second time to learn the span of the whole select item. The
    // call must carry that span and not the span of one of its operands.
    EXPECT_EQ(e->span, typing::select_items("SELECT " + c.expr + " FROM t").front().span) << c.expr;
    const auto* call = std::get_if<typed_expr::FunctionCall>(&e->kind);
    // Fatal because the checks below dereference `call`. The debug text shows which node was built
    // instead.
    ASSERT_NE(call, nullptr) << c.expr << ": " << e->debug_text();
    EXPECT_EQ(call->name, c.name) << c.expr;
    EXPECT_EQ(leaves(call->args), c.args) << c.expr;
    // The call is an internal one, so the parts that SQL text could attach to a function call,
    // such as DISTINCT, a star, FILTER, OVER and ORDER BY, must be absent.
    EXPECT_FALSE(call->distinct || call->star || call->filter.has_value() || call->over.has_value()) << c.expr;
    EXPECT_TRUE(call->order_by.empty()) << c.expr;
  }
}

// ---- row comparisons and IS [NOT] DISTINCT FROM ----

TEST(PredicateTypingTest, RowComparisonsBecomeCallsOverFlatFields) {
  expect_calls({
      {"(a, b) = (1, 2)", "__quivel_row_eq:2", {"a", "b", "1", "2"}},
      {"(a, b) <> (1, 2)", "__quivel_row_neq:2", {"a", "b", "1", "2"}},
      {"(a, b) != (1, 2)", "__quivel_row_neq:2", {"a", "b", "1", "2"}},
      {"(a, b) < (1, 2)", "__quivel_row_lt:2", {"a", "b", "1", "2"}},
      {"(a, b) > (b, a)", "__quivel_row_gt:2", {"a", "b", "b", "a"}},
      {"(a, b) <= (1, 2)", "__quivel_row_lteq:2", {"a", "b", "1", "2"}},
      {"(a, s, x) >= (1, 'q', 2)", "__quivel_row_gteq:3", {"a", "s", "x", "1", "'q'", "2"}},
      // Comparable, not equal, field types.
      {"(d, v3) = (2.5, v3c)", "__quivel_row_eq:2", {"d", "v3", "2.5", "v3c"}},
      {"(a, NULL) = (NULL, s)", "__quivel_row_eq:2", {"a", "NULL", "NULL", "s"}},
  });
}

// Comparable numeric fields are paired without a cast. The flat list is a and x, then d and 2, so
// INTEGER sits opposite DECIMAL(10,2) and DOUBLE opposite INTEGER, and whatever evaluates the call
// receives mixed types.
TEST(PredicateTypingTest, RowFieldsKeepTheirOwnTypes) {
  Typing t;
  auto e = t.type("(a, x) = (d, 2)");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  const auto& call = std::get<typed_expr::FunctionCall>(e->kind);
  EXPECT_EQ(types(call.args), (std::vector<std::string>{"INTEGER", "DOUBLE", "DECIMAL(10,2)", "INTEGER"}));
}

// The parser has no spelling for a row of one field; the syntax tree does.
TEST(PredicateTypingTest, OneFieldRowAgainstPlainValue) {
  // The operands are parsed from real SQL and one of them is then wrapped in a Row by hand. The
  // checker is called directly, below the fixture's type helper, because that helper starts from
  // text.
  Typing t;
  const auto items = typing::select_items("SELECT a, 1 FROM t");
  ASSERT_EQ(items.size(), 2u);
  const ast::Expr row{ast::expr_kind::Row{{items[0]}}, items[0].span};
  const ScopeContext ctx{t.scopes, t.planner};
  // This span is handed in with the operator and is not the span of either operand. The result
  // must carry it unchanged.
  const ast::Span span = span_of(1, 8, 14);
  // One row operand is enough to choose the row form, on whichever side it stands. The plain value
  // then counts as a row of one field, and the arguments keep the written order: "a", "1" with the
  // row on the left and "1", "a" with it on the right.
  for (const bool row_left : {true, false}) {
    auto e = row_left ? t.checker.infer_binary_op_type_with_scope(row, ast::BinaryOp::Eq, items[1], ctx, span)
                      : t.checker.infer_binary_op_type_with_scope(items[1], ast::BinaryOp::Eq, row, ctx, span);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    const auto& call = std::get<typed_expr::FunctionCall>(e->kind);
    EXPECT_EQ(call.name, "__quivel_row_eq:1");
    EXPECT_EQ(leaves(call.args), row_left ? (std::vector<std::string>{"a", "1"}) : (std::vector<std::string>{"1", "a"}));
    EXPECT_EQ(e->span, span);
  }
}

// Field mismatches are reported at the start of the whole item, even when the second pair is at
// fault. In (a, b) = (1, 's') the pair a, 1 passes, then b against 's' gives expected Integer,
// found Text: the left field is the expected one.
TEST(PredicateTypingTest, RowComparisonErrors) {
  expect_errors({
      {"(a, b) = (1, 2, 3)", t013(3, 2)},
      {"(a, b) = 1", t013(1, 2)},
      {"1 = (a, b)", t013(2, 1)},
      {"(a, b, s) < (1, 2)", t013(2, 3)},
      {"(a, 'x') = (1, 2)", t001("Text", "Integer")},
      {"(a, b) = (1, 's')", t001("Integer", "Text")},
      {"(s, b) > (1, 's')", t001("Text", "Integer")},
      {"(p, b) = (dt, 1)", t001("Boolean", "Date")},
      // The count is checked before any field pair.
      {"(a, 's') = (1, 2, 3)", t013(3, 2)},
  });
  Typing t;
  // Every field is typed before the counts are compared.
  for (const std::string expr : {"(nope, b) = (1, 2, 3)", "(a, b) = (1, nope, 3)"}) {
    // The second expression has both a wrong count and an unknown column. Getting the unknown
    // column's code, and not T013, shows that typing the fields comes before counting them.
    auto e = t.type(expr);
    ASSERT_FALSE(e.has_value()) << expr;
    EXPECT_EQ(e.error().code(), "QUIVEL-C003") << expr << ": " << e.error().message();
  }
  // A row inside a row is a standalone row constructor.
  auto nested = t.type("(1, (2, 3)) = (1, (2, 3))");
  ASSERT_FALSE(nested.has_value());
  // The payload is checked through its type, so the test depends on the kind of error and the
  // feature's name and not on the wording of the message.
  const auto* feature = nested.error().get_if<PlannerError::UnsupportedFeature>();
  ASSERT_NE(feature, nullptr) << nested.error().message();
  EXPECT_EQ(feature->feature, "standalone row constructor");
}

// The call's last number follows the word NOT: IS NOT DISTINCT FROM gives 1 and IS DISTINCT FROM
// gives 0. Plain operands take the row form too, with a width of 1, so no separate node exists for
// a IS DISTINCT FROM b.
TEST(PredicateTypingTest, IsDistinctFromIsARowPredicate) {
  expect_calls({
      {"a IS NOT DISTINCT FROM b", "__quivel_row_distinct:1:1", {"a", "b"}},
      {"a IS DISTINCT FROM b", "__quivel_row_distinct:1:0", {"a", "b"}},
      {"NULL IS DISTINCT FROM s", "__quivel_row_distinct:1:0", {"NULL", "s"}},
      {"(a, b) IS DISTINCT FROM (1, 2)", "__quivel_row_distinct:2:0", {"a", "b", "1", "2"}},
      {"(a, s) IS NOT DISTINCT FROM (x, 'q')", "__quivel_row_distinct:2:1", {"a", "s", "x", "'q'"}},
  });
  expect_errors({
      {"a IS DISTINCT FROM s", t001("Integer", "Text")},
      {"(a, b) IS DISTINCT FROM (1, 2, 3)", t013(3, 2)},
      {"(a, b) IS NOT DISTINCT FROM a", t013(1, 2)},
  });
}

// Calls the shared row helpers without a predicate around them, to pin what they return and where
// they place their errors.
TEST(PredicateTypingTest, RowPairAndRowTypesDirectly) {
  Typing t;
  const auto items = typing::select_items("SELECT (a, b), (1, 2, 3), s FROM t");
  ASSERT_EQ(items.size(), 3u);
  const ScopeContext ctx{t.scopes, t.planner};
  // The 5 and 6 are the line and column to report. They match nothing in the parsed text, so the
  // message below proves that the position comes from the caller and not from the operands' spans.
  auto pair = t.checker.infer_row_pair_with_scope(items[0], items[0], ctx, 5, 6);
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  EXPECT_EQ(pair->fields, 2u);
  EXPECT_EQ(leaves(pair->left), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(leaves(pair->right), (std::vector<std::string>{"a", "b"}));
  pair = t.checker.infer_row_pair_with_scope(items[0], items[1], ctx, 5, 6);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().message(), t013(3, 2, "line 5, column 6"));
  // In the payload `left` holds the 3 fields of the second operand and `right` the 2 of the first.
  // Code that reads these members must not take them for the sides of the comparison.
  const auto* counts = pair.error().get_if<PlannerError::RowFieldCountMismatch>();
  ASSERT_NE(counts, nullptr);
  EXPECT_EQ(counts->left, 3u);  // the landed case prints `left` first
  EXPECT_EQ(counts->right, 2u);

  // A plain expression comes back as a list of one, which is what lets a row and a plain value go
  // through the same pairing code.
  auto plain = t.checker.infer_row_operand_with_scope(items[2], ctx);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(leaves(*plain), (std::vector<std::string>{"s"}));

  // Over the shorter list only.
  const std::vector<TypedExpr> ints{samples::column("t", "a", 0), samples::column("t", "b", 1)};
  const std::vector<TypedExpr> mixed{samples::column("t", "a", 0),
                                     samples::column("t", "s", 2, RT::Text{}, span_of(1, 20, 21))};
  // One INTEGER is paired with the first of two fields, and the TEXT field is left without a
  // partner and unchecked. The function does not report unequal lengths, so callers have to
  // compare the counts themselves.
  EXPECT_TRUE(TypeChecker::check_row_types(std::span(ints).first(1), mixed, 1, 1).has_value());
  EXPECT_TRUE(TypeChecker::check_row_types({}, mixed, 1, 1).has_value());
  // The second pair is INTEGER against TEXT. The TEXT column has a span of its own at column 20,
  // yet the error must use the 7 and 3 passed in.
  const auto r = TypeChecker::check_row_types(ints, mixed, 7, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), t001("Integer", "Text", "line 7, column 3"));
}

// ---- BETWEEN ----

TEST(PredicateTypingTest, PlainBetweenIsANodeOfItsOwn) {
  struct Row {
    std::string expr;
    bool negated;
    std::vector<std::string> operands;  // tested, low, high
    std::vector<std::string> types;
  };
  // Written with NOT, the node is the same with its negated flag set. NULL bounds are accepted and
  // keep the type NULL.
  const std::vector<Row> rows = {
      {"a BETWEEN 1 AND 3", false, {"a", "1", "3"}, {"INTEGER", "INTEGER", "INTEGER"}},
      {"a NOT BETWEEN 1 AND 3", true, {"a", "1", "3"}, {"INTEGER", "INTEGER", "INTEGER"}},
      {"a BETWEEN NULL AND NULL", false, {"a", "NULL", "NULL"}, {"INTEGER", "NULL", "NULL"}},
      // No cast: each bound keeps its type.
      {"d BETWEEN 1 AND x", false, {"d", "1", "x"}, {"DECIMAL(10,2)", "INTEGER", "DOUBLE"}},
      {"s BETWEEN 'a' AND 'z'", false, {"s", "'a'", "'z'"}, {"TEXT", "TEXT", "TEXT"}},
  };
  Predicates p;
  for (const auto& row : rows) {
    auto e = p.t.type(row.expr);
    ASSERT_TRUE(e.has_value()) << row.expr << ": " << e.error().message();
    EXPECT_EQ(e->resolved_type, RT(RT::Boolean{})) << row.expr;
    const auto* between = std::get_if<typed_expr::Between>(&e->kind);
    ASSERT_NE(between, nullptr) << row.expr << ": " << e->debug_text();
    EXPECT_EQ(between->negated, row.negated) << row.expr;
    // The three operands live in separate boxes. Copying them into one list lets leaves and types
    // compare them in a single step each.
    std::vector<TypedExpr> operands;
    operands.push_back(*between->expr);
    operands.push_back(*between->low);
    operands.push_back(*between->high);
    EXPECT_EQ(leaves(operands), row.operands) << row.expr;
    EXPECT_EQ(types(operands), row.types) << row.expr;
  }
}

// The arguments are the tested row, the low row and the high row end to end, so two fields give
// six arguments. The last number of the name is 1 for NOT BETWEEN.
TEST(PredicateTypingTest, RowBetweenBecomesACall) {
  expect_calls({
      {"(a, b) BETWEEN (1, 2) AND (3, 4)", "__quivel_row_between:2:0", {"a", "b", "1", "2", "3", "4"}},
      {"(a, b) NOT BETWEEN (1, 2) AND (3, 4)", "__quivel_row_between:2:1", {"a", "b", "1", "2", "3", "4"}},
      {"(a, s) BETWEEN (1, 'a') AND (x, NULL)", "__quivel_row_between:2:0", {"a", "s", "1", "'a'", "x", "NULL"}},
  });
}

// A row in any of the three positions selects the row form, where a plain operand counts as one
// field: a BETWEEN 1 AND (2, 3) fails with 2 against 1. If both bounds have a wrong count, the low
// one is reported, as with (1, 2, 3) and 4 against (a, b). Positions are the start of the whole
// item, not of the faulty bound.
TEST(PredicateTypingTest, BetweenErrors) {
  expect_errors({
      {"a BETWEEN 1 AND 'z'", t001("Integer", "Text")},
      // The low bound is checked first.
      {"a BETWEEN p AND 'z'", t001("Integer", "Boolean")},
      {"dt BETWEEN dt AND ts", t001("Date", "Timestamp")},
      {"(a, b) BETWEEN (1, 2) AND 5", t013(1, 2)},
      {"(a, b) BETWEEN 1 AND (3, 4)", t013(1, 2)},
      {"(a, b) BETWEEN (1, 2, 3) AND 4", t013(3, 2)},
      {"a BETWEEN (1, 2) AND 3", t013(2, 1)},
      {"a BETWEEN 1 AND (2, 3)", t013(2, 1)},
      {"(a, b) BETWEEN (1, 's') AND (3, 4)", t001("Integer", "Text")},
      {"(a, b) BETWEEN (1, 2) AND (p, 4)", t001("Integer", "Boolean")},
      {"(a, b) BETWEEN (1, 's') AND (p, 4)", t001("Integer", "Text")},
      // Counts before field types.
      {"(a, b) BETWEEN (1, 's') AND (3, 4, 5)", t013(3, 2)},
  });
  Typing t;
  // All three operands are typed before anything is compared.
  for (const std::string expr : {"a BETWEEN 's' AND nope", "(a, b) BETWEEN (1, 2, 3) AND (nope, 4)"}) {
    // Both expressions also hold a fault in the low bound, a type in one and a count in the other.
    // The unknown column in the high bound still wins.
    auto e = t.type(expr);
    ASSERT_FALSE(e.has_value()) << expr;
    EXPECT_EQ(e.error().code(), "QUIVEL-C003") << expr << ": " << e.error().message();
  }
}

// ---- LIKE, ILIKE, GLOB, SIMILAR TO ----

TEST(PredicateTypingTest, PatternMatchesAreTypedAlike) {
  struct Row {
    std::string expr;
    ast::PatternMatchKind kind;
    bool negated;
    bool escape;
  };
  using K = ast::PatternMatchKind;
  // The four operators share one node and differ in its kind. NULL is accepted as tested value,
  // pattern or escape, and a NULL escape still counts as an escape that is present.
  const std::vector<Row> rows = {
      {"s LIKE 'a%'", K::Like, false, false},
      {"s NOT LIKE 'a%'", K::Like, true, false},
      {"s LIKE 'a!%' ESCAPE '!'", K::Like, false, true},
      {"s ILIKE 'A%'", K::ILike, false, false},
      {"s NOT ILIKE 'A%'", K::ILike, true, false},
      {"s GLOB 'a*'", K::Glob, false, false},
      {"s NOT GLOB 'a*'", K::Glob, true, false},
      {"s SIMILAR TO 'a'", K::SimilarTo, false, false},
      {"s NOT SIMILAR TO 'a'", K::SimilarTo, true, false},
      {"NULL LIKE NULL", K::Like, false, false},
      {"s LIKE NULL", K::Like, false, false},
      {"NULL ILIKE s", K::ILike, false, false},
      {"s LIKE 'x' ESCAPE NULL", K::Like, false, true},
  };
  Typing t;
  for (const auto& row : rows) {
    auto e = t.type(row.expr);
    ASSERT_TRUE(e.has_value()) << row.expr << ": " << e.error().message();
    EXPECT_EQ(e->resolved_type, RT(RT::Boolean{})) << row.expr;
    const auto* like = std::get_if<typed_expr::Like>(&e->kind);
    ASSERT_NE(like, nullptr) << row.expr << ": " << e->debug_text();
    EXPECT_EQ(like->kind, row.kind) << row.expr;
    EXPECT_EQ(like->negated, row.negated) << row.expr;
    EXPECT_EQ(like->escape.has_value(), row.escape) << row.expr;
  }
}

// Each operand's error sits at that operand's own start.
TEST(PredicateTypingTest, PatternMatchErrorsPointAtTheirOperand) {
  // In "a LIKE 5" both operands are wrong and column 8 is reported, so the tested value is checked
  // before the pattern. In "s LIKE 'a%' ESCAPE 1" the pattern starts at column 15 and the escape
  // at 27.
  expect_errors({
      {"s LIKE 5", t001("Text", "Integer", col(15))},
      {"a LIKE 5", t001("Text", "Integer", col(8))},
      {"x LIKE 's'", t001("Text", "Double", col(8))},
      {"s LIKE 'a%' ESCAPE 1", t001("Text", "Integer", col(27))},
      {"a ILIKE 's'", t001("Text", "Integer", col(8))},
      {"s GLOB 1", t001("Text", "Integer", col(15))},
      {"s SIMILAR TO 1", t001("Text", "Integer", col(21))},
      {"s NOT ILIKE 2.5", t001("Text", "Double", col(20))},
      // The tested type is checked before the escape is typed, the pattern
      // is typed before the tested type is checked.
      {"a LIKE 'x' ESCAPE nope", t001("Text", "Integer", col(8))},
      {"s LIKE 1 ESCAPE nope", t001("Text", "Integer", col(15))},
  });
  Typing t;
  auto later_line = t.type_sql("SELECT s LIKE\n  5 FROM t");
  ASSERT_FALSE(later_line.has_value());
  EXPECT_EQ(later_line.error().message(), t001("Text", "Integer", "line 2, column 3"));
  // The first expression tests an INTEGER column, which would be a T001 if it were checked at
  // once. The unknown pattern column is reported instead, since both operands are typed before the
  // first check.
  for (const std::string expr : {"a LIKE nope", "s LIKE 'x' ESCAPE nope"}) {
    auto e = t.type(expr);
    ASSERT_FALSE(e.has_value()) << expr;
    EXPECT_EQ(e.error().code(), "QUIVEL-C003") << expr << ": " << e.error().message();
  }
}

// ---- IN lists ----

TEST(PredicateTypingTest, PlainInListIsANodeOfItsOwn) {
  struct Row {
    std::string expr;
    bool negated;
    std::vector<std::string> list;
    std::vector<std::string> types;
  };
  // The vector literal comes out as VECTOR(3, Cosine) although the tested column v3 uses L2, so it
  // does not take its metric from the value it is compared with.
  const std::vector<Row> rows = {
      {"a IN (1, 2.5, NULL)", false, {"1", "2.5", "NULL"}, {"INTEGER", "DOUBLE", "NULL"}},
      {"a NOT IN (1)", true, {"1"}, {"INTEGER"}},
      {"s IN ('a', NULL, s)", false, {"'a'", "NULL", "s"}, {"TEXT", "NULL", "TEXT"}},
      {"v3 IN (v3c, [1.0, 2.0, 3.0])", false, {"v3c", "<vector>"}, {"VECTOR(3, Cosine)", "VECTOR(3, Cosine)"}},
  };
  Predicates p;
  for (const auto& row : rows) {
    auto e = p.t.type(row.expr);
    ASSERT_TRUE(e.has_value()) << row.expr << ": " << e.error().message();
    EXPECT_EQ(e->resolved_type, RT(RT::Boolean{})) << row.expr;
    const auto* in = std::get_if<typed_expr::InList>(&e->kind);
    ASSERT_NE(in, nullptr) << row.expr << ": " << e->debug_text();
    EXPECT_EQ(in->negated, row.negated) << row.expr;
    std::vector<std::string> list = leaves(in->list);
    // leaf would print a vector literal as its full debug text. The marker keeps the expected list
    // independent of that format.
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (std::holds_alternative<typed_expr::VectorLiteral>(in->list[i].kind)) list[i] = "<vector>";
    }
    EXPECT_EQ(list, row.list) << row.expr;
    EXPECT_EQ(types(in->list), row.types) << row.expr;
  }
}

// The listed rows follow the tested row in written order with no separators. A list of one row is
// still an IN call and does not turn into an equality.
TEST(PredicateTypingTest, RowInListBecomesACall) {
  expect_calls({
      {"(a, b) NOT IN ((1, 2), (3, 4))", "__quivel_row_in:2:1", {"a", "b", "1", "2", "3", "4"}},
      {"(a, b) IN ((1, 2))", "__quivel_row_in:2:0", {"a", "b", "1", "2"}},
      {"(a, s) IN ((x, 'p'), (NULL, NULL), (d, s))",
       "__quivel_row_in:2:0",
       {"a", "s", "x", "'p'", "NULL", "NULL", "d", "s"}},
  });
}

// Errors point at the faulty element, unlike BETWEEN, whose errors point at the whole item. For a
// row element that is its opening parenthesis: in (a, b) IN ((1, 2), (3, 's')) the position is
// column 27, not that of 's'. Elements are finished one at a time, so a mismatch in the first
// hides an unknown column in the second.
TEST(PredicateTypingTest, InListErrorsPointAtTheElement) {
  expect_errors({
      {"a IN (1, 'a')", t001("Integer", "Text", col(17))},
      {"s NOT IN ('a', 2)", t001("Text", "Integer", col(23))},
      {"dt IN (ts)", t001("Date", "Timestamp", col(15))},
      // Each element is checked as soon as it is typed.
      {"a IN ('x', nope)", t001("Integer", "Text", col(14))},
      // One row element switches the list to the row form.
      {"a IN (1, (2, 3))", t013(2, 1, col(17))},
      {"a IN ((1, 2))", t013(2, 1, col(14))},
      {"(a, b) IN ((1, 2), 3)", t013(1, 2, col(27))},
      {"(a, b) IN ((1, 2), (3, 's'))", t001("Integer", "Text", col(27))},
      {"(a, b) IN ((1, 's'), (nope, 2))", t001("Integer", "Text", col(19))},
      {"(a, b) IN ((1, 2, 3), (nope, 2))", t013(3, 2, col(19))},
  });
  Typing t;
  // Within one element the old order holds: its fields are typed before its count is compared, so
  // nope is reported ahead of the three fields against two.
  for (const std::string expr : {"a IN (nope, 's')", "(a, b) IN ((nope, 2, 3))"}) {
    auto e = t.type(expr);
    ASSERT_FALSE(e.has_value()) << expr;
    EXPECT_EQ(e.error().code(), "QUIVEL-C003") << expr << ": " << e.error().message();
  }
}

// ---- subqueries used as values ----

TEST(PredicateTypingTest, ValueSubqueriesNeedOneColumn) {
  {
    Typing t;
    // The columns set here are what the fixture reports for a subquery, whatever its text selects.
    // The next block relies on this: SELECT 1 is reported as having no columns at all.
    t.subqueries.columns = {column_of("v", RT::Integer{}), column_of("w", RT::Text{})};
    auto e = t.type("(SELECT 1, 2)");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), expand(t001("one-column subquery", "2 columns"), "(SELECT 1, 2)"));
  }
  {
    Typing t;
    // An empty column list has a wording of its own, "zero-column subquery", and not "0 columns".
    t.subqueries.columns = {};
    auto e = t.type("(SELECT 1)");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), expand(t001("one-column subquery", "zero-column subquery"), "(SELECT 1)"));
  }
  const std::vector<catalog::ColumnMetadata> three{column_of("p", RT::Integer{}), column_of("q", RT::Integer{}),
                                                   column_of("r", RT::Integer{})};
  // The function takes the columns and a position directly, and both numbers must reach the
  // message.
  auto many = single_column_type(three, 2, 4);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(), t001("one-column subquery", "3 columns", "line 2, column 4"));
  const std::vector<catalog::ColumnMetadata> one{column_of("m", RT::Decimal{12, 3})};
  auto single = single_column_type(one, 2, 4);
  ASSERT_TRUE(single.has_value());
  // The single column's type is returned whole, with its precision of 12 and scale of 3.
  EXPECT_EQ(*single, RT(RT::Decimal{12, 3}));
}

}  // namespace
}  // namespace quivel_sql
