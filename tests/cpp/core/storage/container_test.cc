/*
 * Checks the container format from both sides: the bytes QuivelFileWriter produces, and how
 * QuivelFileReader treats intact and damaged files. A container is a 64-byte header, the section
 * bytes, an index made of a 4-byte count and 40 bytes per section, and a 64-byte footer that
 * points back to the index. The golden constants spell out one such file; many failure tests patch
 * a copy of it with set_le and open the result. A patched footer needs reseal_footer, or the
 * checksum error hides the check under test, while header and index edits need none.
 */
#include "core/storage/container.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <snappy.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/binary_record.h"
#include "core/crc32.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kTime = 1700000000123456;  // microseconds

// Numbers are little-endian, and the length 64 is explicit because the literal holds zero bytes.
// The recorded compression is Snappy although the sections are stored raw: the code in a section's
// index entry decides how it is decoded.
const std::string kGoldenHeader(
    "QVRF"
    "\x00\x00\x01\x00\x00\x00"          // version 0.1.0
    "\x00"                              // checksum: CRC-32
    "\x01"                              // compression recorded for the file: Snappy
    "\x00\x00\x00\x00"                  // flags
    "\x40\x22\x20\x18\x24\x0a\x06\x00"  // created, microseconds
    "\x40\x22\x20\x18\x24\x0a\x06\x00"  // modified
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
    64);

// "hello" as section 0 (an SSTable) at offset 64.
const std::string kGoldenEntry0(
    "\x01\x00\x00\x00"                  // type 1, compression 0, reserved
    "\x00\x00\x00\x00"                  // id 0
    "\x40\x00\x00\x00\x00\x00\x00\x00"  // offset 64
    "\x05\x00\x00\x00\x00\x00\x00\x00"  // stored length
    "\x05\x00\x00\x00\x00\x00\x00\x00"  // uncompressed length
    "\x86\xa6\x10\x36"                  // CRC-32 of "hello"
    "\x00\x00\x00\x00",
    40);

// "xy" as section 1 (a manifest) at offset 69.
const std::string kGoldenEntry1(
    "\x00\x00\x00\x00"
    "\x01\x00\x00\x00"
    "\x45\x00\x00\x00\x00\x00\x00\x00"
    "\x02\x00\x00\x00\x00\x00\x00\x00"
    "\x02\x00\x00\x00\x00\x00\x00\x00"
    "\x99\x28\xe6\x8f"
    "\x00\x00\x00\x00",
    40);

// Seven 64-bit numbers, the checksum at byte 56 and the header's magic reversed at byte 60. The
// sections end at 64 + 5 + 2 = 71, the index takes 4 + 2 * 40 = 84 bytes up to 155, and the footer
// ends at 219.
const std::string kGoldenFooter(
    "\x47\x00\x00\x00\x00\x00\x00\x00"  // index offset 71
    "\x45\x00\x00\x00\x00\x00\x00\x00"  // manifest offset 69
    "\x01\x00\x00\x00\x00\x00\x00\x00"  // one section that is not a manifest
    "\x2a\x00\x00\x00\x00\x00\x00\x00"  // total entries 42
    "\x05\x00\x00\x00\x00\x00\x00\x00"  // total SSTable bytes 5
    "\xdb\x00\x00\x00\x00\x00\x00\x00"  // file size 219
    "\x07\x00\x00\x00\x00\x00\x00\x00"  // last sequence 7
    "\xd5\xe4\xe9\x4e"                  // CRC-32 of the 56 bytes before
    "FRVQ",
    64);

std::string golden_file() {
  return kGoldenHeader + "hello" + "xy" + std::string("\x02\x00\x00\x00", 4) + kGoldenEntry0 + kGoldenEntry1 +
         kGoldenFooter;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites width bytes in place, lowest byte first, without growing the string. The width must
// not exceed 8, or the shift would reach the size of v.
void set_le(std::string& b, std::size_t pos, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[pos + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint64_t get_le(std::string_view b, std::size_t pos, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    // The cast to unsigned char stops bytes from 0x80 up being sign-extended into the higher bits.
    v |= std::uint64_t{static_cast<unsigned char>(b[pos + static_cast<std::size_t>(i)])} << (8 * i);
  }
  return v;
}

// Where index entry `i` of a whole container starts.
std::size_t entry_pos(std::string_view file, std::size_t i) {
  // The index offset is the first number of the footer and the count takes 4 bytes, so entry 1 of
  // the golden file starts at 71 + 4 + 40 = 115. The footer must still hold the right offset when
  // this is called.
  return static_cast<std::size_t>(get_le(file, file.size() - 64, 8)) + 4 + 40 * i;
}

// Recomputes the footer checksum after an edit of the footer.
void reseal_footer(std::string& file) {
  const std::size_t footer = file.size() - 64;
  // Has to run after the last footer edit. The checksum covers the 56 bytes before it, not the
  // magic behind it.
  set_le(file, footer + 56, crc32(std::string_view(file).substr(footer, 56)), 4);
}

// The placeholder lets the caller's comparison go on after the failure has been recorded.
FormatError format_error_of(const Error& e) {
  const FormatError* f = as_format_error(e);
  if (f == nullptr) {
    ADD_FAILURE() << "not a container format error: " << e;
    return FormatError::IngestValidationFailed{"none"};
  }
  return *f;
}

class ContainerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id, suite and test name keep tests that run at the same time in separate
    // directories; leftovers under the same name are removed first.
    dir_ = fs::temp_directory_path() / ("quivel_container_file_" + std::to_string(::getpid()) + "_" +
                                        info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "db.quivel";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The golden file, written through the writer.
  void write_golden() {
    auto writer = QuivelFileWriter::create(path_, tmp_path(), kTime);
    // An ASSERT in here ends this helper, not the calling test.
    ASSERT_TRUE(writer) << writer.error();
    auto a = writer->add_section_with_compression_and_range(SectionType::SSTable, "hello");
    auto b = writer->add_section_with_compression_and_range(SectionType::LsmManifest, "xy");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, 0u);
    EXPECT_EQ(*b, 1u);
    // These numbers go into the footer, so they have to be set before finalize(), which uses up
    // the writer.
    writer->set_total_entries(42);
    writer->set_total_sstable_bytes(5);
    writer->set_last_sequence(7);
    auto done = std::move(*writer).finalize();
    ASSERT_TRUE(done) << done.error();
  }

  // The golden file with `edit` applied, written directly.
  template <class Edit>
  void write_edited(Edit edit) {
    std::string b = golden_file();
    edit(b);
    write_file(path_, b);
  }

  // Returns the reason open() refused path_; a successful open is recorded as a failure and gives
  // a placeholder.
  FormatError open_error() {
    auto r = QuivelFileReader::open(path_);
    if (r) {
      ADD_FAILURE() << "the container opened";
      return FormatError::IngestValidationFailed{"opened"};
    }
    return format_error_of(r.error());
  }

  fs::path tmp_path() const { return dir_ / "db.quivel.tmp"; }

  fs::path dir_;
  fs::path path_;
};

TEST(ContainerLayoutTest, HeaderFooterAndIndexAreGolden) {
  // A default header already carries version 0.1.0, CRC-32, Snappy and zero flags, so setting the
  // times is enough.
  ContainerHeader header;
  header.created_us = kTime;
  header.modified_us = kTime;
  EXPECT_EQ(header.to_bytes(), kGoldenHeader);
  EXPECT_EQ(ContainerHeader::from_bytes(kGoldenHeader), header);

  ContainerFooter footer{71, 69, 1, 42, 5, 219, 7};
  EXPECT_EQ(footer.to_bytes(), kGoldenFooter);
  // to_bytes() works out the checksum without this field, but from_bytes() fills it in, so it has
  // to be set before comparing.
  footer.checksum = 0x4ee9e4d5;
  EXPECT_EQ(ContainerFooter::from_bytes(kGoldenFooter), footer);

  SectionIndex index({{1, 0, 0, 64, 5, 5, 0x3610a686}, {0, 0, 1, 69, 2, 2, 0x8fe62899}});
  const std::string index_bytes = std::string("\x02\x00\x00\x00", 4) + kGoldenEntry0 + kGoldenEntry1;
  EXPECT_EQ(index.to_bytes(), index_bytes);
  auto parsed = SectionIndex::from_bytes(index_bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entries(), index.entries());
}

TEST_F(ContainerFileTest, WriterProducesTheGoldenFile) {
  write_golden();
  EXPECT_EQ(file_bytes(path_), golden_file());
  EXPECT_FALSE(fs::exists(tmp_path()));
}

TEST_F(ContainerFileTest, ReadsBackSectionsAndFooter) {
  write_golden();
  auto reader = QuivelFileReader::open(path_);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->header().created_us, kTime);
  EXPECT_EQ(reader->footer().manifest_offset, 69u);
  EXPECT_EQ(reader->footer().last_sequence, 7u);
  EXPECT_EQ(reader->file_size(), 219u);
  ASSERT_EQ(reader->index().entries().size(), 2u);
  for (std::uint32_t id : {0u, 1u}) EXPECT_TRUE(reader->validate_section(id)) << id;
  EXPECT_EQ(*reader->read_section(0), "hello");
  EXPECT_EQ(*reader->read_section(1), "xy");
  EXPECT_EQ(reader->read_section(2).error(), FormatError(FormatError::IncompleteWrite{}));
  EXPECT_EQ(reader->validate_section(2).error(), FormatError(FormatError::IncompleteWrite{}));
}

TEST_F(ContainerFileTest, LargeAndEmptySectionsRoundTrip) {
  // More than three write buffers, followed by an empty section and one just below a buffer, so
  // the sections meet the buffer boundaries in different ways.
  std::string big(3 * kContainerWriteBufferSize + 17, '\0');
  // 31 is odd, so the pattern repeats after 256 bytes, and data shifted by less than that is
  // detected.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  const std::vector<std::string> sections = {"a", big, "", std::string(kContainerWriteBufferSize - 1, 'z'), "tail"};
  {
    auto writer = QuivelFileWriter::create(path_, tmp_path());
    ASSERT_TRUE(writer);
    for (const auto& s : sections) ASSERT_TRUE(writer->add_section_with_compression_and_range(SectionType::SSTable, s));
    ASSERT_TRUE(std::move(*writer).finalize());
  }
  auto reader = QuivelFileReader::open(path_);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->footer().manifest_offset, 0u);  // no manifest section
  EXPECT_EQ(reader->footer().section_count, sections.size());
  for (std::uint32_t i = 0; i < sections.size(); ++i) {
    auto got = reader->read_section(i);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, sections[i]) << i;
  }
}

TEST_F(ContainerFileTest, KeyRangesAreKeptOnlyWhenOrdered) {
  auto writer = QuivelFileWriter::create(path_, tmp_path(), kTime);
  ASSERT_TRUE(writer);
  auto ok = writer->add_section_with_compression_and_range(SectionType::SSTable, "s0", std::pair{"a", "b"});
  ASSERT_TRUE(ok);
  // The start must be strictly below the end: an equal pair is refused as well as a reversed one.
  for (auto range : {std::pair<std::string, std::string>{"b", "b"}, {"c", "a"}}) {
    auto bad = writer->add_section_with_compression_and_range(SectionType::SSTable, "sx", range);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), FormatError(FormatError::InvalidKeyRange{range.first, range.second}));
  }
  // The refused ranges' sections stay added.
  EXPECT_EQ(writer->index().entries().size(), 3u);
  ASSERT_EQ(writer->key_ranges().size(), 1u);
  EXPECT_EQ(writer->key_ranges()[0].start, "a");
  EXPECT_EQ(writer->key_ranges()[0].section_id, 0u);
  // The header plus three sections of 2 bytes, those with refused ranges included.
  EXPECT_EQ(writer->current_offset(), 64u + 6u);
  ASSERT_TRUE(std::move(*writer).finalize());
  // Ranges are never stored: the file is the same as one written without them.
  auto reader = QuivelFileReader::open(path_);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->index().entries().size(), 3u);
}

TEST_F(ContainerFileTest, FailedRenameIsIncompleteWriteAndKeepsTheTemporaryFile) {
  // The temporary file can be written, but its target lies in a directory that does not exist, so
  // the rename is the step that fails.
  auto writer = QuivelFileWriter::create(dir_ / "missing" / "db.quivel", tmp_path(), kTime);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add_section_with_compression_and_range(SectionType::LsmManifest, "m"));
  auto done = std::move(*writer).finalize();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), FormatError(FormatError::IncompleteWrite{}));
  EXPECT_TRUE(fs::exists(tmp_path()));
}

TEST_F(ContainerFileTest, MissingFileIsAnIoError) {
  auto r = QuivelFileReader::open(dir_ / "absent.quivel");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Io>()) << r.error();
}

TEST_F(ContainerFileTest, FlippedSectionByteFailsThatSectionOnly) {
  // Offset 66 is 64 + 2, the first 'l', and flipping bit 0x20 changes its case. open() does not
  // verify section checksums, so the damage appears when the section is validated or read.
  write_edited([](std::string& b) { b[66] ^= 0x20; });  // "heLlo"
  auto reader = QuivelFileReader::open(path_);
  ASSERT_TRUE(reader) << reader.error();
  const FormatError expected = FormatError::ChecksumMismatch{0x3610a686, crc32("heLlo")};
  EXPECT_EQ(reader->validate_section(0).error(), expected);
  EXPECT_EQ(reader->read_section(0).error(), expected);
  EXPECT_EQ(container_format_error(expected).message(),
            fmt::format("container format error: Checksum mismatch: expected 0x3610a686, found {:#x}", crc32("heLlo")));
  EXPECT_EQ(*reader->read_section(1), "xy");
}

TEST_F(ContainerFileTest, FlippedFooterByteFailsTheOpen) {
  std::string b = golden_file();
  // Byte 48 of the footer starts its seventh number. The footer is not resealed, so the stored
  // checksum no longer fits.
  b[b.size() - 64 + 48] ^= 0x01;  // last sequence 7 becomes 6
  write_file(path_, b);
  const std::uint32_t found = crc32(std::string_view(b).substr(b.size() - 64, 56));
  EXPECT_EQ(open_error(), FormatError(FormatError::ChecksumMismatch{0x4ee9e4d5, found}));
}

TEST_F(ContainerFileTest, TruncatedOrTinyFilesAreIncomplete) {
  const std::string golden = golden_file();
  // 218 bytes lose the end of the magic and shift where the footer is looked for, 100 hold a
  // header but no footer, and 63 and 0 are too short for a header.
  for (std::size_t size : {golden.size() - 1, std::size_t{100}, std::size_t{63}, std::size_t{0}}) {
    write_file(path_, golden.substr(0, size));
    EXPECT_EQ(open_error(), FormatError(FormatError::IncompleteWrite{})) << size;
  }
}

TEST_F(ContainerFileTest, IndexOutsideItsRoomIsIncomplete) {
  struct Case {
    const char* name;
    std::uint64_t index_offset;
    std::uint32_t count;
  };
  // The index must fit before the footer at 155. Offset 152 would end the 4-byte count at 156, and
  // three entries from 71 would end at 71 + 4 + 120 = 195.
  const std::vector<Case> cases = {
      {"offset past the file", 1000, 2},
      {"no room for the count before the footer", 219 - 64 - 3, 2},
      {"too many entries", 71, 3},
  };
  for (const auto& c : cases) {
    write_edited([&](std::string& b) {
      set_le(b, 71, c.count, 4);
      set_le(b, b.size() - 64, c.index_offset, 8);
      // Without a new checksum open() would report ChecksumMismatch instead of the bounds error.
      reseal_footer(b);
    });
    EXPECT_EQ(open_error(), FormatError(FormatError::IncompleteWrite{})) << c.name;
  }
}

TEST_F(ContainerFileTest, HeaderCodesAndMagicAreChecked) {
  struct Case {
    const char* name;
    std::size_t pos;
    std::uint8_t byte;
    FormatError expected;
  };
  const std::vector<Case> cases = {
      {"checksum code 2", 10, 2, FormatError::UnsupportedChecksum{2}},
      {"file compression code 4", 11, 4, FormatError::UnsupportedCompression{4}},
      {"magic", 0, 'X', FormatError::InvalidMagic{{'X', 'V', 'R', 'F'}}},
  };
  for (const auto& c : cases) {
    write_edited([&](std::string& b) { b[c.pos] = static_cast<char>(c.byte); });
    EXPECT_EQ(open_error(), c.expected) << c.name;
  }
}

TEST_F(ContainerFileTest, SecondChecksumAlgorithmOpensButCannotValidate) {
  // Code 1 is recognised, so open() succeeds with the footer still sealed by CRC-32, but section
  // checksums cannot be verified with it. Reading fails like validating because it verifies the
  // checksum too.
  write_edited([](std::string& b) { b[10] = 1; });
  auto reader = QuivelFileReader::open(path_);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->validate_section(0).error(), FormatError(FormatError::UnsupportedChecksum{1}));
  EXPECT_EQ(reader->read_section(1).error(), FormatError(FormatError::UnsupportedChecksum{1}));
}

TEST_F(ContainerFileTest, NewerVersionsAreRefusedOlderOnesRead) {
  struct Case {
    FileVersion version;
    bool opens;
  };
  // Major, minor and patch are compared in that order with 0.1.0: 0.1.1 is already too new, while
  // 0.0.7 is older and opens.
  const std::vector<Case> cases = {
      {{0, 2, 0}, false}, {{1, 0, 0}, false}, {{0, 1, 1}, false}, {{0, 0, 7}, true}, {{0, 1, 0}, true},
  };
  for (const auto& c : cases) {
    write_edited([&](std::string& b) {
      set_le(b, 4, c.version.major, 2);
      set_le(b, 6, c.version.minor, 2);
      set_le(b, 8, c.version.patch, 2);
    });
    auto r = QuivelFileReader::open(path_);
    EXPECT_EQ(r.has_value(), c.opens) << c.version.debug_string();
    if (!r) {
      EXPECT_EQ(format_error_of(r.error()), FormatError(FormatError::IncompatibleVersion{c.version, {0, 1, 0}}));
    }
  }
  write_edited([](std::string& b) { set_le(b, 6, 2, 2); });
  EXPECT_EQ(QuivelFileReader::open(path_).error().message(),
            "container format error: Incompatible version: file version FileVersion { major: 0, minor: 2, patch: 0 } "
            "is newer than reader version FileVersion { major: 0, minor: 1, patch: 0 }. Please upgrade Quivel DB.");
}

TEST_F(ContainerFileTest, NewerVersionIsReportedEvenWithAnUnreadableFooter) {
  // A later format may end differently; it must still read as newer, not as damaged.
  std::string b = kGoldenHeader + std::string(200, '\x5a');
  // Sets minor version 3 in front of 200 bytes that hold no footer, so the version has to be
  // checked before the footer is judged.
  set_le(b, 6, 3, 2);
  write_file(path_, b);
  EXPECT_EQ(open_error(), FormatError(FormatError::IncompatibleVersion{{0, 3, 0}, {0, 1, 0}}));
}

TEST_F(ContainerFileTest, IndexEntryChecks) {
  struct Case {
    const char* name;
    std::size_t field;  // offset inside entry 1
    std::uint64_t value;
    int width;
    std::optional<FormatError> expected;
  };
  // The footer checksum does not cover the index, so these edits reach the entry checks directly.
  // Type 7 passes and 8 does not, and the reserved fields have to be zero.
  const std::vector<Case> cases = {
      {"compression code 4", 1, 4, 1, FormatError::UnsupportedCompression{4}},
      {"type code 8", 0, 8, 1, FormatError::IncompleteWrite{}},
      {"type code 7 is accepted", 0, 7, 1, std::nullopt},
      {"first reserved field", 2, 1, 2, FormatError::IncompleteWrite{}},
      {"last reserved field", 36, 1, 4, FormatError::IncompleteWrite{}},
  };
  for (const auto& c : cases) {
    write_edited([&](std::string& b) { set_le(b, entry_pos(b, 1) + c.field, c.value, c.width); });
    auto r = QuivelFileReader::open(path_);
    if (!c.expected) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(format_error_of(r.error()), *c.expected) << c.name;
    }
  }
  // The same checks when the index is parsed on its own, and a short input.
  EXPECT_EQ(SectionIndex::from_bytes(std::string("\x01\x00\x00", 3)).error(),
            FormatError(FormatError::IncompleteWrite{}));
  // A count of 1 needs 40 more bytes and 39 are given.
  EXPECT_EQ(SectionIndex::from_bytes(std::string("\x01\x00\x00\x00", 4) + std::string(39, '\0')).error(),
            FormatError(FormatError::IncompleteWrite{}));
  // Bytes after the counted entries are not an error.
  auto empty = SectionIndex::from_bytes(std::string(4, '\0') + "ignored");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries().empty());
}

TEST_F(ContainerFileTest, SectionsOutsideTheFileAreIncomplete) {
  // 215 + 5 = 220 is one byte past the end of the 219-byte file. The second offset is 2 below
  // 2^64, so adding the length 5 wraps round to 3, and a bounds check on the plain sum would let
  // it pass.
  for (std::uint64_t offset : {std::uint64_t{215}, ~std::uint64_t{0} - 1}) {
    write_edited([&](std::string& b) { set_le(b, entry_pos(b, 0) + 8, offset, 8); });
    auto reader = QuivelFileReader::open(path_);
    // Section offsets are not checked at open but when the section is used.
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->validate_section(0).error(), FormatError(FormatError::IncompleteWrite{})) << offset;
    EXPECT_EQ(reader->read_section(0).error(), FormatError(FormatError::IncompleteWrite{})) << offset;
  }
}

TEST_F(ContainerFileTest, CompressedSectionsAreDecodedByTheirCode) {
  const std::string plain = std::string(300, 'q') + "payload" + std::string(300, 'r');
  std::string snappy_bytes;
  snappy::Compress(plain.data(), plain.size(), &snappy_bytes);
  std::string zstd_bytes(ZSTD_compressBound(plain.size()), '\0');
  zstd_bytes.resize(ZSTD_compress(zstd_bytes.data(), zstd_bytes.size(), plain.data(), plain.size(), 3));

  struct Case {
    const char* name;
    std::string stored;
    std::uint8_t code;
    std::uint64_t uncompressed_length;
    std::optional<FormatError> expected;
  };
  // plain has 607 bytes. The last case records 608, and the difference is reported as
  // IncompleteWrite, not as a failed decompression.
  const std::vector<Case> cases = {
      {"snappy", snappy_bytes, 1, plain.size(), std::nullopt},
      {"zstd", zstd_bytes, 2, plain.size(), std::nullopt},
      {"lz4", "anything", 3, 8, FormatError::UnsupportedCompression{3}},
      {"length differs from the index", snappy_bytes, 1, plain.size() + 1, FormatError::IncompleteWrite{}},
  };
  for (const auto& c : cases) {
    {
      auto writer = QuivelFileWriter::create(path_, tmp_path(), kTime);
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->add_section_with_compression_and_range(SectionType::SSTable, c.stored));
      ASSERT_TRUE(std::move(*writer).finalize());
    }
    // The writer stored the bytes with code 0 and their own length, so the entry is patched
    // afterwards: byte 1 is the compression code and byte 24 starts the uncompressed length.
    std::string b = file_bytes(path_);
    set_le(b, entry_pos(b, 0) + 1, c.code, 1);
    set_le(b, entry_pos(b, 0) + 24, c.uncompressed_length, 8);
    write_file(path_, b);
    auto reader = QuivelFileReader::open(path_);
    ASSERT_TRUE(reader) << c.name;
    // The checksum covers the stored bytes, so validation passes even where decoding will fail, as
    // with LZ4.
    EXPECT_TRUE(reader->validate_section(0)) << c.name;
    auto got = reader->read_section(0);
    if (!c.expected) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, plain) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.expected) << c.name;
    }
  }
}

TEST(DecompressSectionTest, EachCode) {
  const std::string plain = "abcabcabcabcabcabcabcabc-xyz";
  std::string snappy_bytes;
  snappy::Compress(plain.data(), plain.size(), &snappy_bytes);
  auto zstd_frame = [](std::string_view s) {
    std::string out(ZSTD_compressBound(s.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 1));
    return out;
  };
  const FormatError snappy_failed = FormatError::DecompressionFailed{1};
  const FormatError zstd_failed = FormatError::DecompressionFailed{2};

  struct Case {
    const char* name;
    std::string bytes;
    std::uint8_t code;
    // Holds either the expected output or the expected error; the loop picks the comparison by
    // which one is stored.
    std::variant<std::string, FormatError> expected;
  };
  // Snappy data begins with its uncompressed length as a varint of 7 bits per byte. 80 80 80 80 10
  // encodes 2^32, one more than fits in 32 bits; ff ff ff ff 0f encodes 2^32 - 1 with a single
  // byte behind it. Empty input therefore fails for Snappy, while for zstd it is zero frames and
  // gives an empty result.
  const std::vector<Case> cases = {
      {"none copies", std::string("raw\0bytes", 9), 0, std::string("raw\0bytes", 9)},
      {"snappy", snappy_bytes, 1, plain},
      {"snappy without a length", "", 1, snappy_failed},
      {"snappy with an unterminated length", "\xff\xff", 1, snappy_failed},
      {"snappy length above u32", std::string("\x80\x80\x80\x80\x10", 5), 1, snappy_failed},
      {"snappy cut short", snappy_bytes.substr(0, snappy_bytes.size() - 3), 1, snappy_failed},
      {"snappy claiming more than it holds", std::string("\xff\xff\xff\xff\x0f\x00", 6), 1, snappy_failed},
      {"zstd frames in a row", zstd_frame("first,") + zstd_frame("second"), 2, std::string("first,second")},
      {"zstd with no frames", "", 2, std::string()},
      {"zstd garbage", "not a frame", 2, zstd_failed},
      {"zstd cut short", zstd_frame(plain).substr(0, 10), 2, zstd_failed},
      {"lz4", "x", 3, FormatError(FormatError::UnsupportedCompression{3})},
      {"unknown", "x", 9, FormatError(FormatError::UnsupportedCompression{9})},
  };
  for (const auto& c : cases) {
    auto got = decompress_section(c.bytes, c.code);
    if (const auto* want = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), std::get<FormatError>(c.expected)) << c.name;
    }
  }
}

}  // namespace
}  // namespace quivel_core
