/*
 * Checks how an aggregate call is reduced to a signature that tells whether two calls are the same
 * aggregate. SQL snippets are typed by the shared fixture and built into an aggregate, and the
 * resulting signatures are compared whole, field by field, or as map keys. The parts that feed a
 * signature have their own tests: canonical names, order sensitivity, fraction text and argument
 * keys. The descriptor table is walked too, so an entry that disagrees with the kind it builds is
 * caught here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/planner/aggregate_build.h"
#include "sql/planner/aggregate_descriptor.h"
#include "sql/planner/aggregate_signature.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/logical_plan.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

// Uses EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. After
// a failure it returns a default signature; two failed calls would then compare equal, but the
// recorded failure still fails the test.
planner::AggregateSignature signature(typing::Typing& t, std::string_view call) {
  auto typed = t.type(call);
  EXPECT_TRUE(typed.has_value()) << call << ": " << (typed ? "" : typed.error().message());
  if (!typed) return {};
  auto built = planner::build_aggregate_call(*typed);
  EXPECT_TRUE(built.has_value()) << call << ": " << (built ? "" : built.error().message());
  return built ? built->signature : planner::AggregateSignature{};
}

TEST(AggregateSignatureTest, CanonicalNames) {
  // Names without an alias come back merely lowercased. The last row shows that bytes outside
  // ASCII are left as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MAX_BY", "arg_max"},      {"min_by", "arg_min"},   {"Variance", "var_samp"}, {"var_samp", "var_samp"},
      {"var_pop", "var_pop"},     {"STDDEV", "stddev_samp"}, {"stddev_samp", "stddev_samp"},
      {"Sum", "sum"},             {"", ""},                 {"Str\xc3\x89", "str\xc3\x89"},
  };
  for (const auto& [name, canonical] : cases) EXPECT_EQ(planner::canonical_aggregate_name(name), canonical) << name;
}

// Every name builds a kind whose canonical name is the name's, so a
// built aggregate and the call it came from name one aggregate.
TEST(AggregateSignatureTest, EveryNameAndKindAgree) {
  const auto all = planner::aggregate_descriptors();
  // Pins the table size, so adding or removing a name means updating this number, and the portable
  // count below if that flag is set.
  EXPECT_EQ(all.size(), 48u);
  std::size_t portable = 0;
  std::vector<bool> kinds(std::variant_size_v<AggregateFunction>, false);
  for (const auto& d : all) {
    const AggregateFunction f = planner::aggregate_function_of(d);
    EXPECT_EQ(f.index(), d.kind) << d.name;
    EXPECT_EQ(planner::canonical_name_of(f), d.canonical) << d.name;
    EXPECT_EQ(planner::canonical_aggregate_name(d.name), d.canonical) << d.name;
    // Compares addresses, so the lookup has to return this very entry; a second entry with the
    // same name would fail here.
    EXPECT_EQ(planner::find_aggregate(d.name), &d) << d.name;
    portable += d.portable ? 1 : 0;
    kinds[d.kind] = true;
  }
  EXPECT_EQ(portable, 33u);
  // var_pop and var_samp are one kind; every kind is built by some name.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), false), 0);
}

TEST(AggregateSignatureTest, OrderSensitiveAggregates) {
  for (const char* name : {"mode", "FIRST", "last", "String_Agg", "group_concat", "percentile_disc",
                           "percentile_cont", "array_agg", "JSON_GROUP_ARRAY", "jsonb_agg"}) {
    EXPECT_TRUE(planner::is_order_sensitive_aggregate(name)) << name;
  }
  // The trailing space in one name shows that names are not trimmed before the lookup.
  for (const char* name : {"sum", "count", "min", "json_group_object", "jsonb_object_agg", "stddev", "median",
                           "quantile_cont", "any_value", "array_agg ", ""}) {
    EXPECT_FALSE(planner::is_order_sensitive_aggregate(name)) << name;
  }
}

TEST(AggregateSignatureTest, FractionText) {
  EXPECT_EQ(planner::fraction_text(0.5), "0.5");
  EXPECT_EQ(planner::fraction_text(1.0), "1.0");
  EXPECT_EQ(planner::fraction_text(0.1), "0.1");
  // Doubles near 0.1 lie about 1.4e-17 apart, so adding 2e-17 lands on the next one. The text
  // needs enough digits to tell such neighbours apart, or two different fractions would share a
  // signature.
  EXPECT_NE(planner::fraction_text(0.1), planner::fraction_text(0.1 + 1e-17 * 2));
}

TEST(AggregateSignatureTest, SameAndDifferentCalls) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // Parameters are compared by value, so 0.5 and 0.50 agree, while an omitted separator is not the
  // same as a written comma.
  const std::vector<Case> cases = {
      {"stddev(x)", "stddev_samp(x)", true},
      {"STDDEV(x)", "stddev(x)", true},
      {"variance(x)", "var_samp(x)", true},
      {"min_by(s, a)", "arg_min(s, a)", true},
      {"sum(a)", "SUM(a)", true},
      {"var_pop(x)", "var_samp(x)", false},
      {"count(*)", "count(a)", false},
      {"count(a)", "count(DISTINCT a)", false},
      {"sum(a) FILTER (WHERE a > 0)", "sum(a)", false},
      {"string_agg(s, ',')", "string_agg(s, ';')", false},
      {"group_concat(s)", "group_concat(s, ',')", false},
      {"json_group_object(s, a)", "json_group_object(s, b)", false},
      {"string_agg(s, ',' ORDER BY a)", "string_agg(s, ',' ORDER BY b)", false},
      {"string_agg(s, ',' ORDER BY a)", "string_agg(s, ',' ORDER BY a DESC)", false},
      // An order-insensitive aggregate drops its ordering.
      {"sum(a ORDER BY a)", "sum(a ORDER BY b)", true},
      // The array aggregates keep it: their element order is the result.
      {"array_agg(a ORDER BY a)", "array_agg(a ORDER BY b)", false},
      {"json_group_array(a ORDER BY a)", "json_group_array(a ORDER BY b)", false},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a)", "percentile_cont(0.25) WITHIN GROUP (ORDER BY a)", false},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a)", "percentile_disc(0.5) WITHIN GROUP (ORDER BY b)", false},
      {"quantile_cont(x, 0.5)", "quantile_cont(x, 0.50)", true},
      {"mode() WITHIN GROUP (ORDER BY a)", "mode() WITHIN GROUP (ORDER BY b)", false},
      {"mode(a)", "mode(b)", false},
  };
  // Both sides are typed in one fixture, so equal column names resolve to equal positions.
  typing::Typing t;
  for (const auto& c : cases) {
    EXPECT_EQ(signature(t, c.a) == signature(t, c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST(AggregateSignatureTest, FieldsOfOneCall) {
  typing::Typing t;
  const auto sig = signature(t, "string_agg(DISTINCT s, '|' ORDER BY s) FILTER (WHERE a > 1)");
  EXPECT_EQ(sig.name, "string_agg");
  EXPECT_TRUE(sig.distinct);
  EXPECT_FALSE(sig.star);
  EXPECT_EQ(sig.arg_key, planner::expr_key(*t.type("s")));
  EXPECT_TRUE(sig.extra_arg_keys.empty());
  // The separator is stored as the parameter, which is why the extra argument keys above are
  // empty.
  EXPECT_EQ(sig.parameter_key, "|");
  EXPECT_TRUE(sig.filter_key.has_value());
  ASSERT_TRUE(sig.order_key.has_value());

  const auto percentile = signature(t, "percentile_disc(0.5) WITHIN GROUP (ORDER BY a)");
  // The ordered column of WITHIN GROUP does not count as an argument.
  EXPECT_FALSE(percentile.arg_key.has_value());
  EXPECT_EQ(percentile.parameter_key, "0.5");
  const auto quantile = signature(t, "quantile_cont(x, 1)");
  // The integer 1 passes through the fraction text and so gains its ".0".
  EXPECT_EQ(quantile.parameter_key, "1.0");
  EXPECT_TRUE(quantile.extra_arg_keys.empty());
}

TEST(AggregateSignatureTest, ArgumentKeysSkipTheFirst) {
  typing::Typing t;
  const std::vector<TypedExpr> args{*t.type("a"), *t.type("s"), *t.type("x")};
  EXPECT_EQ(planner::argument_keys(args, 1), (std::vector{planner::expr_key(args[1]), planner::expr_key(args[2])}));
  EXPECT_TRUE(planner::argument_keys(args, 3).empty());
  // Skipping more arguments than there are gives an empty list, just as skipping exactly all of
  // them does.
  EXPECT_TRUE(planner::argument_keys(args, 7).empty());
}

TEST(AggregateSignatureTest, MapKeepsTheLaterPosition) {
  typing::Typing t;
  std::vector<AggregateExpr> list;
  for (const char* call : {"sum(a)", "count(*)", "SUM(a)"}) list.push_back(planner::build_aggregate_call(*t.type(call))->aggregate);
  const auto map = planner::build_aggregate_map(list);
  EXPECT_EQ(map.size(), 2u);
  // sum(a) at 0 and SUM(a) at 2 share a signature, so three aggregates give two keys and the later
  // index replaces the earlier.
  EXPECT_EQ(map.at(planner::signature_of(list[0])), 2u);
  EXPECT_EQ(map.at(planner::signature_of(list[1])), 1u);
  EXPECT_TRUE(planner::build_aggregate_map({}).empty());
}

}  // namespace
}  // namespace quivel_sql
