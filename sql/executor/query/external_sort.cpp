/*
 * Orders buffered rows by their precomputed keys and, when they are to go to disk, writes them as
 * sorted runs that are later merged back row by row. Both the in-memory path
 * (take_rows_in_key_order) and the spill path (spill_run) get their permutation from
 * stable_key_order, which leaves it in the shared SortScratch. Runs must reach
 * ExternalSortState::open in the order they were written, because ties between runs are settled by
 * run number. From there next_row pulls the smallest front entry and refills it through that run's
 * SpillRunReader.
 */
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

quivel_core::Result<void> decode_spilled(std::string_view bytes, std::vector<SqlValue>& out) {
  auto decoded = RowCodec::decode_into(bytes, out);
  if (!decoded) return quivel_core::fail(spill_error(decoded.error().message()));
  return {};
}

using Prefixed = SortScratch::Prefixed;

// Sorts `order` (positions of `entries`) by the full comparison.
void compare_sort(const std::vector<SortEntry>& entries, std::span<const SortExpr> keys,
                  std::vector<std::size_t>& order) {
  // The position tie-break makes std::sort, which is not stable, give a stable result: with equal
  // keys at positions 0 and 3, 0 comes first. It also works on a subset of positions, which is how
  // the NULL group is sorted.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto c = compare_key_values(entries[a].keys, entries[b].keys, keys);
    return c != 0 ? c < 0 : a < b;
  });
}

// Whether every non-NULL first key is of one kind with a prefix.
bool prefixable(const std::vector<SortEntry>& entries) {
  // Prefix bits of different kinds cannot be compared, so one mixed pair sends the whole buffer to
  // the full comparison. Only the first non-NULL value is probed for a prefix; the later ones
  // count on key_prefix answering alike for a whole kind. A buffer of only NULLs passes. Callers
  // must ensure there is at least one key.
  std::optional<SqlValue::Kind> kind;
  for (const auto& e : entries) {
    const SqlValue& v = e.keys[0];
    if (v.is_null()) continue;
    if (kind && *kind != v.kind()) return false;
    if (!kind && !key_prefix(v)) return false;
    kind = v.kind();
  }
  return true;
}

// Entries visited in key order are scattered over the buffer: asking for
// the one a few steps ahead keeps several memory reads in flight instead of
// waiting for each in turn.
constexpr std::size_t kAhead = 16;

void prefetch(const void* p) { __builtin_prefetch(p, 0, 1); }

// Encodes the entries in buffer order, where their rows lie in memory as
// they were read, so that writing them in key order touches one place per
// entry.
void encode_run(const std::vector<SortEntry>& entries, SortScratch& scratch) {
  scratch.run_bytes.clear();
  scratch.encoded.clear();
  scratch.encoded.reserve(entries.size());
  for (const auto& e : entries) {
    // Offsets are kept rather than pointers because run_bytes may reallocate as it grows. With a
    // 5-byte key and a 20-byte row, the first entry records 0, 5 and 25, and the next one starts
    // at 25.
    const std::size_t key_at = scratch.run_bytes.size();
    RowCodec::encode_into(e.keys, scratch.run_bytes);
    const std::size_t row_at = scratch.run_bytes.size();
    RowCodec::encode_into(e.row.values, scratch.run_bytes);
    scratch.encoded.push_back({e.row.row_id, key_at, row_at, scratch.run_bytes.size()});
  }
}

}  // namespace

const std::vector<std::size_t>& stable_key_order(const std::vector<SortEntry>& entries,
                                                 std::span<const SortExpr> keys, SortScratch& scratch) {
  std::vector<std::size_t>& order = scratch.order;
  order.resize(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Without keys, or with fewer than two entries, the buffer order just filled in is already the
  // answer. The check also guards the keys[0] accesses below.
  if (keys.empty() || entries.size() < 2) return order;
  if (!prefixable(entries)) {
    compare_sort(entries, keys, order);
    return order;
  }
  // The sort runs over (prefix, position) pairs held side by side and
  // reaches into the rows only for equal prefixes that need a full
  // comparison; NULLs are set apart and placed as the key says.
  auto& prefixed = scratch.prefixed;
  auto& nulls = scratch.nulls;
  prefixed.clear();
  nulls.clear();
  bool exact = true;
  const bool ascending = keys[0].asc;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SqlValue& v = entries[i].keys[0];
    if (v.is_null()) {
      nulls.push_back(i);
      continue;
    }
    // Dereferenced without a check: prefixable has established that non-NULL first keys have a
    // prefix.
    const KeyPrefix p = *key_prefix(v);
    // A single inexact prefix clears the flag for the whole buffer, since equal bits then no
    // longer prove equal keys.
    exact = exact && p.exact;
    // Inverting the bits turns an ascending sort into a descending one: of 5 and 9, ~9 is the
    // smaller, so 9 comes first. Positions are not inverted, so ties stay in buffer order in both
    // directions.
    prefixed.push_back(Prefixed{ascending ? p.bits : ~p.bits, i});
  }
  const bool only_prefix = exact && keys.size() == 1;
  std::sort(prefixed.begin(), prefixed.end(), [&](const Prefixed& a, const Prefixed& b) {
    if (a.bits != b.bits) return a.bits < b.bits;
    if (!only_prefix) {
      const auto c = compare_key_values(entries[a.index].keys, entries[b.index].keys, keys);
      if (c != 0) return c < 0;
    }
    return a.index < b.index;
  });
  // With a single key the NULLs are all equal and were collected in buffer order, so only further
  // keys can reorder them.
  if (keys.size() > 1) compare_sort(entries, keys, nulls);
  order.clear();
  // NULL placement follows nulls_first alone, whatever the key's direction.
  if (keys[0].nulls_first) order.insert(order.end(), nulls.begin(), nulls.end());
  for (const auto& p : prefixed) order.push_back(p.index);
  if (!keys[0].nulls_first) order.insert(order.end(), nulls.begin(), nulls.end());
  return order;
}

std::vector<std::size_t> stable_key_order(const std::vector<SortEntry>& entries, std::span<const SortExpr> keys) {
  SortScratch scratch;
  stable_key_order(entries, keys, scratch);
  return std::move(scratch.order);
}

std::vector<Row> take_rows_in_key_order(std::vector<SortEntry>& entries, std::span<const SortExpr> keys,
                                        SortScratch& scratch) {
  const std::vector<std::size_t>& order = stable_key_order(entries, keys, scratch);
  std::vector<Row> rows;
  rows.reserve(order.size());
  for (std::size_t j = 0; j < order.size(); ++j) {
    // With 20 entries, the entry for position 19 is requested at j = 3; from j = 4 on there is
    // nothing left to request.
    if (j + kAhead < order.size()) prefetch(&entries[order[j + kAhead]]);
    rows.push_back(std::move(entries[order[j]].row));
  }
  return rows;
}

// Spill failures are recognized first, then plain I/O errors, which the merge passes here
// unconverted; whatever remains goes to the memory mapping.
ExecutorError map_core_spill_error(Error error) {
  if (const auto* e = error.get_if<Error::SpillFailed>()) return ExecutorError::invalid_operation("sort spill", e->reason);
  if (const auto* e = error.get_if<Error::Io>()) {
    return ExecutorError::invalid_operation("sort spill", spill_io_error(e->error).message());
  }
  return map_core_memory_error(std::move(error));
}

ExecutorResult<RunFile> spill_run(std::vector<SortEntry>& entries, std::span<const SortExpr> keys,
                                  const MemoryPolicy& policy, SortScratch& scratch) {
  if (policy.spill_directory == nullptr) return spill_failure(spill_error("spill directory not configured"));
  auto dir = policy.spill_directory->ensure();
  if (!dir) return spill_failure(std::move(dir).error());
  auto writer = RunWriter::create(*dir);
  if (!writer) return spill_failure(std::move(writer).error());
  const std::vector<std::size_t>& order = stable_key_order(entries, keys, scratch);
  // Encoding follows buffer positions, so the same `order` indexes both `entries` and `encoded`.
  // It leaves scratch.order alone, to which `order` is a reference.
  encode_run(entries, scratch);
  const std::string_view run(scratch.run_bytes);
  const auto& encoded = scratch.encoded;
  for (std::size_t j = 0; j < order.size(); ++j) {
    // Two steps ahead the entry's offsets, one step ahead its bytes.
    if (j + 2 * kAhead < order.size()) prefetch(&encoded[order[j + 2 * kAhead]]);
    if (j + kAhead < order.size()) prefetch(run.data() + encoded[order[j + kAhead]].key_at);
    const SortScratch::Encoded& e = encoded[order[j]];
    auto appended = writer->append(e.row_id, run.substr(e.key_at, e.row_at - e.key_at),
                                   run.substr(e.row_at, e.end - e.row_at));
    if (!appended) return spill_failure(std::move(appended).error());
  }
  // Read before finish, which consumes the writer.
  const std::uint64_t bytes = writer->bytes_written();
  auto file = std::move(*writer).finish();
  if (!file) return spill_failure(std::move(file).error());
  if (policy.spill_observer) policy.spill_observer(bytes, 1);
  // Cleared only once the run is complete, so that every earlier failure leaves the rows with the
  // caller. The vector keeps its capacity for the next buffer.
  entries.clear();
  return std::move(*file);
}

ExecutorResult<RunFile> spill_run(std::vector<SortEntry>& entries, std::span<const SortExpr> keys,
                                  const MemoryPolicy& policy) {
  SortScratch scratch;
  return spill_run(entries, keys, policy, scratch);
}

quivel_core::Result<SpillRunReader> SpillRunReader::open(RunFile file) {
  QUIVEL_TRY_ASSIGN(auto reader, RunReader::open(std::move(file)));
  return SpillRunReader(std::move(reader));
}

quivel_core::Result<bool> SpillRunReader::next_entry(SortEntry& entry) {
  QUIVEL_TRY_ASSIGN(const bool more, reader_.next(raw_));
  if (!more) return false;
  QUIVEL_TRY(decode_spilled(raw_.key, keys_));
  // Decoding fills a std::vector while an entry's keys are an InlinedVector, hence the detour
  // through keys_. If the row then fails to decode, `entry` already holds the new keys and must
  // not be used.
  entry.keys.assign(std::make_move_iterator(keys_.begin()), std::make_move_iterator(keys_.end()));
  entry.row.row_id = raw_.row_id;
  QUIVEL_TRY(decode_spilled(raw_.row, entry.row.values));
  return true;
}

// The standard heap functions keep the largest element on top, so the comparison is reversed to
// bring up the smallest. With equal keys in runs 0 and 2, after(2, 0) is true and run 0 leaves
// first.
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
      // An empty run keeps its slot, so a run's number still indexes both readers_ and fronts_.
      state.readers_.back().reset();
    }
  }
  std::make_heap(state.heap_.begin(), state.heap_.end(), [&](std::size_t a, std::size_t b) { return state.after(a, b); });
  return state;
}

RowResult ExternalSortState::next_row() {
  if (heap_.empty()) return std::nullopt;
  const auto after = [this](std::size_t a, std::size_t b) { return this->after(a, b); };
  // This moves the smallest run's number to the back, outside the heap proper, so its front can be
  // replaced without disturbing the order of the others. Afterwards the number is either pushed
  // back in or dropped.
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
