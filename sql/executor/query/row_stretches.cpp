#include "sql/executor/query/row_stretches.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/kv/any.h"
#include "sql/storage/codec.h"

namespace quivel_sql::query {

namespace {

constexpr std::uint64_t kLastRowId = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::optional<std::uint64_t> first_row_from(quivel_core::KVTransaction& kv, std::uint32_t table_id,
                                            std::uint64_t from) {
  auto scan = open_stored_rows(kv, table_id, from);
  if (!scan) return std::nullopt;
  const StoredRow row = next_stored_row(**scan, table_id);
  if (!row || !*row) return std::nullopt;
  return (*row)->first;
}

bool scans_step_apart(quivel_core::KVTransaction& kv) {
  auto* any = dynamic_cast<quivel_core::AnyKVTransaction*>(&kv);
  if (any == nullptr) return false;
  // A disk transaction's scans step through the store, which scans of
  // different transactions already read at once: each scan's own view and
  // walk, memtables under their locks, immutable tables and readers, the
  // reader cache and block pool under theirs, atomic counters. A writing
  // one's scans record their first keys and their stretches in the
  // transaction under its lock, into a set and a list that a commit checks
  // whole, in whatever order they come; with no pending write they find
  // nothing to merge. An ended one fails the opening of the stretches.
  if (const quivel_core::LsmTransaction* lsm = any->lsm()) {
    return lsm->mode() == quivel_core::TxnMode::ReadOnly || !lsm->has_pending_writes();
  }
  quivel_core::MemoryTransaction* memory = any->memory();
  if (memory == nullptr || memory->state() != quivel_core::kTxnOpen) return false;
  return memory->mode() == quivel_core::TxnMode::ReadOnly || !memory->has_pending_writes();
}

std::optional<RowIdSpan> row_id_span(quivel_core::KVTransaction& kv, std::uint32_t table_id,
                                     std::uint64_t min_width) {
  const std::optional<std::uint64_t> first = first_row_from(kv, table_id, 0);
  if (!first) return std::nullopt;
  std::uint64_t last = *first;
  if (min_width > 0) {
    if (min_width > kLastRowId - *first) return std::nullopt;
    const std::optional<std::uint64_t> wide = first_row_from(kv, table_id, *first + min_width);
    if (!wide) return std::nullopt;
    last = *wide;
  }
  // The last row: steps that double from the first row while a row lies
  // past them, then halving between the last row found and the first step
  // past it. A table of n rows numbered densely takes about 2 log n
  // probes, where halving the whole id space took 64.
  std::uint64_t beyond = kLastRowId;  // no row lies past it
  for (std::uint64_t step = 1; last < beyond && step <= beyond - last; step *= 2) {
    const std::optional<std::uint64_t> found = first_row_from(kv, table_id, last + step);
    if (!found) {
      beyond = last + step - 1;
      break;
    }
    last = *found;
    if (step > (kLastRowId >> 1)) break;
  }
  while (last < beyond) {
    const std::uint64_t mid = last + (beyond - last) / 2 + 1;
    if (const std::optional<std::uint64_t> found = first_row_from(kv, table_id, mid)) {
      last = *found;
    } else {
      beyond = mid - 1;
    }
  }
  return RowIdSpan{*first, last};
}

std::vector<std::uint64_t> stretch_starts(RowIdSpan span, std::size_t count) {
  const std::uint64_t width = span.last - span.first;
  std::vector<std::uint64_t> starts(std::max<std::size_t>(count, 1));
  for (std::size_t k = 0; k < starts.size(); ++k) {
    starts[k] = span.first + static_cast<std::uint64_t>(static_cast<unsigned __int128>(width) * k / starts.size());
  }
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

std::optional<std::vector<RowStretch>> open_stretches(quivel_core::KVTransaction& kv, std::uint32_t table_id,
                                                      const std::vector<std::uint64_t>& starts) {
  std::vector<RowStretch> stretches;
  stretches.reserve(starts.size());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    auto scan = open_stored_rows(kv, table_id, starts[k]);
    if (!scan) return std::nullopt;
    StoredRow first = next_stored_row(**scan, table_id);
    const std::uint64_t last = k + 1 < starts.size() ? starts[k + 1] - 1 : kLastRowId;
    stretches.push_back(RowStretch{std::move(*scan), std::move(first), last});
  }
  return stretches;
}

StoredRow StretchRowsIterator::next_stored() {
  if (done_) return std::nullopt;
  StoredRow next = started_ ? next_stored_row(*stretch_->scan, table_id_) : std::move(stretch_->first);
  started_ = true;
  if (next && (!*next || (*next)->first > stretch_->last)) {
    done_ = true;
    return std::nullopt;
  }
  return next;
}

ExecutorResult<bool> StretchRowsIterator::read_into(Row& row) {
  StoredRow next = next_stored();
  if (!next) return std::unexpected(ExecutorError::storage(std::move(next).error()));
  if (!*next) return false;
  auto decoded = RowCodec::decode_columns_into((*next)->second, *read_, row.values);
  if (!decoded) return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
  return true;
}

}  // namespace quivel_sql::query
