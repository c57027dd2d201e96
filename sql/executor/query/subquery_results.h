#pragma once

// The rows of the subqueries that the type checker found reusable (no
// reference to an enclosing row, no volatile call), kept for the rest of
// the query from their first run. The first run happens where the first
// evaluation reaches the subquery, so a subquery no row reaches never
// runs, and one that fails fails there; a failed run keeps nothing.
//
// Subqueries are known by the address of their plan, which belongs to the
// statement's plan and outlives the query. One query at a time, on the
// thread that runs it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/hash_table.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/value.h"

namespace quivel_sql::query {

using SubqueryRows = std::vector<std::vector<SqlValue>>;

// The rows of one run, and for IN an index of their first values when
// every one of those is a plain number that is not NaN (or NULL): then a
// comparison with a plain number can neither fail nor depend on the order
// of the rows, and a lookup answers it.
class KeptSubquery {
 public:
  explicit KeptSubquery(SubqueryRows rows);

  const SubqueryRows& rows() const { return rows_; }

  // Whether some first value equals `tested`, a plain number that is not
  // NaN; none when the index cannot answer.
  std::optional<bool> indexed_match(const SqlValue& tested) const;
  // Whether a first value is NULL.
  bool saw_null() const { return saw_null_; }

 private:
  SubqueryRows rows_;
  bool indexed_ = false;
  bool saw_null_ = false;
  // Integral values in the 64-bit range as integers, other finite or
  // infinite ones as doubles: exactly the classes of equal values.
  quivel_core::FlatHashSet<std::int64_t> integers_;
  quivel_core::FlatHashSet<double> doubles_;
};

class SubqueryResults {
 public:
  // The kept run of `plan`, or none before its first.
  const KeptSubquery* find(const LogicalPlan& plan) const;
  const KeptSubquery& keep(const LogicalPlan& plan, SubqueryRows rows);

 private:
  quivel_core::FlatHashMap<const LogicalPlan*, std::unique_ptr<KeptSubquery>> kept_;
};

}  // namespace quivel_sql::query
