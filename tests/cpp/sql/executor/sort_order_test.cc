/*
 * Checks the order that sorting rests on, from single values up to whole keys. compare_single is
 * tested pair by pair in both directions and then for transitivity across kinds. key_prefix, a
 * shortcut for that order, is held against compare_single within each kind, and compare_key_values
 * is checked for combining several keys with their own directions.
 */
#include "sql/executor/query/sort_order.h"

#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <limits>
#include <string>
#include <vector>

#include "sql/planner/logical_plan.h"
#include "sql/storage/value.h"

namespace quivel_sql::query {
namespace {

using V = SqlValue;
using W = std::weak_ordering;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The text must be valid JSON, as the parse result is unwrapped without a check.
V json(std::string text) { return V::Json(JsonValue::parse(text).value()); }
// The value is the coefficient divided by ten to the power of scale: dec(150, 2) is 1.50 and
// equals dec(15, 1).
V dec(__int128 coefficient, std::uint8_t scale) { return V::Decimal{coefficient, scale}; }
V vec(std::vector<float> v) { return V::Vector{std::move(v)}; }

// Words make a failed comparison readable, where the ordering type itself has no useful printed
// form.
const char* name(W o) { return o < 0 ? "less" : (o > 0 ? "greater" : "equal"); }

// want is the final answer for a against b, with both flags already applied.
struct OrderCase {
  V a;
  V b;
  bool ascending;
  bool nulls_first;
  W want;
};

TEST(CompareSingleTest, OrdersOneKeyValue) {
  // Comparing by converting to double would break two cases: the largest bigint would round up to
  // 2^63, and 9007199254740993 (2^53 + 1) would round down to 2^53, making each equal to its
  // neighbour. 0.1f is slightly above the double 0.1, so it is greater. For intervals the first
  // field decides, so a 1 there beats a 40 in the second.
  const std::vector<OrderCase> cases = {
      // NULLs by the key's own flag, never moved by DESC.
      {V{}, V{}, true, false, W::equivalent},
      {V{}, V::integer(1), true, false, W::greater},
      {V{}, V::integer(1), true, true, W::less},
      {V{}, V::integer(1), false, false, W::greater},
      {V{}, V::integer(1), false, true, W::less},
      {V::integer(1), V{}, false, false, W::less},
      {V::integer(1), V{}, false, true, W::greater},
      // One kind: its own order, reversed by DESC.
      {V::integer(1), V::integer(2), true, false, W::less},
      {V::integer(1), V::integer(2), false, false, W::greater},
      {V::text("ab"), V::text("abc"), true, false, W::less},
      {V::text("\xc3\xa9"), V::text("z"), true, false, W::greater},  // bytewise, unsigned
      {V::blob(std::string("\x00", 1)), V::blob(""), true, false, W::greater},
      {V::boolean(false), V::boolean(true), true, false, W::less},
      {V::Interval{1, 0, 0}, V::Interval{0, 40, 0}, true, false, W::greater},
      {V::Interval{0, 1, 5}, V::Interval{0, 1, 7}, true, false, W::less},
      {dec(150, 2), dec(15, 1), true, false, W::equivalent},
      // NaN equals NaN and stands above every number.
      {V::float64(kNaN), V::float64(kNaN), true, false, W::equivalent},
      {V::float64(kNaN), V::float64(1e308), true, false, W::greater},
      {V::float64(kNaN), V::float64(1.0), false, false, W::less},
      {V::float32(std::nanf("")), V::float32(-1.0f), true, false, W::greater},
      {V::float64(-0.0), V::float64(0.0), true, false, W::equivalent},
      // Vectors element by element, then the shorter first.
      {vec({1, 2}), vec({1, 2, 0}), true, false, W::less},
      {vec({1, std::nanf("")}), vec({1, 5}), true, false, W::greater},
      {vec({1, std::nanf("")}), vec({1, std::nanf("")}), true, false, W::equivalent},
      {vec({}), vec({}), true, false, W::equivalent},
      // Kinds without an order between them: the kind order, numbers where
      // Integer stands.
      {V::integer(5), V::text("a"), true, false, W::less},
      {V::integer(5), V::text("a"), false, false, W::greater},
      {dec(1, 0), V::text("a"), true, false, W::less},
      {V::float64(kNaN), V::boolean(false), true, false, W::less},
      {V::text("z"), V::Date{0}, true, false, W::less},
      {json("1"), V::Array{{}}, true, false, W::less},

      // Different values are never one key.
      // Numbers of different kinds by exact value.
      {V::integer(3), V::bigint(2), true, false, W::greater},
      {V::integer(5), V::bigint(2), true, false, W::greater},
      {V::integer(3), V::bigint(3), true, false, W::equivalent},
      {V::bigint(std::numeric_limits<std::int64_t>::max()), V::float64(9223372036854775808.0), true, false, W::less},
      {V::bigint(9007199254740993), V::float64(9007199254740992.0), true, false, W::greater},
      {V::integer(1), V::float64(1.5), true, false, W::less},
      {V::integer(2), V::float32(1.5f), false, false, W::less},
      {V::integer(-7), V::float64(kNaN), true, false, W::less},
      {V::float32(0.1f), V::float64(0.1), true, false, W::greater},
      {V::float32(0.5f), V::float64(0.5), true, false, W::equivalent},
      {V::float32(std::nanf("")), V::float64(kNaN), true, false, W::equivalent},
      {dec(25, 1), V::integer(2), true, false, W::greater},
      {dec(-25, 1), V::bigint(-2), true, false, W::less},
      {dec(200, 2), V::integer(2), true, false, W::equivalent},
      {dec(1, 1), V::float64(0.1), true, false, W::less},  // the double 0.1 is a little more than 0.1
      {dec(5, 1), V::float64(0.5), true, false, W::equivalent},
      {dec(-5, 1), V::float64(-0.25), true, false, W::less},
      {dec(0, 3), V::float64(-0.0), true, false, W::equivalent},
      {dec(99999, 0), V::float64(kNaN), true, false, W::less},
      {dec(99999, 0), V::float64(std::numeric_limits<double>::infinity()), true, false, W::less},
      {dec(-99999, 0), V::float64(-std::numeric_limits<double>::infinity()), true, false, W::greater},
      {V::float64(1e-300), dec(0, 0), true, false, W::greater},
      // JSON by canonical text.
      {json(R"({"a":1})"), json(R"({"a":2})"), true, false, W::less},
      {json(R"({"b":1, "a":2})"), json(R"({"a":2,"b":1})"), true, false, W::equivalent},
      {json(R"([1,2])"), json(R"("x")"), false, false, W::less},
      // Arrays, maps and structs element by element, then by length; a
      // nested NULL goes last.
      {V::array({V::integer(1), V::integer(2)}), V::array({V::integer(1), V::integer(3)}), true, false, W::less},
      {V::array({V::integer(1)}), V::array({V::integer(1), V::integer(0)}), true, false, W::less},
      {V::array({V{}}), V::array({V::integer(9)}), true, true, W::greater},
      {V::array({V::integer(2)}), V::array({V::bigint(1)}), true, false, W::greater},
      {V::array({}), V::array({}), true, false, W::equivalent},
      {V::map({{V::text("a"), V::integer(1)}}), V::map({{V::text("a"), V::integer(2)}}), true, false, W::less},
      {V::map({{V::text("b"), V::integer(0)}}), V::map({{V::text("a"), V::integer(9)}}), true, false, W::greater},
      {V::structure({{"a", V::integer(1)}}), V::structure({{"b", V::integer(1)}}), true, false, W::less},
      {V::structure({{"a", V::integer(2)}}), V::structure({{"a", V::integer(1)}}), false, false, W::less},
      {V::structure({{"a", V::integer(1)}}), V::structure({{"a", V::integer(1)}}), true, false, W::equivalent},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Many cases look alike, so the trace gives the index along with both values and the flags.
    SCOPED_TRACE(::testing::Message() << "case " << i << ": " << c.a.debug_text() << " vs " << c.b.debug_text()
                                      << (c.ascending ? " ASC" : " DESC") << (c.nulls_first ? " NULLS FIRST" : ""));
    EXPECT_STREQ(name(compare_single(c.a, c.b, c.ascending, c.nulls_first)), name(c.want));
    // The same pair the other way round gives the opposite answer.
    EXPECT_STREQ(name(compare_single(c.b, c.a, c.ascending, c.nulls_first)), name(0 <=> c.want));
  }
}

// Sorting relies on the order being transitive across kinds: numbers of
// every kind keep one place among the other kinds.
TEST(CompareSingleTest, MixedKindsStayTransitive) {
  // Numbers compare by value across their kinds, so they must also share one place among the other
  // kinds. If text stood between Integer and Decimal, 100 would come before "t", "t" before the
  // decimal 1, and the decimal 1 before 100: a cycle that no sort could satisfy.
  const std::vector<V> values = {V::text("t"),      dec(1, 0),       V::integer(100), V::float64(kNaN),
                                 V::boolean(true),  V::bigint(-5),   V{},             json("{}"),
                                 V::float32(2.5f), dec(-30000, 4),   V::Date{3},      V::array({V::integer(1)})};
  for (const auto& a : values) {
    for (const auto& b : values) {
      for (const auto& c : values) {
        // Covers all 12 * 12 * 12 triples. One whose first two relations do not both hold says
        // nothing about transitivity and is skipped; its values come up again in other orders.
        if (compare_single(a, b, true, false) <= 0 && compare_single(b, c, true, false) <= 0) {
          EXPECT_TRUE(compare_single(a, c, true, false) <= 0)
              << a.debug_text() << " <= " << b.debug_text() << " <= " << c.debug_text();
        }
      }
    }
  }
}

// Among values of one kind a key prefix never contradicts the order, and
// an exact one is equal only for equal keys.
TEST(KeyPrefixTest, AgreesWithTheOrderWithinAKind) {
  // The values sit at the awkward spots. -0.0 and 0.0 compare equal, as do the two NaNs, so their
  // bits must be equal too. "abcdefgh" and "abcdefghi" share their first eight bytes, and an empty
  // text could look like a single zero byte if short texts were padded. Where such texts tie on
  // bits, the prefix must not claim to be exact.
  const std::vector<std::vector<V>> kinds = {
      {V::integer(std::numeric_limits<std::int32_t>::min()), V::integer(-1), V::integer(0), V::integer(7)},
      {V::bigint(std::numeric_limits<std::int64_t>::min()), V::bigint(-2), V::bigint(0),
       V::bigint(std::numeric_limits<std::int64_t>::max())},
      {V::float64(-std::numeric_limits<double>::infinity()), V::float64(-1.5), V::float64(-0.0), V::float64(0.0),
       V::float64(1e-300), V::float64(std::numeric_limits<double>::infinity()), V::float64(kNaN),
       V::float64(-kNaN)},
      {V::float32(-2.5f), V::float32(0.0f), V::float32(std::nanf(""))},
      {V::text(""), V::text(std::string("\0", 1)), V::text("abcdefgh"), V::text("abcdefghi"), V::text("abcdefgz"),
       V::text("\xff")},
      {V::blob(""), V::blob("a"), V::blob("ab")},
      {V::boolean(false), V::boolean(true)},
      {V::Timestamp{-5}, V::Timestamp{5}},
      {V::Date{-1}, V::Date{1}},
      {V::Time{0}, V::Time{86'399'999'999}},
  };
  // Pairs are formed inside one kind only, because prefixes of different kinds are not comparable
  // with each other.
  for (const auto& values : kinds) {
    for (const auto& a : values) {
      for (const auto& b : values) {
        const auto pa = key_prefix(a), pb = key_prefix(b);
        // Each kind listed above must offer a prefix, and the lines below dereference both.
        ASSERT_TRUE(pa && pb) << a.debug_text();
        const W order = compare_single(a, b, true, false);
        SCOPED_TRACE(a.debug_text() + " vs " + b.debug_text());
        // Unequal bits must settle the order strictly and without a look at the values. Equal bits
        // settle it only when the prefix is exact; a tie that is not exact promises nothing, so it
        // passes unchecked here. Since both (a, b) and (b, a) are visited, the exact flag of
        // either value gets its turn.
        if (pa->bits < pb->bits) {
          EXPECT_TRUE(order < 0);
        } else if (pa->bits > pb->bits) {
          EXPECT_TRUE(order > 0);
        } else if (pa->exact) {
          EXPECT_TRUE(order == 0);
        }
      }
    }
  }
  // JSON, NULL and Decimal have no prefix, so a caller must be ready to compare such keys in full.
  EXPECT_FALSE(key_prefix(V::Json(JsonValue::parse("1").value())));
  EXPECT_FALSE(key_prefix(V{}));
  EXPECT_FALSE(key_prefix(V::Decimal{1, 0}));
}

// Only a key's flags matter once its values are in hand.
SortExpr key(bool ascending) {
  // The NULL literal only fills the expression slot: compare_key_values is handed finished values.
  // NULLs go last for these keys.
  return SortExpr{TypedExpr{typed_expr::Literal{ast::literal::Null{}}, ResolvedType::Null{}, {}}, ascending, false};
}

TEST(CompareKeyValuesTest, FirstUnequalKeyDecides) {
  // The first key ascends and the second descends, so the two directions can be told apart.
  std::vector<SortExpr> keys;
  keys.push_back(key(true));
  keys.push_back(key(false));
  const std::vector<V> a = {V::integer(1), V::integer(5)};
  const std::vector<V> b = {V::integer(1), V::integer(7)};
  const std::vector<V> c = {V::integer(0), V::integer(9)};
  // The first values tie at 1. 5 is below 7, and the descending second key turns that into
  // greater.
  EXPECT_EQ(compare_key_values(a, b, keys), W::greater);  // second key DESC
  // 1 against 0 decides on the first key, so the second is not needed.
  EXPECT_EQ(compare_key_values(a, c, keys), W::greater);
  EXPECT_EQ(compare_key_values(a, a, keys), W::equivalent);
  // No keys: everything is one key.
  EXPECT_EQ(compare_key_values(a, c, {}), W::equivalent);
  // Values beyond the keys take no part.
  EXPECT_EQ(compare_key_values(a, b, std::span(keys).first(1)), W::equivalent);
}

}  // namespace
}  // namespace quivel_sql::query
