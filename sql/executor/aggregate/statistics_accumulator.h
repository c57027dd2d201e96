#pragma once

// Variance, standard deviation, covariance, correlation and the linear
// regression aggregates from one streaming summary: a count, the running
// means of x and y, their sums of squared deviations and the co-moment.
// Rows are taken one at a time by Welford's method and partial summaries
// combine pairwise, so nothing is buffered and every call can be split.
// A two-argument call takes y first, then x; a one-argument call takes its
// argument as both.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sql/executor/aggregate/accumulator.h"

namespace quivel_sql::aggregate {

enum class StatisticsKind : std::uint8_t {
  Variance,
  Stddev,
  Covariance,
  Corr,
  RegrCount,
  RegrAvgX,
  RegrAvgY,
  RegrSxx,
  RegrSyy,
  RegrSxy,
  RegrSlope,
  RegrIntercept,
  RegrR2,
};

class StatisticsAccumulator final : public Accumulator {
 public:
  // `sample` picks the sample form of Variance, Stddev and Covariance.
  StatisticsAccumulator(StatisticsKind kind, bool sample) : kind_(kind), sample_(sample) {}

  ExecutorResult<void> update(const SqlValue* value) override;
  ExecutorResult<void> update_values(std::span<const SqlValue> values) override;
  ExecutorResult<void> update_ordered(const SqlValue* value, std::span<const SqlValue> sort_keys) override;
  ExecutorResult<void> update_ordered_values(std::span<const SqlValue> values,
                                             std::span<const SqlValue> sort_keys) override;
  QUIVEL_ACCUMULATOR_STEPS;
  std::uint64_t retained_bytes() const override { return 0; }

 private:
  void take(double x, double y);

  StatisticsKind kind_;
  bool sample_;
  std::uint64_t n_ = 0;
  double mean_x_ = 0.0;
  double mean_y_ = 0.0;
  double m2_x_ = 0.0;
  double m2_y_ = 0.0;
  double c_xy_ = 0.0;
};

}  // namespace quivel_sql::aggregate
