#include "sql/executor/query/set_operation.h"


#include <cstddef>
#include <string>
#include <utility>

#include "core/hash_table.h"
#include "core/try.h"
#include "sql/executor/group_key.h"

namespace quivel_sql::query {

using logical_plan::SetOperator;

namespace {

// Row keys go into one buffer reused from row to row; sets and counts copy
// it only for a row they keep.

ExecutorResult<ValueRows> with_counts(SetOperator op, ValueRows left, ValueRows right) {
  quivel_core::FlatHashMap<std::string, std::size_t> counts;
  std::string key;
  for (const auto& row : right) {
    QUIVEL_TRY(encode_group_row(row, key));
    ++counts[key];
  }
  right.clear();
  ValueRows out;
  for (auto& row : left) {
    QUIVEL_TRY(encode_group_row(row, key));
    const auto it = counts.find(key);
    const bool on_right = it != counts.end() && it->second > 0;
    if (on_right) --it->second;
    if (on_right == (op == SetOperator::Intersect)) out.push_back(std::move(row));
  }
  return out;
}

// UNION needs only the keys already emitted. INTERSECT and EXCEPT keep one
// set: the right keys, from which INTERSECT removes a key once it has
// emitted its row and to which EXCEPT adds the key of each row it emits, so
// that membership alone decides both and every distinct row comes out once.
ExecutorResult<ValueRows> distinct(SetOperator op, ValueRows left, ValueRows right) {
  quivel_core::FlatHashSet<std::string> keys;
  std::string key;
  ValueRows out;
  if (op == SetOperator::Union) {
    for (ValueRows* side : {&left, &right}) {
      for (auto& row : *side) {
        QUIVEL_TRY(encode_group_row(row, key));
        if (keys.insert(key).second) out.push_back(std::move(row));
      }
    }
    return out;
  }
  for (const auto& row : right) {
    QUIVEL_TRY(encode_group_row(row, key));
    keys.insert(key);
  }
  right.clear();
  for (auto& row : left) {
    QUIVEL_TRY(encode_group_row(row, key));
    if (op == SetOperator::Intersect) {
      if (keys.erase(key) > 0) out.push_back(std::move(row));
    } else if (keys.insert(key).second) {
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace

ExecutorResult<ValueRows> execute_set_operation(SetOperator op, bool all, ValueRows left, ValueRows right) {
  if (op == SetOperator::Union && all) {
    left.reserve(left.size() + right.size());
    for (auto& row : right) left.push_back(std::move(row));
    return left;
  }
  if (all) return with_counts(op, std::move(left), std::move(right));
  return distinct(op, std::move(left), std::move(right));
}

}  // namespace quivel_sql::query
