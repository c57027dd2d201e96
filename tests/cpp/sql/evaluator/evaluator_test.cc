/*
 * Evaluation outcomes are checked by comparing rendered text: a value's debug form, which includes
 * its kind, or the error message. SQL cases are parsed, typed and evaluated over an empty row.
 * Typed cases hand a tree straight to evaluate, which reaches literals, columns and mismatched
 * kinds that the type checker would not produce from SQL. The last group covers the stack of open
 * statements behind the current timestamp. That stack outlives a single test on the same thread,
 * so a test there has to leave it empty for the next one.
 */
#include "sql/evaluator/evaluator.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "evaluator_fixture.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/temporal_text.h"

namespace quivel_sql::evaluator {
namespace {

using namespace testing;
using Op = ast::BinaryOp;

// The kind in the expected text matters as much as the number. 2147483648 is one past the Integer
// maximum, so it is typed BigInt, while -(-2147483647) still fits and stays Integer. Negating the
// smallest Integer or BigInt has no representable result and must report overflow instead of
// wrapping. Negation also keeps the sign of a zero Double and the scale of a Decimal: 1.50 is
// coefficient 150 at scale 2 and becomes -150 at scale 2.
TEST(EvaluatorSqlTest, LiteralsAndUnaryOperators) {
  expect_sql({
      {"1", "Integer(1)"},
      {"2147483648", "BigInt(2147483648)"},
      {"1.5", "Double(1.5)"},
      {"'a'", "Text(\"a\")"},
      {"TRUE", "Boolean(true)"},
      {"NULL", "Null"},
      {"INTERVAL '1 day 2 hours'", "Interval { months: 0, days: 1, micros: 7200000000 }"},
      {"-CAST(-2147483648 AS INTEGER)", eval_error("integer overflow")},
      {"-(-9223372036854775807 - 1)", eval_error("integer overflow")},
      {"-(-2147483647)", "Integer(2147483647)"},
      {"-(0.0)", "Double(-0.0)"},
      {"-CAST('1.50' AS DECIMAL(5,2))", "Decimal(DecimalValue { coefficient: -150, scale: 2 })"},
      {"-CAST(1.5 AS FLOAT)", "Float(-1.5)"},
      {"-NULL", "Null"},
      {"NOT NULL", "Null"},
      {"NOT TRUE", "Boolean(false)"},
      {"~5", "Integer(-6)"},
      {"~CAST(5 AS BIGINT)", "BigInt(-6)"},
      {"[1, 2.5, 0.1]", "Vector([1.0, 2.5, 0.1])"},
  });
}

// BETWEEN acts as two comparisons joined by AND. For 0 NOT BETWEEN 1 AND NULL, 0 >= 1 is FALSE,
// which settles the AND despite the NULL bound, and negation gives TRUE; for 3 the lower test is
// TRUE, so the NULL survives. Bounds are not swapped, so 5 BETWEEN 10 AND 1 is FALSE. CASE NULL
// WHEN NULL falls to ELSE because NULL = NULL is not TRUE, and a branch that is not taken is never
// evaluated, which the 1/0 cases rely on.
TEST(EvaluatorSqlTest, PredicatesAndCase) {
  expect_sql({
      // IN stops at the first TRUE; NULL only when nothing matched.
      {"2 IN (1, NULL)", "Null"},
      {"1 IN (1, 1/0)", "Boolean(true)"},
      {"2 IN (1, 1/0)", eval_error("division by zero")},
      {"2 NOT IN (1, 3)", "Boolean(true)"},
      {"2 NOT IN (1, NULL)", "Null"},
      {"NULL IN (1)", "Null"},
      {"1 NOT IN (1, NULL)", "Boolean(false)"},
      // AND and OR evaluate both operands.
      {"FALSE AND (1/0 = 1)", eval_error("division by zero")},
      {"TRUE OR (1/0 = 1)", eval_error("division by zero")},
      {"TRUE OR NULL", "Boolean(true)"},
      {"NULL OR FALSE", "Null"},
      {"NULL AND FALSE", "Boolean(false)"},
      {"NULL AND TRUE", "Null"},
      {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", "Integer(2)"},
      {"CASE WHEN FALSE THEN 1 END", "Null"},
      {"CASE 2 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", "Text(\"b\")"},
      {"CASE 1 WHEN 1 THEN 'x' WHEN 1/0 THEN 'y' END", "Text(\"x\")"},
      {"CASE WHEN TRUE THEN 1 ELSE 1/0 END", "Integer(1)"},
      {"CASE WHEN NULL THEN 1/0 WHEN TRUE THEN 2 END", "Integer(2)"},
      {"CASE WHEN 1/0 = 1 THEN 1 END", eval_error("division by zero")},
      {"5 BETWEEN 10 AND 1", "Boolean(false)"},
      {"2 BETWEEN 1 AND 3", "Boolean(true)"},
      {"NULL BETWEEN 1 AND 2", "Null"},
      {"3 NOT BETWEEN 1 AND NULL", "Null"},
      {"0 NOT BETWEEN 1 AND NULL", "Boolean(true)"},
      {"2 BETWEEN 1 AND 1/0", eval_error("division by zero")},
      {"NULL IS NULL", "Boolean(true)"},
      {"1 IS NOT NULL", "Boolean(true)"},
      {"NULL IS NOT NULL", "Boolean(false)"},
      {"1/0 IS NULL", eval_error("division by zero")},
  });
}

// TRY_CAST does not catch errors in general: 1/0 fails in the operand before there is a value to
// convert, and that error passes through. In the last case, adding a month to January 31 clamps to
// the end of February, which is the 29th because 2024 is a leap year.
TEST(EvaluatorSqlTest, CastAndTryCast) {
  expect_sql({
      {"TRY_CAST('abc' AS INTEGER)", "Null"},
      {"CAST('abc' AS INTEGER)", eval_error("cannot cast Text to INTEGER: invalid integer text")},
      {"TRY_CAST('42' AS INTEGER)", "Integer(42)"},
      // Only a refused conversion becomes NULL.
      {"TRY_CAST('99999999999 days' AS INTERVAL)", eval_error("integer overflow")},
      {"TRY_CAST(1/0 AS TEXT)", eval_error("division by zero")},
      {"CAST(CAST('2024-01-31' AS DATE) + INTERVAL '1 month' AS TEXT)", "Text(\"2024-02-29\")"},
  });
}

// Row equality joins the pairwise results with AND, so (1, NULL) = (2, NULL) is FALSE through its
// first pair, while (1, NULL) = (1, NULL) is TRUE AND NULL, thus NULL. Ordering is lexicographic
// and the first unequal pair decides: (1, NULL) < (2, 0) is settled by 1 < 2 before the NULL
// matters, but a NULL in the first pair leaves the order unknown. IS DISTINCT FROM treats two
// NULLs as equal and so yields a Boolean here.
TEST(EvaluatorSqlTest, RowPredicates) {
  expect_sql({
      {"(1, NULL) = (2, NULL)", "Boolean(false)"},
      {"(1, NULL) = (1, NULL)", "Null"},
      {"(NULL, 1) = (2, 2)", "Boolean(false)"},
      {"(1, 2) <> (1, 3)", "Boolean(true)"},
      {"(1, 2) < (1, 3)", "Boolean(true)"},
      {"(1, NULL) < (2, 0)", "Boolean(true)"},
      {"(NULL, 1) < (2, 0)", "Null"},
      {"(1, 2) <= (1, 2)", "Boolean(true)"},
      {"(1, 2) > (1, 2)", "Boolean(false)"},
      {"(2, 0) >= (1, 9)", "Boolean(true)"},
      {"(NULL, 1) IS DISTINCT FROM (NULL, 1)", "Boolean(false)"},
      {"(NULL, 1) IS DISTINCT FROM (1, 1)", "Boolean(true)"},
      {"(1, 2) IS NOT DISTINCT FROM (1, 2)", "Boolean(true)"},
      {"NULL IS NOT DISTINCT FROM NULL", "Boolean(true)"},
      {"(1, 2) IN ((3, 4), (1, 2))", "Boolean(true)"},
      {"(1, NULL) IN ((2, 3))", "Boolean(false)"},
      {"(1, NULL) IN ((2, 3), (1, 4))", "Null"},
      {"(1, 2) NOT IN ((3, 4))", "Boolean(true)"},
      {"(1, 2) BETWEEN (1, 1) AND (1, 3)", "Boolean(true)"},
      {"(1, 2) NOT BETWEEN (1, 1) AND (1, 3)", "Boolean(false)"},
      {"(1, 2) BETWEEN (1, 3) AND (1, 4)", "Boolean(false)"},
      {"(1, 2) BETWEEN (NULL, 1) AND (1, 4)", "Null"},
  });
}

// These expressions pass parsing and typing, so the refusal comes from the evaluator itself.
TEST(EvaluatorSqlTest, RefusedKinds) {
  SqlEvaluation eval;
  struct Case {
    std::string_view expr;
    std::string_view prefix;  // of the outcome
  };
  const Case cases[] = {
      {"(SELECT 1)", "error: evaluation error: unsupported expression: ScalarSubquery("},
      {"1 IN (SELECT 1)", "error: evaluation error: unsupported expression: InSubquery {"},
      {"EXISTS (SELECT 1)", "error: evaluation error: unsupported expression: Exists {"},
      {"1 = ANY (SELECT 1)", "error: evaluation error: unsupported expression: Quantified {"},
  };
  for (const auto& c : cases) {
    const std::string got = eval.run(c.expr);
    // Matching the prefix alone keeps the test independent of how the subquery inside the node is
    // printed.
    EXPECT_TRUE(got.starts_with(c.prefix)) << c.expr << ": " << got;
  }
  // Pattern predicates evaluate here, unlike the subquery kinds.
  EXPECT_EQ(eval.run("'a' LIKE 'a'"), "Boolean(true)");
  // This refusal is an invalid operation, not an evaluation error, so eval_error cannot build the
  // expected text.
  EXPECT_EQ(eval.run("row_number() OVER ()"),
            "error: invalid operation: evaluate window function as scalar expression - window expressions must be "
            "evaluated by the Window operator");
}

// The resolved type, not the look of the text, decides how a number is read, and text that does
// not fit is an error, never a rounded or clamped value. "1.5" is refused as Integer, 1e39 as
// Float because the largest finite Float is about 3.4e38, and 1e400 as Double. A NULL literal
// evaluates to NULL even when its type is Integer.
TEST(EvaluatorTypedTest, LiteralsByResolvedType) {
  struct Case {
    TypedExpr expr;
    std::string want;
  };
  // Two message forms appear. A failed Integer, BigInt, Float or Double reports the kind and the
  // raw text, while a literal that does not suit its type reports the SQL type name and the
  // literal's debug form.
  const std::vector<Case> cases = {
      {number("2147483648", RT::Integer{}), eval_error("type mismatch: expected Integer, got 2147483648")},
      {number("-2147483648", RT::Integer{}), "Integer(-2147483648)"},
      {number("+7", RT::BigInt{}), "BigInt(7)"},
      {number("99999999999999999999", RT::BigInt{}), eval_error("type mismatch: expected BigInt, got 99999999999999999999")},
      {number("1e400", RT::Double{}), eval_error("type mismatch: expected Double, got 1e400")},
      {number("-", RT::BigInt{}), eval_error("type mismatch: expected BigInt, got -")},
      {number("", RT::Integer{}), eval_error("type mismatch: expected Integer, got ")},
      {number("1.5", RT::Integer{}), eval_error("type mismatch: expected Integer, got 1.5")},
      {number("0.1", RT::Float{}), "Float(0.1)"},
      {number("1e39", RT::Float{}), eval_error("type mismatch: expected Float, got 1e39")},
      {number("2.5e-3", RT::Double{}), "Double(0.0025)"},
      {number("inf", RT::Double{}), eval_error("type mismatch: expected Double, got inf")},
      {number("1.5", RT::Decimal{10, 2}),
       eval_error("type mismatch: expected DECIMAL(10,2), got Number(\"1.5\")")},
      {literal(ast::literal::String{"x"}, RT::Integer{}),
       eval_error("type mismatch: expected INTEGER, got String(\"x\")")},
      {literal(ast::literal::Null{}, RT::Integer{}), "Null"},
      {literal(ast::literal::Boolean{true}, RT::Text{}),
       eval_error("type mismatch: expected TEXT, got Boolean(true)")},
      {literal(ast::literal::Interval{"2 weeks"}, RT::Interval{}), "Interval { months: 0, days: 14, micros: 0 }"},
      {literal(ast::literal::Interval{"2 fortnights"}, RT::Interval{}),
       "error: " + parse_interval("2 fortnights").error().message()},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.expr), c.want) << c.expr.debug_text();
}

// A reference is resolved by its index, checked against the length of the row. The row here holds
// two values, so 2 is the first index out of range.
TEST(EvaluatorTypedTest, ColumnReferencesCopyFromTheRow) {
  const std::vector<SqlValue> row = {V::integer(7), V::array({V::text("x")})};
  EXPECT_EQ(run(column(0, RT::Integer{}), row), "Integer(7)");
  EXPECT_EQ(run(column(1, RT::array(RT::Text{})), row), "Array([Text(\"x\")])");
  EXPECT_EQ(run(column(2, RT::Integer{}), row), eval_error("invalid column reference: index 2"));
  // With the default empty row even index 0 is out of range, and the result is an error, not NULL.
  EXPECT_EQ(run(column(0, RT::Integer{})), eval_error("invalid column reference: index 0"));
}

TEST(EvaluatorTypedTest, ShapesSqlCannotSpell) {
  // IN () is FALSE, NOT IN () TRUE, even over NULL.
  auto in_list = [](TypedExpr v, std::vector<TypedExpr> list, bool negated) {
    return TypedExpr{typed_expr::InList{std::move(v), std::move(list), negated}, RT::Boolean{}, {}};
  };
  // An empty list makes no comparison, so the NULL operand has nothing to turn into NULL.
  EXPECT_EQ(run(in_list(null(), {}, false)), "Boolean(false)");
  EXPECT_EQ(run(in_list(null(), {}, true)), "Boolean(true)");
  // The operand is evaluated even when the list is empty, so its error wins over the FALSE that an
  // empty list would give.
  EXPECT_EQ(run(in_list(division_by_zero(), {}, false)), eval_error("division by zero"));
  // Comparisons of IN refuse kinds without an order between them.
  EXPECT_EQ(run(in_list(integer(1), {text("1")}, false)),
            eval_error("type mismatch: expected Comparable, got \"Integer\" vs \"Text\""));

  // A searched WHEN must be Boolean or NULL.
  typed_expr::Case searched;
  searched.branches.push_back(TypedCaseWhen{text("a"), integer(1)});
  // The declared result type does not help here: the value of the condition is checked when the
  // branch is tried.
  EXPECT_EQ(run(TypedExpr{searched, RT::Integer{}, {}}), eval_error("type mismatch: expected Boolean, got Text"));
  // The simple form compares with =, which refuses unordered kinds.
  typed_expr::Case simple;
  // Setting the operand turns each WHEN from a condition into a value to compare with it.
  simple.operand = integer(1);
  simple.branches.push_back(TypedCaseWhen{text("1"), integer(1)});
  EXPECT_EQ(run(TypedExpr{simple, RT::Integer{}, {}}),
            eval_error("type mismatch: expected Comparable, got \"Integer\" vs \"Text\""));

  // NOT over a non-Boolean.
  const TypedExpr not_one{typed_expr::UnaryOp{ast::UnaryOp::Not, integer(1)}, RT::Boolean{}, {}};
  // The node is declared Boolean, yet the operand's actual value is what gets checked.
  EXPECT_EQ(run(not_one), eval_error("type mismatch: expected Boolean, got Integer"));

  // A negated BETWEEN over operands that compare: NULL stays NULL.
  const TypedExpr between{typed_expr::Between{integer(2), null(), integer(3), true}, RT::Boolean{}, {}};
  // 2 >= NULL is NULL and 2 <= 3 is TRUE, so the AND is NULL, and negating NULL leaves NULL.
  EXPECT_EQ(run(between), "Null");
}

// Without the negate flag the value is returned unchecked, so Integer(3) passes through. With the
// flag it must be Boolean or NULL.
TEST(EvaluatorTypedTest, NegatePredicate) {
  EXPECT_EQ(render(negate_predicate(V::integer(3), false)), "Integer(3)");
  EXPECT_EQ(render(negate_predicate(V::boolean(true), true)), "Boolean(false)");
  EXPECT_EQ(render(negate_predicate(SqlValue{}, true)), "Null");
  EXPECT_EQ(render(negate_predicate(V::integer(3), true)), eval_error("type mismatch: expected Boolean, got Integer"));
}

TEST(EvaluatorTypedTest, AggregateAndWindowClausesAreRefused) {
  typed_expr::FunctionCall filtered;
  filtered.name = "count";
  // The argument would fail if evaluated, so getting the refusal instead shows that the clause is
  // checked before the arguments.
  filtered.args.push_back(division_by_zero());
  filtered.filter = boolean(true);
  const std::string aggregate =
      "error: invalid operation: evaluate aggregate clause as scalar expression - FILTER and aggregate ORDER BY "
      "must be evaluated by the Aggregate operator";
  EXPECT_EQ(run(TypedExpr{filtered, RT::BigInt{}, {}}), aggregate);

  typed_expr::FunctionCall ordered;
  ordered.name = "array_agg";
  // No filter is set here, so the ORDER BY alone must cause the refusal.
  ordered.order_by.push_back(SortExpr{integer(1)});
  EXPECT_EQ(run(TypedExpr{ordered, RT::array(RT::Integer{}), {}}), aggregate);

  // The window refusal comes first.
  typed_expr::FunctionCall windowed = filtered;
  // The copy still carries the filter, so both refusals apply and the operation name tells which
  // one was reported.
  windowed.over = TypedWindowSpec{};
  const auto refused = evaluate(TypedExpr{windowed, RT::BigInt{}, {}}, EvalContext{});
  ASSERT_FALSE(refused.has_value());
  const auto* op = refused.error().get_if<ExecutorError::InvalidOperation>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->operation, "evaluate window function as scalar expression");
}

// A call's numeric result takes the kind of the call's declared type, as
// nested results take their declared nested type.
TEST(EvaluatorSqlTest, CallResultsTakeTheirDeclaredType) {
  // The selected argument is converted after the choice is made: greatest(3, 2.5) picks the
  // Integer 3 and returns Double(3.0) because the call is typed Double. nullif(1, 2.0) stays
  // Integer, so its second argument does not widen the result.
  expect_sql({
      {"greatest(3, CAST(2.5 AS DOUBLE))", "Double(3.0)"},
      {"greatest(1, CAST(2.5 AS DOUBLE))", "Double(2.5)"},
      {"least(CAST(1 AS BIGINT), 2)", "BigInt(1)"},
      {"greatest(1, 2)", "Integer(2)"},
      {"coalesce(NULL, 1, 2.5)", "Double(1.0)"},
      {"ifnull(1, 2.5)", "Double(1.0)"},
      {"iif(TRUE, 1, 2.5)", "Double(1.0)"},
      {"coalesce(CAST(1 AS FLOAT), 2)", "Float(1.0)"},
      {"nullif(1, 2.0)", "Integer(1)"},
      {"coalesce(NULL, 'a')", "Text(\"a\")"},
  });
}

// NULL arguments leave a nested result's element, key, value or field
// type NULL, which no value is cast to: the values there pass as they are,
// and the concrete parts still take their declared types.
TEST(EvaluatorSqlTest, NestedResultsKeepValuesWhereTheirDeclaredTypeIsNull) {
  // The struct case with two fields shows both rules at once: field a has type NULL and keeps its
  // value, while the array in b is typed BigInt, so its Integer 1 becomes BigInt(1).
  expect_sql({
      {"array_value(NULL)", "Array([Null])"},
      {"list_value(NULL, NULL)", "Array([Null, Null])"},
      {"ARRAY[NULL]", "Array([Null])"},
      {"array_value(array_value(NULL), array_value(NULL))", "Array([Array([Null]), Array([Null])])"},
      {"array_value(array_value(), array_value(NULL))", "Array([Array([]), Array([Null])])"},
      {"struct_pack('a', NULL)", "Struct([(\"a\", Null)])"},
      {"struct_pack('a', NULL, 'b', array_value(1, CAST(2 AS BIGINT)))",
       "Struct([(\"a\", Null), (\"b\", Array([BigInt(1), BigInt(2)]))])"},
      {"array_value(struct_pack('a', NULL))", "Array([Struct([(\"a\", Null)])])"},
      {"map(array_value('k'), array_value(NULL))", "Map([(Text(\"k\"), Null)])"},
      // The declared type is an array of NULL; the replacement stays as given.
      {"array_replace(array_value(NULL), NULL, 5)", "Array([Integer(5)])"},
      // A NULL key array reaches the map function, which refuses it.
      {"map(array_value(NULL), array_value(1))", eval_error("invalid argument for MAP: map keys must not be NULL")},
      {"map(ARRAY[NULL], ARRAY[1])", eval_error("invalid argument for MAP: map keys must not be NULL")},
  });
}

// ---- the statement instant ----

TEST(EvaluatorStatementTimestampTest, NestedStatementsShareTheOuterInstant) {
  // A statement left open would make the outer guard a nested one that pushes nothing, so the test
  // stops here in that case.
  ASSERT_FALSE(context::statement_open());
  {
    auto outer = context::begin_statement();
    EXPECT_TRUE(outer.pushed());
    const std::int64_t t = context::current_statement_timestamp();
    {
      // The inner block ends the guard's life before the checks that follow, so they see the state
      // after its destructor has run.
      auto inner = context::begin_statement();
      EXPECT_FALSE(inner.pushed());
      EXPECT_EQ(context::current_statement_timestamp(), t);
    }
    // The inner guard popped nothing.
    EXPECT_TRUE(context::statement_open());
    EXPECT_EQ(context::current_statement_timestamp(), t);
  }
  EXPECT_FALSE(context::statement_open());
}

TEST(EvaluatorStatementTimestampTest, TheStackEmptiesWhenAStatementFails) {
  SqlEvaluation eval;
  // Typing happens before a statement is opened, so the failure inside the guard comes from
  // evaluation alone.
  const TypedExpr failing = eval.typed("1/0");
  // The error leaves as an ordinary return value, and the guard's destructor pops the statement on
  // the way out.
  auto statement = [&]() -> ExecutorResult<SqlValue> {
    auto guard = context::begin_statement();
    return evaluate(failing, EvalContext{{}, context::current_statement_timestamp()});
  };
  EXPECT_EQ(render(statement()), eval_error("division by zero"));
  EXPECT_FALSE(context::statement_open());

  // The same must hold when an exception unwinds the stack, where no return statement is reached.
  EXPECT_THROW(
      {
        auto guard = context::begin_statement();
        throw std::runtime_error("statement aborted");
      },
      std::runtime_error);
  EXPECT_FALSE(context::statement_open());
}

TEST(EvaluatorStatementTimestampTest, EachThreadHasItsOwnStack) {
  auto guard = context::begin_statement();
  // Both flags start with the opposite of the expected value, so the checks fail if the thread
  // does not set them.
  bool other_open = true;
  bool other_pushed = false;
  std::thread other([&] {
    other_open = context::statement_open();
    auto own = context::begin_statement();
    other_pushed = own.pushed();
  });
  // Joining first orders the thread's writes before the reads below; without it they would be a
  // data race.
  other.join();
  EXPECT_FALSE(other_open);
  EXPECT_TRUE(other_pushed);
  // The other thread's guard has been destroyed by now, and its pop must not have touched this
  // thread's stack.
  EXPECT_TRUE(context::statement_open());
}

TEST(EvaluatorStatementTimestampTest, AMovedGuardPopsOnce) {
  {
    auto first = context::begin_statement();
    // Moving hands over the duty to pop. Locals are destroyed in reverse order, so moved pops
    // first, and the destructor of first must then do nothing.
    auto moved = std::move(first);
    EXPECT_FALSE(first.pushed());  // NOLINT: inspecting the moved-from guard is the point
    EXPECT_TRUE(moved.pushed());
  }
  EXPECT_FALSE(context::statement_open());
}

}  // namespace
}  // namespace quivel_sql::evaluator
