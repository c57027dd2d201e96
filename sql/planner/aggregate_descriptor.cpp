/*
 * Holds the constant table of aggregate names and answers lookups on it: from a written name to
 * its row, from a row to a newly built AggregateFunction, and from such a function back to a
 * canonical name. A row stores its kind as an index into that variant, and the same index picks
 * the factory and the slot of the canonical name, so the variant's order ties the three together.
 * find_aggregate and canonical_name_of each build a static index on their first call and only read
 * it afterwards.
 */
#include "sql/planner/aggregate_descriptor.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "core/variant_util.h"
#include "parser/ascii.h"

namespace quivel_sql::planner {

namespace {

namespace af = aggregate_function;
using Args = AggregateArguments;
using Result = AggregateResult;

template <class K>
constexpr std::size_t kind = quivel_core::alternative_index<K, AggregateFunction>;

// An aggregate with rules of its own.
template <class K>
constexpr AggregateDescriptor own(std::string_view name, bool order_sensitive = false) {
  // The last three values are fillers, since portable is false: sum over an Integer gives BigInt,
  // whatever FirstArgument says here. The name doubles as the canonical one, so each of these rows
  // names itself.
  return {name, name, kind<K>, false, order_sensitive, false, 0, Args::Any, Result::FirstArgument};
}

// A portable aggregate, checked by its row.
template <class K>
constexpr AggregateDescriptor row(std::string_view name, std::string_view canonical, std::uint8_t arguments,
                                  Args rule, Result result, bool sample = false, bool order_sensitive = false) {
  // The two flags sit side by side with defaults, so an order-sensitive row has to spell out
  // sample as well: mode passes false, true.
  return {name, canonical, kind<K>, sample, order_sensitive, true, arguments, rule, result};
}

// The array and JSON-array aggregates keep their ORDER BY: the order of
// their elements is their result, as it is for the concatenations.
constexpr std::array<AggregateDescriptor, 48> kAggregates{{
    own<af::Sum>("sum"),
    own<af::Avg>("avg"),
    own<af::Min>("min"),
    own<af::Max>("max"),
    own<af::Count>("count"),
    own<af::Total>("total"),
    own<af::ArrayAgg>("array_agg", true),
    own<af::JsonbAgg>("jsonb_agg", true),
    own<af::StringAgg>("string_agg", true),
    own<af::GroupConcat>("group_concat", true),
    own<af::JsonGroupArray>("json_group_array", true),
    own<af::JsonGroupObject>("json_group_object"),
    own<af::JsonbObjectAgg>("jsonb_object_agg"),
    own<af::PercentileDisc>("percentile_disc", true),
    own<af::PercentileCont>("percentile_cont", true),
    row<af::Stddev>("stddev", "stddev_samp", 1, Args::Numeric, Result::Double, true),
    row<af::Stddev>("stddev_pop", "stddev_pop", 1, Args::Numeric, Result::Double),
    row<af::Stddev>("stddev_samp", "stddev_samp", 1, Args::Numeric, Result::Double, true),
    row<af::Variance>("variance", "var_samp", 1, Args::Numeric, Result::Double, true),
    row<af::Variance>("var_pop", "var_pop", 1, Args::Numeric, Result::Double),
    row<af::Variance>("var_samp", "var_samp", 1, Args::Numeric, Result::Double, true),
    row<af::Median>("median", "median", 1, Args::Numeric, Result::Double),
    row<af::QuantileCont>("quantile_cont", "quantile_cont", 2, Args::Numeric, Result::Double),
    row<af::Corr>("corr", "corr", 2, Args::Numeric, Result::Double),
    row<af::Covariance>("covar_pop", "covar_pop", 2, Args::Numeric, Result::Double),
    row<af::Covariance>("covar_samp", "covar_samp", 2, Args::Numeric, Result::Double, true),
    row<af::RegrSlope>("regr_slope", "regr_slope", 2, Args::Numeric, Result::Double),
    row<af::RegrIntercept>("regr_intercept", "regr_intercept", 2, Args::Numeric, Result::Double),
    row<af::RegrCount>("regr_count", "regr_count", 2, Args::Numeric, Result::BigInt),
    row<af::RegrR2>("regr_r2", "regr_r2", 2, Args::Numeric, Result::Double),
    row<af::RegrAvgX>("regr_avgx", "regr_avgx", 2, Args::Numeric, Result::Double),
    row<af::RegrAvgY>("regr_avgy", "regr_avgy", 2, Args::Numeric, Result::Double),
    row<af::RegrSxx>("regr_sxx", "regr_sxx", 2, Args::Numeric, Result::Double),
    row<af::RegrSyy>("regr_syy", "regr_syy", 2, Args::Numeric, Result::Double),
    row<af::RegrSxy>("regr_sxy", "regr_sxy", 2, Args::Numeric, Result::Double),
    row<af::BitAnd>("bit_and", "bit_and", 1, Args::Bitwise, Result::FirstArgument),
    row<af::BitOr>("bit_or", "bit_or", 1, Args::Bitwise, Result::FirstArgument),
    row<af::BitXor>("bit_xor", "bit_xor", 1, Args::Bitwise, Result::FirstArgument),
    row<af::BoolAnd>("bool_and", "bool_and", 1, Args::Boolean, Result::Boolean),
    row<af::BoolOr>("bool_or", "bool_or", 1, Args::Boolean, Result::Boolean),
    row<af::ArgMin>("min_by", "arg_min", 2, Args::Any, Result::FirstArgument),
    row<af::ArgMax>("max_by", "arg_max", 2, Args::Any, Result::FirstArgument),
    row<af::ArgMin>("arg_min", "arg_min", 2, Args::Any, Result::FirstArgument),
    row<af::ArgMax>("arg_max", "arg_max", 2, Args::Any, Result::FirstArgument),
    row<af::AnyValue>("any_value", "any_value", 1, Args::Any, Result::FirstArgument),
    row<af::Mode>("mode", "mode", 1, Args::Any, Result::FirstArgument, false, true),
    row<af::First>("first", "first", 1, Args::Any, Result::FirstArgument, false, true),
    row<af::Last>("last", "last", 1, Args::Any, Result::FirstArgument, false, true),
}};

// Each kind default-constructed by position, without going through the
// variant's converting constructor.
template <std::size_t... I>
constexpr auto make_factories(std::index_sequence<I...>) {
  // Unary plus turns each captureless lambda into a plain function pointer, so all fit one array
  // although each builds a different alternative.
  return std::array<AggregateFunction (*)(), sizeof...(I)>{
      +[] { return AggregateFunction(std::in_place_index<I>); }...};
}
// Entry i builds alternative i. The size follows the variant, so a new kind gets its factory
// without an edit here, provided it can be default-constructed.
constexpr auto kFactories = make_factories(std::make_index_sequence<std::variant_size_v<AggregateFunction>>{});

// sample_of and aggregate_function_of name the same three kinds, and the lists must stay equal: a
// kind known to sample_of but not here would have its name stored in slot 0 and looked up in slot
// 1.
bool has_sample(std::size_t k) {
  return k == kind<af::Variance> || k == kind<af::Stddev> || k == kind<af::Covariance>;
}

bool sample_of(const AggregateFunction& f) {
  if (const auto* v = std::get_if<af::Variance>(&f)) return v->sample;
  if (const auto* v = std::get_if<af::Stddev>(&f)) return v->sample;
  if (const auto* v = std::get_if<af::Covariance>(&f)) return v->sample;
  return false;
}

}  // namespace

std::span<const AggregateDescriptor> aggregate_descriptors() { return kAggregates; }

const AggregateDescriptor* find_aggregate(std::string_view name) {
  // Every call typed, walked or collected asks, mostly with a name that is
  // one and written in lower case: the names are grouped by length, and
  // compared byte for byte before any letter is folded.
  static const auto by_length = [] {
    std::vector<std::vector<const AggregateDescriptor*>> groups;
    for (const auto& d : kAggregates) {
      // Grown so that a name's length is itself the index: "sum" makes four groups, and the
      // longest name, json_group_object with 17 characters, leaves eighteen. A length no name has
      // keeps an empty group.
      if (d.name.size() >= groups.size()) groups.resize(d.name.size() + 1);
      groups[d.name.size()].push_back(&d);
    }
    return groups;
  }();
  // Guards the index below: 18 or more characters is longer than every row's name. An empty name
  // passes, finds the empty group 0 and ends in null as well.
  if (name.size() >= by_length.size()) return nullptr;
  const auto& same_length = by_length[name.size()];
  for (const AggregateDescriptor* d : same_length) {
    if (d->name == name) return d;
  }
  // Reached by "SUM" or "Sum", and by a name that is no aggregate but shares a length with one.
  for (const AggregateDescriptor* d : same_length) {
    if (quivel_parser::equals_ignoring_case(name, d->name)) return d;
  }
  return nullptr;
}

AggregateFunction aggregate_function_of(const AggregateDescriptor& d) {
  // The index is not checked, so the kind must be a valid position in the variant, as it is in
  // every row of the table.
  AggregateFunction f = kFactories[d.kind]();
  // At most one of the three matches: stddev gives Stddev with sample true, stddev_pop with false,
  // while percentile_disc passes through with fraction 0.0.
  if (auto* v = std::get_if<af::Variance>(&f)) v->sample = d.sample;
  if (auto* v = std::get_if<af::Stddev>(&f)) v->sample = d.sample;
  if (auto* v = std::get_if<af::Covariance>(&f)) v->sample = d.sample;
  return f;
}

std::string_view canonical_name_of(const AggregateFunction& function) {
  // Every signature asks, so the names are laid out once by kind, and by
  // the sample flag for the kinds that have one: the first row that names
  // itself wins, as in the table's order.
  static const auto names = [] {
    std::array<std::array<std::string_view, 2>, std::variant_size_v<AggregateFunction>> by_kind{};
    for (const auto& d : kAggregates) {
      // Synonyms are skipped: "stddev" comes first but stands for stddev_samp, which then fills
      // slot 1 of Stddev, and stddev_pop fills slot 0.
      if (d.name != d.canonical) continue;
      std::string_view& slot = by_kind[d.kind][has_sample(d.kind) && d.sample ? 1 : 0];
      if (slot.empty()) slot = d.canonical;
    }
    return by_kind;
  }();
  // Other payloads play no part: percentile_disc has one name whatever its fraction.
  const std::string_view name = names[function.index()][sample_of(function) ? 1 : 0];
  // A slot stays empty when no row names itself for that kind and flag, for example after a kind
  // is added to the variant without a table row.
  if (name.empty()) quivel_core::internal_fault("an aggregate kind without a canonical name");
  return name;
}

}  // namespace quivel_sql::planner
