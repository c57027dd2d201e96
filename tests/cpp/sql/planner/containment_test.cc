/*
 * Checks the planner's containment predicates, which tell whether an expression holds an
 * aggregate, window or GROUPING call or a subquery. The name tests come first, since the walks
 * classify calls by name. Table-driven tests then turn SQL text into a syntax tree and, where the
 * type checker accepts it, a typed tree, and ask both the single-question walk and the walk that
 * answers every question at once. Shapes that the type checker refuses are assembled by small
 * builder helpers that wrap one typed node in another. Subquery plans filled with calls show that
 * a walk looks at the tested side of a subquery expression but not into the plan.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plan_samples.h"
#include "sql/planner/containment.h"
#include "sql/planner/type_checker.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
using typing::Typing;

// Every entry is in lower case, because the name test derives the upper-case spelling from it.
// Adjacent string literals join in C++, so a lost comma would turn "sum" and "avg" into the single
// entry "sumavg" without a compile error; the size check in the test catches that.
const std::vector<std::string> kAggregateNames = {
    "sum", "avg", "min", "max", "count", "total", "array_agg", "jsonb_agg", "string_agg", "group_concat",
    "percentile_disc", "percentile_cont", "json_group_array", "jsonb_object_agg", "json_group_object",
    // the portable ones
    "stddev", "stddev_pop", "stddev_samp", "variance", "var_pop", "var_samp", "median", "quantile_cont", "corr",
    "covar_pop", "covar_samp", "regr_slope", "regr_intercept", "regr_count", "regr_r2", "regr_avgx", "regr_avgy",
    "regr_sxx", "regr_syy", "regr_sxy", "bit_and", "bit_or", "bit_xor", "bool_and", "bool_or", "min_by", "max_by",
    "arg_min", "arg_max", "any_value", "mode", "first", "last"};

// Folds by hand over ASCII, so the result does not depend on the locale. Digits and underscores
// pass through unchanged: "regr_r2" becomes "REGR_R2". The cast is there because the character
// arithmetic yields an int.
std::string upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

TEST(ContainmentNameTest, AggregateNames) {
  // A changed list has to change this count as well. The check is fatal, so the loop below does
  // not run over a list of the wrong length.
  ASSERT_EQ(kAggregateNames.size(), 48u);
  for (const auto& name : kAggregateNames) {
    EXPECT_TRUE(planner::is_aggregate_function(name)) << name;
    // The lower-case and all-capitals spellings are both tried for each name; mixed case is left
    // to the hand-picked spellings in the next loop.
    EXPECT_TRUE(planner::is_aggregate_function(upper(name))) << upper(name);
    // The planner's set and the type checker's are one set.
    EXPECT_TRUE(is_aggregate_name(name)) << name;
  }
  for (const std::string name : {"SUM", "Json_Group_Object", "jSoN_gRoUp_ObJeCt", "regr_intercept", "Percentile_Cont",
                                 "MODE", "Any_Value"}) {
    EXPECT_TRUE(planner::is_aggregate_function(name)) << name;
  }
  // These names sit close to the accepted ones: a proper prefix ("su"), one letter too many
  // ("summ"), a space before or after, the empty string, and a whole call text ("count(*)"). They
  // would slip through if the lookup trimmed its input or matched by prefix. GROUPING and
  // window-only functions are here too, because neither counts as an aggregate.
  for (const std::string name :
       {"grouping", "GROUPING", "grouping_id", "row_number", "rank", "ntile", "lag", "lead", "first_value",
        "nth_value", "cume_dist", "upper", "coalesce", "sum ", " sum", "su", "summ", "", "count(*)",
        "percentile", "stddev ", "regr", "quantile_disc", "json_agg", "jsonb_group_array"}) {
    EXPECT_FALSE(planner::is_aggregate_function(name)) << "'" << name << "'";
    // Agreement is asserted on refused names as well as accepted ones, so a name added to just one
    // of the two sets shows up here if it is in this list.
    EXPECT_EQ(planner::is_aggregate_function(name), is_aggregate_name(name)) << "'" << name << "'";
  }
  // Only ASCII letters fold: a byte outside them is never a letter.
  EXPECT_FALSE(planner::is_aggregate_function(std::string("su\xcd", 3)));
  // The explicit length keeps the trailing zero byte in the string. Built from the bare literal,
  // the string would end at that byte and equal "sum", which is an aggregate name. The lookup
  // therefore has to compare the full length and not stop at a zero byte.
  EXPECT_FALSE(planner::is_aggregate_function(std::string("sum\0", 4)));
}

TEST(ContainmentNameTest, GroupingNames) {
  for (const std::string name : {"grouping", "GROUPING", "Grouping", "grouping_id", "Grouping_Id", "GROUPING_ID"}) {
    EXPECT_TRUE(planner::is_grouping_function(name)) << name;
  }
  // "group_concat" and "group" share a beginning with the accepted names, and "grouping_" stops
  // between the two of them, so only an exact match modulo case passes both loops.
  for (const std::string name : {"group", "groupings", "grouping_ids", "groupingid", "grouping ", "grouping_",
                                 "", "sum", "group_concat", "grouping id"}) {
    EXPECT_FALSE(planner::is_grouping_function(name)) << "'" << name << "'";
  }
}

// ---- the walks over SQL text ----

ast::Expr syntax_of(std::string_view expr) {
  // The expression is wrapped in a full SELECT so that the ordinary statement parser reads it.
  // Only the first select item is returned, so a row with a comma outside parentheses or brackets
  // would lose everything after it.
  auto items = typing::select_items("SELECT " + std::string(expr) + " FROM t");
  if (items.empty()) {
    // A fatal ASSERT needs a function that returns void, so the failure is recorded here and an
    // empty expression is handed back. The caller goes on with it and may report further
    // mismatches for the same row.
    ADD_FAILURE() << "no select item: " << expr;
    return ast::Expr{};
  }
  return std::move(items.front());
}

// typed: none where the type checker refuses the expression; the typed
// trees of those are built by hand below.
struct WalkRow {
  // The text is parsed for the syntax walk, typed for the typed walk, and printed in failure
  // messages, so it serves as the label of the row too.
  std::string expr;
  // The expected answer for the syntax tree is always required, even for a row that the type
  // checker refuses.
  bool syntax;
  std::optional<bool> typed;
};

// `flag` is the answer of the one walk that answers every question,
// which must agree with the walk of the question asked.
void expect_walks(const std::vector<WalkRow>& rows, const std::function<bool(const ast::Expr&)>& syntax_walk,
                  const std::function<bool(const TypedExpr&)>& typed_walk, bool planner::ContainedCalls::*flag) {
  // One typing fixture serves all rows of a call, so anything a row left behind in it would be
  // seen by the rows after it.
  Typing t;
  for (const auto& row : rows) {
    const ast::Expr syntax = syntax_of(row.expr);
    // Both syntax checks come before the test of `typed`, so a row without a typed answer still
    // exercises the syntax walk and the combined walk.
    EXPECT_EQ(syntax_walk(syntax), row.syntax) << "syntax tree: " << row.expr;
    EXPECT_EQ(planner::expr_contained_calls(syntax).*flag, row.syntax) << "syntax tree, every question: " << row.expr;
    if (!row.typed) continue;
    auto typed = t.type(row.expr);
    // A fatal failure returns from this helper, not from the test that called it, and the
    // remaining rows of the table go unchecked. A row whose expression is refused on purpose must
    // therefore carry std::nullopt.
    ASSERT_TRUE(typed.has_value()) << row.expr << ": " << typed.error().message();
    EXPECT_EQ(typed_walk(*typed), *row.typed) << "typed: " << row.expr << "\n" << typed->debug_text();
    EXPECT_EQ(planner::typed_expr_contained_calls(*typed).*flag, *row.typed) << "typed, every question: " << row.expr;
  }
}

TEST(ContainmentWalkTest, Aggregate) {
  // For "sum(sum(x)) OVER ()" the outer call has an OVER clause and does not count, but the walk
  // goes on into its argument and finds the plain inner sum, so the answer is true. With "sum(x)
  // OVER ()" nothing is left to find and the answer is false. The refused FILTER rows and the
  // refused "upper(s ORDER BY count(*))" have hand-built typed counterparts in HandBuiltTrees.
  expect_walks(
      {
          {"a + 1", false, false},
          {"count(*)", true, true},
          {"SUM(x)", true, true},
          {"Count(a)", true, true},
          {"upper(s)", false, false},
          {"abs(sum(a))", true, true},
          {"coalesce(a, 1, max(a))", true, true},
          // An aggregate called as a window function is no aggregate call,
          // but what it holds may be one.
          {"sum(x) OVER ()", false, false},
          {"SUM(x) OVER (PARTITION BY g ORDER BY a)", false, false},
          {"sum(sum(x)) OVER ()", true, true},
          {"row_number() OVER (PARTITION BY sum(a))", true, true},
          {"sum(x) OVER (ORDER BY count(*))", true, true},
          {"lag(max(a)) OVER (ORDER BY g)", true, true},
          {"rank() OVER (PARTITION BY g ORDER BY a)", false, false},
          {"sum(x) FILTER (WHERE count(*) > 0) OVER ()", true, std::nullopt},
          {"upper(s) FILTER (WHERE count(*) > 0)", true, std::nullopt},
          {"upper(s ORDER BY count(*))", true, std::nullopt},
          {"upper(s) WITHIN GROUP (ORDER BY count(*))", true, std::nullopt},
          {"count(*) + (SELECT 1)", true, true},
          {"(SELECT 1) + count(*)", true, true},
          {"(SELECT sum(a) FROM u)", false, false},
          {"EXISTS (SELECT count(*) FROM u)", false, false},
          {"a IN (SELECT max(a) FROM u)", false, false},
          {"a > ANY (SELECT count(*) FROM u)", false, false},
          // The tested side of IN (subquery) and of a quantified comparison.
          {"sum(x) IN (SELECT 1)", true, true},
          {"sum(x) NOT IN (SELECT 1)", true, true},
          {"count(*) > ALL (SELECT 1)", true, true},
          {"count(*) = ANY (SELECT 1)", true, true},
          {"CASE WHEN count(*) > 1 THEN 1 END", true, true},
          {"CASE count(*) WHEN 1 THEN 'one' END", true, true},
          {"CASE WHEN a > 1 THEN 1 ELSE sum(a) END", true, true},
          {"CASE WHEN a > 1 THEN max(a) END", true, true},
          {"CASE WHEN a > 1 THEN 1 ELSE 2 END", false, false},
          {"-sum(a)", true, true},
          {"NOT (count(*) > 1)", true, true},
          {"sum(a) IS NULL", true, true},
          {"(count(*) > 1) IS TRUE", true, true},
          {"count(*) IS DISTINCT FROM 1", true, true},
          {"1 IS NOT DISTINCT FROM max(a)", true, true},
          {"(a, count(*)) = (1, 2)", true, true},
          {"(1, 2) < (a, max(b))", true, true},
          {"CAST(sum(a) AS DOUBLE)", true, true},
          {"TRY_CAST(sum(a) AS DOUBLE)", true, true},
          {"a BETWEEN 1 AND max(a)", true, true},
          {"min(a) BETWEEN 1 AND 2", true, true},
          {"s LIKE min(s)", true, true},
          {"s LIKE 'a%' ESCAPE max(s)", true, true},
          {"a IN (1, count(*))", true, true},
          {"max(a) IN (1, 2)", true, true},
          {"[1.0, 2.0]", false, false},
          {"? + 1", false, std::nullopt},
      },
      [](const ast::Expr& e) { return planner::expr_contains_aggregate(e); },
      [](const TypedExpr& e) { return planner::typed_expr_contains_aggregate(e); },
      &planner::ContainedCalls::aggregate);
}

TEST(ContainmentWalkTest, Window) {
  // Here the OVER clause decides, not the function name: "sum(x)" is false and "sum(x) OVER
  // (PARTITION BY g)" is true. In "sum(row_number() OVER ())" the outer call is a plain aggregate,
  // so the true answer has to come from its argument.
  expect_walks(
      {
          {"row_number() OVER ()", true, true},
          {"sum(x) OVER (PARTITION BY g)", true, true},
          {"count(*) OVER (ORDER BY a ROWS 1 PRECEDING)", true, true},
          {"sum(x)", false, false},
          {"a + rank() OVER (ORDER BY a)", true, true},
          {"abs(row_number() OVER ())", true, true},
          {"sum(row_number() OVER ())", true, true},
          {"count(*) FILTER (WHERE row_number() OVER () > 1)", true, std::nullopt},
          {"string_agg(s, ',' ORDER BY row_number() OVER ())", true, std::nullopt},
          {"percentile_cont(0.5) WITHIN GROUP (ORDER BY rank() OVER (ORDER BY a))", true, std::nullopt},
          {"CASE WHEN row_number() OVER () > 1 THEN 1 END", true, true},
          {"CASE row_number() OVER () WHEN 1 THEN 'first' END", true, true},
          {"CASE WHEN a > 1 THEN 0 ELSE rank() OVER (ORDER BY a) END", true, true},
          // Here the typed call stands inside the cast to the CASE's type.
          {"CASE WHEN a > 1 THEN row_number() OVER () ELSE 2.5 END", true, true},
          {"CASE WHEN a > 1 THEN 1 END", false, false},
          {"row_number() OVER () IN (SELECT 1)", true, true},
          {"row_number() OVER () > ALL (SELECT 1)", true, true},
          {"(row_number() OVER () > 1) IS TRUE", true, true},
          {"(rank() OVER (ORDER BY a) = 1) IS NOT UNKNOWN", true, true},
          {"row_number() OVER () IS DISTINCT FROM 1", true, true},
          {"1 IS NOT DISTINCT FROM rank() OVER (ORDER BY a)", true, true},
          {"(a, row_number() OVER ()) = (1, 2)", true, true},
          {"(1, 2) < (a, rank() OVER (ORDER BY a))", true, true},
          {"-row_number() OVER ()", true, true},
          {"NOT (row_number() OVER () > 1)", true, true},
          {"row_number() OVER () IS NULL", true, true},
          {"CAST(row_number() OVER () AS DOUBLE)", true, true},
          {"TRY_CAST(rank() OVER (ORDER BY a) AS DOUBLE)", true, true},
          {"a BETWEEN 1 AND rank() OVER (ORDER BY a)", true, true},
          {"s LIKE first_value(s) OVER (ORDER BY a)", true, true},
          {"s LIKE 'a%' ESCAPE last_value(s) OVER (ORDER BY a)", true, true},
          {"a IN (1, row_number() OVER ())", true, true},
          {"(SELECT row_number() OVER () FROM u)", false, false},
          {"EXISTS (SELECT rank() OVER (ORDER BY a) FROM u)", false, false},
          {"a IN (SELECT row_number() OVER () FROM u)", false, false},
          {"a = ALL (SELECT row_number() OVER () FROM u)", false, false},
          {"[1.0, 2.0]", false, false},
          {"? + 1", false, std::nullopt},
      },
      [](const ast::Expr& e) { return planner::expr_contains_window(e); },
      [](const TypedExpr& e) { return planner::typed_expr_contains_window(e); },
      &planner::ContainedCalls::window);
}

TEST(ContainmentWalkTest, Grouping) {
  // Unlike an aggregate, a GROUPING call keeps its kind under OVER, so "grouping(a) OVER ()" is
  // true in the syntax tree. The type checker refuses that form, and its typed answer is checked
  // on a hand-built tree. "group_concat(s)" guards against matching by the beginning of the name.
  expect_walks(
      {
          {"grouping(a)", true, true},
          {"GROUPING(a, b)", true, true},
          {"Grouping_Id(a, b)", true, true},
          {"grouping(a) OVER ()", true, std::nullopt},
          {"group_concat(s)", false, false},
          {"sum(x)", false, false},
          {"a + grouping(a)", true, true},
          {"abs(grouping(a))", true, true},
          {"count(*) FILTER (WHERE grouping(a) = 0)", true, true},
          {"string_agg(s, ',' ORDER BY grouping(a))", true, true},
          {"percentile_cont(0.5) WITHIN GROUP (ORDER BY grouping(a))", true, true},
          {"upper(s) WITHIN GROUP (ORDER BY grouping(a))", true, std::nullopt},
          {"sum(x) OVER (PARTITION BY grouping(a))", true, true},
          {"rank() OVER (ORDER BY grouping(a, b))", true, true},
          {"GROUPING(a) IN (SELECT 1)", true, true},
          {"grouping(a) = ANY (SELECT 1)", true, true},
          {"(SELECT grouping(a) FROM u)", false, false},
          {"EXISTS (SELECT grouping(a) FROM u)", false, false},
          {"a IN (SELECT grouping(a) FROM u)", false, false},
          {"CASE WHEN grouping(a) = 1 THEN 'all' END", true, true},
          {"CASE WHEN a > 0 THEN 0 ELSE grouping(a) END", true, true},
          {"(grouping(a) = 1) IS FALSE", true, true},
          {"grouping(a) IS DISTINCT FROM 0", true, true},
          {"(1, grouping(a)) = (1, 0)", true, true},
          {"-grouping(a)", true, true},
          {"grouping(a) IS NULL", true, true},
          {"CAST(grouping(a) AS DOUBLE)", true, true},
          {"a BETWEEN grouping(a) AND 2", true, true},
          {"a IN (grouping(a), 2)", true, true},
          {"[1.0, 2.0]", false, false},
          {"? + 1", false, std::nullopt},
      },
      [](const ast::Expr& e) { return planner::expr_contains_grouping(e); },
      [](const TypedExpr& e) { return planner::typed_expr_contains_grouping(e); },
      &planner::ContainedCalls::grouping);
}

// ---- subqueries are never entered ----

TypedExpr col(std::string name = "a", RT type = RT::Integer{}) {
  // The table name and the index are the same for every column built here, so columns differ just
  // in name and type. That is enough because the walks are asked about calls and not about how a
  // column resolves.
  return samples::column("t", std::move(name), 0, std::move(type));
}

// Builds a bare call, without FILTER, sort list or OVER, for the helpers below to extend. The
// result type defaults to BigInt whatever the function is, so plain("upper", ...) is a BigInt too;
// these trees are right in shape and not in type.
TypedExpr plain(std::string name, std::vector<TypedExpr> args = {}, RT type = RT::BigInt{}) {
  return samples::call(std::move(name), std::move(args), std::move(type));
}

// Returns a reference into the node passed in, so changes through it alter that node. std::get
// throws std::bad_variant_access when the expression is not a function call, which makes the
// wrappers below usable on calls only.
typed_expr::FunctionCall& call_of(TypedExpr& e) { return std::get<typed_expr::FunctionCall>(e.kind); }

// Giving the call an OVER clause is what turns it into a window call. With both lists left empty
// this still sets `over`, which corresponds to "OVER ()"; an empty specification is not the same
// as none.
TypedExpr windowed(TypedExpr call, std::vector<TypedExpr> partition = {}, std::vector<SortExpr> order = {}) {
  call_of(call).over = TypedWindowSpec{std::move(partition), std::move(order), std::nullopt};
  return call;
}

// Takes the call by value and hands it back, so wrappers nest: windowed(filtered(...)) yields a
// call with both clauses. A second use on the same call would replace the first predicate.
TypedExpr filtered(TypedExpr call, TypedExpr predicate) {
  call_of(call).filter = TypedExprBox(std::move(predicate));
  return call;
}

// Appends to the sort list, so nesting this helper adds keys in order where `filtered` would
// overwrite.
TypedExpr sorted(TypedExpr call, TypedExpr key) {
  call_of(call).order_by.push_back(samples::sort_key(std::move(key)));
  return call;
}

// The key is moved in with push_back; a braced vector initializer would copy it, since the
// elements of an initializer list are const.
std::vector<SortExpr> keys(TypedExpr key) {
  std::vector<SortExpr> out;
  out.push_back(samples::sort_key(std::move(key)));
  return out;
}

TypedExpr sum_a() { return plain("sum", {col()}); }
TypedExpr row_number() { return windowed(plain("row_number")); }
// Typed as Integer, where the other two sample calls keep the BigInt default.
TypedExpr grouping_a() { return plain("grouping", {col()}, RT::Integer{}); }
TypedExpr gt(TypedExpr left, TypedExpr right) {
  return TypedExpr::binary_op(std::move(left), ast::BinaryOp::Gt, std::move(right), RT::Boolean{},
                              samples::span_of(1, 1, 2));
}

// A subquery plan that holds one call of each kind, in its filter and in
// its projection.
LogicalPlan plan_with_calls() {
  std::vector<ProjectedColumn> columns;
  columns.push_back(ProjectedColumn{sum_a(), std::nullopt});
  columns.push_back(ProjectedColumn{row_number(), std::nullopt});
  columns.push_back(ProjectedColumn{grouping_a(), std::nullopt});
  // The projection carries an aggregate, a window and a GROUPING call, and the filter predicate
  // compares a count with another GROUPING call. A walk that entered the plan would thus answer
  // true to each of the three questions.
  return samples::project(samples::filter(samples::scan("u"), gt(plain("count", {}, RT::BigInt{}), grouping_a())),
                          projection::Columns{std::move(columns)});
}

struct Six {
  // All members are bool and the values below are given by position, so two swapped initializers
  // would still compile. Keep the order of syntax before typed, for aggregate, window and grouping
  // in turn.
  bool agg_syntax, agg_typed, win_syntax, win_typed, grp_syntax, grp_typed;
  friend bool operator==(const Six&, const Six&) = default;
};

// GoogleTest finds this through the namespace of Six and uses it to print a mismatch. "aggregate
// 1/0" means that the syntax walk found a call and the typed walk did not.
std::ostream& operator<<(std::ostream& os, const Six& s) {
  return os << "aggregate " << s.agg_syntax << "/" << s.agg_typed << ", window " << s.win_syntax << "/"
            << s.win_typed << ", grouping " << s.grp_syntax << "/" << s.grp_typed;
}

TEST(ContainmentSubqueryTest, CallsInsideSubqueriesAreSeenByNone) {
  Typing t;
  // The typed subqueries get a plan full of calls.
  t.subqueries.plan = plan_with_calls();
  // The syntax trees keep the subqueries as written here, while the typed trees carry the plan set
  // above. "a NOT IN (SELECT count(*) FROM u)" has no row_number in its text, so finding that name
  // in the typed tree's debug text shows that the plan was put in. The calls in these texts all
  // stand inside a subquery, since one outside would rightly be reported.
  const std::vector<std::string> exprs = {
      "(SELECT sum(a) + grouping(a) + row_number() OVER () FROM u)",
      "a + (SELECT grouping(a) FROM u)",
      "EXISTS (SELECT count(*) FROM u WHERE grouping(a) = 0 AND rank() OVER () > 1)",
      "NOT EXISTS (SELECT 1 FROM u WHERE a > (SELECT max(a) FROM u))",
      "a IN (SELECT sum(a) OVER () FROM u GROUP BY a HAVING grouping(a) = 0)",
      "a NOT IN (SELECT count(*) FROM u)",
      "a < ALL (SELECT count(*) FROM u)",
      "a = ANY (SELECT row_number() OVER () FROM u)",
      "CASE WHEN EXISTS (SELECT sum(a) FROM u) THEN (SELECT grouping(a) FROM u) END",
  };
  const Six none{false, false, false, false, false, false};
  for (const auto& expr : exprs) {
    const ast::Expr syntax = syntax_of(expr);
    auto typed = t.type(expr);
    // This runs in the test body itself, so one refused expression ends the whole test and not
    // just its own round.
    ASSERT_TRUE(typed.has_value()) << expr << ": " << typed.error().message();
    // The plan with its calls is really in the typed tree.
    EXPECT_NE(typed->debug_text().find("row_number"), std::string::npos) << expr;
    const Six seen{planner::expr_contains_aggregate(syntax),   planner::typed_expr_contains_aggregate(*typed),
                   planner::expr_contains_window(syntax),      planner::typed_expr_contains_window(*typed),
                   planner::expr_contains_grouping(syntax),    planner::typed_expr_contains_grouping(*typed)};
    EXPECT_EQ(seen, none) << expr;
    const planner::ContainedCalls in_syntax = planner::expr_contained_calls(syntax);
    const planner::ContainedCalls in_typed = planner::typed_expr_contained_calls(*typed);
    // The same six answers, taken from the two combined walks and put in the order that Six
    // declares, so that one comparison covers them all.
    const Six every{in_syntax.aggregate, in_typed.aggregate, in_syntax.window,
                    in_typed.window,     in_syntax.grouping, in_typed.grouping};
    EXPECT_EQ(every, none) << expr;
  }
}

// ---- typed trees the type checker does not build from SQL ----

struct TypedRow {
  std::string label;
  TypedExpr expr;
  // Expected answers in this fixed order; the rows below give them by position.
  bool aggregate, window, grouping;
};

// The plan holds calls of all three kinds, so a true answer for a plain left side could come only
// from entering the plan. With sum_a() on the left, exactly the aggregate answer has to be true.
TypedExpr in_subquery(TypedExpr left) {
  return TypedExpr{typed_expr::InSubquery{TypedExprBox(std::move(left)), plan_with_calls(), false}, RT::Boolean{},
                   samples::span_of(1, 1, 2)};
}

// Same arrangement for a quantified comparison: the left operand is visited and the plan is not,
// so the expected flags follow from the left operand alone.
TypedExpr quantified(TypedExpr left) {
  return TypedExpr{typed_expr::Quantified{TypedExprBox(std::move(left)), ast::BinaryOp::Gt, ast::Quantifier::All,
                                          plan_with_calls()},
                   RT::Boolean{}, samples::span_of(1, 1, 2)};
}

// Builds a CASE with a single branch. Without an operand `when` is a condition, and with one it is
// the value compared against it. The node is typed BigInt whatever the branches hold.
TypedExpr case_of(std::optional<TypedExpr> operand, TypedExpr when, TypedExpr then,
                  std::optional<TypedExpr> otherwise) {
  typed_expr::Case node;
  // An absent operand or ELSE is left as the node's default, so the walks also meet a CASE that
  // lacks these parts.
  if (operand) node.operand = TypedExprBox(std::move(*operand));
  node.branches.push_back(TypedCaseWhen{std::move(when), std::move(then)});
  if (otherwise) node.else_expr = TypedExprBox(std::move(*otherwise));
  return TypedExpr{std::move(node), RT::BigInt{}, samples::span_of(1, 1, 2)};
}

TEST(ContainmentTypedTest, HandBuiltTrees) {
  std::vector<TypedRow> rows;
  rows.push_back({"grouping with OVER", windowed(grouping_a()), false, true, true});
  // The upper-case name shows that the typed walk folds case on the name stored in the node, also
  // in a tree that did not come from the type checker.
  rows.push_back({"GROUPING_ID with OVER", windowed(plain("GROUPING_ID", {col(), col("b")})), false, true, true});
  rows.push_back({"SUM with OVER", windowed(plain("SUM", {col()})), false, true, false});
  // Two questions are true for different reasons: the outer count has no OVER and is the
  // aggregate, while the row_number inside its predicate is the window call.
  rows.push_back({"aggregate FILTER holding a window call",
                  filtered(plain("count"), gt(row_number(), samples::number("1"))), true, true, false});
  // upper is no aggregate, so the true answer can come only from the sum inside the FILTER
  // predicate. The walk has to visit the filter of every call, not just that of aggregates.
  rows.push_back({"scalar call FILTER holding an aggregate", filtered(plain("upper", {col("s", RT::Text{})}),
                                                                      gt(sum_a(), samples::number("1"))),
                  true, false, false});
  rows.push_back({"scalar call FILTER holding GROUPING",
                  filtered(plain("upper", {col("s", RT::Text{})}), gt(grouping_a(), samples::number("0"))), false,
                  false, true});
  rows.push_back({"aggregate sort list holding a window call", sorted(plain("string_agg", {col("s", RT::Text{})}),
                                                                      row_number()),
                  true, true, false});
  rows.push_back({"scalar call sort list holding an aggregate", sorted(plain("upper", {col("s", RT::Text{})}),
                                                                       sum_a()),
                  true, false, false});
  rows.push_back({"scalar call sort list holding GROUPING",
                  sorted(plain("upper", {col("s", RT::Text{})}), grouping_a()), false, false, true});
  // The outer sum has an OVER clause and counts as a window call alone; the aggregate answer comes
  // from the plain count in its FILTER.
  rows.push_back({"window call FILTER holding an aggregate", windowed(filtered(plain("sum", {col()}),
                                                                               gt(plain("count"), samples::number("0")))),
                  true, true, false});
  rows.push_back({"window call sort list holding an aggregate",
                  windowed(sorted(plain("string_agg", {col("s", RT::Text{})}), plain("max", {col()}))), true, true,
                  false});
  rows.push_back({"window ORDER BY holding GROUPING", windowed(plain("rank"), {}, keys(grouping_a())), false,
                  true, true});
  rows.push_back({"window ORDER BY holding an aggregate", windowed(plain("rank"), {}, keys(sum_a())), true, true,
                  false});
  {
    // The partition list gets its one element by push_back and is then moved into the call; the
    // extra block keeps the emptied vector from being used by later rows.
    std::vector<TypedExpr> partition;
    partition.push_back(grouping_a());
    rows.push_back({"window PARTITION BY holding GROUPING", windowed(plain("sum", {col()}), std::move(partition)),
                    false, true, true});
  }
  rows.push_back({"scalar subquery", samples::scalar_subquery(plan_with_calls()), false, false, false});
  rows.push_back({"EXISTS", samples::exists(plan_with_calls()), false, false, false});
  rows.push_back({"IN subquery, plain left side", in_subquery(col()), false, false, false});
  rows.push_back({"IN subquery, aggregate left side", in_subquery(sum_a()), true, false, false});
  rows.push_back({"IN subquery, window left side", in_subquery(row_number()), false, true, false});
  rows.push_back({"IN subquery, GROUPING left side", in_subquery(grouping_a()), false, false, true});
  rows.push_back({"quantified, plain left side", quantified(col()), false, false, false});
  rows.push_back({"quantified, aggregate left side", quantified(plain("count")), true, false, false});
  rows.push_back({"quantified, window left side", quantified(row_number()), false, true, false});
  rows.push_back({"quantified, GROUPING left side", quantified(grouping_a()), false, false, true});
  rows.push_back({"CASE operand", case_of(row_number(), samples::number("1"), col(), std::nullopt), false, true,
                  false});
  rows.push_back({"CASE WHEN", case_of(std::nullopt, gt(sum_a(), samples::number("1")), col(), std::nullopt), true,
                  false, false});
  // The condition is a boolean literal and holds no call, so the GROUPING answer has to come from
  // the THEN value. The other CASE rows isolate their part in the same way.
  rows.push_back({"CASE THEN", case_of(std::nullopt, samples::boolean(true), grouping_a(), std::nullopt), false,
                  false, true});
  rows.push_back({"CASE ELSE", case_of(std::nullopt, samples::boolean(true), col(), row_number()), false, true,
                  false});
  rows.push_back({"CASE without calls", case_of(col(), samples::number("1"), col(), col()), false, false, false});
  rows.push_back({"TRY_CAST", TypedExpr::try_cast(row_number(), RT::Double{}, samples::span_of(1, 1, 2)), false,
                  true, false});
  rows.push_back({"vector literal", samples::vector_literal({1.0, 2.0}), false, false, false});
  // Text that looks like a call is still a literal, and a column named "sum" in the next row is
  // still a column: the walks go by the kind of node and not by the text in it.
  rows.push_back({"string literal", samples::string_literal("sum(a)"), false, false, false});
  rows.push_back({"column", col("sum"), false, false, false});
  // Each row is asked three single questions and one combined one. The expectations are non-fatal,
  // so a wrong row does not hide the others, and the label tells which shape failed.
  for (const auto& row : rows) {
    EXPECT_EQ(planner::typed_expr_contains_aggregate(row.expr), row.aggregate) << row.label;
    EXPECT_EQ(planner::typed_expr_contains_window(row.expr), row.window) << row.label;
    EXPECT_EQ(planner::typed_expr_contains_grouping(row.expr), row.grouping) << row.label;
    const planner::ContainedCalls every = planner::typed_expr_contained_calls(row.expr);
    EXPECT_EQ(every.aggregate, row.aggregate) << row.label;
    EXPECT_EQ(every.window, row.window) << row.label;
    EXPECT_EQ(every.grouping, row.grouping) << row.label;
  }
}

// ---- expr_contains_subquery ----

TEST(ContainmentSubqueryTest, ExprContainsSubquery) {
  struct Row {
    std::string expr;
    bool expected;
  };
  // Unlike the three call questions, this one stops at the subquery node itself and answers true.
  // The doubled parentheses matter: in "abs((SELECT 1))" the inner pair forms the subquery and the
  // outer pair the argument list. "'SELECT 1'" is a string literal and stays false.
  const std::vector<Row> rows = {
      {"a + 1", false},
      {"(SELECT 1)", true},
      {"a IN (SELECT 1)", true},
      {"a NOT IN (SELECT 1)", true},
      {"EXISTS (SELECT 1)", true},
      {"NOT EXISTS (SELECT 1)", true},
      {"a > ALL (SELECT 1)", true},
      {"a = ANY (SELECT 1)", true},
      {"abs((SELECT 1))", true},
      {"coalesce(a, b, (SELECT 1))", true},
      {"a + (SELECT 1)", true},
      {"-(SELECT 1)", true},
      {"CASE WHEN a > 1 THEN (SELECT 1) END", true},
      {"CASE WHEN EXISTS (SELECT 1) THEN 1 END", true},
      {"CASE (SELECT 1) WHEN 1 THEN 2 END", true},
      {"CASE a WHEN (SELECT 1) THEN 2 END", true},
      {"CASE WHEN a > 1 THEN 1 ELSE (SELECT 2) END", true},
      {"CASE WHEN a > 1 THEN 1 ELSE 2 END", false},
      {"sum(x) OVER (PARTITION BY (SELECT 1))", true},
      {"sum(x) OVER (ORDER BY (SELECT 1))", true},
      {"sum(x) OVER (PARTITION BY g ORDER BY a ROWS 1 PRECEDING)", false},
      {"sum((SELECT 1)) OVER ()", true},
      {"count(*) FILTER (WHERE a IN (SELECT 1))", true},
      {"string_agg(s, ',' ORDER BY (SELECT 1))", true},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY (SELECT 1))", true},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a)", false},
      {"(a, (SELECT 1)) = (1, 2)", true},
      {"(a, b) = (1, 2)", false},
      {"(SELECT 1) IS TRUE", true},
      {"a IS DISTINCT FROM (SELECT 1)", true},
      {"CAST((SELECT 1) AS TEXT)", true},
      {"TRY_CAST((SELECT 1) AS TEXT)", true},
      {"a BETWEEN 1 AND (SELECT 2)", true},
      {"s LIKE (SELECT 'x')", true},
      {"s LIKE 'x' ESCAPE (SELECT '!')", true},
      {"a IN (1, (SELECT 2))", true},
      {"a IN (1, 2)", false},
      {"(SELECT 1) IS NULL", true},
      {"[1.0, 2.0]", false},
      {"'SELECT 1'", false},
      {"? + 1", false},
      {"row_number() OVER ()", false},
  };
  for (const auto& row : rows) {
    // Only syntax trees are checked here, so the rows need not pass the type checker. The
    // expression is parsed afresh for each of the two walks.
    EXPECT_EQ(planner::expr_contains_subquery(syntax_of(row.expr)), row.expected) << row.expr;
    EXPECT_EQ(planner::expr_contained_calls(syntax_of(row.expr)).subquery, row.expected) << row.expr;
  }
}

}  // namespace
}  // namespace quivel_sql
