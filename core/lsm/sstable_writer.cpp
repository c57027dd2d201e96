/*
 * Turns entries that arrive in key order into one table file: header, data blocks, index, optional
 * bloom filter, footer. Both add and add_pieces pass an entry through admit, which checks order,
 * keeps the running bounds and closes the current block when the entry would outgrow it. The entry
 * is then either encoded into block_ or streamed out as a block of its own, and write_block
 * records both kinds in index_. Bytes go through a write buffer, while pos_ tracks the logical
 * file end that supplies the offsets. The finish call drains what is held, then replaces the
 * header in place, checksums the file and appends the footer, so it must come last.
 */
#include "core/lsm/sstable_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <system_error>

#include "core/binary_record.h"
#include "core/crc32.h"
#include "core/fs.h"
#include "core/internal_fault.h"
#include "core/kv/packed_value.h"
#include "core/lsm/sstable_reader.h"
#include "core/saturating.h"
#include "core/try.h"

namespace quivel_core {

namespace {

// Exclusive bound, held in 64 bits because 2^32 itself does not fit in 32. Sizes are tested with
// >=, so 4294967295 is the largest that passes and the later casts to uint32_t lose nothing.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;
constexpr std::size_t kWriteBufferSize = 1 << 20;
constexpr std::size_t kChecksumChunk = 65536;

std::unexpected<Error> invalid(std::string reason) { return fail(Error::InvalidFormat{std::move(reason)}); }

std::string le32(std::uint32_t v) {
  BinaryWriter w(4);
  w.u32(v);
  return w.take();
}

}  // namespace

// Takes ownership of fd: from here on the destructor or finish closes it.
SSTableWriter::SSTableWriter(std::filesystem::path path, int fd, std::unique_ptr<Compressor> compressor,
                             const SSTableWriterOptions& options)
    : path_(std::move(path)), fd_(fd), compressor_(std::move(compressor)), options_(options) {}

// The source's descriptor becomes -1, which its destructor skips. Without that, the moved-from
// writer would close the file under the new one. A member added to the class must be added here
// too, or a move silently resets it.
SSTableWriter::SSTableWriter(SSTableWriter&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      compressor_(std::move(o.compressor_)),
      options_(o.options_),
      pos_(o.pos_),
      out_buffer_(std::move(o.out_buffer_)),
      block_(std::move(o.block_)),
      block_entries_(o.block_entries_),
      block_first_key_(std::move(o.block_first_key_)),
      block_last_key_(std::move(o.block_last_key_)),
      index_(std::move(o.index_)),
      entry_count_(o.entry_count_),
      min_key_len_(o.min_key_len_),
      max_key_len_(o.max_key_len_),
      min_seq_(o.min_seq_),
      max_seq_(o.max_seq_),
      prev_key_(std::move(o.prev_key_)),
      prev_seq_(o.prev_seq_),
      prev_op_(o.prev_op_),
      bloom_hashes_(std::move(o.bloom_hashes_)),
      filling_(std::move(o.filling_)),
      distinct_seen_(o.distinct_seen_),
      closed_(o.closed_) {}

SSTableWriter::~SSTableWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SSTableWriter> SSTableWriter::create(const std::filesystem::path& path, const SSTableWriterOptions& options) {
  if (options.block_size < kMinBlockSize) return invalid("SSTable block_size too small");
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::Io{IoError::from_code(ec)});
  }
  // Opened for reading as well as writing because finish reads the file back through this
  // descriptor for the checksum. Truncation keeps bytes of a longer earlier file from remaining
  // past the new footer.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(io_error_from_errno());
  auto compressor = create_compressor(options.compression);
  // No writer owns the descriptor yet, so this path closes it by hand. The failure paths further
  // down leave that to the destructor of w.
  if (!compressor) {
    ::close(fd);
    return invalid(fmt::format("SSTable compression unavailable: {}", compressor.error().debug_string()));
  }
  SSTableWriter w(path, fd, std::move(*compressor), options);
  if (options.bloom_enabled && options.distinct_keys) {
    w.filling_ = BloomFilter::sized_for(*options.distinct_keys, options.bloom_false_positive_rate);
  }
  // The final header is written once the counts are known.
  std::string provisional(kSSTableHeaderSize, '\0');
  // Writing these bytes also moves pos_ past the header, so the first block's recorded offset is
  // already the right one. The version is stored low byte first.
  std::copy(kSSTableMagic.begin(), kSSTableMagic.end(), provisional.begin());
  provisional[4] = static_cast<char>(kSSTableVersion & 0xFF);
  provisional[5] = static_cast<char>(kSSTableVersion >> 8);
  auto r = w.write(provisional);
  if (!r) return fail(std::move(r.error()));
  return w;
}

// An absent value stays absent rather than becoming an empty string: the first is a deletion, the
// second a real value of length zero.
Result<void> SSTableWriter::add(const SSTableEntry& e) {
  std::optional<std::string_view> value;
  if (e.value) value = *e.value;
  return add(e.key, value, e.seq, e.op_index);
}

Result<void> SSTableWriter::add(const SSTableEntryView& e) { return add(e.key, e.value, e.seq, e.op_index); }

Result<void> SSTableWriter::add(std::string_view key, std::optional<std::string_view> value, std::uint64_t seq,
                                std::uint64_t op_index) {
  const std::uint64_t k = key.size();
  const std::uint64_t v = value ? value->size() : 0;
  QUIVEL_TRY(admit(key, v, seq, op_index));
  // An entry past the block size fills a block of its own, and once
  // admitted finds the block before it finished. Uncompressed, that block
  // is its header, key and value as they stand, written from where they
  // lie: a commit that goes in as a table (a load's change record is one
  // value the size of the load) would otherwise hold a second copy of its
  // largest value here.
  if (fills_a_block_alone(k, v)) {
    std::string head;
    encode_entry_header(head, k, value ? std::optional<std::uint64_t>(v) : std::nullopt, seq, op_index);
    const std::string_view parts[] = {head, key, value.value_or(std::string_view())};
    // Set after admit, which may have just written the previous block and zeroed the count, and
    // before write_block, which stores the count in the block's head. The shared buffer block_ is
    // not touched on this path.
    block_entries_ = 1;
    ++entry_count_;
    return write_block(parts, kEntryHeaderSize + k + v);
  }
  // Grown once to what the entry needs, not doubled towards it: an entry
  // past the block size fills a block of its own.
  const std::size_t needed = block_.size() + kEntryHeaderSize + k + v;
  if (needed > block_.capacity()) {
    // Reserving at least a full block's worth on the first entry spares the small entries that
    // follow from regrowing the buffer one by one.
    block_.reserve(std::max<std::size_t>(needed, options_.block_size + kBlockOverhead));
  }
  encode_entry(block_, key, value, seq, op_index);
  ++block_entries_;
  ++entry_count_;
  return {};
}

Result<void> SSTableWriter::add_packed(std::string_view key, const PackedValue& value, std::uint64_t seq,
                                       std::uint64_t op_index) {
  return add_pieces(key, value.size(), seq, op_index, [&](const BlockPieceSink& put) -> Result<void> {
    // The chunk callback returns nothing, so it cannot stop the read. The first failure is kept
    // here, and chunks that come after it are passed over instead of being written behind a gap.
    Result<void> written;
    value.read_chunks([&](std::string_view chunk) {
      if (written) written = put(chunk);
    });
    return written;
  });
}

Result<void> SSTableWriter::add_pieces(std::string_view key, std::uint64_t value_size, std::uint64_t seq,
                                       std::uint64_t op_index, ValuePieces value) {
  const std::uint64_t k = key.size();
  const std::uint64_t v = value_size;
  // Decided before admit is called, because the shared path goes through add, which admits the
  // entry itself. Admitting it twice would count it against itself in the order check.
  if (!fills_a_block_alone(k, v)) {
    // Compressed, or short enough to share a block: added as any other.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(v));
    QUIVEL_TRY(value([&](std::string_view piece) -> Result<void> {
      bytes.append(piece);
      return {};
    }));
    // The size was promised before the bytes were seen. The streaming path below has the matching
    // check in write_block, where the size has by then gone into the block's head.
    if (bytes.size() != v) internal_fault("SSTable value of an unforeseen size");
    return add(key, bytes, seq, op_index);
  }
  QUIVEL_TRY(admit(key, v, seq, op_index));
  std::string head;
  encode_entry_header(head, k, v, seq, op_index);
  block_entries_ = 1;
  ++entry_count_;
  const std::uint64_t size = kEntryHeaderSize + k + v;
  return write_block(size, size, [&](const BlockPieceSink& put) -> Result<void> {
    QUIVEL_TRY(put(head));
    QUIVEL_TRY(put(key));
    return value(put);
  });
}

// The comparison is strict: an entry that with its overheads comes to exactly block_size still
// goes through block_. With compression on the answer is no whatever the size, since the
// compressor needs the encoded block in one piece.
bool SSTableWriter::fills_a_block_alone(std::uint64_t key_size, std::uint64_t value_size) const {
  return compressor_->compression_type().kind == CompressionV2::Kind::None &&
         kEntryHeaderSize + key_size + value_size + kBlockOverhead > options_.block_size;
}

Result<void> SSTableWriter::admit(std::string_view key, std::uint64_t value_size, std::uint64_t seq,
                                  std::uint64_t op_index) {
  if (closed_) return invalid("SSTable writer already closed");
  // Versions of one key arrive next to each other, so comparing with the previous key is enough to
  // count distinct ones. For a at sequence 9, a at 7 and b at 3, distinct_seen_ ends at 2 while
  // entry_count_ ends at 3.
  const bool new_key = !prev_key_ || key != *prev_key_;
  if (prev_key_ && !sstable_entry_follows(*prev_key_, prev_seq_, prev_op_, key, seq, op_index)) {
    return invalid("SSTable entries must be appended in sorted order");
  }
  if (new_key) {
    // Assigned, not made anew: the key's buffer serves the next one.
    if (prev_key_) {
      prev_key_->assign(key);
    } else {
      prev_key_.emplace(key);
    }
    // The filter counts keys, not versions.
    ++distinct_seen_;
    if (filling_) {
      filling_->add(BloomFilter::hashes(key));
    } else if (options_.bloom_enabled) {
      bloom_hashes_.push_back(BloomFilter::hashes(key));
    }
  }
  prev_seq_ = seq;
  prev_op_ = op_index;

  const std::uint64_t k = key.size();
  const std::uint64_t v = value_size;
  // Must run before the block's first and last keys are updated below, since closing the block
  // moves those keys into its index entry. With a block size of 4096 and 4000 bytes already in
  // block_, a 100-byte value closes the block first. An empty block is not tested, so a single
  // entry may exceed the block size.
  if (block_entries_ > 0) {
    // Saturating sums keep an enormous length from wrapping round to a small total that would seem
    // to fit.
    std::uint64_t grown = saturating_add(saturating_add(saturating_add(k, v), kEntryHeaderSize + kBlockOverhead),
                                         block_.size());
    if (grown > options_.block_size) {
      auto r = finish_block();
      if (!r) return r;
    }
  }
  if (k >= kU32Limit) return invalid("SSTable key too large");
  if (v >= kU32Limit) return invalid("SSTable value too large");

  const auto klen = static_cast<std::uint32_t>(k);
  // The callers raise entry_count_ only after admit returns, so zero here means the first entry.
  // The bounds start at zero, and taking a plain minimum from there would leave them at zero for
  // good. Key lengths 5, 3, 8 give a minimum of 3 and a maximum of 8.
  if (entry_count_ == 0) {
    min_key_len_ = max_key_len_ = klen;
    min_seq_ = max_seq_ = seq;
  } else {
    min_key_len_ = std::min(min_key_len_, klen);
    max_key_len_ = std::max(max_key_len_, klen);
    min_seq_ = std::min(min_seq_, seq);
    max_seq_ = std::max(max_seq_, seq);
  }
  if (block_entries_ == 0) block_first_key_.assign(key);
  block_last_key_.assign(key);
  return {};
}

Result<void> SSTableWriter::finish_block() {
  if (block_entries_ == 0) return {};
  const std::string_view encoded = block_;
  // Declared outside the branch because payload is a view into it and is still read by
  // write_block.
  std::string compressed;
  std::string_view payload = encoded;
  if (compressor_->compression_type().kind != CompressionV2::Kind::None) {
    auto c = compressor_->compress(encoded);
    if (!c) return invalid(fmt::format("SSTable compression failed: {}", c.error().debug_string()));
    compressed = std::move(*c);
    payload = compressed;
  }
  // The size passed along is the one before compression, which goes into the block's head; the
  // stored size is summed from the payload. The buffer may be emptied only after this call, as an
  // uncompressed payload points straight into it.
  QUIVEL_TRY(write_block(std::span(&payload, 1), encoded.size()));
  // The next block is encoded into the same buffer, which a block of
  // ordinary size never outgrows. A buffer that large entries grew is kept
  // up to the write buffer's size, so that a run of them (the records of
  // a journal, say) does not take fresh pages for each; past that it is
  // given back.
  if (block_.capacity() > std::max<std::size_t>(kWriteBufferSize, 2 * options_.block_size + kBlockOverhead)) {
    // Swapping with a temporary releases the memory, where clear() would keep the capacity.
    std::string().swap(block_);
  } else {
    block_.clear();
  }
  return {};
}

Result<void> SSTableWriter::write_block(std::span<const std::string_view> parts, std::uint64_t encoded_size) {
  std::uint64_t payload_size = 0;
  for (std::string_view part : parts) payload_size += part.size();
  return write_block(payload_size, encoded_size, [&](const BlockPieceSink& put) -> Result<void> {
    for (std::string_view part : parts) QUIVEL_TRY(put(part));
    return {};
  });
}

// A block is its entry count and uncompressed size, then the payload, then a CRC over both. The
// CRC starts from the head and is extended piece by piece, so the payload need not be in memory at
// once.
Result<void> SSTableWriter::write_block(std::uint64_t payload_size, std::uint64_t encoded_size, ValuePieces pieces) {
  if (encoded_size >= kU32Limit) return invalid("SSTable block too large");
  const std::uint64_t total = payload_size + kBlockOverhead;
  if (total >= kU32Limit) return invalid("SSTable block size overflow");

  BinaryWriter head(kBlockHeaderSize);
  head.u32(block_entries_);
  head.u32(static_cast<std::uint32_t>(encoded_size));
  std::uint32_t crc = crc32(head.data());
  // Taken before the first write, which advances pos_; the index must point at the block's head.
  const std::uint64_t offset = pos_;
  QUIVEL_TRY(write(head.data()));
  std::uint64_t written = 0;
  QUIVEL_TRY(pieces([&](std::string_view piece) -> Result<void> {
    crc = crc32_update(crc, piece);
    written += piece.size();
    return write(piece);
  }));
  if (written != payload_size) internal_fault("SSTable block of an unforeseen size");
  QUIVEL_TRY(write(le32(crc)));
  index_.push_back(SSTableIndexEntry{std::move(block_first_key_), std::move(block_last_key_), offset,
                                     static_cast<std::uint32_t>(total)});
  // A moved-from string has an unspecified value, so both keys are cleared explicitly. The zeroed
  // count is what tells admit that the next entry opens a block.
  block_first_key_.clear();
  block_last_key_.clear();
  block_entries_ = 0;
  return {};
}

Result<void> SSTableWriter::write(std::string_view bytes) {
  pos_ += bytes.size();
  // Buffered bytes go out first to preserve file order. With 1000000 bytes held, a piece of 100000
  // passes the 1048576 limit: the buffer is flushed and the piece then buffered. A piece of
  // 2000000 is written directly after the flush.
  if (out_buffer_.size() + bytes.size() > kWriteBufferSize) {
    auto r = flush_buffer();
    if (!r) return r;
    if (bytes.size() > kWriteBufferSize) return write_all(fd_, bytes);
  }
  out_buffer_.append(bytes);
  return {};
}

Result<void> SSTableWriter::flush_buffer() {
  auto r = write_all(fd_, out_buffer_);
  out_buffer_.clear();
  return r;
}

Result<std::shared_ptr<SSTableLayout>> SSTableWriter::finish() {
  if (closed_) return invalid("SSTable writer already closed");
  closed_ = true;

  std::optional<BloomFilter> bloom;
  if (filling_) {
    if (distinct_seen_ != *options_.distinct_keys) internal_fault("SSTable writer told a wrong count of keys");
    bloom = std::move(filling_);
  } else if (options_.bloom_enabled) {
    bloom = BloomFilter::build(bloom_hashes_, options_.bloom_false_positive_rate);
    bloom_hashes_ = {};
  }
  // Writes the partly filled last block, and does nothing when no entries are pending. It must
  // precede the index, which needs that block's entry and starts where the block ends.
  auto r = finish_block();
  if (!r) return fail(std::move(r).error());

  SSTableFooter footer;
  footer.index_offset = pos_;
  const std::string index = encode_index(index_);
  if (index.size() >= kU32Limit) return invalid("SSTable index size overflow");
  footer.index_len = static_cast<std::uint32_t>(index.size());
  r = write(index);
  if (!r) return fail(std::move(r).error());

  if (bloom) {
    const std::string section = bloom->to_bytes();
    if (section.size() >= kU32Limit) return invalid("SSTable bloom size overflow");
    footer.bloom_offset = pos_;
    footer.bloom_len = static_cast<std::uint32_t>(section.size());
    r = write(section);
    if (!r) return fail(std::move(r).error());
  }
  // A small table may still lie entirely in the buffer, provisional header included. Flushing
  // after the final header was written would put the provisional one back over it, and the
  // checksum pass needs every byte in the file.
  r = flush_buffer();
  if (!r) return fail(std::move(r).error());

  const std::uint64_t footer_offset = pos_;
  SSTableHeader header;
  const auto compression_flag = static_cast<std::uint16_t>(compressor_->compression_type().kind);
  // The compression kind is placed from bit 1 upward, so a kind whose value is 2 contributes 4.
  header.flags = static_cast<std::uint16_t>((footer.bloom_len != 0 ? kSSTableFlagBloom : 0) | (compression_flag << 1));
  header.block_count = static_cast<std::uint32_t>(index_.size());
  header.entry_count = entry_count_;
  header.min_key_len = min_key_len_;
  header.max_key_len = max_key_len_;
  if (options_.compression.kind == CompressionV2::Kind::Zstd) {
    // The setting's level as given (clamped to a byte), not the compressor's.
    header.compression_param = static_cast<std::uint32_t>(std::clamp(options_.compression.level, 0, 255)) << 8;
  }
  r = pwrite_all(fd_, header.to_bytes(), 0);
  if (!r) return fail(std::move(r).error());

  // Checksum what is on disk, not what was meant to be written.
  std::string chunk(kChecksumChunk, '\0');
  std::uint32_t crc = 0;
  // Covers the final header and everything up to the footer, which holds the result and so cannot
  // be included. An offset of 150000 is read as 65536, 65536 and 18928 bytes.
  for (std::uint64_t off = 0; off < footer_offset;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChecksumChunk, footer_offset - off));
    r = pread_exact(fd_, chunk.data(), n, off);
    if (!r) return fail(std::move(r).error());
    crc = crc32_update(crc, std::string_view(chunk.data(), n));
    off += n;
  }
  footer.min_seq = min_seq_;
  footer.max_seq = max_seq_;
  footer.checksum = crc;
  r = pwrite_all(fd_, footer.to_bytes(), footer_offset);
  if (!r) return fail(std::move(r).error());
  r = sync_data(fd_);
  if (!r) return fail(std::move(r).error());
  // Given up before the close, so the destructor cannot close the same number again if close
  // reports an error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail(io_error_from_errno());

  auto layout = std::make_shared<SSTableLayout>();
  layout->path = path_;
  layout->file_size = footer_offset + kSSTableFooterSize;
  layout->header = header;
  layout->footer = footer;
  // The writer's parts are moved out only now, after the header has used the index size and the
  // compressor's kind.
  layout->index = std::move(index_);
  layout->bloom = std::move(bloom);
  // A reader decompresses by the kind alone, which the header names.
  layout->compressor = std::move(compressor_);
  return layout;
}

namespace {

// The entry type picks the matching add overload. The first failure returns early, and the
// writer's destructor then closes the descriptor. An empty span still reaches finish, which then
// writes no data block.
template <class Entry>
Result<std::shared_ptr<SSTableLayout>> write_entries(const std::filesystem::path& path, std::span<const Entry> entries,
                                                     const SSTableWriterOptions& options) {
  auto w = SSTableWriter::create(path, options);
  if (!w) return fail(std::move(w.error()));
  for (const Entry& e : entries) {
    auto r = w->add(e);
    if (!r) return fail(std::move(r).error());
  }
  return w->finish();
}

}  // namespace

Result<std::shared_ptr<SSTableLayout>> write_sstable(const std::filesystem::path& path,
                                                     std::span<const SSTableEntry> entries,
                                                     const SSTableWriterOptions& options) {
  return write_entries(path, entries, options);
}

Result<std::shared_ptr<SSTableLayout>> write_sstable(const std::filesystem::path& path,
                                                     std::span<const SSTableEntryView> entries,
                                                     const SSTableWriterOptions& options) {
  return write_entries(path, entries, options);
}

}  // namespace quivel_core
