#pragma once

// The accumulators that fold a stream of single values into one running
// value: COUNT, SUM, TOTAL, AVG, MIN and MAX, the bit aggregates and the
// boolean aggregates. All ignore ORDER BY, and all export and merge their
// state, so parallel aggregation may split calls without DISTINCT.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/aggregate/accumulator.h"
#include "sql/types/resolved_type.h"
#include "sql/storage/value.h"

namespace quivel_sql::aggregate {

// The count of a COUNT without DISTINCT and nothing else: a grouping keeps
// one per group of such a call, in place of a whole accumulator with its
// table pointer and empty set. An absent input (count(*)) counts, a NULL
// does not.
class PlainCount {
 public:
  ExecutorResult<void> update(const SqlValue* value) {
    if (value == nullptr || !value->is_null()) ++count_;
    return {};
  }
  void add_one() { ++count_; }
  ExecutorResult<std::vector<SqlValue>> state() const;
  ExecutorResult<void> merge(std::span<const SqlValue> state);
  ExecutorResult<SqlValue> finalize() const;

 private:
  std::uint64_t count_ = 0;
};

// COUNT: an absent input (count(*)) counts every row, a NULL none.
class CountAccumulator final : public Accumulator {
 public:
  explicit CountAccumulator(bool distinct);

  ExecutorResult<void> update(const SqlValue* value) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override;

 private:
  std::optional<DistinctSet> distinct_;
  PlainCount count_;
};

// The sum of a SUM over whole numbers (an Integer or a BigInt result)
// without DISTINCT and nothing else, summed and checked as SumAccumulator
// sums those forms: a grouping keeps one per group of such a call, 16
// bytes instead of a whole accumulator's 64.
class WholeSum {
 public:
  // `narrow`: an Integer result, summed in 32 bits.
  explicit WholeSum(bool narrow) : narrow_(narrow) {}

  ExecutorResult<void> update(const SqlValue* value);
  ExecutorResult<std::vector<SqlValue>> state() const;
  ExecutorResult<void> merge(std::span<const SqlValue> state);
  ExecutorResult<SqlValue> finalize() const { return sum(); }

 private:
  // The sum, or NULL before the first value.
  SqlValue sum() const;

  std::int64_t sum_ = 0;
  bool has_sum_ = false;
  bool narrow_;
};

// SUM, typed by the call's result type: 32- and 64-bit sums checked for
// overflow, decimals as 128-bit coefficients at the result's scale within
// its precision, any other result type as an unchecked double.
class SumAccumulator final : public Accumulator {
 public:
  SumAccumulator(const ResolvedType& result_type, bool distinct);

  // Adds one non-NULL value; a failure leaves the sum as it was.
  ExecutorResult<void> add_value(const SqlValue& value);
  // The sum, or NULL before the first value.
  SqlValue sum() const;
  bool has_sum() const { return has_sum_; }

  ExecutorResult<void> update(const SqlValue* value) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override;

 private:
  enum class Form : std::uint8_t { Integer, BigInt, Decimal, Double };

  // In this order the fields fill one cache line, which a grouping holds
  // once per group.
  Form form_;
  std::uint8_t precision_ = 0;
  std::uint8_t scale_ = 0;
  bool has_sum_ = false;
  std::optional<DistinctSet> distinct_;
  std::int64_t integer_ = 0;  // Integer and BigInt forms
  double real_ = 0.0;         // Double form
  Int128 coefficient_ = 0;    // Decimal form, at scale_
};

// TOTAL: a double sum that is 0.0, not NULL, without input.
class TotalAccumulator final : public Accumulator {
 public:
  ExecutorResult<void> update(const SqlValue* value) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override { return 0; }

 private:
  bool seen_ = false;
  double sum_ = 0.0;
};

// AVG: a sum of the call's result type and a count; a decimal average is
// divided rounding half away from zero at the sum's scale.
class AvgAccumulator final : public Accumulator {
 public:
  static AvgAccumulator with_distinct_for_type(bool distinct, const ResolvedType& result_type);

  ExecutorResult<void> update(const SqlValue* value) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override;

 private:
  AvgAccumulator(bool distinct, const ResolvedType& result_type);

  std::optional<DistinctSet> distinct_;
  SumAccumulator sum_;
  std::uint64_t count_ = 0;
  ResolvedType result_type_;
};

// MIN and MAX by the values' own order; values without an order between
// them (a NaN, two different JSON documents, two kinds) are a mismatch.
class MinMaxAccumulator final : public Accumulator {
 public:
  MinMaxAccumulator(bool is_max, bool distinct);

  ExecutorResult<void> update(const SqlValue* value) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override;

 private:
  ExecutorResult<void> take(const SqlValue& value);

  bool is_max_;
  std::optional<DistinctSet> distinct_;
  std::optional<SqlValue> current_;
};

enum class BitOperation : std::uint8_t { And, Or, Xor };

// BIT_AND, BIT_OR and BIT_XOR over integers of one width.
class BitAccumulator final : public Accumulator {
 public:
  explicit BitAccumulator(BitOperation operation) : operation_(operation) {}

  ExecutorResult<void> update(const SqlValue* value) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override { return 0; }

 private:
  BitOperation operation_;
  std::optional<SqlValue> current_;
};

// BOOL_AND and BOOL_OR.
class BoolAccumulator final : public Accumulator {
 public:
  explicit BoolAccumulator(bool is_and) : is_and_(is_and) {}

  ExecutorResult<void> update(const SqlValue* value) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override { return 0; }

 private:
  bool is_and_;
  std::optional<bool> value_;
};

}  // namespace quivel_sql::aggregate
