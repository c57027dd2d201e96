/*
 * Pins down the number and the text of columnar errors, and how errors cross between the columnar
 * code and the storage core. Two tests walk tables of cases and compare index() and message(), one
 * on errors built directly and one on those ColumnarError::from returns. The other two look at the
 * payload a converted error keeps and at a columnar error wrapped in a core Error. No state is
 * shared, so the tests can run in any order.
 */
#include "core/columnar/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivel_core::columnar {
namespace {

struct DisplayCase {
  ColumnarError error;
  std::uint32_t index;
  std::string text;
};

TEST(ColumnarCodecErrorTest, EveryKindRendersItsTextAtItsNumber) {
  // Fields with two numbers use different values, so a swap shows in the text: {3, 2} must render
  // as found=3, expected=2.
  const std::vector<DisplayCase> cases = {
      {ColumnarError::ChecksumMismatch{}, 0, "checksum mismatch"},
      {ColumnarError::UnsupportedFormatVersion{3, 2}, 1, "unsupported format version: found=3, expected=2"},
      {ColumnarError::RequiresV08ChunkedLayout{}, 2, "requires V08 chunked layout"},
      {ColumnarError::UnsupportedCompression{"brotli"}, 3, "unsupported compression: brotli"},
      {ColumnarError::MemoryLimitExceeded{100, 150}, 4, "memory limit exceeded: limit=100, requested=150"},
      {ColumnarError::InvalidFormat{"plain data empty"}, 5, "invalid format: plain data empty"},
      {ColumnarError::NotFound{}, 6, "not found"},
      {ColumnarError::TransactionConflict{}, 7, "transaction conflict"},
      {ColumnarError::RowGroupTooLarge{70000000, 67108864}, 8, "row group too large: size=70000000, max=67108864"},
      {ColumnarError::NotInMemoryMode{}, 9, "not in in-memory mode"},
      {ColumnarError::TableNotFound{"events"}, 10, "table not found: events"},
      {ColumnarError::CorruptedSegment{"footer"}, 11, "corrupted segment: footer"},
      {ColumnarError::Encoding{"odd"}, 12, "encoding error: odd"},
      {ColumnarError::Io{IoError::other("disk on fire")}, 13, "io error: disk on fire"},
  };
  for (const DisplayCase& c : cases) {
    // The text is streamed as a label because two bare numbers would not tell which row failed.
    EXPECT_EQ(c.error.index(), c.index) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
}

// The input is a core error; index and text describe the ColumnarError expected from it.
struct FromCase {
  Error core;
  std::uint32_t index;
  std::string text;
};

TEST(ColumnarCodecErrorTest, StorageCoreErrorsConvertToTheirCounterparts) {
  // A core CorruptedSegment has a number and a reason, its counterpart a single string, so {7,
  // "bad"} is folded into "segment 7: bad" after the usual prefix.
  const std::vector<FromCase> cases = {
      {Error::KeyNotFound{}, 6, "not found"},
      {Error::TxnConflict{}, 7, "transaction conflict"},
      {Error::Io{IoError::other("disk on fire")}, 13, "io error: disk on fire"},
      {Error::InvalidFormat{"short"}, 5, "invalid format: short"},
      {Error::ChecksumMismatch{}, 0, "checksum mismatch"},
      {Error::CorruptedSegment{7, "bad"}, 11, "corrupted segment: segment 7: bad"},
      {Error::MemoryLimitExceeded{100, 150}, 4, "memory limit exceeded: limit=100, requested=150"},
      // Kinds without a counterpart keep the core error's own text.
      {Error::TxnClosed{}, 12, "encoding error: transaction is closed"},
      {Error::TxnReadOnly{}, 12, "encoding error: transaction is read-only"},
      {Error::InvalidParameter{"level", "too high"}, 12, "encoding error: invalid parameter level: too high"},
  };
  for (const FromCase& c : cases) {
    const ColumnarError e = ColumnarError::from(c.core);
    EXPECT_EQ(e.index(), c.index) << c.text;
    EXPECT_EQ(e.message(), c.text);
  }
}

TEST(ColumnarCodecErrorTest, ConversionKeepsTheIoErrorAndTheNumbers) {
  const IoError io = IoError::from_errno(ENOSPC);
  const ColumnarError e = ColumnarError::from(Error::Io{io});
  // ASSERT stops the test on a wrong kind, before the next line dereferences what get_if returns.
  ASSERT_TRUE(e.is<ColumnarError::Io>());
  EXPECT_EQ(e.get_if<ColumnarError::Io>()->error.code, io.code);

  // The request is 1048577, one above the limit of 1048576, so neither swapped nor rounded numbers
  // would pass.
  const ColumnarError m = ColumnarError::from(Error::MemoryLimitExceeded{1u << 20, (1u << 20) + 1});
  ASSERT_TRUE(m.is<ColumnarError::MemoryLimitExceeded>());
  EXPECT_EQ(m.get_if<ColumnarError::MemoryLimitExceeded>()->limit, 1u << 20);
  EXPECT_EQ(m.get_if<ColumnarError::MemoryLimitExceeded>()->requested, (1u << 20) + 1);
}

TEST(ColumnarCodecErrorTest, TheStorageCoreCarriesItWithItsText) {
  // Prefixes nest from the outside in: the core's "columnar error: ", then the kind's "invalid
  // format: ", then the reason.
  const Error e = columnar_error(ColumnarError::InvalidFormat{"RLE count mismatch"});
  ASSERT_TRUE(e.is<Error::Columnar>());
  EXPECT_EQ(e.message(), "columnar error: invalid format: RLE count mismatch");
}

}  // namespace
}  // namespace quivel_core::columnar
