#include "core/lsm/lsm_kv.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/bytes.h"
#include "core/fs.h"
#include "core/internal_fault.h"
#include "core/lsm/checkpoint.h"
#include "core/lsm/container.h"
#include "core/lsm/sstable_writer.h"
#include "core/try.h"

namespace quivel_core {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReaderCacheLimit = 256;
constexpr std::string_view kWalFileName = "lsm.wal";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxSequence - b ? kMaxSequence : a + b;
}

// The id of an SSTable file name: a decimal u64 stem (one optional '+')
// with the extension "sst".
std::optional<std::uint64_t> sstable_id_of(std::string_view name) {
  if (path_extension(name) != "sst") return std::nullopt;
  std::string_view stem = path_stem(name);
  if (stem.starts_with('+')) stem.remove_prefix(1);
  if (stem.empty()) return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), id);
  if (ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return id;
}

fs::path sstable_path(const fs::path& sst_dir, std::uint64_t id) { return sst_dir / fmt::format("{}.sst", id); }

Error io_error(const std::error_code& ec) { return Error::Io{IoError::from_code(ec)}; }

struct SstFile {
  std::uint64_t id;
  fs::path path;
};

Result<std::vector<SstFile>> list_sstables(const fs::path& sst_dir) {
  std::vector<SstFile> files;
  std::error_code ec;
  if (!fs::exists(sst_dir, ec)) return files;
  fs::directory_iterator it(sst_dir, ec);
  if (ec) return fail(io_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto id = sstable_id_of(it->path().filename().string())) files.push_back({*id, it->path()});
  }
  if (ec) return fail(io_error(ec));
  return files;
}

// Level 0 in id order, which is the order the flushes wrote the tables in.
Result<SSTableLevels> load_sstable_levels(const fs::path& sst_dir, std::uint64_t level_count) {
  SSTableLevels levels(level_count);
  if (level_count == 0) return levels;
  QUIVEL_TRY_ASSIGN(auto files, list_sstables(sst_dir));
  std::sort(files.begin(), files.end(), [](const SstFile& a, const SstFile& b) { return a.id < b.id; });
  for (const auto& f : files) {
    auto reader = SSTableReader::open(f.path);
    if (!reader) continue;  // a partly written table of an interrupted flush
    auto range = reader->key_range();
    if (!range) continue;
    std::error_code ec;
    const auto size = fs::file_size(f.path, ec);
    if (ec) return fail(io_error(ec));
    levels[0].push_back(SSTableMeta{std::move(range->first), std::move(range->second), f.id, 0, size});
  }
  return levels;
}

std::uint64_t apply_wal_replay(MemTable& memtable, const std::vector<WalEntry>& entries) {
  std::uint64_t max_lsn = 0;
  for (const auto& e : entries) {
    max_lsn = std::max(max_lsn, e.lsn);
    std::visit(Overloaded{
                   [&](const WalEntry::Put& p) { memtable.insert_entry(p.key, MemTableEntry{p.value, e.lsn, 0}); },
                   [&](const WalEntry::Delete& d) {
                     memtable.insert_entry(d.key, MemTableEntry{std::nullopt, e.lsn, 0});
                   },
                   [&](const WalEntry::Batch& b) {
                     for (std::size_t i = 0; i < b.ops.size(); ++i) {
                       const auto& op = b.ops[i];
                       std::optional<std::string> value;
                       if (op.op == WalOpType::Put) value = op.value.value_or(std::string());
                       memtable.insert_entry(op.key, MemTableEntry{std::move(value), e.lsn, i});
                     }
                   },
               },
               e.body);
  }
  return max_lsn;
}

bool newer(const LsmVersion& a, const LsmVersion& b) {
  return a.seq > b.seq || (a.seq == b.seq && a.op_index > b.op_index);
}

bool newer_entry(const SSTableEntry& a, const SSTableEntry& b) {
  return a.seq > b.seq || (a.seq == b.seq && a.op_index > b.op_index);
}

// Whether an SSTable's key range meets [lower, upper).
bool overlaps(const SSTableMeta& t, const KeyBound& lower, const KeyBound& upper) {
  switch (lower.kind) {
    case KeyBound::Kind::Included:
      if (t.last_key < lower.key) return false;
      break;
    case KeyBound::Kind::Excluded:
      if (t.last_key <= lower.key) return false;
      break;
    case KeyBound::Kind::Unbounded:
      break;
  }
  switch (upper.kind) {
    case KeyBound::Kind::Included:
      return t.first_key <= upper.key;
    case KeyBound::Kind::Excluded:
      return t.first_key < upper.key;
    case KeyBound::Kind::Unbounded:
      return true;
  }
  return true;
}

}  // namespace

// ---- snapshots ----

std::uint64_t SnapshotRegistry::register_at(const std::atomic<std::uint64_t>& visible) {
  std::lock_guard lock(mu_);
  const std::uint64_t seq = visible.load(std::memory_order_acquire);
  ++counts_[seq];
  return seq;
}

void SnapshotRegistry::release(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(seq);
  if (it == counts_.end()) internal_fault("lsm snapshot released twice");
  if (--it->second == 0) counts_.erase(it);
}

std::uint64_t SnapshotRegistry::oldest(std::uint64_t fallback) const {
  std::lock_guard lock(mu_);
  return counts_.empty() ? fallback : counts_.begin()->first;
}

// ---- open and recovery ----

struct LsmKV::Recovered {
  WalWriter wal;
  std::shared_ptr<MemTable> active;
  std::uint64_t next_sequence = 1;
  std::uint64_t checkpoint_timestamp_ms = 0;
  SSTableLevels levels;
  std::uint64_t next_sstable_id = 1;
  std::uint64_t rehydrate_bytes = 0;
};

Result<std::shared_ptr<LsmKV>> LsmKV::open_with_config(const fs::path& data_dir, LsmConfig config) {
  if (config.level_count == 0) return fail(Error::InvalidParameter{"level_count", "must be at least 1"});
  auto container = container_path_for(data_dir, config.container);
  QUIVEL_TRY_ASSIGN(auto lock, DirectoryLock::acquire(data_dir, lock_path_for(data_dir, config.container)));

  const fs::path wal_path = data_dir / kWalFileName;
  const fs::path checkpoint_path = data_dir / kCheckpointFileName;
  const fs::path sst_dir = data_dir / "sst";
  std::error_code ec;
  std::uint64_t rehydrate_bytes = 0;
  if (container && !fs::exists(wal_path, ec)) {
    const auto size = fs::file_size(*container, ec);
    if (!ec && size >= 128) {
      QUIVEL_TRY_ASSIGN(rehydrate_bytes, rehydrate(*container, data_dir, config.wal));
    }
  }
  fs::create_directories(sst_dir, ec);
  if (ec) return fail(io_error(ec));

  auto active = std::make_shared<MemTable>();
  std::optional<WalWriter> wal;
  std::optional<CheckpointMeta> checkpoint;
  std::uint64_t next_sequence = 1;
  if (!fs::exists(wal_path, ec)) {
    QUIVEL_TRY_ASSIGN(checkpoint, load_checkpoint_meta(checkpoint_path));
    const std::uint64_t first_lsn = first_lsn_after(checkpoint);
    QUIVEL_TRY_ASSIGN(auto created, WalWriter::create(wal_path, config.wal, first_lsn));
    wal.emplace(std::move(created));
    next_sequence = first_lsn;
  } else {
    QUIVEL_TRY_ASSIGN(auto version, detect_wal_format_version(wal_path, config.wal.segment_size,
                                                              config.wal.max_segments));
    if (version < 2) QUIVEL_TRY(migrate_legacy_wal(wal_path, checkpoint_path, config.wal));
    QUIVEL_TRY_ASSIGN(checkpoint, load_checkpoint_meta(checkpoint_path));
    QUIVEL_TRY_ASSIGN(auto reader, WalReader::open(wal_path, config.wal));
    QUIVEL_TRY_ASSIGN(auto outcome, reader.replay_with_resync());
    std::vector<WalEntry> kept;
    kept.reserve(outcome.entries.size());
    for (auto& e : outcome.entries) {
      if (!checkpoint_covers(checkpoint, e.lsn)) kept.push_back(std::move(e));
    }
    const std::uint64_t max_lsn = apply_wal_replay(*active, kept);
    next_sequence = saturating_add(std::max(checkpoint ? checkpoint->lsn : 0, max_lsn), 1);
    QUIVEL_TRY_ASSIGN(auto opened, WalWriter::open(wal_path, config.wal));
    if (outcome.stop) QUIVEL_TRY(opened.truncate_tail_to(outcome.stop->stop_offset));
    wal.emplace(std::move(opened));
  }

  QUIVEL_TRY_ASSIGN(auto files, list_sstables(sst_dir));
  std::uint64_t next_sstable_id = 1;
  for (const auto& f : files) next_sstable_id = std::max(next_sstable_id, saturating_add(f.id, 1));
  QUIVEL_TRY_ASSIGN(auto levels, load_sstable_levels(sst_dir, config.level_count));

  Recovered recovered{std::move(*wal), std::move(active), next_sequence,
                      checkpoint ? checkpoint->timestamp_ms : 0, std::move(levels), next_sstable_id, rehydrate_bytes};
  return std::shared_ptr<LsmKV>(
      new LsmKV(data_dir, std::move(config), std::move(container), std::move(lock), std::move(recovered)));
}

LsmKV::LsmKV(fs::path data_dir, LsmConfig config, std::optional<fs::path> container, DirectoryLock lock,
             Recovered recovered)
    : config_(std::move(config)),
      data_dir_(std::move(data_dir)),
      sst_dir_(data_dir_ / "sst"),
      wal_path_(data_dir_ / kWalFileName),
      container_path_(std::move(container)),
      lock_(std::move(lock)),
      metrics_(std::make_shared<LsmMetrics>()),
      pool_(std::make_unique<BufferPool>(config_.buffer_pool_capacity, config_.buffer_pool_ttl_ms)),
      wal_(std::move(recovered.wal)),
      checkpoint_timestamp_ms_(recovered.checkpoint_timestamp_ms),
      next_sequence_(recovered.next_sequence),
      visible_seq_(recovered.next_sequence == 0 ? 0 : recovered.next_sequence - 1),
      next_sstable_id_(recovered.next_sstable_id) {
  metrics_->memtable_size_bytes = recovered.active->approximate_size();
  metrics_->rehydrate_bytes = recovered.rehydrate_bytes;
  view_ = std::make_shared<const LsmView>(
      LsmView{std::move(recovered.active), {}, std::make_shared<const SSTableLevels>(std::move(recovered.levels))});
}

LsmKV::~LsmKV() {
  if (!container_path_) return;
  try {
    std::lock_guard lock(commit_mu_);
    if (!converge_locked()) return;
    if (config_.remove_workdir_on_close && container_current_) (void)remove_working_files(data_dir_);
  } catch (...) {
    // Dropping never fails; the next open recovers from the working directory.
  }
}

// ---- reads ----

std::shared_ptr<const LsmView> LsmKV::view() const {
  std::lock_guard lock(view_mu_);
  return view_;
}

void LsmKV::publish(std::shared_ptr<const LsmView> view) {
  std::lock_guard lock(view_mu_);
  view_ = std::move(view);
}

Result<std::shared_ptr<const SSTableReader>> LsmKV::sstable_reader(std::uint64_t id) const {
  {
    std::lock_guard lock(readers_mu_);
    if (auto it = readers_.find(id); it != readers_.end()) return it->second;
  }
  QUIVEL_TRY_ASSIGN(auto opened, SSTableReader::open(sstable_path(sst_dir_, id)));
  auto reader = std::make_shared<const SSTableReader>(std::move(opened));
  std::lock_guard lock(readers_mu_);
  if (readers_.size() >= kReaderCacheLimit) readers_.clear();
  auto [it, inserted] = readers_.emplace(id, std::move(reader));
  return it->second;
}

Result<std::optional<LsmVersion>> LsmKV::get_visible_at(std::string_view key, std::uint64_t read_seq) const {
  const auto v = view();
  if (auto found = v->active->get(key, read_seq)) return found;
  for (auto it = v->frozen.rbegin(); it != v->frozen.rend(); ++it) {
    if (auto found = it->table->get(key, read_seq)) return found;
  }
  std::optional<LsmVersion> best;
  for (const auto& level : *v->levels) {
    for (const auto& t : level) {
      if (key < std::string_view(t.first_key) || key > std::string_view(t.last_key)) continue;
      QUIVEL_TRY_ASSIGN(auto reader, sstable_reader(t.id));
      QUIVEL_TRY_ASSIGN(auto entry, reader->get_cached(*pool_, *metrics_, t.id, key, read_seq));
      if (!entry) continue;
      LsmVersion version{std::move(entry->value), entry->seq, entry->op_index};
      if (!best || newer(version, *best)) best = std::move(version);
    }
  }
  return best;
}

Result<std::map<std::string, LsmVersion, std::less<>>> LsmKV::collect_visible(const KeyBound& lower,
                                                                              const KeyBound& upper,
                                                                              std::uint64_t read_seq) const {
  std::map<std::string, LsmVersion, std::less<>> merged;
  auto merge = [&merged](SSTableEntry e) {
    LsmVersion version{std::move(e.value), e.seq, e.op_index};
    auto [it, inserted] = merged.try_emplace(std::move(e.key), version);
    if (!inserted && newer(version, it->second)) it->second = std::move(version);
  };
  const auto v = view();
  for (auto& e : v->active->collect_scan(lower, upper, read_seq)) merge(std::move(e));
  for (auto it = v->frozen.rbegin(); it != v->frozen.rend(); ++it) {
    for (auto& e : it->table->collect_scan(lower, upper, read_seq)) merge(std::move(e));
  }
  // The reader takes [start, end) with an empty end for none.
  std::string start = lower.key;
  if (lower.kind == KeyBound::Kind::Excluded) start.push_back('\0');
  std::string end;
  if (upper.kind == KeyBound::Kind::Excluded) {
    end = upper.key;
  } else if (upper.kind == KeyBound::Kind::Included) {
    end = upper.key + '\0';
  }
  for (const auto& level : *v->levels) {
    for (const auto& t : level) {
      if (!overlaps(t, lower, upper)) continue;
      QUIVEL_TRY_ASSIGN(auto reader, sstable_reader(t.id));
      QUIVEL_TRY_ASSIGN(auto entries, reader->scan_range_cached(*pool_, *metrics_, t.id, start, end, read_seq));
      for (auto& e : entries) merge(std::move(e));
    }
  }
  return merged;
}

// ---- snapshot scans ----

LsmSnapshotScan::LsmSnapshotScan(std::shared_ptr<const LsmKV> store, std::shared_ptr<const LsmView> view,
                                 const ScanBounds& bounds, std::uint64_t read_seq)
    : store_(std::move(store)), view_(std::move(view)), start_(bounds.start), end_(bounds.end), read_seq_(read_seq) {
  // The keys in [prefix, successor of prefix) are exactly those that begin
  // with it (with no successor: every key from the prefix on), so a prefix
  // is a range here.
  if (bounds.prefix) {
    if (start_ < *bounds.prefix) start_ = *bounds.prefix;
    auto successor = prefix_successor(*bounds.prefix);
    if (successor && (!end_ || *successor < *end_)) end_ = std::move(successor);
  }
  frozen_.resize(view_->frozen.size());
}

LsmSnapshotScan::~LsmSnapshotScan() = default;

Result<std::unique_ptr<LsmSnapshotScan>> LsmKV::open_snapshot_scan(const ScanBounds& bounds,
                                                                   std::uint64_t read_seq) const {
  auto scan = std::make_unique<LsmSnapshotScan>(shared_from_this(), view(), bounds, read_seq);
  const std::string& start = scan->start_;
  const std::optional<std::string>& end = scan->end_;
  if (end && *end <= start) return scan;
  for (const auto& level : *scan->view_->levels) {
    for (const auto& t : level) {
      if (t.last_key < start || (end && t.first_key >= *end)) continue;
      QUIVEL_TRY_ASSIGN(auto reader, sstable_reader(t.id));
      const auto& index = reader->index();
      auto first = std::lower_bound(index.begin(), index.end(), start,
                                    [](const SSTableIndexEntry& e, const std::string& k) { return e.last_key < k; });
      LsmSnapshotScan::TableCursor cursor;
      cursor.next_block = static_cast<std::size_t>(first - index.begin());
      cursor.reader = std::move(reader);
      cursor.id = t.id;
      scan->tables_.push_back(std::move(cursor));
      scan->stale_tables_.push_back(scan->tables_.size() - 1);
    }
  }
  return scan;
}

void LsmSnapshotScan::advance_frozen(std::size_t i) {
  Candidate& c = frozen_[i];
  const std::string* after = position();
  if (c.head && after && c.head->key <= *after) c.head.reset();
  if (c.head || c.done) return;
  std::optional<std::string_view> after_key, end_key;
  if (after) after_key = *after;
  if (end_) end_key = *end_;
  c.head = view_->frozen[i].table->next_visible_after(after_key, start_, end_key, std::nullopt, read_seq_);
  c.done = !c.head;
}

Result<void> LsmSnapshotScan::advance_table(TableCursor& t) {
  Candidate& c = t.candidate;
  const std::string* after = position();
  if (c.head && after && c.head->key <= *after) c.head.reset();
  while (!c.head && !c.done) {
    if (t.entry_index == t.entries.size()) {
      if (t.next_block == t.reader->index().size()) {
        c.done = true;
        break;
      }
      // next_block moves only once the block is read and decoded, so a
      // failed step tries the same block again.
      QUIVEL_TRY_ASSIGN(auto block,
                        t.reader->read_block_cached(store_->buffer_pool(), store_->metrics(), t.id, t.next_block));
      QUIVEL_TRY_ASSIGN(t.entries, t.reader->decode_block_entries(*block));
      t.entry_index = 0;
      ++t.next_block;
      continue;
    }
    SSTableEntry& e = t.entries[t.entry_index++];
    if (e.key < start_) continue;
    if (end_ && e.key >= *end_) {
      c.done = true;
      break;
    }
    // Versions of a key come newest first: after its first visible one,
    // the rest are older.
    if (t.last_key && *t.last_key == e.key) continue;
    if (e.seq > read_seq_) continue;
    t.last_key = e.key;
    if (after && e.key <= *after) continue;
    c.head = std::move(e);
  }
  if (c.done) {
    t.entries = {};
    t.reader.reset();
  }
  return {};
}

void LsmSnapshotScan::advance_active(const std::string* other_min) {
  const std::string* after = position();
  while (active_next_ < active_run_.size() && after && active_run_[active_next_].key <= *after) ++active_next_;
  if (active_next_ < active_run_.size() || active_done_) return;
  // Nothing up to `active_covered_` is left, and the other sources offer
  // nothing before `other_min`: only a key in between can come first.
  if (other_min && active_covered_ && *other_min <= *active_covered_) return;
  const std::string* from = after;
  if (active_covered_ && (!from || *from < *active_covered_)) from = &*active_covered_;
  KeyBound lower = from ? KeyBound::excluded(*from) : KeyBound::included(start_);
  KeyBound upper = end_ ? KeyBound::excluded(*end_) : KeyBound::unbounded();
  const bool to_end = !other_min || (end_ && *other_min >= *end_);
  if (!to_end) upper = KeyBound::included(*other_min);
  active_run_ = view_->active->collect_scan(lower, upper, read_seq_);
  active_next_ = 0;
  if (to_end) {
    active_done_ = true;
  } else {
    active_covered_ = *other_min;
  }
}

Result<std::optional<SSTableEntry>> LsmSnapshotScan::next() {
  if (end_ && *end_ <= start_) return std::optional<SSTableEntry>();
  // std heaps keep the greatest on top: order so the smallest key, then the
  // earliest table, comes first.
  auto after_in_heap = [this](std::size_t a, std::size_t b) {
    const std::string& ka = tables_[a].candidate.head->key;
    const std::string& kb = tables_[b].candidate.head->key;
    return ka > kb || (ka == kb && a > b);
  };
  while (!stale_tables_.empty()) {
    const std::size_t i = stale_tables_.back();
    QUIVEL_TRY(advance_table(tables_[i]));
    stale_tables_.pop_back();
    if (tables_[i].candidate.head) {
      heap_.push_back(i);
      std::push_heap(heap_.begin(), heap_.end(), after_in_heap);
    }
  }
  const std::string* other_min = heap_.empty() ? nullptr : &tables_[heap_.front()].candidate.head->key;
  for (std::size_t i = 0; i < frozen_.size(); ++i) {
    advance_frozen(i);
    const Candidate& c = frozen_[i];
    if (c.head && (!other_min || c.head->key < *other_min)) other_min = &c.head->key;
  }
  advance_active(other_min);
  SSTableEntry* active = active_next_ < active_run_.size() ? &active_run_[active_next_] : nullptr;
  const std::string* min_key = other_min;
  if (active && (!min_key || active->key <= *min_key)) min_key = &active->key;
  if (!min_key) return std::optional<SSTableEntry>();

  // Every source whose next key is the smallest has that key's newest
  // version in the source; the newest of them is the newest of all, since
  // a source holding a visible version of the key would offer it here.
  // Memtables go first and the newer frozen memtable before the older, so
  // on a full tie the earlier source wins.
  std::string key = *min_key;
  const bool from_active = active && active->key == key;
  SSTableEntry* best = from_active ? active : nullptr;
  Candidate* best_candidate = nullptr;
  auto offer = [&](Candidate& c) {
    if (c.head && c.head->key == key && (!best || newer_entry(*c.head, *best))) {
      best = &*c.head;
      best_candidate = &c;
    }
  };
  for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) offer(*it);
  while (!heap_.empty() && tables_[heap_.front()].candidate.head->key == key) {
    std::pop_heap(heap_.begin(), heap_.end(), after_in_heap);
    const std::size_t i = heap_.back();
    heap_.pop_back();
    offer(tables_[i].candidate);
    stale_tables_.push_back(i);
  }
  SSTableEntry out = std::move(*best);
  if (best_candidate) best_candidate->head.reset();
  if (from_active) ++active_next_;
  out.key = key;
  // The other heads at the new position are dropped on the next step.
  position_ = std::move(key);
  return std::optional<SSTableEntry>(std::move(out));
}

// ---- commit ----

Result<void> LsmKV::commit_write_set(std::uint64_t start_seq, const ReadSet& reads, WriteSet writes,
                                     std::vector<CommitSequencer> sequencers) {
  if (writes.empty() && sequencers.empty()) return {};
  std::lock_guard lock(commit_mu_);
  if (failed_) return fail(*failed_);
  auto conflicts = [&](std::string_view key) -> Result<bool> {
    QUIVEL_TRY_ASSIGN(auto found, get_visible_at(key, kMaxSequence));
    return found && found->seq > start_seq;
  };
  for (const auto& key : reads) {
    QUIVEL_TRY_ASSIGN(bool c, conflicts(key));
    if (c) return fail(Error::TxnConflict{});
  }
  for (const auto& [key, value] : writes) {
    QUIVEL_TRY_ASSIGN(bool c, conflicts(key));
    if (c) return fail(Error::TxnConflict{});
  }
  QUIVEL_TRY(run_sequencers(sequencers, writes, [&](std::string_view key) -> Result<std::optional<std::string>> {
    QUIVEL_TRY_ASSIGN(auto found, get_visible_at(key, kMaxSequence));
    return found ? std::move(found->value) : std::nullopt;
  }));
  if (writes.empty()) return {};

  const std::uint64_t commit_seq = next_sequence_.fetch_add(1);
  WalEntry::Batch batch;
  batch.ops.reserve(writes.size());
  for (const auto& [key, value] : writes) {
    batch.ops.push_back(WalBatchOp{value ? WalOpType::Put : WalOpType::Delete, key, value});
  }
  QUIVEL_TRY(append_batch(WalEntry{commit_seq, std::move(batch)}));
  dirty_ = true;
  container_current_ = false;

  const auto v = view();
  std::uint64_t op_index = 1;
  for (auto& [key, value] : writes) v->active->insert_entry(key, MemTableEntry{std::move(value), commit_seq, op_index++});
  visible_seq_.store(commit_seq, std::memory_order_release);
  refresh_memtable_size_metrics();

  // The commit is durable and visible; a flush that fails now leaves its
  // memtable queued for the next flush rather than failing the commit.
  if (v->active->approximate_size() >= config_.memtable_flush_threshold) {
    seal_active();
    (void)persist_frozen_beyond(config_.max_immutable_memtables);
    refresh_memtable_size_metrics();
  }
  return {};
}

Result<void> LsmKV::append_batch(const WalEntry& entry) {
  QUIVEL_TRY_ASSIGN(auto frame, entry.encode_frame());
  const auto& layout = wal_.layout();
  if (frame.size() <= layout.ring_len && layout.ring_len - wal_.used_bytes() < frame.size()) {
    QUIVEL_TRY(make_log_room());
  }
  const std::uint64_t previous_end = wal_.end_offset();
  auto appended = wal_.append_with_stats(entry);
  if (!appended) return fail(appended.error());
  metrics_->wal_write_bytes += appended->bytes_written;
  std::uint64_t sync_ms = appended->sync_ms;
  if (config_.wal.sync_mode.kind != WalSyncMode::Kind::Always && sync_ms == 0) {
    auto synced = wal_.force_sync();
    if (!synced) {
      // The batch must not come back after a restart as a commit that was
      // reported failed: cut it off, or refuse every later commit.
      if (!wal_.truncate_tail_to(previous_end)) failed_ = synced.error();
      return fail(synced.error());
    }
    sync_ms = *synced;
  }
  metrics_->wal_sync_ms += sync_ms;
  return {};
}

// ---- flush ----

void LsmKV::seal_active() {
  const auto v = view();
  auto next = std::make_shared<LsmView>(*v);
  next->frozen.push_back(FrozenMemTable{v->active->seal(), wal_.end_offset(), visible_seq_.load()});
  next->active = std::make_shared<MemTable>();
  publish(std::move(next));
  metrics_->memtable_flushes += 1;
}

Result<void> LsmKV::persist_oldest_frozen() {
  const auto v = view();
  if (v->frozen.empty()) return {};
  const FrozenMemTable& oldest = v->frozen.front();
  const std::uint64_t keep_from = snapshots_.oldest(kMaxSequence);
  std::vector<SSTableEntry> entries = oldest.table->versions_for_flush(keep_from);
  std::optional<SSTableMeta> meta;
  if (!entries.empty()) {
    const std::uint64_t id = next_sstable_id_.fetch_add(1);
    const fs::path path = sstable_path(sst_dir_, id);
    QUIVEL_TRY(write_sstable(path, entries,
                             SSTableWriterOptions{config_.compression, config_.block_size, config_.bloom_enabled,
                                                  config_.bloom_false_positive_rate}));
    QUIVEL_TRY(sync_dir(sst_dir_));
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return fail(io_error(ec));
    meta = SSTableMeta{entries.front().key, entries.back().key, id, 0, size};
  }
  const std::uint64_t log_end = oldest.log_end;
  const std::uint64_t last_seq = oldest.last_seq;
  auto next = std::make_shared<LsmView>(*v);
  next->frozen.erase(next->frozen.begin());
  if (meta) {
    auto levels = std::make_shared<SSTableLevels>(*v->levels);
    (*levels)[0].push_back(std::move(*meta));
    next->levels = std::move(levels);
  }
  publish(std::move(next));
  return trim_log(log_end, last_seq);
}

// Everything committed up to `last_seq` is in SSTables now: say so in the
// checkpoint, then release the log before `log_end`.
Result<void> LsmKV::trim_log(std::uint64_t log_end, std::uint64_t last_seq) {
  const auto checkpoint = CheckpointMeta::at(last_seq);
  QUIVEL_TRY(save_checkpoint_meta(data_dir_ / kCheckpointFileName, checkpoint));
  QUIVEL_TRY(sync_dir(data_dir_));
  checkpoint_timestamp_ms_ = checkpoint.timestamp_ms;
  if (log_end != wal_.start_offset()) QUIVEL_TRY(wal_.advance_start(log_end));
  return {};
}

Result<void> LsmKV::persist_frozen_beyond(std::size_t keep) {
  while (view()->frozen.size() > keep) QUIVEL_TRY(persist_oldest_frozen());
  return {};
}

Result<void> LsmKV::make_log_room() {
  seal_active();
  QUIVEL_TRY(persist_frozen_beyond(0));
  refresh_memtable_size_metrics();
  return {};
}

void LsmKV::refresh_memtable_size_metrics() {
  const auto v = view();
  std::uint64_t total = v->active->approximate_size();
  for (const auto& f : v->frozen) total = saturating_add(total, f.table->approximate_size());
  metrics_->memtable_size_bytes = total;
}

Result<void> LsmKV::flush() {
  std::lock_guard lock(commit_mu_);
  seal_active();
  auto persisted = persist_frozen_beyond(0);
  refresh_memtable_size_metrics();
  if (!persisted) return persisted;
  QUIVEL_TRY(converge_locked());
  return {};
}

Result<ConvergeReport> LsmKV::converge() {
  std::lock_guard lock(commit_mu_);
  return converge_locked();
}

Result<ConvergeReport> LsmKV::converge_locked() {
  ConvergeReport report;
  const std::uint64_t next = next_sequence_.load();
  report.last_sequence = next == 0 ? 0 : next - 1;
  if (container_path_ && !dirty_ && container_current_) return report;

  seal_active();
  auto persisted = persist_frozen_beyond(0);
  refresh_memtable_size_metrics();
  if (!persisted) return fail(persisted.error());
  // Nothing is left that only the log holds.
  QUIVEL_TRY(trim_log(wal_.end_offset(), report.last_sequence));
  if (!container_path_) {
    dirty_ = false;
    return report;
  }

  std::vector<SSTableMeta> tables;
  for (const auto& level : *view()->levels) tables.insert(tables.end(), level.begin(), level.end());
  QUIVEL_TRY_ASSIGN(auto written, write_container(*container_path_, sst_dir_, tables, report.last_sequence));
  dirty_ = false;
  container_current_ = true;
  metrics_->converges += 1;
  metrics_->container_bytes_written += written.container_bytes;
  metrics_->converge_ms_total += written.duration_ms;
  report.container_bytes = written.container_bytes;
  report.sstable_count = written.sstable_count;
  report.duration_ms = written.duration_ms;
  report.container_written = true;
  return report;
}

Result<void> LsmKV::close() {
  if (closed_.exchange(true)) return {};
  auto converged = converge();
  if (!converged) {
    closed_.store(false);
    return fail(converged.error());
  }
  return {};
}

LsmRuntimeStats LsmKV::runtime_stats() const {
  LsmRuntimeStats s;
  for (const auto& level : *view()->levels) s.sstables_per_level.push_back(level.size());
  const LsmMetrics& m = *metrics_;
  s.wal_write_bytes = m.wal_write_bytes;
  s.wal_sync_ms = m.wal_sync_ms;
  s.memtable_size_bytes = m.memtable_size_bytes;
  s.memtable_flushes = m.memtable_flushes;
  s.sstable_read_bytes = m.sstable_read_bytes;
  s.compaction_bytes_written = m.compaction_bytes_written;
  s.compaction_count = m.compaction_count;
  s.converges = m.converges;
  s.container_bytes_written = m.container_bytes_written;
  s.converge_ms_total = m.converge_ms_total;
  s.rehydrate_bytes = m.rehydrate_bytes;
  const std::uint64_t hits = pool_->hits(), misses = pool_->misses();
  s.buffer_pool_hit_rate = hits + misses == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(hits + misses);
  s.buffer_pool_size_bytes = pool_->used_bytes();
  return s;
}

void LsmKV::set_cache_capacity_bytes(std::size_t bytes) { pool_->set_capacity(bytes); }

LsmTransaction LsmKV::begin(TxnMode mode) { return LsmTransaction(shared_from_this(), mode); }

// ---- transactions ----

std::uint64_t LsmKV::begin_read() {
  next_sequence_.fetch_add(1);
  return snapshots_.register_at(visible_seq_);
}

void LsmKV::end_read(std::uint64_t read_seq) { snapshots_.release(read_seq); }

LsmTransaction::LsmTransaction(std::shared_ptr<LsmKV> store, TxnMode mode) : store_(std::move(store)), mode_(mode) {
  read_seq_ = store_->begin_read();
  txn_id_ = store_->next_txn_id();
}

LsmTransaction::LsmTransaction(LsmTransaction&& other) noexcept
    : store_(std::move(other.store_)),
      mode_(other.mode_),
      read_seq_(other.read_seq_),
      txn_id_(other.txn_id_),
      open_(std::exchange(other.open_, false)),
      reads_(std::move(other.reads_)),
      writes_(std::move(other.writes_)) {}

LsmTransaction::~LsmTransaction() { end(); }

void LsmTransaction::end() {
  if (!open_) return;
  open_ = false;
  store_->end_read(read_seq_);
  reads_.clear();
  writes_.clear();
  sequencers_.clear();
}

Result<std::optional<std::string>> LsmTransaction::get(std::string_view key) {
  if (!open_) return fail(Error::TxnClosed{});
  if (auto it = writes_.find(key); it != writes_.end()) return it->second;
  reads_.emplace(key);
  QUIVEL_TRY_ASSIGN(auto found, store_->get_visible_at(key, read_seq_));
  if (!found) return std::optional<std::string>();
  return std::move(found->value);
}

Result<void> LsmTransaction::put(std::string key, std::string value) {
  if (!open_) return fail(Error::TxnClosed{});
  if (mode_ != TxnMode::ReadWrite) return fail(Error::TxnReadOnly{});
  writes_.insert_or_assign(std::move(key), std::move(value));
  return {};
}

Result<void> LsmTransaction::del(std::string key) {
  if (!open_) return fail(Error::TxnClosed{});
  if (mode_ != TxnMode::ReadWrite) return fail(Error::TxnReadOnly{});
  writes_.insert_or_assign(std::move(key), std::nullopt);
  return {};
}

Result<KVScanPtr> LsmTransaction::scan_prefix(std::string_view prefix) {
  auto end = prefix_successor(prefix);
  return scan(KeyBound::included(prefix), end ? KeyBound::excluded(*end) : KeyBound::unbounded());
}

Result<KVScanPtr> LsmTransaction::scan_range(std::string_view start, std::string_view end) {
  if (end <= start) return KVScanPtr(std::make_unique<VectorScan>(std::vector<KVPair>{}));
  return scan(KeyBound::included(start), KeyBound::excluded(end));
}

Result<KVScanPtr> LsmTransaction::scan(const KeyBound& lower, const KeyBound& upper) {
  if (!open_) return fail(Error::TxnClosed{});
  QUIVEL_TRY_ASSIGN(auto merged, store_->collect_visible(lower, upper, read_seq_));
  std::map<std::string, std::optional<std::string>, std::less<>> view;
  for (auto& [key, version] : merged) {
    reads_.insert(key);
    view.emplace_hint(view.end(), key, std::move(version.value));
  }
  auto it = writes_.lower_bound(std::string_view(lower.key));
  if (lower.kind == KeyBound::Kind::Excluded && it != writes_.end() && it->first == lower.key) ++it;
  for (; it != writes_.end(); ++it) {
    const std::string& key = it->first;
    if (upper.kind == KeyBound::Kind::Excluded && key >= upper.key) break;
    if (upper.kind == KeyBound::Kind::Included && key > upper.key) break;
    reads_.insert(key);
    view.insert_or_assign(key, it->second);
  }
  std::vector<KVPair> pairs;
  pairs.reserve(view.size());
  for (auto& [key, value] : view) {
    if (value) pairs.push_back(KVPair{key, std::move(*value)});
  }
  return KVScanPtr(std::make_unique<VectorScan>(std::move(pairs)));
}

Result<void> LsmTransaction::commit_self() {
  if (!open_) return fail(Error::TxnClosed{});
  Result<void> r;
  if (!writes_.empty() || !sequencers_.empty()) {
    r = store_->commit_write_set(read_seq_, reads_, std::move(writes_), std::move(sequencers_));
  }
  end();
  return r;
}

Result<void> LsmTransaction::rollback_self() {
  if (!open_) return fail(Error::TxnClosed{});
  end();
  return {};
}

Result<void> LsmTransaction::sequence_at_commit(CommitSequencer sequencer) {
  if (!open_) return fail(Error::TxnClosed{});
  if (mode_ != TxnMode::ReadWrite) return fail(Error::TxnReadOnly{});
  sequencers_.push_back(std::move(sequencer));
  return {};
}

Result<PendingWrites> LsmTransaction::journal_pending_writes() {
  if (!open_) return fail(Error::TxnClosed{});
  std::vector<PendingWrite> out;
  out.reserve(writes_.size());
  for (const auto& [key, after] : writes_) {
    QUIVEL_TRY_ASSIGN(auto before, store_->get_visible_at(key, read_seq_));
    out.push_back(PendingWrite{key, before ? std::move(before->value) : std::nullopt, after});
  }
  return PendingWrites(std::move(out));
}

}  // namespace quivel_core
