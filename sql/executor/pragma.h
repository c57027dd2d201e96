#pragma once

// PRAGMA cache_size, memory_limit and io_stats: settings and statistics of
// the open store. They work on the store handle alone, with no transaction
// and no catalog lock; the planner lets no other name through.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/kv/any.h"
#include "sql/ast/statement.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"

namespace quivel_sql {

inline constexpr std::uint64_t kPragmaPageBytes = 4096;
// Page counts of cache_size must stay below this.
inline constexpr std::int64_t kPragmaPageLimit = std::int64_t{1} << 52;

// A memory limit in bytes from a number with an optional unit (kb, mb, gb,
// kib, mib, gib); none without a value, which removes the limit.
ExecutorResult<std::optional<std::uint64_t>> parse_memory_limit(const std::optional<ast::PragmaValue>& value);

ExecutorResult<ExecutionResult> execute_pragma(const quivel_core::AnyKV& store, std::string_view name,
                                               const std::optional<ast::PragmaValue>& value);

}  // namespace quivel_sql
