#pragma once

// What the files of the store itself share and nothing outside them
// includes. LsmKV is one class spread over one file a concept (lsm_kv.h
// lists them); the few helpers two of them need live here, once, rather
// than copied into each.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/kv/kv.h"
#include "core/kv/memory.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/memtable.h"
#include "core/lsm/sstable_format.h"
#include "core/saturating.h"

namespace quivel_core {

inline std::filesystem::path sstable_path(const std::filesystem::path& sst_dir, std::uint64_t id) {
  return sst_dir / sstable_file_name(id);
}

// The error of a table the store cannot use, naming its file: a store
// that skipped it would answer with older values, or without the keys it
// holds, as if nothing were wrong.
Error unreadable_sstable(const std::filesystem::path& path, const Error& e);

// The committed keys one scan of a transaction passed, from the first to
// the latest, carried among its sequencers (as a range guard is) so that a
// scan of a whole table records two keys rather than every key it reads.
// The scan keeps `range` up to date; run as a sequencer it does nothing.
// The commit's conflict check finds it by its type, so it is one type for
// the scan's file and the commit's.
struct ScannedStretch {
  std::shared_ptr<ReadRange> range;

  Result<void> operator()(const CommitTimeReader&, WriteSet&) const { return {}; }
};

// Under its final name a table is always whole: open fails on a live table
// it cannot read (and a store without a live-table record takes every
// "<id>.sst" as live), so the file is written and synced under a temporary
// name first, and an interrupted flush leaves only a leftover that open
// removes. The writer checksums the file as it lies on
// disk, and hands on the layout it wrote, which reading the file back and
// checking every block again would only rebuild: a later open of the store
// checks the file whole.
struct LsmKV::TableFile {
  std::uint64_t id = 0;
  std::shared_ptr<SSTableLayout> layout;
  std::string first_key;
  std::string last_key;
  std::uint64_t deletions = 0;
};

}  // namespace quivel_core
