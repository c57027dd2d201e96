// Point reads of committed data: the newest version of a key visible at a
// read sequence, looked up newest source first (the active memtable, the
// frozen ones, then the tables, which their filters, key gaps and sequence
// ranges rule out without a read), and the same for keys asked in
// ascending order, which a write set's before-images are.

#include "core/lsm/lsm_kv.h"

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kv/write_fetcher.h"
#include "core/lsm/empty_gaps.h"
#include "core/try.h"

namespace quivel_core {

namespace {

bool newer(const LsmVersion& a, const LsmVersion& b) {
  return a.seq > b.seq || (a.seq == b.seq && a.op_index > b.op_index);
}

}  // namespace

Result<std::shared_ptr<const SSTableReader>> LsmKV::sstable_reader(const LiveSSTable& table) const {
  // A table a merge replaced is read only by views from before it, and is
  // not cached again: a cached reader would hold its removed file open.
  if (table.file && table.file->retired()) {
    QUIVEL_TRY_ASSIGN(auto opened, SSTableReader::reopen(table.layout));
    return std::shared_ptr<const SSTableReader>(std::make_shared<const SSTableReader>(std::move(opened)));
  }
  return readers_.get(table.meta.id, table.layout);
}

Result<std::shared_ptr<const SSTableReader>> LsmKV::sstable_reader(std::uint64_t id) const {
  const auto v = view();
  for (const auto& level : *v->levels) {
    for (const auto& t : level) {
      if (t.meta.id == id) return sstable_reader(t);
    }
  }
  return fail(Error::Io{IoError::from_errno(ENOENT)});
}

namespace {

// The stretch of each table of a view, in the order visible_in_tables
// meets them, that a reader of ascending keys last found free there: the
// keys that follow on fall in it, and are answered without asking the
// table, whose stretches every reader shares under a lock.
using KnownGaps = std::vector<std::optional<EmptyGaps::Stretch>>;

// What a reader of ascending keys keeps of each table of a view, in the
// order visible_in_tables meets them: the stretch it last found free there,
// the table's reader, taken from the shared cache under its lock once, and
// the block it last searched.
struct AscendingTables {
  KnownGaps gaps;
  std::vector<std::shared_ptr<const SSTableReader>> readers;
  std::vector<SSTableReader::AscendingBlock> blocks;
};

// The newest version of `key` visible at read_seq in the view's SSTables.
Result<std::optional<LsmVersion>> visible_in_tables(const LsmKV& store, const LsmView& v, std::string_view key,
                                                    std::uint64_t read_seq, AscendingTables* known = nullptr) {
  std::optional<LsmVersion> best;
  // Hashed once a table's filter is asked, which a stretch may spare.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> key_hashes;
  std::size_t index = 0;
  for (const auto& level : *v.levels) {
    // Newest first: each flush appends its table, so once a version is
    // found, the older tables rarely hold a newer one, and the footer's
    // sequence range says so without touching their files.
    for (auto t = level.rbegin(); t != level.rend(); ++t, ++index) {
      if (best && t->layout->footer.max_seq <= best->seq) continue;
      // The stretches a load's key checks found free hold the keys its
      // commit looks up again, in order.
      if (known != nullptr) {
        if (index >= known->gaps.size()) {
          known->gaps.resize(index + 1);
          known->readers.resize(index + 1);
          known->blocks.resize(index + 1);
        }
        std::optional<EmptyGaps::Stretch>& gap = known->gaps[index];
        if (gap && gap->first <= key && key < gap->second) continue;
        EmptyGaps::Stretch found;
        if (t->layout->empty_gaps.cover(key, &found)) {
          gap = std::move(found);
          continue;
        }
      } else if (t->layout->empty_gaps.cover(key)) {
        continue;
      }
      if (!key_hashes) key_hashes = BloomFilter::hashes(key);
      if (!t->layout->may_hold(key, *key_hashes, read_seq)) continue;
      // A lone key is read as the first of its ascending run.
      std::shared_ptr<const SSTableReader> lone_reader;
      SSTableReader::AscendingBlock lone_block;
      std::shared_ptr<const SSTableReader>& reader = known != nullptr ? known->readers[index] : lone_reader;
      if (!reader) {
        QUIVEL_TRY_ASSIGN(reader, store.sstable_reader(*t));
      }
      SSTableReader::AscendingBlock& block = known != nullptr ? known->blocks[index] : lone_block;
      QUIVEL_TRY_ASSIGN(auto entry,
                        reader->get_ascending(store.buffer_pool(), store.metrics(), t->meta.id, key, read_seq, block));
      if (!entry) continue;
      LsmVersion version{std::move(entry->value), entry->seq, entry->op_index};
      if (!best || newer(version, *best)) best = std::move(version);
    }
  }
  return best;
}

// get_visible_at in one view: any view published since read_seq gives the
// same answer, so a caller looking up many keys takes one.
Result<std::optional<LsmVersion>> visible_in(const LsmKV& store, const LsmView& v, std::string_view key,
                                             std::uint64_t read_seq) {
  if (auto found = v.active->get(key, read_seq)) return found;
  for (auto it = v.frozen.rbegin(); it != v.frozen.rend(); ++it) {
    if (auto found = it->table->get(key, read_seq)) return found;
  }
  return visible_in_tables(store, v, key, read_seq);
}

// What visible_in answers, for keys asked in ascending order: a write set's
// before-images. Each memtable is read on from where the previous key's
// search stopped (memtable.h says why), the active one under its read lock,
// which is let go between batches of keys so that commits do not wait long.
class AscendingVisibleReads {
 public:
  AscendingVisibleReads(const LsmKV& store, const LsmView& v, std::uint64_t read_seq)
      : store_(store), v_(v), read_seq_(read_seq), active_(*v.active), frozen_(v.frozen.size()) {}

  // The version, valid until the next call (it may lie in a frozen table,
  // which the view holds, or the active one, whose lock the reader holds
  // meanwhile); null when the key has none.
  Result<const MemTableVersion*> get(std::string_view key) {
    if (++reads_ % kKeysPerHold == 0) active_.release();
    if (const MemTableVersion* found = active_.get(key, read_seq_)) return found;
    for (std::size_t i = v_.frozen.size(); i-- > 0;) {
      if (const MemTableVersion* found = v_.frozen[i].table->get_ascending(frozen_[i], key, read_seq_)) {
        return found;
      }
    }
    QUIVEL_TRY_ASSIGN(held_, visible_in_tables(store_, v_, key, read_seq_, &known_));
    if (!held_) return nullptr;
    held_version_ = MemTableVersion{held_->value, held_->seq, held_->op_index};
    return &held_version_;
  }

 private:
  static constexpr std::size_t kKeysPerHold = 1024;

  const LsmKV& store_;
  const LsmView& v_;
  std::uint64_t read_seq_;
  MemTable::AscendingReader active_;
  std::vector<AscendingPosition> frozen_;  // as v_.frozen
  AscendingTables known_;
  std::size_t reads_ = 0;
  std::optional<LsmVersion> held_;
  MemTableVersion held_version_;  // into held_
};

}  // namespace

Result<std::optional<LsmVersion>> LsmKV::get_visible_at(std::string_view key, std::uint64_t read_seq) const {
  return visible_in(*this, *view(), key, read_seq);
}

Result<void> LsmKV::visit_with_images(std::uint64_t read_seq, WriteRun writes, PendingWriteVisitor visit) const {
  const auto v = view();
  AscendingVisibleReads before_images(*this, *v, read_seq);
  WriteFetcher fetching(writes.begin(), writes.end());
  for (const auto& [key, after] : writes) {
    fetching.step();
    QUIVEL_TRY_ASSIGN(const MemTableVersion* before, before_images.get(key));
    const std::optional<std::string_view> image = before ? before->value : std::nullopt;
    QUIVEL_TRY(visit(key, image, after ? std::optional<std::string_view>(*after) : std::nullopt));
  }
  return {};
}

}  // namespace quivel_core
