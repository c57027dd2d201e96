#pragma once

// The byte layout of an SSTable file, shared by its writer and its reader:
//   header (32 bytes) | data blocks | index | bloom filter (optional) | footer (48 bytes)
// All integers are little-endian; checksums are CRC-32 (IEEE). The footer's
// checksum covers every byte before the footer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/lsm/entry.h"

namespace quivel_core {

inline constexpr std::string_view kSSTableMagic = "QSST";
inline constexpr std::string_view kSSTableFooterMagic = "TSSQ";
inline constexpr std::uint16_t kSSTableVersion = 1;
inline constexpr std::size_t kSSTableHeaderSize = 32;
inline constexpr std::size_t kSSTableFooterSize = 48;
inline constexpr std::uint64_t kSSTableMinFileSize = 80;
inline constexpr std::uint16_t kSSTableFlagBloom = 1;
// A data block: u32 entry count, u32 encoded length, payload, u32 CRC-32.
inline constexpr std::size_t kBlockHeaderSize = 8;
inline constexpr std::size_t kBlockOverhead = kBlockHeaderSize + 4;
// An encoded entry: kind, seq, op_index, key length, value length; then the bytes.
inline constexpr std::size_t kEntryHeaderSize = 25;
inline constexpr std::uint64_t kMinBlockSize = 64;

// "{id}.sst", with the id in decimal: the only name the store gives a table.
std::string sstable_file_name(std::uint64_t id);
// The id a table file name stands for. Only the exact form the store
// writes counts ("8.sst"; not "+8.sst" or "08.sst"), so no other file of
// the directory is ever taken for a table, and one id has one file.
std::optional<std::uint64_t> sstable_id_of_file_name(std::string_view name);

// The fixed start of the file. The writer writes a provisional one first
// and rewrites it once the counts are known.
struct SSTableHeader {
  std::uint16_t version = kSSTableVersion;
  std::uint16_t flags = 0;  // bit 0: bloom filter; bits 1-2: compression flag
  std::uint32_t block_count = 0;
  std::uint64_t entry_count = 0;
  std::uint32_t min_key_len = 0;
  std::uint32_t max_key_len = 0;
  std::uint32_t compression_param = 0;  // zstd: the level in bits 8-15

  bool has_bloom() const { return (flags & kSSTableFlagBloom) != 0; }
  std::uint8_t compression_flag() const { return static_cast<std::uint8_t>((flags >> 1) & 3); }
  std::uint8_t compression_level() const { return static_cast<std::uint8_t>((compression_param >> 8) & 0xFF); }

  std::string to_bytes() const;
  // Checks the magic and the version.
  static Result<SSTableHeader> from_bytes(std::string_view bytes);

  friend bool operator==(const SSTableHeader&, const SSTableHeader&) = default;
};

// The fixed end of the file: where the sections are, the sequence range of
// the entries and the whole-file checksum.
struct SSTableFooter {
  std::uint64_t index_offset = 0;
  std::uint32_t index_len = 0;
  std::uint64_t bloom_offset = 0;  // 0 with no filter
  std::uint32_t bloom_len = 0;     // 0 with no filter
  std::uint64_t min_seq = 0;       // 0 with no entries
  std::uint64_t max_seq = 0;       // 0 with no entries
  std::uint32_t checksum = 0;      // CRC-32 of every byte before the footer

  std::string to_bytes() const;
  // Parses the last 48 bytes of a file and checks the trailing magic.
  static Result<SSTableFooter> from_bytes(std::string_view bytes);

  friend bool operator==(const SSTableFooter&, const SSTableFooter&) = default;
};

// The key range and place of one data block; the reader keeps all of them
// in memory so a lookup reads only the blocks that can hold its key.
struct SSTableIndexEntry {
  std::string first_key;
  std::string last_key;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // the whole block, header and checksum included

  friend bool operator==(const SSTableIndexEntry&, const SSTableIndexEntry&) = default;
};

std::string encode_index(std::span<const SSTableIndexEntry> entries);
Result<std::vector<SSTableIndexEntry>> decode_index(std::string_view bytes);

// One decoded entry, pointing into the decompressed block it came from.
struct SSTableEntryView {
  std::string_view key;
  std::optional<std::string_view> value;  // absent: a deletion
  std::uint64_t seq = 0;
  std::uint64_t op_index = 0;

  SSTableEntry to_entry() const;
};

// Appends one encoded entry. Lengths must fit in u32 (the writer checks).
void encode_entry(std::string& out, std::string_view key, std::optional<std::string_view> value, std::uint64_t seq,
                  std::uint64_t op_index);
// The entry's fixed header alone, which encode_entry puts before the key
// and value: a deletion has no value size.
void encode_entry_header(std::string& out, std::uint64_t key_size, std::optional<std::uint64_t> value_size,
                         std::uint64_t seq, std::uint64_t op_index);

// Walks the entries of a decompressed block payload without copying them.
class SSTableEntryDecoder {
 public:
  explicit SSTableEntryDecoder(std::string_view payload) : in_(payload) {}
  // From the entry that begins at `pos`.
  SSTableEntryDecoder(std::string_view payload, std::size_t pos) : in_(payload), pos_(pos) {}
  // True with `out` filled, false once the payload ends.
  Result<bool> next(SSTableEntryView& out);
  // Where the next entry begins.
  std::size_t position() const { return pos_; }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
};

// Whether an entry may follow the previous one in a file: a greater key, or
// an older version of the same key (smaller seq, then smaller op_index).
bool sstable_entry_follows(std::string_view prev_key, std::uint64_t prev_seq, std::uint64_t prev_op,
                           std::string_view key, std::uint64_t seq, std::uint64_t op_index);

// The sizes a filter gets for a key count and a target false-positive rate.
struct BloomSizing {
  std::uint64_t bits = 0;   // m, before rounding up to whole bytes
  std::uint64_t bytes = 0;  // the bit array's length
  std::uint32_t num_hashes = 0;
};

// The filter over the keys of one file: a key whose bits are not all set is
// not in the file, and a lookup for it reads no block. Double hashing over
// two CRC-32 values of the key.
struct BloomFilter {
  std::string bits;
  std::uint32_t num_hashes = 0;

  // (h, d): the CRC-32 of the key, and of the key followed by 0xA5 (never 0).
  static std::pair<std::uint32_t, std::uint32_t> hashes(std::string_view key);
  static BloomSizing sizing(std::uint64_t key_count, double false_positive_rate);
  // A filter over distinct keys given by their hashes; sized for one key when there are none.
  static BloomFilter build(std::span<const std::pair<std::uint32_t, std::uint32_t>> key_hashes,
                           double false_positive_rate);
  // The filter build makes for `key_count` keys, before any is added; add
  // each key once, in any order, for the filter build makes of them.
  static BloomFilter sized_for(std::uint64_t key_count, double false_positive_rate);
  void add(std::pair<std::uint32_t, std::uint32_t> key_hashes);

  // 8 x the byte length, computed in 32 bits as the file format defines it.
  std::uint32_t bit_count() const { return static_cast<std::uint32_t>(bits.size()) * 8u; }
  // False only when the key is certainly absent. A filter without bits
  // (found only in a damaged file) excludes nothing.
  bool may_contain(std::string_view key) const;
  // The same for a key given by its hashes, so one key is hashed once for
  // the filters of many files.
  bool may_contain_hashed(std::pair<std::uint32_t, std::uint32_t> key_hashes) const;

  std::string to_bytes() const;
  static Result<BloomFilter> from_bytes(std::string_view bytes);
};

// The largest bit array a filter gets, so its bit count fits in 32 bits.
inline constexpr std::uint64_t kMaxBloomBytes = (std::uint64_t{1} << 29) - 1;

}  // namespace quivel_core
