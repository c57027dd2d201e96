#pragma once

// SQL sequences: named 64-bit counters, each one record in the key-value
// store under "__sequence__/" and its name. The record is the whole state:
// drawing a value writes it back in the caller's transaction, so a rollback
// gives the value back and other transactions see it only after commit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/kv/kv.h"
#include "sql/ast/ddl.h"
#include "sql/catalog/metadata.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"

namespace quivel_sql::sequence {

inline constexpr std::string_view kKeyPrefix = "__sequence__/";

struct SequenceState {
  std::int64_t start_value = 1;
  std::int64_t next_value = 1;  // what the next nextval hands out
  std::optional<std::int64_t> last_value;  // what the last nextval handed out
  std::int64_t increment = 1;
  std::int64_t min_value = 1;  // both bounds inclusive
  std::int64_t max_value = INT64_MAX;
  std::uint64_t cache = 1;
  bool cycle = false;
  std::optional<std::string> owned_by;  // "table.column"
  // The last value inside the bounds has been handed out and the sequence
  // does not cycle. Stored as one byte after the owner, only when set, so
  // that a live record keeps its fixed layout.
  bool exhausted = false;

  friend bool operator==(const SequenceState&, const SequenceState&) = default;
};

std::string key(std::string_view name);

std::string encode(const SequenceState& state);
// The current layout, or else the older 33-byte one (start, increment,
// minimum, maximum, cycle).
ExecutorResult<SequenceState> decode(std::string_view bytes);

// The initial state of CREATE SEQUENCE; RESTART's value, when given, is
// the start.
ExecutorResult<SequenceState> state_from_options(const ast::SequenceOptions& options);

ExecutorResult<ExecutionResult> create(quivel_core::KVTransaction& txn, bool writable,
                                       const ast::CreateSequence& statement);
ExecutorResult<ExecutionResult> alter(quivel_core::KVTransaction& txn, bool writable,
                                      const ast::AlterSequence& statement);
ExecutorResult<ExecutionResult> drop(quivel_core::KVTransaction& txn, bool writable,
                                     const ast::DropSequence& statement);

// nextval: hands out the next value and writes the advanced state.
ExecutorResult<std::int64_t> next_value(quivel_core::KVTransaction& txn, bool writable, std::string_view name);
// currval: the value the last nextval handed out; writes nothing.
ExecutorResult<std::int64_t> current_value(quivel_core::KVTransaction& txn, std::string_view name);

// One row of the listing: the name and the stored state.
struct SequenceInfo {
  std::string name;
  SequenceState state;

  friend bool operator==(const SequenceInfo&, const SequenceInfo&) = default;
};

// Every sequence, ordered by the bytes of its name. A key whose name is not
// UTF-8 or a record that does not decode fails the listing.
ExecutorResult<std::vector<SequenceInfo>> list(quivel_core::KVTransaction& txn);

// The owner text of a column's sequence, "table.column".
std::string owner(std::string_view table, std::string_view column);

// Creates the sequence that numbers an identity or serial column of
// `table`, under the name the column gives it, owned by the column.
ExecutorResult<void> create_owned(quivel_core::KVTransaction& txn, bool writable, std::string_view table,
                                  const catalog::ColumnMetadata& column);

// Moves a sequence's state to another name and owner, for a table that
// is renamed: fails when `from` is missing or `to` taken.
ExecutorResult<void> rename_owned(quivel_core::KVTransaction& txn, bool writable, std::string_view from,
                                  std::string_view to, std::string owned_by);

// Removes the sequences of `table`: those its columns name, and those owned
// by exactly one of its columns. Deletions made before a failing one stay.
ExecutorResult<void> drop_owned_by(quivel_core::KVTransaction& txn, const catalog::TableMetadata& table);

}  // namespace quivel_sql::sequence
