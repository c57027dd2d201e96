#include "sql/planner/type_checker.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using catalog::ColumnMetadata;
using typing::column_of;
using typing::Typing;

// t at depth 0, a Boolean column beside it, and u as an enclosing block's
// relation, so that subqueries see a scope list with more than one depth.
std::vector<ScopedTable> checker_scopes() {
  return {ScopedTable::create(typing::table_t(), 0),
          ScopedTable::create(catalog::TableMetadata::create("f", {column_of("flag", ResolvedType::Boolean{})}), 5),
          ScopedTable::create(typing::table_u(), 0).shifted(6, 1)};
}

// The output columns the stand-in subquery planner reports.
enum class Sub { One, None, Two, Text };

std::vector<ColumnMetadata> sub_columns(Sub s) {
  switch (s) {
    case Sub::One: return {column_of("v", ResolvedType::Integer{})};
    case Sub::None: return {};
    case Sub::Two: return {column_of("v", ResolvedType::Integer{}), column_of("w", ResolvedType::Text{})};
    case Sub::Text: return {column_of("name", ResolvedType::Text{})};
  }
  return {};
}

// The SQL form of the type, or the exact display text of the error.
std::string outcome(const PlannerResult<TypedExpr>& r) {
  return r ? r->resolved_type.to_string() : r.error().message();
}

struct Case {
  std::string_view expr;  // typed as the first item of SELECT <expr> FROM t
  std::string_view want;  // outcome()
  Sub sub = Sub::One;
  std::size_t planned = 0;     // calls of the subquery planner
  std::string_view call = {};  // a lowered predicate: the internal call's name
  std::size_t args = 0;        // ... and its argument count
};

// The front end gives operator-level nodes (binary operators, NOT, IN,
// IS NULL) the span of the construct holding them, here the statement at
// line 1, column 1; a truth predicate spans its TRUE/FALSE/UNKNOWN word and
// a quantified comparison its ANY/ALL word. Prefix minus and ~, literals,
// references, CAST and parenthesised subqueries start where they are written.
constexpr Case kCases[] = {
    // Literals the front end produces (signed and exponent texts: below).
    {"2147483647", "INTEGER"},
    {"2147483648", "BIGINT"},
    {"9223372036854775807", "BIGINT"},
    {"1.0", "DOUBLE"},
    {"'abc'", "TEXT"},
    {"TRUE", "BOOLEAN"},
    {"FALSE", "BOOLEAN"},
    {"NULL", "NULL"},
    {"INTERVAL '1 day'", "INTERVAL"},

    // Unary operators.
    {"-NULL", "NULL"},
    {"-a", "INTEGER"},
    {"-9223372036854775807", "BIGINT"},
    {"-x", "DOUBLE"},
    {"-d", "DECIMAL(10,2)"},
    {"~a", "INTEGER"},
    {"~2147483648", "BIGINT"},
    {"~NULL", "NULL"},
    {"NOT NULL", "BOOLEAN"},
    {"NOT flag", "BOOLEAN"},
    {"-'a'", "error[QUIVEL-T002]: invalid operator 'unary minus' for type 'Text' at line 1, column 8"},
    {"-TRUE", "error[QUIVEL-T002]: invalid operator 'unary minus' for type 'Boolean' at line 1, column 8"},
    {"~1.5", "error[QUIVEL-T002]: invalid operator 'bitwise not' for type 'Double' at line 1, column 8"},
    {"~d", "error[QUIVEL-T002]: invalid operator 'bitwise not' for type 'Decimal' at line 1, column 8"},
    {"~s", "error[QUIVEL-T002]: invalid operator 'bitwise not' for type 'Text' at line 1, column 8"},
    {"NOT 1", "error[QUIVEL-T001]: type mismatch at line 1, column 1: expected Boolean, found Integer"},
    {"NOT s", "error[QUIVEL-T001]: type mismatch at line 1, column 1: expected Boolean, found Text"},
    {"(~1.5)", "error[QUIVEL-T002]: invalid operator 'bitwise not' for type 'Double' at line 1, column 9"},
    {"1 + -'a'", "error[QUIVEL-T002]: invalid operator 'unary minus' for type 'Text' at line 1, column 12"},
    // The operand's own error comes first.
    {"-(~1.5)", "error[QUIVEL-T002]: invalid operator 'bitwise not' for type 'Double' at line 1, column 10"},

    // Casts: no compatibility test while typing.
    {"CAST('x' AS INTEGER)", "INTEGER"},
    {"TRY_CAST('x' AS INTEGER)", "INTEGER"},
    {"CAST(TRUE AS DATE)", "DATE"},
    {"TRY_CAST(s AS DECIMAL(5,2))", "DECIMAL(5,2)"},
    {"CAST(-'a' AS TEXT)", "error[QUIVEL-T002]: invalid operator 'unary minus' for type 'Text' at line 1, column 13"},

    // IS NULL accepts any operand.
    {"s IS NULL", "BOOLEAN"},
    {"x IS NOT NULL", "BOOLEAN"},
    {"NULL IS NULL", "BOOLEAN"},
    {"[1, 2] IS NULL", "BOOLEAN"},
    {"(-'a') IS NULL", "error[QUIVEL-T002]: invalid operator 'unary minus' for type 'Text' at line 1, column 9"},

    // Truth predicates become internal calls over the operand; errors sit at
    // the operand, not at the predicate's word.
    {"flag IS TRUE", "BOOLEAN", Sub::One, 0, "__quivel_truth_true:0", 1},
    {"flag IS NOT TRUE", "BOOLEAN", Sub::One, 0, "__quivel_truth_true:1", 1},
    {"flag IS FALSE", "BOOLEAN", Sub::One, 0, "__quivel_truth_false:0", 1},
    {"flag IS NOT FALSE", "BOOLEAN", Sub::One, 0, "__quivel_truth_false:1", 1},
    {"NULL IS UNKNOWN", "BOOLEAN", Sub::One, 0, "__quivel_truth_unknown:0", 1},
    {"flag IS NOT UNKNOWN", "BOOLEAN", Sub::One, 0, "__quivel_truth_unknown:1", 1},
    {"1 IS TRUE", "error[QUIVEL-T001]: type mismatch at line 1, column 8: expected Boolean, found Integer"},
    {"x IS NOT TRUE", "error[QUIVEL-T001]: type mismatch at line 1, column 8: expected Boolean, found Double"},
    {"(s) IS NOT FALSE", "error[QUIVEL-T001]: type mismatch at line 1, column 9: expected Boolean, found Text"},

    // IS [NOT] DISTINCT FROM: a row pair of one field each.
    {"a IS DISTINCT FROM b", "BOOLEAN", Sub::One, 0, "__quivel_row_distinct:1:0", 2},
    {"a IS NOT DISTINCT FROM NULL", "BOOLEAN", Sub::One, 0, "__quivel_row_distinct:1:1", 2},

    // Vector literals: dimension = element count, the first metric.
    {"[1, 2, 3]", "VECTOR(3, Cosine)"},
    {"[-1.5, 2]", "VECTOR(2, Cosine)"},

    // A row is typed only as an operand of a predicate; its items are not
    // looked at here.
    {"(1, 2)",
     "error[QUIVEL-F001]: feature 'standalone row constructor' is not supported in this version. Expected in v0.8.8 "
     "predicate context"},
    {"(a, -'x')",
     "error[QUIVEL-F001]: feature 'standalone row constructor' is not supported in this version. Expected in v0.8.8 "
     "predicate context"},

    // Parameters carry their own number: the first ? is inside a subquery
    // that the stand-in plans without typing.
    {"?", "error[QUIVEL-T007]: invalid expression: unbound positional parameter ?1"},
    {"EXISTS (SELECT ?) AND ?", "error[QUIVEL-T007]: invalid expression: unbound positional parameter ?2", Sub::One, 1},

    // Scalar subqueries need exactly one column.
    {"(SELECT v FROM sub)", "INTEGER", Sub::One, 1},
    {"(SELECT name FROM sub)", "TEXT", Sub::Text, 1},
    {"(SELECT v, w FROM sub)",
     "error[QUIVEL-T001]: type mismatch at line 1, column 8: expected one-column subquery, found 2 columns", Sub::Two,
     1},
    {"(SELECT v FROM sub)",
     "error[QUIVEL-T001]: type mismatch at line 1, column 8: expected one-column subquery, found zero-column subquery",
     Sub::None, 1},

    // EXISTS looks at no columns.
    {"EXISTS (SELECT v, w FROM sub)", "BOOLEAN", Sub::Two, 1},
    {"NOT EXISTS (SELECT v FROM sub)", "BOOLEAN", Sub::None, 1},

    // IN: the tested type against the one column, at the IN expression.
    {"a IN (SELECT v FROM sub)", "BOOLEAN", Sub::One, 1},
    {"d NOT IN (SELECT v FROM sub)", "BOOLEAN", Sub::One, 1},
    {"NULL IN (SELECT name FROM sub)", "BOOLEAN", Sub::Text, 1},
    {"a IN (SELECT name FROM sub)",
     "error[QUIVEL-T001]: type mismatch at line 1, column 1: expected Integer, found Text",
     Sub::Text, 1},
    {"a IN (SELECT v, w FROM sub)",
     "error[QUIVEL-T001]: type mismatch at line 1, column 1: expected one-column subquery, found 2 columns", Sub::Two,
     1},
    {"a IN (SELECT v FROM sub)",
     "error[QUIVEL-T001]: type mismatch at line 1, column 1: expected one-column subquery, found zero-column subquery",
     Sub::None, 1},
    // The tested expression is typed before the subquery is planned.
    {"-'a' IN (SELECT v FROM sub)",
     "error[QUIVEL-T002]: invalid operator 'unary minus' for type 'Text' at line 1, column 8"},

    // Quantified comparisons: the binary operator rule on the tested type and
    // the column type.
    {"a > ANY (SELECT v FROM sub)", "BOOLEAN", Sub::One, 1},
    {"x <= ALL (SELECT v FROM sub)", "BOOLEAN", Sub::One, 1},
    {"s = SOME (SELECT name FROM sub)", "BOOLEAN", Sub::Text, 1},
    {"s = ANY (SELECT v FROM sub)",
     "error[QUIVEL-T001]: type mismatch at line 1, column 12: expected Text, found Integer",
     Sub::One, 1},
    {"flag <> ALL (SELECT v FROM sub)",
     "error[QUIVEL-T001]: type mismatch at line 1, column 16: expected Boolean, found Integer", Sub::One, 1},
    {"a > ANY (SELECT v, w FROM sub)",
     "error[QUIVEL-T001]: type mismatch at line 1, column 12: expected one-column subquery, found 2 columns", Sub::Two,
     1},
    {"~1.5 > ANY (SELECT v FROM sub)",
     "error[QUIVEL-T002]: invalid operator 'bitwise not' for type 'Double' at line 1, column 8"},

    // Operands in source order: the left error is the one reported.
    {"-'a' + ~1.5", "error[QUIVEL-T002]: invalid operator 'unary minus' for type 'Text' at line 1, column 8"},
    {"~1.5 + -'a'", "error[QUIVEL-T002]: invalid operator 'bitwise not' for type 'Double' at line 1, column 8"},
    {"-'a' + (SELECT v, w FROM sub)",
     "error[QUIVEL-T002]: invalid operator 'unary minus' for type 'Text' at line 1, column 8", Sub::Two},
    {"(SELECT v, w FROM sub) + -'a'",
     "error[QUIVEL-T001]: type mismatch at line 1, column 8: expected one-column subquery, found 2 columns", Sub::Two,
     1},

    // References reach the enclosing block's relation.
    {"k", "INTEGER"},
    {"u.a", "INTEGER"},
};

TEST(TypeCheckerTest, ExpressionsTypeOrFailExactly) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    Typing t;
    t.scopes = checker_scopes();
    t.subqueries.columns = sub_columns(c.sub);
    const auto r = t.type(c.expr);
    EXPECT_EQ(outcome(r), c.want);

    // Each subquery was handed the current scope list as its outer scopes.
    EXPECT_EQ(t.subqueries.seen.size(), c.planned);
    for (const auto& outer : t.subqueries.seen) EXPECT_TRUE(outer == t.scopes);

    if (!r) continue;
    // The node carries the span of the expression that produced it.
    const auto items = typing::select_items("SELECT " + std::string(c.expr) + " FROM t");
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(r->span, items.front().span);

    const auto* call = std::get_if<typed_expr::FunctionCall>(&r->kind);
    if (c.call.empty()) {
      EXPECT_EQ(call, nullptr);
      continue;
    }
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->name, c.call);
    EXPECT_EQ(call->args.size(), c.args);
  }
}

// Texts the front end never produces as one literal (it reads a sign as a
// prefix operator and knows no exponent or integer beyond 64 bits), typed
// as hand-built literals.
TEST(TypeCheckerTest, NumberTextsTypeBySignedThirtyTwoBitRange) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"-2147483648", "INTEGER"},
      {"-2147483649", "BIGINT"},
      {"+7", "INTEGER"},
      {"+2147483647", "INTEGER"},
      {"+2147483648", "BIGINT"},
      {"-0", "INTEGER"},
      {"1e3", "DOUBLE"},
      {"2E5", "DOUBLE"},
      {"-1.5", "DOUBLE"},
      {"99999999999999999999", "BIGINT"},  // no overflow is reported
      {"+-1", "BIGINT"},
      {"-+1", "BIGINT"},
      {"-", "BIGINT"},
      {"+", "BIGINT"},
      {"", "BIGINT"},
  };
  Typing t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ast::Span span{{2, 5}, {2, 9}};
    const ast::Expr literal{ast::expr_kind::Literal{ast::literal::Number{std::string(c.text)}}, span};
    const auto r = t.checker.infer_type_with_scope(literal, ScopeContext{t.scopes, t.planner});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->resolved_type.to_string(), c.want);
    // The text is kept as written; nothing is converted.
    const auto* kept = std::get_if<typed_expr::Literal>(&r->kind);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->value == ast::Literal{ast::literal::Number{std::string(c.text)}});
    EXPECT_EQ(r->span, span);
  }
}

TEST(TypeCheckerTest, EmptyVectorLiteralHasDimensionZero) {
  // The front end refuses "[]"; the checker still gives it a type.
  Typing t;
  const ast::Expr vector{ast::expr_kind::VectorLiteral{{}}, ast::Span{{1, 8}, {1, 9}}};
  const auto r = t.checker.infer_type_with_scope(vector, ScopeContext{t.scopes, t.planner});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->resolved_type, ResolvedType(ResolvedType::Vector{0, ast::VectorMetric::Cosine}));
}

TEST(TypeCheckerTest, LoweredTruthTestAndVectorKeepTheirOperands) {
  Typing t;
  t.scopes = checker_scopes();
  const auto truth = t.type("flag IS NOT TRUE");
  ASSERT_TRUE(truth.has_value()) << truth.error().message();
  const auto& call = std::get<typed_expr::FunctionCall>(truth->kind);
  ASSERT_EQ(call.args.size(), 1u);
  const auto* ref = std::get_if<typed_expr::ColumnRef>(&call.args[0].kind);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->column, "flag");
  EXPECT_EQ(ref->column_index, 5u);
  EXPECT_EQ(call.args[0].span.start, (ast::Location{1, 8}));
  EXPECT_FALSE(call.distinct || call.star || call.filter || call.over || !call.order_by.empty());

  const auto vector = t.type("[1.5, -2, 3]");
  ASSERT_TRUE(vector.has_value()) << vector.error().message();
  EXPECT_EQ(std::get<typed_expr::VectorLiteral>(vector->kind).values, (std::vector<double>{1.5, -2, 3}));
  EXPECT_EQ(vector->resolved_type, ResolvedType(ResolvedType::Vector{3, ast::VectorMetric::Cosine}));
}

TEST(TypeCheckerTest, CastKeepsOperandAndTakesTargetType) {
  Typing t;
  const auto r = t.type("TRY_CAST(s AS DECIMAL(5,2))");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& cast = std::get<typed_expr::TryCast>(r->kind);
  EXPECT_EQ(cast.target_type, ResolvedType(ResolvedType::Decimal{5, 2}));
  EXPECT_EQ(cast.expr->resolved_type, ResolvedType(ResolvedType::Text{}));
}

TEST(TypeCheckerTest, SubqueryPlannerErrorPassesThroughUnchanged) {
  // A position outside the text shows the error was not rebuilt.
  const PlannerError refused = PlannerError::TableNotFound{"sub", {3, 4}};
  for (const std::string_view expr :
       {"(SELECT v FROM sub)", "a IN (SELECT v FROM sub)", "EXISTS (SELECT v FROM sub)",
        "a > ANY (SELECT v FROM sub)"}) {
    SCOPED_TRACE(expr);
    Typing t;
    int calls = 0;
    t.planner = [&](const ast::Statement&,
                    std::span<const ScopedTable>) -> PlannerResult<PlannedSubquery> {
      ++calls;
      return std::unexpected(refused);
    };
    const auto r = t.type(expr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "error[QUIVEL-C001]: table 'sub' not found at line 3, column 4");
    EXPECT_EQ(calls, 1);
  }
}

TEST(TypeCheckerTest, SubqueryNodesHoldThePlannedPlan) {
  Typing t;
  t.subqueries.plan = logical_plan::Scan{"planned", projection::All{{"v"}}};
  const auto r = t.type("a NOT IN (SELECT v FROM sub)");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto& in = std::get<typed_expr::InSubquery>(r->kind);
  EXPECT_TRUE(in.negated);
  EXPECT_EQ(in.subquery->debug_text(), t.subqueries.plan.debug_text());
  EXPECT_EQ(in.expr->resolved_type, ResolvedType(ResolvedType::Integer{}));
}

}  // namespace
}  // namespace quivel_sql
