// The nesting limit bounds the recursion of the grammar and the writers by
// levels; these tests hold it to bytes. Each construct, at the deepest
// nesting the library accepts, is parsed, written and freed on a thread
// with a 512 KiB stack, and one level more is refused there as well. For
// the constructs whose levels cost the most stack the innermost operand is
// also a chain of 500,000 operators, which the grammar and the writer read
// in loops, not by recursion.

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "parser/quivel_sql_parser.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUIVEL_STACK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUIVEL_STACK_TEST_ASAN 1
#endif
#endif

namespace quivel_parser {
namespace {

constexpr std::size_t kStackBytes = 512 * 1024;
constexpr std::string_view kNesting = "maximum SQL syntactic nesting depth of 128 exceeded";

// How one call went, as far as the test needs it.
struct Result {
  bool document = false;
  std::string message;
};

struct Call {
  const std::string* sql;
  Result result;
};

void* parse_on_thread(void* argument) {
  Call& call = *static_cast<Call*>(argument);
  const ParseResult r = quivel_parse_sql(call.sql->data(), static_cast<std::int32_t>(call.sql->size()));
  call.result.document = r.status == QUIVEL_PARSE_OK && r.payload != nullptr && r.payload_len > 0;
  if (r.message) call.result.message.assign(r.message, static_cast<std::size_t>(r.message_len));
  quivel_free_buffer(r.payload);
  quivel_free_buffer(r.message);
  return nullptr;
}

// quivel_parse_sql on a thread of exactly kStackBytes; an overflow would
// end the whole test program.
Result parse_on_small_stack(const std::string& sql) {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_attr_init(&attr), 0);
  EXPECT_EQ(pthread_attr_setstacksize(&attr, kStackBytes), 0);
  Call call{&sql, {}};
  pthread_t thread;
  const int created = pthread_create(&thread, &attr, parse_on_thread, &call);
  EXPECT_EQ(created, 0);
  if (created == 0) {
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
  }
  pthread_attr_destroy(&attr);
  return call.result;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// head + depth times open + innermost + depth times close. `depth` is the
// deepest the library accepts.
struct Shape {
  const char* name;
  const char* head;
  const char* open;
  const char* innermost;  // "$" stands for the operand
  const char* close;
  std::size_t depth;
  bool with_chain = false;

  std::string text(std::size_t levels, std::string_view operand) const {
    std::string inner = innermost;
    inner.replace(inner.find('$'), 1, operand);
    return head + repeat(open, levels) + inner + repeat(close, levels);
  }
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class SmallStack : public ::testing::TestWithParam<Shape> {};

TEST_P(SmallStack, DeepestNestingIsParsedAndOneMoreRefused) {
#ifdef QUIVEL_STACK_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer gives every local of a frame its own red-zoned slot, which takes several "
                  "times the stack of an uninstrumented build; the 512 KiB budget holds for builds without it";
#endif
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer keeps each thread's state in its thread-local storage, which the C library "
                  "places at the top of the thread's stack and which takes most of 512 KiB; the budget holds "
                  "for builds without it";
#endif
  const Shape& s = GetParam();
  const std::string chain = "1" + repeat("+1", 500'000);

  for (const std::string& operand : {std::string("1"), chain}) {
    if (operand.size() > 1 && !s.with_chain) continue;
    SCOPED_TRACE(operand.size() == 1 ? "operand 1" : "operand chain");
    const std::string deepest = s.text(s.depth, operand);
    ASSERT_LE(deepest.size(), std::size_t{1} << 20);
    const Result accepted = parse_on_small_stack(deepest);
    EXPECT_TRUE(accepted.document) << accepted.message;

    const Result refused = parse_on_small_stack(s.text(s.depth + 1, operand));
    EXPECT_FALSE(refused.document);
    EXPECT_EQ(refused.message, kNesting);
  }
}

INSTANTIATE_TEST_SUITE_P(
    WorstShapes, SmallStack,
    ::testing::Values(
        Shape{"ScalarSubqueries", "SELECT ", "(SELECT ", "$", ")", 128},
        Shape{"ExistsWithCte", "SELECT ", "EXISTS (WITH q AS (SELECT 1) SELECT ", "$", ")", 128, true},
        Shape{"ScalarSubqueriesWithCte", "SELECT ", "(WITH q AS (SELECT 1) SELECT ", "$", ")", 128},
        Shape{"InSubqueries", "SELECT ", "1 IN (SELECT ", "$", ")", 128},
        Shape{"IsDistinctFromSubqueries", "SELECT ", "a IS NOT DISTINCT FROM (SELECT ", "$", ")", 128},
        Shape{"DerivedTablesWithCte", "SELECT * FROM ", "(WITH q AS (SELECT 1) SELECT * FROM ", "t WHERE $", ")",
              128},
        // The first WITH takes no level; each one inside a common table expression does.
        Shape{"CteChain", "", "WITH a AS (", "SELECT $", ") SELECT 1", 129, true},
        Shape{"CteAndDerivedTables", "SELECT ", "(WITH a AS (SELECT 1 FROM (WITH b AS (SELECT ", "$",
              ") SELECT 1) d) SELECT 1)", 64},
        Shape{"SetOperationsWithWhere", "SELECT ", "(SELECT 1 UNION SELECT 1 FROM t WHERE ", "$", ")", 128, true},
        Shape{"WindowClauses", "SELECT ", "(SELECT 1 WINDOW w AS (PARTITION BY ", "$", "))", 128, true},
        Shape{"GroupByRollup", "SELECT ", "(SELECT 1 GROUP BY ROLLUP(", "$", "))", 128, true},
        Shape{"OverPartitionBy", "SELECT ", "f() OVER (PARTITION BY ", "$", ")", 64},
        Shape{"WithinGroup", "SELECT ", "f(1) WITHIN GROUP (ORDER BY ", "$", ")", 128},
        Shape{"Case", "SELECT ", "CASE WHEN ", "$", " THEN 1 END", 128},
        Shape{"Calls", "SELECT ", "f(", "$", ")", 128},
        Shape{"Parentheses", "SELECT ", "(", "$", ")", 128},
        Shape{"Arrays", "SELECT ", "ARRAY[", "$", "]", 128},
        Shape{"Rows", "SELECT ", "(1, ", "$", ")", 128}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quivel_parser
