#pragma once

// The second optimiser pass: walking from the root down, it works out which
// columns each node needs of its input and writes the answer into every CSV
// and Parquet scan's column list, so that a file scan reads only what the
// plan above it uses (and what its own predicate reads). Only scans change:
// no node is added or removed, an in-memory scan is never narrowed, and a
// scan's list only grows.
//
// A requirement never loses a column that some node reads: a projection
// that writes a column hands down every column its expressions read, and a
// sort, unique or drop-nulls hands down its key columns (all columns when
// it looks at every column), since a narrowed input would fail on them or
// compare fewer columns.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "dataframe/lazy/logical_plan.h"

namespace quivel_dataframe {

// What a node needs of an input: absent means every column, otherwise
// exactly the names of the set (in no order).
using RequiredColumns = std::optional<std::unordered_set<std::string>>;

// `plan` rewritten so that it delivers at least `required`.
LogicalPlan projection_pushdown_inner(LogicalPlan plan, RequiredColumns required);

// A scan's new column list: under every column the existing one as it is;
// under a set, the existing names in their order, each once, then the
// set's names not yet listed.
std::optional<std::vector<std::string>> merge_projection(std::optional<std::vector<std::string>> existing,
                                                         RequiredColumns required);

}  // namespace quivel_dataframe
