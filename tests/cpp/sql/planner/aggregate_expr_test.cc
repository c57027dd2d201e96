/*
 * Checks the debug text of aggregate kinds, aggregate calls, window functions and lists of window
 * calls, and that a copied call does not depend on its source. Expected strings are assembled from
 * the rendered text of two small operands, so the tests fix the layout around an operand and not
 * the operand's own. The kinds are checked by variant index against a table of texts, which makes
 * their declaration order part of what is tested.
 */
#include "sql/planner/aggregate_expr.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "plan_samples.h"
#include "sql/ast/ast.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql {
namespace {

using samples::column;
using samples::number;
using samples::span_of;

// Made with the same helper and arguments as the operands in the tests, so the text agrees in all
// its fields.
const std::string kColumnA = column("t", "a", 0).debug_text();
const std::string kOne = number("1").debug_text();

// Every kind in declaration order, as a default value renders; other layers
// refer to the kinds by this order.
const char* const kAggregateTexts[] = {
    "Count", "Sum", "Total", "Avg", "Min", "Max", "GroupConcat { separator: None }",
    "StringAgg { separator: None }", "ArrayAgg", "JsonGroupArray", "JsonGroupObject", "JsonbAgg", "JsonbObjectAgg",
    "PercentileDisc { fraction: 0.0 }", "PercentileCont { fraction: 0.0 }", "QuantileCont { fraction: 0.0 }",
    "Variance { sample: false }", "Stddev { sample: false }", "Covariance { sample: false }", "Corr", "Median",
    "Mode", "RegrCount", "RegrAvgX", "RegrAvgY", "RegrSxx", "RegrSyy", "RegrSxy", "RegrSlope", "RegrIntercept",
    "RegrR2", "AnyValue", "First", "Last", "ArgMin", "ArgMax", "BitAnd", "BitOr", "BitXor", "BoolAnd", "BoolOr",
};

// Builds one value per alternative of the variant, in index order. For indices 0, 1, 2 the pack
// expands to a Count, a Sum and a Total.
template <std::size_t... I>
std::vector<AggregateFunction> every_aggregate(std::index_sequence<I...>) {
  // No constructor arguments follow the index, so each alternative is value-initialized; a kind
  // that cannot be made that way would not compile here.
  return {AggregateFunction(std::in_place_index<I>)...};
}

TEST(AggregateExprDebug, EveryKindInOrder) {
  // A kind added without a text, or a text without a kind, stops the build, and the loop below can
  // index both lists with one counter.
  static_assert(std::variant_size_v<AggregateFunction> == std::size(kAggregateTexts));
  const auto kinds = every_aggregate(std::make_index_sequence<std::variant_size_v<AggregateFunction>>{});
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(ast::debug_string(kinds[i]), kAggregateTexts[i]) << i;
    // The variant names other layers list kinds by agree with the texts.
    EXPECT_TRUE(std::string_view(kAggregateTexts[i]).starts_with(ast::VariantInfo<AggregateFunction>::names[i]));
  }
}

TEST(AggregateExprDebug, KindParameters) {
  // An absent separator renders as None and an empty one as Some(""), so the two stay distinct.
  // Quotes and newlines inside a separator are escaped, a whole fraction keeps its decimal part as
  // 1.0, and a very small one turns to exponent form, 0.00001 giving 1e-5.
  const std::pair<AggregateFunction, const char*> cases[] = {
      {aggregate_function::Variance{false}, "Variance { sample: false }"},
      {aggregate_function::Stddev{true}, "Stddev { sample: true }"},
      {aggregate_function::Covariance{true}, "Covariance { sample: true }"},
      {aggregate_function::PercentileDisc{0.5}, "PercentileDisc { fraction: 0.5 }"},
      {aggregate_function::PercentileCont{1.0}, "PercentileCont { fraction: 1.0 }"},
      {aggregate_function::QuantileCont{0.00001}, "QuantileCont { fraction: 1e-5 }"},
      {aggregate_function::GroupConcat{}, "GroupConcat { separator: None }"},
      {aggregate_function::GroupConcat{"; \"x\"\n"}, "GroupConcat { separator: Some(\"; \\\"x\\\"\\n\") }"},
      {aggregate_function::StringAgg{""}, "StringAgg { separator: Some(\"\") }"},
  };
  for (const auto& [function, text] : cases) EXPECT_EQ(ast::debug_string(function), text);
}

// The initializers are positional, in the order the debug text lists them: function, argument,
// extra arguments, DISTINCT, result type, filter, ordering. Reordering the fields would change
// what each value means here.
AggregateExpr sum_of_a() {
  return AggregateExpr{aggregate_function::Sum{}, column("t", "a", 0), {}, false, ResolvedType::BigInt{},
                       std::nullopt, {}};
}

TEST(AggregateExprDebug, Calls) {
  EXPECT_EQ(sum_of_a().debug_text(), "AggregateExpr { function: Sum, arg: Some(" + kColumnA +
                                         "), extra_args: [], distinct: false, result_type: BigInt, filter: None, "
                                         "order_by: [] }");
  // The second call is the reverse of the first: the argument is missing, while the extra
  // arguments, DISTINCT, filter and ordering are set. Between them each optional or list field is
  // seen both empty and filled.
  std::vector<TypedExpr> extra;
  extra.push_back(number("1"));
  std::vector<SortExpr> order;
  order.push_back(SortExpr{column("t", "a", 0), false, false});
  const AggregateExpr call{aggregate_function::StringAgg{","}, std::nullopt, std::move(extra), true,
                           ResolvedType::Text{}, number("1"), std::move(order)};
  EXPECT_EQ(call.debug_text(), "AggregateExpr { function: StringAgg { separator: Some(\",\") }, arg: None, "
                               "extra_args: [" + kOne + "], distinct: true, result_type: Text, filter: Some(" +
                                   kOne + "), order_by: [SortExpr { expr: " + kColumnA +
                                   ", asc: false, nulls_first: false }] }");
}

TEST(AggregateExprDebug, WindowFunctions) {
  // A function with one unnamed operand renders in parentheses, as Ntile does, and one with named
  // fields in braces, as NthValue does. Wrappers nest, so a first-value call reads
  // Value(FirstValue(...)).
  const std::pair<WindowFunction, std::string> cases[] = {
      {window_function::RowNumber{}, "RowNumber"},
      {window_function::CumeDist{}, "CumeDist"},
      {window_function::Ntile{number("1")}, "Ntile(" + kOne + ")"},
      {window_function::Aggregate{sum_of_a()}, "Aggregate(" + sum_of_a().debug_text() + ")"},
      {window_function::Value{value_window_function::FirstValue{column("t", "a", 0)}},
       "Value(FirstValue(" + kColumnA + "))"},
      {window_function::Value{value_window_function::LastValue{column("t", "a", 0)}},
       "Value(LastValue(" + kColumnA + "))"},
      {window_function::Value{value_window_function::NthValue{column("t", "a", 0), number("1")}},
       "Value(NthValue { value: " + kColumnA + ", nth: " + kOne + " })"},
      {window_function::Lag{OffsetWindowFunction{column("t", "a", 0), std::nullopt, std::nullopt}},
       "Lag(OffsetWindowFunction { value: " + kColumnA + ", offset: None, default: None })"},
      {window_function::Lead{OffsetWindowFunction{column("t", "a", 0), number("1"), number("1")}},
       "Lead(OffsetWindowFunction { value: " + kColumnA + ", offset: Some(" + kOne + "), default: Some(" + kOne +
           ") })"},
  };
  for (const auto& [function, text] : cases) EXPECT_EQ(ast::debug_string(function), text);
}

TEST(AggregateExprDebug, WindowCallLists) {
  std::vector<WindowExpr> windows;
  // An empty list renders as bare brackets, and copying it is tried before anything has been
  // stored.
  EXPECT_EQ(ast::debug_string(windows), "[]");
  const std::vector<WindowExpr> empty_copy = windows;
  EXPECT_TRUE(empty_copy.empty());

  std::vector<TypedExpr> partition;
  partition.push_back(column("t", "a", 0));
  windows.push_back(WindowExpr{window_function::RowNumber{}, {}, {}, std::nullopt, ResolvedType::BigInt{}});
  // This call fills what the first one leaves empty, the partition and the frame; the bounds 2 and
  // 3 render as Preceding(2) and Following(3).
  windows.push_back(WindowExpr{window_function::Rank{}, std::move(partition), {},
                               ast::WindowFrame{ast::WindowFrameUnits::Range, ast::frame_bound::Preceding{2},
                                                ast::frame_bound::Following{3}},
                               ResolvedType::BigInt{}});
  EXPECT_EQ(ast::debug_string(windows),
            "[WindowExpr { function: RowNumber, partition_by: [], order_by: [], frame: None, result_type: BigInt }, "
            "WindowExpr { function: Rank, partition_by: [" + kColumnA +
                "], order_by: [], frame: Some(WindowFrame { units: Range, start_bound: Preceding(2), end_bound: "
                "Following(3) }), result_type: BigInt }]");
}

TEST(AggregateExprCopy, CallsAreIndependentOfTheirSource) {
  // The source sits in an optional so that it can be destroyed while its copy is still in use. Its
  // argument is a scalar subquery, so the copy has to carry a whole plan along and not just plain
  // fields.
  std::optional<AggregateExpr> source = AggregateExpr{
      aggregate_function::GroupConcat{"|"},
      TypedExpr{typed_expr::ScalarSubquery{samples::scan("t")}, ResolvedType::Text{}, span_of(1, 1, 9)},
      {},
      false,
      ResolvedType::Text{},
      std::nullopt,
      {}};
  // The text is taken before the source changes and is what the copy must still give at the end.
  const std::string text = source->debug_text();
  const AggregateExpr copy = *source;
  // The source is first altered and then destroyed. A copy sharing the separator would show
  // "changed", and one sharing the plan without owning it would read freed memory.
  std::get<aggregate_function::GroupConcat>(source->function).separator = "changed";
  source.reset();
  EXPECT_EQ(copy.debug_text(), text);

  // Without in_place the optional would start out empty, and the push_back through it would have
  // no vector to work on.
  std::optional<std::vector<WindowExpr>> windows{std::in_place};
  windows->push_back(WindowExpr{window_function::Aggregate{copy}, {}, {}, std::nullopt, ResolvedType::Text{}});
  const std::string windows_text = ast::debug_string(*windows);
  // The same check one level deeper: the list holds a window call, which holds the aggregate,
  // which holds the subquery plan.
  const std::vector<WindowExpr> windows_copy = *windows;
  windows.reset();
  EXPECT_EQ(ast::debug_string(windows_copy), windows_text);
}

}  // namespace
}  // namespace quivel_sql
