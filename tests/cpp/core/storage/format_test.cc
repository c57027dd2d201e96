/*
 * Pins the two texts of the FormatError alternatives, the ordering of FileVersion, and the trip of
 * a FormatError through the general Error type. A table pairs an error with its expected index,
 * user message and debug string, and its length is checked against the variant so that no
 * alternative goes untested. The last test wraps an error with container_format_error and takes it
 * back out with as_format_error, then tries errors that hold nothing to take out. The tests share
 * no state.
 */
#include "core/storage/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivel_core {
namespace {

// The expected texts are written out in full, so a change of wording, spacing or number base
// fails. CorruptedSection, for example, shows the same checksum as 0x1a in message and as 26 in
// debug.
struct Case {
  FormatError error;
  std::uint32_t index;
  std::string message;
  std::string debug;
};

TEST(FormatErrorTest, EveryVariantRendersAtItsIndex) {
  const std::vector<Case> cases = {
      {FormatError::InvalidMagic{{1, 2, 3, 4}}, 0, "Invalid magic number: expected QVRF, found [1, 2, 3, 4]",
       "InvalidMagic { found: [1, 2, 3, 4] }"},
      {FormatError::IncompatibleVersion{{0, 2, 0}, {0, 1, 0}}, 1,
       "Incompatible version: file version FileVersion { major: 0, minor: 2, patch: 0 } is newer than reader "
       "version FileVersion { major: 0, minor: 1, patch: 0 }. Please upgrade Quivel DB.",
       "IncompatibleVersion { file: FileVersion { major: 0, minor: 2, patch: 0 }, reader: FileVersion { major: 0, "
       "minor: 1, patch: 0 } }"},
      {FormatError::CorruptedSection{3, 0x1a, 0xff}, 2,
       "Section 3 is corrupted: expected checksum 0x1a, found 0xff. The section may be damaged.",
       "CorruptedSection { section_id: 3, expected: 26, found: 255 }"},
      {FormatError::IncompleteWrite{}, 3,
       "File appears to be incomplete (missing or invalid footer). This may indicate a crash during write.",
       "IncompleteWrite"},
      {FormatError::KeyRangeOverlap{"a", "b", 7}, 4, "Key range [[97], [98]) overlaps with existing section 7",
       "KeyRangeOverlap { start: [97], end: [98], section_id: 7 }"},
      {FormatError::UnsupportedCompression{3}, 5, "Compression algorithm 3 is not supported in this build",
       "UnsupportedCompression { algorithm: 3 }"},
      {FormatError::CompressionFailed{2}, 6, "Compression failed for algorithm 2", "CompressionFailed { algorithm: 2 }"},
      {FormatError::DecompressionFailed{2}, 7, "Decompression failed for algorithm 2",
       "DecompressionFailed { algorithm: 2 }"},
      {FormatError::UnsupportedChecksum{9}, 8, "Checksum algorithm 9 is not supported in this build",
       "UnsupportedChecksum { algorithm: 9 }"},
      {FormatError::InvalidPointer{4, 100, 18446744073709551615ULL}, 9,
       "Invalid pointer: section_id=4, offset=100, length=18446744073709551615",
       "InvalidPointer { section_id: 4, offset: 100, length: 18446744073709551615 }"},
      {FormatError::ChecksumMismatch{0xdeadbeefcafeULL, 0}, 10, "Checksum mismatch: expected 0xdeadbeefcafe, found 0x0",
       "ChecksumMismatch { expected: 244837814094590, found: 0 }"},
      {FormatError::InvalidKeyRange{"", std::string("\x00\xff", 2)}, 11, "Invalid key range: start=[], end=[0, 255]",
       "InvalidKeyRange { start: [], end: [0, 255] }"},
      {FormatError::IngestValidationFailed{"bad \"id\"\n"}, 12, "Invalid external section: bad \"id\"\n",
       "IngestValidationFailed { message: \"bad \\\"id\\\"\\n\" }"},
  };
  // The row count must equal the number of alternatives, 13 here, so adding one to the variant
  // fails this test until it gets a row.
  ASSERT_EQ(cases.size(), std::variant_size_v<FormatError::Variant>);
  for (const auto& c : cases) {
    // The index is the alternative's place in the variant, so reordering or inserting in the
    // middle fails here. The streamed message tells which row it was.
    EXPECT_EQ(c.error.index(), c.index) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(FormatErrorTest, BytesAboveSevenBitPrintUnsigned) {
  EXPECT_EQ(FormatError(FormatError::InvalidMagic{{0x51, 0x56, 0x80, 0xff}}).message(),
            "Invalid magic number: expected QVRF, found [81, 86, 128, 255]");
  // Keys are strings of char, which may be signed. Without a conversion to unsigned, the byte 0x80
  // would print as -128 instead of 128.
  EXPECT_EQ(FormatError(FormatError::KeyRangeOverlap{"AB", "\x80", 0}).debug_string(),
            "KeyRangeOverlap { start: [65, 66], end: [128], section_id: 0 }");
}

TEST(FileVersionTest, ComparesFieldByFieldMajorFirst) {
  const FileVersion reader = kCurrentFileVersion;
  EXPECT_EQ(reader, (FileVersion{0, 1, 0}));
  EXPECT_LE((FileVersion{0, 1, 0}), reader);
  // The minor number decides before the patch is looked at, so 0.0.9 is below 0.1.0 although 9 is
  // greater than 0.
  EXPECT_LE((FileVersion{0, 0, 9}), reader);
  EXPECT_GT((FileVersion{0, 1, 1}), reader);
  EXPECT_GT((FileVersion{0, 2, 0}), reader);
  EXPECT_GT((FileVersion{1, 0, 0}), (FileVersion{0, 65535, 65535}));
  EXPECT_LT((FileVersion{1, 2, 3}), (FileVersion{1, 3, 0}));
  EXPECT_EQ((FileVersion{1, 2, 3}).debug_string(), "FileVersion { major: 1, minor: 2, patch: 3 }");
}

TEST(FormatErrorTest, WrapsAsContainerFormatAndComesBackOut) {
  Error e = container_format_error(FormatError::CorruptedSection{3, 0x1a, 0xff});
  EXPECT_TRUE(e.is<Error::ContainerFormat>());
  // Pins the place of ContainerFormat among the alternatives of Error.
  EXPECT_EQ(e.index(), 29u);
  EXPECT_EQ(e.message(),
            "container format error: Section 3 is corrupted: expected checksum 0x1a, found 0xff. The section may be "
            "damaged.");
  const FormatError* inner = as_format_error(e);
  // An ASSERT, because the lines after it dereference inner.
  ASSERT_NE(inner, nullptr);
  ASSERT_TRUE(inner->is<FormatError::CorruptedSection>());
  EXPECT_EQ(inner->get_if<FormatError::CorruptedSection>()->found, 0xffu);

  // Errors that do not carry a FormatError give nothing back.
  EXPECT_EQ(as_format_error(Error::InvalidFormat{"x"}), nullptr);
  // A NestedError that is not a FormatError. as_format_error has to check what the pointer really
  // refers to, and must also cope with the null pointer tried last.
  struct OtherNested final : NestedError {
    std::string message() const override { return "other"; }
  };
  EXPECT_EQ(as_format_error(Error::ContainerFormat{std::make_shared<OtherNested>()}), nullptr);
  EXPECT_EQ(as_format_error(Error::ContainerFormat{nullptr}), nullptr);
}

}  // namespace
}  // namespace quivel_core
