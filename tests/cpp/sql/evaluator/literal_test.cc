// A repeated INSERT binds a plain parameter into its kept plan as the value
// its literal would read as, without the literal's text. That value must be
// what the spliced text gives: the value's rendered text, parsed as the
// template's placeholder, read as the literal's own type. Any other type,
// and a value whose text is more than a bare literal, must have none.

#include "sql/evaluator/literal.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sql/parser/parser.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql::evaluator::literal {
namespace {

using params::PlainParam;
using RT = ResolvedType;

std::vector<PlainParam> plain_values() {
  std::vector<PlainParam> values = {
      std::monostate{}, true, false, std::int64_t{0}, std::int64_t{7}, std::int64_t{-7}, std::int64_t{2147483647},
      std::int64_t{2147483648}, std::int64_t{-2147483648}, std::int64_t{999999999999999999},
      std::int64_t{1000000000000000000}, std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::int64_t>::min(), 0.0, -0.0, 0.1, 0.25, -2.5, 1.0, 123456.789, 1e15, 1e16, 1e17, 1e18,
      1e20, 1e23, 1.5e300, DBL_MAX, 1e-5, 1e-6, 1e-7, 3e-300, DBL_MIN, 5e-324, DBL_TRUE_MIN * 3, std::string(),
      std::string("a'b''c"), std::string("line\nfeed\r\ttab"), std::string("caf\xc3\xa9 \xf0\x9f\x98\x80"),
      std::string("?"), std::string("-- not a comment"), std::string("12"), std::string("TRUE")};
  // Doubles over the whole range of exponents and ones of few digits, and
  // integers of every width.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 4000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::uint64_t bits = state >> 1;
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) values.push_back(value);
    values.push_back(static_cast<double>(state % 100000) / 1000.0);
    values.push_back(static_cast<std::int64_t>(state >> (i % 64)));
  }
  return values;
}

// The same value, a double to the bit.
bool same(const SqlValue& a, const SqlValue& b) {
  const auto* x = a.get_if<SqlValue::Double>();
  const auto* y = b.get_if<SqlValue::Double>();
  if (x != nullptr || y != nullptr) {
    return x != nullptr && y != nullptr && std::memcmp(&x->value, &y->value, sizeof x->value) == 0;
  }
  return a.kind() == b.kind() && a == b;
}

TEST(PlainLiteralValueTest, IsWhatTheRenderedTextsLiteralReadsAsInItsOwnType) {
  const std::string sql = "INSERT INTO t VALUES (?)";
  auto parsed = Parser::parse_sql(sql);
  ASSERT_TRUE(parsed.has_value());
  params::ParsedTemplate tmpl(sql, std::move(*parsed));
  const std::vector<RT> types = {RT::Null{}, RT::Boolean{}, RT::Integer{}, RT::BigInt{}, RT::Float{},
                                 RT::Double{}, RT::Text{},    RT::Interval{}};
  int held = 0;
  for (const PlainParam& value : plain_values()) {
    const std::string text = params::render_plain(value);
    // The two smallest integers render as arithmetic the template leaves to
    // the parser.
    const bool bound = tmpl.bind(std::vector<std::string>{text}) != nullptr;
    const auto* bare = bound ? std::get_if<ast::expr_kind::Literal>(&tmpl.bound_values()[0]->kind) : nullptr;
    for (const RT& type : types) {
      SCOPED_TRACE(text + " as " + type.to_string());
      const std::optional<SqlValue> got = plain_literal_value(value, type);
      if (bare == nullptr || literal_type(bare->literal) != type) {
        EXPECT_FALSE(got.has_value());
        continue;
      }
      const auto read = evaluate_literal(bare->literal, type);
      ASSERT_TRUE(read.has_value());
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(same(*got, *read));
      ++held;
    }
  }
  // Most values render as a bare literal, of exactly one type of its own.
  EXPECT_GT(held, 10000);
  // No plain value is one of these; were one to come, it has no literal.
  for (const double value : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(plain_literal_value(value, RT::Double{}), std::nullopt);
  }
}

}  // namespace
}  // namespace quivel_sql::evaluator::literal
