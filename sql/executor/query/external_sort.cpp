#include "sql/executor/query/external_sort.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/executor/query/sort_order.h"
#include "sql/storage/codec.h"

namespace quivel_sql::query {

namespace {

using quivel_core::Error;
using quivel_core::sql::RunReader;
using quivel_core::sql::RunWriter;
using quivel_core::sql::spill_error;
using quivel_core::sql::spill_io_error;

// File-system failures of the spill directory read as the spill's own.
Error as_spill_error(Error error) {
  if (const auto* io = error.get_if<Error::Io>()) return spill_io_error(io->error);
  return error;
}

std::unexpected<ExecutorError> spill_failure(Error error) {
  return std::unexpected(map_core_spill_error(as_spill_error(std::move(error))));
}

quivel_core::Result<std::vector<SqlValue>> decode_spilled(std::string_view bytes) {
  auto values = RowCodec::decode(bytes);
  if (!values) return quivel_core::fail(spill_error(values.error().message()));
  return std::move(*values);
}

}  // namespace

std::vector<std::size_t> stable_key_order(const std::vector<SortEntry>& entries, std::span<const SortExpr> keys) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto c = compare_key_values(entries[a].keys, entries[b].keys, keys);
    return c != 0 ? c < 0 : a < b;
  });
  return order;
}

ExecutorError map_core_spill_error(Error error) {
  if (const auto* e = error.get_if<Error::SpillFailed>()) return ExecutorError::invalid_operation("sort spill", e->reason);
  if (const auto* e = error.get_if<Error::Io>()) {
    return ExecutorError::invalid_operation("sort spill", spill_io_error(e->error).message());
  }
  return map_core_memory_error(std::move(error));
}

ExecutorResult<RunFile> spill_run(std::vector<SortEntry>& entries, std::span<const SortExpr> keys,
                                  const MemoryPolicy& policy) {
  if (policy.spill_directory == nullptr) return spill_failure(spill_error("spill directory not configured"));
  auto dir = policy.spill_directory->ensure();
  if (!dir) return spill_failure(std::move(dir).error());
  auto writer = RunWriter::create(*dir);
  if (!writer) return spill_failure(std::move(writer).error());
  std::string key_bytes;
  std::string row_bytes;
  for (const std::size_t i : stable_key_order(entries, keys)) {
    key_bytes.clear();
    row_bytes.clear();
    RowCodec::encode_into(entries[i].keys, key_bytes);
    RowCodec::encode_into(entries[i].row.values, row_bytes);
    auto appended = writer->append(entries[i].row.row_id, key_bytes, row_bytes);
    if (!appended) return spill_failure(std::move(appended).error());
  }
  const std::uint64_t bytes = writer->bytes_written();
  auto file = std::move(*writer).finish();
  if (!file) return spill_failure(std::move(file).error());
  if (policy.spill_observer) policy.spill_observer(bytes, 1);
  entries.clear();
  return std::move(*file);
}

quivel_core::Result<SpillRunReader> SpillRunReader::open(RunFile file) {
  QUIVEL_TRY_ASSIGN(auto reader, RunReader::open(std::move(file)));
  return SpillRunReader(std::move(reader));
}

quivel_core::Result<bool> SpillRunReader::next_entry(SortEntry& entry) {
  QUIVEL_TRY_ASSIGN(const bool more, reader_.next(raw_));
  if (!more) return false;
  QUIVEL_TRY_ASSIGN(auto keys, decode_spilled(raw_.key));
  QUIVEL_TRY_ASSIGN(auto values, decode_spilled(raw_.row));
  entry.keys.assign(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
  entry.row = Row{raw_.row_id, std::move(values)};
  return true;
}

bool ExternalSortState::after(std::size_t a, std::size_t b) const {
  const auto c = compare_key_values(fronts_[a].keys, fronts_[b].keys, keys_);
  return c != 0 ? c > 0 : a > b;
}

ExecutorResult<ExternalSortState> ExternalSortState::open(std::span<const SortExpr> keys, std::vector<RunFile> runs) {
  ExternalSortState state(keys);
  state.readers_.reserve(runs.size());
  state.fronts_.resize(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto reader = SpillRunReader::open(std::move(runs[i]));
    if (!reader) return std::unexpected(map_core_spill_error(std::move(reader).error()));
    state.readers_.emplace_back(std::move(*reader));
    auto first = state.readers_.back()->next_entry(state.fronts_[i]);
    if (!first) return std::unexpected(map_core_spill_error(std::move(first).error()));
    if (*first) {
      state.heap_.push_back(i);
    } else {
      state.readers_.back().reset();
    }
  }
  std::make_heap(state.heap_.begin(), state.heap_.end(), [&](std::size_t a, std::size_t b) { return state.after(a, b); });
  return state;
}

RowResult ExternalSortState::next_row() {
  if (heap_.empty()) return std::nullopt;
  const auto after = [this](std::size_t a, std::size_t b) { return this->after(a, b); };
  std::pop_heap(heap_.begin(), heap_.end(), after);
  const std::size_t run = heap_.back();
  Row row = std::move(fronts_[run].row);
  if (run >= readers_.size() || !readers_[run]) quivel_core::internal_fault("merge item of a run without a reader");
  auto more = readers_[run]->next_entry(fronts_[run]);
  if (!more) {
    heap_.pop_back();
    return std::unexpected(map_core_spill_error(std::move(more).error()));
  }
  if (*more) {
    std::push_heap(heap_.begin(), heap_.end(), after);
  } else {
    heap_.pop_back();
    readers_[run].reset();
    fronts_[run] = SortEntry{};
  }
  return row;
}

}  // namespace quivel_sql::query
