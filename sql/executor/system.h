#pragma once

// Calls the executor answers itself instead of the query pipeline: a query
// that is nothing but one call of a store function (io_stats, memory_stats,
// clear_cache) or of a sequence function (nextval, currval).

#include <cstdint>
#include <optional>
#include <string>

#include "core/kv/any.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::system {

struct DirectSequenceCall {
  std::string function;  // as written
  std::string sequence;
  std::optional<std::string> alias;
};

struct DirectSystemCall {
  std::string function;
  ResolvedType type;  // the call's type in the plan
};

// nextval or currval (any letter case) of a text literal, as the one item
// of a select list without FROM, WHERE, ORDER BY or LIMIT, or as the one
// value of a one-row VALUES; an EXPLAIN around it is looked through. Any
// other shape would evaluate the call once per row of something.
std::optional<DirectSequenceCall> direct_sequence_call(const LogicalPlan& plan);
// io_stats(), memory_stats() or clear_cache() (names exact) in the same
// select-list shape.
std::optional<DirectSystemCall> direct_system_call(const LogicalPlan& plan);

// The disk store's I/O counters as one JSON text; NULL in memory.
SqlValue io_stats(const quivel_core::AnyKV& store);
// The in-memory store's byte counts as one JSON text; NULL on disk.
SqlValue memory_stats(const quivel_core::AnyKV& store);
// Empties the disk store's block cache; the bytes it held (0 in memory).
std::uint64_t clear_cache(const quivel_core::AnyKV& store);

QueryResult answer_system_call(const quivel_core::AnyKV& store, const DirectSystemCall& call);
// nextval draws (and so needs a writable transaction), currval reads.
ExecutorResult<QueryResult> answer_sequence_call(quivel_core::KVTransaction& txn, bool writable,
                                                 const DirectSequenceCall& call);

}  // namespace quivel_sql::system
