#pragma once

// The single-file container: one file holding a store's SSTables and its
// manifest as checksummed sections, so a whole database can be copied or
// shipped as one file. Layout: a 64-byte header, the sections in the order
// added, the section index (u32 count, then 40 bytes per section) and a
// 64-byte footer that locates the index. Integers are little-endian;
// checksums are CRC-32 (IEEE).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/storage/format.h"

namespace quivel_core {

inline constexpr std::size_t kContainerHeaderSize = 64;
inline constexpr std::size_t kContainerFooterSize = 64;
inline constexpr std::size_t kSectionIndexEntrySize = 40;
inline constexpr std::size_t kContainerWriteBufferSize = 8192;
inline constexpr std::array<std::uint8_t, 4> kContainerMagic = {'Q', 'V', 'R', 'F'};
inline constexpr std::array<std::uint8_t, 4> kContainerFooterMagic = {'F', 'R', 'V', 'Q'};

// Checksum algorithm codes of the header; only CRC-32 is implemented.
inline constexpr std::uint8_t kChecksumCrc32 = 0;
inline constexpr std::uint8_t kChecksumUnsupported = 1;
// The largest section type code the index accepts (only 0 and 1 are used).
inline constexpr std::uint8_t kMaxSectionTypeCode = 7;

// What a section holds; the value is the stored code.
enum class SectionType : std::uint8_t { LsmManifest = 0, SSTable = 1 };

// The fixed first 64 bytes: magic, version, algorithm codes and timestamps.
struct ContainerHeader {
  std::array<std::uint8_t, 4> magic = kContainerMagic;
  FileVersion version = kCurrentFileVersion;
  std::uint8_t checksum_algorithm = kChecksumCrc32;
  // Recorded for the file only; each section carries its own code.
  std::uint8_t compression_algorithm = 1;
  std::uint32_t flags = 0;
  std::uint64_t created_us = 0;  // microseconds since 1970-01-01
  std::uint64_t modified_us = 0;

  std::string to_bytes() const;
  // Reads the fields of the first 64 bytes without judging them; the reader's open does that.
  static ContainerHeader from_bytes(std::string_view bytes);

  friend bool operator==(const ContainerHeader&, const ContainerHeader&) = default;
};

// The last 64 bytes: where the index and the manifest are, totals, and a
// checksum over the first 56 bytes.
struct ContainerFooter {
  std::uint64_t index_offset = 0;
  std::uint64_t manifest_offset = 0;  // first section of type 0; 0 when there is none
  std::uint64_t section_count = 0;    // sections whose type is not 0
  std::uint64_t total_entries = 0;    // sum of the SSTables' entry counts, saturating
  std::uint64_t total_sstable_bytes = 0;
  std::uint64_t file_size = 0;
  std::uint64_t last_sequence = 0;
  std::uint32_t checksum = 0;  // as stored; to_bytes computes its own
  std::array<std::uint8_t, 4> magic = kContainerFooterMagic;

  // The 64 bytes with the checksum computed over the first 56.
  std::string to_bytes() const;
  static ContainerFooter from_bytes(std::string_view bytes);

  friend bool operator==(const ContainerFooter&, const ContainerFooter&) = default;
};

// One 40-byte index entry: where a section's bytes are and how to check them.
struct SectionIndexEntry {
  std::uint8_t section_type = 0;  // a code 0 to 7
  std::uint8_t compression = 0;   // of the stored bytes
  std::uint32_t section_id = 0;   // position in the order added
  std::uint64_t offset = 0;       // from the start of the file
  std::uint64_t stored_length = 0;
  std::uint64_t uncompressed_length = 0;
  std::uint32_t checksum = 0;  // CRC-32 of the stored bytes

  friend bool operator==(const SectionIndexEntry&, const SectionIndexEntry&) = default;
};

// The section index as stored before the footer; the reader finds sections through it.
class SectionIndex {
 public:
  SectionIndex() = default;
  explicit SectionIndex(std::vector<SectionIndexEntry> entries) : entries_(std::move(entries)) {}

  // Bytes beyond the count's entries are ignored.
  static FormatResult<SectionIndex> from_bytes(std::string_view bytes);
  // The count, then every entry with its reserved fields zero.
  std::string to_bytes() const;

  // The first entry with this id, in index order; null when none has it.
  const SectionIndexEntry* find(std::uint32_t section_id) const;
  const std::vector<SectionIndexEntry>& entries() const { return entries_; }
  void push_back(const SectionIndexEntry& entry) { entries_.push_back(entry); }

 private:
  std::vector<SectionIndexEntry> entries_;
};

// The uncompressed bytes of a section stored with `compression`: 0 none,
// 1 raw Snappy, 2 zstd frames; 3 (LZ4) and anything else is unsupported.
FormatResult<std::string> decompress_section(std::string_view bytes, std::uint8_t compression);

// Builds a container in a temporary file and renames it over the final
// path only once everything is written and synced, so a reader never sees
// a half-written container. Output goes through an 8 KiB buffer; only the
// section index stays in memory. Used from one thread; finalize consumes it.
class QuivelFileWriter {
 public:
  // A key range a section was added with; kept in memory only.
  struct KeyRange {
    std::string start;
    std::string end;
    SectionType type;
    std::uint32_t section_id;
  };

  // Creates or truncates `temp_path` (mode 0666 before the umask) and puts
  // the header, stamped with `created_us`, into the buffer. Io errors.
  static Result<QuivelFileWriter> create(const std::filesystem::path& final_path,
                                         const std::filesystem::path& temp_path, std::uint64_t created_us);
  // As above, stamped with the wall clock.
  static Result<QuivelFileWriter> create(const std::filesystem::path& final_path,
                                         const std::filesystem::path& temp_path);

  QuivelFileWriter(QuivelFileWriter&& other) noexcept;
  QuivelFileWriter& operator=(QuivelFileWriter&&) = delete;
  QuivelFileWriter(const QuivelFileWriter&) = delete;
  // Closes the file; an unfinished temporary file stays for the owner to remove.
  ~QuivelFileWriter();

  // Appends `data` as a section stored uncompressed and returns its id. A
  // range whose start is not below its end fails with InvalidKeyRange, and
  // the section stays added.
  FormatResult<std::uint32_t> add_section_with_compression_and_range(
      SectionType type, std::string_view data,
      const std::optional<std::pair<std::string, std::string>>& range = std::nullopt);

  // The footer values only the owner knows.
  void set_total_entries(std::uint64_t n) { total_entries_ = n; }
  void set_total_sstable_bytes(std::uint64_t n) { total_sstable_bytes_ = n; }
  void set_last_sequence(std::uint64_t n) { last_sequence_ = n; }

  // Writes the index and the footer, flushes, fsyncs and renames the
  // temporary file to the final path. Every failure is IncompleteWrite.
  FormatResult<void> finalize() &&;
  // The system's error behind the last IncompleteWrite of a write, the
  // sync, the close or the rename, naming the file it failed on; none when
  // nothing failed there. finalize leaves it readable.
  const std::optional<Error>& io_failure() const { return io_failure_; }

  const ContainerHeader& header() const { return header_; }
  const SectionIndex& index() const { return index_; }
  const std::vector<KeyRange>& key_ranges() const { return ranges_; }
  std::uint64_t current_offset() const { return offset_; }
  const std::filesystem::path& final_path() const { return final_path_; }
  const std::filesystem::path& temp_path() const { return temp_path_; }

 private:
  QuivelFileWriter(int fd, std::filesystem::path final_path, std::filesystem::path temp_path, ContainerHeader header);
  bool write(std::string_view bytes);
  bool flush_buffer();
  // Writes straight to the file, noting the system's error on failure.
  bool write_to_file(std::string_view bytes);

  int fd_ = -1;
  std::filesystem::path final_path_;
  std::filesystem::path temp_path_;
  std::string buffer_;
  ContainerHeader header_;
  SectionIndex index_;
  std::vector<KeyRange> ranges_;
  std::uint64_t offset_ = kContainerHeaderSize;
  std::uint64_t total_entries_ = 0;
  std::uint64_t total_sstable_bytes_ = 0;
  std::uint64_t last_sequence_ = 0;
  std::optional<Error> io_failure_;
};

// Section access shared by the readers of sectioned files.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Checks that the section exists, lies inside the file and matches its checksum.
  virtual FormatResult<void> validate_section(std::uint32_t section_id) const = 0;
  // The section's uncompressed bytes, after the checks of validate_section.
  virtual FormatResult<std::string> read_section(std::uint32_t section_id) const = 0;
};

// A whole file mapped read-only; unmapped when released. An empty file has
// no mapping and an empty view.
class ReadOnlyMapping {
 public:
  static Result<ReadOnlyMapping> map(const std::filesystem::path& path);

  ReadOnlyMapping() = default;
  ReadOnlyMapping(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping& operator=(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ~ReadOnlyMapping();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void release();
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Reads a container through a mapping instead of reading it whole, so
// unpacking copies each section once. Open checks the footer, the index and
// the header; sections are checked when they are read.
class QuivelFileReader final : public FileReader {
 public:
  // Io for the file system; Error::ContainerFormat for the format.
  static Result<QuivelFileReader> open(const std::filesystem::path& path);

  FormatResult<void> validate_section(std::uint32_t section_id) const override;
  FormatResult<std::string> read_section(std::uint32_t section_id) const override;

  const ContainerHeader& header() const { return header_; }
  const ContainerFooter& footer() const { return footer_; }
  const SectionIndex& index() const { return index_; }
  std::uint64_t file_size() const { return mapping_.bytes().size(); }

 private:
  QuivelFileReader(ReadOnlyMapping mapping, ContainerHeader header, ContainerFooter footer, SectionIndex index);
  // The stored bytes of a section, located and bounds-checked.
  FormatResult<std::pair<const SectionIndexEntry*, std::string_view>> locate(std::uint32_t section_id) const;

  ReadOnlyMapping mapping_;
  ContainerHeader header_;
  ContainerFooter footer_;
  SectionIndex index_;
};

// Microseconds since 1970-01-01, 0 when the clock reads earlier.
std::uint64_t unix_time_us();

}  // namespace quivel_core
