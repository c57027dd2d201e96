#include "core/kv/packed_value.h"

#include <gtest/gtest.h>

#include <string>

#include "kv_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;

// Sizes on each side of a chunk's end: a short last chunk, a full one, and
// one byte past.
TEST(PackedValueTest, UnpacksToTheBytesItPacked) {
  constexpr std::size_t kFrom = PackedValue::kPackFrom;
  for (std::size_t size : {kFrom, kFrom + 1, 2 * kFrom - 1, 2 * kFrom, 3 * kFrom + 12345}) {
    const std::string bytes = repetitive_bytes(size, static_cast<char>('a' + size % 26));
    const auto packed = PackedValue::pack(bytes);
    ASSERT_NE(packed, nullptr) << size;
    EXPECT_EQ(packed->size(), size);
    EXPECT_LT(packed->packed_size(), size / 2) << size;
    std::string out = "what was there before";
    packed->unpack(out);
    EXPECT_EQ(out.size(), size);
    EXPECT_TRUE(out == bytes) << size;
  }
}

TEST(PackedValueTest, BytesThatDoNotCompressStayAsTheyAre) {
  EXPECT_EQ(PackedValue::pack(random_bytes(PackedValue::kPackFrom + 100, 7)), nullptr);
}

}  // namespace
}  // namespace quivel_core
