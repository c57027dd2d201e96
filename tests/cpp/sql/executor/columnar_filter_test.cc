// The residual filter of a columnar scan decided a whole row group at a
// time against the same filter decided row by row: comparisons and
// BETWEEN of the numeric columns with literals of every numeric kind, on
// either side, over NULLs, integers past 32 bits and doubles beside
// integers where only the exact order tells them apart. Where a NaN makes
// a comparison unordered, the group gives up and the row road fails.

#include "sql/executor/query/columnar_filter.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "../evaluator/evaluator_fixture.h"
#include "sql/executor/query/columnar_scan.h"

namespace quivel_sql::columnar_scan {
namespace {

namespace col = quivel_core::columnar;
using evaluator::testing::binary;
using evaluator::testing::column;
using evaluator::testing::number;
using evaluator::testing::render;
using Op = ast::BinaryOp;
using RT = ResolvedType;

constexpr std::size_t kRows = 64;
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

// Column 0 INTEGER, 1 BIGINT, 2 DOUBLE, 3 FLOAT: every fifth row NULL in
// 0 and 2; the integers straddle the 32-bit and 53-bit edges, the doubles
// sit on and between integers.
struct Group {
  std::vector<catalog::ColumnMetadata> columns = {
      catalog::ColumnMetadata::create("i", RT::Integer{}), catalog::ColumnMetadata::create("b", RT::BigInt{}),
      catalog::ColumnMetadata::create("d", RT::Double{}), catalog::ColumnMetadata::create("f", RT::Float{})};
  col::segment_v2::RecordBatch batch;
  std::vector<std::size_t> positions = {0, 1, 2, 3};

  explicit Group(double odd_double) {
    std::vector<std::int64_t> ints, bigs;
    std::vector<double> doubles;
    std::vector<float> floats;
    std::vector<std::uint8_t> nulls(kRows / 8, 0);
    for (std::size_t r = 0; r < kRows; ++r) {
      const auto i = static_cast<std::int64_t>(r);
      // The stored INTEGER reads as its low 32 bits.
      ints.push_back(r == 7 ? (std::int64_t{1} << 32) + 5 : i - 30);
      bigs.push_back(r % 3 == 0 ? kTwo53 + i - 30 : i * 1'000'000'007 - 20'000'000'000);
      doubles.push_back(r == 11 ? odd_double : static_cast<double>(i - 30) / (r % 2 ? 2 : 1));
      floats.push_back(static_cast<float>(i) * 0.25f - 4.0f);
      if (r % 5 != 0) nulls[r / 8] |= static_cast<std::uint8_t>(1u << (r % 8));
    }
    batch.columns = {col::Column::Int64{std::move(ints)}, col::Column::Int64{std::move(bigs)},
                     col::Column::Float64{std::move(doubles)}, col::Column::Float32{std::move(floats)}};
    const col::Bitmap bitmap(nulls, kRows);
    batch.null_bitmaps = {bitmap, std::nullopt, bitmap, std::nullopt};
  }

  RowGroupRows rows() const { return {batch, positions, columns}; }
};

TypedExpr between(TypedExpr v, TypedExpr low, TypedExpr high, bool negated) {
  return TypedExpr{typed_expr::Between{std::move(v), std::move(low), std::move(high), negated}, RT::Boolean{}, {}};
}

// The literals the columns are compared with: every numeric kind, on
// and off the integers, past 32 and 53 bits.
std::vector<TypedExpr> literals() {
  return {number("0", RT::Integer{}),
          number("-3", RT::Integer{}),
          number("5", RT::Integer{}),
          number(std::to_string(kTwo53 + 1), RT::BigInt{}),
          number("-20000000000", RT::BigInt{}),
          number("4.5", RT::Double{}),
          number("-3.0", RT::Double{}),
          number("9007199254740992.0", RT::Double{}),
          number("1.25", RT::Float{})};
}

std::vector<TypedExpr> predicates() {
  const RT types[] = {RT::Integer{}, RT::BigInt{}, RT::Double{}, RT::Float{}};
  std::vector<TypedExpr> out;
  for (std::uint64_t c = 0; c < 4; ++c) {
    for (const TypedExpr& lit : literals()) {
      for (const Op op : {Op::Eq, Op::Neq, Op::Lt, Op::Gt, Op::LtEq, Op::GtEq}) {
        out.push_back(binary(column(c, types[c]), op, lit, RT::Boolean{}));
        out.push_back(binary(lit, op, column(c, types[c]), RT::Boolean{}));
      }
    }
    const std::vector<TypedExpr> lits = literals();
    for (std::size_t a = 0; a + 1 < lits.size(); a += 2) {
      for (const bool negated : {false, true}) {
        out.push_back(between(column(c, types[c]), lits[a], lits[a + 1], negated));
        out.push_back(between(column(c, types[c]), lits[a + 1], lits[a], negated));
      }
    }
  }
  // Both bounds met by stored values that are not NULL.
  for (std::uint64_t c = 0; c < 4; ++c) {
    for (const bool negated : {false, true}) {
      out.push_back(between(column(c, types[c]), number("-3", RT::Integer{}), number("3", RT::Integer{}), negated));
    }
  }
  out.push_back(between(column(1, RT::BigInt{}), number("-18999999993", RT::BigInt{}),
                        number(std::to_string(kTwo53 + 3), RT::BigInt{}), false));
  // Under AND and OR, NULLs on either side.
  out.push_back(binary(binary(column(0, RT::Integer{}), Op::Gt, number("0", RT::Integer{}), RT::Boolean{}), Op::Or,
                       binary(column(2, RT::Double{}), Op::Lt, number("-2.5", RT::Double{}), RT::Boolean{}),
                       RT::Boolean{}));
  return out;
}

// The row road's answer for each row: "1", "0", or the error's text.
std::vector<std::string> row_by_row(const PreparedFilter& filter, const Group& group) {
  std::vector<std::string> out;
  std::vector<SqlValue> values(group.columns.size());
  for (std::size_t r = 0; r < kRows; ++r) {
    EXPECT_TRUE(read_row_values(group.rows(), r, values).has_value());
    const auto keep = filter.keeps(values, 0);
    out.push_back(keep ? (*keep ? "1" : "0") : keep.error().message());
  }
  return out;
}

TEST(ColumnarFilterTest, AGroupDecidedAtOnceAnswersAsRowByRow) {
  const Group group(2.25);
  for (const TypedExpr& p : predicates()) {
    const PreparedFilter filter(p, group.columns.size());
    const std::optional<std::vector<std::uint8_t>> selected = filter.select(group.rows());
    ASSERT_TRUE(selected.has_value()) << p.debug_text();
    std::vector<std::string> at_once;
    for (const std::uint8_t keep : *selected) at_once.push_back(keep == 1 ? "1" : keep == 0 ? "0" : "?");
    EXPECT_EQ(at_once, row_by_row(filter, group)) << p.debug_text();
  }
}

TEST(ColumnarFilterTest, ANaNGivesTheGroupToTheRowRoadWhichFailsAtIt) {
  const Group group(std::numeric_limits<double>::quiet_NaN());
  const auto mismatch = [](std::string_view left, std::string_view right) {
    return fmt::format("evaluation error: type mismatch: expected Comparable, got \"{}\" vs \"{}\"", left, right);
  };
  const struct {
    TypedExpr predicate;
    std::string error;
  } cases[] = {
      {binary(column(2, RT::Double{}), Op::Lt, number("3", RT::Integer{}), RT::Boolean{}),
       mismatch("Double", "Integer")},
      {binary(number("2.5", RT::Double{}), Op::Neq, column(2, RT::Double{}), RT::Boolean{}),
       mismatch("Double", "Double")},
      {between(column(2, RT::Double{}), number("-1", RT::Integer{}), number("1.5", RT::Double{}), false),
       mismatch("Double", "Integer")},
  };
  for (const auto& c : cases) {
    const PreparedFilter filter(c.predicate, group.columns.size());
    EXPECT_FALSE(filter.select(group.rows()).has_value()) << c.predicate.debug_text();
    EXPECT_EQ(row_by_row(filter, group)[11], c.error) << c.predicate.debug_text();
  }
}

}  // namespace
}  // namespace quivel_sql::columnar_scan
