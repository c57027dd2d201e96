/*
 * Checks the column lists built for an aggregate node: the output schema, with one column per
 * group key and per aggregate, and the partial schema, with one column per state value. Calls
 * turns a select list and a GROUP BY into keys and aggregates, which go to the builders as two
 * lists, and the keys' columns come first. The tables compare names, types and order as one
 * string.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accumulator_fixture.h"
#include "sql/executor/aggregate/schema.h"

namespace quivel_sql::aggregate {
namespace {

using namespace testing;

// "name TYPE" per column, comma-separated.
std::string columns_text(const std::vector<catalog::ColumnMetadata>& columns) {
  // Just the name and the type go into the text. The constraint flags of a column do not show here
  // and are checked separately for the output schema.
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += c.name + " " + c.data_type.to_string();
  }
  return out;
}

// A key that is a plain column keeps its name, and a qualified t.a loses the table. Any other key
// expression is called group_ plus its position among the keys, so b + 1 after a becomes group_1.
// An aggregate is named after its planned function: min_by gives arg_min, and variance gives
// var_samp.
TEST(AggregateSchemaTest, OutputColumns) {
  Calls calls;
  struct Case {
    std::string select;
    std::string group_by;
    std::string columns;
  };
  const std::vector<Case> cases = {
      {"count(*), sum(d)", "GROUP BY a, b + 1",
       "a INTEGER, group_1 INTEGER, count_0 BIGINT, sum_1 DECIMAL(20,2)"},
      // The index counts aggregates, not columns.
      {"sum(a), sum(big)", "GROUP BY s", "s TEXT, sum_0 BIGINT, sum_1 BIGINT"},
      // variance and stddev over another column, since over x they would be
      // the same aggregates as var_samp(x) and stddev_samp(x).
      {"var_samp(x), stddev_pop(x), covar_pop(y, x), variance(y), stddev(y), covar_samp(y, x)", "",
       "var_samp_0 DOUBLE, stddev_pop_1 DOUBLE, covar_pop_2 DOUBLE, var_samp_3 DOUBLE, stddev_samp_4 DOUBLE, "
       "covar_samp_5 DOUBLE"},
      {"min_by(s, a), max_by(s, a)", "GROUP BY upper(s), t.a",
       "group_0 TEXT, a INTEGER, arg_min_0 TEXT, arg_max_1 TEXT"},
      {"count(a)", "", "count_0 BIGINT"},
  };
  for (const auto& c : cases) {
    // Where the planner refuses grouping on an expression such as upper(s), Calls builds the keys
    // and aggregates from the parsed parts instead, so such cases still reach the schema builder.
    const auto node = calls.node(c.select, c.group_by);
    EXPECT_EQ(columns_text(build_aggregate_schema(node.group_keys, node.aggregates)), c.columns) << c.select;
  }
}

// Every function's column name, each at position 0.
TEST(AggregateSchemaTest, EveryFunctionName) {
  Calls calls;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"count(a)", "count_0"},
      {"sum(a)", "sum_0"},
      {"total(a)", "total_0"},
      {"avg(a)", "avg_0"},
      {"min(a)", "min_0"},
      {"max(a)", "max_0"},
      {"group_concat(s)", "group_concat_0"},
      {"string_agg(s, ',')", "string_agg_0"},
      {"array_agg(a)", "array_agg_0"},
      {"json_group_array(a)", "json_group_array_0"},
      {"json_group_object(s, a)", "json_group_object_0"},
      {"jsonb_agg(a)", "jsonb_agg_0"},
      {"jsonb_object_agg(s, a)", "jsonb_object_agg_0"},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a)", "percentile_disc_0"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a)", "percentile_cont_0"},
      {"quantile_cont(x, 0.5)", "quantile_cont_0"},
      {"var_pop(x)", "var_pop_0"},
      {"stddev_samp(x)", "stddev_samp_0"},
      {"covar_samp(y, x)", "covar_samp_0"},
      {"corr(y, x)", "corr_0"},
      {"median(x)", "median_0"},
      {"mode(a)", "mode_0"},
      {"regr_count(y, x)", "regr_count_0"},
      {"regr_avgx(y, x)", "regr_avgx_0"},
      {"regr_avgy(y, x)", "regr_avgy_0"},
      {"regr_sxx(y, x)", "regr_sxx_0"},
      {"regr_syy(y, x)", "regr_syy_0"},
      {"regr_sxy(y, x)", "regr_sxy_0"},
      {"regr_slope(y, x)", "regr_slope_0"},
      {"regr_intercept(y, x)", "regr_intercept_0"},
      {"regr_r2(y, x)", "regr_r2_0"},
      {"any_value(a)", "any_value_0"},
      {"first(a)", "first_0"},
      {"last(a)", "last_0"},
      {"arg_min(s, a)", "arg_min_0"},
      {"arg_max(s, a)", "arg_max_0"},
      {"bit_and(a)", "bit_and_0"},
      {"bit_or(a)", "bit_or_0"},
      {"bit_xor(a)", "bit_xor_0"},
      {"bool_and(bo)", "bool_and_0"},
      {"bool_or(bo)", "bool_or_0"},
  };
  // Sized by the function variant, so an alternative without a name in the table leaves its flag
  // unset and fails the last loop.
  std::vector<bool> covered(std::variant_size_v<AggregateFunction>, false);
  for (const auto& [sql, name] : cases) {
    // A list of one aggregate and no keys, which puts the column at index 0 and explains the _0 at
    // the end of each expected name.
    const std::vector<AggregateExpr> one{calls.call(sql)};
    covered[one.front().function.index()] = true;
    const auto columns = build_aggregate_schema({}, one);
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_EQ(columns.front().name, name) << sql;
    EXPECT_EQ(columns.front().data_type, one.front().result_type) << sql;
    // An aggregate column carries no constraint, not even for count, whose result is 0 rather than
    // NULL on no rows.
    EXPECT_FALSE(columns.front().not_null || columns.front().primary_key || columns.front().unique) << sql;
  }
  for (std::size_t k = 0; k < covered.size(); ++k) EXPECT_TRUE(covered[k]) << "kind " << k << " not in the table";
}

// State columns are named by position alone: the index of the aggregate, then the index of the
// value within its state. The second number starts again for each aggregate, so after the two
// columns of avg(a) comes __agg1_state0 for count(*). The group keys are named as in the output
// schema.
TEST(AggregateSchemaTest, PartialStateColumns) {
  Calls calls;
  struct Case {
    std::string select;
    std::string group_by;
    std::string columns;
  };
  // The number of columns depends on the function: one for count, two for avg (sum and count) and
  // string_agg (text and separator), six for corr.
  const std::vector<Case> cases = {
      {"avg(a), count(*)", "GROUP BY s, a + 1",
       "s TEXT, group_1 INTEGER, __agg0_state0 DOUBLE, __agg0_state1 BIGINT, __agg1_state0 BIGINT"},
      {"string_agg(s, ';'), avg(d)", "",
       "__agg0_state0 TEXT, __agg0_state1 TEXT, __agg1_state0 DECIMAL(38,6), __agg1_state1 BIGINT"},
      {"corr(y, x)", "GROUP BY b",
       "b INTEGER, __agg0_state0 BIGINT, __agg0_state1 DOUBLE, __agg0_state2 DOUBLE, __agg0_state3 DOUBLE, "
       "__agg0_state4 DOUBLE, __agg0_state5 DOUBLE"},
      {"json_group_object(s, a), array_agg(a), total(a)", "",
       "__agg0_state0 TEXT, __agg1_state0 ARRAY<INTEGER>, __agg2_state0 DOUBLE"},
  };
  for (const auto& c : cases) {
    const auto node = calls.node(c.select, c.group_by);
    EXPECT_EQ(columns_text(build_partial_aggregate_schema(node.group_keys, node.aggregates)), c.columns)
        << c.select;
  }
}

}  // namespace
}  // namespace quivel_sql::aggregate
