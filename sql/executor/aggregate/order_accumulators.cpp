/*
 * Folds the rows of one group into an ordered aggregate. The percentile and mode classes append
 * the non-null inputs as they arrive and leave sorting to finalize, so their memory grows with the
 * group. That finalize sorts without touching the buffer, which stays in arrival order.
 * ValueAccumulator decides on arrival instead: a row either replaces the one entry held or is
 * dropped, so finalize only reads the entry back.
 */
#include "sql/executor/aggregate/order_accumulators.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/float_order.h"
#include "core/try.h"
#include "sql/executor/group_key.h"
#include "sql/executor/query/sort_order.h"

namespace quivel_sql::aggregate {

namespace {

ExecutorError refused(std::string_view name, std::string_view reason) {
  return invalid_aggregate_state(std::string(name), std::string(reason));
}

// A rank computed in doubles as an index: below zero (and NaN) is 0,
// beyond the unsigned range the largest index.
std::uint64_t to_index(double x) {
  // The negated test also catches NaN, for which x > 0 is false; casting NaN to an integer is
  // undefined.
  if (!(x > 0)) return 0;
  // The bound is 2^64, which a double holds exactly; 2^64 itself no longer fits, hence >=.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

// ---- PERCENTILE_DISC ----

ExecutorResult<void> PercentileDiscAccumulator::update(const SqlValue* value) {
  if (value == nullptr || value->is_null()) return {};
  // Without sort keys the value serves as its own key, passed as a span of one.
  return update_ordered(value, std::span<const SqlValue>(value, 1));
}

ExecutorResult<void> PercentileDiscAccumulator::update_ordered(const SqlValue* value,
                                                               std::span<const SqlValue> sort_keys) {
  if (value == nullptr || value->is_null()) return {};
  // The keys are copied because the span is only borrowed for the call. Nulls never get here, so
  // finalize's n counts non-null values only.
  entries_.push_back(KeyedValue{{sort_keys.begin(), sort_keys.end()}, *value});
  return {};
}

ExecutorResult<std::vector<SqlValue>> PercentileDiscAccumulator::state() const {
  return std::unexpected(refused("percentile_disc", "ordered-set aggregation cannot produce partial state"));
}

ExecutorResult<void> PercentileDiscAccumulator::merge(std::span<const SqlValue>) {
  return std::unexpected(refused("percentile_disc", "ordered-set aggregation cannot merge partial state"));
}

ExecutorResult<SqlValue> PercentileDiscAccumulator::finalize() const {
  if (entries_.empty()) return SqlValue();
  const auto order = sorted_entries(entries_, directions_);
  const std::uint64_t n = order.size();
  // The rank counts from 1: four entries at 0.5 give rank 2, so position 1, the second entry.
  const std::uint64_t rank = to_index(std::ceil(static_cast<double>(n) * fraction_));
  // Fraction 0 gives rank 0, where subtracting 1 would wrap the unsigned value; n - 1 is valid
  // because the empty case has returned.
  const std::uint64_t position = std::min(rank == 0 ? 0 : rank - 1, n - 1);
  return order[position]->value;
}

std::unique_ptr<Accumulator> PercentileDiscAccumulator::clone_box() const {
  return std::make_unique<PercentileDiscAccumulator>(*this);
}

// ---- PERCENTILE_CONT, QUANTILE_CONT, MEDIAN ----

ExecutorResult<void> PercentileContAccumulator::update(const SqlValue* value) {
  if (value == nullptr || value->is_null()) return {};
  // A value that fails to convert returns its error here, before anything is appended.
  QUIVEL_TRY_ASSIGN(const double v, numeric_to_f64(*value));
  values_.push_back(v);
  return {};
}

ExecutorResult<std::vector<SqlValue>> PercentileContAccumulator::state() const {
  return std::unexpected(refused("percentile_cont", kOrderedNoState));
}

ExecutorResult<void> PercentileContAccumulator::merge(std::span<const SqlValue>) {
  return std::unexpected(refused("percentile_cont", kOrderedNoMerge));
}

ExecutorResult<SqlValue> PercentileContAccumulator::finalize() const {
  if (values_.empty()) return SqlValue();
  std::vector<double> v = values_;
  // Plain < on doubles is not a valid sort order once NaN is present; the total order key gives
  // NaN a fixed place.
  std::ranges::sort(v, {}, quivel_core::total_order_key);
  // With the largest value first, the interpolation below serves descending order unchanged.
  if (!ascending_ && v.size() > 1) std::ranges::reverse(v);
  // For 10, 20, 40, 80 at 0.5, p is 1.5, lo is 1 and hi is 2, giving 20 + 20 * 0.5 = 30.
  const double p = static_cast<double>(v.size() - 1) * fraction_;
  // The planner admits fractions in [0, 1] only; the bound keeps any other
  // fraction inside the list.
  const std::uint64_t last = v.size() - 1;
  const std::uint64_t lo = std::min(to_index(std::floor(p)), last);
  const std::uint64_t hi = std::min(to_index(std::ceil(p)), last);
  // A whole p returns the element untouched; the formula would turn an infinity into NaN through
  // inf - inf.
  if (lo == hi) return SqlValue::float64(v[lo]);
  return SqlValue::float64(v[lo] + (v[hi] - v[lo]) * (p - static_cast<double>(lo)));
}

std::unique_ptr<Accumulator> PercentileContAccumulator::clone_box() const {
  return std::make_unique<PercentileContAccumulator>(*this);
}

std::uint64_t PercentileContAccumulator::retained_bytes() const {
  // Capacity rather than size, so slots reserved by growth count too.
  return RetainedBytes().slots(values_.capacity(), sizeof(double)).total();
}

// ---- MODE ----

ExecutorResult<void> ModeAccumulator::update(const SqlValue* value) {
  if (value == nullptr || value->is_null()) return {};
  // Keyed by itself, so that equal values form one run in finalize.
  entries_.push_back(KeyedValue{{*value}, *value});
  return {};
}

ExecutorResult<void> ModeAccumulator::update_ordered(const SqlValue* value, std::span<const SqlValue> sort_keys) {
  if (value == nullptr || value->is_null()) return {};
  entries_.push_back(KeyedValue{{sort_keys.begin(), sort_keys.end()}, *value});
  return {};
}

ExecutorResult<std::vector<SqlValue>> ModeAccumulator::state() const {
  return std::unexpected(refused("mode", kOrderedNoState));
}

ExecutorResult<void> ModeAccumulator::merge(std::span<const SqlValue>) {
  return std::unexpected(refused("mode", kOrderedNoMerge));
}

ExecutorResult<SqlValue> ModeAccumulator::finalize() const {
  if (entries_.empty()) return SqlValue();
  const auto order = sorted_entries(entries_, directions_);
  std::size_t best_start = 0, best_length = 0;
  for (std::size_t start = 0; start < order.size();) {
    std::size_t end = start + 1;
    while (end < order.size() && compare_sort_keys(order[start]->keys, order[end]->keys, directions_) == 0) ++end;
    // Strictly longer, so the earlier run wins a tie: sorted keys 1, 2, 2, 3, 3 keep the run of
    // 2s, starting at index 1.
    if (end - start > best_length) {
      best_start = start;
      best_length = end - start;
    }
    // end is at least start + 1, so the walk always advances and visits each run once.
    start = end;
  }
  return order[best_start]->value;
}

std::unique_ptr<Accumulator> ModeAccumulator::clone_box() const { return std::make_unique<ModeAccumulator>(*this); }

// ---- ANY_VALUE, FIRST, LAST, ARG_MIN, ARG_MAX ----

void ValueAccumulator::select(std::span<const SqlValue> keys, const SqlValue& value) {
  // Stands in for an absent key, so the references below have something to bind to.
  static const SqlValue null;
  bool take = !kept_;
  if (!take) {
    switch (kind_) {
      case ValueKind::Last: take = true; break;
      case ValueKind::ArgMin:
      case ValueKind::ArgMax: {
        const SqlValue& fresh = keys.empty() ? null : keys.front();
        const SqlValue& held = kept_->keys.empty() ? null : kept_->keys.front();
        const auto c = query::compare_single(fresh, held, true, false);
        // Strict comparisons leave the held entry in place when the keys are equal.
        take = kind_ == ValueKind::ArgMin ? c < 0 : c > 0;
        break;
      }
      case ValueKind::AnyValue:
      case ValueKind::First: break;
    }
  }
  if (take) kept_ = KeyedValue{{keys.begin(), keys.end()}, value};
}

ExecutorResult<void> ValueAccumulator::update(const SqlValue* value) {
  // Only ANY_VALUE skips nulls; FIRST over null, 3 keeps the null.
  if (value == nullptr || (kind_ == ValueKind::AnyValue && value->is_null())) return {};
  select({}, *value);
  return {};
}

ExecutorResult<void> ValueAccumulator::update_values(std::span<const SqlValue> values) {
  if (kind_ != ValueKind::ArgMin && kind_ != ValueKind::ArgMax) {
    return values.empty() ? ExecutorResult<void>() : update(&values[0]);
  }
  if (values.size() != 2) {
    return std::unexpected(invalid_aggregate_state("arg_min/max", fmt::format("expected two inputs, got {}", values.size())));
  }
  if (values[0].is_null() || values[1].is_null()) return {};
  // The second input is the key and the first the result: ARG_MIN over (a, 3), (b, 1), (c, 1)
  // returns b.
  select(values.subspan(1, 1), values[0]);
  return {};
}

ExecutorResult<void> ValueAccumulator::update_ordered(const SqlValue* value, std::span<const SqlValue> sort_keys) {
  if (value == nullptr || (kind_ == ValueKind::AnyValue && value->is_null())) return {};
  bool take = !kept_;
  if (!take) {
    const auto c = compare_sort_keys(sort_keys, kept_->keys, directions_);
    // Directions are already applied in c, so descending keys need no extra case. ANY_VALUE
    // matches neither clause and keeps its first non-null value.
    take = (kind_ == ValueKind::First && c < 0) || (kind_ == ValueKind::Last && c > 0);
  }
  if (take) kept_ = KeyedValue{{sort_keys.begin(), sort_keys.end()}, *value};
  return {};
}

ExecutorResult<void> ValueAccumulator::update_ordered_values(std::span<const SqlValue> values,
                                                             std::span<const SqlValue> sort_keys) {
  // These two rank by their own second input, so the sort keys are ignored.
  if (kind_ == ValueKind::ArgMin || kind_ == ValueKind::ArgMax) return update_values(values);
  return update_ordered(first_value(values), sort_keys);
}

ExecutorResult<std::vector<SqlValue>> ValueAccumulator::state() const {
  return std::vector<SqlValue>{kept_ ? kept_->value : SqlValue()};
}

ExecutorResult<void> ValueAccumulator::merge(std::span<const SqlValue> state) {
  // Must precede the reads of state[0], which need exactly one value, as state() exports.
  QUIVEL_TRY(check_state_length("value aggregate", state, 1));
  if (kind_ == ValueKind::AnyValue && state[0].is_null()) return {};
  select({}, state[0]);
  return {};
}

ExecutorResult<SqlValue> ValueAccumulator::finalize() const { return kept_ ? kept_->value : SqlValue(); }

std::unique_ptr<Accumulator> ValueAccumulator::clone_box() const { return std::make_unique<ValueAccumulator>(*this); }

std::uint64_t ValueAccumulator::retained_bytes() const {
  if (!kept_) return 0;
  return RetainedBytes().values(kept_->keys).value(kept_->value).total();
}

}  // namespace quivel_sql::aggregate
