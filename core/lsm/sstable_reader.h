#pragma once

// Reads one SSTable file. Open verifies the whole file once; afterwards
// every block read checks only the block's own checksum, so a reader is
// opened once and shared by every point read, scan and cursor of its file.

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/lsm/block_seek.h"
#include "core/lsm/buffer_pool.h"
#include "core/lsm/empty_gaps.h"
#include "core/lsm/entry.h"
#include "core/lsm/sstable_format.h"

namespace quivel_core {

class Compressor;
struct LsmMetrics;

// What a checked SSTable file is: its fixed fields, index, bloom filter and
// compressor. Files never change once written, so the store keeps this
// for every table for as long as it is open: a key the filter rules out
// costs no file access, and a file whose descriptor was closed reopens
// without being checked again.
struct SSTableLayout {
  std::filesystem::path path;
  std::uint64_t file_size = 0;
  SSTableHeader header;
  SSTableFooter footer;
  std::vector<SSTableIndexEntry> index;
  std::optional<BloomFilter> bloom;
  std::unique_ptr<Compressor> compressor;
  // Where scans start inside the blocks they were opened in.
  BlockSeekIndex seeks;
  // What lookups of keys not stored have found free, for the next ones.
  mutable EmptyGaps empty_gaps;

  ~SSTableLayout();
  // A decoder over `entries`, those of block `block`, from the first entry
  // whose key is not below `start`: keys below it lie only in a block that
  // starts before it, which this searches; any other block is read whole.
  SSTableEntryDecoder decoder_from(std::size_t block, std::string_view entries, std::string_view start) const;
  // Whether the file may hold a version of `key` (whose filter hashes are
  // `key_hashes`) visible at `read_seq`, judged from memory alone.
  bool may_hold(std::string_view key, std::pair<std::uint32_t, std::uint32_t> key_hashes,
                std::uint64_t read_seq) const;
};

// One open SSTable file with its layout in memory.
//
// Thread safety: after open the reader is immutable, and every read of the
// file is positioned (pread), so no call moves a shared file offset. One
// reader may therefore serve any number of threads at once without a lock.
class SSTableReader {
 public:
  // Checks, in order: size, header, footer, the section ranges, the
  // whole-file checksum, the compression, the index and the filter, and
  // then that every block decodes and agrees with the index, the header and
  // the footer, so a damaged file is refused here rather than read as data.
  static Result<SSTableReader> open(const std::filesystem::path& path);
  // The file of a layout `open` checked before: only its size is checked
  // again. Block reads still check each block's own checksum.
  static Result<SSTableReader> reopen(std::shared_ptr<const SSTableLayout> layout);

  SSTableReader(SSTableReader&& other) noexcept;
  SSTableReader& operator=(SSTableReader&&) = delete;
  SSTableReader(const SSTableReader&) = delete;
  ~SSTableReader();

  // The newest version of `key` with seq <= read_seq (a deletion included).
  Result<std::optional<SSTableEntry>> get_cached(BufferPool& pool, LsmMetrics& metrics, std::uint64_t sstable_id,
                                                 std::string_view key, std::uint64_t read_seq) const;
  // What a reader of keys in ascending order keeps of the last block of a
  // table it searched: the next key that block holds is sought on from
  // where the last search stopped, the block neither asked of the pool
  // again nor decompressed again. A before-image walk of a large write set
  // asks every key of a stretch of blocks, many keys to a block.
  struct AscendingBlock {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t block = kNone;
    DataBlockPtr bytes;  // the block, which `entries` views when stored uncompressed
    std::string scratch;  // its entries decompressed, else
    std::string_view entries;
    std::size_t pos = 0;  // where the first entry the last search did not pass begins
  };
  // get_cached for a key at or after the last one asked through `at` of
  // this table at the same read_seq: the same answer, and the same failure.
  Result<std::optional<SSTableEntry>> get_ascending(BufferPool& pool, LsmMetrics& metrics, std::uint64_t sstable_id,
                                                    std::string_view key, std::uint64_t read_seq,
                                                    AscendingBlock& at) const;
  // For every key in [start, end) with a version visible at read_seq, its
  // newest visible version, in key order. An empty end means no upper bound.
  Result<std::vector<SSTableEntry>> scan_range_cached(BufferPool& pool, LsmMetrics& metrics, std::uint64_t sstable_id,
                                                      std::string_view start, std::string_view end,
                                                      std::uint64_t read_seq) const;
  // Block `block` as stored (header, payload, checksum), from the pool or the file.
  Result<DataBlockPtr> read_block_cached(BufferPool& pool, LsmMetrics& metrics, std::uint64_t sstable_id,
                                         std::size_t block) const;
  // The same read into `out`, whose buffer is kept, passing the pool by:
  // for a pass that reads each block once, such as a merge of tables, whose
  // blocks would only push out those that lookups share.
  Result<void> read_block_uncached(std::size_t block, std::string& out) const;
  // A block of one value too long to read whole: a load's change record,
  // which takes as many bytes as the load. A merge, or the open's check,
  // that read it whole would hold it all at once.
  struct LongEntry {
    std::string key;
    std::uint64_t seq = 0;
    std::uint64_t op_index = 0;
    std::uint64_t value_offset = 0;  // in the file
    std::uint64_t value_size = 0;
    std::uint32_t crc = 0;  // of the block up to its value
    // Its fields, the value left out: not a deletion.
    SSTableEntryView view() const { return {key, std::string_view(), seq, op_index}; }
  };
  // Blocks at least this long are read as a LongEntry where they can be.
  static constexpr std::uint64_t kLongBlockBytes = std::uint64_t{4} << 20;
  // Block `block` as a LongEntry, its value not read: none unless it is
  // that long, stored uncompressed, and holds one value; such a block is
  // read whole as any other.
  Result<std::optional<LongEntry>> read_long_entry(std::size_t block) const;
  // Hands the entry's value to `read` a piece at a time, then checks the
  // block's checksum over all it read: a damaged block fails after its
  // last piece, which the caller undoes.
  Result<void> stream_long_value(const LongEntry& entry,
                                 absl::FunctionRef<Result<void>(std::string_view piece)> read) const;
  // The entries of a block as stored, in stored order.
  Result<std::vector<SSTableEntry>> decode_block_entries(std::string_view block) const;
  // The encoded entries of a block, for an SSTableEntryDecoder: a view into
  // the block when it is stored uncompressed, else into `scratch`, which
  // receives them decompressed.
  Result<std::string_view> block_entries(std::string_view block, std::string& scratch) const;

  // (first key of the first block, last key of the last block); none without blocks.
  std::optional<std::pair<std::string, std::string>> key_range() const;

  const std::shared_ptr<const SSTableLayout>& layout() const { return layout_; }
  const std::filesystem::path& path() const { return layout_->path; }
  std::uint64_t file_size() const { return layout_->file_size; }
  const SSTableHeader& header() const { return layout_->header; }
  const SSTableFooter& footer() const { return layout_->footer; }
  const std::vector<SSTableIndexEntry>& index() const { return layout_->index; }
  const std::optional<BloomFilter>& bloom() const { return layout_->bloom; }
  const Compressor& compressor() const { return *layout_->compressor; }

 private:
  // A block's decompressed entries: a view into the block itself when it is
  // stored uncompressed, else into `owned`.
  struct Payload {
    std::string owned;
    std::string_view raw;
    bool is_owned = false;
    std::uint32_t count = 0;
    std::string_view entries() const { return is_owned ? std::string_view(owned) : raw; }
  };

  SSTableReader(std::shared_ptr<const SSTableLayout> layout, int fd) : layout_(std::move(layout)), fd_(fd) {}
  Result<Payload> payload_of(std::string_view block) const;
  // The checks of open that need the blocks' contents.
  Result<void> verify_blocks() const;

  std::shared_ptr<const SSTableLayout> layout_;
  int fd_ = -1;
};

}  // namespace quivel_core
