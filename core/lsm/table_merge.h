#pragma once

// The merge of SSTables into one: the versions of every input, in key
// order, written to a new file without those no reader can see any more.
// Compaction runs it over the tables it replaces; the inputs are read block
// by block and the output written as it goes, so a merge holds one block an
// input and the writer's own, however large the tables.
//
// Of the versions of one key, newest first, a merge keeps every one newer
// than the oldest sequence a reader may still read at (`keep_from`), then
// the newest one at or below it, which every such reader sees, and nothing
// older. That last one is dropped too when it is a deletion with nothing
// older under it anywhere but in the inputs. A version found in two inputs
// (a log replayed after a crash can put one in two tables) is written once,
// and a lower operation index at a sequence already written is hidden from
// every reader and dropped, as a flush does.

#include <absl/functional/function_ref.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/lsm/sstable_reader.h"
#include "core/lsm/sstable_writer.h"

namespace quivel_core {

// Whether a version of `key` with a sequence below `seq` may lie outside
// the merge's inputs (in a memtable, or in a table not merged). True when
// unsure is always safe: it only keeps a deletion that hides nothing.
using OlderElsewhere = absl::FunctionRef<bool(std::string_view key, std::uint64_t seq)>;

struct TableMergeOptions {
  // The oldest read sequence a live reader may still read at.
  std::uint64_t keep_from = 0;
  SSTableWriterOptions writer;
  // Checked before each block an input reads: once set, the merge gives up.
  const std::atomic<bool>* stop = nullptr;
};

struct TableMergeOutcome {
  // Written: the table is at the path. Empty: no version survived. Stopped:
  // the stop flag was set. Neither of the last two leaves a file.
  enum class Kind { Written, Empty, Stopped };
  Kind kind = Kind::Empty;
  // Written only: the file as SSTableWriter::finish gives it, and its key range.
  std::shared_ptr<SSTableLayout> layout;
  std::string first_key;
  std::string last_key;
  // The versions read from the inputs and written to the file (as far as
  // the merge came), for the store's counters.
  std::uint64_t entries_in = 0;
  std::uint64_t entries_out = 0;
  std::uint64_t deletions_out = 0;  // of entries_out, the deletion markers
};

// Writes the merge of `inputs` (any number, overlapping in any way, in any
// order) at `path`, which is the merge's own: a file already there is
// replaced, and removed when the merge writes none, stops or fails. The
// file is synced when Written; moving it into place is the caller's.
Result<TableMergeOutcome> merge_tables(std::span<const std::shared_ptr<const SSTableReader>> inputs,
                                       const std::filesystem::path& path, const TableMergeOptions& options,
                                       OlderElsewhere older_elsewhere);

}  // namespace quivel_core
