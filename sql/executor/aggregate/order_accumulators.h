#pragma once

// The accumulators that answer questions about the order of a group's
// values: the discrete and the interpolated percentile, the mode, and the
// aggregates that pick one value (ANY_VALUE, FIRST, LAST, ARG_MIN,
// ARG_MAX). The percentile and mode kinds buffer every input and have no
// partial state; the picking kind exports only the value it holds. None
// of them is ever split across threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/aggregate/accumulator.h"

namespace quivel_sql::aggregate {

// PERCENTILE_DISC: the value at rank ⌈n·fraction⌉ in sort-key order.
class PercentileDiscAccumulator final : public Accumulator {
 public:
  PercentileDiscAccumulator(double fraction, SortDirections directions)
      : fraction_(fraction), directions_(std::move(directions)) {}

  ExecutorResult<void> update(const SqlValue* value) override;
  ExecutorResult<void> update_ordered(const SqlValue* value, std::span<const SqlValue> sort_keys) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override { return keyed_values_bytes(entries_); }

 private:
  double fraction_;
  SortDirections directions_;
  std::vector<KeyedValue> entries_;
};

// PERCENTILE_CONT, QUANTILE_CONT and MEDIAN: linear interpolation between
// the two values around (n − 1)·fraction, the values in IEEE total order
// (reversed for a descending key).
class PercentileContAccumulator final : public Accumulator {
 public:
  PercentileContAccumulator(double fraction, bool ascending) : fraction_(fraction), ascending_(ascending) {}

  ExecutorResult<void> update(const SqlValue* value) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override;

 private:
  double fraction_;
  bool ascending_;
  std::vector<double> values_;
};

// MODE: the value of the longest run of equal sort keys, the first such
// run in sort order on ties; frequency is counted on the keys.
class ModeAccumulator final : public Accumulator {
 public:
  explicit ModeAccumulator(SortDirections directions) : directions_(std::move(directions)) {}

  ExecutorResult<void> update(const SqlValue* value) override;
  ExecutorResult<void> update_ordered(const SqlValue* value, std::span<const SqlValue> sort_keys) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override { return keyed_values_bytes(entries_); }

 private:
  SortDirections directions_;
  std::vector<KeyedValue> entries_;
};

enum class ValueKind : std::uint8_t { AnyValue, First, Last, ArgMin, ArgMax };

// ANY_VALUE, FIRST, LAST, ARG_MIN and ARG_MAX keep one (sort keys, value)
// entry; ties keep the earlier entry.
class ValueAccumulator final : public Accumulator {
 public:
  // Sort directions only for FIRST and LAST with an ORDER BY.
  ValueAccumulator(ValueKind kind, SortDirections directions) : kind_(kind), directions_(std::move(directions)) {}

  ExecutorResult<void> update(const SqlValue* value) override;
  ExecutorResult<void> update_values(std::span<const SqlValue> values) override;
  ExecutorResult<void> update_ordered(const SqlValue* value, std::span<const SqlValue> sort_keys) override;
  ExecutorResult<void> update_ordered_values(std::span<const SqlValue> values,
                                             std::span<const SqlValue> sort_keys) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override;

 private:
  // The pick between the kept entry and a new one, without sort directions.
  void select(std::span<const SqlValue> keys, const SqlValue& value);

  ValueKind kind_;
  SortDirections directions_;
  std::optional<KeyedValue> kept_;
};

}  // namespace quivel_sql::aggregate
