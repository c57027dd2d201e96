/*
 * Keeps subquery runs by plan address and answers equality tests from hash sets of their first
 * values. Building and lookup share number_key, so equal numbers of different kinds meet at one
 * key. A single non-NULL value without a key turns the index off for its run.
 */
#include "sql/executor/query/subquery_results.h"

#include <cmath>
#include <utility>

namespace quivel_sql::query {

namespace {

using V = SqlValue;

// Exactly 2^63. As an upper bound it is excluded, since it overflows int64_t, while -2^63 fits and
// is included.
constexpr double kTwo63 = 9223372036854775808.0;

// The class of a plain number under the comparison's exact numeric order,
// or none for NaN and every other kind.
struct NumberKey {
  bool integral = false;
  std::int64_t integer = 0;
  double other = 0;
};

// Integer 3 and Double 3.0 both become the integer 3; 3.5 stays a double.
std::optional<NumberKey> number_key(const SqlValue& v) {
  if (const auto* i = v.get_if<V::Integer>()) return NumberKey{true, i->value, 0};
  if (const auto* b = v.get_if<V::BigInt>()) return NumberKey{true, b->value, 0};
  double d = 0;
  if (const auto* f = v.get_if<V::Float>()) {
    d = static_cast<double>(f->value);
  } else if (const auto* x = v.get_if<V::Double>()) {
    d = x->value;
  } else {
    return std::nullopt;
  }
  if (std::isnan(d)) return std::nullopt;
  // -0.0 lands on the integer 0, as the order has it.
  if (d >= -kTwo63 && d < kTwo63 && std::trunc(d) == d) return NumberKey{true, static_cast<std::int64_t>(d), 0};
  return NumberKey{false, 0, d};
}

}  // namespace

KeptSubquery::KeptSubquery(SubqueryRows rows) : rows_(std::move(rows)) {
  indexed_ = true;
  for (const auto& row : rows_) {
    if (row.empty()) continue;
    const SqlValue& v = row.front();
    if (v.is_null()) {
      saw_null_ = true;
      continue;
    }
    const auto key = number_key(v);
    if (!key) {
      indexed_ = false;
      continue;
    }
    if (key->integral) {
      integers_.insert(key->integer);
    } else {
      doubles_.insert(key->other);
    }
  }
  if (!indexed_) {
    integers_.clear();
    doubles_.clear();
  }
}

std::optional<bool> KeptSubquery::indexed_match(const SqlValue& tested) const {
  if (!indexed_) return std::nullopt;
  const auto key = number_key(tested);
  if (!key) return std::nullopt;
  return key->integral ? integers_.contains(key->integer) : doubles_.contains(key->other);
}

const KeptSubquery* SubqueryResults::find(const LogicalPlan& plan) const {
  const auto it = kept_.find(&plan);
  return it == kept_.end() ? nullptr : it->second.get();
}

const KeptSubquery& SubqueryResults::keep(const LogicalPlan& plan, SubqueryRows rows) {
  // Each run sits behind its own pointer, so references to it survive growth of the map. Keeping
  // the same plan again destroys the earlier run and invalidates references to it.
  auto& slot = kept_[&plan];
  slot = std::make_unique<KeptSubquery>(std::move(rows));
  return *slot;
}

}  // namespace quivel_sql::query
