// A write set's value: every length reads back as given through copies,
// moves and the ways a store takes the bytes out, and a long value keeps
// the string it was given, bytes in place.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/byte_arena.h"
#include "core/internal_fault.h"
#include "core/kv/write_set.h"
#include "core/kv/write_value.h"

namespace quivel_core {
namespace {

std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class WriteValueLengthTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WriteValueLengthTest, ReadsBackThroughCopiesMovesAndTakes) {
  const std::string given = bytes_of(GetParam());
  const bool long_value = ByteArena::kept_whole(given.size());

  WriteValue from_view{std::string_view(given)};
  std::string moved_in = given;
  const char* moved_at = moved_in.data();
  WriteValue from_string(std::move(moved_in));
  for (const WriteValue* v : {&from_view, &from_string}) {
    ASSERT_TRUE(v->has_value());
    EXPECT_EQ(**v, given);
    EXPECT_EQ((*v)->size(), given.size());
    EXPECT_EQ(v->to_optional(), std::optional<std::string>(given));
    EXPECT_EQ(v->kept_string() != nullptr, long_value);
  }
  // A long string given is kept as it is, not copied.
  if (long_value) {
    EXPECT_EQ(from_string->data(), moved_at);
  }

  WriteValue copy = from_view;
  EXPECT_EQ(copy, from_view);
  copy = from_string;
  EXPECT_EQ(*copy, given);
  WriteValue moved(std::move(copy));
  EXPECT_EQ(*moved, given);
  EXPECT_TRUE(copy.has_value());  // NOLINT: a value moved from is left empty, not a deletion
  EXPECT_EQ(*copy, "");

  // Where the bytes stand outside the value, moving the value leaves them there.
  const char* at = moved->data();
  WriteValue moved_again = std::move(moved);
  if (given.size() > 15) {
    EXPECT_EQ(moved_again->data(), at);
  }

  const char* kept_at = from_string->data();
  const std::string taken = from_string.take();
  EXPECT_EQ(taken, given);
  if (long_value) {
    EXPECT_EQ(taken.data(), kept_at);
  }
  EXPECT_TRUE(from_string.has_value());
  EXPECT_EQ(*from_string, "");

  EXPECT_EQ(moved_again.take_optional(), std::optional<std::string>(given));
  from_view.drop_bytes();
  EXPECT_TRUE(from_view.has_value());
  EXPECT_EQ(*from_view, "");
  from_view.reset();
  EXPECT_FALSE(from_view.has_value());
  EXPECT_EQ(from_view.take_optional(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WriteValueLengthTest,
                         ::testing::Values(0, 1, 15, 16, 23, 24, 1000, 16 * 1024, 16 * 1024 + 1, 3 << 20));

TEST(WriteValueTest, DeletionsAndValuesCompareAndAssignAsOptionalStrings) {
  WriteValue deleted;
  WriteValue also_deleted = std::nullopt;
  const WriteValue empty{std::string()};
  EXPECT_FALSE(deleted.has_value());
  // A deletion has no bytes to read or take.
  EXPECT_THROW((void)*deleted, InternalFault);
  EXPECT_THROW((void)deleted.take(), InternalFault);
  EXPECT_EQ(deleted, also_deleted);
  EXPECT_EQ(deleted, std::nullopt);
  EXPECT_NE(deleted, empty);
  EXPECT_EQ(empty, std::string());
  EXPECT_NE(deleted, std::string());

  // A deletion moved from stays a deletion.
  WriteValue moved(std::move(also_deleted));
  EXPECT_FALSE(moved.has_value());
  EXPECT_FALSE(also_deleted.has_value());  // NOLINT: what a move leaves is the point

  WriteValue v = std::optional<std::string>(bytes_of(40));
  EXPECT_EQ(v, std::optional<std::string>(bytes_of(40)));
  v = std::nullopt;
  EXPECT_EQ(v, std::optional<std::string>());
  v = std::optional<std::string>(bytes_of(3));
  EXPECT_EQ(*v, bytes_of(3));
  v = v;  // NOLINT: a value assigned to itself keeps its bytes
  EXPECT_EQ(*v, bytes_of(3));
}

TEST(WriteValueTest, EntriesShiftedByInsertionsKeepTheirValues) {
  // A 24-byte key and a 16-byte value, where an optional string took 40.
  EXPECT_EQ(sizeof(WriteSet::value_type), 40U);

  // Entries shifted by many insertions ahead of them keep their values.
  WriteSet writes;
  for (int i = 999; i >= 0; --i) {
    const std::string key = "\x01" + std::to_string(100000 + i);
    if (i % 3 == 0) writes.try_emplace(key, std::nullopt);
    else writes.try_emplace(key, bytes_of(static_cast<std::size_t>(i % 40)));
  }
  int i = 0;
  for (const auto& [key, value] : writes) {
    if (i % 3 == 0) {
      EXPECT_FALSE(value.has_value()) << i;
    } else {
      EXPECT_EQ(value, bytes_of(static_cast<std::size_t>(i % 40))) << i;
    }
    ++i;
  }
  EXPECT_EQ(i, 1000);
}

}  // namespace
}  // namespace quivel_core
