/*
 * Common ground for the aggregate functions: default input paths, memory estimates, duplicate
 * detection, sorting of ordered inputs and checked reading of saved state. The default input
 * methods all end in update, dropping what it does not take. Memory totals saturate instead of
 * wrapping, so a huge estimate cannot look small. State readers return an error naming the
 * aggregate when a value has the wrong kind or range.
 */
#include "sql/executor/aggregate/accumulator.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/try.h"
#include "sql/executor/group_key.h"
#include "sql/executor/query/sort_order.h"

namespace quivel_sql::aggregate {

// Reduces the argument list to what first_value picks, so further arguments have no effect through
// this path.
ExecutorResult<void> Accumulator::update_values(std::span<const SqlValue> values) {
  return update(first_value(values));
}

// Drops the sort keys, which suits an aggregate whose result does not depend on input order.
ExecutorResult<void> Accumulator::update_ordered(const SqlValue* value, std::span<const SqlValue>) {
  return update(value);
}

// Goes through update_ordered rather than straight to update, so an accumulator with its own
// update_ordered still receives the sort keys.
ExecutorResult<void> Accumulator::update_ordered_values(std::span<const SqlValue> values,
                                                        std::span<const SqlValue> sort_keys) {
  return update_ordered(first_value(values), sort_keys);
}

// ---- memory estimates ----

SqlValue bigint_count(std::uint64_t n) {
  // Counts above the signed maximum are clamped, since the cast would turn 2^63 into a negative
  // number.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return SqlValue::bigint(static_cast<std::int64_t>(n > kMax ? kMax : n));
}

// Returns the object itself so that calls can be chained, as keyed_values_bytes does.
RetainedBytes& RetainedBytes::add(std::uint64_t bytes) {
  total_ = saturating_add(total_, bytes);
  return *this;
}

// 8 slots of 33 bytes add 264. A product too large for 64 bits counts as the maximum, and add then
// keeps the total there.
RetainedBytes& RetainedBytes::slots(std::size_t capacity, std::uint64_t bytes_per_slot) {
  std::uint64_t bytes;
  return add(__builtin_mul_overflow(static_cast<std::uint64_t>(capacity), bytes_per_slot, &bytes)
                 ? std::numeric_limits<std::uint64_t>::max()
                 : bytes);
}

// Counts heap memory only. A short string lives inside the string object, and the capacity of an
// empty string shows how long that may be. Where it is 15, a capacity of 15 adds 0 and one of 30
// adds 31, with the terminator.
RetainedBytes& RetainedBytes::text(const std::string& s) {
  static const std::size_t inline_capacity = std::string().capacity();
  return add(s.capacity() > inline_capacity ? s.capacity() + 1 : 0);
}

RetainedBytes& RetainedBytes::value(const SqlValue& v) { return add(v.estimated_bytes()); }

RetainedBytes& RetainedBytes::values(std::span<const SqlValue> vs) {
  for (const auto& v : vs) value(v);
  return *this;
}

// ---- DISTINCT ----

ExecutorResult<bool> DistinctSet::insert(const SqlValue& value) {
  // Values are compared by their group key encoding, so two values are duplicates here exactly
  // when their encoded bytes are equal. If encoding fails, the set is left unchanged.
  std::string bytes;
  QUIVEL_TRY(encode_group_value(value, bytes));
  return insert_bytes(std::move(bytes));
}

// Charges for buckets, used or not, plus the heap text of each key. It walks all keys, so the cost
// grows with the set.
std::uint64_t DistinctSet::retained_bytes() const {
  RetainedBytes bytes;
  if (!keys_) return 0;
  bytes.slots(keys_->bucket_count(), 33);
  for (const auto& k : *keys_) bytes.text(k);
  return bytes.total();
}

// No set, as for an aggregate without DISTINCT, costs nothing.
std::uint64_t distinct_retained_bytes(const std::optional<DistinctSet>& set) {
  return set ? set->retained_bytes() : 0;
}

// ---- ordered inputs ----

SortDirections sort_directions_of(std::span<const SortExpr> order_by) {
  SortDirections out;
  out.reserve(order_by.size());
  for (const auto& s : order_by) out.push_back(SortDirection{s.asc, s.nulls_first});
  return out;
}

// The first unequal key decides; later keys only break ties. Direction and NULL placement are
// applied inside compare_single, so its result is final and must not be reversed again.
std::weak_ordering compare_sort_keys(std::span<const SqlValue> a, std::span<const SqlValue> b,
                                     const SortDirections& directions) {
  static const SqlValue null;
  for (std::size_t i = 0; i < directions.size(); ++i) {
    // A missing key reads as NULL. With two directions, (1) against (1, 2) ties on the first key
    // and then compares NULL with 2, placed by nulls_first. Keys beyond the directions are
    // ignored.
    const SqlValue& x = i < a.size() ? a[i] : null;
    const SqlValue& y = i < b.size() ? b[i] : null;
    const auto c = query::compare_single(x, y, directions[i].ascending, directions[i].nulls_first);
    if (c != 0) return c;
  }
  return std::weak_ordering::equivalent;
}

// Sorts pointers, so the entries are neither moved nor copied. The pointers refer into the given
// vector and dangle once it grows or is destroyed.
std::vector<const KeyedValue*> sorted_entries(const std::vector<KeyedValue>& entries,
                                              const SortDirections& directions) {
  std::vector<const KeyedValue*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  // Stability matters: entries with equal keys keep their input order.
  std::ranges::stable_sort(order, [&](const KeyedValue* x, const KeyedValue* y) {
    return compare_sort_keys(x->keys, y->keys, directions) < 0;
  });
  return order;
}

// Adds the estimates of every entry's sort keys and value, but not the vector's own slots.
std::uint64_t keyed_values_bytes(const std::vector<KeyedValue>& entries) {
  RetainedBytes bytes;
  for (const auto& e : entries) bytes.values(e.keys).value(e.value);
  return bytes.total();
}

// ---- shared conversions and errors ----

ExecutorError type_mismatch(std::string_view expected, std::string_view got) {
  return ExecutorError::evaluation(EvaluationError::TypeMismatch{std::string(expected), std::string(got)});
}

ExecutorError sum_type_mismatch(std::string_view expected, SqlValue::Kind kind) {
  return type_mismatch(expected, SqlValue::type_name(kind));
}

ExecutorError integer_overflow() { return ExecutorError::evaluation(EvaluationError::IntegerOverflow{}); }

// NULL and Decimal fall to the mismatch error, so a caller that skips NULLs must do so first. A
// BigInt beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
ExecutorResult<double> numeric_to_f64(const SqlValue& value) {
  switch (value.kind()) {
    case SqlValue::Kind::Integer: return static_cast<double>(value.get_if<SqlValue::Integer>()->value);
    case SqlValue::Kind::BigInt: return static_cast<double>(value.get_if<SqlValue::BigInt>()->value);
    case SqlValue::Kind::Float: return static_cast<double>(value.get_if<SqlValue::Float>()->value);
    case SqlValue::Kind::Double: return value.get_if<SqlValue::Double>()->value;
    default: return std::unexpected(type_mismatch("numeric", value.type_name()));
  }
}

namespace {

ExecutorError state_kind_error(std::string_view name, std::size_t index, std::string_view expected,
                               const SqlValue& value) {
  return invalid_aggregate_state(std::string(name),
                                 fmt::format("state value {} expected {}, got {}", index, expected, value.type_name()));
}

}  // namespace

// The kind must match exactly: an Integer is refused even though its value would fit.
ExecutorResult<std::int64_t> state_bigint(std::string_view name, const SqlValue& value, std::size_t index) {
  if (const auto* v = value.get_if<SqlValue::BigInt>()) return v->value;
  return std::unexpected(state_kind_error(name, index, "BigInt", value));
}

ExecutorResult<double> state_double(std::string_view name, const SqlValue& value, std::size_t index) {
  if (const auto* v = value.get_if<SqlValue::Double>()) return v->value;
  return std::unexpected(state_kind_error(name, index, "Double", value));
}

// The view borrows from the given value and must not outlive it. An error always names position 1,
// as there is no index parameter.
ExecutorResult<std::string_view> state_text(std::string_view name, const SqlValue& value) {
  if (const auto* v = value.get_if<SqlValue::Text>()) return std::string_view(v->value);
  return std::unexpected(state_kind_error(name, 1, "Text", value));
}

ExecutorResult<std::uint64_t> state_count(std::string_view name, const SqlValue& value, std::size_t index) {
  QUIVEL_TRY_ASSIGN(const std::int64_t n, state_bigint(name, value, index));
  // Must precede the cast, which would turn -1 into 18446744073709551615.
  if (n < 0) return std::unexpected(invalid_aggregate_state(std::string(name), "state count must be non-negative"));
  return static_cast<std::uint64_t>(n);
}

// Belongs before any indexing of the state, because a span does not check its bounds. Both too few
// and too many values are refused.
ExecutorResult<void> check_state_length(std::string_view name, std::span<const SqlValue> state,
                                        std::size_t expected) {
  if (state.size() == expected) return {};
  return std::unexpected(invalid_aggregate_state(
      std::string(name), fmt::format("expected {} state value(s), got {}", expected, state.size())));
}

}  // namespace quivel_sql::aggregate
