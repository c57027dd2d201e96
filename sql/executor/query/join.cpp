#include "sql/executor/query/join.h"


#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/hash_table.h"
#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/evaluator/binary_op.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/group_key.h"
#include "sql/executor/row_combiner.h"

namespace quivel_sql::query {

using logical_plan::JoinType;

namespace {

// Number keys begin with bytes no group-key tag uses, so a number never
// meets a value of another kind.
constexpr char kIntegralKey = '\xF0';
constexpr char kFloatKey = '\xF1';

void append_word(char tag, std::uint64_t word, std::string& out) {
  char bytes[8];
  std::memcpy(bytes, &word, sizeof bytes);
  out.push_back(tag);
  out.append(bytes, sizeof bytes);
}

void append_integral(std::int64_t v, std::string& out) { append_word(kIntegralKey, static_cast<std::uint64_t>(v), out); }

// An integral double in [-2^63, 2^63) is that integer; any other double is
// its own value, which its bits name once zero and NaN are out of the way
// (-0.0 is integral, and every NaN is one key).
void append_double(double d, std::string& out) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= -kTwo63 && d < kTwo63 && std::trunc(d) == d) return append_integral(static_cast<std::int64_t>(d), out);
  const double canonical = std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d;
  append_word(kFloatKey, std::bit_cast<std::uint64_t>(canonical), out);
}

// Integral decimals meet integers exactly, as `=` compares them; the others
// take the double that `=` compares them with against a float.
void append_decimal(const DecimalValue& d, std::string& out) {
  if (const auto whole = d.rescale(0); whole && whole->rescale(d.scale) == d &&
                                       whole->coefficient >= std::numeric_limits<std::int64_t>::min() &&
                                       whole->coefficient <= std::numeric_limits<std::int64_t>::max()) {
    return append_integral(static_cast<std::int64_t>(whole->coefficient), out);
  }
  const auto as_double = evaluator::binary_op::numeric_as_f64(SqlValue(d));
  if (!as_double) quivel_core::internal_fault("a decimal without a double value: " + d.to_string());
  append_double(*as_double, out);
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

ExecutorResult<std::vector<JoinPair>> hash_pairs(std::span<const Row> left, std::span<const Row> right,
                                                 JoinType join_type, HashJoinKeys keys,
                                                 std::vector<bool>& matched) {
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
  switch (value.kind()) {
    case SqlValue::Kind::Null: return false;
    case SqlValue::Kind::Integer: append_integral(value.get_if<SqlValue::Integer>()->value, out); return true;
    case SqlValue::Kind::BigInt: append_integral(value.get_if<SqlValue::BigInt>()->value, out); return true;
    case SqlValue::Kind::Timestamp: append_integral(value.get_if<SqlValue::Timestamp>()->micros, out); return true;
    case SqlValue::Kind::Float: append_double(value.get_if<SqlValue::Float>()->value, out); return true;
    case SqlValue::Kind::Double: append_double(value.get_if<SqlValue::Double>()->value, out); return true;
    case SqlValue::Kind::Decimal: append_decimal(*value.get_if<SqlValue::Decimal>(), out); return true;
    default: QUIVEL_TRY(encode_group_value(value, out)); return true;
  }
}

std::vector<Row> materialize_join_pairs(std::span<const JoinPair> pairs, std::span<const Row> left,
                                        std::span<const Row> right, std::size_t left_width, std::size_t right_width) {
  std::vector<Row> rows;
  rows.reserve(pairs.size());
  for (const JoinPair& pair : pairs) {
    const std::uint64_t id = rows.size();
    const bool has_left = pair.left != JoinPair::kNone;
    const bool has_right = pair.right != JoinPair::kNone;
    if (has_left && has_right) {
      rows.push_back(combine_rows(left[pair.left].values, right[pair.right].values, id));
    } else if (has_left) {
      Row row = combine_rows(left[pair.left].values, {}, id);
      row.values.resize(row.values.size() + right_width);
      rows.push_back(std::move(row));
    } else if (has_right) {
      Row row{id, std::vector<SqlValue>(left_width)};
      const auto& values = right[pair.right].values;
      row.values.insert(row.values.end(), values.begin(), values.end());
      rows.push_back(std::move(row));
    } else {
      quivel_core::internal_fault("internal error: entered unreachable code: core join never emits an empty join pair");
    }
  }
  return rows;
}

ExecutorResult<std::vector<Row>> execute_join_with_widths(std::vector<Row> left, std::vector<Row> right,
                                                          JoinType join_type, const std::optional<TypedExpr>& condition,
                                                          std::size_t left_width, std::size_t right_width) {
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
  return materialize_join_pairs(pairs, left, right, left_width, right_width);
}

}  // namespace quivel_sql::query
