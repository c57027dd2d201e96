#pragma once

// The running state of one aggregate call for one group, one chunk of a
// parallel aggregation or one window frame. Callers evaluate the call's
// arguments, FILTER and ORDER BY keys themselves and hand over plain
// values; an accumulator folds them, can export its state as a few SQL
// values and merge such states from accumulators of the same call, and
// finally gives the call's one result.
//
// Accumulators are single-owner state: no locks, no sharing between
// threads; only exported states cross threads. After a failed call the
// state is not used again, so a failure need not leave it unchanged.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash_table.h"
#include "core/saturating.h"
#include "sql/types/executor_error.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"

namespace quivel_sql::aggregate {

class Accumulator {
 public:
  virtual ~Accumulator() = default;

  // Folds one input. A null pointer is the absent input of a call without
  // an argument (count(*)), which is not a NULL value.
  virtual ExecutorResult<void> update(const SqlValue* value) = 0;
  // The argument values of one row, arg first, then the extra arguments.
  // Kinds with one input fold the first value (absent for an empty list).
  virtual ExecutorResult<void> update_values(std::span<const SqlValue> values);
  // One input with its row's sort keys, one per ORDER BY key. Kinds that
  // ignore ORDER BY fold the value alone.
  virtual ExecutorResult<void> update_ordered(const SqlValue* value, std::span<const SqlValue> sort_keys);
  // The form callers use when the call has an ORDER BY. Kinds with one
  // input pass the first value and the keys to update_ordered.
  virtual ExecutorResult<void> update_ordered_values(std::span<const SqlValue> values,
                                                     std::span<const SqlValue> sort_keys);
  // The partial state, typed as aggregate_state_types says; kinds that
  // keep a whole ordered list refuse.
  virtual ExecutorResult<std::vector<SqlValue>> state() const = 0;
  // Folds one state as another accumulator of the same call exported it.
  virtual ExecutorResult<void> merge(std::span<const SqlValue> state) = 0;
  // The call's result. It reads the state without changing it, so window
  // evaluation may finalize after every peer group and go on updating.
  virtual ExecutorResult<SqlValue> finalize() const = 0;
  // A deep copy: options, DISTINCT set and buffered inputs included.
  virtual std::unique_ptr<Accumulator> clone_box() const = 0;
  // What the accumulator holds beyond its fixed part, for memory
  // accounting; an estimate from sizes at hand, saturating.
  virtual std::uint64_t retained_bytes() const = 0;

 protected:
  Accumulator() = default;
  Accumulator(const Accumulator&) = default;
  Accumulator& operator=(const Accumulator&) = default;
};

// The steps every accumulator defines for itself, declared at once in its
// class: the partial state, merging one, the result and the deep copy.
#define QUIVEL_ACCUMULATOR_STEPS                                        \
  ExecutorResult<std::vector<SqlValue>> state() const override;         \
  ExecutorResult<void> merge(std::span<const SqlValue> state) override; \
  ExecutorResult<SqlValue> finalize() const override;                   \
  std::unique_ptr<Accumulator> clone_box() const override

// ---- the accumulators of many groups ----

// Items appended one by one into blocks of a fixed size, so that growing
// never moves the items already held: a grouping operator appends one
// item per group, up to a million groups, and a vector's regrowth would
// copy them all again each time it doubles. An append that throws (out of
// memory) appends nothing; the block it made, if any, takes the next.
template <class T>
class BlockVector {
 public:
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == blocks_.size() * kBlock) {
      std::vector<T> block;
      block.reserve(kBlock);
      blocks_.push_back(std::move(block));
    }
    T& item = blocks_.back().emplace_back(std::forward<Args>(args)...);
    ++size_;
    return item;
  }
  void pop_back() {
    if (blocks_.back().empty()) blocks_.pop_back();
    blocks_.back().pop_back();
    if (blocks_.back().empty()) blocks_.pop_back();
    --size_;
  }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }
  // Items first .. first+count-1 as the runs of the blocks they lie in.
  std::vector<std::span<T>> spans(std::size_t first, std::size_t count) {
    std::vector<std::span<T>> out;
    while (count > 0) {
      std::vector<T>& block = blocks_[first / kBlock];
      const std::size_t from = first % kBlock;
      const std::size_t n = std::min(count, block.size() - from);
      out.emplace_back(block.data() + from, n);
      first += n;
      count -= n;
    }
    return out;
  }
  // Every item in order, moved out into one vector.
  std::vector<T> take_all() && {
    std::vector<T> out;
    out.reserve(size_);
    for (auto& block : blocks_) std::move(block.begin(), block.end(), std::back_inserter(out));
    clear();
    return out;
  }

 private:
  static constexpr std::size_t kBlock = 4096;
  std::vector<std::vector<T>> blocks_;
  std::size_t size_ = 0;
};

// The accumulators of one aggregate call for every group of a grouping
// operator, group g at position g, made from one fresh accumulator. The
// kinds with a small fixed state keep theirs side by side instead of in a
// heap object per group, and are called without a virtual call per
// accumulator; the operator makes one call per row and call either way.
class AccumulatorColumn {
 public:
  virtual ~AccumulatorColumn() = default;
  // A fresh accumulator for the next group.
  virtual void add_group() = 0;
  virtual ExecutorResult<void> update_values(std::size_t group, std::span<const SqlValue> values) = 0;
  virtual ExecutorResult<void> update_ordered_values(std::size_t group, std::span<const SqlValue> values,
                                                     std::span<const SqlValue> sort_keys) = 0;
  virtual ExecutorResult<void> merge(std::size_t group, std::span<const SqlValue> state) = 0;
  virtual ExecutorResult<std::vector<SqlValue>> state(std::size_t group) const = 0;
  virtual ExecutorResult<SqlValue> finalize(std::size_t group) const = 0;
  // Drops every group's accumulator.
  virtual void clear() = 0;

 protected:
  AccumulatorColumn() = default;
};

// The first of a row's values, or the absent input for no values.
inline const SqlValue* first_value(std::span<const SqlValue> values) {
  return values.empty() ? nullptr : &values.front();
}

// ---- memory estimates ----

// The one way retained_bytes sizes what an accumulator holds, from sizes
// the containers already know: a list reserves capacity() slots, a
// DISTINCT set can hold bucket_count() keys without growing, a text owns
// its capacity() (and terminator) once it has left the inline buffer, and
// a value counts SqlValue::estimated_bytes. Every sum saturates.
class RetainedBytes {
 public:
  RetainedBytes& add(std::uint64_t bytes);
  RetainedBytes& slots(std::size_t capacity, std::uint64_t bytes_per_slot);
  RetainedBytes& text(const std::string& s);
  RetainedBytes& value(const SqlValue& v);
  RetainedBytes& values(std::span<const SqlValue> vs);
  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
};

// ---- DISTINCT ----

// The values a DISTINCT call has seen, by their group-key bytes: two values
// are one exactly when their bytes are equal, so Integer 1 and BigInt 1
// are two values, and so are decimals of different scales.
class DistinctSet {
 public:
  DistinctSet() : keys_(std::make_unique<Keys>()) {}
  DistinctSet(const DistinctSet& other) : keys_(other.copy_keys()) {}
  DistinctSet& operator=(const DistinctSet& other) {
    keys_ = other.copy_keys();
    return *this;
  }
  DistinctSet(DistinctSet&&) noexcept = default;
  DistinctSet& operator=(DistinctSet&&) noexcept = default;
  ~DistinctSet() = default;

  // Whether the value was new; it is recorded either way.
  ExecutorResult<bool> insert(const SqlValue& value);
  // The same for bytes the caller built (several values' keys joined).
  bool insert_bytes(std::string bytes) { return keys_->insert(std::move(bytes)).second; }
  // 33 bytes for every key the set can hold without growing, plus the
  // allocated size of every stored key.
  std::uint64_t retained_bytes() const;

 private:
  using Keys = quivel_core::FlatHashSet<std::string>;
  std::unique_ptr<Keys> copy_keys() const {
    return keys_ ? std::make_unique<Keys>(*keys_) : std::make_unique<Keys>();
  }

  // Behind a pointer, so that the empty optional set of a call without
  // DISTINCT stays small in the one accumulator per group of a grouping.
  std::unique_ptr<Keys> keys_;
};

// False for NULL; true without a set; otherwise whether the value is new
// to the set, recording it. Inline: every fold of every row asks.
inline ExecutorResult<bool> distinct_allows(std::optional<DistinctSet>& set, const SqlValue& value) {
  if (value.is_null()) return false;
  if (!set) return true;
  return set->insert(value);
}
// The set's retained bytes, 0 without one.
std::uint64_t distinct_retained_bytes(const std::optional<DistinctSet>& set);

// ---- ordered inputs ----

struct SortDirection {
  bool ascending = true;
  bool nulls_first = false;
};
using SortDirections = std::vector<SortDirection>;

// The (ascending, nulls-first) flags of an ORDER BY list, in order.
SortDirections sort_directions_of(std::span<const SortExpr> order_by);

// Two rows' sort keys, position by position over the directions with the
// pipeline's key order; a key missing from a shorter list counts as NULL,
// and the first unequal position decides.
std::weak_ordering compare_sort_keys(std::span<const SqlValue> a, std::span<const SqlValue> b,
                                     const SortDirections& directions);

// The refusals of the kinds that keep a whole ordered list.
inline constexpr std::string_view kOrderedNoState = "ordered aggregation cannot produce partial state";
inline constexpr std::string_view kOrderedNoMerge = "ordered aggregation cannot merge partial state";

// A buffered input with a copy of its row's sort keys.
struct KeyedValue {
  std::vector<SqlValue> keys;
  SqlValue value;
};

// The entries in sort-key order, equal keys in arrival order; the entries
// themselves are not moved, so finalize can be repeated.
std::vector<const KeyedValue*> sorted_entries(const std::vector<KeyedValue>& entries,
                                              const SortDirections& directions);

// The estimated bytes of every entry's keys and value.
std::uint64_t keyed_values_bytes(const std::vector<KeyedValue>& entries);

// ---- shared conversions and errors ----

// Integer exactly, BigInt to the nearest double, Float widened, Double as
// is; any other kind is the type mismatch "numeric".
ExecutorResult<double> numeric_to_f64(const SqlValue& value);

// "type mismatch: expected {expected}, got {got}".
ExecutorError type_mismatch(std::string_view expected, std::string_view got);
// The mismatch of a sum's input: the expected text against the kind's name.
ExecutorError sum_type_mismatch(std::string_view expected, SqlValue::Kind kind);
// "integer overflow".
ExecutorError integer_overflow();

// Readers of one exported state value; another kind is refused with
// "state value {index} expected {Kind}, got {type}" under the name.
ExecutorResult<std::int64_t> state_bigint(std::string_view name, const SqlValue& value, std::size_t index);
ExecutorResult<double> state_double(std::string_view name, const SqlValue& value, std::size_t index);
// The separator, the second value of a concatenation's state (index 1).
ExecutorResult<std::string_view> state_text(std::string_view name, const SqlValue& value);
// A count read from a state: a BigInt that is not negative.
ExecutorResult<std::uint64_t> state_count(std::string_view name, const SqlValue& value, std::size_t index);

// "expected {expected} state value(s), got {given}" when the state has
// another length.
ExecutorResult<void> check_state_length(std::string_view name, std::span<const SqlValue> state,
                                        std::size_t expected);

// a + b, stopping at the largest unsigned value.
using quivel_core::saturating_add;

// A count as its BigInt; only merged states can pass the signed range,
// and such a count stops at its largest value.
SqlValue bigint_count(std::uint64_t n);

}  // namespace quivel_sql::aggregate
