#pragma once

// The memory budget of a query's sorts. A database's memory limit (PRAGMA
// memory_limit, or the limit an in-memory store was opened with) bounds
// what each sort holds; past it the sort writes sorted runs under the
// database's spill directory and merges them at the end. Without a limit
// nothing is counted and nothing spills.

#include <memory>
#include <span>

#include "core/error.h"
#include "core/kv/any.h"
#include "core/sql/memory.h"
#include "sql/storage/value.h"

namespace quivel_sql {

using quivel_core::sql::MemoryPolicy;
using quivel_core::sql::MemoryTracker;
using quivel_core::sql::SpillDirectory;

// The policy of the sorts of a query over `store`: the store's memory
// limit, if it has one, with its runs under `spill`. A disk store's limit
// is the one PRAGMA memory_limit set, which bounds queries only.
MemoryPolicy query_memory_policy(const quivel_core::AnyKV& store, std::shared_ptr<SpillDirectory> spill);

// Counts the estimated sizes of `values` as held by the operator.
quivel_core::Result<void> add_values(MemoryTracker& tracker, std::span<const SqlValue> values);

}  // namespace quivel_sql
