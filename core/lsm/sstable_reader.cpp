/*
 * Opens an SSTable file, checks it in full and then answers point lookups, range scans and raw
 * block reads from it. Opening fills a shared layout from the header, footer, index and filter,
 * and then walks the blocks against it. Lookups choose blocks by binary search in the in-memory
 * index, take them from the buffer pool or the file, unpack them and walk their entries with a
 * decoder. A very long uncompressed block is handled in two steps instead, first its headers and
 * key, then its value in pieces. A layout checked once can be reopened with a size test alone.
 */
#include "core/lsm/sstable_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/fs.h"
#include "core/lsm/metrics.h"
#include "core/storage/compression.h"
#include "core/try.h"

namespace quivel_core {

namespace {

constexpr std::size_t kChecksumChunk = 65536;
// Open verifies consecutive blocks in reads of about this size.
constexpr std::uint64_t kVerifyBatch = 1 << 20;
// A long entry's value is read in pieces of this size.
constexpr std::size_t kLongPiece = std::size_t{1} << 20;

// The result converts to a failed Result of whatever value type the caller returns, so one helper
// serves them all.
std::unexpected<Error> invalid(std::string reason) { return fail(Error::InvalidFormat{std::move(reason)}); }

// Compares before adding, since unsigned addition wraps silently: for b = 10, an `a` above the
// maximum minus 10 is reported.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > std::numeric_limits<std::uint64_t>::max() - b; }

// The block's own checksum: its last 4 bytes over everything before them.
Result<void> check_block(std::string_view block) {
  // Keeps the subtraction below from wrapping on a block shorter than its checksum.
  if (block.size() < 8) return invalid("SSTable block too small");
  const std::size_t body = block.size() - 4;
  if (load_u32(block, body) != crc32(block.substr(0, body))) return fail(Error::ChecksumMismatch{});
  return {};
}

// The full length is allocated before a byte is read, so open bounds the index and filter lengths
// by the file size before it calls this.
Result<std::string> read_range(int fd, std::uint64_t offset, std::uint64_t len) {
  std::string out(static_cast<std::size_t>(len), '\0');
  auto r = pread_exact(fd, out.data(), out.size(), offset);
  if (!r) return fail(std::move(r.error()));
  return out;
}

}  // namespace

// Defined here because the header only forward-declares Compressor, and destroying the unique_ptr
// needs the complete type.
SSTableLayout::~SSTableLayout() = default;

SSTableEntryDecoder SSTableLayout::decoder_from(std::size_t block, std::string_view entries,
                                                std::string_view start) const {
  // With a first key of "m", a start of "c" decodes from the block's first entry, while a start of
  // "p" takes its position from the seek index.
  if (std::string_view(index[block].first_key) >= start) return SSTableEntryDecoder(entries);
  return SSTableEntryDecoder(entries, seeks.seek(block, entries, start));
}

bool SSTableLayout::may_hold(std::string_view key, std::pair<std::uint32_t, std::uint32_t> key_hashes,
                             std::uint64_t read_seq) const {
  // If even the smallest seq is above read_seq, nothing here is visible: min_seq 50 at read_seq 40
  // gives false. The empty test also guards front() and back() below.
  if (index.empty() || footer.min_seq > read_seq) return false;
  if (key < std::string_view(index.front().first_key) || key > std::string_view(index.back().last_key)) return false;
  // Without a filter, a key inside the range has to be assumed present. True therefore means
  // "perhaps", and only false settles the question.
  return !bloom || bloom->may_contain_hashed(key_hashes);
}

// Leaving -1 behind keeps the source's destructor from closing the descriptor that now belongs to
// this reader. The source also loses its layout, so its accessors must not be called afterwards.
SSTableReader::SSTableReader(SSTableReader&& o) noexcept : layout_(std::move(o.layout_)), fd_(std::exchange(o.fd_, -1)) {}

SSTableReader::~SSTableReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SSTableReader> SSTableReader::reopen(std::shared_ptr<const SSTableLayout> layout) {
  const int fd = ::open(layout->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_from_errno());
  // The reader takes the descriptor before fstat, so the failures below close it. `layout` is
  // moved from at this point, which is why the expected size is read through `r`.
  SSTableReader r(std::move(layout), fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_error_from_errno());
  if (static_cast<std::uint64_t>(st.st_size) != r.file_size()) {
    return invalid(fmt::format("SSTable file size changed from {} to {} bytes", r.file_size(), st.st_size));
  }
  return r;
}

Result<SSTableReader> SSTableReader::open(const std::filesystem::path& path) {
  // The reader sees the layout as const, while `l` is a mutable alias of the same object that open
  // fills step by step. The order matters: verify_blocks reads the index, filter, compressor,
  // header and footer through the reader.
  auto layout = std::make_shared<SSTableLayout>();
  SSTableLayout& l = *layout;
  l.path = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_from_errno());
  // Owns the descriptor from here on, so every failure below closes it.
  SSTableReader r(layout, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(io_error_from_errno());
  l.file_size = static_cast<std::uint64_t>(st.st_size);
  // Must come before the footer offset is computed, as that subtraction would wrap on a file
  // shorter than a footer.
  if (l.file_size < kSSTableMinFileSize) return invalid("SSTable file too small");

  auto header_bytes = read_range(fd, 0, kSSTableHeaderSize);
  if (!header_bytes) return fail(std::move(header_bytes.error()));
  auto header = SSTableHeader::from_bytes(*header_bytes);
  if (!header) return fail(std::move(header.error()));
  l.header = *header;

  const std::uint64_t footer_offset = l.file_size - kSSTableFooterSize;
  auto footer_bytes = read_range(fd, footer_offset, kSSTableFooterSize);
  if (!footer_bytes) return fail(std::move(footer_bytes.error()));
  auto footer = SSTableFooter::from_bytes(*footer_bytes);
  if (!footer) return fail(std::move(footer.error()));
  const SSTableFooter& f = l.footer = *footer;

  // The filter's presence is recorded twice, as a header flag and as a nonzero length. The steps
  // below go by the length alone, so the two have to agree first.
  if ((f.bloom_len != 0) != l.header.has_bloom()) {
    return invalid("SSTable bloom presence mismatch between header flag and footer size");
  }
  // A wrapped sum would give a small end that passes the bounds tests, so overflow is ruled out
  // before each end is computed.
  if (add_overflows(f.index_offset, f.index_len)) return invalid("SSTable index range overflow");
  const std::uint64_t index_end = f.index_offset + f.index_len;
  if (f.index_offset < kSSTableHeaderSize || index_end > footer_offset) {
    return invalid("SSTable index range is out of bounds");
  }
  if (add_overflows(f.bloom_offset, f.bloom_len)) return invalid("SSTable bloom range overflow");
  const std::uint64_t bloom_end = f.bloom_offset + f.bloom_len;
  if (f.bloom_len != 0) {
    if (f.bloom_offset < kSSTableHeaderSize || bloom_end > footer_offset) {
      return invalid("SSTable bloom range is out of bounds");
    }
    // Two half-open ranges overlap when each starts before the other ends: [100, 200) and [150,
    // 250) do, while [100, 200) and [200, 250) only touch.
    if (f.bloom_offset < index_end && f.index_offset < bloom_end) {
      return invalid("SSTable index and bloom ranges overlap");
    }
  }
  // The footer is the one part the checksum does not cover, so its ranges
  // must describe exactly the layout a writer produces: index, then the
  // filter if any, then the footer.
  const bool sections_fill = f.bloom_len != 0 ? index_end == f.bloom_offset && bloom_end == footer_offset
                                              : f.bloom_offset == 0 && index_end == footer_offset;
  // With the footer at 1000, an index of [600, 900) and a filter of [900, 1000) pass. Without a
  // filter the index must itself end at 1000 and bloom_offset must be 0.
  if (!sections_fill) return invalid("SSTable sections do not end at the footer");

  // The whole-file checksum is verified here once per reader; later block
  // reads check only their own checksum.
  {
    // One fixed buffer keeps memory use independent of the file size, and the running crc makes
    // the pieces count as one span. A span of 150000 bytes is read as 65536, 65536 and 18928.
    std::string chunk(kChecksumChunk, '\0');
    std::uint32_t crc = 0;
    for (std::uint64_t off = 0; off < footer_offset;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChecksumChunk, footer_offset - off));
      auto rd = pread_exact(fd, chunk.data(), n, off);
      if (!rd) return fail(std::move(rd.error()));
      crc = crc32_update(crc, std::string_view(chunk.data(), n));
      off += n;
    }
    if (crc != f.checksum) return fail(Error::ChecksumMismatch{});
  }

  // The compressor has to be in the layout before verify_blocks runs, because payload_of and
  // read_long_entry both ask it for its kind.
  auto compression = compression_from_flag(l.header.compression_flag(), l.header.compression_level());
  if (!compression) return fail(std::move(compression.error()));
  auto compressor = create_compressor(*compression);
  if (!compressor) {
    return invalid(fmt::format("SSTable compression unavailable: {}", compressor.error().debug_string()));
  }
  l.compressor = std::move(*compressor);

  // The index and the filter are decoded only after the checksum that covers them has matched.
  auto index_bytes = read_range(fd, f.index_offset, f.index_len);
  if (!index_bytes) return fail(std::move(index_bytes.error()));
  auto index = decode_index(*index_bytes);
  if (!index) return fail(std::move(index.error()));
  l.index = std::move(*index);

  if (f.bloom_len != 0) {
    auto bloom_bytes = read_range(fd, f.bloom_offset, f.bloom_len);
    if (!bloom_bytes) return fail(std::move(bloom_bytes.error()));
    auto bloom = BloomFilter::from_bytes(*bloom_bytes);
    if (!bloom) return fail(std::move(bloom.error()));
    l.bloom = std::move(*bloom);
  }

  auto verified = r.verify_blocks();
  if (!verified) return fail(std::move(verified.error()));
  return r;
}

// Rebuilds from the entries what the index, header and footer claim, then compares the two. Later
// lookups depend on what is established here: entries in order, true first and last keys for each
// block, and a filter that knows every stored key.
Result<void> SSTableReader::verify_blocks() const {
  if (layout_->index.size() != layout_->header.block_count) return invalid("SSTable block count mismatch");
  // Blocks lie back to back from the header to the index.
  std::uint64_t expected_offset = kSSTableHeaderSize;
  for (const auto& e : layout_->index) {
    // Each block must start where the one before ended, so a block at 4096 of length 500 is
    // followed by one at 4596. This rules out gaps and overlaps and lets the loop below fetch
    // neighbouring blocks with a single read.
    if (e.offset != expected_offset || e.length < kBlockOverhead) return invalid("SSTable blocks do not fill the file");
    expected_offset += e.length;
  }
  if (expected_offset != layout_->footer.index_offset) return invalid("SSTable blocks do not fill the file");

  std::uint64_t entries = 0;
  std::uint32_t min_key_len = 0, max_key_len = 0;
  std::uint64_t min_seq = 0, max_seq = 0;
  // A copy, not a view, because the order check reaches across batches and refilling `batch`
  // overwrites the earlier bytes. block_first and block_last can be views, as they are compared
  // while their block is still in memory.
  std::string prev_key;
  std::uint64_t prev_seq = 0, prev_op = 0;
  // Each entry in file order, of `block_first` to `block_last` the keys of
  // its block so far.
  std::string_view block_first, block_last;
  const auto check_entry = [&](const SSTableEntryView& v, std::uint32_t in_block) -> Result<void> {
    // The count, not an empty prev_key, tells whether there is an earlier entry, since the empty
    // key is a valid key.
    if (entries > 0 && !sstable_entry_follows(prev_key, prev_seq, prev_op, v.key, v.seq, v.op_index)) {
      return invalid("SSTable entries are out of order");
    }
    // A filter that denies a stored key would hide it from lookups. Versions of one key are
    // adjacent, so comparing with the previous key is enough to ask once per key.
    if (layout_->bloom && (entries == 0 || v.key != prev_key) && !layout_->bloom->may_contain(v.key)) {
      return invalid("SSTable bloom filter misses a key of the file");
    }
    const auto klen = static_cast<std::uint32_t>(v.key.size());
    // The first entry seeds the ranges, as a minimum started at 0 would stay there: key lengths 5,
    // 3 and 9 must give 3 and 9.
    if (entries == 0) {
      min_key_len = max_key_len = klen;
      min_seq = max_seq = v.seq;
    } else {
      min_key_len = std::min(min_key_len, klen);
      max_key_len = std::max(max_key_len, klen);
      min_seq = std::min(min_seq, v.seq);
      max_seq = std::max(max_seq, v.seq);
    }
    if (in_block == 0) block_first = v.key;
    block_last = v.key;
    // Comes after the filter check, which needs the old prev_key to notice a new key. Further
    // versions of the same key skip the copy.
    if (v.key != prev_key || entries == 0) prev_key.assign(v.key);
    prev_seq = v.seq;
    prev_op = v.op_index;
    ++entries;
    return {};
  };
  const auto check_block_keys = [&](const SSTableIndexEntry& ie, std::uint32_t in_block) -> Result<void> {
    // An empty block is refused before the comparison, since block_first and block_last would
    // still describe an earlier block.
    if (in_block == 0 || block_first != ie.first_key || block_last != ie.last_key) {
      return invalid("SSTable index keys do not match the blocks");
    }
    return {};
  };
  std::string batch;
  for (std::size_t first = 0; first < layout_->index.size();) {
    // A long value is streamed through its checksum, never held whole; the
    // checksum comes first, as a block's read whole.
    QUIVEL_TRY_ASSIGN(const std::optional<LongEntry> long_entry, read_long_entry(first));
    if (long_entry) {
      // The callback ignores the pieces, because only the checksum is wanted here and the entry
      // checks do not look at the value.
      QUIVEL_TRY(stream_long_value(*long_entry, [](std::string_view) -> Result<void> { return {}; }));
      QUIVEL_TRY(check_entry(long_entry->view(), 0));
      QUIVEL_TRY(check_block_keys(layout_->index[first], 1));
      ++first;
      continue;
    }
    std::size_t last = first;
    // The first block is taken whatever its length, so the loop moves forward even when one block
    // exceeds kVerifyBatch. More are added while the sum fits: of three 400 KiB blocks two are
    // batched, as 1200 KiB would pass the 1 MiB limit.
    std::uint64_t len = layout_->index[first].length;
    while (last + 1 < layout_->index.size() && len + layout_->index[last + 1].length <= kVerifyBatch) len += layout_->index[++last].length;
    batch.resize(static_cast<std::size_t>(len));
    auto rd = pread_exact(fd_, batch.data(), batch.size(), layout_->index[first].offset);
    if (!rd) return rd;
    for (std::size_t i = first; i <= last; ++i) {
      const SSTableIndexEntry& ie = layout_->index[i];
      // Index offsets count from the start of the file, so the batch's own offset is taken off: a
      // block at 10500 in a batch from 10000 begins at 500.
      const std::string_view block = std::string_view(batch).substr(ie.offset - layout_->index[first].offset, ie.length);
      auto ok = check_block(block);
      if (!ok) return ok;
      // Must stay alive through the loop and the key check after it, because decompressed entries
      // live inside it and the keys seen are views of them.
      auto payload = payload_of(block);
      if (!payload) return fail(std::move(payload.error()));
      SSTableEntryDecoder dec(payload->entries());
      SSTableEntryView v;
      std::uint32_t in_block = 0;
      for (;;) {
        auto more = dec.next(v);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        QUIVEL_TRY(check_entry(v, in_block));
        ++in_block;
      }
      if (in_block != payload->count) return invalid("SSTable entry count mismatch");
      QUIVEL_TRY(check_block_keys(ie, in_block));
    }
    first = last + 1;
  }
  // For a table without blocks all these totals stay 0, so the header and footer must hold zeros
  // too.
  if (entries != layout_->header.entry_count || min_key_len != layout_->header.min_key_len || max_key_len != layout_->header.max_key_len) {
    return invalid("SSTable header does not match the entries");
  }
  if (min_seq != layout_->footer.min_seq || max_seq != layout_->footer.max_seq) {
    return invalid("SSTable footer sequence range does not match the entries");
  }
  return {};
}

// Makes no checksum test; the block reads do that. For an uncompressed block the result views
// `block`, which must then outlive it.
Result<SSTableReader::Payload> SSTableReader::payload_of(std::string_view block) const {
  if (block.size() < kBlockOverhead) return invalid("SSTable block too small");
  Payload p;
  p.count = load_u32(block, 0);
  const std::uint32_t encoded_len = load_u32(block, 4);
  // The stored bytes lie between the block header and the trailing checksum, and kBlockOverhead
  // counts both. The size test above keeps this length from wrapping.
  const std::string_view stored = block.substr(kBlockHeaderSize, block.size() - kBlockOverhead);
  if (layout_->compressor->compression_type().kind == CompressionV2::Kind::None) {
    p.raw = stored;
    return p;
  }
  auto d = layout_->compressor->decompress(stored, encoded_len);
  if (!d) return invalid(fmt::format("SSTable decompression failed: {}", d.error().debug_string()));
  p.owned = std::move(*d);
  // A flag is kept instead of a view of `owned`, because moving a Payload can relocate a short
  // string's characters and leave such a view dangling. entries() makes the view when asked.
  p.is_owned = true;
  return p;
}

Result<DataBlockPtr> SSTableReader::read_block_cached(BufferPool& pool, LsmMetrics& metrics, std::uint64_t sstable_id,
                                                      std::size_t block) const {
  if (block >= layout_->index.size()) return invalid("SSTable index out of bounds");
  const SSTableIndexEntry& e = layout_->index[block];
  // A hit returns without a checksum test, as this method makes that test before it puts a block
  // in the pool. Blocks are keyed by file offset, not by their number in the index.
  if (DataBlockPtr hit = pool.get(BlockId{sstable_id, e.offset})) return hit;
  auto bytes = std::make_shared<std::string>(e.length, '\0');
  auto rd = pread_exact(fd_, bytes->data(), bytes->size(), e.offset);
  if (!rd) return fail(std::move(rd.error()));
  // Counted after the read and before the checksum test, so hits add nothing while a damaged block
  // still counts. Relaxed order is enough for a counter that guards no other data.
  metrics.sstable_read_bytes.fetch_add(e.length, std::memory_order_relaxed);
  auto ok = check_block(*bytes);
  if (!ok) return fail(std::move(ok.error()));
  DataBlockPtr shared = std::move(bytes);
  pool.put(sstable_id, e.offset, shared);
  return shared;
}

Result<void> SSTableReader::read_block_uncached(std::size_t block, std::string& out) const {
  if (block >= layout_->index.size()) return invalid("SSTable index out of bounds");
  const SSTableIndexEntry& e = layout_->index[block];
  // resize keeps the capacity, so a pass that reuses `out` stops allocating once it has met its
  // largest block. After a failure the contents of `out` must not be used.
  out.resize(e.length);
  auto rd = pread_exact(fd_, out.data(), out.size(), e.offset);
  if (!rd) return rd;
  return check_block(out);
}

// Reads just the two headers and the key, and carries the checksum over them in the result.
// Nothing returned is verified until stream_long_value has finished the checksum.
Result<std::optional<SSTableReader::LongEntry>> SSTableReader::read_long_entry(std::size_t block) const {
  if (block >= layout_->index.size()) return invalid("SSTable index out of bounds");
  const SSTableIndexEntry& e = layout_->index[block];
  // A compressed value has no byte range of its own in the file, so it cannot be streamed from an
  // offset.
  if (e.length < kLongBlockBytes || layout_->compressor->compression_type().kind != CompressionV2::Kind::None) {
    return std::nullopt;
  }
  std::string head(kBlockHeaderSize + kEntryHeaderSize, '\0');
  QUIVEL_TRY(pread_exact(fd_, head.data(), head.size(), e.offset));
  // Anything else, a damage included, is left to the whole block's read,
  // which names it as every other block's.
  const std::uint64_t key_size = load_u32(head, kBlockHeaderSize + 17);
  const std::uint64_t value_size = load_u32(head, kBlockHeaderSize + 21);
  // The sizes must account for the index's block length exactly: a 20-byte key and a 5000000-byte
  // value need 5000020 bytes beyond the fixed overheads. This also bounds the key's allocation by
  // the block length before any checksum has been compared.
  if (load_u32(head, 0) != 1 || head[kBlockHeaderSize] != 0 ||
      load_u32(head, 4) != kEntryHeaderSize + key_size + value_size ||
      e.length != kBlockOverhead + kEntryHeaderSize + key_size + value_size) {
    return std::nullopt;
  }
  LongEntry out;
  out.seq = load_u64(head, kBlockHeaderSize + 1);
  out.op_index = load_u64(head, kBlockHeaderSize + 9);
  out.key.resize(static_cast<std::size_t>(key_size));
  QUIVEL_TRY(pread_exact(fd_, out.key.data(), out.key.size(), e.offset + head.size()));
  out.value_offset = e.offset + head.size() + key_size;
  out.value_size = value_size;
  // The checksum runs in file order, headers, then key, then the value in stream_long_value, which
  // gives the same number as one pass over the block's body.
  out.crc = crc32_update(crc32(head), out.key);
  return out;
}

Result<void> SSTableReader::stream_long_value(const LongEntry& entry,
                                              absl::FunctionRef<Result<void>(std::string_view piece)> read) const {
  // The buffer is no larger than the value. A value of 4.5 MiB arrives as four pieces of 1 MiB and
  // one of half that.
  std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(kLongPiece, entry.value_size)), '\0');
  std::uint32_t crc = entry.crc;
  for (std::uint64_t done = 0; done < entry.value_size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), entry.value_size - done));
    QUIVEL_TRY(pread_exact(fd_, piece.data(), n, entry.value_offset + done));
    const std::string_view bytes(piece.data(), n);
    crc = crc32_update(crc, bytes);
    // The view lasts only for this call, since the next read overwrites the buffer. An error from
    // the callback ends the stream at once, before the checksum is compared.
    QUIVEL_TRY(read(bytes));
    done += n;
  }
  std::string stored(4, '\0');
  // The block's stored checksum follows directly after the value.
  QUIVEL_TRY(pread_exact(fd_, stored.data(), stored.size(), entry.value_offset + entry.value_size));
  if (load_u32(stored, 0) != crc) return fail(Error::ChecksumMismatch{});
  return {};
}

Result<std::vector<SSTableEntry>> SSTableReader::decode_block_entries(std::string_view block) const {
  auto payload = payload_of(block);
  if (!payload) return fail(std::move(payload.error()));
  std::vector<SSTableEntry> out;
  // The count is a number read from the block, so the reservation is capped by how many entry
  // headers the payload has room for; an inflated count cannot demand a huge allocation.
  out.reserve(std::min<std::size_t>(payload->count, payload->entries().size() / kEntryHeaderSize));
  SSTableEntryDecoder dec(payload->entries());
  SSTableEntryView v;
  for (;;) {
    auto more = dec.next(v);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    out.push_back(v.to_entry());
  }
  if (out.size() != payload->count) return invalid("SSTable entry count mismatch");
  return out;
}

Result<std::string_view> SSTableReader::block_entries(std::string_view block, std::string& scratch) const {
  auto payload = payload_of(block);
  if (!payload) return fail(std::move(payload.error()));
  // `raw` points into `block`, not into the local payload, so it survives this return.
  if (!payload->is_owned) return payload->raw;
  // Move first, then take the view, as the move may place the characters elsewhere. The view lasts
  // until `scratch` is next changed.
  scratch = std::move(payload->owned);
  return std::string_view(scratch);
}

Result<std::optional<SSTableEntry>> SSTableReader::get_cached(BufferPool& pool, LsmMetrics& metrics,
                                                              std::uint64_t sstable_id, std::string_view key,
                                                              std::uint64_t read_seq) const {
  // A fresh state names no block, so the search fetches its block and starts at its first entry.
  AscendingBlock none;
  return get_ascending(pool, metrics, sstable_id, key, read_seq, none);
}

Result<std::optional<SSTableEntry>> SSTableReader::get_ascending(BufferPool& pool, LsmMetrics& metrics,
                                                                 std::uint64_t sstable_id, std::string_view key,
                                                                 std::uint64_t read_seq, AscendingBlock& at) const {
  // Returning here leaves `at` untouched, so the next key can still go on from the block already
  // held.
  if (layout_->bloom && !layout_->bloom->may_contain(key)) return std::nullopt;
  // Finds the first block whose last key is not below `key`: with last keys "f", "m" and "t", key
  // "h" lands on the second.
  auto it = std::lower_bound(layout_->index.begin(), layout_->index.end(), key,
                             [](const SSTableIndexEntry& e, std::string_view k) { return e.last_key < k; });
  for (; it != layout_->index.end() && std::string_view(it->first_key) <= key; ++it) {
    if (key > std::string_view(it->last_key)) continue;
    // The versions of one key may run on into the next blocks.
    const auto block = static_cast<std::size_t>(it - layout_->index.begin());
    if (at.block != block) {
      // Cleared before the refill and set again only once both steps succeed. Otherwise a failed
      // read or unpacking would leave `at` naming a block whose bytes and entries do not belong
      // together.
      at.block = AscendingBlock::kNone;
      QUIVEL_TRY_ASSIGN(at.bytes, read_block_cached(pool, metrics, sstable_id, block));
      QUIVEL_TRY_ASSIGN(at.entries, block_entries(*at.bytes, at.scratch));
      at.block = block;
      at.pos = 0;
    }
    // The entries before `pos` hold keys below this one, or versions of
    // it the last search found too new at this read_seq: a search from the
    // block's start would pass them too.
    SSTableEntryDecoder dec(at.entries, at.pos);
    SSTableEntryView v;
    for (;;) {
      // Taken before decoding, so `pos` can be set to the entry that stopped the search. The next
      // key may be that very entry.
      const std::size_t here = dec.position();
      auto more = dec.next(v);
      if (!more) return fail(std::move(more.error()));
      // Leaves only this block: if the key's versions here were all too new, the outer loop looks
      // for older ones in the next block.
      if (!*more || v.key > key) {
        at.pos = here;
        break;
      }
      // Versions of a key are stored newest first, so the first one not above read_seq is the
      // answer: seqs 9, 7 and 4 at read_seq 8 give 7.
      if (v.key == key && v.seq <= read_seq) {
        at.pos = here;
        return v.to_entry();
      }
    }
  }
  return std::nullopt;
}

Result<std::vector<SSTableEntry>> SSTableReader::scan_range_cached(BufferPool& pool, LsmMetrics& metrics,
                                                                   std::uint64_t sstable_id, std::string_view start,
                                                                   std::string_view end,
                                                                   std::uint64_t read_seq) const {
  const bool bounded = !end.empty();
  std::vector<SSTableEntry> out;
  auto it = std::lower_bound(layout_->index.begin(), layout_->index.end(), start,
                             [](const SSTableIndexEntry& e, std::string_view k) { return e.last_key < k; });
  for (; it != layout_->index.end(); ++it) {
    // The end is exclusive, so a block starting exactly at `end` holds nothing wanted, and neither
    // do the later ones.
    if (bounded && std::string_view(it->first_key) >= end) break;
    // The shared pointer keeps the bytes alive while they are decoded, even if the pool drops the
    // block meanwhile.
    auto block = read_block_cached(pool, metrics, sstable_id, static_cast<std::size_t>(it - layout_->index.begin()));
    if (!block) return fail(std::move(block.error()));
    auto payload = payload_of(**block);
    if (!payload) return fail(std::move(payload.error()));
    SSTableEntryDecoder dec(payload->entries());
    SSTableEntryView v;
    for (;;) {
      auto more = dec.next(v);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      if (v.key < start) continue;
      if (bounded && v.key >= end) return out;
      // For one key with seqs 9, 7 and 4 at read_seq 8, this skips 9, then 7 is kept and 4 is
      // dropped as a repeat. The repeat test looks at `out`, so it also works when the versions
      // run across blocks.
      if (v.seq > read_seq) continue;
      // Only the newest visible version of a key; the empty key is a key like any other.
      if (!out.empty() && out.back().key == v.key) continue;
      out.push_back(v.to_entry());
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> SSTableReader::key_range() const {
  if (layout_->index.empty()) return std::nullopt;
  // The outer blocks are enough because open has checked that entries ascend through the file. The
  // keys are copied, so the result does not depend on the reader's lifetime.
  return std::pair{layout_->index.front().first_key, layout_->index.back().last_key};
}

}  // namespace quivel_core
