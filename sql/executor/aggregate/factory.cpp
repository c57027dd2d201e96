/*
 * Turns planned aggregate calls into running state: one accumulator for a single call, one per
 * call for a group, or one column per call for many groups. The construction choices live in
 * create, and the other builders go through it and decide whether its accumulator gets a DISTINCT
 * set. A column is made from a fresh accumulator that serves as the pattern for every added group,
 * stored by value for the fixed-size kinds and behind a pointer for the rest. The state types and
 * the splittable test describe the same kinds to callers that plan partial aggregation, so they
 * have to agree with what the accumulators export and merge.
 */
#include "sql/executor/aggregate/factory.h"

#include <optional>
#include <string>
#include <utility>

#include "core/internal_fault.h"
#include "core/variant_util.h"
#include "sql/executor/aggregate/collect_accumulators.h"
#include "sql/executor/aggregate/fold_accumulators.h"
#include "sql/executor/aggregate/order_accumulators.h"
#include "sql/executor/aggregate/statistics_accumulator.h"

namespace quivel_sql::aggregate {

namespace {

namespace af = aggregate_function;
using Ptr = std::unique_ptr<Accumulator>;

// The position of K in the AggregateFunction variant as a compile-time constant, which lets the
// switches below compare it with index(). It follows the variant when alternatives are reordered.
template <class K>
constexpr std::size_t kind = quivel_core::alternative_index<K, AggregateFunction>;

// The two arguments a StatisticsAccumulator is built from. The flag is copied from the call for
// variance, standard deviation and covariance, and is false for the other statistics.
struct Statistic {
  StatisticsKind kind;
  bool sample;
};

// The statistic of the variance, covariance, correlation and regression
// calls; none for the others.
std::optional<Statistic> statistic_of(const AggregateFunction& f) {
  using S = StatisticsKind;
  if (const auto* v = std::get_if<af::Variance>(&f)) return Statistic{S::Variance, v->sample};
  if (const auto* v = std::get_if<af::Stddev>(&f)) return Statistic{S::Stddev, v->sample};
  if (const auto* v = std::get_if<af::Covariance>(&f)) return Statistic{S::Covariance, v->sample};
  switch (f.index()) {
    case kind<af::Corr>: return Statistic{S::Corr, false};
    case kind<af::RegrCount>: return Statistic{S::RegrCount, false};
    case kind<af::RegrAvgX>: return Statistic{S::RegrAvgX, false};
    case kind<af::RegrAvgY>: return Statistic{S::RegrAvgY, false};
    case kind<af::RegrSxx>: return Statistic{S::RegrSxx, false};
    case kind<af::RegrSyy>: return Statistic{S::RegrSyy, false};
    case kind<af::RegrSxy>: return Statistic{S::RegrSxy, false};
    case kind<af::RegrSlope>: return Statistic{S::RegrSlope, false};
    case kind<af::RegrIntercept>: return Statistic{S::RegrIntercept, false};
    case kind<af::RegrR2>: return Statistic{S::RegrR2, false};
    // An empty result doubles as the answer that the call is no statistic, which
    // aggregate_state_types tests before its own switch.
    default: return std::nullopt;
  }
}

// The ORDER BY directions, or ascending with NULLs last without one.
SortDirections directions_or_ascending(const AggregateExpr& call) {
  // The list needs one direction even without ORDER BY: compare_sort_keys walks the directions, so
  // with an empty list all rows would compare equal.
  if (call.order_by.empty()) return SortDirections{SortDirection{}};
  return sort_directions_of(call.order_by);
}

// The comma stands in for a missing separator alone; an empty one given in the call is kept. Empty
// directions put the accumulator into its arrival-order form.
Ptr concat(std::string_view name, const std::optional<std::string>& separator, const AggregateExpr& call,
           bool distinct) {
  return std::make_unique<ConcatAccumulator>(name, separator.value_or(","), sort_directions_of(call.order_by),
                                             distinct);
}

// This kind takes one flag instead of a direction list, so the first key alone decides and its
// NULL placement is not passed on. The emptiness test must come first, because front() on an empty
// list is undefined.
Ptr percentile_cont(double fraction, const AggregateExpr& call) {
  return std::make_unique<PercentileContAccumulator>(fraction, call.order_by.empty() || call.order_by.front().asc);
}

// DISTINCT is a parameter of its own because group builders switch it off in some modes even when
// the call has it. Code here should therefore read the parameter and not call.distinct.
Ptr create(const AggregateExpr& call, bool distinct) {
  const auto value = [](ValueKind k, SortDirections directions = {}) -> Ptr {
    return std::make_unique<ValueAccumulator>(k, std::move(directions));
  };
  return std::visit(
      quivel_core::Overloaded{
          [&](const af::Count&) -> Ptr { return std::make_unique<CountAccumulator>(distinct); },
          [&](const af::Sum&) -> Ptr { return std::make_unique<SumAccumulator>(call.result_type, distinct); },
          [&](const af::Total&) -> Ptr { return std::make_unique<TotalAccumulator>(); },
          [&](const af::Avg&) -> Ptr {
            return std::make_unique<AvgAccumulator>(AvgAccumulator::with_distinct_for_type(distinct, call.result_type));
          },
          [&](const af::Min&) -> Ptr { return std::make_unique<MinMaxAccumulator>(false, distinct); },
          [&](const af::Max&) -> Ptr { return std::make_unique<MinMaxAccumulator>(true, distinct); },
          [&](const af::GroupConcat& f) -> Ptr { return concat("group_concat", f.separator, call, distinct); },
          [&](const af::StringAgg& f) -> Ptr { return concat("string_agg", f.separator, call, distinct); },
          [&](const af::ArrayAgg&) -> Ptr { return std::make_unique<ArrayAccumulator>(distinct); },
          [&](const af::JsonGroupArray&) -> Ptr { return std::make_unique<JsonArrayAccumulator>(distinct, false); },
          [&](const af::JsonbAgg&) -> Ptr { return std::make_unique<JsonArrayAccumulator>(distinct, true); },
          [&](const af::JsonGroupObject&) -> Ptr { return std::make_unique<JsonObjectAccumulator>(distinct, false); },
          [&](const af::JsonbObjectAgg&) -> Ptr { return std::make_unique<JsonObjectAccumulator>(distinct, true); },
          [&](const af::PercentileDisc& f) -> Ptr {
            return std::make_unique<PercentileDiscAccumulator>(f.fraction, directions_or_ascending(call));
          },
          [&](const af::PercentileCont& f) -> Ptr { return percentile_cont(f.fraction, call); },
          [&](const af::QuantileCont& f) -> Ptr { return percentile_cont(f.fraction, call); },
          [&](const af::Median&) -> Ptr { return std::make_unique<PercentileContAccumulator>(0.5, true); },
          [&](const af::Mode&) -> Ptr { return std::make_unique<ModeAccumulator>(directions_or_ascending(call)); },
          [&](const af::AnyValue&) -> Ptr { return value(ValueKind::AnyValue); },
          [&](const af::First&) -> Ptr { return value(ValueKind::First, sort_directions_of(call.order_by)); },
          [&](const af::Last&) -> Ptr { return value(ValueKind::Last, sort_directions_of(call.order_by)); },
          [&](const af::ArgMin&) -> Ptr { return value(ValueKind::ArgMin); },
          [&](const af::ArgMax&) -> Ptr { return value(ValueKind::ArgMax); },
          [&](const af::BitAnd&) -> Ptr { return std::make_unique<BitAccumulator>(BitOperation::And); },
          [&](const af::BitOr&) -> Ptr { return std::make_unique<BitAccumulator>(BitOperation::Or); },
          [&](const af::BitXor&) -> Ptr { return std::make_unique<BitAccumulator>(BitOperation::Xor); },
          [&](const af::BoolAnd&) -> Ptr { return std::make_unique<BoolAccumulator>(true); },
          [&](const af::BoolOr&) -> Ptr { return std::make_unique<BoolAccumulator>(false); },
          // Every kind left is a statistic.
          [&](const auto&) -> Ptr {
            // The generic lambda takes whatever has no lambda of its own, so a kind newly added to
            // the variant still compiles and ends in the internal fault when it is first created.
            // It needs either a lambda above or a case in statistic_of.
            const auto s = statistic_of(call.function);
            if (!s) quivel_core::internal_fault("an aggregate kind without an accumulator");
            return std::make_unique<StatisticsAccumulator>(s->kind, s->sample);
          },
      },
      call.function);
}

// The fold kinds keep a small fixed state and fold the first argument
// value alone, ORDER BY ignored (none overrides update_values or
// update_ordered): their column holds them by value and calls them
// directly.
template <class Acc>
class FlatColumn final : public AccumulatorColumn {
 public:
  // The given accumulator stays in fresh_ as the pattern for new groups and is never updated
  // itself, so each group starts from the same options and an empty state.
  explicit FlatColumn(Acc fresh) : fresh_(std::move(fresh)) {}

  // The new group's number is the number of groups before it. The calls below index without a
  // bounds check, so a group has to be added before it is used.
  void add_group() override { groups_.emplace_back(fresh_); }
  // Values after the first are ignored, and an empty list becomes the null pointer that stands for
  // the absent input of count(*).
  ExecutorResult<void> update_values(std::size_t group, std::span<const SqlValue> values) override {
    return groups_[group].update(first_value(values));
  }
  // The sort keys are dropped on purpose: the kinds stored here give the same result with or
  // without ORDER BY, so the call is the same as the unordered one.
  ExecutorResult<void> update_ordered_values(std::size_t group, std::span<const SqlValue> values,
                                             std::span<const SqlValue>) override {
    return groups_[group].update(first_value(values));
  }
  ExecutorResult<void> merge(std::size_t group, std::span<const SqlValue> state) override {
    return groups_[group].merge(state);
  }
  ExecutorResult<std::vector<SqlValue>> state(std::size_t group) const override { return groups_[group].state(); }
  ExecutorResult<SqlValue> finalize(std::size_t group) const override { return groups_[group].finalize(); }
  // The pattern survives, so groups can be added again from number 0 after a clear.
  void clear() override { groups_.clear(); }

 private:
  Acc fresh_;
  BlockVector<Acc> groups_;
};

// Any other kind: one clone of the fresh accumulator per group.
class BoxedColumn final : public AccumulatorColumn {
 public:
  // Holds the kinds that may need every argument or the sort keys. Those are passed on whole
  // through virtual calls, so each kind's own overrides decide what to use.
  explicit BoxedColumn(Ptr fresh) : fresh_(std::move(fresh)) {}

  // A deep copy gives each group its own buffers and DISTINCT set; sharing the pattern's would mix
  // the groups.
  void add_group() override { groups_.emplace_back(fresh_->clone_box()); }
  ExecutorResult<void> update_values(std::size_t group, std::span<const SqlValue> values) override {
    return groups_[group]->update_values(values);
  }
  ExecutorResult<void> update_ordered_values(std::size_t group, std::span<const SqlValue> values,
                                             std::span<const SqlValue> sort_keys) override {
    // This must stay the ordered form: an ordered concatenation refuses rows that reach it without
    // their keys.
    return groups_[group]->update_ordered_values(values, sort_keys);
  }
  ExecutorResult<void> merge(std::size_t group, std::span<const SqlValue> state) override {
    return groups_[group]->merge(state);
  }
  ExecutorResult<std::vector<SqlValue>> state(std::size_t group) const override { return groups_[group]->state(); }
  ExecutorResult<SqlValue> finalize(std::size_t group) const override { return groups_[group]->finalize(); }
  void clear() override { groups_.clear(); }

 private:
  Ptr fresh_;
  BlockVector<Ptr> groups_;
};

// Tries the listed types one after another and takes the first that matches; a kind matching none
// is boxed. A listed type must be copyable and must not override update_values or update_ordered,
// since a flat column would bypass the override. The cast also matches derived classes, whose own
// part would be cut off by the move into the column.
template <class Acc, class... Rest>
std::unique_ptr<AccumulatorColumn> column_for(Ptr fresh) {
  if (auto* a = dynamic_cast<Acc*>(fresh.get())) return std::make_unique<FlatColumn<Acc>>(std::move(*a));
  // The test has to happen at compile time, because a call with an empty list has no Acc to
  // instantiate.
  if constexpr (sizeof...(Rest) > 0) {
    return column_for<Rest...>(std::move(fresh));
  } else {
    return std::make_unique<BoxedColumn>(std::move(fresh));
  }
}

}  // namespace

std::unique_ptr<Accumulator> create_accumulator_for_aggregate(const AggregateExpr& call) {
  return create(call, call.distinct);
}

// The types stand in the order of the values that state() returns, one for each, so a change to an
// accumulator's state needs the same change here. A concatenation, for example, exports its joined
// text and its separator, hence two Text entries.
std::vector<ResolvedType> aggregate_state_types(const AggregateExpr& call) {
  // Statistics are handled first because the switch has no cases for them, and its default would
  // give them a single value of the result type instead of six.
  if (statistic_of(call.function)) {
    return {ResolvedType::BigInt{}, ResolvedType::Double{}, ResolvedType::Double{},
            ResolvedType::Double{}, ResolvedType::Double{}, ResolvedType::Double{}};
  }
  switch (call.function.index()) {
    case kind<af::Count>: return {ResolvedType::BigInt{}};
    case kind<af::Total>: return {ResolvedType::Double{}};
    case kind<af::Avg>: return {call.result_type, ResolvedType::BigInt{}};
    case kind<af::GroupConcat>:
    case kind<af::StringAgg>: return {ResolvedType::Text{}, ResolvedType::Text{}};
    // The state is text for the forms that return a JSON value as well, so the call's result type
    // would be wrong here.
    case kind<af::JsonGroupArray>:
    case kind<af::JsonGroupObject>:
    case kind<af::JsonbAgg>:
    case kind<af::JsonbObjectAgg>: return {ResolvedType::Text{}};
    // The kinds left are described by one value of the result type. ARRAY_AGG is one of them: its
    // state is the same Array that it returns.
    default: return {call.result_type};
  }
}

// DISTINCT rules out splitting because each chunk would have a set of its own: a value found in
// two chunks would be counted twice by COUNT. With ORDER BY a concatenation has no partial state
// to hand over.
bool is_splittable(const AggregateExpr& call) {
  if (call.distinct || !call.order_by.empty()) return false;
  switch (call.function.index()) {
    case kind<af::PercentileDisc>:
    case kind<af::PercentileCont>:
    case kind<af::QuantileCont>:
    case kind<af::Median>:
    case kind<af::Mode>:
    case kind<af::AnyValue>:
    case kind<af::First>:
    case kind<af::Last>:
    case kind<af::ArgMin>:
    case kind<af::ArgMax>:
    // The JSON arrays are listed but the JSON objects are not, because the objects' tagged state
    // gives every value back exactly. The default is true, so a new kind whose merge is not exact
    // must be added to this list.
    case kind<af::JsonGroupArray>:
    case kind<af::JsonbAgg>: return false;
    default: return true;
  }
}

// The accumulators come in the order of the calls, so position j belongs to call j. A DISTINCT set
// is created in Complete mode alone; in any other mode the call's flag is ignored and every input
// is folded.
std::vector<std::unique_ptr<Accumulator>> create_group_accumulators(std::span<const AggregateExpr> calls,
                                                                    AggregateMode mode) {
  std::vector<std::unique_ptr<Accumulator>> out;
  out.reserve(calls.size());
  for (const auto& call : calls) out.push_back(create(call, mode == AggregateMode::Complete && call.distinct));
  return out;
}

std::vector<std::unique_ptr<AccumulatorColumn>> create_accumulator_columns(std::span<const AggregateExpr> calls,
                                                                          AggregateMode mode) {
  std::vector<std::unique_ptr<AccumulatorColumn>> out;
  out.reserve(calls.size());
  // A fresh accumulator is made for every call, including those that get a plain count or sum
  // below; theirs stay unused and are freed on return.
  std::vector<Ptr> fresh = create_group_accumulators(calls, mode);
  for (std::size_t j = 0; j < calls.size(); ++j) {
    // A COUNT or a whole-number SUM that de-duplicates nothing keeps its
    // number alone per group.
    const AggregateExpr& call = calls[j];
    const bool distinct = mode == AggregateMode::Complete && call.distinct;
    // This has to repeat the rule of create_group_accumulators, since PlainCount has no DISTINCT
    // set: in Complete mode COUNT(DISTINCT x) goes on to CountAccumulator, and in another mode it
    // is counted plainly here.
    if (!distinct && std::holds_alternative<af::Count>(call.function)) {
      out.push_back(std::make_unique<FlatColumn<PlainCount>>(PlainCount()));
      continue;
    }
    // WholeSum is told which of the two whole-number result types applies: true for Integer, false
    // for BigInt. A SUM with any other result type falls through to SumAccumulator.
    const bool narrow = call.result_type.is<ResolvedType::Integer>();
    if (!distinct && std::holds_alternative<af::Sum>(call.function) &&
        (narrow || call.result_type.is<ResolvedType::BigInt>())) {
      out.push_back(std::make_unique<FlatColumn<WholeSum>>(WholeSum(narrow)));
      continue;
    }
    // These are the kinds stored by value. Concatenations, lists, JSON objects, ordered kinds and
    // statistics are not listed and end up boxed. The accumulator is moved out, which leaves
    // fresh[j] null, so nothing after this may use it.
    out.push_back(column_for<CountAccumulator, SumAccumulator, TotalAccumulator, AvgAccumulator, MinMaxAccumulator,
                             BitAccumulator, BoolAccumulator>(std::move(fresh[j])));
  }
  return out;
}

}  // namespace quivel_sql::aggregate
