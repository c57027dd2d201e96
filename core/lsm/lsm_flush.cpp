// Moving committed data out of memory: the active memtable sealed and
// queued, frozen memtables written to SSTables (at once, each on a thread)
// and installed in the order they were frozen, and converge, which brings
// the store to rest and writes its container back; close converges once.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/lsm/container.h"
#include "core/lsm/live_tables.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/lsm_kv_internal.h"
#include "core/lsm/sstable_writer.h"
#include "core/parallel.h"
#include "core/try.h"

namespace quivel_core {

namespace fs = std::filesystem;

namespace {

// Frozen memtables a flush writes at once at most.
constexpr std::size_t kMaxFlushThreads = 8;

}  // namespace

void LsmKV::seal_active() {
  const auto v = view();
  // An empty memtable holds nothing to write and no log to release.
  if (v->active->entry_count() == 0) return;
  // What allocates comes before the seal, after which the active memtable
  // takes no insert: running out of memory leaves it active and open.
  auto next = std::make_shared<LsmView>(*v);
  next->frozen.reserve(next->frozen.size() + 1);
  std::shared_ptr<MemTable> fresh = std::make_shared<MemTable>();
  next->frozen.push_back(FrozenMemTable{v->active->seal(), wal_.end_offset(), visible_seq_.load()});
  next->active = std::move(fresh);
  publish(std::move(next));
  metrics_->memtable_flushes += 1;
}

SSTableWriterOptions LsmKV::writer_options() const {
  SSTableWriterOptions options;
  options.compression = config_.compression;
  options.block_size = config_.block_size;
  options.bloom_enabled = config_.bloom_enabled;
  options.bloom_false_positive_rate = config_.bloom_false_positive_rate;
  return options;
}

Result<LsmKV::TableFile> LsmKV::write_table_file(std::uint64_t id, const ImmutableMemTable& table,
                                                 std::uint64_t keep_from) const {
  const fs::path tmp = with_extension(sstable_path(sst_dir_, id), "sst.tmp");
  const SSTableWriterOptions options = writer_options();
  auto writer = naming_path(SSTableWriter::create(tmp, options), tmp);
  if (!writer) return fail(writer.error());
  TableFile file;
  file.id = id;
  std::string_view last_key;
  bool any = false;
  // The versions go straight from the memtable into the file's blocks.
  Result<void> added;
  table.visit_versions_for_flush(keep_from, [&](const SSTableEntryView& e) {
    if (!any) file.first_key = e.key;
    any = true;
    last_key = e.key;
    if (!e.value) ++file.deletions;
    added = writer->add(e);
    return added.has_value();
  });
  if (!added) return fail(naming_path(std::move(added), tmp).error());
  auto layout = naming_path(writer->finish(), tmp);
  if (!layout) return fail(layout.error());
  file.layout = std::move(*layout);
  file.last_key = last_key;
  return file;
}

Result<LiveSSTable> LsmKV::install_table(TableFile file) {
  const fs::path path = sstable_path(sst_dir_, file.id);
  const fs::path tmp = with_extension(path, "sst.tmp");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(io_error_from_errno(path));
  QUIVEL_TRY(sync_dir(sst_dir_));
  file.layout->path = path;
  auto opened = SSTableReader::reopen(std::move(file.layout));
  if (!opened) return fail(unreadable_sstable(path, opened.error()));
  auto reader = std::make_shared<const SSTableReader>(std::move(*opened));
  LiveSSTable table{SSTableMeta{std::move(file.first_key), std::move(file.last_key), file.id, 0, reader->file_size()},
                    reader->layout(), std::make_shared<const TableFileLife>(path), file.deletions};
  readers_.insert(file.id, std::move(reader));
  return table;
}

Result<void> LsmKV::persist_frozen_beyond(std::size_t keep) {
  const auto v = view();
  if (v->frozen.size() <= keep) return {};
  const std::size_t n = v->frozen.size() - keep;
  const std::uint64_t keep_from = snapshots_.oldest(kMaxSequence);
  // What installing allocates is had before any file is written.
  auto next = std::make_shared<LsmView>(*v);
  auto levels = std::make_shared<SSTableLevels>(*v->levels);
  (*levels)[0].reserve((*levels)[0].size() + n);
  std::vector<Result<TableFile>> files(n);
  std::vector<std::exception_ptr> faults(n);
  std::vector<std::optional<std::uint64_t>> ids(n);
  // The ids the tables would take written one after another: in the
  // queue's order, none for a table with nothing to write (flushes run
  // under the commit lock, one at a time).
  const std::uint64_t first_id = next_sstable_id_.load();
  std::uint64_t id = first_id;
  for (std::size_t i = 0; i < n; ++i) {
    if (!v->frozen[i].table->empty()) ids[i] = id++;
  }
  next_sstable_id_.store(id);
  const auto remove_unplaced = [&](std::size_t from) {
    for (std::size_t i = from; i < n; ++i) {
      if (!ids[i]) continue;
      std::error_code ignored;
      fs::remove(with_extension(sstable_path(sst_dir_, *ids[i]), "sst.tmp"), ignored);
    }
  };

  // The tables are written at once, each on a thread, since each is a
  // pass of its own over its memtable, its file and its checksums. They
  // take their places in the queue's order, so that no table is read
  // before an older memtable that is still queued.
  const std::size_t workers = std::min(n, std::min(kMaxFlushThreads, usable_processors().value_or(1)));
  const auto write = [&](std::size_t part) {
    for (std::size_t i = part; i < n; i += workers) {
      if (!ids[i]) continue;
      try {
        files[i] = write_table_file(*ids[i], *v->frozen[i].table, keep_from);
      } catch (...) {
        faults[i] = std::current_exception();
      }
    }
  };
  try {
    if (workers <= 1) {
      write(0);
    } else {
      run_parts(workers, write);
    }
  } catch (...) {
    remove_unplaced(0);
    next_sstable_id_.store(first_id);
    throw;
  }

  // As one flush after another: the first that failed ends the flush,
  // with the ones before it in place and its memtable and those after it
  // queued, their ids given back.
  std::size_t placed = 0;
  Result<void> outcome;
  std::exception_ptr fault;
  for (; placed < n; ++placed) {
    if (!ids[placed]) continue;
    if (faults[placed]) {
      fault = faults[placed];
      break;
    }
    Result<TableFile>& file = files[placed];
    if (!file) {
      outcome = fail(file.error());
      break;
    }
    try {
      auto table = install_table(std::move(*file));
      if (!table) {
        outcome = fail(table.error());
        break;
      }
      (*levels)[0].push_back(std::move(*table));
    } catch (...) {
      fault = std::current_exception();
      break;
    }
  }
  if (placed < n) {
    remove_unplaced(placed);
    std::uint64_t unused = id;
    for (std::size_t i = placed; i < n; ++i) {
      if (ids[i]) {
        unused = *ids[i];
        break;
      }
    }
    next_sstable_id_.store(unused);
  }
  if (placed > 0) {
    // The tables join the store when the record lists them; until then
    // their memtables stay queued, and a record that fails leaves them
    // out: the next flush writes them again, and the next open removes
    // any file this one leaves.
    if (auto recorded = record_live_tables(*levels); !recorded) {
      for (std::size_t i = 0; i < placed; ++i) {
        if (!ids[i]) continue;
        std::error_code ignored;
        fs::remove(sstable_path(sst_dir_, *ids[i]), ignored);
      }
      if (fault) std::rethrow_exception(fault);
      return recorded;
    }
    next->frozen.erase(next->frozen.begin(), next->frozen.begin() + static_cast<std::ptrdiff_t>(placed));
    next->levels = std::move(levels);
    publish(std::move(next));
    wake_merges();
    const FrozenMemTable& newest_placed = v->frozen[placed - 1];
    QUIVEL_TRY(trim_log(newest_placed.log_end, newest_placed.last_seq));
  }
  if (fault) std::rethrow_exception(fault);
  return outcome;
}

Result<void> LsmKV::record_live_tables(const SSTableLevels& levels) {
  std::vector<LiveTableEntry> live;
  for (std::size_t level = 0; level < levels.size(); ++level) {
    for (const auto& t : levels[level]) live.push_back({t.meta.id, static_cast<std::uint32_t>(level), t.deletions});
  }
  return save_live_tables(data_dir_, live);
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
  retry_log_cut();
  ConvergeReport report;
  const std::uint64_t next = next_sequence_.load();
  report.last_sequence = next == 0 ? 0 : next - 1;
  if (container_path_ && !dirty_ && container_current_) return report;

  seal_active();
  auto persisted = persist_frozen_beyond(0);
  refresh_memtable_size_metrics();
  if (!persisted) return fail(persisted.error());
  // Nothing is left that only the log holds. Without a container the
  // checkpoint names the newest commit, which a table then holds, so that
  // the next open can tell a lost table; the write-back's own sequence
  // also counts transactions begun since.
  QUIVEL_TRY(trim_log(wal_.end_offset(), container_path_ ? report.last_sequence : visible_seq_.load()));
  if (!container_path_) {
    dirty_ = false;
    return report;
  }

  std::vector<SSTableMeta> tables;
  for (const auto& level : *view()->levels) {
    for (const auto& t : level) tables.push_back(t.meta);
  }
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
  std::lock_guard lock(close_mu_);
  if (closed_.exchange(true)) return {};
  // The memtables written and merged first, so that the converge packs
  // the merged tables rather than their inputs.
  Result<ConvergeReport> converged;
  try {
    Result<void> settled;
    {
      std::lock_guard lock(commit_mu_);
      retry_log_cut();
      seal_active();
      settled = persist_frozen_beyond(0);
      refresh_memtable_size_metrics();
    }
    if (settled) settled = settle_merges();
    converged = settled ? converge() : fail(settled.error());
  } catch (...) {
    // Out of memory, say: a later close converges again.
    closed_.store(false);
    throw;
  }
  if (!converged) {
    closed_.store(false);
    return fail(converged.error());
  }
  return {};
}

// The commit is durable and visible; a flush that fails now, for want of
// memory too, leaves its memtable queued for the next flush rather than
// failing the commit.
void LsmKV::flush_if_full(const MemTable& active) {
  if (active.approximate_size() < config_.memtable_flush_threshold) return;
  try {
    seal_active();
    (void)persist_frozen_beyond(config_.max_immutable_memtables);
  } catch (const std::bad_alloc&) {
  }
  refresh_memtable_size_metrics();
}

}  // namespace quivel_core
