#include "sql/executor/sequence.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/binary_record.h"
#include "core/msgpack/describe.h"
#include "core/try.h"

namespace quivel_sql::sequence {

namespace {

using quivel_core::BinaryReader;
using quivel_core::BinaryWriter;
using quivel_core::RecordResult;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Start, next, last tag, increment, minimum, maximum, cache, cycle, owner tag.
constexpr std::size_t kRecordBytes = 51;
constexpr std::uint8_t kExhaustedMark = 1;

ExecutorError invalid(std::string_view operation, std::string reason) {
  return ExecutorError::invalid_operation(std::string(operation), std::move(reason));
}

ExecutorResult<void> require_writable(bool writable) {
  if (!writable) return std::unexpected(ExecutorError::core(quivel_core::Error::TxnReadOnly{}));
  return {};
}

RecordResult<SequenceState> decode_current(std::string_view bytes) {
  BinaryReader r(bytes);
  SequenceState s;
  QUIVEL_TRY_ASSIGN(s.start_value, r.i64());
  QUIVEL_TRY_ASSIGN(s.next_value, r.i64());
  QUIVEL_TRY_ASSIGN(bool has_last, r.option_tag());
  if (has_last) {
    QUIVEL_TRY_ASSIGN(s.last_value, r.i64());
  }
  QUIVEL_TRY_ASSIGN(s.increment, r.i64());
  QUIVEL_TRY_ASSIGN(s.min_value, r.i64());
  QUIVEL_TRY_ASSIGN(s.max_value, r.i64());
  QUIVEL_TRY_ASSIGN(s.cache, r.u64());
  QUIVEL_TRY_ASSIGN(s.cycle, r.boolean());
  QUIVEL_TRY_ASSIGN(bool has_owner, r.option_tag());
  if (has_owner) {
    QUIVEL_TRY_ASSIGN(s.owned_by, r.string());
  }
  // Later bytes are ignored, except the exhaustion mark.
  if (r.remaining() > 0) {
    QUIVEL_TRY_ASSIGN(std::uint8_t mark, r.u8());
    s.exhausted = mark == kExhaustedMark;
  }
  return s;
}

RecordResult<SequenceState> decode_older(std::string_view bytes) {
  BinaryReader r(bytes);
  SequenceState s;
  QUIVEL_TRY_ASSIGN(s.start_value, r.i64());
  QUIVEL_TRY_ASSIGN(s.increment, r.i64());
  QUIVEL_TRY_ASSIGN(s.min_value, r.i64());
  QUIVEL_TRY_ASSIGN(s.max_value, r.i64());
  QUIVEL_TRY_ASSIGN(s.cycle, r.boolean());
  s.next_value = s.start_value;
  return s;
}

// The record under `name`'s key, none when there is none.
ExecutorResult<std::optional<SequenceState>> read(quivel_core::KVTransaction& txn, std::string_view name) {
  QUIVEL_TRY_ASSIGN(auto bytes, from_core(txn.get(key(name))));
  if (!bytes) return std::nullopt;
  QUIVEL_TRY_ASSIGN(SequenceState state, decode(*bytes));
  return state;
}

ExecutorResult<void> write(quivel_core::KVTransaction& txn, std::string_view name, const SequenceState& state) {
  return from_core(txn.put(key(name), encode(state)));
}

ExecutorResult<SequenceState> read_existing(quivel_core::KVTransaction& txn, std::string_view operation,
                                            std::string_view name) {
  QUIVEL_TRY_ASSIGN(auto state, read(txn, name));
  if (!state) return std::unexpected(invalid(operation, fmt::format("sequence not found: {}", name)));
  return std::move(*state);
}

bool within_bounds(const SequenceState& s, std::int64_t v) { return v >= s.min_value && v <= s.max_value; }

// Where the sequence goes after handing out `v`: its successor, the wrapped
// bound when the successor leaves the bounds (or overflows) and the
// sequence cycles, or else the exhausted state. An exhausted record keeps
// a next value past the bound where one exists, so that nothing reads it
// as a value still to hand out.
void advance_after(SequenceState& s, std::int64_t v) {
  std::int64_t successor = 0;
  const bool overflow = __builtin_add_overflow(v, s.increment, &successor);
  if (!overflow && within_bounds(s, successor)) {
    s.next_value = successor;
    s.exhausted = false;
  } else if (s.cycle) {
    s.next_value = s.increment > 0 ? s.min_value : s.max_value;
    s.exhausted = false;
  } else {
    s.next_value = overflow ? v : successor;
    s.exhausted = true;
  }
}

}  // namespace

std::string key(std::string_view name) {
  std::string out(kKeyPrefix);
  out.append(name);
  return out;
}

std::string encode(const SequenceState& s) {
  BinaryWriter w(kRecordBytes + (s.last_value ? 8 : 0) + (s.owned_by ? 8 + s.owned_by->size() : 0) + 1);
  w.i64(s.start_value);
  w.i64(s.next_value);
  w.option_tag(s.last_value.has_value());
  if (s.last_value) w.i64(*s.last_value);
  w.i64(s.increment);
  w.i64(s.min_value);
  w.i64(s.max_value);
  w.u64(s.cache);
  w.boolean(s.cycle);
  w.option_tag(s.owned_by.has_value());
  if (s.owned_by) w.bytes(*s.owned_by);
  if (s.exhausted) w.u8(kExhaustedMark);
  return w.take();
}

ExecutorResult<SequenceState> decode(std::string_view bytes) {
  if (auto current = decode_current(bytes)) return std::move(*current);
  auto older = decode_older(bytes);
  if (!older) return std::unexpected(invalid("sequence", std::move(older).error().message));
  return std::move(*older);
}

ExecutorResult<SequenceState> state_from_options(const ast::SequenceOptions& o) {
  constexpr std::string_view op = "CREATE SEQUENCE";
  const std::int64_t increment = o.increment.value_or(1);
  if (increment == 0) return std::unexpected(invalid(op, "INCREMENT must not be zero"));
  const std::uint64_t cache = o.cache.value_or(1);
  if (cache == 0) return std::unexpected(invalid(op, "CACHE must be greater than zero"));
  const bool ascending = increment > 0;
  SequenceState s;
  s.increment = increment;
  s.cache = cache;
  s.min_value = o.min_value.value_or(ascending ? 1 : kMin);
  s.max_value = o.max_value.value_or(ascending ? kMax : -1);
  if (s.min_value >= s.max_value) return std::unexpected(invalid(op, "MINVALUE must be less than MAXVALUE"));
  const std::int64_t start = o.restart ? *o.restart : o.start.value_or(ascending ? 1 : -1);
  if (!within_bounds(s, start)) return std::unexpected(invalid(op, "START value is outside sequence bounds"));
  s.start_value = start;
  s.next_value = start;
  s.cycle = o.cycle.value_or(false);
  s.owned_by = o.owned_by;
  return s;
}

ExecutorResult<ExecutionResult> create(quivel_core::KVTransaction& txn, bool writable,
                                       const ast::CreateSequence& statement) {
  QUIVEL_TRY(require_writable(writable));
  QUIVEL_TRY_ASSIGN(auto existing, from_core(txn.get(key(statement.name))));
  if (existing) {
    if (statement.if_not_exists) return ExecutionResult::Success{};
    return std::unexpected(invalid("CREATE SEQUENCE", fmt::format("sequence already exists: {}", statement.name)));
  }
  QUIVEL_TRY_ASSIGN(SequenceState state, state_from_options(statement.options));
  QUIVEL_TRY(write(txn, statement.name, state));
  return ExecutionResult::Success{};
}

ExecutorResult<ExecutionResult> alter(quivel_core::KVTransaction& txn, bool writable,
                                      const ast::AlterSequence& statement) {
  constexpr std::string_view op = "ALTER SEQUENCE";
  QUIVEL_TRY(require_writable(writable));
  QUIVEL_TRY_ASSIGN(auto stored, read(txn, statement.name));
  if (!stored) {
    if (statement.if_exists) return ExecutionResult::Success{};
    return std::unexpected(invalid(op, fmt::format("sequence not found: {}", statement.name)));
  }
  const ast::SequenceOptions& o = statement.options;
  SequenceState s = std::move(*stored);
  s.increment = o.increment.value_or(s.increment);
  s.min_value = o.min_value.value_or(s.min_value);
  s.max_value = o.max_value.value_or(s.max_value);
  if (s.increment == 0 || s.min_value >= s.max_value || (o.cache && *o.cache == 0)) {
    return std::unexpected(invalid(op, "sequence increment, bounds, or cache is invalid"));
  }
  s.start_value = o.start.value_or(s.start_value);
  s.cache = o.cache.value_or(s.cache);
  s.cycle = o.cycle.value_or(s.cycle);
  if (o.owned_by) s.owned_by = o.owned_by;
  const bool restart = o.restart.has_value() || o.restart_default;
  if (restart) {
    s.next_value = o.restart ? *o.restart : s.start_value;
    s.last_value.reset();
    s.exhausted = false;
  } else if (s.exhausted && s.last_value) {
    // New bounds or CYCLE may give the sequence a value after its last.
    advance_after(s, *s.last_value);
  }
  if (!within_bounds(s, s.start_value) || (!s.exhausted && !within_bounds(s, s.next_value))) {
    return std::unexpected(invalid(op, "sequence value is outside sequence bounds"));
  }
  QUIVEL_TRY(write(txn, statement.name, s));
  return ExecutionResult::Success{};
}

ExecutorResult<ExecutionResult> drop(quivel_core::KVTransaction& txn, bool writable,
                                     const ast::DropSequence& statement) {
  QUIVEL_TRY(require_writable(writable));
  QUIVEL_TRY_ASSIGN(auto existing, from_core(txn.get(key(statement.name))));
  if (!existing) {
    if (statement.if_exists) return ExecutionResult::Success{};
    return std::unexpected(invalid("DROP SEQUENCE", fmt::format("sequence not found: {}", statement.name)));
  }
  QUIVEL_TRY(from_core(txn.del(key(statement.name))));
  return ExecutionResult::Success{};
}

ExecutorResult<std::int64_t> next_value(quivel_core::KVTransaction& txn, bool writable, std::string_view name) {
  QUIVEL_TRY(require_writable(writable));
  QUIVEL_TRY_ASSIGN(SequenceState s, read_existing(txn, "nextval", name));
  std::int64_t v = s.next_value;
  if (!s.exhausted && !within_bounds(s, v) && s.cycle) v = s.increment > 0 ? s.min_value : s.max_value;
  if (s.exhausted || !within_bounds(s, v)) return std::unexpected(invalid("nextval", "sequence exhausted"));
  s.last_value = v;
  advance_after(s, v);
  QUIVEL_TRY(write(txn, name, s));
  return v;
}

ExecutorResult<std::int64_t> current_value(quivel_core::KVTransaction& txn, std::string_view name) {
  QUIVEL_TRY_ASSIGN(SequenceState s, read_existing(txn, "currval", name));
  if (!s.last_value) {
    return std::unexpected(invalid("currval", fmt::format("nextval has not been called for sequence: {}", name)));
  }
  return *s.last_value;
}

std::string owner(std::string_view table, std::string_view column) { return fmt::format("{}.{}", table, column); }

ExecutorResult<void> create_owned(quivel_core::KVTransaction& txn, bool writable, std::string_view table,
                                  const catalog::ColumnMetadata& column) {
  if (!column.generated_sequence) return {};
  ast::CreateSequence statement;
  statement.name = *column.generated_sequence;
  statement.options = column.generated_sequence_options.value_or(ast::SequenceOptions{});
  statement.options.owned_by = owner(table, column.name);
  QUIVEL_TRY(create(txn, writable, statement));
  return {};
}

ExecutorResult<void> rename_owned(quivel_core::KVTransaction& txn, bool writable, std::string_view from,
                                  std::string_view to, std::string owned_by) {
  constexpr std::string_view op = "ALTER TABLE";
  QUIVEL_TRY(require_writable(writable));
  QUIVEL_TRY_ASSIGN(SequenceState state, read_existing(txn, op, from));
  QUIVEL_TRY_ASSIGN(auto taken, from_core(txn.get(key(to))));
  if (taken) return std::unexpected(invalid(op, fmt::format("sequence already exists: {}", to)));
  state.owned_by = std::move(owned_by);
  QUIVEL_TRY(from_core(txn.del(key(from))));
  return write(txn, to, state);
}

ExecutorResult<void> drop_owned_by(quivel_core::KVTransaction& txn, const catalog::TableMetadata& table) {
  std::vector<std::string> named;
  std::vector<std::string> owners;
  for (const auto& column : table.columns) {
    if (column.generated_sequence) named.push_back(key(*column.generated_sequence));
    owners.push_back(owner(table.name, column.name));
  }
  std::vector<std::string> doomed;
  {
    QUIVEL_TRY_ASSIGN(auto scan, from_core(txn.scan_prefix(kKeyPrefix)));
    while (true) {
      QUIVEL_TRY_ASSIGN(auto pair, from_core(scan->next()));
      if (!pair) break;
      QUIVEL_TRY_ASSIGN(SequenceState state, decode(pair->value));
      const bool is_named = std::ranges::find(named, pair->key) != named.end();
      const bool is_owned = state.owned_by && std::ranges::find(owners, *state.owned_by) != owners.end();
      if (is_named || is_owned) doomed.push_back(std::move(pair->key));
    }
  }
  for (auto& k : doomed) QUIVEL_TRY(from_core(txn.del(std::move(k))));
  return {};
}

ExecutorResult<std::vector<SequenceInfo>> list(quivel_core::KVTransaction& txn) {
  std::vector<SequenceInfo> rows;
  QUIVEL_TRY_ASSIGN(auto scan, from_core(txn.scan_prefix(kKeyPrefix)));
  while (true) {
    QUIVEL_TRY_ASSIGN(auto pair, from_core(scan->next()));
    if (!pair) break;
    std::string name = pair->key.substr(kKeyPrefix.size());
    if (auto bad = quivel_core::msgpack::check_utf8(name)) {
      return std::unexpected(
          ExecutorError::invalid_operation("sequence introspection", quivel_core::msgpack::utf8_error_text(*bad)));
    }
    QUIVEL_TRY_ASSIGN(SequenceState state, decode(pair->value));
    rows.push_back(SequenceInfo{std::move(name), std::move(state)});
  }
  // Byte order, whatever order the store's scan gave.
  std::ranges::sort(rows, {}, &SequenceInfo::name);
  return rows;
}

}  // namespace quivel_sql::sequence
