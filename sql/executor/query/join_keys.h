#pragma once

// The keys of a hash join, shared by the list join and the join table:
// number keys, which meet without a string, and the table that files the
// right rows of each key in input order.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_table.h"
#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/evaluator/binary_op.h"
#include "sql/executor/query/join.h"

namespace quivel_sql::query::hash_join {

// Number keys begin with bytes no group-key tag uses, so a number never
// meets a value of another kind.
inline constexpr char kIntegralKey = '\xF0';
inline constexpr char kFloatKey = '\xF1';

// A number's key without a string: the tag and the word hash_key writes.
struct NumberKey {
  char tag;
  std::uint64_t word;
  friend bool operator==(const NumberKey&, const NumberKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const NumberKey& k) {
    return H::combine(std::move(h), k.tag, k.word);
  }
};

inline NumberKey integral_key(std::int64_t v) { return {kIntegralKey, static_cast<std::uint64_t>(v)}; }

// An integral double in [-2^63, 2^63) is that integer; any other double is
// its own value, which its bits name once zero and NaN are out of the way
// (-0.0 is integral, and every NaN is one key).
inline NumberKey double_key(double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= -kTwo63 && d < kTwo63 && std::trunc(d) == d) return integral_key(static_cast<std::int64_t>(d));
  const double canonical = std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d;
  return {kFloatKey, std::bit_cast<std::uint64_t>(canonical)};
}

// Integral decimals meet integers exactly, as `=` compares them; the others
// take the double that `=` compares them with against a float.
inline NumberKey decimal_key(const DecimalValue& d) {
  if (const auto whole = d.rescale(0); whole && whole->rescale(d.scale) == d &&
                                       whole->coefficient >= std::numeric_limits<std::int64_t>::min() &&
                                       whole->coefficient <= std::numeric_limits<std::int64_t>::max()) {
    return integral_key(static_cast<std::int64_t>(whole->coefficient));
  }
  const auto as_double = evaluator::binary_op::numeric_as_f64(SqlValue(d));
  if (!as_double) quivel_core::internal_fault("a decimal without a double value: " + d.to_string());
  return double_key(*as_double);
}

// The key of a value of a number kind; none for NULL and every other kind.
inline std::optional<NumberKey> number_key(const SqlValue& value) {
  switch (value.kind()) {
    case SqlValue::Kind::Integer: return integral_key(value.get_if<SqlValue::Integer>()->value);
    case SqlValue::Kind::BigInt: return integral_key(value.get_if<SqlValue::BigInt>()->value);
    case SqlValue::Kind::Timestamp: return integral_key(value.get_if<SqlValue::Timestamp>()->micros);
    case SqlValue::Kind::Float: return double_key(value.get_if<SqlValue::Float>()->value);
    case SqlValue::Kind::Double: return double_key(value.get_if<SqlValue::Double>()->value);
    case SqlValue::Kind::Decimal: return decimal_key(*value.get_if<SqlValue::Decimal>());
    default: return std::nullopt;
  }
}

inline std::unexpected<ExecutorError> missing_column(std::size_t position) {
  return std::unexpected(ExecutorError::evaluation(EvaluationError::InvalidColumnReference{position}));
}

inline constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

// The first and last right rows of one key; the rows between are chained
// through the table's `next`.
struct Links {
  std::uint32_t head = kNoRow;
  std::uint32_t tail = kNoRow;
};

// The right rows of every key, in input order. Number keys go into a table
// of their own whose slots hold only the number of a distinct key: a map
// of keys and chains would take three times its memory at ten million
// keys. Keys of other kinds are found by their key bytes.
class BuildKeys {
 public:
  // Records right row `row`, the next one, under `value`'s key; a NULL
  // records nothing. Fails as hash_key fails.
  ExecutorResult<void> add(const SqlValue& value, std::uint32_t row) {
    if (value.is_null()) {
      add_none();
    } else if (const auto key = number_key(value)) {
      add_number(*key, row);
    } else {
      scratch_.clear();
      QUIVEL_TRY(hash_key(value, scratch_));
      add_bytes(scratch_, row);
    }
    return {};
  }

  // The same for a row whose key is already made: none (NULL), a number's,
  // or the key bytes of another kind.
  void add_none() { next_.push_back(kNoRow); }
  void add_number(const NumberKey& key, std::uint32_t row) {
    next_.push_back(kNoRow);
    pending_.push_back({key.word, row, key.tag});
  }
  void add_bytes(std::string_view key, std::uint32_t row) {
    next_.push_back(kNoRow);
    link(strings_[key], row);
  }

  // A number key and its row, as they wait to be filed.
  struct PendingKey {
    std::uint64_t word;
    std::uint32_t row;
    char tag;
  };

  // For keys made elsewhere, in bulk: `count` rows counted at once, each
  // of which is then given its key, if any, by link_bytes or by the runs
  // file() takes.
  void add_rows(std::size_t count) { next_.resize(next_.size() + count, kNoRow); }
  void link_bytes(std::string_view key, std::uint32_t row) { link(strings_[key], row); }

  // The first right row of `value`'s key, or kNoRow; `scratch` holds the
  // key bytes of a value that is no number, so that probes on several
  // threads share the table.
  ExecutorResult<std::uint32_t> first(const SqlValue& value, std::string& scratch) const {
    if (value.is_null()) return kNoRow;
    if (const auto key = number_key(value)) {
      if (dense_) {
        const std::uint64_t offset = key->word - dense_min_;
        return key->tag != kIntegralKey || offset >= links_.size() ? kNoRow : links_[offset].head;
      }
      const std::uint32_t at = slots_.empty() ? 0 : slots_[find_slot(*key)];
      return at == 0 ? kNoRow : links_[at - 1].head;
    }
    scratch.clear();
    QUIVEL_TRY(hash_key(value, scratch));
    const auto it = strings_.find(scratch);
    return it == strings_.end() ? kNoRow : it->second.head;
  }

  std::uint32_t after(std::uint32_t row) const { return next_[row]; }

  // Files the number keys once every row is added, in the order they
  // were added, so that each key's rows stay in input order. Keyed after
  // the build, their count is known: the table of keys is sized once,
  // and whole numbers that nearly fill their range (a primary key's, say)
  // index their links straight by their distance from the least.
  void finish() {
    file(std::span<const std::vector<PendingKey>>(&pending_, 1));
    pending_.clear();
    pending_.shrink_to_fit();
  }

  // finish for number keys made elsewhere: those of `runs`, one run after
  // another, in the order they would have been added.
  void file(std::span<const std::vector<PendingKey>> runs) {
    bool integral = true;
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    std::int64_t most = std::numeric_limits<std::int64_t>::min();
    std::size_t count = 0;
    for (const std::vector<PendingKey>& run : runs) {
      count += run.size();
      for (const PendingKey& key : run) {
        integral = integral && key.tag == kIntegralKey;
        least = std::min(least, static_cast<std::int64_t>(key.word));
        most = std::max(most, static_cast<std::int64_t>(key.word));
      }
    }
    // The span in unsigned words, which cannot overflow.
    const std::uint64_t span = static_cast<std::uint64_t>(most) - static_cast<std::uint64_t>(least);
    if (count > 0 && integral && span < 2 * static_cast<std::uint64_t>(count)) {
      dense_ = true;
      dense_min_ = static_cast<std::uint64_t>(least);
      links_.assign(static_cast<std::size_t>(span) + 1, Links{});
    }
    if (dense_) {
      for (const std::vector<PendingKey>& run : runs) {
        for (const PendingKey& key : run) link(links_[key.word - dense_min_], key.row);
      }
    } else if (count > 0) {
      std::size_t capacity = 64;
      while (capacity < 2 * count) capacity *= 2;
      resize(capacity);
      for (const std::vector<PendingKey>& run : runs) {
        for (const PendingKey& key : run) link(number_links({key.tag, key.word}), key.row);
      }
    }
  }

 private:
  void link(Links& links, std::uint32_t row) {
    if (links.head == kNoRow) {
      links.head = row;
    } else {
      next_[links.tail] = row;
    }
    links.tail = row;
  }

  // Fibonacci hashing: the top bits of the key times 2^64 / phi.
  std::size_t home(const NumberKey& key) const {
    const std::uint64_t salt = key.tag == kFloatKey ? 0x632BE59BD9B4E019ULL : 0;
    return static_cast<std::size_t>(((key.word ^ salt) * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  // The slot of `key`, or the empty one where it would go.
  std::size_t find_slot(const NumberKey& key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = home(key);
    while (slots_[s] != 0 && keys_[slots_[s] - 1] != key) s = (s + 1) & mask;
    return s;
  }

  Links& number_links(const NumberKey& key) {
    // At most half the slots are taken, so that probes stay short.
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t s = find_slot(key);
    if (slots_[s] == 0) {
      if (keys_.size() >= kNoRow - 1) quivel_core::internal_fault("hash join: more distinct keys than rows");
      keys_.push_back(key);
      links_.emplace_back();
      slots_[s] = static_cast<std::uint32_t>(keys_.size());
    }
    return links_[slots_[s] - 1];
  }

  void grow() { resize(std::max<std::size_t>(64, slots_.size() * 2)); }

  void resize(std::size_t capacity) {
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      std::size_t s = home(keys_[k]);
      while (slots_[s] != 0) s = (s + 1) & mask;
      slots_[s] = static_cast<std::uint32_t>(k + 1);
    }
  }

  // The number keys added and not yet filed.
  std::vector<PendingKey> pending_;
  // Whole-number keys filed by their distance from `dense_min_`: `links_`
  // then has one entry a number in the range, and no slots are used.
  bool dense_ = false;
  std::uint64_t dense_min_ = 0;
  // Slot: 0 when empty, else one more than the number of its key.
  std::vector<std::uint32_t> slots_;
  unsigned shift_ = 64;
  std::vector<NumberKey> keys_;
  std::vector<Links> links_;
  quivel_core::FlatHashMap<std::string, Links> strings_;
  std::vector<std::uint32_t> next_;
  std::string scratch_;
};

}  // namespace quivel_sql::query::hash_join
