#pragma once

// The LSM store's recent writes in memory: one entry per committed version
// of a key, until a flush writes them to an SSTable. Commits insert into the
// one active MemTable; a flush freezes it into an ImmutableMemTable that
// readers share until its SSTable is in place.
//
// Entries are keyed by an internal key: the user key, 0x00, then the
// bitwise NOT of the sequence and of the operation index, both big-endian.
// Keys order by user key first, then by that 16-byte trailer, so the
// versions of one key lie together, newest first.

#include <absl/functional/function_ref.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_arena.h"
#include "core/kv/write_set.h"
#include "core/lsm/entry.h"
#include "core/lsm/sstable_format.h"
#include "core/slab_heap.h"
#include "core/wide_btree_map.h"

namespace quivel_core {

inline constexpr std::size_t kInternalKeyTrailerSize = 17;
inline constexpr std::uint64_t kMaxSequence = std::numeric_limits<std::uint64_t>::max();

// The internal key of one version of `user_key`.
std::string encode_internal_key(std::string_view user_key, std::uint64_t seq, std::uint64_t op_index);
// The same into `out`, whose buffer is kept.
void encode_internal_key_into(std::string& out, std::string_view user_key, std::uint64_t seq, std::uint64_t op_index);
// The user key of an internal key; an internal fault for one shorter than its trailer.
std::string_view internal_key_user_key(std::string_view internal_key);

// A position to seek to without building an internal key: the user key
// and the 16 ordering bytes of the trailer.
struct InternalKeySeek {
  std::string_view user_key;
  std::array<char, 16> order{};
};

// Before every version of `user_key`: where a walk of the keys from it on starts.
InternalKeySeek internal_key_seek_first(std::string_view user_key);

// Orders internal keys by user key, then by the inverted sequence and
// operation index; a plain bytewise order would put "a" 0x00 among the
// versions of "a".
struct InternalKeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
  bool operator()(std::string_view a, const InternalKeySeek& b) const;
  bool operator()(const InternalKeySeek& a, std::string_view b) const;
};

// One version: a value, or a deletion (no value).
struct MemTableEntry {
  std::optional<std::string> value;
  std::uint64_t seq = 0;
  std::uint64_t op_index = 0;
  friend bool operator==(const MemTableEntry&, const MemTableEntry&) = default;
};

// One version as a memtable keeps it: its value's bytes lie in the arena
// the table's map is kept with.
struct MemTableVersion {
  std::optional<std::string_view> value;
  std::uint64_t seq = 0;
  std::uint64_t op_index = 0;
};

// Nodes of some thirty-six entries: at absl's own size a node would hold
// four of these, so a load of a million rows would allocate a node per four
// versions and each read descend ten levels. Keys point into the same
// arena as the values.
using MemTableMap = WideBtreeMap<std::string_view, MemTableVersion, InternalKeyLess, 2048,
                                 SlabAllocator<std::pair<const std::string_view, MemTableVersion>>>;

// The first user key of `map` at or after `start`, of any sequence; none
// past the last. A view into the map.
std::optional<std::string_view> first_user_key_from(const MemTableMap& map, std::string_view start);

// A memtable's versions and the bytes of their keys and values, which live
// and die together: a frozen table shares them with its readers, and they
// are freed whole, some blocks, where a heap block per key and per value
// would each be freed on its own. A version replaced or taken out leaves
// its bytes in a block until the table goes.
struct MemTableEntries {
  // The memory of the map's nodes, which outlives them.
  SlabHeap nodes;
  MemTableMap map{SlabAllocator<MemTableMap::value_type>(nodes)};
  ByteArena bytes;
};

// Where point reads of ascending keys stand in a map: at the lower bound of
// the last key read. The next key of a sorted write set mostly lies a few
// entries on, and stepping there spares the cache misses of a descent from
// the root through every level of a deep map.
struct AscendingPosition {
  std::optional<MemTableMap::const_iterator> at;  // none before the first read
};

// One end of a user-key range.
struct KeyBound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::string key;

  static KeyBound unbounded() { return {}; }
  static KeyBound included(std::string_view key) { return {Kind::Included, std::string(key)}; }
  static KeyBound excluded(std::string_view key) { return {Kind::Excluded, std::string(key)}; }
};

class ImmutableMemTable;

// The memtable commits write into. Inserts take the write lock; reads the
// read lock. The size and sequence counters are atomics so the flush
// threshold check and metrics need no lock.
class MemTable {
 public:
  MemTable() = default;
  MemTable(const MemTable&) = delete;
  MemTable& operator=(const MemTable&) = delete;

  // Adds one version. The same key, sequence and index again replaces it.
  // Either adds it whole or, when memory runs out, leaves the table as it was.
  void insert_entry(std::string_view user_key, MemTableEntry entry);
  // Takes the version at `seq` and `op_index` out again, if it is there:
  // what a commit inserted before memory ran out. Allocates nothing.
  void erase_entry(std::string_view user_key, std::uint64_t seq, std::uint64_t op_index);
  // Adds one commit's versions as insert_entry would: the `count` writes
  // from `at`, in ascending key order, a delete where one holds no value,
  // the i-th at `seq` and index first_index + i, under one hold of the
  // write lock per run of them; `at` is left past them. `placed` counts
  // those in as it goes, so that a caller that runs out of memory part-way
  // can take them out again. A value of `lent_from` bytes or more, which
  // the log may still be writing, stays the write's and is pointed at where
  // it lies, and is listed in `lent`, until adopt_lent takes it over. Every
  // other value is taken from its write.
  void insert_commit(WriteSet::iterator& at, std::size_t count, std::uint64_t seq, std::uint64_t first_index,
                     std::size_t& placed, std::size_t lent_from, std::vector<std::string*>& lent);
  // Takes over the values insert_commit left lent, each string given up in
  // place, so that its version points at bytes of the table's own. Memory
  // running out part-way leaves the rest lent: the caller takes the
  // commit's versions out again before the strings go.
  void adopt_lent(std::span<std::string* const> lent);

  // A commit far larger than the table built beside it: the table's
  // entries and the commit's versions are appended in order into a new
  // map, each node filled, which then takes the table's place at once.
  // Inserted one by one, a bulk load's versions would land before the
  // table's later keys (the catalog's, say), shifting them along at every
  // insert and leaving each node they split half full. Readers read the
  // table as it was until install(); only the commit that builds it may
  // change the table meanwhile, which the store's commit lock makes sure.
  class CommitMerge {
   public:
    CommitMerge(MemTable& table, std::uint64_t seq);
    // Whether a commit of `ops` versions is better merged into `table`.
    static bool worth_it(const MemTable& table, std::size_t ops);
    // Appends the versions of the `count` writes from `at`, in ascending
    // key order, after those added before, the i-th at index
    // first_index + i, and leaves `at` past them; values of `lent_from`
    // bytes or more are lent and listed, as insert_commit lends them.
    void add(WriteSet::iterator& at, std::size_t count, std::uint64_t first_index, std::size_t lent_from,
             std::vector<std::string*>& lent);
    // Takes over the `lent` values, appends the rest of the table's entries
    // and puts the map in place. Until it returns the table is as it was,
    // memory running out or not.
    void install(std::span<std::string* const> lent = {});

   private:
    void copy_existing_before(std::string_view internal_key);
    void copy_existing();

    MemTable& table_;
    std::uint64_t seq_;
    std::shared_ptr<MemTableEntries> merged_ = std::make_shared<MemTableEntries>();
    std::string key_;                   // the internal key being added
    MemTableMap::const_iterator next_;  // the table's next entry not yet copied
    std::uint64_t added_ = 0;           // bytes, as approximate_size counts them
    std::uint64_t replaced_ = 0;        // bytes of the table's versions the commit replaces
  };

  // The newest version of the key with seq <= read_seq, deletions included.
  std::optional<MemTableEntry> get(std::string_view user_key, std::uint64_t read_seq) const;
  // Point reads of ascending keys under one hold of the read lock, each
  // stepping on from where the last one stopped. Commits wait while it holds
  // the lock, so a reader lets go between batches of keys.
  class AscendingReader {
   public:
    explicit AscendingReader(const MemTable& table) : table_(&table) {}
    // What get() answers, in place: valid until the next call or release().
    const MemTableVersion* get(std::string_view user_key, std::uint64_t read_seq);
    // Lets go of the lock; the next read takes it again and searches anew.
    void release();

   private:
    const MemTable* table_;
    std::shared_lock<std::shared_mutex> lock_;
    AscendingPosition position_;
  };

  // Per user key within the bounds, its newest version visible at read_seq;
  // the first `max_keys` keys only.
  std::vector<SSTableEntry> collect_scan(const KeyBound& lower, const KeyBound& upper, std::uint64_t read_seq,
                                         std::size_t max_keys = SIZE_MAX) const;
  // The same into the first entries of `out`, whose strings keep their
  // buffers, growing it only past its size; the count filled.
  std::size_t collect_scan_into(const KeyBound& lower, const KeyBound& upper, std::uint64_t read_seq,
                                std::size_t max_keys, std::vector<SSTableEntry>& out) const;
  // Whether some key within the bounds has a version visible at read_seq,
  // a deletion included: collect_scan's first entry, with nothing copied.
  bool shows_any(const KeyBound& lower, const KeyBound& upper, std::uint64_t read_seq) const;
  // The first user key at or after `start` that holds a version of any
  // sequence; none past the last.
  std::optional<std::string> first_key_from(std::string_view start) const;

  // Bytes: for each entry its internal key length plus its value length.
  std::uint64_t approximate_size() const { return approximate_size_.load(std::memory_order_acquire); }
  // kMaxSequence while nothing was inserted.
  std::uint64_t min_seq() const { return min_seq_.load(std::memory_order_acquire); }
  // 0 while nothing was inserted.
  std::uint64_t max_seq() const { return max_seq_.load(std::memory_order_acquire); }
  std::size_t entry_count() const;

  // Moves every entry into a new frozen memtable and leaves this one empty.
  // The caller keeps inserts and reads out while it runs.
  std::shared_ptr<const ImmutableMemTable> freeze();
  // A frozen memtable sharing this one's entries, which stay readable here:
  // readers still holding this memtable lose nothing. No insert may follow.
  std::shared_ptr<const ImmutableMemTable> seal();

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<MemTableEntries> entries_ = std::make_shared<MemTableEntries>();
  bool sealed_ = false;
  std::atomic<std::uint64_t> approximate_size_{0};
  std::atomic<std::uint64_t> min_seq_{kMaxSequence};
  std::atomic<std::uint64_t> max_seq_{0};
};

// A frozen memtable: never changed again, read without a lock, shared by
// the flush queue, readers and the SSTable writer.
class ImmutableMemTable {
 public:
  ImmutableMemTable(std::shared_ptr<const MemTableEntries> entries, std::uint64_t approximate_size,
                    std::optional<std::uint64_t> min_seq, std::optional<std::uint64_t> max_seq);

  std::optional<MemTableEntry> get(std::string_view user_key, std::uint64_t read_seq) const;
  // The same in place for keys read in ascending order from `position`.
  const MemTableVersion* get_ascending(AscendingPosition& position, std::string_view user_key,
                                       std::uint64_t read_seq) const;
  std::vector<SSTableEntry> collect_scan(const KeyBound& lower, const KeyBound& upper, std::uint64_t read_seq,
                                         std::size_t max_keys = SIZE_MAX) const;

  // The first user key above `after` (when given), at or above `start`,
  // below `end` (when given) and starting with `prefix` (when given) that
  // has a version visible at read_seq, with that version.
  std::optional<SSTableEntry> next_visible_after(std::optional<std::string_view> after, std::string_view start,
                                                 std::optional<std::string_view> end,
                                                 std::optional<std::string_view> prefix,
                                                 std::uint64_t read_seq) const;

  // What an SSTable written from this memtable must hold so that readers at
  // oldest_read_seq or later lose nothing: per key, in key order and newest
  // first, every version newer than oldest_read_seq and the newest one at or
  // below it (of versions sharing a sequence, only the highest index). The
  // entries point into this memtable, which a flush holds while it writes.
  // Each goes to `visit` as it is found, so that a flush holds no list of
  // them; a visit answering false ends the walk, and the answer says
  // whether every version was visited.
  bool visit_versions_for_flush(std::uint64_t oldest_read_seq,
                                absl::FunctionRef<bool(const SSTableEntryView&)> visit) const;

  // Valid while this table is.
  const MemTableMap& entries() const { return entries_->map; }
  std::uint64_t approximate_size() const { return approximate_size_; }
  std::optional<std::uint64_t> min_seq() const { return min_seq_; }
  std::optional<std::uint64_t> max_seq() const { return max_seq_; }
  bool empty() const { return entries_->map.empty(); }

 private:
  std::shared_ptr<const MemTableEntries> entries_;
  std::uint64_t approximate_size_;
  std::optional<std::uint64_t> min_seq_;
  std::optional<std::uint64_t> max_seq_;
};

}  // namespace quivel_core
