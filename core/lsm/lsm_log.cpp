// The store's side of its write-ahead log, under the commit lock: room in
// the ring for a batch's frame (a full ring has the memtables flushed
// first), the append and sync of a batch, the cut that takes a failed
// commit's batch off the log again, and the release of what the tables
// hold once the checkpoint says so.

#include <cstdint>
#include <new>
#include <utility>

#include "core/fs.h"
#include "core/lsm/checkpoint.h"
#include "core/lsm/lsm_kv.h"
#include "core/try.h"

namespace quivel_core {

namespace fs = std::filesystem;

Result<void> LsmKV::make_log_room_for(std::uint64_t frame_size) {
  const auto& layout = wal_.layout();
  if (frame_size <= layout.ring_len && layout.ring_len - wal_.used_bytes() < frame_size) {
    QUIVEL_TRY(make_log_room());
  }
  return {};
}

Result<std::uint64_t> LsmKV::append_batch(const WalEntry& entry, std::uint64_t frame_size,
                                          absl::FunctionRef<void(std::size_t)> encoded) {
  // Where the frame goes: an emptied log starts its next one at 0 rather
  // than where the last one ended.
  const std::uint64_t end_before = wal_.end_offset();
  const std::uint64_t used_before = wal_.used_bytes();
  const std::uint64_t previous_end = used_before == 0 ? 0 : end_before;
  Result<WalAppendStats> appended;
  std::uint64_t sync_ms = 0;
  try {
    appended = wal_.append_with_stats(entry, frame_size, encoded);
    if (!appended) return fail(appended.error());
    metrics_->wal_write_bytes += appended->bytes_written;
    sync_ms = appended->sync_ms;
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
  } catch (...) {
    // Memory ran out part-way through: a frame the log counts already is cut
    // off again, as after a failed sync.
    if (wal_.end_offset() != end_before || wal_.used_bytes() != used_before) cut_log_tail(previous_end);
    throw;
  }
  metrics_->wal_sync_ms += sync_ms;
  return previous_end;
}

void LsmKV::cut_log_tail(std::uint64_t end) {
  uncut_log_end_ = end;
  try {
    if (auto cut = wal_.truncate_tail_to(end); !cut) failed_ = std::move(cut).error();
  } catch (const std::bad_alloc&) {
    return;
  }
  uncut_log_end_.reset();
}

void LsmKV::retry_log_cut() {
  if (!uncut_log_end_) return;
  cut_log_tail(*uncut_log_end_);
  if (uncut_log_end_) throw std::bad_alloc();
}

Result<void> LsmKV::make_log_room() {
  seal_active();
  QUIVEL_TRY(persist_frozen_beyond(0));
  refresh_memtable_size_metrics();
  return {};
}

// Everything committed up to `last_seq` is in SSTables now: say so in the
// checkpoint, then release the log before `log_end`.
Result<void> LsmKV::trim_log(std::uint64_t log_end, std::uint64_t last_seq) {
  const auto checkpoint = CheckpointMeta::at(last_seq);
  const fs::path checkpoint_path = data_dir_ / kCheckpointFileName;
  QUIVEL_TRY(naming_path(save_checkpoint_meta(checkpoint_path, checkpoint), checkpoint_path));
  QUIVEL_TRY(sync_dir(data_dir_));
  checkpoint_timestamp_ms_ = checkpoint.timestamp_ms;
  // An emptied log starts over at offset 0, and an older position may
  // then lie beyond it: with nothing left, there is nothing to release.
  if (log_end != wal_.start_offset() && wal_.used_bytes() != 0) {
    QUIVEL_TRY(naming_path(wal_.advance_start(log_end), wal_path_));
  }
  return {};
}

}  // namespace quivel_core
