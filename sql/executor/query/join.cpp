// The list join: both inputs held as row lists, joined by hash or by a
// nested loop into pairs of positions, which then become the output rows.

#include "sql/executor/query/join.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/hash_table.h"
#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/group_key.h"
#include "sql/executor/query/join_keys.h"
#include "sql/executor/query/join_rows.h"

namespace quivel_sql::query {

using logical_plan::JoinType;
using namespace hash_join;

namespace {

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
