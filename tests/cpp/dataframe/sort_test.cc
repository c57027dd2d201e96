// The eager sort: the order of every sortable type in both directions
// (nulls last, the IEEE total order of floats, strings by bytes), ties kept
// in input order, several sort columns, the kept schema, and the refusals
// in the order the sort meets them. Each input row carries its position in
// a column "pos", so a case states its expected order as positions.

#include "dataframe/ops/sort.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "test_arrow.h"

namespace quivel_dataframe {
namespace {

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;
using Positions = std::vector<std::int64_t>;
using testing::batch_of;
using testing::int64s;
using testing::utf8s;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Negating a NaN sets its sign bit. Comparisons with == or < cannot tell the two NaNs apart, but
// the IEEE total order puts this one below every number and the positive one above.
const double kNegativeNaN = -std::numeric_limits<double>::quiet_NaN();

using testing::booleans;
using testing::date32s;
using testing::float32s;
using testing::float64s;
using testing::int8s;
using testing::uint64s;

// Takes the builder as an rvalue so that a case can pass a temporary of the type it needs. The
// column holds no value at all, so a refusal can come only from its type.
std::shared_ptr<arrow::Array> nulls_of(arrow::ArrayBuilder&& builder, std::int64_t n) {
  EXPECT_TRUE(builder.AppendNulls(n).ok());
  return builder.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> positions(std::int64_t from, std::int64_t n) { return testing::int64_range(from, n); }

// One batch of the given columns and "pos".
Batches rows(std::vector<testing::NamedColumn> columns) {
  // The length is read from the first column, so at least one is needed, and the others must be as
  // long. The position column goes last, which leaves the indices of the given columns as they
  // were.
  const std::int64_t n = columns.front().second->length();
  columns.emplace_back("pos", positions(0, n));
  return {batch_of(std::move(columns))};
}

// The lengths of the two lists are not compared here, so that a case can pass lists that do not
// match and have the sort refuse them.
SortOptions by(std::vector<std::string> columns, std::vector<bool> descending) {
  return SortOptions{std::move(columns), std::move(descending)};
}

struct Case {
  std::string name;
  // A function and not the batches themselves, so each case builds its input when it runs, and
  // several cases can share one builder.
  std::function<Batches()> input;
  SortOptions options;
  std::variant<Positions, std::string> expected;  // the order, or the error text
};

std::vector<Case> cases() {
  std::vector<Case> c;
  const auto ints = [] { return rows({{"a", int64s({3, std::nullopt, 1})}}); };
  c.push_back({"ascending, nulls last", ints, by({"a"}, {false}), Positions{2, 0, 1}});
  // Descending is not the ascending order reversed: 3 comes before 1, but the null at position 1
  // stays at the end.
  c.push_back({"descending, nulls still last", ints, by({"a"}, {true}), Positions{0, 2, 1}});

  const auto floats = [] { return rows({{"f", float64s({kNaN, 1.0, -0.0, -kInf, 0.0, std::nullopt})}}); };
  // The negative zero at position 2 sorts before the positive one at position 4, although == calls
  // them equal. NaN comes after 1.0, and only the null comes after NaN.
  c.push_back({"Float64 total order ascending", floats, by({"f"}, {false}), Positions{3, 2, 4, 1, 0, 5}});
  c.push_back({"Float64 total order descending", floats, by({"f"}, {true}), Positions{0, 1, 4, 2, 3, 5}});
  c.push_back({"a negative NaN before negative infinity",
               [] { return rows({{"f", float64s({-kInf, kNegativeNaN, 1.0})}}); }, by({"f"}, {false}),
               Positions{1, 0, 2}});
  c.push_back({"Float32 widened in order", [] { return rows({{"f", float32s({1.5f, -2.0f, std::nanf(""), -0.0f})}}); },
               by({"f"}, {false}), Positions{1, 3, 0, 2}});

  const auto bools = [] { return rows({{"b", booleans({true, std::nullopt, false})}}); };
  c.push_back({"booleans ascending", bools, by({"b"}, {false}), Positions{2, 0, 1}});
  c.push_back({"booleans descending", bools, by({"b"}, {true}), Positions{0, 2, 1}});

  // Read as signed numbers, the three values from 2^63 upwards would be negative and 5 would come
  // last. The expected order 1, 3, 0, 2 holds only for an unsigned comparison.
  c.push_back({"UInt64 above 2^63 sorts above smaller values",
               [] { return rows({{"u", uint64s({(1ULL << 63) + 1, 5, ~0ULL, 1ULL << 63})}}); }, by({"u"}, {false}),
               Positions{1, 3, 0, 2}});
  c.push_back({"negative Int64 below positive", [] { return rows({{"a", int64s({5, -3, 0, -9})}}); },
               by({"a"}, {false}), Positions{3, 1, 2, 0}});
  // The smallest Int8 has no positive counterpart, so a descending order made by negating values
  // in their own type would misplace -128.
  c.push_back({"Int8 descending", [] { return rows({{"a", int8s({-128, 127, 0})}}); }, by({"a"}, {true}),
               Positions{1, 2, 0}});

  const auto strings = [] {
    return rows({{"s", utf8s({"a", "B", "abc", "ab", "", std::nullopt, "\xC3\xA9", "z"})}});
  };
  // Upper-case B (0x42) precedes a (0x61), a prefix precedes the longer text, and the empty string
  // comes first. The two-byte letter at position 6 starts with 0xC3 and so follows z; as signed
  // bytes it would come before all the letters.
  c.push_back({"strings by unsigned bytes", strings, by({"s"}, {false}), Positions{4, 1, 0, 3, 2, 7, 6, 5}});
  c.push_back({"strings descending", strings, by({"s"}, {true}), Positions{6, 7, 2, 3, 0, 1, 4, 5}});
  c.push_back({"strings that share their first eight bytes compare whole",
               [] {
                 // The text "prefix__" is exactly eight bytes long, so only what follows, or its
                 // absence, separates these three. The explicit length 3 keeps the zero byte in
                 // the other string, which must sort after the plain "ab" and not equal to it.
                 return rows({{"s", utf8s({"prefix__b", "prefix__", std::string("ab\0", 3), "prefix__a", "ab"})}});
               },
               by({"s"}, {false}), Positions{4, 2, 1, 3, 0}});

  const auto ties = [] { return rows({{"k", int64s({1, 0, 1, 0})}}); };
  c.push_back({"ties keep input order ascending", ties, by({"k"}, {false}), Positions{1, 3, 0, 2}});
  // Equal keys keep their input order in this direction too, so reversing the ascending result,
  // which would give 2, 0, 3, 1, is not enough.
  c.push_back({"ties keep input order descending", ties, by({"k"}, {true}), Positions{0, 2, 1, 3}});
  c.push_back({"rows of earlier batches come first among ties",
               [] {
                 // Built by hand because the usual helper makes one batch. The positions go on
                 // from 2 in the second batch, so they number the rows across both.
                 return Batches{batch_of({{"k", utf8s({"x", "w"})}, {"pos", positions(0, 2)}}),
                                batch_of({{"k", utf8s({"x", "w"})}, {"pos", positions(2, 2)}})};
               },
               by({"k"}, {false}), Positions{1, 3, 0, 2}});
  c.push_back({"the second column decides among equal or null first values",
               [] {
                 // Rows 0 and 2 tie on 1 and are ordered by b descending, 2 before 1. The two
                 // nulls count as equal to each other, so b decides there as well and row 1 comes
                 // before row 3.
                 return rows({{"a", int64s({1, std::nullopt, 1, std::nullopt, 0})},
                              {"b", int64s({2, 1, 1, 0, 5})}});
               },
               by({"a", "b"}, {false, true}), Positions{4, 0, 2, 1, 3}});
  c.push_back({"a string second column, nulls last in it",
               [] { return rows({{"a", int64s({1, 1, 1, 0})}, {"s", utf8s({"b", std::nullopt, "a", "z"})}}); },
               by({"a", "s"}, {false, false}), Positions{3, 2, 0, 1}});

  // Refusals, in the order the sort meets them.
  c.push_back({"no columns", ints, by({}, {}), std::string("invalid operation: sort requires columns")});
  c.push_back({"descending of another length", ints, by({"a"}, {}),
               std::string("invalid operation: descending length must match sort columns")});
  c.push_back({"a column twice, even with other directions", ints, by({"a", "a"}, {false, true}),
               std::string("invalid operation: duplicate sort column")});
  const auto with_date = [] { return rows({{"a", int64s({1})}, {"d", date32s({1})}}); };
  // The list also names a twice, but the error is about x, so the columns are examined from left
  // to right and the repetition is met only at the third name.
  c.push_back({"a missing column before the repetition", with_date, by({"a", "x", "a"}, {false, false, false}),
               std::string("column not found: x")});
  c.push_back({"an unsupported column before the repetition", with_date, by({"a", "d", "a"}, {false, false, false}),
               std::string("invalid operation: unsupported sort type Date32")});
  c.push_back({"an all-null Float16 column",
               [] { return rows({{"h", nulls_of(arrow::HalfFloatBuilder(), 2)}}); }, by({"h"}, {false}),
               std::string("invalid operation: unsupported sort type Float16")});
  c.push_back({"an all-null LargeUtf8 column",
               [] { return rows({{"l", nulls_of(arrow::LargeStringBuilder(), 2)}}); }, by({"l"}, {false}),
               std::string("invalid operation: unsupported sort type LargeUtf8")});
  c.push_back({"an all-null Date32 column", [] { return rows({{"d", date32s({std::nullopt})}}); }, by({"d"}, {false}),
               std::string("invalid operation: unsupported sort type Date32")});
  c.push_back({"names are case-sensitive", ints, by({"A"}, {false}), std::string("column not found: A")});
  return c;
}

Positions positions_of(const arrow::RecordBatch& batch) {
  Positions out;
  // The cast is unchecked and relies on each input having an Int64 column named "pos", which the
  // sort moves together with the others.
  const auto& pos = static_cast<const arrow::Int64Array&>(*batch.GetColumnByName("pos"));
  for (std::int64_t i = 0; i < pos.length(); ++i) out.push_back(pos.Value(i));
  return out;
}

TEST(DataFrameSortTest, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // get_if gives a null pointer when the case expects an order, and the error text otherwise. A
    // case that expects an error must not reach the line with std::get, which would throw for it.
    const auto got = testing::single_batch(sort_batches(c.input(), c.options), std::get_if<std::string>(&c.expected));
    if (!got) continue;
    EXPECT_EQ(positions_of(*got), std::get<Positions>(c.expected));
  }
}

TEST(DataFrameSortTest, NaNsKeepTheirBitsInPlace) {
  auto out = sort_batches(rows({{"f", float64s({1.0, kNaN, kNegativeNaN})}}), by({"f"}, {false}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& f = static_cast<const arrow::DoubleArray&>(*out->front()->column(0));
  // NaN differs from itself under ==, so the sign bit and isnan are tested instead. The input
  // order 1.0, NaN, negative NaN must become negative NaN, 1.0, NaN, with both signs kept.
  EXPECT_TRUE(std::signbit(f.Value(0)) && std::isnan(f.Value(0)));
  EXPECT_EQ(f.Value(1), 1.0);
  EXPECT_TRUE(!std::signbit(f.Value(2)) && std::isnan(f.Value(2)));
}

TEST(DataFrameSortTest, NoRowsAreReturnedBeforeAnyOptionIsChecked) {
  // With no batches at all there is no schema to keep, so the result is one batch without columns
  // or rows, and the empty column list is not refused.
  auto empty = sort_batches({}, by({}, {}));
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(empty->front()->num_columns(), 0);
  EXPECT_EQ(empty->front()->num_rows(), 0);

  // Each of these options is refused for an input with rows: no columns, an unknown column, a
  // direction too many. Here both input batches are empty, so one empty batch with their schema
  // comes back.
  for (const SortOptions& options : {by({}, {}), by({"missing"}, {false}), by({"a"}, {false, true})}) {
    auto out = sort_batches({batch_of({{"a", int64s({})}}), batch_of({{"a", int64s({})}})}, options);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(out->front()->num_rows(), 0);
    EXPECT_EQ(out->front()->schema()->field(0)->name(), "a");
  }
}

TEST(DataFrameSortTest, TheInputSchemaIsKeptAndEveryColumnReordered) {
  auto meta = arrow::key_value_metadata({"k"}, {"v"});
  // The first field is not nullable and carries metadata, and the schema has metadata of its own;
  // a schema rebuilt from names and types alone would lose these.
  auto schema = arrow::schema({arrow::field("a", arrow::int64(), false, meta), arrow::field("s", arrow::utf8(), true)},
                              arrow::key_value_metadata({"schema"}, {"kept"}));
  auto in = arrow::RecordBatch::Make(schema, 3, {int64s({2, 3, 1}), utf8s({"two", std::nullopt, "one"})});
  auto out = sort_batches({in}, by({"a"}, {false}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& sorted = *out->front();
  EXPECT_TRUE(sorted.schema()->Equals(*schema, /*check_metadata=*/true));
  EXPECT_TRUE(sorted.column(0)->Equals(*int64s({1, 2, 3})));
  // The null belongs to the row with a = 3, so it ends up last by following its row, not because s
  // is sorted.
  EXPECT_TRUE(sorted.column(1)->Equals(*utf8s({"one", "two", std::nullopt})));
}

// Many rows with many ties and nulls, against a plain stable sort that
// compares the values themselves, in all four pairs of directions.
TEST(DataFrameSortTest, AgreesWithAPlainStableSortOverManyRows) {
  constexpr std::int64_t kRows = 5000;
  std::vector<std::optional<std::int64_t>> ints;
  std::vector<std::optional<std::string>> strings;
  testing::TestRandom random(42);
  for (std::int64_t i = 0; i < kRows; ++i) {
    const std::uint64_t r = random.next();
    // The cast to a signed type comes before the subtraction, since an unsigned 0 - 150 would
    // wrap. The values run from -150 to 149, so 5000 rows are bound to repeat many of them.
    ints.push_back(r % 11 == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(r % 300) - 150));
    const std::uint64_t t = random.next();
    // The common part is eight bytes long, so the strings differ only in what follows it.
    strings.push_back(t % 13 == 0 ? std::nullopt : std::optional<std::string>("common__" + std::to_string(t % 40)));
  }
  for (const bool int_descending : {false, true}) {
    for (const bool string_descending : {false, true}) {
      SCOPED_TRACE(::testing::Message() << int_descending << string_descending);
      auto out = sort_batches(rows({{"i", int64s(ints)}, {"s", utf8s(strings)}}),
                              by({"i", "s"}, {int_descending, string_descending}));
      ASSERT_TRUE(out.has_value()) << out.error().message();

      Positions expected(kRows);
      for (std::int64_t i = 0; i < kRows; ++i) expected[static_cast<std::size_t>(i)] = i;
      const auto compare = [](const auto& a, const auto& b, bool descending) {
        // Nulls are settled before the direction is looked at, which keeps them last both ways.
        // Two nulls compare as equal and leave the decision to the next column.
        if (!a || !b) return a.has_value() == b.has_value() ? 0 : (a ? -1 : 1);
        if (*a == *b) return 0;
        // The inequality flips the result when descending: for 1 and 2, true != true is false,
        // which gives 1 and puts the 2 first.
        return (*a < *b) != descending ? -1 : 1;
      };
      std::stable_sort(expected.begin(), expected.end(), [&](std::int64_t x, std::int64_t y) {
        const auto ux = static_cast<std::size_t>(x), uy = static_cast<std::size_t>(y);
        if (const int o = compare(ints[ux], ints[uy], int_descending); o != 0) return o < 0;
        // Reached only when the integers tie, two nulls included. If the strings tie as well the
        // result is false both ways, and stable_sort keeps the input order.
        return compare(strings[ux], strings[uy], string_descending) < 0;
      });
      EXPECT_EQ(positions_of(*out->front()), expected);
    }
  }
}

// Strings first: lengths around the 8-byte steps, zero bytes, long shared
// prefixes and repeats, with an Int64 column deciding among equal strings,
// against a plain stable sort comparing unsigned bytes.
TEST(DataFrameSortTest, StringsFirstAgreeWithAPlainStableSort) {
  constexpr std::int64_t kRows = 3000;
  const std::string shared(2000, 'p');
  std::vector<std::optional<std::string>> strings;
  std::vector<std::optional<std::int64_t>> ints;
  testing::TestRandom random(9);
  for (std::int64_t i = 0; i < kRows; ++i) {
    const std::uint64_t r = random.next();
    if (r % 17 == 0) {
      strings.emplace_back(std::nullopt);
    } else {
      std::string value = r % 5 == 0 ? shared : std::string();
      const std::uint64_t length = random.next() % 20;
      // Picks one of four bytes: a, zero, b or 0xFF. With lengths from 0 to 19 the strings end
      // before, on and after the steps at 8 and 16, and the zero bytes set apart strings that
      // differ only in trailing zeros.
      for (std::uint64_t k = 0; k < length; ++k) value.push_back("a\0b\xff"[random.next() % 4]);
      strings.emplace_back(std::move(value));
    }
    ints.emplace_back(static_cast<std::int64_t>(random.next() % 3));
  }
  // Plain char may be signed, in which case 0xFF would be -1 and sort before a; the casts compare
  // it as 255.
  const auto bytes_less = [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  };
  for (const bool descending : {false, true}) {
    SCOPED_TRACE(descending);
    auto out = sort_batches(rows({{"s", utf8s(strings)}, {"i", int64s(ints)}}), by({"s", "i"}, {descending, false}));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    Positions expected(kRows);
    for (std::int64_t i = 0; i < kRows; ++i) expected[static_cast<std::size_t>(i)] = i;
    std::stable_sort(expected.begin(), expected.end(), [&](std::int64_t x, std::int64_t y) {
      const auto& a = strings[static_cast<std::size_t>(x)];
      const auto& b = strings[static_cast<std::size_t>(y)];
      if (!a || !b) {
        // When only one side is null, the side with a value goes first in both directions. When
        // both are null, control falls through to the integers, just as for equal strings.
        if (a.has_value() != b.has_value()) return a.has_value();
      } else if (*a != *b) {
        // Swapping the arguments turns the order round and keeps it strict, which stable_sort
        // requires; negating the result would not do so for equal strings.
        return descending ? bytes_less(*b, *a) : bytes_less(*a, *b);
      }
      // The integers are ascending whatever the direction of the strings, to match the second flag
      // passed to the sort.
      return ints[static_cast<std::size_t>(x)] < ints[static_cast<std::size_t>(y)];
    });
    EXPECT_EQ(positions_of(*out->front()), expected);
  }
}

}  // namespace
}  // namespace quivel_dataframe
