/*
 * Checks how CASE is typed: the type its results settle on, where casts are put in, and which
 * error is reported first. Most tests type a snippet against the fixture's t and a second relation
 * w, then compare the tree as short text made by shape, or the error by its exact message. The
 * last two tests call the building blocks directly: one merges a running type with the next
 * result's type, the other wraps a single result. Error columns count from the start of "SELECT
 * <expr> FROM t", so an expression begins at column 8.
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

// w beside t: the result types CASE has to reconcile.
catalog::TableMetadata table_w() {
  // v3 and v3c share a dimension and differ in metric, so they can be compared but have no common
  // result type. d51 plays the same part against t's DECIMAL(10,2) column d.
  return catalog::TableMetadata::create(
      "w", {column_of("p", RT::Boolean{}), column_of("q", RT::Boolean{}), column_of("bi", RT::BigInt{}),
            column_of("fl", RT::Float{}), column_of("dt", RT::Date{}), column_of("d51", RT::Decimal{5, 1}),
            column_of("ai", RT::array(RT::Integer{})), column_of("atx", RT::array(RT::Text{})),
            column_of("v3", RT::Vector{3, ast::VectorMetric::L2}),
            column_of("v3c", RT::Vector{3, ast::VectorMetric::Cosine})});
}

struct Cases {
  Typing t;
  // w's columns are numbered from 5. Their names have to differ from those of t, because the
  // snippets use them unqualified and a name found in both would be ambiguous.
  Cases() { t.scopes.push_back(ScopedTable::create(table_w(), 5)); }
};

// A result in a few characters: a column by name, a literal by its text, a
// cast as CAST(inner AS TYPE).
std::string shape(const TypedExpr& e) {
  if (const auto* c = std::get_if<typed_expr::ColumnRef>(&e.kind)) return c->column;
  // A literal of another kind falls through to the debug text at the end, so an unexpected node is
  // still readable in a failure.
  if (const auto* l = std::get_if<typed_expr::Literal>(&e.kind)) {
    if (const auto* n = std::get_if<ast::literal::Number>(&l->value)) return n->value;
    if (const auto* s = std::get_if<ast::literal::String>(&l->value)) return "'" + s->value + "'";
    if (std::holds_alternative<ast::literal::Null>(l->value)) return "NULL";
  }
  if (const auto* c = std::get_if<typed_expr::Cast>(&e.kind)) {
    // Recurses into the wrapped expression, so a cast of a cast would show both layers.
    return "CAST(" + shape(*c->expr) + " AS " + c->target_type.to_string() + ")";
  }
  if (std::holds_alternative<typed_expr::BinaryOp>(e.kind)) return "<op>";
  return "<" + e.debug_text() + ">";
}

// Types appear by family name without parameters, which is why two different arrays read "expected
// Array, found Array". The line is fixed at 1 because the snippets have no line breaks.
std::string t001(std::string_view expected, std::string_view found, std::uint64_t column) {
  return "error[QUIVEL-T001]: type mismatch at line 1, column " + std::to_string(column) + ": expected " +
         std::string(expected) + ", found " + std::string(found);
}

// Here the two operand types share one quoted string, such as "Integer and Decimal", with the
// earlier result's type first.
std::string t002(std::string_view types, std::uint64_t column) {
  return "error[QUIVEL-T002]: invalid operator 'arithmetic' for type '" + std::string(types) + "' at line 1, column " +
         std::to_string(column);
}

// A typed CASE: its type, then its results and the WHEN values as shapes.
struct Typed {
  std::string type;
  std::vector<std::string> thens;
  // Empty means the CASE has no ELSE at all, which is not the same as the text "NULL" for a
  // written ELSE NULL.
  std::optional<std::string> else_result;
};

struct Row {
  std::string expr;
  Typed expected;
};

TEST(CaseTypingTest, ResultTypeAndCastsOnDifferingResults) {
  // A later result can cause a cast on an earlier one. With THEN a, THEN bi, ELSE b the type
  // starts as INTEGER and bi raises it to BIGINT; a and b are then wrapped and bi stays bare. NULL
  // results get no cast. 5000000000 types as BIGINT, so a 1 beside it is widened.
  const std::vector<Row> rows = {
      {"CASE WHEN p THEN 1 ELSE 2.5 END", {"DOUBLE", {"CAST(1 AS DOUBLE)"}, "2.5"}},
      {"CASE WHEN p THEN 1 ELSE 5000000000 END", {"BIGINT", {"CAST(1 AS BIGINT)"}, "5000000000"}},
      {"CASE WHEN p THEN NULL ELSE 'x' END", {"TEXT", {"NULL"}, "'x'"}},
      {"CASE WHEN p THEN NULL END", {"NULL", {"NULL"}, std::nullopt}},
      {"CASE WHEN p THEN NULL ELSE NULL END", {"NULL", {"NULL"}, "NULL"}},
      {"CASE WHEN p THEN NULL ELSE 1 END", {"INTEGER", {"NULL"}, "1"}},
      {"CASE WHEN p THEN 'x' END", {"TEXT", {"'x'"}, std::nullopt}},
      {"CASE WHEN p THEN d ELSE d END", {"DECIMAL(10,2)", {"d"}, "d"}},
      // Float with Integer meets at Double: both results are cast.
      {"CASE WHEN p THEN fl ELSE 1 END", {"DOUBLE", {"CAST(fl AS DOUBLE)"}, "CAST(1 AS DOUBLE)"}},
      {"CASE WHEN p THEN fl ELSE fl END", {"FLOAT", {"fl"}, "fl"}},
      {"CASE WHEN p THEN a WHEN q THEN bi ELSE b END", {"BIGINT", {"CAST(a AS BIGINT)", "bi"}, "CAST(b AS BIGINT)"}},
      {"CASE WHEN p THEN 1 WHEN q THEN NULL ELSE 5000000000 END",
       {"BIGINT", {"CAST(1 AS BIGINT)", "NULL"}, "5000000000"}},
      {"CASE WHEN p THEN fl WHEN q THEN x END", {"DOUBLE", {"CAST(fl AS DOUBLE)", "x"}, std::nullopt}},
      {"CASE WHEN p THEN ai ELSE NULL END", {"ARRAY<INTEGER>", {"ai"}, "NULL"}},
      // A NULL condition is allowed.
      {"CASE WHEN NULL THEN 1 END", {"INTEGER", {"1"}, std::nullopt}},
      {"CASE WHEN a = 1 THEN s END", {"TEXT", {"s"}, std::nullopt}},
  };
  Cases c;
  for (const auto& row : rows) {
    auto e = c.t.type(row.expr);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(e.has_value()) << row.expr << ": " << e.error().message();
    EXPECT_EQ(e->resolved_type.to_string(), row.expected.type) << row.expr;
    // Parses the same statement again to get the span of the whole item; typing must hand that
    // span on unchanged.
    EXPECT_EQ(e->span, typing::select_items("SELECT " + row.expr + " FROM t").front().span) << row.expr;
    const auto* node = std::get_if<typed_expr::Case>(&e->kind);
    ASSERT_NE(node, nullptr) << row.expr << ": " << e->debug_text();
    // These rows are searched CASEs, with conditions after WHEN and no operand to compare with.
    EXPECT_FALSE(node->operand.has_value()) << row.expr;
    std::vector<std::string> thens;
    for (const auto& branch : node->branches) {
      thens.push_back(shape(branch.then));
      // A cast result takes the CASE's type; any other keeps its own.
      if (std::holds_alternative<typed_expr::Cast>(branch.then.kind)) {
        EXPECT_EQ(branch.then.resolved_type, e->resolved_type) << row.expr;
      }
    }
    EXPECT_EQ(thens, row.expected.thens) << row.expr;
    // Has to be an ASSERT: the block below reads the expected text out of its optional, which
    // requires both sides to agree on whether there is an ELSE.
    ASSERT_EQ(node->else_expr.has_value(), row.expected.else_result.has_value()) << row.expr;
    if (node->else_expr) {
      // The first star opens the optional, the second the box that holds the expression.
      EXPECT_EQ(shape(**node->else_expr), *row.expected.else_result) << row.expr;
    }
  }
}

// The cast keeps the span of the result it wraps, which stays inside it
// with its own type.
TEST(CaseTypingTest, CastWrapsTheResultInPlace) {
  Cases c;
  auto e = c.t.type("CASE WHEN p THEN 1 ELSE 2.5 END");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  const auto& node = std::get<typed_expr::Case>(e->kind);
  // Stops the test before branches[0] is read from an empty list.
  ASSERT_EQ(node.branches.size(), 1u);
  const TypedExpr& then = node.branches[0].then;
  // std::get throws if the result was not wrapped, which also ends the test as failed.
  const auto& cast = std::get<typed_expr::Cast>(then.kind);
  EXPECT_EQ(then.resolved_type, RT(RT::Double{}));
  EXPECT_EQ(cast.target_type, RT(RT::Double{}));
  EXPECT_EQ(cast.expr->resolved_type, RT(RT::Integer{}));
  EXPECT_EQ(then.span, cast.expr->span);
  // The literal 1 is the 18th character of the expression, and the seven characters of "SELECT "
  // put it at column 25.
  EXPECT_EQ(then.span.start.column, 25u);
  // The condition is never cast.
  EXPECT_TRUE(std::holds_alternative<typed_expr::ColumnRef>(node.branches[0].when.kind));
  // 2.5 is a DOUBLE already, so the ELSE stays a bare literal.
  EXPECT_EQ((*node.else_expr)->resolved_type, RT(RT::Double{}));
  EXPECT_TRUE(std::holds_alternative<typed_expr::Literal>((*node.else_expr)->kind));
}

// WHEN values have to be comparable with the operand but are not brought to its type, whereas the
// THEN results are still reconciled as in a searched CASE.
TEST(CaseTypingTest, SimpleCaseNeverCastsOperandOrWhenValues) {
  struct SimpleRow {
    std::string expr;
    std::string type;
    std::string operand;
    std::vector<std::string> whens;
    std::vector<std::string> thens;
  };
  // d against a sets a DECIMAL beside an INTEGER, which is accepted as operand and WHEN value
  // although the same pair is refused as two results. A NULL among the WHEN values is accepted
  // too.
  const std::vector<SimpleRow> rows = {
      {"CASE x WHEN 1 THEN 2 WHEN 2.5 THEN 3.5 END", "DOUBLE", "x", {"1", "2.5"}, {"CAST(2 AS DOUBLE)", "3.5"}},
      {"CASE a WHEN 1 THEN d END", "DECIMAL(10,2)", "a", {"1"}, {"d"}},
      {"CASE d WHEN a THEN 's' WHEN NULL THEN NULL END", "TEXT", "d", {"a", "NULL"}, {"'s'", "NULL"}},
      // Comparable vectors: same dimension, other metric.
      {"CASE v3 WHEN v3c THEN 1 END", "INTEGER", "v3", {"v3c"}, {"1"}},
  };
  Cases c;
  for (const auto& row : rows) {
    auto e = c.t.type(row.expr);
    // A failure here ends the whole test, so later rows are not reached.
    ASSERT_TRUE(e.has_value()) << row.expr << ": " << e.error().message();
    EXPECT_EQ(e->resolved_type.to_string(), row.type) << row.expr;
    const auto& node = std::get<typed_expr::Case>(e->kind);
    ASSERT_TRUE(node.operand.has_value()) << row.expr;
    EXPECT_EQ(shape(**node.operand), row.operand) << row.expr;
    std::vector<std::string> whens, thens;
    for (const auto& branch : node.branches) {
      whens.push_back(shape(branch.when));
      thens.push_back(shape(branch.then));
    }
    EXPECT_EQ(whens, row.whens) << row.expr;
    EXPECT_EQ(thens, row.thens) << row.expr;
  }
}

TEST(CaseTypingTest, Errors) {
  struct ErrorRow {
    std::string expr;
    std::string message;
  };
  // The position is that of the part that fails to fit, not of the CASE. In THEN 'x' ELSE 1 the
  // text sets the expected type, and the 1 is the 27th character, so 7 + 27 gives column 34. A
  // DECIMAL beside a different numeric type is reported as T002; the other conflicts are T001.
  const std::vector<ErrorRow> rows = {
      {"CASE WHEN p THEN 'x' ELSE 1 END", t001("Text", "Integer", 34)},
      {"CASE WHEN p THEN 1 ELSE CAST(1 AS DECIMAL(10,2)) END", t002("Integer and Decimal", 32)},
      {"CASE WHEN p THEN d ELSE d51 END", t002("Decimal and Decimal", 32)},
      {"CASE WHEN p THEN d ELSE x END", t002("Decimal and Double", 32)},
      {"CASE WHEN p THEN x ELSE d END", t002("Double and Decimal", 32)},
      {"CASE WHEN 1 THEN 'a' END", t001("Boolean", "Integer", 18)},
      {"CASE WHEN s THEN 'a' END", t001("Boolean", "Text", 18)},
      {"CASE a WHEN 'a' THEN 1 END", t001("Integer", "Text", 20)},
      {"CASE v3 WHEN ai THEN 1 END", t001("Vector", "Array", 21)},
      // The branch order decides which result is the odd one.
      {"CASE WHEN p THEN 1 WHEN q THEN 'x' END", t001("Integer", "Text", 39)},
      {"CASE WHEN p THEN 'x' WHEN q THEN 1 END", t001("Text", "Integer", 41)},
      {"CASE WHEN p THEN dt ELSE 'x' END", t001("Date", "Text", 33)},
      // Unequal types fail whole even where values would compare.
      {"CASE WHEN p THEN ai ELSE atx END", t001("Array", "Array", 33)},
      {"CASE WHEN p THEN v3 ELSE v3c END", t001("Vector", "Vector", 33)},
      // A condition is checked before its result is typed, all branches
      // before the ELSE.
      {"CASE WHEN 1 THEN nope END", t001("Boolean", "Integer", 18)},
      {"CASE a WHEN 's' THEN nope END", t001("Integer", "Text", 20)},
      {"CASE WHEN p THEN 's' WHEN 2 THEN 1 END", t001("Boolean", "Integer", 34)},
      {"CASE WHEN p THEN 's' WHEN q THEN 1 ELSE nope END", t001("Text", "Integer", 41)},
  };
  Cases c;
  for (const auto& row : rows) {
    auto e = c.t.type(row.expr);
    // On failure this prints the tree that was built, which shows what type the checker wrongly
    // settled on.
    ASSERT_FALSE(e.has_value()) << row.expr << " typed as " << e->debug_text();
    EXPECT_EQ(e.error().message(), row.message) << row.expr;
  }
  // Errors of the parts pass through; the operand is typed first.
  for (const std::string expr : {"CASE nope WHEN 's' THEN 1 END", "CASE WHEN nope THEN 's' END",
                                 "CASE WHEN p THEN nope END", "CASE WHEN p THEN 1 ELSE nope END"}) {
    auto e = c.t.type(expr);
    ASSERT_FALSE(e.has_value()) << expr;
    // Checks the code and the name but not the position: the point is that the part's own error
    // comes out instead of one about CASE.
    EXPECT_EQ(e.error().code(), "QUIVEL-C003") << expr << ": " << e.error().message();
    EXPECT_NE(e.error().message().find("'nope'"), std::string::npos) << expr;
  }
}

// Calls the checker directly, because the branch list has to be empty here.
TEST(CaseTypingTest, NoWhenBranchIsRefusedAtOnce) {
  Typing t;
  // Borrows the parser to get two ready expressions: a column that does not exist and a valid
  // literal.
  const auto items = typing::select_items("SELECT nope, 1 FROM t");
  ASSERT_EQ(items.size(), 2u);
  const ScopeContext ctx{t.scopes, t.planner};
  const std::vector<ast::CaseWhen> none;
  const std::optional<ast::ExprBox> absent;
  const std::string message = "error[QUIVEL-T007]: invalid expression: CASE expression requires at least one WHEN branch";
  // The expected message has no position in it, so the span given here does not show up in the
  // comparison.
  auto e = t.checker.infer_case_type_with_scope(absent, none, absent, ctx, span_of(1, 8, 20));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), message);
  // Before the operand (here a missing column) is typed.
  const std::optional<ast::ExprBox> operand{ast::ExprBox(items[0])};
  // A valid ELSE does not make up for the missing branches.
  const std::optional<ast::ExprBox> else_expr{ast::ExprBox(items[1])};
  // If the operand were typed first, this would report the missing column with C003 instead of
  // T007.
  e = t.checker.infer_case_type_with_scope(operand, none, else_expr, ctx, span_of(1, 8, 20));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), message);
}

TEST(CaseTypingTest, CommonResultType) {
  struct Pair {
    // running is the type settled so far and next is that of the result being added; a message
    // names them in this order.
    RT running, next;
    std::string expected;  // a type, or the message at line 3, column 11
  };
  // Must match the line and column passed to common_case_result_type in the loop below.
  const std::string at = " at line 3, column 11";
  const std::string arithmetic = "error[QUIVEL-T002]: invalid operator 'arithmetic' for type '";
  const std::string mismatch = "error[QUIVEL-T001]: type mismatch" + at + ": ";
  // NULL gives way to the other side in either order. Equal types come back as they are, so FLOAT
  // with FLOAT stays FLOAT while INTEGER with FLOAT rises to DOUBLE. DECIMAL is strict: (10,2)
  // with (10,3) is refused although only the scale differs. Swapping two mismatched types changes
  // the message but not the outcome.
  const std::vector<Pair> pairs = {
      {RT::Null{}, RT::Integer{}, "INTEGER"},
      {RT::Null{}, RT::Text{}, "TEXT"},
      {RT::Integer{}, RT::Null{}, "INTEGER"},
      {RT::Null{}, RT::Null{}, "NULL"},
      {RT::Decimal{10, 2}, RT::Decimal{10, 2}, "DECIMAL(10,2)"},
      {RT::Boolean{}, RT::Boolean{}, "BOOLEAN"},
      {RT::array(RT::Integer{}), RT::array(RT::Integer{}), "ARRAY<INTEGER>"},
      {RT::Integer{}, RT::BigInt{}, "BIGINT"},
      {RT::BigInt{}, RT::Integer{}, "BIGINT"},
      {RT::Integer{}, RT::Float{}, "DOUBLE"},
      {RT::BigInt{}, RT::Double{}, "DOUBLE"},
      {RT::Float{}, RT::Double{}, "DOUBLE"},
      {RT::Float{}, RT::Float{}, "FLOAT"},
      {RT::Decimal{10, 2}, RT::Decimal{5, 1}, arithmetic + "Decimal and Decimal'" + at},
      {RT::Decimal{10, 2}, RT::Decimal{10, 3}, arithmetic + "Decimal and Decimal'" + at},
      {RT::Decimal{10, 2}, RT::Integer{}, arithmetic + "Decimal and Integer'" + at},
      {RT::BigInt{}, RT::Decimal{19, 0}, arithmetic + "BigInt and Decimal'" + at},
      {RT::Decimal{10, 2}, RT::Double{}, arithmetic + "Decimal and Double'" + at},
      {RT::Text{}, RT::Integer{}, mismatch + "expected Text, found Integer"},
      {RT::Integer{}, RT::Text{}, mismatch + "expected Integer, found Text"},
      {RT::Interval{}, RT::Integer{}, mismatch + "expected Interval, found Integer"},
      {RT::Date{}, RT::Timestamp{}, mismatch + "expected Date, found Timestamp"},
      {RT::array(RT::Integer{}), RT::array(RT::Text{}), mismatch + "expected Array, found Array"},
      {RT::map(RT::Integer{}, RT::Text{}), RT::map(RT::Integer{}, RT::Blob{}), mismatch + "expected Map, found Map"},
      {RT::Struct{{{"f", RT::Integer{}}}}, RT::Struct{{{"g", RT::Integer{}}}}, mismatch + "expected Struct, found Struct"},
      {RT::Vector{3, ast::VectorMetric::L2}, RT::Vector{3, ast::VectorMetric::Cosine},
       mismatch + "expected Vector, found Vector"},
  };
  for (const auto& pair : pairs) {
    const auto r = TypeChecker::common_case_result_type(pair.running, pair.next, 3, 11);
    // Type or message lands in one string, so a row that should fail but succeeds shows the type
    // it got.
    EXPECT_EQ(r ? r->to_string() : r.error().message(), pair.expected) << pair.running << " then " << pair.next;
  }
  // Equal decimals keep their precision and scale.
  const auto kept = TypeChecker::common_case_result_type(RT::Decimal{12, 4}, RT::Decimal{12, 4}, 1, 1);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, RT(RT::Decimal{12, 4}));
}

// The function works in place: the variable passed in becomes the cast node, and the old
// expression moves inside it.
TEST(CaseTypingTest, CoerceCaseResult) {
  const ast::Span span = span_of(2, 5, 9);
  TypedExpr differing = samples::number("7", span);
  coerce_case_result(differing, RT::Double{});
  const auto* cast = std::get_if<typed_expr::Cast>(&differing.kind);
  ASSERT_NE(cast, nullptr) << differing.debug_text();
  EXPECT_EQ(cast->target_type, RT(RT::Double{}));
  // The node's own type and the cast's target are stored separately and have to agree.
  EXPECT_EQ(differing.resolved_type, RT(RT::Double{}));
  EXPECT_EQ(differing.span, span);
  EXPECT_EQ(shape(*cast->expr), "7");
  EXPECT_EQ(cast->expr->resolved_type, RT(RT::Integer{}));
  EXPECT_EQ(cast->expr->span, span);

  TypedExpr same = samples::number("7", span);
  // The number is already an INTEGER, so no wrapper is added around it.
  coerce_case_result(same, RT::Integer{});
  EXPECT_TRUE(std::holds_alternative<typed_expr::Literal>(same.kind));

  TypedExpr null{typed_expr::Literal{ast::literal::Null{}}, RT::Null{}, span};
  // A NULL result is left alone, and its type stays NULL rather than turning into TEXT.
  coerce_case_result(null, RT::Text{});
  EXPECT_TRUE(std::holds_alternative<typed_expr::Literal>(null.kind));
  EXPECT_EQ(null.resolved_type, RT(RT::Null{}));

  // Decimals differ by precision and scale too.
  TypedExpr narrow = samples::column("w", "d51", 12, RT::Decimal{5, 1}, span);
  coerce_case_result(narrow, RT::Decimal{10, 2});
  EXPECT_TRUE(std::holds_alternative<typed_expr::Cast>(narrow.kind));
  EXPECT_EQ(narrow.resolved_type, RT(RT::Decimal{10, 2}));
}

}  // namespace
}  // namespace quivel_sql
