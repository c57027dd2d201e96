/*
 * Folds the values of a group one at a time into a small running result, and lets partial results
 * be exported and folded together. A row enters through update, which drops NULLs, consults the
 * set of values already seen where DISTINCT is on, and only then changes the running result;
 * finalize reads that result without changing it. The exported state is a list of one or two SQL
 * values, and merge checks its length before folding it in, often by the same path as a row. The
 * set of seen values is not part of that state, so duplicates across two states go unnoticed.
 * Overflows and type mismatches come back as error results.
 */
#include "sql/executor/aggregate/fold_accumulators.h"

#include <fmt/format.h>

#include <utility>

#include "core/try.h"
#include "sql/executor/group_key.h"

namespace quivel_sql::aggregate {

namespace {

using V = SqlValue;
using K = SqlValue::Kind;

// An engaged optional is what turns de-duplication on; std::in_place starts it with an empty set.
std::optional<DistinctSet> distinct_set(bool distinct) {
  return distinct ? std::optional<DistinctSet>(std::in_place) : std::nullopt;
}

// The whole-number sum after `value` is added to `sum` (none yet unless
// `has_sum`): a narrow sum takes Integer values and stays within 32 bits, a
// wide one takes Integer and BigInt values within 64.
ExecutorResult<std::int64_t> add_whole(bool narrow, bool has_sum, std::int64_t sum, const SqlValue& value) {
  if (narrow) {
    const auto* v = value.get_if<V::Integer>();
    // A narrow sum refuses a BigInt even when its value would fit in 32 bits.
    if (v == nullptr) return std::unexpected(sum_type_mismatch("Integer", value.kind()));
    std::int32_t out = v->value;
    // The cast loses nothing, because a narrow sum was itself produced here as a 32-bit value.
    // Each step is checked, not just the total: 2147483647, 1, -1 fails at the second value
    // although the full sum would fit.
    if (has_sum && __builtin_add_overflow(static_cast<std::int32_t>(sum), v->value, &out)) {
      return std::unexpected(integer_overflow());
    }
    return out;
  }
  std::int64_t x;
  if (const auto* i = value.get_if<V::Integer>()) {
    x = i->value;
  } else if (const auto* b = value.get_if<V::BigInt>()) {
    x = b->value;
  } else {
    return std::unexpected(sum_type_mismatch("BigInt", value.kind()));
  }
  // The first value becomes the sum as it stands; the check below is then short-circuited and
  // `out` keeps it.
  std::int64_t out = x;
  if (has_sum && __builtin_add_overflow(sum, x, &out)) return std::unexpected(integer_overflow());
  return out;
}

SqlValue whole_value(bool narrow, std::int64_t sum) {
  return narrow ? V::integer(static_cast<std::int32_t>(sum)) : V::bigint(sum);
}

}  // namespace

// ---- COUNT ----

ExecutorResult<std::vector<SqlValue>> PlainCount::state() const { return std::vector<SqlValue>{bigint_count(count_)}; }

// Both the length and the count are checked before count_ changes, so a refused state leaves the
// count as it was.
ExecutorResult<void> PlainCount::merge(std::span<const SqlValue> state) {
  QUIVEL_TRY(check_state_length("count", state, 1));
  QUIVEL_TRY_ASSIGN(const std::uint64_t n, state_count("count", state[0], 0));
  count_ = saturating_add(count_, n);
  return {};
}

ExecutorResult<SqlValue> PlainCount::finalize() const { return bigint_count(count_); }

CountAccumulator::CountAccumulator(bool distinct) : distinct_(distinct_set(distinct)) {}

ExecutorResult<void> CountAccumulator::update(const SqlValue* value) {
  // An absent input is a row of count(*): counted, never de-duplicated.
  if (value == nullptr) {
    count_.add_one();
    return {};
  }
  if (value->is_null()) return {};
  if (distinct_) {
    // The insert reports whether the value was new, so 5, 5, 7 counts 2. NULLs have returned by
    // now and never enter the set.
    QUIVEL_TRY_ASSIGN(const bool fresh, distinct_->insert(*value));
    if (!fresh) return {};
  }
  count_.add_one();
  return {};
}

ExecutorResult<std::vector<SqlValue>> CountAccumulator::state() const { return count_.state(); }

// Counts are simply added, bypassing distinct_: merging a state from 5, 7 with one from 5 gives 3,
// not 2.
ExecutorResult<void> CountAccumulator::merge(std::span<const SqlValue> state) { return count_.merge(state); }

ExecutorResult<SqlValue> CountAccumulator::finalize() const { return count_.finalize(); }

std::unique_ptr<Accumulator> CountAccumulator::clone_box() const { return std::make_unique<CountAccumulator>(*this); }

std::uint64_t CountAccumulator::retained_bytes() const { return distinct_retained_bytes(distinct_); }

// ---- SUM ----

SumAccumulator::SumAccumulator(const ResolvedType& result_type, bool distinct)
    : form_(Form::Double), distinct_(distinct_set(distinct)) {
  // The form is fixed here for the accumulator's lifetime. Precision and scale stay 0 unless the
  // result is a decimal, and only the decimal form reads them.
  if (result_type.is<ResolvedType::Integer>()) {
    form_ = Form::Integer;
  } else if (result_type.is<ResolvedType::BigInt>()) {
    form_ = Form::BigInt;
  } else if (const auto* d = result_type.get_if<ResolvedType::Decimal>()) {
    form_ = Form::Decimal;
    precision_ = d->precision;
    scale_ = d->scale;
  }
}

ExecutorResult<void> SumAccumulator::add_value(const SqlValue& value) {
  switch (form_) {
    case Form::Integer:
    case Form::BigInt: {
      QUIVEL_TRY_ASSIGN(integer_, add_whole(form_ == Form::Integer, has_sum_, integer_, value));
      break;
    }
    case Form::Decimal: {
      const auto* d = value.get_if<V::Decimal>();
      if (d == nullptr) return std::unexpected(sum_type_mismatch("Decimal", value.kind()));
      // Coefficients can be added only at one common scale: at scale 2, 1.5 becomes coefficient
      // 150 before it joins the sum.
      const auto scaled = d->rescale(scale_);
      if (!scaled) return std::unexpected(integer_overflow());
      Int128 sum = scaled->coefficient;
      if (has_sum_ && __builtin_add_overflow(coefficient_, scaled->coefficient, &sum)) {
        return std::unexpected(integer_overflow());
      }
      // The declared precision is a tighter bound than 128 bits, and it applies to the first value
      // too. With precision 4 and scale 2, 99.99 + 0.01 gives coefficient 10000, five digits, and
      // fails. The member is assigned only after this check.
      if (!DecimalValue{sum, scale_}.fits_precision(precision_)) return std::unexpected(integer_overflow());
      coefficient_ = sum;
      break;
    }
    case Form::Double: {
      QUIVEL_TRY_ASSIGN(const double x, numeric_to_f64(value));
      // Taking the first value directly instead of adding it to 0.0 keeps the sign of a sum made
      // only of -0.0.
      real_ = has_sum_ ? real_ + x : x;
      break;
    }
  }
  has_sum_ = true;
  return {};
}

SqlValue SumAccumulator::sum() const {
  // The zeros the fields start with are not a sum, so has_sum_ decides between NULL and a real
  // total of 0.
  if (!has_sum_) return SqlValue();
  switch (form_) {
    case Form::Integer:
    case Form::BigInt: return whole_value(form_ == Form::Integer, integer_);
    case Form::Decimal: return DecimalValue{coefficient_, scale_};
    case Form::Double: return V::float64(real_);
  }
  return SqlValue();
}

ExecutorResult<void> SumAccumulator::update(const SqlValue* value) {
  if (value == nullptr || value->is_null()) return {};
  QUIVEL_TRY_ASSIGN(const bool allowed, distinct_allows(distinct_, *value));
  if (!allowed) return {};
  return add_value(*value);
}

ExecutorResult<std::vector<SqlValue>> SumAccumulator::state() const { return std::vector<SqlValue>{sum()}; }

ExecutorResult<void> SumAccumulator::merge(std::span<const SqlValue> state) {
  QUIVEL_TRY(check_state_length("sum", state, 1));
  if (state[0].is_null()) return {};
  // A partial sum is added as one value, under the same overflow checks, and does not pass through
  // distinct_: two states that both hold 10 must give 20.
  return add_value(state[0]);
}

ExecutorResult<SqlValue> SumAccumulator::finalize() const { return sum(); }

std::unique_ptr<Accumulator> SumAccumulator::clone_box() const { return std::make_unique<SumAccumulator>(*this); }

std::uint64_t SumAccumulator::retained_bytes() const {
  return RetainedBytes().add(distinct_retained_bytes(distinct_)).value(sum()).total();
}

ExecutorResult<void> WholeSum::update(const SqlValue* value) {
  if (value == nullptr || value->is_null()) return {};
  QUIVEL_TRY_ASSIGN(sum_, add_whole(narrow_, has_sum_, sum_, *value));
  has_sum_ = true;
  return {};
}

ExecutorResult<std::vector<SqlValue>> WholeSum::state() const { return std::vector<SqlValue>{sum()}; }

ExecutorResult<void> WholeSum::merge(std::span<const SqlValue> state) {
  QUIVEL_TRY(check_state_length("sum", state, 1));
  // A state has the shape of an input, NULL or one whole number, so update handles both. A narrow
  // sum exports an Integer, which the narrow check accepts.
  return update(&state[0]);
}

SqlValue WholeSum::sum() const { return has_sum_ ? whole_value(narrow_, sum_) : SqlValue(); }

// ---- TOTAL ----

ExecutorResult<void> TotalAccumulator::update(const SqlValue* value) {
  if (value == nullptr || value->is_null()) return {};
  QUIVEL_TRY_ASSIGN(const double x, numeric_to_f64(*value));
  sum_ += x;
  seen_ = true;
  return {};
}

ExecutorResult<std::vector<SqlValue>> TotalAccumulator::state() const {
  // Without input this exports 0.0, not NULL, and adding that in merge leaves the other sum's
  // value unchanged.
  return std::vector<SqlValue>{V::float64(sum_)};
}

ExecutorResult<void> TotalAccumulator::merge(std::span<const SqlValue> state) {
  QUIVEL_TRY(check_state_length("total", state, 1));
  QUIVEL_TRY_ASSIGN(const double x, state_double("total", state[0], 0));
  sum_ += x;
  seen_ = true;
  return {};
}

ExecutorResult<SqlValue> TotalAccumulator::finalize() const { return V::float64(sum_); }

std::unique_ptr<Accumulator> TotalAccumulator::clone_box() const { return std::make_unique<TotalAccumulator>(*this); }

// ---- AVG ----

AvgAccumulator::AvgAccumulator(bool distinct, const ResolvedType& result_type)
    : distinct_(distinct_set(distinct)), sum_(result_type, false), result_type_(result_type) {}

AvgAccumulator AvgAccumulator::with_distinct_for_type(bool distinct, const ResolvedType& result_type) {
  return AvgAccumulator(distinct, result_type);
}

ExecutorResult<void> AvgAccumulator::update(const SqlValue* value) {
  if (value == nullptr || value->is_null()) return {};
  // This one check governs both the sum and the count, since the inner sum is built without a set
  // of its own. With DISTINCT, 4, 4, 8 gives sum 12 and count 2, so 6.
  QUIVEL_TRY_ASSIGN(const bool allowed, distinct_allows(distinct_, *value));
  if (!allowed) return {};
  // The count grows only once the addition has succeeded, so both cover the same values.
  QUIVEL_TRY(sum_.add_value(*value));
  ++count_;
  return {};
}

ExecutorResult<std::vector<SqlValue>> AvgAccumulator::state() const {
  SqlValue sum = sum_.sum();
  // With no values yet, a zero of the result's type is exported in place of NULL, and the count of
  // 0 beside it marks the state as empty.
  if (!sum_.has_sum()) {
    const auto* d = result_type_.get_if<ResolvedType::Decimal>();
    sum = d != nullptr ? SqlValue(DecimalValue{0, d->scale}) : V::float64(0.0);
  }
  return std::vector<SqlValue>{std::move(sum), bigint_count(count_)};
}

ExecutorResult<void> AvgAccumulator::merge(std::span<const SqlValue> state) {
  QUIVEL_TRY(check_state_length("avg", state, 2));
  // The count is read before the sum is touched, so a malformed count changes neither.
  QUIVEL_TRY_ASSIGN(const std::uint64_t n, state_count("avg", state[1], 1));
  // Sums and counts are merged separately so that each chunk weighs by its rows: (10, 2) and (2,
  // 1) give 12 / 3 = 4, not the mean of 5 and 2.
  if (!state[0].is_null()) QUIVEL_TRY(sum_.add_value(state[0]));
  count_ = saturating_add(count_, n);
  return {};
}

ExecutorResult<SqlValue> AvgAccumulator::finalize() const {
  // The count decides, not has_sum(): merging an empty state adds a zero and so sets has_sum(),
  // yet the average must still be NULL. This also rules out dividing by zero.
  if (count_ == 0) return SqlValue();
  const SqlValue sum = sum_.sum();
  if (const auto* d = sum.get_if<V::Double>()) return V::float64(d->value / static_cast<double>(count_));
  if (const auto* d = sum.get_if<V::Decimal>()) {
    const auto n = static_cast<Int128>(count_);
    // Division truncates toward zero, and the remainder then decides the rounding. At scale 2,
    // 10.00 over 3 is 333 remainder 1, so 3.33; -0.05 over 2 is -2 remainder -1, so -0.03. The
    // direction comes from the sum's coefficient because the quotient may be 0, as in -1 / 2,
    // which rounds to -1.
    Int128 quotient = d->coefficient / n;
    const Int128 remainder = d->coefficient % n;
    const Int128 abs_remainder = remainder < 0 ? -remainder : remainder;
    // Half away from zero: the remainder's sign is the sum's.
    if (2 * abs_remainder >= n &&
        __builtin_add_overflow(quotient, static_cast<Int128>(d->coefficient < 0 ? -1 : 1), &quotient)) {
      return std::unexpected(integer_overflow());
    }
    return SqlValue(DecimalValue{quotient, d->scale});
  }
  return std::unexpected(type_mismatch(result_type_.type_name(), sum.type_name()));
}

std::unique_ptr<Accumulator> AvgAccumulator::clone_box() const { return std::make_unique<AvgAccumulator>(*this); }

std::uint64_t AvgAccumulator::retained_bytes() const { return distinct_retained_bytes(distinct_); }

// ---- MIN and MAX ----

MinMaxAccumulator::MinMaxAccumulator(bool is_max, bool distinct)
    : is_max_(is_max), distinct_(distinct_set(distinct)) {}

ExecutorResult<void> MinMaxAccumulator::take(const SqlValue& value) {
  // The first value is kept without a comparison, so a value that has no order even with itself
  // fails only when a second one arrives.
  if (!current_) {
    current_ = value;
    return {};
  }
  if (current_->kind() != value.kind()) {
    return std::unexpected(type_mismatch(current_->type_name(), value.type_name()));
  }
  const auto order = value.partial_cmp(*current_);
  // This must come before the test below: an unordered result is neither greater nor less, so the
  // value would be dropped silently and the outcome would depend on row order.
  if (order == std::partial_ordering::unordered) {
    return std::unexpected(type_mismatch(value.type_name(), value.type_name()));
  }
  // The strict comparison keeps the earlier of two equal values.
  if (is_max_ ? order > 0 : order < 0) current_ = value;
  return {};
}

ExecutorResult<void> MinMaxAccumulator::update(const SqlValue* value) {
  if (value == nullptr || value->is_null()) return {};
  QUIVEL_TRY_ASSIGN(const bool allowed, distinct_allows(distinct_, *value));
  if (!allowed) return {};
  return take(*value);
}

ExecutorResult<std::vector<SqlValue>> MinMaxAccumulator::state() const {
  return std::vector<SqlValue>{current_.value_or(SqlValue())};
}

ExecutorResult<void> MinMaxAccumulator::merge(std::span<const SqlValue> state) {
  QUIVEL_TRY(check_state_length(is_max_ ? "max" : "min", state, 1));
  // An extreme of extremes is the extreme of all rows: chunk maxima 7 and 9 give 9. The NULL of a
  // chunk without values is skipped by update.
  return update(&state[0]);
}

ExecutorResult<SqlValue> MinMaxAccumulator::finalize() const { return current_.value_or(SqlValue()); }

std::unique_ptr<Accumulator> MinMaxAccumulator::clone_box() const {
  return std::make_unique<MinMaxAccumulator>(*this);
}

std::uint64_t MinMaxAccumulator::retained_bytes() const {
  RetainedBytes bytes;
  bytes.add(distinct_retained_bytes(distinct_));
  if (current_) bytes.value(*current_);
  return bytes.total();
}

// ---- bit aggregates ----

namespace {

template <class T>
T apply_bits(BitOperation operation, T a, T b) {
  switch (operation) {
    case BitOperation::And: return a & b;
    case BitOperation::Or: return a | b;
    case BitOperation::Xor: return a ^ b;
  }
  return a;
}

}  // namespace

ExecutorResult<void> BitAccumulator::update(const SqlValue* value) {
  if (value == nullptr || value->is_null()) return {};
  // The first value seeds the result, so no neutral starting value is needed; an AND begun from 0
  // could only ever give 0.
  if (!current_) {
    current_ = *value;
    return {};
  }
  // These pointers reach into current_, so the result is updated in place. The first value fixes
  // the width: an Integer followed by a BigInt matches neither pair and ends in the mismatch
  // below.
  auto* ci = current_->get_if<V::Integer>();
  const auto* vi = value->get_if<V::Integer>();
  if (ci != nullptr && vi != nullptr) {
    ci->value = apply_bits(operation_, ci->value, vi->value);
    return {};
  }
  auto* cb = current_->get_if<V::BigInt>();
  const auto* vb = value->get_if<V::BigInt>();
  if (cb != nullptr && vb != nullptr) {
    cb->value = apply_bits(operation_, cb->value, vb->value);
    return {};
  }
  return std::unexpected(
      type_mismatch("matching integer types", fmt::format("{} vs {}", current_->type_name(), value->type_name())));
}

ExecutorResult<std::vector<SqlValue>> BitAccumulator::state() const {
  return std::vector<SqlValue>{current_.value_or(SqlValue())};
}

ExecutorResult<void> BitAccumulator::merge(std::span<const SqlValue> state) {
  QUIVEL_TRY(check_state_length("bit aggregate", state, 1));
  // All three operations are associative, so folding chunk results equals folding the rows: for
  // XOR, 5 and 3 give 6, and merging another chunk's 6 gives 0.
  return update(&state[0]);
}

ExecutorResult<SqlValue> BitAccumulator::finalize() const { return current_.value_or(SqlValue()); }

std::unique_ptr<Accumulator> BitAccumulator::clone_box() const { return std::make_unique<BitAccumulator>(*this); }

// ---- boolean aggregates ----

ExecutorResult<void> BoolAccumulator::update(const SqlValue* value) {
  if (value == nullptr || value->is_null()) return {};
  const auto* b = value->get_if<V::Boolean>();
  if (b == nullptr) return std::unexpected(type_mismatch("Boolean", value->type_name()));
  // The optional is tested for presence, not for its content: a stored false is a result, while an
  // empty optional means no non-NULL value has come yet.
  if (!value_) {
    value_ = b->value;
  } else {
    value_ = is_and_ ? (*value_ && b->value) : (*value_ || b->value);
  }
  return {};
}

ExecutorResult<std::vector<SqlValue>> BoolAccumulator::state() const {
  // Three outcomes are exported: true, false, or NULL for a group without values. Merging that
  // NULL changes nothing, so an empty chunk cannot turn an AND false.
  return std::vector<SqlValue>{value_ ? V::boolean(*value_) : SqlValue()};
}

ExecutorResult<void> BoolAccumulator::merge(std::span<const SqlValue> state) {
  QUIVEL_TRY(check_state_length("boolean aggregate", state, 1));
  return update(&state[0]);
}

ExecutorResult<SqlValue> BoolAccumulator::finalize() const { return value_ ? V::boolean(*value_) : SqlValue(); }

std::unique_ptr<Accumulator> BoolAccumulator::clone_box() const { return std::make_unique<BoolAccumulator>(*this); }

}  // namespace quivel_sql::aggregate
