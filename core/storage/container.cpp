/*
 * Turns sections handed to the writer into one container file, and opens such a file for checked
 * access by section. The writer streams header, sections, index and footer in file order through
 * one buffer, keeping a running offset that becomes each index entry's position; finalizing then
 * syncs, closes and renames. The reader works backwards from the end of a mapping: header identity
 * first, then footer, then index. Both section calls of the reader go through the same lookup and
 * bounds check, so a damaged section surfaces when it is accessed, not when the file is opened.
 * Structural problems share one error value, while system errors are kept separately on the
 * writer.
 */
#include "core/storage/container.h"

#include <fcntl.h>
#include <snappy.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/binary_record.h"
#include "core/bytes.h"
#include "core/crc32.h"
#include "core/fs.h"
#include "core/saturating.h"
#include "core/storage/compression.h"
#include "core/try.h"

namespace quivel_core {

namespace {

// Seven 8-byte footer fields, 7 * 8 = 56. The checksum itself and the closing magic lie behind
// them and are not covered.
constexpr std::size_t kFooterChecksummedBytes = 56;
constexpr std::uint64_t kMaxSnappyLength = std::numeric_limits<std::uint32_t>::max();

// Indexing is unchecked, so the caller must make sure that pos + 4 does not pass the end of `b`.
std::array<std::uint8_t, 4> load_magic(std::string_view b, std::size_t pos) {
  std::array<std::uint8_t, 4> m{};
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(b[pos + i]);
  return m;
}

void put_magic(BinaryWriter& w, const std::array<std::uint8_t, 4>& m) {
  for (auto byte : m) w.u8(byte);
}

// Stands for more than a torn write: a malformed index, an unknown section id and a section
// reaching past the end of the file are reported with it too.
FormatError incomplete() { return FormatError::IncompleteWrite{}; }

// Writes all of `data`, retrying short writes and interruptions.
bool write_fully(int fd, std::string_view data) {
  // The view shrinks by what the kernel took: if 6 of 10 bytes are written, the next round offers
  // the last 4. On false, errno still belongs to the failed write, and write_to_file relies on
  // that.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::uint64_t unix_time_us() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // timestamp.
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// ---- Header, footer and index ----

std::string ContainerHeader::to_bytes() const {
  // Field order and widths are the file format and must match the offsets in from_bytes. The
  // fields take 4 + 6 + 2 + 4 + 8 + 8 = 32 bytes, and the zeros at the end fill the header up to
  // 64.
  BinaryWriter w(kContainerHeaderSize);
  put_magic(w, magic);
  w.u16(version.major);
  w.u16(version.minor);
  w.u16(version.patch);
  w.u8(checksum_algorithm);
  w.u8(compression_algorithm);
  w.u32(flags);
  w.u64(created_us);
  w.u64(modified_us);
  w.raw(std::string(32, '\0'));
  return w.take();
}

// Reads bytes 0 to 31 without a length check, so the caller has to pass at least that many. The 32
// padding bytes are not looked at.
ContainerHeader ContainerHeader::from_bytes(std::string_view b) {
  ContainerHeader h;
  h.magic = load_magic(b, 0);
  h.version = FileVersion{load_u16(b, 4), load_u16(b, 6), load_u16(b, 8)};
  h.checksum_algorithm = static_cast<std::uint8_t>(b[10]);
  h.compression_algorithm = static_cast<std::uint8_t>(b[11]);
  h.flags = load_u32(b, 12);
  h.created_us = load_u64(b, 16);
  h.modified_us = load_u64(b, 24);
  return h;
}

std::string ContainerFooter::to_bytes() const {
  BinaryWriter w(kContainerFooterSize);
  w.u64(index_offset);
  w.u64(manifest_offset);
  w.u64(section_count);
  w.u64(total_entries);
  w.u64(total_sstable_bytes);
  w.u64(file_size);
  w.u64(last_sequence);
  // Computed over what the writer holds at this moment, the 56 bytes above. A field added below
  // this line would escape the checksum, and one added above it would shift the offsets that
  // from_bytes and open use.
  w.u32(crc32(w.data()));
  put_magic(w, magic);
  return w.take();
}

// Needs the full 64 bytes. Neither the checksum nor the magic is compared here; open does both.
ContainerFooter ContainerFooter::from_bytes(std::string_view b) {
  ContainerFooter f;
  f.index_offset = load_u64(b, 0);
  f.manifest_offset = load_u64(b, 8);
  f.section_count = load_u64(b, 16);
  f.total_entries = load_u64(b, 24);
  f.total_sstable_bytes = load_u64(b, 32);
  f.file_size = load_u64(b, 40);
  f.last_sequence = load_u64(b, 48);
  f.checksum = load_u32(b, 56);
  f.magic = load_magic(b, 60);
  return f;
}

FormatResult<SectionIndex> SectionIndex::from_bytes(std::string_view b) {
  if (b.size() < 4) return std::unexpected(incomplete());
  const std::uint64_t count = load_u32(b, 0);
  // The count comes from the file, so it is held against the bytes present before reserve
  // allocates for it: a count of 2 needs 80 bytes after the first 4. The product is computed in 64
  // bits, where a 32-bit count times 40 cannot overflow.
  if (b.size() - 4 < count * kSectionIndexEntrySize) return std::unexpected(incomplete());
  std::vector<SectionIndexEntry> entries;
  entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string_view e = b.substr(4 + i * kSectionIndexEntrySize, kSectionIndexEntrySize);
    SectionIndexEntry entry;
    entry.section_type = static_cast<std::uint8_t>(e[0]);
    entry.compression = static_cast<std::uint8_t>(e[1]);
    if (entry.section_type > kMaxSectionTypeCode) return std::unexpected(incomplete());
    // The LZ4 code passes although decompress_section rejects it. A container with such a section
    // therefore still opens, and only reading that section fails.
    if (entry.compression > kAlgorithmLz4) return std::unexpected(FormatError::UnsupportedCompression{entry.compression});
    // Bytes 2 to 3 and 36 to 39 of an entry are reserved. A nonzero value there rejects the whole
    // index, so giving them a meaning makes new files unreadable for this reader.
    if (load_u16(e, 2) != 0 || load_u32(e, 36) != 0) return std::unexpected(incomplete());
    entry.section_id = load_u32(e, 4);
    entry.offset = load_u64(e, 8);
    entry.stored_length = load_u64(e, 16);
    entry.uncompressed_length = load_u64(e, 24);
    entry.checksum = load_u32(e, 32);
    entries.push_back(entry);
  }
  return SectionIndex(std::move(entries));
}

std::string SectionIndex::to_bytes() const {
  BinaryWriter w(4 + entries_.size() * kSectionIndexEntrySize);
  w.u32(static_cast<std::uint32_t>(entries_.size()));
  for (const auto& e : entries_) {
    w.u8(e.section_type);
    w.u8(e.compression);
    w.u16(0);
    w.u32(e.section_id);
    w.u64(e.offset);
    w.u64(e.stored_length);
    w.u64(e.uncompressed_length);
    w.u32(e.checksum);
    w.u32(0);
  }
  return w.take();
}

// The result points into the entry vector, so a later push_back can invalidate it. The scan is
// linear and does not assume that ids equal positions, since an index read from a file may hold
// other ids.
const SectionIndexEntry* SectionIndex::find(std::uint32_t section_id) const {
  for (const auto& e : entries_) {
    if (e.section_id == section_id) return &e;
  }
  return nullptr;
}

// ---- Decompression ----

FormatResult<std::string> decompress_section(std::string_view bytes, std::uint8_t compression) {
  switch (compression) {
    case kAlgorithmNone:
      return std::string(bytes);
    case kAlgorithmSnappy: {
      const auto failed = std::unexpected(FormatError::DecompressionFailed{kAlgorithmSnappy});
      std::size_t length = 0;
      // Raw Snappy data starts with its uncompressed length, which is only a claim by the input
      // until the buffer has been validated.
      if (!snappy::GetUncompressedLength(bytes.data(), bytes.size(), &length)) return failed;
      if (length > kMaxSnappyLength) return failed;
      // Validating first keeps a damaged length claim from allocating its buffer.
      if (!snappy::IsValidCompressedBuffer(bytes.data(), bytes.size())) return failed;
      std::string out(length, '\0');
      if (!snappy::RawUncompress(bytes.data(), bytes.size(), out.data())) return failed;
      return out;
    }
    case kAlgorithmZstd:
      return ZstdCompressor(1).decompress(bytes, 0);
    default:
      return std::unexpected(FormatError::UnsupportedCompression{compression});
  }
}

// ---- Writer ----

QuivelFileWriter::QuivelFileWriter(int fd, std::filesystem::path final_path, std::filesystem::path temp_path,
                                   ContainerHeader header)
    : fd_(fd), final_path_(std::move(final_path)), temp_path_(std::move(temp_path)), header_(header) {
  buffer_.reserve(kContainerWriteBufferSize);
}

// Taking the descriptor and leaving -1 behind makes sure that just one of the two objects closes
// it. The moved-from writer then fails in write instead of touching the file.
QuivelFileWriter::QuivelFileWriter(QuivelFileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      final_path_(std::move(other.final_path_)),
      temp_path_(std::move(other.temp_path_)),
      buffer_(std::move(other.buffer_)),
      header_(other.header_),
      index_(std::move(other.index_)),
      ranges_(std::move(other.ranges_)),
      offset_(other.offset_),
      total_entries_(other.total_entries_),
      total_sstable_bytes_(other.total_sstable_bytes_),
      last_sequence_(other.last_sequence_),
      io_failure_(std::move(other.io_failure_)) {}

QuivelFileWriter::~QuivelFileWriter() {
  // Nothing is flushed here: bytes still in the buffer are dropped when a writer is destroyed
  // without finalize. After finalize has closed the file, fd_ is -1 and this does nothing.
  if (fd_ >= 0) ::close(fd_);
}

Result<QuivelFileWriter> QuivelFileWriter::create(const std::filesystem::path& final_path,
                                                  const std::filesystem::path& temp_path) {
  return create(final_path, temp_path, unix_time_us());
}

Result<QuivelFileWriter> QuivelFileWriter::create(const std::filesystem::path& final_path,
                                                  const std::filesystem::path& temp_path, std::uint64_t created_us) {
  // Truncating discards what an earlier unfinished attempt left under the same temporary name.
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(io_error_from_errno(temp_path));
  ContainerHeader header;
  header.created_us = created_us;
  header.modified_us = created_us;
  QuivelFileWriter writer(fd, final_path, temp_path, header);
  // The header goes into the buffer directly, without advancing offset_, because offset_ already
  // starts at 64.
  writer.buffer_ = header.to_bytes();
  return writer;
}

bool QuivelFileWriter::flush_buffer() {
  if (buffer_.empty()) return true;
  bool ok = write_to_file(buffer_);
  buffer_.clear();
  return ok;
}

bool QuivelFileWriter::write_to_file(std::string_view bytes) {
  if (write_fully(fd_, bytes)) return true;
  // errno has to be read before another call can overwrite it. The record is needed because
  // callers otherwise see only a bool or IncompleteWrite.
  io_failure_ = io_error_from_errno(temp_path_);
  return false;
}

bool QuivelFileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return false;
  if (buffer_.size() + bytes.size() <= kContainerWriteBufferSize) {
    buffer_.append(bytes);
    return true;
  }
  // What is already buffered must reach the file before the new bytes, or sections would land out
  // of order. With 8000 bytes waiting and 300 arriving, 8300 exceeds 8192, so the 8000 are written
  // out and the 300 start a new buffer.
  if (!flush_buffer()) return false;
  // Large writes bypass the buffer rather than being copied through it.
  if (bytes.size() >= kContainerWriteBufferSize) return write_to_file(bytes);
  buffer_.append(bytes);
  return true;
}

FormatResult<std::uint32_t> QuivelFileWriter::add_section_with_compression_and_range(
    SectionType type, std::string_view data, const std::optional<std::pair<std::string, std::string>>& range) {
  if (header_.checksum_algorithm != kChecksumCrc32) {
    return std::unexpected(FormatError::UnsupportedChecksum{kChecksumUnsupported});
  }
  const std::uint32_t checksum = crc32(data);
  // The id is the number of sections added so far, so ids run 0, 1, 2 and match index positions.
  // It is used up only once the entry is pushed, after a successful write.
  const auto id = static_cast<std::uint32_t>(index_.entries().size());
  if (!write(data)) return std::unexpected(incomplete());
  SectionIndexEntry entry;
  entry.section_type = static_cast<std::uint8_t>(type);
  entry.compression = kAlgorithmNone;
  entry.section_id = id;
  // Must be taken before offset_ advances. The first section starts at 64; if it has 100 bytes,
  // the second starts at 164.
  entry.offset = offset_;
  entry.stored_length = data.size();
  entry.uncompressed_length = data.size();
  entry.checksum = checksum;
  index_.push_back(entry);
  offset_ = saturating_add(offset_, data.size());
  if (range) {
    // Strictly below: an equal start and end is refused as well. The entry is already in the index
    // at this point, so the failure does not free the id.
    if (!(range->first < range->second)) {
      return std::unexpected(FormatError::InvalidKeyRange{range->first, range->second});
    }
    ranges_.push_back(KeyRange{range->first, range->second, type, id});
  }
  return id;
}

FormatResult<void> QuivelFileWriter::finalize() && {
  const std::string index_bytes = index_.to_bytes();
  ContainerFooter footer;
  // Captured before the index is written, since that moves offset_ on. With a single 100-byte
  // SSTable the index starts at 164 and takes 4 + 40 bytes, the footer starts at 208 and file_size
  // becomes 272.
  footer.index_offset = offset_;
  if (!write(index_bytes)) return std::unexpected(incomplete());
  offset_ = saturating_add(offset_, index_bytes.size());
  for (const auto& e : index_.entries()) {
    if (e.section_type == static_cast<std::uint8_t>(SectionType::LsmManifest)) {
      // Zero can mean "not set yet" because real sections start at 64 or later. With several
      // manifests the first one added is recorded.
      if (footer.manifest_offset == 0) footer.manifest_offset = e.offset;
    } else {
      ++footer.section_count;
    }
  }
  footer.total_entries = total_entries_;
  footer.total_sstable_bytes = total_sstable_bytes_;
  footer.file_size = saturating_add(offset_, kContainerFooterSize);
  footer.last_sequence = last_sequence_;
  if (!write(footer.to_bytes()) || !flush_buffer()) return std::unexpected(incomplete());
  // The sync has to come before the rename; otherwise a crash could leave the final name on a file
  // whose contents never reached the disk.
  if (auto synced = sync_all(fd_); !synced) {
    io_failure_ = naming_path(std::move(synced).error(), temp_path_);
    return std::unexpected(incomplete());
  }
  // Giving up the descriptor before closing keeps the destructor from closing the same number
  // again, even when close reports an error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    io_failure_ = io_error_from_errno(temp_path_);
    return std::unexpected(incomplete());
  }
  // Replaces an existing file at the final path in one step. This works only within one file
  // system, so both paths must lie on the same one.
  if (::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    io_failure_ = io_error_from_errno(final_path_);
    return std::unexpected(incomplete());
  }
  return {};
}

// ---- Mapping ----

Result<ReadOnlyMapping> ReadOnlyMapping::map(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_from_errno(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Built before close, which may change errno.
    auto e = io_error_from_errno(path);
    ::close(fd);
    return fail(std::move(e));
  }
  ReadOnlyMapping m;
  // mmap refuses a length of zero, so an empty file succeeds with an empty view, and open then
  // rejects it as too short.
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      auto e = io_error_from_errno(path);
      ::close(fd);
      return fail(std::move(e));
    }
    m.data_ = p;
    m.size_ = static_cast<std::size_t>(st.st_size);
  }
  // The mapping keeps the file alive on its own.
  ::close(fd);
  return m;
}

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& other) noexcept {
  // Without this check, assigning an object to itself would unmap its own memory.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ReadOnlyMapping::~ReadOnlyMapping() { release(); }

// Clearing both fields makes a second call harmless, which matters because both move assignment
// and the destructor come through here.
void ReadOnlyMapping::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// ---- Reader ----

QuivelFileReader::QuivelFileReader(ReadOnlyMapping mapping, ContainerHeader header, ContainerFooter footer,
                                   SectionIndex index)
    : mapping_(std::move(mapping)), header_(header), footer_(footer), index_(std::move(index)) {}

Result<QuivelFileReader> QuivelFileReader::open(const std::filesystem::path& path) {
  QUIVEL_TRY_ASSIGN(auto mapping, ReadOnlyMapping::map(path));
  const std::string_view file = mapping.bytes();
  if (file.size() < kContainerHeaderSize) return fail(container_format_error(incomplete()));

  // The header's identity comes before everything else: a newer format may
  // lay out its footer and index differently, and must be reported as newer
  // rather than as damaged.
  const ContainerHeader header = ContainerHeader::from_bytes(file.substr(0, kContainerHeaderSize));
  if (header.magic != kContainerMagic) return fail(container_format_error(FormatError::InvalidMagic{header.magic}));
  if (header.version > kCurrentFileVersion) {
    return fail(container_format_error(FormatError::IncompatibleVersion{header.version, kCurrentFileVersion}));
  }

  // The size check above guarantees at least 64 bytes, so neither subtraction here can wrap. A
  // file cut short normally fails on this magic and is reported as incomplete, while a damaged
  // footer behind an intact magic gives a checksum mismatch.
  if (load_magic(file, file.size() - 4) != kContainerFooterMagic) return fail(container_format_error(incomplete()));
  const std::size_t footer_start = file.size() - kContainerFooterSize;
  const ContainerFooter footer = ContainerFooter::from_bytes(file.substr(footer_start));
  const std::uint32_t computed = crc32(file.substr(footer_start, kFooterChecksummedBytes));
  if (computed != footer.checksum) {
    return fail(container_format_error(FormatError::ChecksumMismatch{footer.checksum, computed}));
  }

  // The index must lie between the sections and the footer.
  if (footer_start < 4 || footer.index_offset > footer_start - 4) return fail(container_format_error(incomplete()));
  const std::string_view index_bytes = file.substr(footer.index_offset, footer_start - footer.index_offset);
  auto index = SectionIndex::from_bytes(index_bytes);
  if (!index) return fail(container_format_error(index.error()));

  // Code 1 is let through, so the header and index of such a container can be inspected; locate
  // then refuses access to its sections.
  if (header.checksum_algorithm > kChecksumUnsupported) {
    return fail(container_format_error(FormatError::UnsupportedChecksum{header.checksum_algorithm}));
  }
  if (header.compression_algorithm > kAlgorithmLz4) {
    return fail(container_format_error(FormatError::UnsupportedCompression{header.compression_algorithm}));
  }
  // Moving the mapping hands over the pointer without remapping.
  return QuivelFileReader(std::move(mapping), header, footer, std::move(*index));
}

FormatResult<std::pair<const SectionIndexEntry*, std::string_view>> QuivelFileReader::locate(
    std::uint32_t section_id) const {
  const SectionIndexEntry* entry = index_.find(section_id);
  if (entry == nullptr) return std::unexpected(incomplete());
  const std::string_view file = mapping_.bytes();
  // Tested by subtraction first because the sum could wrap: an offset of 2^64 - 10 with a length
  // of 20 would add up to 10 and look as if it were inside the file.
  if (entry->offset > std::numeric_limits<std::uint64_t>::max() - entry->stored_length ||
      entry->offset + entry->stored_length > file.size()) {
    return std::unexpected(incomplete());
  }
  if (header_.checksum_algorithm == kChecksumUnsupported) {
    return std::unexpected(FormatError::UnsupportedChecksum{kChecksumUnsupported});
  }
  // Both parts borrow from this reader: the entry from index_, the bytes from the mapping. Neither
  // may outlive it.
  return std::pair{entry, file.substr(entry->offset, entry->stored_length)};
}

// Hashes the stored bytes in place and does not decompress them, so a section that passes here can
// still fail in read_section on decoding or on its uncompressed length.
FormatResult<void> QuivelFileReader::validate_section(std::uint32_t section_id) const {
  auto located = locate(section_id);
  if (!located) return std::unexpected(located.error());
  const auto [entry, stored] = *located;
  const std::uint32_t computed = crc32(stored);
  if (computed != entry->checksum) return std::unexpected(FormatError::ChecksumMismatch{entry->checksum, computed});
  return {};
}

FormatResult<std::string> QuivelFileReader::read_section(std::uint32_t section_id) const {
  auto located = locate(section_id);
  if (!located) return std::unexpected(located.error());
  const auto [entry, stored] = *located;
  // Checked on a private copy, so the bytes returned are the bytes checked
  // even if the mapped file changes meanwhile.
  std::string copy(stored);
  const std::uint32_t computed = crc32(copy);
  // The checksum covers the stored form, so it is compared before decompression and damaged bytes
  // do not reach the decoder.
  if (computed != entry->checksum) return std::unexpected(FormatError::ChecksumMismatch{entry->checksum, computed});
  std::string out;
  if (entry->compression == kAlgorithmNone) {
    out = std::move(copy);
  } else {
    auto decoded = decompress_section(copy, entry->compression);
    if (!decoded) return std::unexpected(decoded.error());
    out = std::move(*decoded);
  }
  // Applies to both branches: the index states the length separately, and a decoder can succeed
  // with a different one.
  if (out.size() != entry->uncompressed_length) return std::unexpected(incomplete());
  return out;
}

}  // namespace quivel_core
