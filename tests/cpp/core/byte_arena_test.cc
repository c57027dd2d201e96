// ByteArena: short strings are copied into shared blocks; long ones are kept
// whole, taken over without a copy where the caller gives them up, and
// freed the moment they are released.

#include "core/byte_arena.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quivel_core {
namespace {

constexpr std::size_t kLong = 100'000;

TEST(ByteArenaTest, ShortCopiesShareBlocksAndStayPut) {
  ByteArena arena;
  std::vector<std::string_view> copies;
  for (int i = 0; i < 2000; ++i) copies.push_back(arena.copy("value " + std::to_string(i)));
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(copies[static_cast<std::size_t>(i)], "value " + std::to_string(i));
  EXPECT_EQ(arena.whole_bytes(), 0u);
  EXPECT_EQ(arena.held_bytes(), arena.block_bytes());
  // A short copy is never kept whole, so there is nothing to release.
  EXPECT_FALSE(arena.release(copies[0]));
  EXPECT_EQ(copies[0], "value 0");
}

TEST(ByteArenaTest, ALongStringGivenUpIsKeptInItsOwnBuffer) {
  ByteArena arena;
  std::string bytes(kLong, 'x');
  bytes[kLong / 2] = '\0';
  const char* buffer = bytes.data();
  const std::string expected = bytes;
  const std::string_view kept = arena.take(std::move(bytes));
  EXPECT_EQ(kept.data(), buffer);
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(arena.whole_bytes(), kLong);
  EXPECT_EQ(arena.block_bytes(), 0u);
  // More copies, long and short, move nothing kept before.
  for (int i = 0; i < 50; ++i) arena.copy(std::string(kLong + static_cast<std::size_t>(i), 'y'));
  arena.copy("short");
  EXPECT_EQ(kept.data(), buffer);
  EXPECT_EQ(kept, expected);
  const std::size_t held = arena.held_bytes();
  EXPECT_TRUE(arena.release(kept));
  EXPECT_LE(arena.held_bytes(), held - kLong);
  EXPECT_EQ(arena.whole_bytes(), 50 * kLong + 49 * 50 / 2);
}

// A long copy handed back leaves in its own buffer, its bytes where they
// were, and the arena counts it no more; a short copy cannot be.
TEST(ByteArenaTest, ALongCopyHandedBackKeepsItsBuffer) {
  ByteArena arena;
  std::string bytes(kLong, 'h');
  const char* buffer = bytes.data();
  const std::string_view kept = arena.take(std::move(bytes));
  const std::string_view other = arena.copy(std::string(kLong, 'o'));
  const std::string_view short_copy = arena.copy("short");
  std::optional<std::string> back = arena.hand_back(kept);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data(), buffer);
  EXPECT_EQ(*back, std::string(kLong, 'h'));
  EXPECT_EQ(arena.whole_bytes(), kLong);
  EXPECT_FALSE(arena.hand_back(kept));
  EXPECT_FALSE(arena.hand_back(short_copy));
  EXPECT_EQ(short_copy, "short");
  EXPECT_EQ(other, std::string(kLong, 'o'));
}

TEST(ByteArenaTest, ALongStringWithMuchRoomIsCopiedExactly) {
  ByteArena arena;
  std::string bytes(kLong, 'x');
  bytes.reserve(4 * kLong);
  const char* buffer = bytes.data();
  const std::string_view kept = arena.take(std::move(bytes));
  EXPECT_NE(kept.data(), buffer);
  EXPECT_EQ(kept, std::string(kLong, 'x'));
  EXPECT_LT(arena.held_bytes(), kLong + kLong / 8 + 1);
}

TEST(ByteArenaTest, AShortStringGivenUpIsCopiedIntoABlock) {
  ByteArena arena;
  std::string bytes = "a value of no great length";
  const std::string_view copy = arena.take(std::move(bytes));
  EXPECT_EQ(copy, "a value of no great length");
  EXPECT_EQ(arena.whole_bytes(), 0u);
  EXPECT_GT(arena.block_bytes(), 0u);
}

TEST(ByteArenaTest, WholeCopiesMoveToAnotherArenaWhereTheyAre) {
  ByteArena old_arena;
  const std::string_view kept = old_arena.copy(std::string(kLong, 'k'));
  const std::string_view short_copy = old_arena.copy("short");
  ByteArena fresh;
  fresh.reserve(5);
  const std::string_view moved_short = fresh.copy(short_copy);
  fresh.take_whole_copies(old_arena);
  EXPECT_EQ(old_arena.whole_bytes(), 0u);
  EXPECT_EQ(old_arena.held_bytes(), old_arena.block_bytes());
  EXPECT_EQ(fresh.whole_bytes(), kLong);
  old_arena = ByteArena();
  // The long copy lives on in the new arena, and releases from there.
  EXPECT_EQ(kept, std::string(kLong, 'k'));
  EXPECT_EQ(moved_short, "short");
  EXPECT_TRUE(fresh.release(kept));
  EXPECT_EQ(fresh.whole_bytes(), 0u);
}

}  // namespace
}  // namespace quivel_core
