/*
 * Checks the text DebugWriter produces, apart from the real syntax-tree nodes except Span. A small
 * local record drives the writer through optionals, lists and strings in the one-line and the
 * indented form.
 */
#include "sql/ast/debug.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sql/ast/span.h"

namespace quivel_sql::ast {
namespace {

// Combines an optional with a list, so one type can show None, Some, empty and filled lists.
struct Pair {
  std::optional<std::string> name;
  std::vector<std::uint64_t> items;
};

// Each field name is written just before its value. debug_string finds this overload through the
// namespace of Pair, so the two must stay together.
void debug(DebugWriter& w, const Pair& p) {
  w.begin_record("Pair");
  w.field("name");
  debug(w, p.name);
  w.field("items");
  debug(w, p.items);
  w.end_record();
}

TEST(DebugWriterTest, SingleLineForms) {
  EXPECT_EQ(debug_string(Span{{1, 2}, {3, 4}}),
            "Span { start: Location { line: 1, column: 2 }, end: Location { line: 3, column: 4 } }");
  EXPECT_EQ(debug_string(Pair{std::nullopt, {}}), "Pair { name: None, items: [] }");
  EXPECT_EQ(debug_string(Pair{"a\"b\\'", {1, 2}}), "Pair { name: Some(\"a\\\"b\\\\'\"), items: [1, 2] }");
  DebugWriter w;
  // Ending a record with no field in between leaves the bare name, without braces.
  w.begin_record("Commit");
  w.end_record();
  EXPECT_EQ(w.str(), "Commit");
}

TEST(DebugWriterTest, FloatsAndTexts) {
  const std::vector<std::pair<double, std::string>> floats = {
      {1.0, "1.0"}, {1e16, "1e16"}, {1e-5, "1e-5"}, {0.0001, "0.0001"}, {NAN, "NaN"}, {INFINITY, "inf"},
      {-INFINITY, "-inf"}, {-0.0, "-0.0"}};
  for (const auto& [v, text] : floats) EXPECT_EQ(debug_string(v), text);
  // The explicit length 10 keeps the trailing NUL in the string.
  EXPECT_EQ(debug_string(std::string("tab\there\n\0", 10)), "\"tab\\there\\n\\0\"");
}

TEST(DebugWriterTest, MultiLineForm) {
  EXPECT_EQ(debug_string(Pair{"x", {7}}, true),
            "Pair {\n"
            "    name: Some(\n"
            "        \"x\",\n"
            "    ),\n"
            "    items: [\n"
            "        7,\n"
            "    ],\n"
            "}");
  EXPECT_EQ(debug_string(Pair{std::nullopt, {}}, true), "Pair {\n    name: None,\n    items: [],\n}");
}

}  // namespace
}  // namespace quivel_sql::ast
