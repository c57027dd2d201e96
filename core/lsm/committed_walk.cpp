#include "core/lsm/committed_walk.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/try.h"

namespace quivel_core {

WalkRange::WalkRange(const ScanBounds& bounds) : start(bounds.start), end(bounds.end) {
  if (!bounds.prefix) return;
  if (start < *bounds.prefix) start = *bounds.prefix;
  auto successor = prefix_successor(*bounds.prefix);
  if (successor && (!end || *successor < *end)) end = std::move(successor);
}

namespace {

// The first block of a table that may hold `start` or a key after it.
std::size_t first_block_at(const SSTableLayout& layout, std::string_view start) {
  const auto& index = layout.index;
  const auto first = std::lower_bound(index.begin(), index.end(), start,
                                      [](const SSTableIndexEntry& e, std::string_view k) { return e.last_key < k; });
  return static_cast<std::size_t>(first - index.begin());
}

}  // namespace

std::optional<std::size_t> first_block_of(const LiveSSTable& t, const WalkRange& range, std::uint64_t read_seq) {
  if (t.meta.last_key < range.start || (range.end && t.meta.first_key >= *range.end)) return std::nullopt;
  if (t.layout->footer.min_seq > read_seq) return std::nullopt;  // nothing in it is visible
  // A table that spans the range may still hold none of its keys: the
  // blocks before this one end below the start, and when this one begins
  // at or past the end, the range falls between two blocks. A table holds
  // every keyspace of the store (journal, rows, indexes), so a lookup of a
  // key not yet written lands there, and is answered without a block read.
  const std::size_t block = first_block_at(*t.layout, range.start);
  if (block == t.layout->index.size()) return std::nullopt;
  if (range.end && t.layout->index[block].first_key >= *range.end) return std::nullopt;
  return block;
}

namespace {

SSTableEntryView view_of(const SSTableEntry& e) {
  return SSTableEntryView{e.key, e.value ? std::optional<std::string_view>(*e.value) : std::nullopt, e.seq,
                          e.op_index};
}

// Whatever LsmSnapshotScan merges, handed on from the entry it copies into.
class MergedWalk final : public CommittedWalk {
 public:
  explicit MergedWalk(std::unique_ptr<LsmSnapshotScan> scan) : scan_(std::move(scan)) {}

  Result<bool> next_view(SSTableEntryView& out) override {
    // The entry changes only when the scan yields, so its key outlives an end.
    QUIVEL_TRY_ASSIGN(const bool more, scan_->next_into(entry_));
    if (more) out = view_of(entry_);
    return more;
  }

 private:
  std::unique_ptr<LsmSnapshotScan> scan_;
  SSTableEntry entry_;
};

// No source shows a key of the range: a lookup of a key a load is about to
// write, say, which should cost no merge of nothing.
class EmptyWalk final : public CommittedWalk {
 public:
  Result<bool> next_view(SSTableEntryView& /*out*/) override { return false; }
};

// The one frozen memtable with anything to show: it never changes, and the
// view holds it, so its entries are handed out as they lie in the map.
class FrozenWalk final : public CommittedWalk {
 public:
  FrozenWalk(std::shared_ptr<const LsmView> view, const MemTableMap& map, MemTableMap::const_iterator from,
             const std::optional<std::string>& end, std::uint64_t read_seq)
      : view_(std::move(view)),
        at_(from),
        // Every version of a key at or past the end lies from here on.
        stop_(end ? map.lower_bound(internal_key_seek_first(*end)) : map.end()),
        read_seq_(read_seq) {}

  Result<bool> next_view(SSTableEntryView& out) override {
    for (; at_ != stop_; ++at_) {
      const std::string_view key = internal_key_user_key(at_->first);
      const MemTableVersion& e = at_->second;
      // A version newer than the read, or an older one of the key taken
      // last: versions of a key lie together, newest first.
      if (e.seq > read_seq_ || (taken_ && key == last_)) continue;
      out.key = key;
      out.value = e.value;
      out.seq = e.seq;
      out.op_index = e.op_index;
      last_ = key;
      taken_ = true;
      ++at_;
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<const LsmView> view_;
  MemTableMap::const_iterator at_;
  MemTableMap::const_iterator stop_;
  std::uint64_t read_seq_;
  std::string_view last_;  // into the map
  bool taken_ = false;
};

// The active memtable when nothing else shows a key. Commits insert into
// it while the walk reads, so it is read in runs copied under its lock,
// each over the entries of the one before; the first run is short, so a
// scan that stops early copies little, and each later one doubles up to a
// cap. A run's entries are handed out as they lie in it.
class ActiveWalk final : public CommittedWalk {
 public:
  ActiveWalk(std::shared_ptr<const LsmView> view, WalkRange range, std::uint64_t read_seq)
      : view_(std::move(view)),
        lower_(KeyBound::included(range.start)),
        upper_(range.end ? KeyBound::excluded(*range.end) : KeyBound::unbounded()),
        read_seq_(read_seq) {}

  Result<bool> next_view(SSTableEntryView& out) override {
    if (next_ == filled_) {
      if (done_) return false;
      constexpr std::size_t kMaxRunKeys = 1024;
      // Every key of the run before is passed, so the next run starts
      // after its last; the bound is a copy, made before the run is
      // written over.
      if (filled_ > 0) lower_ = KeyBound::excluded(run_[filled_ - 1].key);
      const std::size_t filled = view_->active->collect_scan_into(lower_, upper_, read_seq_, run_keys_, run_);
      done_ = filled < run_keys_;
      run_keys_ = std::min(run_keys_ * 2, kMaxRunKeys);
      // An empty run writes nothing over the key yielded last.
      if (filled == 0) return false;
      filled_ = filled;
      next_ = 0;
    }
    out = view_of(run_[next_++]);
    return true;
  }

 private:
  std::shared_ptr<const LsmView> view_;
  KeyBound lower_;
  KeyBound upper_;
  std::uint64_t read_seq_;
  std::vector<SSTableEntry> run_;  // the run is its first filled_ entries
  std::size_t filled_ = 0;
  std::size_t next_ = 0;
  std::size_t run_keys_ = 64;
  bool done_ = false;
};

// The one table with anything to show, read block by block through the
// buffer pool as LsmSnapshotScan reads it, with the same checks and so the
// same errors at the same keys.
class TableWalk final : public CommittedWalk {
 public:
  TableWalk(std::shared_ptr<const LsmKV> store, std::shared_ptr<const LsmView> view, const LiveSSTable& table,
            WalkRange range, std::uint64_t read_seq, std::size_t first_block)
      : store_(std::move(store)),
        view_(std::move(view)),
        table_(&table),
        range_(std::move(range)),
        read_seq_(read_seq),
        next_block_(first_block) {}

  // The table's first key past the range, when the walk ended at it
  // having met no version of a key of the range, visible or not; else
  // empty. The table holds no key from the range's start up to it.
  const std::string& past_range() const { return past_range_; }

  Result<bool> next_view(SSTableEntryView& out) override {
    SSTableEntryView e;
    for (;;) {
      QUIVEL_TRY_ASSIGN(const bool more, decoder_.next(e));
      if (!more) {
        if (done_ || next_block_ == table_->layout->index.size()) {
          done_ = true;
          return false;
        }
        QUIVEL_TRY(read_next_block());
        continue;
      }
      if (check_start_ && e.key < std::string_view(range_.start)) continue;
      if (check_end_ && e.key >= std::string_view(*range_.end)) {
        if (!met_in_range_) past_range_.assign(e.key);
        done_ = true;
        decoder_ = SSTableEntryDecoder(std::string_view());
        return false;
      }
      met_in_range_ = true;
      if (taken_ && e.key == last_) continue;
      if (e.seq > read_seq_) continue;
      last_ = e.key;
      taken_ = true;
      taken_here_ = true;
      out = e;
      return true;
    }
  }

 private:
  // A block with its entries, when it is stored compressed.
  struct Held {
    DataBlockPtr block;
    std::string scratch;
  };

  // next_block_ moves only once the block is read and its entries are at
  // hand, so a failed step tries the same block again. The reader is held
  // only for the read, as LsmSnapshotScan holds it.
  Result<void> read_next_block() {
    QUIVEL_TRY_ASSIGN(auto reader, store_->sstable_reader(*table_));
    QUIVEL_TRY_ASSIGN(auto block, reader->read_block_cached(store_->buffer_pool(), store_->metrics(),
                                                            table_->meta.id, next_block_));
    // The key taken last stays readable, and so do the older versions of
    // it that run on into this block: the slot that holds it is left alone.
    const std::size_t into = taken_here_ ? 1 - current_ : current_;
    QUIVEL_TRY_ASSIGN(const std::string_view entries, reader->block_entries(*block, held_[into].scratch));
    held_[into].block = std::move(block);
    current_ = into;
    taken_here_ = false;
    // A block wholly inside the range needs no comparison with its ends.
    const SSTableIndexEntry& ie = table_->layout->index[next_block_];
    check_start_ = ie.first_key < range_.start;
    decoder_ = table_->layout->decoder_from(next_block_, entries, range_.start);
    check_end_ = range_.end && ie.last_key >= *range_.end;
    ++next_block_;
    return {};
  }

  std::shared_ptr<const LsmKV> store_;
  std::shared_ptr<const LsmView> view_;
  const LiveSSTable* table_;  // in view_
  WalkRange range_;
  std::uint64_t read_seq_;
  std::size_t next_block_;
  std::array<Held, 2> held_;
  std::size_t current_ = 0;  // the slot being decoded
  bool taken_here_ = false;  // whether last_ lies in the current slot
  SSTableEntryDecoder decoder_{std::string_view()};
  bool check_start_ = false;
  bool check_end_ = false;
  std::string_view last_;  // into one of held_
  bool taken_ = false;
  bool done_ = false;
  bool met_in_range_ = false;
  std::string past_range_;
};

// Whether the active memtable holds a version of a key of `range` visible
// at read_seq now: what commits add to it later is newer than any read
// sequence already handed out.
bool active_shows(const LsmView& view, const WalkRange& range, std::uint64_t read_seq) {
  if (view.active->min_seq() > read_seq) return false;
  const KeyBound upper = range.end ? KeyBound::excluded(*range.end) : KeyBound::unbounded();
  return view.active->shows_any(KeyBound::included(range.start), upper, read_seq);
}

// Where a frozen memtable's entries of `range` begin; none where it holds
// none, or none visible at read_seq.
std::optional<MemTableMap::const_iterator> frozen_from(const FrozenMemTable& f, const WalkRange& range,
                                                       std::uint64_t read_seq) {
  if (f.table->min_seq().value_or(kMaxSequence) > read_seq) return std::nullopt;
  const MemTableMap& map = f.table->entries();
  const auto from = map.lower_bound(internal_key_seek_first(range.start));
  if (from == map.end()) return std::nullopt;
  if (range.end && internal_key_user_key(from->first) >= std::string_view(*range.end)) return std::nullopt;
  return from;
}

}  // namespace

CommittedWalkPtr open_committed_walk(const LsmKV& store, const ScanBounds& bounds, std::uint64_t read_seq) {
  std::shared_ptr<const LsmView> view = store.view();
  auto merged = [&] {
    return std::make_unique<MergedWalk>(
        std::make_unique<LsmSnapshotScan>(store.shared_from_this(), view, bounds, read_seq));
  };
  WalkRange range(bounds);
  if (range.empty()) return merged();

  // The sources that may show a key of the range.
  std::size_t sources = active_shows(*view, range, read_seq) ? 1 : 0;
  const MemTableMap* lone_map = nullptr;
  MemTableMap::const_iterator lone_from;
  for (const FrozenMemTable& f : view->frozen) {
    const auto from = frozen_from(f, range, read_seq);
    if (!from) continue;
    if (++sources > 1) return merged();
    lone_map = &f.table->entries();
    lone_from = *from;
  }
  const LiveSSTable* lone_table = nullptr;
  std::size_t lone_block = 0;
  for (const auto& level : *view->levels) {
    for (const LiveSSTable& t : level) {
      const std::optional<std::size_t> block = first_block_of(t, range, read_seq);
      if (!block) continue;
      if (++sources > 1) return merged();
      lone_table = &t;
      lone_block = *block;
    }
  }
  if (sources == 0) return std::make_unique<EmptyWalk>();
  if (sources != 1) return merged();
  // One source, and it is a frozen memtable, a table or the active memtable.
  if (lone_map) return std::make_unique<FrozenWalk>(view, *lone_map, lone_from, range.end, read_seq);
  if (lone_table) {
    return std::make_unique<TableWalk>(store.shared_from_this(), view, *lone_table, std::move(range), read_seq,
                                       lone_block);
  }
  return std::make_unique<ActiveWalk>(std::move(view), std::move(range), read_seq);
}

namespace {

// Where the stretch from `start` ends that no source of the view holds a
// key of, of any sequence (a table's keys read_seq sees none of aside):
// the first key a memtable holds from `start` on, or a table holds as its
// blocks or the gaps it was found to have tell (none: past the last). None
// when `start` lies inside a block of a table with no gap noted there:
// its keys are known only by reading it, which the caller's walk does,
// noting the gap it finds. A table holds every keyspace, so a table loaded
// into after others lands inside a block of theirs, where their rows run
// on into their indexes.
std::optional<std::optional<std::string>> unheld_to(const LsmView& view, std::string_view start,
                                                    std::uint64_t read_seq) {
  std::optional<std::string> table_to;
  for (const auto& level : *view.levels) {
    for (const LiveSSTable& t : level) {
      if (t.meta.last_key < start || t.layout->footer.min_seq > read_seq) continue;
      const std::size_t block = first_block_at(*t.layout, start);
      if (block == t.layout->index.size()) continue;
      std::string_view begins = t.layout->index[block].first_key;
      EmptyGaps::Stretch gap;
      if (begins <= start) {
        if (!t.layout->empty_gaps.cover(start, &gap)) return std::nullopt;
        begins = gap.second;
      }
      if (!table_to || begins < *table_to) table_to.emplace(begins);
    }
  }
  std::optional<std::string> to = view.active->first_key_from(start);
  if (table_to && (!to || *table_to < *to)) to = std::move(table_to);
  for (const FrozenMemTable& f : view.frozen) {
    const auto key = first_user_key_from(f.table->entries(), start);
    if (key && (!to || *key < *to)) to = std::string(*key);
  }
  return to;
}

}  // namespace

bool committed_walk_surely_empty(const LsmKV& store, const ScanBounds& bounds, std::uint64_t read_seq,
                                 std::optional<std::string>* stored_to) {
  WalkRange range(bounds);
  if (range.empty()) return false;
  std::shared_ptr<const LsmView> view = store.view();
  if (stored_to != nullptr && range.end) {
    // Nothing stored from the start to past the end: nothing is visible
    // there now, and later commits add only what read_seq does not see.
    if (auto to = unheld_to(*view, range.start, read_seq); to && (!*to || **to >= *range.end)) {
      *stored_to = std::move(*to);
      return true;
    }
  }
  if (active_shows(*view, range, read_seq)) return false;
  for (const FrozenMemTable& f : view->frozen) {
    if (frozen_from(f, range, read_seq)) return false;
  }
  // A range of one key, [key, key 0x00), is a point read: a table's filter
  // rules it out where it does for a get.
  const bool one_key = range.end && range.end->size() == range.start.size() + 1 && range.end->back() == '\0' &&
                       range.end->starts_with(range.start);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> key_hashes;
  // Each table holds every keyspace of the store, so its layout rarely
  // rules a range out: the block where the range would lie is read, as a
  // walk of that table alone reads it.
  for (const auto& level : *view->levels) {
    for (const LiveSSTable& t : level) {
      // A stretch found free answers without the filter's probes, which
      // miss the cache in a large file.
      if (range.end && t.layout->empty_gaps.cover(range.start, *range.end)) continue;
      if (one_key) {
        if (!key_hashes) key_hashes = BloomFilter::hashes(range.start);
        if (!t.layout->may_hold(range.start, *key_hashes, read_seq)) continue;
      }
      const std::optional<std::size_t> block = first_block_of(t, range, read_seq);
      if (!block) continue;
      TableWalk walk(store.shared_from_this(), view, t, range, read_seq, *block);
      SSTableEntryView entry;
      const Result<bool> yields = walk.next_view(entry);
      if (!yields || *yields) return false;
      if (!walk.past_range().empty()) t.layout->empty_gaps.note(range.start, walk.past_range());
    }
  }
  if (stored_to != nullptr) *stored_to = range.end;
  return true;
}

}  // namespace quivel_core
