// The snapshot scan: a forward walk over one view at a read sequence,
// merging the active memtable, the frozen ones and the tables in key
// order (lsm_kv.h says how each source is read). Transactions' scans and
// the commit's check of scanned stretches walk through it.

#include "core/lsm/lsm_kv.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/lsm/committed_walk.h"
#include "core/try.h"

namespace quivel_core {

LsmSnapshotScan::LsmSnapshotScan(std::shared_ptr<const LsmKV> store, std::shared_ptr<const LsmView> view,
                                 const ScanBounds& bounds, std::uint64_t read_seq)
    : store_(std::move(store)), view_(std::move(view)), read_seq_(read_seq) {
  WalkRange range(bounds);
  frozen_.resize(view_->frozen.size());
  if (!range.empty()) {
    for (const auto& level : *view_->levels) {
      for (const auto& t : level) {
        const std::optional<std::size_t> block = first_block_of(t, range, read_seq_);
        if (!block) continue;
        TableCursor cursor;
        cursor.next_block = *block;
        cursor.table = &t;
        tables_.push_back(std::move(cursor));
        stale_tables_.push_back(tables_.size() - 1);
      }
    }
  }
  start_ = std::move(range.start);
  end_ = std::move(range.end);
}

LsmSnapshotScan::~LsmSnapshotScan() = default;

Result<std::unique_ptr<LsmSnapshotScan>> LsmKV::open_snapshot_scan(const ScanBounds& bounds,
                                                                   std::uint64_t read_seq) const {
  return std::make_unique<LsmSnapshotScan>(shared_from_this(), view(), bounds, read_seq);
}

void LsmSnapshotScan::advance_frozen(std::size_t i) {
  FrozenCursor& c = frozen_[i];
  if (c.head && passed(c.head->key)) c.head.reset();
  if (c.head || c.done) return;
  const MemTableMap& map = view_->frozen[i].table->entries();
  if (!c.started) {
    // The one search of the map; the steps after it only move on.
    const std::string_view from = has_position_ ? std::string_view(position_) : std::string_view(start_);
    c.at = map.lower_bound(internal_key_seek_first(from));
    c.started = true;
  }
  for (; c.at != map.end(); ++c.at) {
    const std::string_view user_key = internal_key_user_key(c.at->first);
    if (end_ && user_key >= std::string_view(*end_)) break;
    const MemTableVersion& e = c.at->second;
    // A key passed, the older versions of the one taken last among them,
    // or a version newer than the read.
    if (e.seq > read_seq_ || passed(user_key)) continue;
    c.head = SSTableEntryView{user_key, e.value, e.seq, e.op_index};
    ++c.at;
    return;
  }
  c.done = true;
}

Result<void> LsmSnapshotScan::advance_table(TableCursor& t) {
  if (t.head && passed(t.head->key)) t.head.reset();
  SSTableEntryView e;
  while (!t.head && !t.done) {
    QUIVEL_TRY_ASSIGN(const bool more, t.decoder.next(e));
    if (!more) {
      if (t.next_block == t.table->layout->index.size()) {
        t.done = true;
        break;
      }
      // next_block moves only once the block is read and its entries are
      // at hand, so a failed step tries the same block again. The reader is
      // held only for the read: a scan over many tables keeps no file open.
      QUIVEL_TRY_ASSIGN(auto reader, store_->sstable_reader(*t.table));
      QUIVEL_TRY_ASSIGN(auto block, reader->read_block_cached(store_->buffer_pool(), store_->metrics(),
                                                              t.table->meta.id, t.next_block));
      QUIVEL_TRY_ASSIGN(const std::string_view entries, reader->block_entries(*block, t.scratch));
      t.block = std::move(block);
      t.decoder = t.table->layout->decoder_from(t.next_block, entries, start_);
      ++t.next_block;
      continue;
    }
    if (e.key < std::string_view(start_)) continue;
    if (end_ && e.key >= std::string_view(*end_)) {
      t.done = true;
      break;
    }
    // Versions of a key come newest first: after its first visible one,
    // the rest are older.
    if (t.has_last_key && e.key == std::string_view(t.last_key)) continue;
    if (e.seq > read_seq_) continue;
    t.last_key.assign(e.key);
    t.has_last_key = true;
    if (passed(e.key)) continue;
    t.head = e;
  }
  if (t.done) {
    t.block.reset();
    t.scratch = {};
  }
  return {};
}

void LsmSnapshotScan::advance_active() {
  constexpr std::size_t kMaxRunKeys = 1024;
  while (active_next_ < active_filled_ && passed(active_run_[active_next_].key)) ++active_next_;
  if (active_next_ < active_filled_ || active_done_) return;
  // Every key of the run before is passed, so the next run starts after the position.
  KeyBound lower = has_position_ ? KeyBound::excluded(position_) : KeyBound::included(start_);
  KeyBound upper = end_ ? KeyBound::excluded(*end_) : KeyBound::unbounded();
  active_filled_ = view_->active->collect_scan_into(lower, upper, read_seq_, active_run_keys_, active_run_);
  active_next_ = 0;
  active_done_ = active_filled_ < active_run_keys_;
  active_run_keys_ = std::min(active_run_keys_ * 2, kMaxRunKeys);
}

Result<std::optional<SSTableEntry>> LsmSnapshotScan::next() {
  SSTableEntry out;
  QUIVEL_TRY_ASSIGN(const bool found, next_into(out));
  if (!found) return std::optional<SSTableEntry>();
  return std::optional<SSTableEntry>(std::move(out));
}

Result<bool> LsmSnapshotScan::next_into(SSTableEntry& out) {
  if (end_ && *end_ <= start_) return false;
  // std heaps keep the greatest on top: order so the smallest key, then the
  // earliest table, comes first.
  auto after_in_heap = [this](std::size_t a, std::size_t b) {
    const std::string_view ka = tables_[a].head->key;
    const std::string_view kb = tables_[b].head->key;
    return ka > kb || (ka == kb && a > b);
  };
  while (!stale_tables_.empty()) {
    const std::size_t i = stale_tables_.back();
    QUIVEL_TRY(advance_table(tables_[i]));
    stale_tables_.pop_back();
    if (tables_[i].head) {
      heap_.push_back(i);
      std::push_heap(heap_.begin(), heap_.end(), after_in_heap);
    }
  }
  std::optional<std::string_view> min_key;
  if (!heap_.empty()) min_key = tables_[heap_.front()].head->key;
  for (std::size_t i = 0; i < frozen_.size(); ++i) {
    advance_frozen(i);
    const FrozenCursor& c = frozen_[i];
    if (c.head && (!min_key || std::string_view(c.head->key) < *min_key)) min_key = c.head->key;
  }
  advance_active();
  SSTableEntry* active = active_next_ < active_filled_ ? &active_run_[active_next_] : nullptr;
  if (active && (!min_key || std::string_view(active->key) <= *min_key)) min_key = active->key;
  if (!min_key) return false;

  // Every source whose next key is the smallest has that key's newest
  // version in the source; the newest of them is the newest of all, since
  // a source holding a visible version of the key would offer it here.
  // Memtables go first and the newer frozen memtable before the older, so
  // on a full tie the earlier source wins. The key is copied once, as the
  // position, before any candidate it points into moves on.
  position_.assign(*min_key);
  has_position_ = true;
  const std::string_view key = position_;
  struct Best {
    std::uint64_t seq;
    std::uint64_t op_index;
  };
  std::optional<Best> best;
  SSTableEntry* best_active = nullptr;
  // A frozen memtable's or a table's candidate.
  std::optional<SSTableEntryView> best_view;
  auto better = [&](std::uint64_t seq, std::uint64_t op) {
    return !best || seq > best->seq || (seq == best->seq && op > best->op_index);
  };
  if (active && active->key == key) {
    best = Best{active->seq, active->op_index};
    best_active = active;
  }
  for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) {
    if (it->head && it->head->key == key && better(it->head->seq, it->head->op_index)) {
      best = Best{it->head->seq, it->head->op_index};
      best_active = nullptr;
      best_view = it->head;
    }
  }
  while (!heap_.empty() && tables_[heap_.front()].head->key == key) {
    std::pop_heap(heap_.begin(), heap_.end(), after_in_heap);
    const std::size_t i = heap_.back();
    heap_.pop_back();
    const SSTableEntryView& head = *tables_[i].head;
    if (better(head.seq, head.op_index)) {
      best = Best{head.seq, head.op_index};
      best_active = nullptr;
      best_view = head;
    }
    stale_tables_.push_back(i);
  }
  if (best_view) {
    out.key.assign(key);
    if (!best_view->value) {
      out.value.reset();
    } else if (out.value) {
      out.value->assign(*best_view->value);
    } else {
      out.value.emplace(*best_view->value);
    }
    out.seq = best_view->seq;
    out.op_index = best_view->op_index;
  } else {
    // Swapped, not moved: the run's slot keeps the buffers out had, for
    // the next run to copy over. The slot's key is no longer the one
    // taken, so the run moves past it here.
    std::swap(out, *best_active);
    ++active_next_;
  }
  // The other heads at the position are dropped on the next step; the
  // tables' only once the copy above is made, as their blocks may go.
  return true;
}

}  // namespace quivel_core
