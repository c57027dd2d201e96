// Deep syntax trees taken down while every allocation fails: their release
// runs in destructors, which must neither throw nor end the process, and
// must still take the whole tree down.

#include <gtest/gtest.h>

#include <string>

#include "failing_allocator.h"
#include "sql/parser/parser.h"

namespace {

using quivel_testing::FailingAllocations;

std::string chain(int terms) {
  std::string out = "1";
  for (int i = 1; i < terms; ++i) out += " + 1";
  return out;
}

// A deep chain; deep in a chain, an IN list of more deep chains than the
// release keeps in place; a subquery that holds a deep chain.
std::string shape(int which) {
  switch (which) {
    case 0:
      return "SELECT " + chain(1000);
    case 1: {
      std::string list;
      for (int i = 0; i < 40; ++i) list += (i ? ", " : "") + chain(100);
      return "SELECT (1 IN (" + list + ")) + " + chain(100);
    }
    default:
      return "SELECT (SELECT " + chain(800) + ") AS x WHERE (" + chain(800) + ") > 0";
  }
}

TEST(SyntaxTreeOutOfMemoryTest, DeepTreesAreReleasedWithoutMemory) {
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    auto parsed = quivel_sql::Parser::parse_sql(shape(which));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    FailingAllocations failing(0, FailingAllocations::Lasting::Onward);
    parsed->clear();
  }
}

}  // namespace
