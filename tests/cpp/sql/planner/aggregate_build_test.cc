/*
 * Types SQL aggregate calls against a fixture's scopes, passes the typed call to the planner's
 * builder, and compares the built expression, its signature or the error text with literal
 * expectations. The fixture's `build` goes through its `call`, so text that fails to type is
 * reported there before the builder sees a fallback value. Some tests go round that path and hand
 * the builder names, arguments and sort lists directly, which reaches combinations the type
 * checker would stop earlier. Signatures are compared with keys recomputed from the built parts,
 * so no test spells out a key's format except for a separator.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/planner/aggregate_build.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/logical_plan.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
namespace te = typed_expr;

// v(ts TIMESTAMP, d35 DECIMAL(35,2), d20 DECIMAL(20,4), d208 DECIMAL(20,8),
//   f FLOAT, bo BOOLEAN), in scope beside t.
catalog::TableMetadata table_v() {
  using typing::column_of;
  // The decimals are picked for the result rules. Summing adds 10 to the precision with a cap of
  // 38, so d35 reaches the cap (45 becomes 38) and d20 does not (30). The mean keeps a scale of at
  // least 6, so d208 keeps its 8. The cases write columns without a table name, so names here must
  // stay distinct from a, b, s, d and x, which the same cases also use.
  return catalog::TableMetadata::create(
      "v", {column_of("ts", RT::Timestamp{}), column_of("d35", RT::Decimal{35, 2}), column_of("d20", RT::Decimal{20, 4}),
            column_of("d208", RT::Decimal{20, 8}), column_of("f", RT::Float{}), column_of("bo", RT::Boolean{})});
}

// Adds v to the scopes inherited from the typing fixture. This happens in the constructor, so a
// test can type text that names v's columns as soon as it has an instance.
struct Building : typing::Typing {
  Building() { scopes.push_back(ScopedTable::create(table_v(), 6)); }

  // Accepts any expression text, not just calls: later tests use it for bare columns and literals.
  // A typing failure is recorded with EXPECT, because ASSERT cannot be used in a function that
  // returns a value. The NULL literal then lets the caller carry on, so a second failure after
  // this one is usually a consequence of it.
  TypedExpr call(std::string_view sql) {
    auto typed = type(sql);
    EXPECT_TRUE(typed.has_value()) << sql << ": " << (typed ? "" : typed.error().message());
    return typed ? *typed : TypedExpr{te::Literal{ast::literal::Null{}}, RT::Null{}, {}};
  }
  // The typed call is a temporary that is gone once this returns, while the tests go on reading
  // the aggregate and its signature.
  PlannerResult<planner::BuiltAggregate> build(std::string_view sql) {
    return planner::build_aggregate_call(call(sql));
  }
};

// The text carries the function's parameters as well as its kind, as in `Stddev { sample: false
// }`, so one string comparison covers both.
std::string function_text(const AggregateFunction& f) { return ast::debug_string(f); }

// Reduces the argument to something a table row can hold. No row expects "expr", so a builder that
// wrapped a plain column in another expression would fail the comparison.
std::string column_name(const std::optional<TypedExpr>& e) {
  if (!e) return "-";
  if (const auto* c = std::get_if<te::ColumnRef>(&e->kind)) return c->column;
  return "expr";
}

// Table test of what the builder puts where. A new row needs every field in the struct's order,
// since the rows are initialized by position.
TEST(AggregateBuildTest, EveryRowBuildsItsAggregate) {
  struct Case {
    std::string call;
    std::string function;
    std::string arg;  // the column consumed, "-" for none
    std::size_t extra_args;
    bool distinct;
    std::string result;  // SQL form
    std::size_t order_by;
  };
  // The consumed column is not always the one in the parentheses: percentile_disc(0.25) WITHIN
  // GROUP (ORDER BY ts) turns 0.25 into the fraction and takes ts as its argument, with the sort
  // item still counted. Likewise quantile_cont(x, 0.9) has no extra argument, while covar_samp(x,
  // a) keeps a as one. The last number counts sort items kept, not written: stddev_pop(x ORDER BY
  // a) expects 0, first(a ORDER BY b) expects 1.
  const std::vector<Case> cases = {
      {"count(*)", "Count", "-", 0, false, "BIGINT", 0},
      {"count(a)", "Count", "a", 0, false, "BIGINT", 0},
      {"count(DISTINCT a)", "Count", "a", 0, true, "BIGINT", 0},
      {"sum(DISTINCT a)", "Sum", "a", 0, true, "BIGINT", 0},
      {"sum(d35)", "Sum", "d35", 0, false, "DECIMAL(38,2)", 0},
      {"sum(d20)", "Sum", "d20", 0, false, "DECIMAL(30,4)", 0},
      {"sum(f)", "Sum", "f", 0, false, "DOUBLE", 0},
      {"total(a)", "Total", "a", 0, false, "DOUBLE", 0},
      {"avg(d)", "Avg", "d", 0, false, "DECIMAL(38,6)", 0},
      {"avg(d208)", "Avg", "d208", 0, false, "DECIMAL(38,8)", 0},
      {"avg(DISTINCT a)", "Avg", "a", 0, true, "DOUBLE", 0},
      {"MAX(s)", "Max", "s", 0, false, "TEXT", 0},
      {"min(DISTINCT ts)", "Min", "ts", 0, true, "TIMESTAMP", 0},
      {"group_concat(s)", "GroupConcat { separator: None }", "s", 0, false, "TEXT", 0},
      {"group_concat(s, '-')", "GroupConcat { separator: Some(\"-\") }", "s", 0, false, "TEXT", 0},
      {"string_agg(s, ',')", "StringAgg { separator: Some(\",\") }", "s", 0, false, "TEXT", 0},
      {"string_agg(s, ',' ORDER BY a)", "StringAgg { separator: Some(\",\") }", "s", 0, false, "TEXT", 1},
      {"array_agg(a)", "ArrayAgg", "a", 0, false, "ARRAY<INTEGER>", 0},
      // The array and JSON-array aggregates keep their ordering.
      {"array_agg(a ORDER BY b DESC)", "ArrayAgg", "a", 0, false, "ARRAY<INTEGER>", 1},
      {"json_group_array(a ORDER BY b)", "JsonGroupArray", "a", 0, false, "TEXT", 1},
      {"jsonb_agg(a ORDER BY b)", "JsonbAgg", "a", 0, false, "JSON", 1},
      {"json_group_object(s, a)", "JsonGroupObject", "s", 1, false, "TEXT", 0},
      {"jsonb_object_agg(s, a)", "JsonbObjectAgg", "s", 1, false, "JSON", 0},
      {"percentile_disc(0.25) WITHIN GROUP (ORDER BY ts)", "PercentileDisc { fraction: 0.25 }", "ts", 0, false,
       "TIMESTAMP", 1},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a)", "PercentileCont { fraction: 0.5 }", "a", 0, false, "DOUBLE",
       1},
      {"mode() WITHIN GROUP (ORDER BY s)", "Mode", "s", 0, false, "TEXT", 1},
      {"mode(a)", "Mode", "a", 0, false, "INTEGER", 0},
      {"first(a ORDER BY b)", "First", "a", 0, false, "INTEGER", 1},
      {"last(s)", "Last", "s", 0, false, "TEXT", 0},
      {"stddev(x)", "Stddev { sample: true }", "x", 0, false, "DOUBLE", 0},
      {"stddev_pop(x ORDER BY a)", "Stddev { sample: false }", "x", 0, false, "DOUBLE", 0},
      {"variance(x)", "Variance { sample: true }", "x", 0, false, "DOUBLE", 0},
      {"var_pop(x)", "Variance { sample: false }", "x", 0, false, "DOUBLE", 0},
      {"covar_samp(x, a)", "Covariance { sample: true }", "x", 1, false, "DOUBLE", 0},
      {"corr(x, a)", "Corr", "x", 1, false, "DOUBLE", 0},
      {"regr_count(x, a)", "RegrCount", "x", 1, false, "BIGINT", 0},
      {"quantile_cont(x, 0.9)", "QuantileCont { fraction: 0.9 }", "x", 0, false, "DOUBLE", 0},
      {"min_by(s, a)", "ArgMin", "s", 1, false, "TEXT", 0},
      {"arg_max(ts, a)", "ArgMax", "ts", 1, false, "TIMESTAMP", 0},
      {"bit_xor(a)", "BitXor", "a", 0, false, "INTEGER", 0},
      {"bool_or(bo)", "BoolOr", "bo", 0, false, "BOOLEAN", 0},
  };
  Building b;
  for (const auto& c : cases) {
    auto got = b.build(c.call);
    // Fatal, because the lines below read through `got`. The first row that fails to build
    // therefore ends the test and the rows after it are not tried.
    ASSERT_TRUE(got.has_value()) << c.call << ": " << got.error().message();
    // Refers into `got`, so it is valid for this iteration only.
    const AggregateExpr& agg = got->aggregate;
    EXPECT_EQ(function_text(agg.function), c.function) << c.call;
    EXPECT_EQ(column_name(agg.arg), c.arg) << c.call;
    EXPECT_EQ(agg.extra_args.size(), c.extra_args) << c.call;
    EXPECT_EQ(agg.distinct, c.distinct) << c.call;
    EXPECT_EQ(agg.result_type.to_string(), c.result) << c.call;
    EXPECT_EQ(agg.order_by.size(), c.order_by) << c.call;
    EXPECT_FALSE(agg.filter.has_value()) << c.call;
    // The signature returned is the one the built aggregate gives.
    EXPECT_EQ(got->signature, planner::signature_of(agg)) << c.call;
  }
}

// Uses two sort items and a filter together, to show that both reach the aggregate and leave a
// trace in the signature.
TEST(AggregateBuildTest, FilterAndSortListAreCopied) {
  Building b;
  auto got = b.build("string_agg(s, ';' ORDER BY a DESC NULLS FIRST, b) FILTER (WHERE a > 0)");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->aggregate.filter.has_value());
  // The expected key is computed from the filter stored in the aggregate, which ties the signature
  // to what was built without fixing the key's spelling.
  EXPECT_EQ(got->signature.filter_key, planner::expr_key(*got->aggregate.filter));
  ASSERT_EQ(got->aggregate.order_by.size(), 2u);
  // The first item was written DESC NULLS FIRST, so both of its flags are checked. A builder that
  // reversed the list would show b here, which has neither.
  EXPECT_FALSE(got->aggregate.order_by[0].asc);
  EXPECT_TRUE(got->aggregate.order_by[0].nulls_first);
  // The separator's own text is the key, without the SQL quotes.
  EXPECT_EQ(got->signature.parameter_key, ";");
  EXPECT_TRUE(got->signature.order_key.has_value());

  // count(*) has no argument to make a key from, so the signature marks it with `star` and leaves
  // `arg_key` empty. The filter is independent of that and is still carried.
  auto count = b.build("count(*) FILTER (WHERE a > 0)");
  ASSERT_TRUE(count.has_value());
  EXPECT_FALSE(count->aggregate.arg.has_value());
  EXPECT_TRUE(count->signature.star);
  EXPECT_FALSE(count->signature.arg_key.has_value());
  EXPECT_TRUE(count->aggregate.filter.has_value());
}

// The key expression s stays the main argument and the value moves to the extras. The value is a +
// 1 rather than a bare column, so the signature key has to cover a whole expression.
TEST(AggregateBuildTest, JsonObjectValueIsTheExtraArgument) {
  Building b;
  auto got = b.build("json_group_object(s, a + 1)");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->aggregate.extra_args.size(), 1u);
  // Comparing whole vectors checks the number of keys along with their content.
  EXPECT_EQ(got->signature.extra_arg_keys, std::vector<std::string>{planner::expr_key(got->aggregate.extra_args[0])});
  // `arg_key` is optional, and an empty optional never equals a plain value, so this also requires
  // the key to be present.
  EXPECT_EQ(got->signature.arg_key, planner::expr_key(*got->aggregate.arg));
}

// Calls the type checker accepts but this builder refuses, and calls whose
// parts are handed in directly as any typed call may be.
TEST(AggregateBuildTest, Refusals) {
  Building b;
  struct Case {
    std::string call;
    std::string message;
  };
  // Each second argument passes the type checker but is not a string literal: a NULL, a column and
  // a function call. `build` would record a failure if one stopped typing, so acceptance by the
  // checker is part of what is tested.
  const std::vector<Case> from_sql = {
      {"string_agg(s, NULL)", "error[QUIVEL-T007]: invalid expression: STRING_AGG separator must be a string literal"},
      {"string_agg(s, s)", "error[QUIVEL-T007]: invalid expression: STRING_AGG separator must be a string literal"},
      {"group_concat(s, upper(s))",
       "error[QUIVEL-T007]: invalid expression: GROUP_CONCAT separator must be a string literal"},
  };
  for (const auto& c : from_sql) {
    auto got = b.build(c.call);
    ASSERT_FALSE(got.has_value()) << c.call;
    EXPECT_EQ(got.error().message(), c.message) << c.call;
  }

  // One typed call serves every direct case below. The builder goes by the name passed beside it,
  // which is why sum(a) can accompany "max" or "percentile_disc".
  const TypedExpr call = b.call("sum(a)");
  const std::vector<TypedExpr> one{b.call("s")};
  const std::vector<TypedExpr> two{b.call("s"), b.call("','")};
  const std::vector<TypedExpr> three{b.call("s"), b.call("','"), b.call("a")};
  const std::vector<SortExpr> sorts{SortExpr{b.call("a"), true, false}, SortExpr{b.call("b"), true, false}};
  const std::string at = "at line 1, column 8";
  // The spans do not own their elements. The vectors they view are named locals of the test, and
  // must stay so: a temporary vector in a row would be destroyed before the loop reads it.
  struct Direct {
    std::string name;
    std::span<const TypedExpr> args;
    std::span<const SortExpr> sort_list;
    std::string message;
  };
  const std::vector<TypedExpr> half{b.call("0.5")};
  const std::vector<TypedExpr> wide{b.call("1.5")};
  // The rows also fix the order of checks. percentile_disc with 1.5 and no sort list reports the
  // fraction, so that is looked at before the ordering; with 0.5 and two sort items it gets as far
  // as the ordering. The counted argument messages say "1 arguments" on the found side, a wording
  // the comparison holds exactly.
  const std::vector<Direct> direct = {
      {"string_agg", one, {}, "error[QUIVEL-T001]: type mismatch " + at + ": expected 2 arguments, found 1 arguments"},
      {"sum", two, {}, "error[QUIVEL-T001]: type mismatch " + at + ": expected 1 argument, found 2 arguments"},
      {"max", {}, {}, "error[QUIVEL-T001]: type mismatch " + at + ": expected 1 argument, found 0 arguments"},
      {"json_group_object", one, {},
       "error[QUIVEL-T001]: type mismatch " + at + ": expected 2 arguments, found 1 arguments"},
      {"group_concat", three, {},
       "error[QUIVEL-T001]: type mismatch " + at + ": expected 1 or 2 arguments, found 3 arguments"},
      {"percentile_disc", half, sorts,
       "error[QUIVEL-T007]: invalid expression: PERCENTILE_DISC requires WITHIN GROUP (ORDER BY ...) with exactly "
       "one sort expression"},
      {"percentile_disc", wide, {},
       "error[QUIVEL-T007]: invalid expression: PERCENTILE_DISC fraction must be between 0 and 1"},
      {"percentile_cont", half, {},
       "error[QUIVEL-T007]: invalid expression: PERCENTILE_CONT requires WITHIN GROUP (ORDER BY ...)"},
      {"mode", {}, {}, "error[QUIVEL-T007]: invalid expression: MODE requires WITHIN GROUP (ORDER BY ...)"},
      {"Summe", one, {}, "error[QUIVEL-F001]: feature 'function 'Summe'' is not supported in this version. Expected in future"},
  };
  for (const auto& c : direct) {
    // The flags and the null pointer are the same for every row, so name, arguments and sort list
    // alone decide the message.
    auto got = planner::build_aggregate_expr_from_typed(call, c.name, c.args, false, false, nullptr, c.sort_list);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }

  // Two sort items: percentile_cont takes the first and keeps both.
  auto cont = planner::build_aggregate_expr_from_typed(call, "percentile_cont", half, false, false, nullptr, sorts);
  ASSERT_TRUE(cont.has_value()) << cont.error().message();
  // The argument comes from the sort list, not from `half`, which supplies the fraction.
  // percentile_disc was refused above with these same two sort items.
  EXPECT_EQ(column_name(cont->aggregate.arg), "a");
  EXPECT_EQ(cont->aggregate.order_by.size(), 2u);
}

// Every aggregate name, typed from SQL and built: the built result type is
// the type the checker gave the call, and the map over the built list
// finds every call.
TEST(AggregateBuildTest, EveryNameAgreesWithTheTypeChecker) {
  // Columns are chosen to suit each rule, such as a text key for the JSON objects and bo for the
  // boolean aggregates. Synonyms must be given the same arguments, or they would no longer share a
  // signature and the map size below would change.
  const std::vector<std::string> calls = {
      "sum(a)", "avg(a)", "min(a)", "max(s)", "count(a)", "total(x)", "array_agg(s)", "jsonb_agg(a)",
      "string_agg(s, ',')", "group_concat(s)", "percentile_disc(0.5) WITHIN GROUP (ORDER BY ts)",
      "percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", "json_group_array(a)", "jsonb_object_agg(s, a)",
      "json_group_object(s, a)", "stddev(x)", "stddev_pop(x)", "stddev_samp(x)", "variance(x)", "var_pop(x)",
      "var_samp(x)", "median(x)", "quantile_cont(x, 0.1)", "corr(x, a)", "covar_pop(x, a)", "covar_samp(x, a)",
      "regr_slope(x, a)", "regr_intercept(x, a)", "regr_count(x, a)", "regr_r2(x, a)", "regr_avgx(x, a)",
      "regr_avgy(x, a)", "regr_sxx(x, a)", "regr_syy(x, a)", "regr_sxy(x, a)", "bit_and(a)", "bit_or(a)",
      "bit_xor(a)", "bool_and(bo)", "bool_or(bo)", "min_by(s, a)", "max_by(s, a)", "arg_min(s, a)",
      "arg_max(s, a)", "any_value(ts)", "mode(s)", "first(a)", "last(a)"};
  // Guards against a name being dropped. Adding an aggregate means raising this number, and also
  // the 4 below if the new name is a synonym.
  ASSERT_EQ(calls.size(), 48u);
  Building b;
  // `built` and `signatures` run parallel to `calls`, so one index names the same call in all
  // three. The fatal check in the loop keeps them aligned.
  std::vector<AggregateExpr> built;
  std::vector<planner::AggregateSignature> signatures;
  for (const auto& sql : calls) {
    const TypedExpr call = b.call(sql);
    auto got = planner::build_aggregate_call(call);
    ASSERT_TRUE(got.has_value()) << sql << ": " << got.error().message();
    EXPECT_EQ(got->aggregate.result_type, call.resolved_type) << sql;
    built.push_back(got->aggregate);
    signatures.push_back(got->signature);
  }
  // Synonyms (stddev and stddev_samp, variance and var_samp, min_by and
  // arg_min, max_by and arg_max) are one aggregate: the later one is mapped.
  const auto map = planner::build_aggregate_map(built);
  // Four synonym pairs collapse, so 48 calls leave 44 entries.
  EXPECT_EQ(map.size(), built.size() - 4);
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    const auto it = map.find(signatures[i]);
    ASSERT_NE(it, map.end()) << calls[i];
    // A synonym is found at its later twin: stddev is at index 15 and maps to 17, where
    // stddev_samp stands. A call without a twin maps to its own index. The comparison after this
    // makes sure that a higher index is a true twin and not some other aggregate.
    EXPECT_GE(it->second, i) << calls[i];
    EXPECT_EQ(signatures[it->second], signatures[i]) << calls[i];
  }
}

// The decimal mean and the interpolated percentile: the checker and the
// builder give the operator's type.
TEST(AggregateBuildTest, DecimalMeanAndInterpolatedPercentile) {
  Building b;
  const TypedExpr avg = b.call("avg(d)");
  // The scale is the larger of d's own and 6. The extra parentheses are needed because the macro
  // would otherwise split its arguments at the comma inside the braces.
  EXPECT_EQ(avg.resolved_type, (RT::Decimal{38, 6}));
  EXPECT_EQ(planner::build_aggregate_call(avg)->aggregate.result_type, (RT::Decimal{38, 6}));
  const TypedExpr cont = b.call("percentile_cont(0.5) WITHIN GROUP (ORDER BY a)");
  EXPECT_EQ(cont.resolved_type, RT::Double{});
  EXPECT_EQ(planner::build_aggregate_call(cont)->aggregate.result_type, RT::Double{});
}

// The result is a pointer into the caller's arguments, not a copy, so the success case compares
// addresses and the vector has to outlive the result.
TEST(AggregateBuildTest, RequireSingleArgument) {
  Building b;
  const std::vector<TypedExpr> args{b.call("a"), b.call("b")};
  auto one = planner::require_single_aggregate_arg(std::span(args).first(1), 3, 4);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, &args[0]);
  // The same vector viewed whole has two elements and is refused. The 3 and 4 passed in come back
  // as the line and column of the message.
  auto two = planner::require_single_aggregate_arg(args, 3, 4);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(),
            "error[QUIVEL-T001]: type mismatch at line 3, column 4: expected 1 argument, found 2 arguments");
}

}  // namespace
}  // namespace quivel_sql
