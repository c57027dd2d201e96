/*
 * Pins the message text of the error types, and for Error also the position of each alternative in
 * its variant. A table pairs one Error per alternative with its index and text, and a size check
 * ties that table to the variant. Separate tests cover system I/O errors, read-point errors and
 * row-key range errors. Changing wording or reordering alternatives therefore requires a matching
 * edit here.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <limits>

namespace quivel_core {
namespace {

// A minimal NestedError whose fixed text shows where the wrapping error places the inner message.
struct TextNested final : NestedError {
  std::string message() const override { return "bad chunk"; }
};

struct Case {
  Error error;
  std::uint32_t index;
  std::string text;
};

TEST(ErrorTest, EveryVariantRendersItsTextAtItsIndex) {
  // Two alternatives share this one object, so their texts differ only in the prefix each adds.
  auto nested = std::make_shared<TextNested>();
  // Payloads with two numbers use different values, such as 3 and 4 or 100 and 150, so swapped
  // fields would change the text. The largest uint32 must print as 4294967295, which a signed
  // conversion would turn into -1.
  const std::vector<Case> cases = {
      {Error::KeyNotFound{}, 0, "key not found"},
      {Error::TxnClosed{}, 1, "transaction is closed"},
      {Error::TxnReadOnly{}, 2, "transaction is read-only"},
      {Error::TxnConflict{}, 3, "transaction conflict"},
      {Error::Io{IoError::other("disk on fire")}, 4, "io error: disk on fire"},
      {Error::InvalidFormat{"short"}, 5, "invalid format: short"},
      {Error::ChecksumMismatch{}, 6, "checksum mismatch"},
      {Error::RecoveryIncomplete{3, 4096, "torn frame"}, 7,
       "recovery incomplete: recovered=3, stop_offset=4096, reason=torn frame"},
      {Error::CorruptedSegment{7, "bad header"}, 8, "corrupted segment 7: bad header"},
      {Error::DimensionMismatch{3, 4}, 9, "dimension mismatch: expected 3, got 4"},
      {Error::UnsupportedMetric{"manhattan"}, 10, "unsupported metric: manhattan"},
      {Error::InvalidVector{2, "nan"}, 11, "invalid vector at index 2: nan"},
      {Error::InvalidFilter{"x"}, 12, "invalid filter: x"},
      {Error::MemoryLimitExceeded{100, 150}, 13, "memory limit exceeded: limit=100, requested=150"},
      {Error::SearchScanBudgetExceeded{10}, 14, "search scan budget exceeded: limit=10"},
      {Error::SearchResponseTooLarge{10, 20}, 15, "search response size exceeded: limit=10, requested=20"},
      {Error::KeySearchCancelled{}, 16, "key search cancelled"},
      {Error::SpillFailed{"full"}, 17, "spill failed: full"},
      {Error::CastFailed{"a", "b", "c"}, 18, "cast failed: from=a, to=b, reason=c"},
      {Error::PathExists{"/tmp/x"}, 19, "path exists: /tmp/x"},
      {Error::DirectoryLocked{"/d", "pid=1 host=h exe=e started_ms=2", "/d/.quivel.lock"}, 20,
       "data directory /d is already open by another process (pid=1 host=h exe=e started_ms=2); an Quivel "
       "database can only be opened by one process at a time \u2014 share it through quivel-server instead "
       "(lock file: /d/.quivel.lock)"},
      {Error::InvalidParameter{"savepoint", "unknown savepoint identifier"}, 21,
       "invalid parameter savepoint: unknown savepoint identifier"},
      {Error::IndexNotFound{"idx"}, 22, "index not found: idx"},
      {Error::CorruptedIndex{"idx", "loop"}, 23, "corrupted index idx: loop"},
      {Error::UnsupportedIndexVersion{std::numeric_limits<std::uint32_t>::max(), 1}, 24,
       "unsupported index version: found 4294967295, supported 1"},
      {Error::UnknownOption{"m"}, 25, "unknown option: m"},
      {Error::InvalidColumnType{"v", "vector"}, 26, "invalid column type for v, expected vector"},
      {Error::IndexBusy{"rebuild"}, 27, "index busy during rebuild"},
      {Error::Columnar{nested}, 28, "columnar error: bad chunk"},
      {Error::ContainerFormat{nested}, 29, "container format error: bad chunk"},
      {Error::S3{"denied"}, 30, "S3 error: denied"},
      {Error::MissingCredentials{"no key"}, 31, "missing credentials: no key"},
  };
  // The rows carry indexes 0 to 31 without a gap, so equal sizes mean the whole variant is
  // covered. A new alternative fails here until it gets a row, and stopping at once keeps that
  // message first.
  ASSERT_EQ(cases.size(), std::variant_size_v<Error::Variant>);
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.index(), c.index) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
}

TEST(ErrorTest, IoErrorCarriesTheSystemText) {
  Error e = Error::Io{IoError::from_errno(ENOENT)};
  // The wording for ENOENT belongs to the platform's library, so the expected text is built from
  // the same category at run time instead of being spelled out.
  EXPECT_EQ(e.message(), "io error: " + std::generic_category().message(ENOENT));
  // Comparing with std::errc checks the meaning of the stored code, not just its text.
  EXPECT_EQ(e.get_if<Error::Io>()->error.code, std::errc::no_such_file_or_directory);
}

TEST(ErrorTest, ReadAtAndRowKeyRangeTexts) {
  // The two errors mark opposite ends of the readable range: 5 is below the first readable point
  // 9, so it has expired, while below, 5 lies past the last readable point 3.
  EXPECT_EQ(ReadAtError(ReadAtError::Expired{5, 9}).message(), "read point expired: requested=5, readable_from=9");
  EXPECT_EQ(ReadAtError(ReadAtError::Unavailable{5, 3}).message(),
            "read point unavailable: requested=5, readable_through=3");
  EXPECT_EQ(ReadAtError(ReadAtError::UnavailableAtEpoch{12, "gone"}).message(),
            "read point unavailable at epoch 12: gone");
  // These errors carry no payload, so a free function maps the bare value to its fixed text.
  EXPECT_EQ(message(RowKeyRangeError::InvalidEncoding), "invalid canonical primary row-key encoding");
  EXPECT_EQ(message(RowKeyRangeError::EmptyRange), "row-key range bounds are not a non-empty half-open interval");
  EXPECT_EQ(message(RowKeyRangeError::DifferentTables), "row-key range bounds refer to different tables");
}

}  // namespace
}  // namespace quivel_core
