/*
 * Checks how function calls are typed, by parsing SQL text, running the planner's type checker on
 * the parsed call and comparing the result with an expected string. One path compares the resolved
 * type or the full error message, after markers in the expected text are replaced with positions
 * read from the same parsed call. The other path renders the typed call as compact text and
 * compares that, along with the source spans. Both share a small harness that puts a second table
 * in scope beside the fixture's own.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sql/planner/type_checker.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
using typing::column_of;
using typing::Typing;

// w beside t: the argument types the call rules tell apart.
catalog::TableMetadata table_w() {
  // The column names differ from those the cases use from t (a, b, d, g, s, x), so a bare name in
  // a case stays unambiguous with both tables in scope. A new column here must keep to that. d208
  // has scale 8, above the floor of 6 in the avg rule, so avg(d208) shows the scale being kept
  // where avg(d) shows it being raised.
  return catalog::TableMetadata::create(
      "w", {column_of("ts", RT::Timestamp{}), column_of("bi", RT::BigInt{}), column_of("fl", RT::Float{}),
            column_of("p", RT::Boolean{}), column_of("js", RT::Json{}), column_of("d208", RT::Decimal{20, 8}),
            column_of("v3", RT::Vector{3, ast::VectorMetric::L2})});
}

std::string location(const ast::Span& span) {
  return "line " + std::to_string(span.start.line) + ", column " + std::to_string(span.start.column);
}

// Edits text in place. The marker must not be empty, since find would then match at each position
// and the loop would not end.
void replace_all(std::string& text, std::string_view marker, const std::string& with) {
  // The next search starts after the inserted text, so a replacement that happened to contain the
  // marker is not expanded again.
  for (auto pos = text.find(marker); pos != std::string::npos; pos = text.find(marker, pos + with.size())) {
    text.replace(pos, marker.size(), with);
  }
}

// `text` with the markers replaced by where the parser put parts of the
// call `item`: {at} the call, {argN} its N-th argument, {filter} its FILTER
// predicate. Whole-operator spans are the parser's choice, so they are read
// from the parsed call, never counted by hand.
std::string place(std::string text, const ast::Expr& item) {
  // This runs for an item of any kind, while the argument and filter markers below need a parsed
  // call. A marker that finds no counterpart stays in the text, so the comparison fails with the
  // marker visible.
  replace_all(text, "{at}", location(item.span));
  if (const auto* call = std::get_if<ast::expr_kind::FunctionCall>(&item.kind)) {
    for (std::size_t i = 0; i < call->args.size(); ++i) {
      replace_all(text, "{arg" + std::to_string(i) + "}", location(call->args[i].span));
    }
    // The filter is an optional that holds a pointer-like node, hence the two dereferences before
    // the span.
    if (call->filter) replace_all(text, "{filter}", location((*call->filter)->span));
  }
  return text;
}

// Puts the expression in a one-line SELECT over t and hands back the first select item. The prefix
// is seven characters long, which is what the positions written out by hand in some cases rely on:
// changing it shifts those columns.
ast::Expr parsed_item(std::string_view expr) {
  auto items = typing::select_items("SELECT " + std::string(expr) + " FROM t");
  // With no items to return, a bare NULL literal stands in, so front() is not called on an empty
  // list. The case then fails in its comparison, or at the check that the item is a call, and the
  // run is not brought down.
  if (items.empty()) return ast::Expr{ast::expr_kind::Literal{ast::literal::Null{}}, {}};
  return std::move(items.front());
}

// The type, or the full message; an F001 message carries no position, so
// its position is appended after " @ ".
std::string outcome(const PlannerResult<TypedExpr>& r) {
  // Success and failure both come back as one string, which lets a single table of cases mix types
  // such as "BIGINT" with error messages.
  if (r) return r->resolved_type.to_string();
  std::string text = r.error().message();
  // The appended position has the same wording as location(), so an expected F001 text can use the
  // same markers as messages that carry their position inside.
  if (r.error().get_if<PlannerError::UnsupportedFeature>() != nullptr) {
    const auto pos = r.error().position();
    text += " @ line " + std::to_string(pos->line) + ", column " + std::to_string(pos->column);
  }
  return text;
}

// The position defaults to the whole call, which is where a wrong argument count is reported. A
// wrong argument type is reported at the argument, so those cases pass "{arg0}" or "{arg1}", and a
// FILTER predicate of the wrong type passes "{filter}". The two type descriptions are matched word
// for word, including forms such as "1 arguments".
std::string t001(std::string_view expected, std::string_view found, std::string_view at = "{at}") {
  return "error[QUIVEL-T001]: type mismatch at " + std::string(at) + ": expected " + std::string(expected) +
         ", found " + std::string(found);
}

// These messages have no position, so a case that expects one proves which rule fired but not
// where the error points.
std::string t007(std::string_view message) { return "error[QUIVEL-T007]: invalid expression: " + std::string(message); }

// The part from " @ " on is not in the checker's message: outcome() adds it, and the separator
// here has to match the one there.
std::string f001(std::string_view feature, std::string_view at = "{at}") {
  return "error[QUIVEL-F001]: feature '" + std::string(feature) + "' is not supported in this version. Expected in future @ " +
         std::string(at);
}

// The table name is fixed as 't': an unknown bare column is reported against t even though w is in
// scope as well. The position has no default because it is that of the column reference, not of
// the call.
std::string c003(std::string_view column, std::string_view at) {
  return "error[QUIVEL-C003]: column '" + std::string(column) + "' not found in table 't' at " + std::string(at);
}

// "grouping(a, a, ...)" with n arguments.
std::string grouping_of(std::size_t n, bool distinct = false) {
  // Repeats one valid column, so the number of arguments is the one thing that varies.
  // grouping_of(3) gives "grouping(a, a, a)". The cases use it on both sides of the limit: 63
  // arguments type as BIGINT and 64 are refused.
  std::string text = distinct ? "grouping(DISTINCT " : "grouping(";
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "a" : ", a";
  return text + ")";
}

// Holds the checker and the tables in scope for a run of cases. The helpers build one and reuse it
// for their whole table, so typing one call must not depend on what an earlier call left behind.
struct Calls {
  Typing t;
  // w goes after the scopes the fixture already has, so t keeps its place at the front.
  Calls() { t.scopes.push_back(ScopedTable::create(table_w(), 6)); }

  // Takes the item as const and builds a new ScopeContext from the same scopes and planner each
  // time. The caller can therefore still read spans from the item after typing it, which place()
  // and the span checks need.
  PlannerResult<TypedExpr> type(const ast::Expr& item) {
    return t.checker.infer_type_with_scope(item, ScopeContext{t.scopes, t.planner});
  }
};

// One row of a table: a call, and the text that outcome() must give for it.
struct Case {
  // The select item alone, with no SELECT or FROM; parsed_item() adds those.
  std::string expr;
  std::string expected;  // a type's to_string() or a message with markers
};

// Types each expression and compares in one pass. The same parsed item goes to the checker and to
// place(), so the positions on both sides come from one parse. EXPECT is used so that a wrong row
// is reported with its SQL and the rows after it still run.
void expect_outcomes(const std::vector<Case>& cases) {
  Calls calls;
  for (const auto& c : cases) {
    const auto item = parsed_item(c.expr);
    EXPECT_EQ(outcome(calls.type(item)), place(c.expected, item)) << c.expr;
  }
}

// Every failure that call typing and the aggregate and scalar call checks
// raise themselves, each reached from SQL text.
TEST(FunctionCallTypingTest, EveryFailureFromSql) {
  // Grouped by the stage that raises the error: clause shape, named aggregates, GROUPING, then
  // scalar functions. Quoted names show how each message spells the function. The FILTER check
  // prints the folded name, so "UPPER"(s) is reported as 'upper'; the unsupported OVER check and
  // the scalar checks print it as written, so "Foo" stays 'Foo' and "UPPER"(*) stays 'UPPER'. A
  // star leaves the argument list empty, which is why array_agg(*) reports "0 arguments".
  expect_outcomes({
      // Clauses of the call.
      {"count(*) FILTER (WHERE a > 0) OVER ()", f001("FILTER on a window function call")},
      {"upper(s) FILTER (WHERE true)", t007("FILTER (WHERE ...) is only valid for aggregate functions, not 'upper'")},
      {"\"UPPER\"(s) FILTER (WHERE true)",
       t007("FILTER (WHERE ...) is only valid for aggregate functions, not 'upper'")},
      {"sum(a) FILTER (WHERE a IN (SELECT 1))", f001("subquery in aggregate FILTER", "{filter}")},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a) OVER ()", t007("WITHIN GROUP cannot be combined with OVER")},
      {"sum(a ORDER BY b) OVER ()", t007("aggregate ORDER BY cannot be combined with OVER")},
      {"sum(a) WITHIN GROUP (ORDER BY a)",
       t007("WITHIN GROUP is only valid for ordered-set aggregate functions, not 'sum'")},
      {"upper(s) WITHIN GROUP (ORDER BY a)",
       t007("WITHIN GROUP is only valid for ordered-set aggregate functions, not 'upper'")},
      {"percentile_disc(DISTINCT 0.5) WITHIN GROUP (ORDER BY a)", t007("DISTINCT is not supported with WITHIN GROUP")},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY (SELECT 1))", f001("subquery in aggregate ORDER BY")},
      {"string_agg(s, ',' ORDER BY (SELECT 1))", f001("subquery in aggregate ORDER BY")},
      {"upper(s ORDER BY a)", t007("ORDER BY in the argument list is only valid for aggregate functions, not 'upper'")},
      {"mode(a ORDER BY a)", t007("ORDER BY in the argument list is only valid for aggregate functions, not 'mode'")},
      {"percentile_cont(0.5)", t007("WITHIN GROUP (ORDER BY ...) is required for PERCENTILE_CONT")},
      {"\"Percentile_Disc\"(0.5)", t007("WITHIN GROUP (ORDER BY ...) is required for PERCENTILE_DISC")},
      {"string_agg(s, ',' ORDER BY count(*))", t007("aggregate functions are not allowed in aggregate ORDER BY")},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a + sum(b))",
       t007("aggregate functions are not allowed in aggregate ORDER BY")},
      {"string_agg(s, ',' ORDER BY row_number() OVER ())", t007("window functions are not allowed in aggregate ORDER BY")},
      {"sum(a) FILTER (WHERE count(*) > 1)", t007("aggregate functions are not allowed in FILTER")},
      {"sum(a) FILTER (WHERE row_number() OVER () > 1)", t007("window functions are not allowed in FILTER")},
      {"sum(a) FILTER (WHERE a)", t001("BOOLEAN FILTER predicate", "Integer", "{filter}")},
      {"count(*) FILTER (WHERE a + 1)", t001("BOOLEAN FILTER predicate", "Integer", "{filter}")},
      {"sum(a) FILTER (WHERE s)", t001("BOOLEAN FILTER predicate", "Text", "{filter}")},
      {"count(DISTINCT a ORDER BY b)",
       t007("in an aggregate with DISTINCT, ORDER BY expressions must appear in the argument list")},
      {"mode(a) WITHIN GROUP (ORDER BY a)",
       t007("MODE requires no arguments and exactly one WITHIN GROUP sort expression")},
      {"mode() WITHIN GROUP (ORDER BY a, b)",
       t007("MODE requires no arguments and exactly one WITHIN GROUP sort expression")},
      {"row_number(1) OVER ()", t007("ROW_NUMBER() window function takes no arguments")},
      {"rank(*) OVER ()", t007("RANK() window function takes no arguments")},
      {"rank(DISTINCT a) OVER ()", t007("RANK() window function takes no arguments")},
      {"\"Dense_Rank\"(a) OVER ()", t007("DENSE_RANK() window function takes no arguments")},
      {"foo(a) OVER ()", f001("function 'foo' with OVER")},
      {"\"Foo\"(a) OVER ()", f001("function 'Foo' with OVER")},
      {"sum(a) OVER w", t007("named window 'w' was not resolved in its query block")},

      // Named aggregates.
      {"sum(*)", t001("numeric argument", "COUNT(*) style")},
      {"total(*)", t001("numeric argument", "COUNT(*) style")},
      {"string_agg(*)", t001("text argument", "COUNT(*) style")},
      {"group_concat(*)", t001("text argument", "COUNT(*) style")},
      {"sum(a, b)", t001("1 argument", "2 arguments")},
      {"sum()", t001("1 argument", "0 arguments")},
      {"total(a, b)", t001("1 argument", "2 arguments")},
      {"count()", t001("1 argument", "0 arguments")},
      {"count(a, b)", t001("1 argument", "2 arguments")},
      {"array_agg(a, b)", t001("1 argument", "2 arguments")},
      {"array_agg(*)", t001("1 argument", "0 arguments")},
      {"json_group_array(a, b)", t001("1 argument", "2 arguments")},
      {"json_group_array(*)", t001("1 argument", "0 arguments")},
      {"string_agg(s)", t001("2 arguments", "1 arguments")},
      {"group_concat()", t001("1 or 2 arguments", "0 arguments")},
      {"group_concat(s, s, s)", t001("1 or 2 arguments", "3 arguments")},
      {"sum('a')", t001("numeric", "Text", "{arg0}")},
      {"sum(ts)", t001("numeric", "Timestamp", "{arg0}")},
      {"total(s)", t001("numeric", "Text", "{arg0}")},
      {"string_agg(1, ',')", t001("Text", "Integer", "{arg0}")},
      {"string_agg(s, 1)", t001("Text", "Integer", "{arg1}")},
      {"group_concat(a)", t001("Text", "Integer", "{arg0}")},
      {"group_concat(s, bi)", t001("Text", "BigInt", "{arg1}")},
      {"total(DISTINCT a)", f001("TOTAL(DISTINCT ...)")},

      // GROUPING.
      {"grouping(DISTINCT a)", t007("GROUPING does not support DISTINCT or *")},
      {"grouping(*)", t007("GROUPING does not support DISTINCT or *")},
      {"grouping()", t007("GROUPING requires at least one argument")},
      {"grouping_id()", t007("GROUPING requires at least one argument")},
      {grouping_of(64), t007("GROUPING accepts at most 63 arguments")},

      // Scalar functions.
      {"no_such_fn(1)", f001("function 'no_such_fn'")},
      {"upper(DISTINCT s)", t007("scalar function 'upper' does not support DISTINCT or *")},
      {"\"UPPER\"(*)", t007("scalar function 'UPPER' does not support DISTINCT or *")},
      {"now(1, 2)", t007("function 'now' expects 0..=1 argument(s), got 2")},
      {"concat_ws()", t007("function 'concat_ws' expects 1 or more argument(s), got 0")},
      {"upper(a)", t001("Text", "Integer", "{arg0}")},
  });
}

// Calls the parser never builds, made by editing a parsed call.
TEST(FunctionCallTypingTest, ShapesOnlyAHandBuiltCallHas) {
  // Each row starts from SQL that does parse and then changes the tree, so spans and the untouched
  // fields are those of a real call.
  struct Row {
    // Labels the row in failure output, because the SQL text no longer describes the call once it
    // has been edited.
    std::string name;
    std::string text;
    // Changes the parsed call in place, before it is typed.
    std::function<void(ast::expr_kind::FunctionCall&)> edit;
    std::string expected;
  };
  // array_agg(a) with a star expects "1 argument" and finds "1 arguments": the count is right, so
  // the star alone causes the refusal. In the row that clears the arguments, count(DISTINCT ...
  // ORDER BY a) has nothing left for the sort key to match, and the T007 shows that the DISTINCT
  // sort rule runs before count looks at its number of arguments.
  const std::vector<Row> rows = {
      {"an argument beside COUNT(*)", "count(a)", [](auto& c) { c.star = true; },
       t001("no arguments with COUNT(*)", "1 arguments")},
      {"COUNT(DISTINCT *)", "count(*)", [](auto& c) { c.distinct = true; }, f001("COUNT(DISTINCT *)")},
      // The star is looked at before DISTINCT and the count.
      {"sum with a star beside arguments", "sum(a, b)", [](auto& c) { c.star = true; },
       t001("numeric argument", "COUNT(*) style")},
      {"TOTAL(DISTINCT *)", "total(*)", [](auto& c) { c.distinct = true; },
       t001("numeric argument", "COUNT(*) style")},
      {"string_agg with a star beside an argument", "string_agg(s)", [](auto& c) { c.star = true; },
       t001("text argument", "COUNT(*) style")},
      {"array_agg with a star beside an argument", "array_agg(a)", [](auto& c) { c.star = true; },
       t001("1 argument", "1 arguments")},
      {"DISTINCT, no argument, a sort list", "count(DISTINCT a ORDER BY a)", [](auto& c) { c.args.clear(); },
       t007("in an aggregate with DISTINCT, ORDER BY expressions must appear in the argument list")},
      {"argument-list ORDER BY beside WITHIN GROUP", "percentile_disc(0.5) WITHIN GROUP (ORDER BY a)",
       [](auto& c) { c.order_by = c.within_group; },
       t007("ORDER BY in the argument list is only valid for aggregate functions, not 'percentile_disc'")},
      {"the same with FILTER", "percentile_disc(0.5) WITHIN GROUP (ORDER BY a) FILTER (WHERE true)",
       [](auto& c) { c.order_by = c.within_group; },
       t007("ORDER BY in the argument list is only valid for aggregate functions, not 'percentile_disc'")},
      {"the DISTINCT check before it", "percentile_disc(0.5) WITHIN GROUP (ORDER BY a)",
       [](auto& c) {
         // Copying the list leaves both sort lists filled. The rows above show that this alone is
         // refused as a misplaced ORDER BY; with DISTINCT set too, the DISTINCT message wins.
         c.order_by = c.within_group;
         c.distinct = true;
       },
       t007("DISTINCT is not supported with WITHIN GROUP")},
  };
  Calls calls;
  for (const auto& row : rows) {
    // Not const, unlike in expect_outcomes(), because the edit writes through the pointer taken
    // from this item.
    auto item = parsed_item(row.text);
    auto* call = std::get_if<ast::expr_kind::FunctionCall>(&item.kind);
    // ASSERT ends the test here, since the edit below dereferences the pointer.
    ASSERT_NE(call, nullptr) << row.name;
    row.edit(*call);
    // place() sees the edited call, so a marker for an argument that the edit removed would stay
    // unreplaced. The rows here need no more than {at}.
    EXPECT_EQ(outcome(calls.type(item)), place(row.expected, item)) << row.name;
  }
}

// Where a call has two faults, the one checked first is reported.
TEST(FunctionCallTypingTest, ChecksRunInTheirOrder) {
  // Many rows pair two faults, and the expected message shows which check runs first. sum(nope)
  // with a subquery in FILTER reports the subquery, so clause shape is settled before the unknown
  // column is looked up. ntile(nope, 2) reports the argument count, yet row_number(nope) reports
  // the column, because the ranking rule waits until arguments are typed. Columns written as
  // numbers are counted in the full SELECT text: in "SELECT sum(a ORDER BY nope2)" the name nope2
  // starts at column 23. Reordering checks in the checker changes these messages.
  expect_outcomes({
      // The clause shape comes before anything is typed.
      {"upper(s) FILTER (WHERE true) OVER ()", f001("FILTER on a window function call")},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FILTER (WHERE true) OVER ()",
       f001("FILTER on a window function call")},
      {"sum(a ORDER BY b) FILTER (WHERE true) OVER ()", f001("FILTER on a window function call")},
      {"upper(s) FILTER (WHERE a IN (SELECT 1))",
       t007("FILTER (WHERE ...) is only valid for aggregate functions, not 'upper'")},
      {"grouping(a) FILTER (WHERE true)",
       t007("FILTER (WHERE ...) is only valid for aggregate functions, not 'grouping'")},
      {"upper(s ORDER BY a) FILTER (WHERE true)",
       t007("FILTER (WHERE ...) is only valid for aggregate functions, not 'upper'")},
      {"sum(s) FILTER (WHERE EXISTS (SELECT 1))", f001("subquery in aggregate FILTER", "{filter}")},
      {"sum(nope) FILTER (WHERE a IN (SELECT 1))", f001("subquery in aggregate FILTER", "{filter}")},
      {"sum(a) WITHIN GROUP (ORDER BY a) FILTER (WHERE true)",
       t007("WITHIN GROUP is only valid for ordered-set aggregate functions, not 'sum'")},
      {"sum(a ORDER BY (SELECT 1)) FILTER (WHERE true)", f001("subquery in aggregate ORDER BY")},
      {"percentile_cont(0.5) FILTER (WHERE true)", t007("WITHIN GROUP (ORDER BY ...) is required for PERCENTILE_CONT")},
      {"upper(s) WITHIN GROUP (ORDER BY a) OVER ()", t007("WITHIN GROUP cannot be combined with OVER")},
      {"mode() WITHIN GROUP (ORDER BY a) OVER ()", t007("WITHIN GROUP cannot be combined with OVER")},
      {"upper(s ORDER BY a) OVER ()", t007("aggregate ORDER BY cannot be combined with OVER")},
      {"sum(DISTINCT a) WITHIN GROUP (ORDER BY a)",
       t007("WITHIN GROUP is only valid for ordered-set aggregate functions, not 'sum'")},
      {"mode(DISTINCT a) WITHIN GROUP (ORDER BY a)", t007("DISTINCT is not supported with WITHIN GROUP")},
      {"percentile_disc(DISTINCT 0.5) WITHIN GROUP (ORDER BY (SELECT 1))",
       t007("DISTINCT is not supported with WITHIN GROUP")},
      {"percentile_cont(0.5 ORDER BY a)",
       t007("ORDER BY in the argument list is only valid for aggregate functions, not 'percentile_cont'")},
      {"upper(s ORDER BY (SELECT 1))",
       t007("ORDER BY in the argument list is only valid for aggregate functions, not 'upper'")},
      {"percentile_cont(0.5) OVER ()", t007("WITHIN GROUP (ORDER BY ...) is required for PERCENTILE_CONT")},

      // Window arity before any argument is typed.
      {"ntile() OVER ()", t007("NTILE() window function takes one argument")},
      {"ntile(nope, 2) OVER ()", t007("NTILE() window function takes one argument")},
      {"nth_value(nope) OVER ()", t007("NTH_VALUE() window function takes two arguments")},
      {"cume_dist(nope) OVER ()", t007("CUME_DIST() window function takes no arguments")},
      {"first_value(DISTINCT nope) OVER ()", t007("FIRST_VALUE() window function does not support DISTINCT")},
      {"lag(DISTINCT nope) OVER ()", t007("LAG() window function does not accept DISTINCT")},
      {"lag(nope, 1, 2, 3) OVER ()", t007("LAG() window function expects 1 to 3 arguments")},
      {"ntile(2.5) OVER (ORDER BY x)", t001("positive INTEGER NTILE argument", "Double", "{arg0}")},
      // The ranking rule comes after the arguments are typed.
      {"row_number(nope) OVER ()", c003("nope", "{arg0}")},

      // Arguments left to right, then the sort list, FILTER, DISTINCT, result.
      {"concat(nope1, nope2)", c003("nope1", "{arg0}")},
      {"string_agg(nope1, ',' ORDER BY nope2)", c003("nope1", "{arg0}")},
      {"sum(a ORDER BY nope2) FILTER (WHERE nope3)", c003("nope2", "line 1, column 23")},
      {"count(DISTINCT a ORDER BY b) FILTER (WHERE a)", t001("BOOLEAN FILTER predicate", "Integer", "{filter}")},
      {"sum(DISTINCT s ORDER BY a)",
       t007("in an aggregate with DISTINCT, ORDER BY expressions must appear in the argument list")},
      {"percentile_disc(1.5) WITHIN GROUP (ORDER BY a, b)",
       t007("PERCENTILE_DISC fraction must be between 0 and 1")},
      // The result rule before the window specification.
      {"sum(s) OVER w", t001("numeric", "Text", "{arg0}")},
      {"row_number() OVER w", t007("named window 'w' was not resolved in its query block")},
      {"sum(a) OVER (PARTITION BY nope)", c003("nope", "line 1, column 34")},
      {"sum(a) OVER (ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
       t007("explicit ROWS/RANGE window frames require ORDER BY for deterministic evaluation")},
      {"row_number() OVER (ORDER BY a ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
       t007("explicit window frames are only supported for aggregate functions and FIRST_VALUE/LAST_VALUE/NTH_VALUE, "
            "not ROW_NUMBER()")},

      // Not window functions, not aggregates.
      {"lag(a)", f001("function 'lag'")},
      {"row_number()", f001("function 'row_number'")},
      {"grouping(a) OVER ()", f001("function 'grouping' with OVER")},
      {"upper(s) OVER ()", f001("function 'upper' with OVER")},
      {"abs(a) OVER ()", f001("function 'abs' with OVER")},

      // Named aggregates: star, DISTINCT, count, types.
      {"total(DISTINCT s)", f001("TOTAL(DISTINCT ...)")},
      {"count(DISTINCT a, b)", t001("1 argument", "2 arguments")},
      {"string_agg(1, 2)", t001("Text", "Integer", "{arg0}")},
      {"group_concat(a, s, s)", t001("1 or 2 arguments", "3 arguments")},
      {"sum(s, s)", t001("1 argument", "2 arguments")},
      {grouping_of(64, true), t007("GROUPING does not support DISTINCT or *")},

      // Scalar calls: lookup, DISTINCT and star, arity, check.
      {"no_such_fn(DISTINCT 1)", f001("function 'no_such_fn'")},
      {"\"No_Such_Fn\"(1)", f001("function 'No_Such_Fn'")},
      {"\"NOW\"(1, 2)", t007("function 'NOW' expects 0..=1 argument(s), got 2")},
      {"upper(DISTINCT a)", t007("scalar function 'upper' does not support DISTINCT or *")},
      {"abs(s, s)", t007("function 'abs' expects 1 argument(s), got 2")},
      {"abs(s)", t001("Numeric", "Text", "{arg0}")},
  });
}

// Calls that must type without error, compared by the name of their result type. Each row is a
// single string, so a call that fails shows its error message in place of the type.
TEST(FunctionCallTypingTest, ResultTypes) {
  // With d as DECIMAL(10,2), avg gives scale max(2, 6) = 6, and with d208 as DECIMAL(20,8) it
  // gives max(8, 6) = 8. sum widens: INTEGER becomes BIGINT and DECIMAL(10,2) becomes
  // DECIMAL(20,2), while min, max and mode keep the type of their input. An untyped NULL is
  // accepted by sum, total and avg and gives DOUBLE. ntile(0) has a type as well, so typing looks
  // at the type of that argument and does not reject a literal zero.
  expect_outcomes({
      {"count(*)", "BIGINT"},
      {"count(a)", "BIGINT"},
      {"count(DISTINCT s)", "BIGINT"},
      {"sum(a)", "BIGINT"},
      {"sum(bi)", "BIGINT"},
      {"sum(d)", "DECIMAL(20,2)"},
      {"sum(x)", "DOUBLE"},
      {"sum(fl)", "DOUBLE"},
      {"sum(NULL)", "DOUBLE"},
      {"sum(DISTINCT a)", "BIGINT"},
      {"total(a)", "DOUBLE"},
      {"total(d)", "DOUBLE"},
      {"total(NULL)", "DOUBLE"},
      {"string_agg(s, ',')", "TEXT"},
      {"string_agg(DISTINCT s, ',')", "TEXT"},
      {"string_agg(NULL, NULL)", "TEXT"},
      {"group_concat(s)", "TEXT"},
      {"group_concat(s, '-')", "TEXT"},
      {"array_agg(a)", "ARRAY<INTEGER>"},
      {"array_agg(s)", "ARRAY<TEXT>"},
      {"json_group_array(a)", "TEXT"},
      {"jsonb_agg(a)", "JSON"},
      {"json_group_object(s, a)", "TEXT"},
      {"jsonb_object_agg(s, a)", "JSON"},
      {"min(s)", "TEXT"},
      {"max(d)", "DECIMAL(10,2)"},
      {"corr(a, x)", "DOUBLE"},
      {"mode(a)", "INTEGER"},
      {"grouping(a)", "BIGINT"},
      {"grouping_id(a, b)", "BIGINT"},
      {grouping_of(63), "BIGINT"},

      // avg over DECIMAL(p,s) is DECIMAL(38, max(s,6)); over the other
      // numeric types it is DOUBLE.
      {"avg(d)", "DECIMAL(38,6)"},
      {"avg(d208)", "DECIMAL(38,8)"},
      {"avg(DISTINCT d)", "DECIMAL(38,6)"},
      {"avg(a)", "DOUBLE"},
      {"avg(DISTINCT a)", "DOUBLE"},
      {"avg(bi)", "DOUBLE"},
      {"avg(x)", "DOUBLE"},
      {"avg(NULL)", "DOUBLE"},
      {"avg(d) OVER ()", "DECIMAL(38,6)"},
      {"avg(a) OVER (PARTITION BY g)", "DOUBLE"},
      // percentile_cont is DOUBLE; percentile_disc keeps its key's type.
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a)", "DOUBLE"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY d)", "DOUBLE"},
      {"percentile_cont(0.25) WITHIN GROUP (ORDER BY x DESC)", "DOUBLE"},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a)", "INTEGER"},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY d)", "DECIMAL(10,2)"},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY ts)", "TIMESTAMP"},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY s)", "TEXT"},

      {"mode() WITHIN GROUP (ORDER BY s)", "TEXT"},
      {"mode() WITHIN GROUP (ORDER BY d DESC)", "DECIMAL(10,2)"},

      // FILTER: Boolean or NULL.
      {"count(*) FILTER (WHERE a > 0)", "BIGINT"},
      {"sum(a) FILTER (WHERE NULL)", "BIGINT"},
      {"sum(a) FILTER (WHERE p)", "BIGINT"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FILTER (WHERE p)", "DOUBLE"},
      {"string_agg(s, ',' ORDER BY a) FILTER (WHERE p)", "TEXT"},

      // DISTINCT with a sort list: sort keys among the arguments, wherever
      // they stand in the text.
      {"count(DISTINCT a ORDER BY a)", "BIGINT"},
      {"count(DISTINCT a ORDER BY t.a DESC)", "BIGINT"},
      {"count(DISTINCT a + 1 ORDER BY a + 1)", "BIGINT"},
      {"string_agg(DISTINCT s, ',' ORDER BY ',')", "TEXT"},
      {"string_agg(DISTINCT s, ',' ORDER BY s DESC)", "TEXT"},

      // Window calls.
      {"row_number() OVER ()", "BIGINT"},
      {"rank() OVER (ORDER BY a)", "BIGINT"},
      {"dense_rank() OVER (PARTITION BY g ORDER BY a)", "BIGINT"},
      {"percent_rank() OVER (ORDER BY a)", "DOUBLE"},
      {"cume_dist() OVER (ORDER BY a)", "DOUBLE"},
      {"ntile(4) OVER (ORDER BY a)", "BIGINT"},
      {"ntile(NULL) OVER ()", "BIGINT"},
      {"ntile(0) OVER ()", "BIGINT"},
      {"first_value(s) OVER (ORDER BY a)", "TEXT"},
      {"last_value(d) OVER ()", "DECIMAL(10,2)"},
      {"nth_value(ts, 2) OVER ()", "TIMESTAMP"},
      {"lag(s) OVER ()", "TEXT"},
      {"lead(s, 2) OVER (ORDER BY a)", "TEXT"},
      {"\"SUM\"(a) OVER (PARTITION BY g)", "BIGINT"},
      {"count(*) OVER ()", "BIGINT"},
      {"max(s) OVER (ORDER BY a)", "TEXT"},
      {"corr(a, x) OVER ()", "DOUBLE"},
      {"sum(a) OVER (ORDER BY a ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)", "BIGINT"},
      // The frame check matches the folded name.
      {"\"First_Value\"(a) OVER (ORDER BY a ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)", "INTEGER"},

      // Scalar calls.
      {"ABS(-3)", "INTEGER"},
      {"abs(x)", "DOUBLE"},
      {"\"Abs\"(bi)", "BIGINT"},
      {"upper(s)", "TEXT"},
      {"length(s)", "INTEGER"},
      {"now()", "TIMESTAMP"},
      {"concat_ws(',', s)", "TEXT"},
  });
}

// A typed expression in a few characters: a column by name, a literal by
// its text, a cast as CAST(inner AS TYPE), an operator in parentheses.
std::string shape(const TypedExpr& e) {
  // The column name is printed without its table, so t.a and a look the same in the result.
  if (const auto* c = std::get_if<typed_expr::ColumnRef>(&e.kind)) return c->column;
  // Numbers print the text stored in the literal, so 0.25 is not reformatted. Strings get quotes,
  // which keeps the literal 'a' apart from the column a. A literal of another kind matches none of
  // these tests and falls through to the last return.
  if (const auto* l = std::get_if<typed_expr::Literal>(&e.kind)) {
    if (const auto* n = std::get_if<ast::literal::Number>(&l->value)) return n->value;
    if (const auto* s = std::get_if<ast::literal::String>(&l->value)) return "'" + s->value + "'";
    if (const auto* b = std::get_if<ast::literal::Boolean>(&l->value)) return b->value ? "true" : "false";
    if (std::holds_alternative<ast::literal::Null>(l->value)) return "NULL";
  }
  // Recursion shows what was wrapped as well as the target, for example CAST(a AS DOUBLE).
  if (const auto* c = std::get_if<typed_expr::Cast>(&e.kind)) {
    return "CAST(" + shape(*c->expr) + " AS " + c->target_type.to_string() + ")";
  }
  // The operator appears under its enum name, so a > 0 prints as (a Gt 0).
  if (const auto* b = std::get_if<typed_expr::BinaryOp>(&e.kind)) {
    return "(" + shape(*b->left) + " " + std::string(ast::enum_name(b->op)) + " " + shape(*b->right) + ")";
  }
  // A nested call shows its name and arguments and nothing else: DISTINCT, star, sort list, FILTER
  // and OVER are left out. count(*) inside a PARTITION BY therefore prints as count(). Use
  // describe() where those parts matter.
  if (const auto* f = std::get_if<typed_expr::FunctionCall>(&e.kind)) {
    std::string out = f->name + "(";
    for (std::size_t i = 0; i < f->args.size(); ++i) out += (i > 0 ? ", " : "") + shape(f->args[i]);
    return out + ")";
  }
  // Other kinds are printed as debug text in angle brackets, so an unexpected node shows up in the
  // failure output.
  return "<" + e.debug_text() + ">";
}

// Writes out direction and null placement for each item, even where the SQL left them to their
// defaults, so the defaults themselves are tested: ORDER BY a gives [a ASC NULLS LAST]. An empty
// list gives [].
std::string sort_list(const std::vector<SortExpr>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += shape(items[i].expr) + (items[i].asc ? " ASC" : " DESC") +
           (items[i].nulls_first ? " NULLS FIRST" : " NULLS LAST");
  }
  return out + "]";
}

// Adds no brackets of its own; the caller supplies them, and an empty list gives an empty string,
// as in count().
std::string expr_list(const std::vector<TypedExpr>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + shape(items[i]);
  return out;
}

// Joins the two bounds with TO, where SQL has AND, so expected strings must follow this form: ROWS
// 1 PRECEDING TO CURRENT ROW.
std::string frame_text(const ast::WindowFrame& f) {
  const auto bound = [](const ast::WindowFrameBound& b) {
    // The visitor names std::string as its return type because std::visit needs one type for all
    // alternatives, and some branches return a string literal while others build a string.
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          // if constexpr drops the branches that do not apply, so v.value is compiled just for the
          // bounds that carry a number. A new kind of bound needs its own branch in this chain.
          if constexpr (std::is_same_v<V, ast::frame_bound::UnboundedPreceding>) return "UNBOUNDED PRECEDING";
          if constexpr (std::is_same_v<V, ast::frame_bound::Preceding>) return std::to_string(v.value) + " PRECEDING";
          if constexpr (std::is_same_v<V, ast::frame_bound::CurrentRow>) return "CURRENT ROW";
          if constexpr (std::is_same_v<V, ast::frame_bound::Following>) return std::to_string(v.value) + " FOLLOWING";
          if constexpr (std::is_same_v<V, ast::frame_bound::UnboundedFollowing>) return "UNBOUNDED FOLLOWING";
        },
        b);
  };
  return std::string(f.units == ast::WindowFrameUnits::Rows ? "ROWS " : "RANGE ") + bound(f.start_bound) + " TO " +
         bound(f.end_bound);
}

// A typed call with every field the later stages read.
std::string describe(const TypedExpr& e) {
  // Builds the text in a fixed order: name and arguments, distinct, star, order, filter, over,
  // then the result type after a colon. A part that is absent is left out, so an expected string
  // without "distinct" also checks that the flag is off.
  const auto* call = std::get_if<typed_expr::FunctionCall>(&e.kind);
  if (call == nullptr) return "<not a call: " + e.debug_text() + ">";
  std::string out = call->name + "(" + expr_list(call->args) + ")";
  if (call->distinct) out += " distinct";
  if (call->star) out += " star";
  if (!call->order_by.empty()) out += " order " + sort_list(call->order_by);
  // The type is printed after the predicate because a NULL predicate is allowed and stays untyped:
  // FILTER (WHERE NULL) gives "filter NULL:NULL", with no cast to BOOLEAN.
  if (call->filter) out += " filter " + shape(**call->filter) + ":" + (*call->filter)->resolved_type.to_string();
  // Inside OVER, empty partition and sort lists are printed as [], unlike the call's own sort
  // list, which is omitted when empty. OVER () can thus be told from no OVER at all. A frame is
  // printed if the typed call has one.
  if (call->over) {
    out += " over (partition [" + expr_list(call->over->partition_by) + "] order " + sort_list(call->over->order_by);
    if (call->over->frame) out += " " + frame_text(*call->over->frame);
    out += ")";
  }
  return out + " : " + e.resolved_type.to_string();
}

// Like Case, but for calls that must succeed, and with the whole typed call as the expected text.
struct ShapeCase {
  std::string expr;
  std::string typed;  // describe() of the typed call
};

// Compares the rendered call first and then the spans, which the rendering does not show.
void expect_shapes(const std::vector<ShapeCase>& cases) {
  Calls calls;
  for (const auto& c : cases) {
    const auto item = parsed_item(c.expr);
    const auto typed = calls.type(item);
    // The lines below dereference the result, so a failed row has to stop here. ASSERT returns
    // from this helper and not from the test that called it, so remaining rows are skipped while
    // later statements of the test still run. The error message is read only on failure, when
    // there is one.
    ASSERT_TRUE(typed.has_value()) << c.expr << ": " << typed.error().message();
    EXPECT_EQ(describe(*typed), c.typed) << c.expr;
    // The call keeps its own span and its arguments theirs; a cast that
    // lag or lead put in keeps the span of the argument it wraps.
    EXPECT_EQ(typed->span, item.span) << c.expr;
    const auto* call = std::get_if<typed_expr::FunctionCall>(&typed->kind);
    const auto* source = std::get_if<ast::expr_kind::FunctionCall>(&item.kind);
    // Arguments are matched by index, which makes sense only when both sides are calls of equal
    // length. A differing argument list is already caught by the comparison of the rendered text.
    if (call == nullptr || source == nullptr || call->args.size() != source->args.size()) continue;
    for (std::size_t i = 0; i < call->args.size(); ++i) {
      EXPECT_EQ(call->args[i].span, source->args[i].span) << c.expr << " argument " << i;
      // When an argument was wrapped, the cast's type must equal the result type of the whole
      // call, and the expression inside must still carry the source span. In lag(a, 1, 0.5) the
      // cast around a is DOUBLE, as is the call.
      if (const auto* cast = std::get_if<typed_expr::Cast>(&call->args[i].kind)) {
        EXPECT_EQ(call->args[i].resolved_type, typed->resolved_type) << c.expr << " argument " << i;
        EXPECT_EQ(cast->expr->span, source->args[i].span) << c.expr << " argument " << i;
      }
    }
  }
}

TEST(FunctionCallTypingTest, TypedCallShape) {
  // The expected text is the exact output of describe(), so a change to its format has to be
  // carried into these rows. Several rows fix the sort defaults: DESC alone still gives NULLS
  // LAST, and NULLS FIRST without a direction keeps ASC. In the last row the star of count(*) does
  // not show, because nested calls are rendered by shape().
  expect_shapes({
      // The name as written, not folded.
      {"\"SUM\"(a) OVER (PARTITION BY g)", "SUM(a) over (partition [g] order []) : BIGINT"},
      {"\"Upper\"(s)", "Upper(s) : TEXT"},
      {"count(*)", "count() star : BIGINT"},
      {"count(DISTINCT a)", "count(a) distinct : BIGINT"},
      // The sort list: WITHIN GROUP, else the argument-list ORDER BY;
      // ascending and nulls-last unless written.
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a)",
       "percentile_disc(0.5) order [a ASC NULLS LAST] : INTEGER"},
      {"percentile_cont(0.25) WITHIN GROUP (ORDER BY x DESC)",
       "percentile_cont(0.25) order [x DESC NULLS LAST] : DOUBLE"},
      {"mode() WITHIN GROUP (ORDER BY s NULLS FIRST)", "mode() order [s ASC NULLS FIRST] : TEXT"},
      {"string_agg(s, ',' ORDER BY a DESC NULLS FIRST, b NULLS FIRST, g ASC NULLS LAST, x)",
       "string_agg(s, ',') order [a DESC NULLS FIRST, b ASC NULLS FIRST, g ASC NULLS LAST, x ASC NULLS LAST] : TEXT"},
      {"count(DISTINCT a ORDER BY a DESC)", "count(a) distinct order [a DESC NULLS LAST] : BIGINT"},
      // FILTER typed.
      {"count(*) FILTER (WHERE a > 0)", "count() star filter (a Gt 0):BOOLEAN : BIGINT"},
      {"sum(a) FILTER (WHERE NULL)", "sum(a) filter NULL:NULL : BIGINT"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a) FILTER (WHERE p)",
       "percentile_cont(0.5) order [a ASC NULLS LAST] filter p:BOOLEAN : DOUBLE"},
      // OVER typed; the frame copied.
      {"row_number() OVER ()", "row_number() over (partition [] order []) : BIGINT"},
      {"sum(a) OVER (PARTITION BY g, b ORDER BY a DESC, x NULLS FIRST ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)",
       "sum(a) over (partition [g, b] order [a DESC NULLS LAST, x ASC NULLS FIRST] ROWS 1 PRECEDING TO CURRENT ROW) "
       ": BIGINT"},
      {"first_value(s) OVER (ORDER BY a RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)",
       "first_value(s) over (partition [] order [a ASC NULLS LAST] RANGE UNBOUNDED PRECEDING TO UNBOUNDED "
       "FOLLOWING) : TEXT"},
      // Window partition and order items are not checked for calls.
      {"rank() OVER (PARTITION BY count(*) ORDER BY sum(a))",
       "rank() over (partition [count()] order [sum(a) ASC NULLS LAST]) : BIGINT"},
  });
}

// lag and lead: the value and the default are cast to the result type, the
// offset never.
TEST(FunctionCallTypingTest, LagAndLeadCastValueAndDefault) {
  // A cast appears only where a type differs from the result. lag(a, 1, 0.5) joins INTEGER with
  // DOUBLE, so a is cast and 0.5 is left alone; lead(fl, bi, a) joins FLOAT with INTEGER into
  // DOUBLE, so both are cast while the BIGINT offset stays as it is. A NULL value or default takes
  // no cast and no part in choosing the type: lag(NULL, 1, 'a') is TEXT.
  expect_shapes({
      {"lag(a, 1, 0.5) OVER (ORDER BY a)",
       "lag(CAST(a AS DOUBLE), 1, 0.5) over (partition [] order [a ASC NULLS LAST]) : DOUBLE"},
      {"lead(a, 1, bi) OVER ()", "lead(CAST(a AS BIGINT), 1, bi) over (partition [] order []) : BIGINT"},
      {"lag(bi, a, 1) OVER ()", "lag(bi, a, CAST(1 AS BIGINT)) over (partition [] order []) : BIGINT"},
      {"lead(fl, bi, a) OVER ()",
       "lead(CAST(fl AS DOUBLE), bi, CAST(a AS DOUBLE)) over (partition [] order []) : DOUBLE"},
      {"lag(NULL, 1, 'a') OVER ()", "lag(NULL, 1, 'a') over (partition [] order []) : TEXT"},
      {"lag(s, 1, NULL) OVER ()", "lag(s, 1, NULL) over (partition [] order []) : TEXT"},
      {"lag(s) OVER ()", "lag(s) over (partition [] order []) : TEXT"},
      {"lag(s, 2) OVER ()", "lag(s, 2) over (partition [] order []) : TEXT"},
      {"lag(a, NULL) OVER ()", "lag(a, NULL) over (partition [] order []) : INTEGER"},
      {"lag(d, 1, d) OVER ()", "lag(d, 1, d) over (partition [] order []) : DECIMAL(10,2)"},
      // Outside the numeric types the default is cast to the value's type
      // when it can be, else the value to the default's.
      {"lag(s, 1, js) OVER ()", "lag(s, 1, CAST(js AS TEXT)) over (partition [] order []) : TEXT"},
      {"lead(s, 1, ts) OVER ()", "lead(CAST(s AS TIMESTAMP), 1, ts) over (partition [] order []) : TIMESTAMP"},
  });
  // Pairs that have no common type, and offsets that are not integers. DECIMAL with INTEGER is
  // refused as an operator error at the default, and that message is written out in full because
  // no helper builds it. For lag(s, 1, a) the value's type is the expected one and the default is
  // blamed. An offset of 1.0 is refused as Double and is not converted to an integer.
  expect_outcomes({
      {"lag(d, 1, 0) OVER ()",
       "error[QUIVEL-T002]: invalid operator 'arithmetic' for type 'Decimal and Integer' at {arg2}"},
      {"lag(s, 1, a) OVER ()", t001("Text", "Integer", "{arg2}")},
      {"lag(a, 1.0) OVER ()", t001("INTEGER offset", "Double", "{arg1}")},
      {"lead(a, s, 0) OVER ()", t001("INTEGER offset", "Text", "{arg1}")},
  });
}

}  // namespace
}  // namespace quivel_sql
