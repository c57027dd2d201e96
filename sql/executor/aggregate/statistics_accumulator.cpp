#include "sql/executor/aggregate/statistics_accumulator.h"

#include <fmt/format.h>

#include <cmath>

#include "core/try.h"
#include "sql/executor/group_key.h"

namespace quivel_sql::aggregate {

namespace {

constexpr std::string_view kName = "statistics";
constexpr std::size_t kStateValues = 6;

}  // namespace

void StatisticsAccumulator::take(double x, double y) {
  ++n_;
  const auto n = static_cast<double>(n_);
  const double dx = x - mean_x_;
  const double dy = y - mean_y_;
  mean_x_ += dx / n;
  mean_y_ += dy / n;
  m2_x_ += dx * (x - mean_x_);
  m2_y_ += dy * (y - mean_y_);
  // dx against the old mean of x, y against the new mean of y.
  c_xy_ += dx * (y - mean_y_);
}

ExecutorResult<void> StatisticsAccumulator::update(const SqlValue* value) {
  if (value == nullptr || value->is_null()) return {};
  QUIVEL_TRY_ASSIGN(const double v, numeric_to_f64(*value));
  take(v, v);
  return {};
}

ExecutorResult<void> StatisticsAccumulator::update_values(std::span<const SqlValue> values) {
  if (values.size() == 1) return update(&values[0]);
  if (values.size() != 2) {
    return std::unexpected(
        invalid_aggregate_state(std::string(kName), fmt::format("expected one or two inputs, got {}", values.size())));
  }
  if (values[0].is_null() || values[1].is_null()) return {};
  QUIVEL_TRY_ASSIGN(const double y, numeric_to_f64(values[0]));
  QUIVEL_TRY_ASSIGN(const double x, numeric_to_f64(values[1]));
  take(x, y);
  return {};
}

ExecutorResult<void> StatisticsAccumulator::update_ordered(const SqlValue* value, std::span<const SqlValue>) {
  return update(value);
}

ExecutorResult<void> StatisticsAccumulator::update_ordered_values(std::span<const SqlValue> values,
                                                                  std::span<const SqlValue>) {
  return update_values(values);
}

ExecutorResult<std::vector<SqlValue>> StatisticsAccumulator::state() const {
  return std::vector<SqlValue>{bigint_count(n_),
                               SqlValue::float64(mean_x_),
                               SqlValue::float64(mean_y_),
                               SqlValue::float64(m2_x_),
                               SqlValue::float64(m2_y_),
                               SqlValue::float64(c_xy_)};
}

ExecutorResult<void> StatisticsAccumulator::merge(std::span<const SqlValue> state) {
  QUIVEL_TRY(check_state_length(kName, state, kStateValues));
  QUIVEL_TRY_ASSIGN(const std::uint64_t n_b, state_count(kName, state[0], 0));
  // An empty summary carries nothing, whatever its other values are.
  if (n_b == 0) return {};
  double v[kStateValues - 1];
  for (std::size_t i = 1; i < kStateValues; ++i) {
    QUIVEL_TRY_ASSIGN(v[i - 1], state_double(kName, state[i], i));
  }
  const double mean_x = v[0], mean_y = v[1], m2_x = v[2], m2_y = v[3], c_xy = v[4];
  if (n_ == 0) {
    n_ = n_b;
    mean_x_ = mean_x;
    mean_y_ = mean_y;
    m2_x_ = m2_x;
    m2_y_ = m2_y;
    c_xy_ = c_xy;
    return {};
  }
  const auto na = static_cast<double>(n_);
  const auto nb = static_cast<double>(n_b);
  const double n = na + nb;
  const double dx = mean_x - mean_x_;
  const double dy = mean_y - mean_y_;
  // Evaluated left to right as the pairwise formulas are written, so that
  // a split aggregation rounds the same way on every run.
  m2_x_ = (m2_x + na * (dx * dx) * nb / n) + m2_x_;
  m2_y_ = (m2_y + na * (dy * dy) * nb / n) + m2_y_;
  c_xy_ = (c_xy + dy * dx * na * nb / n) + c_xy_;
  mean_x_ = nb * dx / n + mean_x_;
  mean_y_ = nb * dy / n + mean_y_;
  n_ = saturating_add(n_, n_b);
  return {};
}

ExecutorResult<SqlValue> StatisticsAccumulator::finalize() const {
  const SqlValue null;
  if (kind_ == StatisticsKind::RegrCount) return bigint_count(n_);
  if (n_ == 0) return null;
  const auto n = static_cast<double>(n_);
  const double d = sample_ ? n - 1.0 : n;
  const bool too_few = sample_ && n_ <= 1;
  switch (kind_) {
    case StatisticsKind::Variance: return too_few ? null : SqlValue::float64(m2_x_ / d);
    case StatisticsKind::Stddev: return too_few ? null : SqlValue::float64(std::sqrt(m2_x_ / d));
    case StatisticsKind::Covariance: return too_few ? null : SqlValue::float64(c_xy_ / d);
    case StatisticsKind::Corr: {
      const double product = m2_x_ * m2_y_;
      return product == 0.0 ? null : SqlValue::float64(c_xy_ / std::sqrt(product));
    }
    case StatisticsKind::RegrAvgX: return SqlValue::float64(mean_x_);
    case StatisticsKind::RegrAvgY: return SqlValue::float64(mean_y_);
    case StatisticsKind::RegrSxx: return SqlValue::float64(m2_x_);
    case StatisticsKind::RegrSyy: return SqlValue::float64(m2_y_);
    case StatisticsKind::RegrSxy: return SqlValue::float64(c_xy_);
    case StatisticsKind::RegrSlope: return m2_x_ == 0.0 ? null : SqlValue::float64(c_xy_ / m2_x_);
    case StatisticsKind::RegrIntercept:
      return m2_x_ == 0.0 ? null : SqlValue::float64(mean_y_ - (c_xy_ / m2_x_) * mean_x_);
    case StatisticsKind::RegrR2:
      if (m2_x_ == 0.0) return null;
      return SqlValue::float64(m2_y_ == 0.0 ? 1.0 : (c_xy_ * c_xy_) / (m2_x_ * m2_y_));
    case StatisticsKind::RegrCount: break;
  }
  return null;
}

std::unique_ptr<Accumulator> StatisticsAccumulator::clone_box() const {
  return std::make_unique<StatisticsAccumulator>(*this);
}

}  // namespace quivel_sql::aggregate
