#include "core/lsm/table_merge.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/lsm/sstable_format.h"
#include "core/try.h"

namespace quivel_core {

namespace fs = std::filesystem;

namespace {

bool stop_set(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// One input read entry by entry, a block at a time, past the pool. Its
// entry points into its own buffers, so a cursor stays where it was made
// and its entry is used up before it moves on.
class InputCursor {
 public:
  enum class Step { Entry, End, Stopped };

  explicit InputCursor(const SSTableReader& reader) : reader_(reader) {}
  InputCursor(const InputCursor&) = delete;
  InputCursor& operator=(const InputCursor&) = delete;

  // To the next entry, reading the next block once this one is done.
  Result<Step> next(const std::atomic<bool>* stop) {
    long_.reset();
    for (;;) {
      QUIVEL_TRY_ASSIGN(const bool more, decoder_.next(entry_));
      if (more) return Step::Entry;
      if (next_block_ == reader_.index().size()) return Step::End;
      if (stop_set(stop)) return Step::Stopped;
      // A long value stays in its table until the writer copies it over,
      // if the merge keeps it at all.
      QUIVEL_TRY_ASSIGN(long_, reader_.read_long_entry(next_block_));
      if (long_) {
        ++next_block_;
        entry_ = long_->view();
        return Step::Entry;
      }
      QUIVEL_TRY(reader_.read_block_uncached(next_block_, block_));
      ++next_block_;
      QUIVEL_TRY_ASSIGN(const std::string_view entries, reader_.block_entries(block_, scratch_));
      decoder_ = SSTableEntryDecoder(entries);
    }
  }

  const SSTableEntryView& entry() const { return entry_; }
  const fs::path& path() const { return reader_.path(); }

  // Adds the entry to `writer`, a long value copied from its table.
  Result<void> add_to(SSTableWriter& writer) const {
    if (!long_) return writer.add(entry_);
    return writer.add_pieces(entry_.key, long_->value_size, entry_.seq, entry_.op_index,
                             [&](const SSTableWriter::BlockPieceSink& put) -> Result<void> {
                               return naming_path(reader_.stream_long_value(*long_, put), path());
                             });
  }

 private:
  const SSTableReader& reader_;
  std::size_t next_block_ = 0;
  std::string block_;    // the current block as stored
  std::string scratch_;  // its entries, when they are stored compressed
  SSTableEntryDecoder decoder_{std::string_view()};
  SSTableEntryView entry_;
  std::optional<SSTableReader::LongEntry> long_;  // the entry, when it is one
};

// The order of the merged stream: keys ascending, then newest first. Of two
// cursors at the same version either may come first, since both hold it.
// As a heap's "less", so that the top is the cursor whose entry is next.
bool comes_after(const InputCursor* a, const InputCursor* b) {
  const SSTableEntryView& x = a->entry();
  const SSTableEntryView& y = b->entry();
  if (const int c = x.key.compare(y.key); c != 0) return c > 0;
  if (x.seq != y.seq) return x.seq < y.seq;
  return x.op_index < y.op_index;
}

// What of one key's versions, met newest first, is written.
class VersionFilter {
 public:
  VersionFilter(std::uint64_t keep_from, OlderElsewhere older_elsewhere)
      : keep_from_(keep_from), older_elsewhere_(older_elsewhere) {}

  // Whether `e` is written; `first_of_key` tells whether it is the first
  // version of its key that is.
  bool keeps(const SSTableEntryView& e, bool& first_of_key) {
    if (!started_ || e.key != key_) {
      key_.assign(e.key);
      started_ = true;
      floor_met_ = false;
      written_seq_.reset();
    }
    if (floor_met_) return false;
    // The same version from another input, or a lower operation index at a
    // sequence written: no reader sees either.
    if (written_seq_ == e.seq) return false;
    if (e.seq <= keep_from_) {
      // What every reader sees; a deletion over nothing hides nothing.
      floor_met_ = true;
      if (!e.value && !older_elsewhere_(e.key, e.seq)) return false;
    }
    first_of_key = !written_seq_.has_value();
    written_seq_ = e.seq;
    return true;
  }

 private:
  const std::uint64_t keep_from_;
  OlderElsewhere older_elsewhere_;
  std::string key_;
  bool started_ = false;
  bool floor_met_ = false;  // the newest version at or below keep_from is behind
  std::optional<std::uint64_t> written_seq_;  // of the key's last version written
};

// Removes whatever file lies at `path`: the merge's own, or one it was to
// replace. A directory there is none of the merge's and stays.
Result<void> remove_output(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::directory) return {};
  if (!fs::remove(path, ec) && ec) return fail(io_error_at(path, ec));
  return {};
}

// The merge up to its outcome; the caller removes the file when there is none.
Result<TableMergeOutcome> run_merge(std::span<const std::shared_ptr<const SSTableReader>> inputs,
                                    const fs::path& path, const TableMergeOptions& options,
                                    OlderElsewhere older_elsewhere, std::optional<SSTableWriter>& writer) {
  TableMergeOutcome out;
  const auto stopped = [&] {
    out.kind = TableMergeOutcome::Kind::Stopped;
    return out;
  };
  if (stop_set(options.stop)) return stopped();

  std::vector<std::unique_ptr<InputCursor>> cursors;
  cursors.reserve(inputs.size());
  std::vector<InputCursor*> heap;
  heap.reserve(inputs.size());
  for (const auto& input : inputs) {
    InputCursor& c = *cursors.emplace_back(std::make_unique<InputCursor>(*input));
    QUIVEL_TRY_ASSIGN(const InputCursor::Step step, naming_path(c.next(options.stop), c.path()));
    if (step == InputCursor::Step::Stopped) return stopped();
    if (step == InputCursor::Step::Entry) heap.push_back(&c);
  }
  std::make_heap(heap.begin(), heap.end(), comes_after);

  VersionFilter filter(options.keep_from, older_elsewhere);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), comes_after);
    InputCursor* c = heap.back();
    const SSTableEntryView& e = c->entry();
    ++out.entries_in;
    bool first_of_key = false;
    if (filter.keeps(e, first_of_key)) {
      if (!writer) {
        QUIVEL_TRY_ASSIGN(SSTableWriter created, naming_path(SSTableWriter::create(path, options.writer), path));
        writer.emplace(std::move(created));
      }
      QUIVEL_TRY(naming_path(c->add_to(*writer), path));
      if (first_of_key) {
        if (out.entries_out == 0) out.first_key.assign(e.key);
        out.last_key.assign(e.key);
      }
      ++out.entries_out;
      if (!e.value) ++out.deletions_out;
    }
    QUIVEL_TRY_ASSIGN(const InputCursor::Step step, naming_path(c->next(options.stop), c->path()));
    if (step == InputCursor::Step::Stopped) return stopped();
    if (step == InputCursor::Step::Entry) {
      std::push_heap(heap.begin(), heap.end(), comes_after);
    } else {
      heap.pop_back();
    }
  }

  if (!writer) return out;  // Empty
  QUIVEL_TRY_ASSIGN(out.layout, naming_path(writer->finish(), path));
  out.kind = TableMergeOutcome::Kind::Written;
  return out;
}

}  // namespace

Result<TableMergeOutcome> merge_tables(std::span<const std::shared_ptr<const SSTableReader>> inputs,
                                       const fs::path& path, const TableMergeOptions& options,
                                       OlderElsewhere older_elsewhere) {
  std::optional<SSTableWriter> writer;
  auto outcome = run_merge(inputs, path, options, older_elsewhere, writer);
  // The descriptor is closed before the file goes.
  writer.reset();
  if (outcome && outcome->kind == TableMergeOutcome::Kind::Written) return outcome;
  auto removed = remove_output(path);
  if (!outcome) return outcome;
  if (!removed) return fail(std::move(removed).error());
  return outcome;
}

}  // namespace quivel_core
