#include "sql/executor/query/join.h"


#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/hash_table.h"
#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/evaluator/binary_op.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/group_key.h"
#include "sql/executor/query/row_stretches.h"
#include "sql/storage/codec.h"

namespace quivel_sql::query {

using logical_plan::JoinType;

namespace {

// Number keys begin with bytes no group-key tag uses, so a number never
// meets a value of another kind.
constexpr char kIntegralKey = '\xF0';
constexpr char kFloatKey = '\xF1';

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

NumberKey integral_key(std::int64_t v) { return {kIntegralKey, static_cast<std::uint64_t>(v)}; }

// An integral double in [-2^63, 2^63) is that integer; any other double is
// its own value, which its bits name once zero and NaN are out of the way
// (-0.0 is integral, and every NaN is one key).
NumberKey double_key(double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= -kTwo63 && d < kTwo63 && std::trunc(d) == d) return integral_key(static_cast<std::int64_t>(d));
  const double canonical = std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d;
  return {kFloatKey, std::bit_cast<std::uint64_t>(canonical)};
}

// Integral decimals meet integers exactly, as `=` compares them; the others
// take the double that `=` compares them with against a float.
NumberKey decimal_key(const DecimalValue& d) {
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
std::optional<NumberKey> number_key(const SqlValue& value) {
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

std::unexpected<ExecutorError> missing_column(std::size_t position) {
  return std::unexpected(ExecutorError::evaluation(EvaluationError::InvalidColumnReference{position}));
}

bool keeps_left(JoinType t) { return t == JoinType::Left || t == JoinType::Full; }
bool keeps_right(JoinType t) { return t == JoinType::Right || t == JoinType::Full; }

// The right rows of one key in input order, chained through `next`.
struct Chain {
  std::size_t head;
  std::size_t tail;
};

// Whether every row has the key column and its key is NULL or a number:
// then the keys need no string, and no key of theirs can fail.
bool number_keys(std::span<const Row> rows, std::size_t column) {
  return std::all_of(rows.begin(), rows.end(), [&](const Row& row) {
    return column < row.values.size() && (row.values[column].is_null() || number_key(row.values[column]));
  });
}

// The build side's rows of each number key, in input order.
class NumberTable {
 public:
  NumberTable(std::span<const Row> rows, std::size_t column) : next_(rows.size(), JoinPair::kNone) {
    table_.reserve(rows.size());
    for (std::size_t j = 0; j < rows.size(); ++j) {
      const auto key = number_key(rows[j].values[column]);
      if (!key) continue;
      auto [it, inserted] = table_.try_emplace(*key, Chain{j, j});
      if (!inserted) {
        next_[it->second.tail] = j;
        it->second.tail = j;
      }
    }
  }

  // The first row of `value`'s key, or kNone.
  std::size_t first(const SqlValue& value) const {
    const auto key = number_key(value);
    if (!key) return JoinPair::kNone;
    const auto it = table_.find(*key);
    return it == table_.end() ? JoinPair::kNone : it->second.head;
  }
  std::size_t after(std::size_t row) const { return next_[row]; }

 private:
  quivel_core::FlatHashMap<NumberKey, Chain, absl::Hash<NumberKey>> table_;
  std::vector<std::size_t> next_;
};

// An inner join built on the smaller left side: the right rows probe in
// their order, and the pairs are then put in left order, each left row's
// partners staying in right order, as the other way round gives them.
std::vector<JoinPair> pairs_built_on_left(std::span<const Row> left, std::span<const Row> right, HashJoinKeys keys) {
  const NumberTable table(left, keys.left);
  std::vector<JoinPair> probed;
  std::vector<std::size_t> per_left(left.size() + 1, 0);
  for (std::size_t j = 0; j < right.size(); ++j) {
    for (std::size_t i = table.first(right[j].values[keys.right]); i != JoinPair::kNone; i = table.after(i)) {
      probed.push_back({i, j});
      ++per_left[i + 1];
    }
  }
  for (std::size_t i = 0; i < left.size(); ++i) per_left[i + 1] += per_left[i];
  std::vector<JoinPair> pairs(probed.size());
  for (const JoinPair& pair : probed) pairs[per_left[pair.left]++] = pair;
  return pairs;
}

// The right side's keys are numbers: no key string is built. A left key of
// another kind meets nothing, but its key is still written, so that one
// that cannot be fails as the string road fails.
ExecutorResult<std::vector<JoinPair>> number_pairs(std::span<const Row> left, std::span<const Row> right,
                                                   JoinType join_type, HashJoinKeys keys, std::vector<bool>& matched) {
  const NumberTable table(right, keys.right);
  std::vector<JoinPair> pairs;
  pairs.reserve(left.size());
  std::string scratch;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (keys.left >= left[i].values.size()) return missing_column(keys.left);
    const SqlValue& value = left[i].values[keys.left];
    if (!value.is_null() && !number_key(value)) {
      scratch.clear();
      QUIVEL_TRY(hash_key(value, scratch));
    }
    std::size_t j = value.is_null() ? JoinPair::kNone : table.first(value);
    if (j == JoinPair::kNone && keeps_left(join_type)) pairs.push_back({i, JoinPair::kNone});
    for (; j != JoinPair::kNone; j = table.after(j)) {
      matched[j] = true;
      pairs.push_back({i, j});
    }
  }
  return pairs;
}

ExecutorResult<std::vector<JoinPair>> hash_pairs(std::span<const Row> left, std::span<const Row> right,
                                                 JoinType join_type, HashJoinKeys keys,
                                                 std::vector<bool>& matched) {
  if (number_keys(right, keys.right)) {
    // Neither side's keys can fail, so the build side is free to choose.
    if (join_type == JoinType::Inner && left.size() < right.size() && number_keys(left, keys.left)) {
      return pairs_built_on_left(left, right, keys);
    }
    return number_pairs(left, right, join_type, keys, matched);
  }
  quivel_core::FlatHashMap<std::string, Chain> table;
  std::vector<std::size_t> next(right.size(), JoinPair::kNone);
  std::string key;
  for (std::size_t j = 0; j < right.size(); ++j) {
    if (keys.right >= right[j].values.size()) return missing_column(keys.right);
    key.clear();
    QUIVEL_TRY_ASSIGN(const bool has_key, hash_key(right[j].values[keys.right], key));
    if (!has_key) continue;
    auto [it, inserted] = table.try_emplace(key, Chain{j, j});
    if (!inserted) {
      next[it->second.tail] = j;
      it->second.tail = j;
    }
  }

  std::vector<JoinPair> pairs;
  pairs.reserve(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (keys.left >= left[i].values.size()) return missing_column(keys.left);
    key.clear();
    QUIVEL_TRY_ASSIGN(const bool has_key, hash_key(left[i].values[keys.left], key));
    const auto it = has_key ? table.find(key) : table.end();
    if (it == table.end()) {
      if (keeps_left(join_type)) pairs.push_back({i, JoinPair::kNone});
      continue;
    }
    for (std::size_t j = it->second.head; j != JoinPair::kNone; j = next[j]) {
      matched[j] = true;
      pairs.push_back({i, j});
    }
  }
  return pairs;
}

ExecutorResult<std::vector<JoinPair>> nested_loop_pairs(std::span<const Row> left, std::span<const Row> right,
                                                        JoinType join_type, const std::optional<TypedExpr>& condition,
                                                        std::vector<bool>& matched) {
  std::vector<JoinPair> pairs;
  const std::int64_t timestamp = evaluator::context::current_statement_timestamp();
  // One combined row, rebuilt in place for every pair: the left values stay
  // while the inner loop swaps the right values behind them.
  std::vector<SqlValue> combined;
  for (std::size_t i = 0; i < left.size(); ++i) {
    bool found = false;
    if (condition) {
      combined.assign(left[i].values.begin(), left[i].values.end());
    }
    const std::size_t left_size = left[i].values.size();
    for (std::size_t j = 0; j < right.size(); ++j) {
      if (condition) {
        combined.resize(left_size);
        combined.insert(combined.end(), right[j].values.begin(), right[j].values.end());
        QUIVEL_TRY_ASSIGN(const SqlValue verdict,
                          evaluator::evaluate(*condition, evaluator::EvalContext{combined, timestamp}));
        const auto* truth = verdict.get_if<SqlValue::Boolean>();
        if (truth == nullptr || !truth->value) continue;
      }
      found = true;
      matched[j] = true;
      pairs.push_back({i, j});
    }
    if (!found && keeps_left(join_type)) pairs.push_back({i, JoinPair::kNone});
  }
  return pairs;
}

}  // namespace

std::optional<HashJoinKeys> hash_join_keys(JoinType join_type, const std::optional<TypedExpr>& condition,
                                           std::size_t left_width) {
  if (join_type == JoinType::Cross || !condition) return std::nullopt;
  const auto* eq = std::get_if<typed_expr::BinaryOp>(&condition->kind);
  if (eq == nullptr || eq->op != ast::BinaryOp::Eq) return std::nullopt;
  const auto* a = std::get_if<typed_expr::ColumnRef>(&eq->left->kind);
  const auto* b = std::get_if<typed_expr::ColumnRef>(&eq->right->kind);
  if (a == nullptr || b == nullptr) return std::nullopt;
  const bool a_left = a->column_index < left_width;
  const bool b_left = b->column_index < left_width;
  if (a_left == b_left) return std::nullopt;
  const auto& l = a_left ? *a : *b;
  const auto& r = a_left ? *b : *a;
  return HashJoinKeys{static_cast<std::size_t>(l.column_index), static_cast<std::size_t>(r.column_index - left_width)};
}

ExecutorResult<bool> hash_key(const SqlValue& value, std::string& out) {
  if (value.is_null()) return false;
  if (const auto number = number_key(value)) {
    char bytes[8];
    std::memcpy(bytes, &number->word, sizeof bytes);
    out.push_back(number->tag);
    out.append(bytes, sizeof bytes);
    return true;
  }
  QUIVEL_TRY(encode_group_value(value, out));
  return true;
}

std::vector<Row> materialize_join_pairs(std::span<const JoinPair> pairs, std::span<const Row> left,
                                        std::span<const Row> right, std::size_t left_width, std::size_t right_width) {
  std::vector<Row> left_rows(left.begin(), left.end());
  std::vector<Row> right_rows(right.begin(), right.end());
  return take_join_pairs(pairs, left_rows, right_rows, left_width, right_width);
}

namespace {

// A copy of `values` into positions from `at` of `out`, of those `read`
// marks (all without marks).
void copy_read(const std::vector<SqlValue>& values, std::size_t at, const std::vector<bool>& read,
               std::vector<SqlValue>& out) {
  out.resize(std::max(out.size(), at + values.size()));
  for (std::size_t p = 0; p < values.size(); ++p) {
    if (read.empty() || (at + p < read.size() && read[at + p])) out[at + p] = values[p];
  }
}

}  // namespace

std::vector<Row> take_join_pairs(std::span<const JoinPair> pairs, std::vector<Row>& left, std::vector<Row>& right,
                                 std::size_t left_width, std::size_t right_width, const std::vector<bool>& read) {
  // How many output rows each input row has yet to go into: the last one
  // takes its values, the others copy them.
  std::vector<std::uint32_t> left_uses(left.size(), 0);
  std::vector<std::uint32_t> right_uses(right.size(), 0);
  for (const JoinPair& pair : pairs) {
    if (pair.left != JoinPair::kNone) ++left_uses[pair.left];
    if (pair.right != JoinPair::kNone) ++right_uses[pair.right];
  }
  std::vector<Row> rows;
  rows.reserve(pairs.size());
  for (const JoinPair& pair : pairs) {
    const bool has_left = pair.left != JoinPair::kNone;
    const bool has_right = pair.right != JoinPair::kNone;
    if (!has_left && !has_right) {
      quivel_core::internal_fault("internal error: entered unreachable code: core join never emits an empty join pair");
    }
    Row row{rows.size(), {}};
    if (!has_left) {
      row.values.resize(left_width);
    } else if (--left_uses[pair.left] == 0) {
      row.values = std::move(left[pair.left].values);
    } else {
      copy_read(left[pair.left].values, 0, read, row.values);
    }
    if (!has_right) {
      row.values.resize(row.values.size() + right_width);
    } else {
      std::vector<SqlValue>& values = right[pair.right].values;
      row.values.reserve(row.values.size() + values.size());
      if (--right_uses[pair.right] == 0) {
        std::move(values.begin(), values.end(), std::back_inserter(row.values));
      } else {
        copy_read(values, row.values.size(), read, row.values);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

ExecutorResult<std::vector<Row>> execute_join_with_widths(std::vector<Row> left, std::vector<Row> right,
                                                          JoinType join_type, const std::optional<TypedExpr>& condition,
                                                          std::size_t left_width, std::size_t right_width) {
  return execute_join_reading(std::move(left), std::move(right), join_type, condition, left_width, right_width, {});
}

ExecutorResult<std::vector<Row>> execute_join_reading(std::vector<Row> left, std::vector<Row> right,
                                                      JoinType join_type, const std::optional<TypedExpr>& condition,
                                                      std::size_t left_width, std::size_t right_width,
                                                      const std::vector<bool>& read) {
  std::vector<bool> matched(right.size(), false);
  const auto keys = hash_join_keys(join_type, condition, left_width);
  QUIVEL_TRY_ASSIGN(std::vector<JoinPair> pairs,
                    keys ? hash_pairs(left, right, join_type, *keys, matched)
                         : nested_loop_pairs(left, right, join_type, condition, matched));
  if (keeps_right(join_type)) {
    for (std::size_t j = 0; j < right.size(); ++j) {
      if (!matched[j]) pairs.push_back({JoinPair::kNone, j});
    }
  }
  return take_join_pairs(pairs, left, right, left_width, right_width, read);
}

}  // namespace quivel_sql::query

namespace quivel_sql::query {

namespace {

constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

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

// Threads that run the tasks handed to them, in the order handed, while
// the thread that hands them goes on with its own work.
class TaskCrew {
 public:
  // Up to `threads` threads: as many as the system makes room for.
  explicit TaskCrew(std::size_t threads) : faults_(threads) {
    threads_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this, t] { work(t); });
      } catch (const std::system_error&) {
        break;
      } catch (...) {
        // No destructor runs for a crew not yet made: its threads end here.
        stop();
        throw;
      }
    }
  }
  ~TaskCrew() { stop(); }
  TaskCrew(const TaskCrew&) = delete;
  TaskCrew& operator=(const TaskCrew&) = delete;

  // Whether any thread takes tasks: none when the system had no room.
  bool staffed() const { return !threads_.empty(); }

  void add(std::function<void()> task) {
    {
      const std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

  // Waits until every task handed has run, then raises again what the
  // first thread to throw threw.
  void finish() {
    close();
    aggregate::join_and_rethrow(threads_, faults_);
  }

 private:
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  void stop() {
    close();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  void work(std::size_t t) {
    try {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
          if (tasks_.empty()) return;
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
    } catch (...) {
      faults_[t] = std::current_exception();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  std::vector<std::exception_ptr> faults_;
  std::vector<std::thread> threads_;
};

// Threads that key the right rows' blocks while the calling thread reads
// the blocks after them: one block takes about as long to key as to read.
constexpr std::size_t kKeyingThreads = 3;

// The values of the right rows, each row encoded once into large blocks
// that never move as more are added: a few bytes a value where a decoded
// row takes a vector and a tagged value for each.
class EncodedRows {
 public:
  ExecutorResult<void> add(std::span<const SqlValue> values) {
    scratch_.clear();
    RowCodec::encode_into(values, scratch_);
    if (scratch_.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ExecutorError::ResourceExhausted{"hash join: a right row of more than 4 GiB"});
    }
    if (blocks_.empty() || blocks_.back().size() + scratch_.size() > blocks_.back().capacity()) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(kBlockBytes, scratch_.size()));
    }
    std::string& block = blocks_.back();
    refs_.push_back({static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.size()),
                     static_cast<std::uint32_t>(scratch_.size())});
    block.append(scratch_);
    return {};
  }

  std::size_t size() const { return refs_.size(); }

  ExecutorResult<void> decode(std::uint32_t row, std::vector<SqlValue>& out) const {
    const Ref& ref = refs_[row];
    auto decoded = RowCodec::decode_into(std::string_view(blocks_[ref.block]).substr(ref.offset, ref.size), out);
    if (!decoded) return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
    return {};
  }

 private:
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 22;
  struct Ref {
    std::uint32_t block;
    std::uint32_t offset;
    std::uint32_t size;
  };
  std::vector<std::string> blocks_;
  std::vector<Ref> refs_;
  std::string scratch_;
};

}  // namespace

// The right side of a hash join, read whole: each row's key in the table of
// keys and the values the join reads of it, in their stored encoding.
class JoinTable {
 public:
  JoinTable(HashJoinKeys keys, std::size_t left_width, std::size_t right_width, const std::vector<bool>& read)
      : key_column_(keys.right), right_width_(right_width), every_value_(read.empty()) {
    if (!every_value_) {
      for (std::size_t p = 0; p < right_width_; ++p) {
        if (left_width + p < read.size() && read[left_width + p]) stored_.push_back(p);
      }
    }
  }

  // Reads `right` to its end, in order, as the list join's build does,
  // each row where its source holds it.
  ExecutorResult<void> read_all(RowIterator& right) {
    std::vector<SqlValue> kept(stored_.size());
    const auto add = [&](const Row& row) -> ExecutorResult<bool> {
      if (rows_.size() >= kNoRow) {
        return std::unexpected(ExecutorError::ResourceExhausted{"hash join: more than 4294967294 right rows"});
      }
      if (key_column_ >= row.values.size()) return missing_column(key_column_);
      QUIVEL_TRY(keys_.add(row.values[key_column_], static_cast<std::uint32_t>(rows_.size())));
      if (every_value_) {
        QUIVEL_TRY(rows_.add(row.values));
        return false;
      }
      for (std::size_t k = 0; k < stored_.size(); ++k) {
        const std::size_t p = stored_[k];
        kept[k] = p < row.values.size() ? row.values[p] : SqlValue();
      }
      QUIVEL_TRY(rows_.add(kept));
      return false;
    };
    QUIVEL_TRY_ASSIGN(auto row, right.next_row_if(add));
    if (row) quivel_core::internal_fault("hash join: a right row taken by the build");
    keys_.finish();
    return {};
  }

  // Takes a row table's stored rows as the right rows: read_all over the
  // table's scan of them with `columns` and, once they are read, the
  // failure `failed` that ended their reading, with the same failures in
  // the same order. Each row is decoded on one of up to `worker_count`
  // threads for its key and, when only some positions are read, the few
  // values a pair reads of it, which that thread encodes anew; a row read
  // whole is decoded again from its stored bytes as each pair is made.
  ExecutorResult<void> read_stored(StoredRowBlocks rows, std::optional<ExecutorError> failed,
                                   std::vector<bool> columns, std::size_t worker_count) {
    stored_columns_ = std::move(columns);
    std::deque<StoredKeys> blocks;
    key_blocks(rows, blocks, worker_count);
    return take_stored(std::move(rows), blocks, std::move(failed));
  }

  // The same straight from the table's `scan`: its rows are read here,
  // and each block of them is keyed on another thread as soon as it is
  // full, while the next ones are read.
  ExecutorResult<void> read_stored_scan(TableScanIterator& scan, std::vector<bool> columns, std::size_t worker_count) {
    stored_columns_ = std::move(columns);
    StoredRowBlocks rows;
    std::deque<StoredKeys> blocks;
    std::optional<ExecutorError> failed;
    {
      TaskCrew crew(std::min<std::size_t>(std::max<std::size_t>(worker_count, 1) - 1, kKeyingThreads));
      failed = read_stored_rows(scan, rows, [&](const StoredRowBlocks::Block& block) {
        const std::size_t index = rows.block_count() - 1;
        const std::size_t first = index * StoredRowBlocks::kRowsPerBlock;
        // Blocks past the rows a table may hold are left to key_blocks,
        // which keys no row past them.
        if (!crew.staffed() || blocks.size() != index || first + block.size() > kNoRow) return;
        StoredKeys& out = blocks.emplace_back();
        crew.add([this, &block, first, &out] { out = key_block(block, first, kNoRow); });
      });
      crew.finish();
    }
    key_blocks(rows, blocks, worker_count);
    return take_stored(std::move(rows), blocks, std::move(failed));
  }

  // Takes a row table's rows from its `stretches`, each read to its end
  // and keyed on a thread of its own as it is read: the rows and keys
  // read_stored takes from one scan over the same rows, a stretch's rows
  // numbered from the block after the last one's, and the rows themselves
  // kept only when the join reads them whole. False, with nothing taken,
  // where a stretch fails: the single reader meets the failure again.
  bool read_stretches(std::span<RowStretch> stretches, std::uint32_t table_id, const Schema& columns,
                      std::vector<bool> decoding) {
    stored_columns_ = std::move(decoding);
    constexpr std::size_t kBlock = StoredRowBlocks::kRowsPerBlock;
    const std::size_t n = stretches.size();
    std::vector<StoredRowBlocks> stretch_rows(n);
    std::vector<std::deque<StoredKeys>> keyed(n);
    std::vector<std::size_t> counts(n, 0);
    // One flag a stretch, each written by its own thread only.
    std::vector<std::uint8_t> failed(n, 0);
    aggregate::run_chunks_on_threads(n, n, [&](std::size_t, std::size_t first, std::size_t count) {
      for (std::size_t k = first; k < first + count; ++k) {
        StretchRowsIterator rows(stretches[k], table_id, columns, stored_columns_);
        std::vector<SqlValue> values;
        std::vector<SqlValue> kept(stored_.size());
        // Filled here and handed over at the end: the slots of `keyed`,
        // `stretch_rows` and `counts` share cache lines with other threads'.
        std::deque<StoredKeys> out;
        StoredRowBlocks own_rows;
        std::uint32_t row = 0;
        for (;; ++row) {
          const StoredRow next = rows.next_stored();
          if (!next || (*next && row >= kNoRow)) {
            failed[k] = 1;
            break;
          }
          if (!*next) break;
          if (row % kBlock == 0) out.emplace_back().numbers.reserve(kBlock);
          if (!key_row((*next)->second, row, out.back(), values, kept)) {
            failed[k] = 1;
            break;
          }
          if (every_value_) own_rows.add((*next)->second);
        }
        counts[k] = row;
        keyed[k] = std::move(out);
        stretch_rows[k] = std::move(own_rows);
      }
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return false;
    std::size_t total = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (counts[k] == 0) continue;
      total = total / kBlock * kBlock + (total % kBlock == 0 ? 0 : kBlock);
      // Row numbers past the table's are the single reader's failure.
      if (total + counts[k] >= kNoRow) return false;
      const auto base = static_cast<std::uint32_t>(total);
      for (StoredKeys& block : keyed[k]) {
        for (BuildKeys::PendingKey& key : block.numbers) key.row += base;
        for (auto& entry : block.byte_keys) entry.first += base;
      }
      total += counts[k];
    }
    StoredRowBlocks rows;
    std::deque<StoredKeys> blocks;
    for (std::size_t k = 0; k < n; ++k) {
      if (every_value_) rows.append_blocks(std::move(stretch_rows[k]));
      for (StoredKeys& block : keyed[k]) blocks.push_back(std::move(block));
    }
    if (!take_stored(std::move(rows), total, blocks, std::nullopt)) {
      quivel_core::internal_fault("hash join: keyed stretches that failed to be taken");
    }
    return true;
  }

  std::size_t size() const { return stored_rows_ ? stored_count_ : rows_.size(); }

  // The first right row of `value`'s key, or kNoRow.
  ExecutorResult<std::uint32_t> first(const SqlValue& value, std::string& scratch) const {
    return keys_.first(value, scratch);
  }
  std::uint32_t after(std::uint32_t row) const { return keys_.after(row); }

  // Right row `j`'s values from position `at` of `out`, which ends after
  // them: all of them, or those kept, each at its position among the
  // right width. `decoded` is the caller's buffer.
  ExecutorResult<void> place(std::uint32_t j, std::size_t at, std::vector<SqlValue>& decoded,
                             std::vector<SqlValue>& out) const {
    if (stored_rows_ && every_value_) {
      auto read = RowCodec::decode_columns_into(stored_rows_->row(j), stored_columns_, decoded);
      if (!read) return std::unexpected(ExecutorError::storage(std::move(read).error()));
    } else if (stored_rows_) {
      const KeptValues& block = kept_[j / StoredRowBlocks::kRowsPerBlock];
      auto read = RowCodec::decode_into(block.row(j % StoredRowBlocks::kRowsPerBlock), decoded);
      if (!read) return std::unexpected(ExecutorError::storage(std::move(read).error()));
    } else {
      QUIVEL_TRY(rows_.decode(j, decoded));
    }
    if (every_value_) {
      out.resize(at + decoded.size());
      std::move(decoded.begin(), decoded.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      return {};
    }
    out.resize(at + right_width_);
    for (std::size_t k = 0; k < stored_.size(); ++k) out[at + stored_[k]] = std::move(decoded[k]);
    return {};
  }

 private:
  std::size_t key_column_;
  std::size_t right_width_;
  bool every_value_;
  // The right positions kept when only some are read, ascending.
  std::vector<std::size_t> stored_;
  // The values kept of some rows, each row's encoded anew, in order.
  struct KeptValues {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::string_view row(std::size_t at) const {
      const std::size_t begin = at == 0 ? 0 : ends[at - 1];
      return std::string_view(bytes).substr(begin, ends[at] - begin);
    }
  };
  // The keys of the stored rows of one block, each kind in row order: the
  // number keys with their rows; the rows of the other kinds with the end
  // of their key bytes in `bytes`. A NULL has no key. Then, when only some
  // positions are read, the values kept of each row; last the failure that
  // ended the block early, if any.
  struct StoredKeys {
    std::vector<BuildKeys::PendingKey> numbers;
    std::vector<std::pair<std::uint32_t, std::size_t>> byte_keys;
    std::string bytes;
    KeptValues kept;
    std::optional<ExecutorError> failed;
  };

  // Keys the blocks of `rows` from the first that `blocks` has no keys of
  // yet, on up to `worker_count` threads.
  void key_blocks(const StoredRowBlocks& rows, std::deque<StoredKeys>& blocks, std::size_t worker_count) const {
    const std::size_t from = blocks.size();
    const std::size_t left = rows.block_count() - from;
    blocks.resize(rows.block_count());
    constexpr std::size_t kBlocksPerChunk = 4;
    const std::size_t n = std::clamp<std::size_t>(left / kBlocksPerChunk, 1, std::max<std::size_t>(worker_count, 1));
    aggregate::run_chunks_on_threads(n, left, [&](std::size_t, std::size_t first, std::size_t count) {
      for (std::size_t b = from + first; b < from + first + count; ++b) {
        blocks[b] = key_block(rows.block(b), b * StoredRowBlocks::kRowsPerBlock, kNoRow);
      }
    });
  }

  // Files the keys of every block, in order, and takes the rows: the
  // failures are read_all's, in its order, with `failed` after those of
  // every row read.
  ExecutorResult<void> take_stored(StoredRowBlocks rows, std::deque<StoredKeys>& blocks,
                                   std::optional<ExecutorError> failed) {
    const std::size_t count = rows.size();
    return take_stored(std::move(rows), count, blocks, std::move(failed));
  }

  // The same for `count` rows numbered, which `rows` holds unless only
  // some of their values are read.
  ExecutorResult<void> take_stored(StoredRowBlocks rows, std::size_t count, std::deque<StoredKeys>& blocks,
                                   std::optional<ExecutorError> failed) {
    // The rows the scan would add before it fails for too many.
    const std::size_t keyed = std::min<std::size_t>(count, kNoRow);
    // Only the keys of other kinds, seldom many, are filed one by one
    // here: the number keys are filed in one pass once every block holds.
    keys_.add_rows(keyed);
    std::vector<std::vector<BuildKeys::PendingKey>> numbers(blocks.size());
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      StoredKeys& block = blocks[k];
      std::size_t begin = 0;
      for (const auto& [row, end] : block.byte_keys) {
        keys_.link_bytes(std::string_view(block.bytes).substr(begin, end - begin), row);
        begin = end;
      }
      if (block.failed) return std::unexpected(*block.failed);
      numbers[k] = std::move(block.numbers);
    }
    if (!every_value_) {
      kept_.reserve(blocks.size());
      for (StoredKeys& block : blocks) kept_.push_back(std::move(block.kept));
    }
    if (count > keyed) {
      std::vector<SqlValue> values;
      auto decoded = RowCodec::decode_columns_into(rows.row(keyed), stored_columns_, values);
      if (!decoded) return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
      return std::unexpected(ExecutorError::ResourceExhausted{"hash join: more than 4294967294 right rows"});
    }
    if (failed) return std::unexpected(std::move(*failed));
    keys_.file(numbers);
    stored_count_ = keyed;
    stored_rows_ = std::move(rows);
    return {};
  }

  // The keys of the rows of `block`, the first of which is row `first`,
  // up to row `end`.
  StoredKeys key_block(const StoredRowBlocks::Block& block, std::size_t first, std::size_t end) const {
    StoredKeys out;
    const std::size_t count = first >= end ? 0 : std::min(block.size(), end - first);
    out.numbers.reserve(count);
    std::vector<SqlValue> values;
    std::vector<SqlValue> kept(stored_.size());
    for (std::size_t at = 0; at < count; ++at) {
      if (!key_row(block.row(at), static_cast<std::uint32_t>(first + at), out, values, kept)) break;
    }
    return out;
  }

  // Files the key of the stored row `bytes`, row `row`, and the values kept
  // of it in `out`, `values` and `kept` being the caller's buffers; false,
  // with the failure in `out`, when the row fails.
  bool key_row(std::string_view bytes, std::uint32_t row, StoredKeys& out, std::vector<SqlValue>& values,
               std::vector<SqlValue>& kept) const {
    auto decoded = RowCodec::decode_columns_into(bytes, stored_columns_, values);
    if (!decoded) {
      out.failed = ExecutorError::storage(std::move(decoded).error());
      return false;
    }
    if (key_column_ >= values.size()) {
      out.failed = missing_column(key_column_).error();
      return false;
    }
    const SqlValue& value = values[key_column_];
    if (value.is_null()) {
      // No key: the row meets nothing, but its values are kept alike.
    } else if (const auto key = number_key(value)) {
      out.numbers.push_back({key->word, row, key->tag});
    } else {
      auto written = hash_key(value, out.bytes);
      if (!written) {
        out.failed = std::move(written).error();
        return false;
      }
      out.byte_keys.emplace_back(row, out.bytes.size());
    }
    if (!every_value_) {
      for (std::size_t k = 0; k < stored_.size(); ++k) {
        const std::size_t p = stored_[k];
        kept[k] = p < values.size() ? std::move(values[p]) : SqlValue();
      }
      RowCodec::encode_into(kept, out.kept.bytes);
      out.kept.ends.push_back(out.kept.bytes.size());
    }
    return true;
  }

  BuildKeys keys_;
  EncodedRows rows_;
  // The right rows when they are a table's stored rows, and the columns
  // their scan decodes.
  std::optional<StoredRowBlocks> stored_rows_;
  std::size_t stored_count_ = 0;
  std::vector<bool> stored_columns_;
  // The values kept of the stored rows, a block of them a block of rows,
  // when only some are read: a pair decodes those few bytes rather than
  // its whole right row again.
  std::vector<KeptValues> kept_;
};

namespace {

class HashJoinStream final : public RowIterator {
 public:
  // Over a right input still to be read (`right`), or a table already
  // built from one that others may probe too (`built`).
  HashJoinStream(RowIteratorPtr left, RowIteratorPtr right, std::shared_ptr<const JoinTable> built,
                 JoinType join_type, HashJoinKeys keys, std::size_t left_width, std::size_t right_width,
                 std::vector<bool> read, Schema schema)
      : left_(std::move(left)),
        right_(std::move(right)),
        table_(std::move(built)),
        join_type_(join_type),
        key_column_(keys.left),
        left_width_(left_width),
        right_width_(right_width),
        read_(std::move(read)),
        schema_(std::move(schema)) {
    if (right_) {
      owned_ = std::make_shared<JoinTable>(keys, left_width_, right_width_, read_);
      table_ = owned_;
    } else {
      matched_.assign(keeps_right(join_type_) ? table_->size() : 0, false);
    }
  }

  RowResult next_row() override {
    if (right_) QUIVEL_TRY(build());
    for (;;) {
      if (partner_ != kNoRow) {
        const std::uint32_t j = partner_;
        partner_ = table_->after(j);
        mark(j);
        Row row{emitted_++, {}};
        if (partner_ == kNoRow) {
          row.values = std::move(probe_);
        } else {
          copy_read(probe_, 0, read_, row.values);
        }
        QUIVEL_TRY(table_->place(j, row.values.size(), decoded_, row.values));
        return row;
      }
      if (left_) {
        QUIVEL_TRY_ASSIGN(auto row, left_->next_row());
        if (!row) {
          left_.reset();
          continue;
        }
        if (key_column_ >= row->values.size()) return missing_column(key_column_);
        QUIVEL_TRY_ASSIGN(partner_, table_->first(row->values[key_column_], scratch_));
        probe_ = std::move(row->values);
        if (partner_ == kNoRow && keeps_left(join_type_)) {
          Row padded{emitted_++, std::move(probe_)};
          padded.values.resize(padded.values.size() + right_width_);
          return padded;
        }
        continue;
      }
      if (!keeps_right(join_type_)) return std::nullopt;
      while (unmatched_ < matched_.size() && matched_[unmatched_]) ++unmatched_;
      if (unmatched_ == matched_.size()) return std::nullopt;
      Row padded{emitted_++, {}};
      padded.values.resize(left_width_);
      QUIVEL_TRY(table_->place(static_cast<std::uint32_t>(unmatched_++), left_width_, decoded_, padded.values));
      return padded;
    }
  }

  // The pulls of a fold (an aggregate above the join): each joined row is
  // made in one reused row and offered to `keep`, and the left rows are
  // offered to this join where their source holds them, so that a refused
  // row costs no allocation on either side. The rows, their numbers, their
  // order and the failures are next_row's.
  RowResult next_row_if(RowTest keep) override {
    if (right_) QUIVEL_TRY(build());
    for (;;) {
      if (partner_ != kNoRow) {
        const std::uint32_t j = partner_;
        partner_ = table_->after(j);
        QUIVEL_TRY(pair_into(probe_, j));
        QUIVEL_TRY_ASSIGN(const bool kept, keep(out_));
        if (kept) return std::move(out_);
        continue;
      }
      if (left_) {
        // A joined row `keep` takes ends the left pull; the left row is
        // then taken too if partners of it are still to come.
        std::optional<Row> taken;
        const auto join_left = [&](const Row& probe) -> ExecutorResult<bool> {
          if (key_column_ >= probe.values.size()) return missing_column(key_column_);
          QUIVEL_TRY_ASSIGN(std::uint32_t j, table_->first(probe.values[key_column_], scratch_));
          if (j == kNoRow) {
            if (!keeps_left(join_type_)) return false;
            left_padded_into(probe.values);
            QUIVEL_TRY_ASSIGN(const bool kept, keep(out_));
            if (kept) taken = std::move(out_);
            return kept;
          }
          while (j != kNoRow) {
            const std::uint32_t after = table_->after(j);
            QUIVEL_TRY(pair_into(probe.values, j));
            QUIVEL_TRY_ASSIGN(const bool kept, keep(out_));
            if (kept) {
              taken = std::move(out_);
              partner_ = after;
              return true;
            }
            j = after;
          }
          return false;
        };
        QUIVEL_TRY_ASSIGN(auto row, left_->next_row_if(join_left));
        if (!row) {
          left_.reset();
          continue;
        }
        if (!taken) quivel_core::internal_fault("hash join: a left row taken without a joined row");
        if (partner_ != kNoRow) probe_ = std::move(row->values);
        return std::move(*taken);
      }
      if (!keeps_right(join_type_)) return std::nullopt;
      for (;;) {
        while (unmatched_ < matched_.size() && matched_[unmatched_]) ++unmatched_;
        if (unmatched_ == matched_.size()) return std::nullopt;
        QUIVEL_TRY(right_padded_into(static_cast<std::uint32_t>(unmatched_++)));
        QUIVEL_TRY_ASSIGN(const bool kept, keep(out_));
        if (kept) return std::move(out_);
      }
    }
  }

  const Schema& schema() const override { return schema_; }

 private:
  ExecutorResult<void> build() {
    QUIVEL_TRY(owned_->read_all(*right_));
    matched_.assign(owned_->size(), false);
    right_.reset();
    return {};
  }

  // Only a join that keeps unmatched right rows asks which were matched.
  void mark(std::uint32_t j) {
    if (!matched_.empty()) matched_[j] = true;
  }

  // Starts the next joined row in `out_` with `width` left positions. The
  // positions a row writes are the same for every row of that width, so
  // the others hold NULL from before; a row of another width starts anew.
  void start_out(std::size_t width) {
    out_.row_id = emitted_++;
    if (out_width_ != width || out_.values.size() < width) {
      out_.values.clear();
      out_.values.resize(width);
      out_width_ = width;
    }
  }

  // The left part of `out_`: `left`'s values (those read). The right part
  // is sized when it is written.
  void left_into(const std::vector<SqlValue>& left) {
    start_out(left.size());
    for (std::size_t p = 0; p < left.size(); ++p) {
      if (read_.empty() || (p < read_.size() && read_[p])) out_.values[p] = left[p];
    }
  }

  // `left` joined with right row `j`.
  ExecutorResult<void> pair_into(const std::vector<SqlValue>& left, std::uint32_t j) {
    mark(j);
    left_into(left);
    return table_->place(j, out_width_, decoded_, out_.values);
  }

  // `left` followed by the right width of NULLs.
  void left_padded_into(const std::vector<SqlValue>& left) {
    left_into(left);
    const std::size_t at = out_width_;
    out_.values.resize(at + right_width_);
    for (std::size_t p = 0; p < right_width_; ++p) {
      if (read_.empty() || (at + p < read_.size() && read_[at + p])) out_.values[at + p] = SqlValue();
    }
  }

  // The left width of NULLs followed by right row `j`.
  ExecutorResult<void> right_padded_into(std::uint32_t j) {
    start_out(left_width_);
    for (std::size_t p = 0; p < left_width_; ++p) {
      if (read_.empty() || (p < read_.size() && read_[p])) out_.values[p] = SqlValue();
    }
    return table_->place(j, left_width_, decoded_, out_.values);
  }

  RowIteratorPtr left_;   // null once read to its end
  RowIteratorPtr right_;  // null once built
  std::shared_ptr<JoinTable> owned_;
  std::shared_ptr<const JoinTable> table_;
  JoinType join_type_;
  std::size_t key_column_;
  std::size_t left_width_;
  std::size_t right_width_;
  std::vector<bool> read_;
  Schema schema_;
  std::vector<bool> matched_;
  // The left row being joined and its next partner.
  std::vector<SqlValue> probe_;
  std::uint32_t partner_ = kNoRow;
  std::size_t unmatched_ = 0;
  std::size_t emitted_ = 0;
  std::vector<SqlValue> decoded_;
  std::string scratch_;
  // The joined row next_row_if offers, and the width of its left part.
  Row out_;
  std::size_t out_width_ = 0;
};

}  // namespace

RowIteratorPtr stream_hash_join(RowIteratorPtr left, RowIteratorPtr right, JoinType join_type, HashJoinKeys keys,
                                std::size_t left_width, std::size_t right_width, std::vector<bool> read,
                                Schema schema) {
  return std::make_unique<HashJoinStream>(std::move(left), std::move(right), nullptr, join_type, keys, left_width,
                                          right_width, std::move(read), std::move(schema));
}

ExecutorResult<std::shared_ptr<const JoinTable>> build_join_table(RowIterator& right, HashJoinKeys keys,
                                                                  std::size_t left_width, std::size_t right_width,
                                                                  const std::vector<bool>& read) {
  auto table = std::make_shared<JoinTable>(keys, left_width, right_width, read);
  QUIVEL_TRY(table->read_all(right));
  return table;
}

ExecutorResult<std::shared_ptr<const JoinTable>> build_stored_join_table(
    StoredRowBlocks rows, std::optional<ExecutorError> failed, std::vector<bool> columns, HashJoinKeys keys,
    std::size_t left_width, std::size_t right_width, const std::vector<bool>& read, std::size_t worker_count) {
  auto table = std::make_shared<JoinTable>(keys, left_width, right_width, read);
  QUIVEL_TRY(table->read_stored(std::move(rows), std::move(failed), std::move(columns), worker_count));
  return table;
}

ExecutorResult<std::shared_ptr<const JoinTable>> build_join_table_from_scan(
    TableScanIterator& scan, std::vector<bool> columns, HashJoinKeys keys, std::size_t left_width,
    std::size_t right_width, const std::vector<bool>& read, std::size_t worker_count) {
  auto table = std::make_shared<JoinTable>(keys, left_width, right_width, read);
  QUIVEL_TRY(table->read_stored_scan(scan, std::move(columns), worker_count));
  return table;
}

std::optional<std::shared_ptr<const JoinTable>> build_join_table_from_stretches(
    std::span<RowStretch> stretches, std::uint32_t table_id, const Schema& columns, std::vector<bool> decoding,
    HashJoinKeys keys, std::size_t left_width, std::size_t right_width, const std::vector<bool>& read) {
  auto table = std::make_shared<JoinTable>(keys, left_width, right_width, read);
  if (!table->read_stretches(stretches, table_id, columns, std::move(decoding))) return std::nullopt;
  return table;
}

RowIteratorPtr probe_join_table(RowIteratorPtr left, std::shared_ptr<const JoinTable> table, JoinType join_type,
                                HashJoinKeys keys, std::size_t left_width, std::size_t right_width,
                                std::vector<bool> read, Schema schema) {
  if (keeps_right(join_type)) quivel_core::internal_fault("hash join: a shared table probed by a right join");
  return std::make_unique<HashJoinStream>(std::move(left), nullptr, std::move(table), join_type, keys, left_width,
                                          right_width, std::move(read), std::move(schema));
}

}  // namespace quivel_sql::query
