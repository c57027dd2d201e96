/*
 * Checks how row groups are summarized per column and how lists of these summaries are stored.
 * compute_row_group_statistics turns rows of SqlValue into minimum, maximum, NULL count and row
 * count, and the encode_list and decode_list pair carries the result to bytes and back. The row id
 * bounds stay unset after computing and are filled in separately. Unlike a reader that tolerates a
 * tail, decode_list demands that the input ends exactly where the list does.
 */
#include "sql/columnar/statistics.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_bytes.h"

namespace quivel_sql {
namespace {

using quivel_test::hex;

SqlValue i(std::int32_t v) { return SqlValue::integer(v); }
SqlValue t(std::string v) { return SqlValue::text(std::move(v)); }
// A default-constructed SqlValue is NULL. It also serves as the expected bound of a column that
// has no other value.
const SqlValue kNull;

TEST(RowGroupStatisticsTest, MinMaxAndNullsPerColumn) {
  // NULL is left out of the bounds but counted: the first column gives 1 to 3 with one NULL in
  // three rows.
  const auto s = compute_row_group_statistics({{i(1), t("a")}, {kNull, t("b")}, {i(3), kNull}});
  EXPECT_EQ(s.row_count, 3u);
  ASSERT_EQ(s.columns.size(), 2u);
  EXPECT_EQ(s.columns[0], (ColumnStatistics{i(1), i(3), 1, 3, std::nullopt}));
  EXPECT_EQ(s.columns[1], (ColumnStatistics{t("a"), t("b"), 1, 3, std::nullopt}));
  EXPECT_EQ(s.row_id_min, std::nullopt);
  EXPECT_EQ(s.row_id_max, std::nullopt);
}

TEST(RowGroupStatisticsTest, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::vector<SqlValue>> rows;
    std::vector<ColumnStatistics> columns;
  };
  // The first row fixes the number of columns. With rows (5, 6) and (7), the second column gets
  // bounds 6 to 6 and one NULL; with (5) and (1, 100), the 100 has no column and is dropped. In
  // the last case the text "z" still counts as a row and not as a NULL.
  const Case cases[] = {
      {"all NULL", {{kNull}, {kNull}}, {{kNull, kNull, 2, 2, std::nullopt}}},
      {"short row counts as NULL", {{i(5), i(6)}, {i(7)}}, {{i(5), i(7), 0, 2, {}}, {i(6), i(6), 1, 2, {}}}},
      {"longer row's extra values ignored", {{i(5)}, {i(1), i(100)}}, {{i(1), i(5), 0, 2, {}}}},
      // Different variants do not compare: the bounds stay.
      {"incomparable values leave the bounds", {{i(2)}, {t("z")}, {i(1)}}, {{i(1), i(2), 0, 3, {}}}},
  };
  for (const Case& c : cases) {
    const auto s = compute_row_group_statistics(c.rows);
    EXPECT_EQ(s.row_count, c.rows.size()) << c.name;
    EXPECT_EQ(s.columns, c.columns) << c.name;
  }
}

TEST(RowGroupStatisticsTest, EqualValuesKeepTheFirstOccurrence) {
  // 0.0 and -0.0 compare equal but are different values.
  const auto s = compute_row_group_statistics({{SqlValue::float64(0.0)}, {SqlValue::float64(-0.0)}});
  // Comparing with == cannot tell the two zeros apart, so the sign bit is checked. A bound is
  // replaced only by a strictly smaller or larger value.
  EXPECT_FALSE(std::signbit(s.columns[0].min.get_if<SqlValue::Double>()->value));
  EXPECT_FALSE(std::signbit(s.columns[0].max.get_if<SqlValue::Double>()->value));
}

TEST(RowGroupStatisticsTest, EmptyListIsEightBytes) {
  const std::string bytes = RowGroupStatistics::encode_list({});
  EXPECT_EQ(hex(bytes), "00 00 00 00 00 00 00 00");
  auto back = RowGroupStatistics::decode_list(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  auto extra = RowGroupStatistics::decode_list(bytes + '\0');
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().message, "Slice had bytes remaining after deserialization");
}

TEST(RowGroupStatisticsTest, StoredFormRoundTrips) {
  std::vector<RowGroupStatistics> list = {
      compute_row_group_statistics({{i(1), t("a")}, {kNull, t("b")}, {i(3), kNull}}),
      compute_row_group_statistics({{kNull, SqlValue::blob("\x01\x02")}}),
  };
  const std::string bytes = RowGroupStatistics::encode_list(list);
  auto back = RowGroupStatistics::decode_list(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  auto trailing = RowGroupStatistics::decode_list(bytes + "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message, "Slice had bytes remaining after deserialization");
  // Lengths 0 and 7 cut into the eight-byte group count, the others into the groups. Losing just
  // the last byte must fail as well.
  for (std::size_t n : {std::size_t{0}, std::size_t{7}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(RowGroupStatistics::decode_list(bytes.substr(0, n))) << n;
  }
}

TEST(RowGroupStatisticsTest, GoldenStoredForm) {
  // One group of one row, one integer column holding 7; row_id_max set to 9.
  RowGroupStatistics g = compute_row_group_statistics({{i(7)}});
  g.row_id_max = 9;
  const std::string bytes = RowGroupStatistics::encode_list({g});
  EXPECT_EQ(hex(bytes),
            "01 00 00 00 00 00 00 00 "  // one group
            "01 00 00 00 00 00 00 00 "  // row_count
            "01 00 00 00 00 00 00 00 "  // one column
            "01 00 00 00 07 00 00 00 "  // min: Integer 7
            "01 00 00 00 07 00 00 00 "  // max
            "00 00 00 00 00 00 00 00 "  // null_count
            "01 00 00 00 00 00 00 00 "  // row_count
            "00 "                       // reserved
            "00 "                       // row_id_min
            "01 09 00 00 00 00 00 00 00");
  auto back = RowGroupStatistics::decode_list(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->front().row_id_max, 9u);
  std::string bad_tag = bytes;
  // The list ends with row_id_max, one presence byte and eight bytes of value, so the ninth byte
  // from the end is that presence tag. Only 0 and 1 are valid there.
  bad_tag[bytes.size() - 9] = 2;
  EXPECT_FALSE(RowGroupStatistics::decode_list(bad_tag));
}

}  // namespace
}  // namespace quivel_sql
