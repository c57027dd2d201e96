/*
 * Checks the rows that table_rows produces for JSON_EACH and JSON_TREE. Each row is flattened into
 * one line of text and each error into a single line as well, so every case compares a list of
 * arguments with a list of strings, including the number and order of rows. JSON_EACH lists the
 * direct children of the starting node, while JSON_TREE lists that node and everything below it. A
 * last test builds large arrays to find the exact row limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/evaluator/json_table.h"

namespace quivel_sql::evaluator::json {
namespace {

using V = SqlValue;

// Each row as "key | value | type | atom | id | parent | fullkey | path".
std::vector<std::string> rows_of(std::string_view function, std::vector<SqlValue> args) {
  const auto rows = table_rows(function, args);
  // A failure becomes a one-element list whose prefix "error: " keeps it from being taken for a
  // row.
  if (!rows) return {"error: " + rows.error().message()};
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i != 0) line += " | ";
      line += row[i].debug_text();
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> each(std::vector<SqlValue> args) { return rows_of("JSON_EACH", std::move(args)); }
std::vector<std::string> tree(std::vector<SqlValue> args) { return rows_of("JSON_TREE", std::move(args)); }
SqlValue t(std::string_view s) { return V::text(std::string(s)); }
// Builds the same one-element list that rows_of returns on failure, so an error can stand in the
// want column of a case.
std::vector<std::string> error(std::string_view function, std::string_view reason) {
  return {"error: evaluation error: invalid argument for " + std::string(function) + ": " + std::string(reason)};
}

// The parent column stays Null throughout, since the starting node has no row of its own to refer
// to. Ids count the rows from 0, even when a path starts the listing deeper in the document.
TEST(JsonTableRowsTest, EachListsDirectChildren) {
  struct Case {
    std::vector<SqlValue> args;
    std::vector<std::string> want;
  };
  // The key is an index for array elements, a name for members and Null for a scalar document,
  // which is listed as one row for itself. The atom repeats a scalar value and is Null for
  // containers, whose value is their JSON text. An empty array, a NULL argument and a path that
  // finds nothing all give no rows, while a malformed path is an error.
  const std::vector<Case> cases = {
      {{t(R"([10,"x",null])")},
       {R"(Integer(0) | Integer(10) | Text("integer") | Integer(10) | BigInt(0) | Null | Text("$[0]") | Text("$"))",
        R"(Integer(1) | Text("x") | Text("text") | Text("x") | BigInt(1) | Null | Text("$[1]") | Text("$"))",
        R"(Integer(2) | Null | Text("null") | Null | BigInt(2) | Null | Text("$[2]") | Text("$"))"}},
      {{t(R"({"b":1,"a":[2]})")},
       {R"(Text("b") | Integer(1) | Text("integer") | Integer(1) | BigInt(0) | Null | Text("$.b") | Text("$"))",
        R"(Text("a") | Text("[2]") | Text("array") | Null | BigInt(1) | Null | Text("$.a") | Text("$"))"}},
      // A Json document holds its members in name order.
      {{V(JsonValue::from_canonical_text(R"({"a":[2],"b":1})"))},
       {R"(Text("a") | Text("[2]") | Text("array") | Null | BigInt(0) | Null | Text("$.a") | Text("$"))",
        R"(Text("b") | Integer(1) | Text("integer") | Integer(1) | BigInt(1) | Null | Text("$.b") | Text("$"))"}},
      {{t("5")}, {R"(Null | Integer(5) | Text("integer") | Integer(5) | BigInt(0) | Null | Text("$") | Text("$"))"}},
      {{t("[]")}, {}},
      {{t(R"({"a":{"x":true}})"), t("$.a")},
       {R"(Text("x") | Boolean(true) | Text("true") | Boolean(true) | BigInt(0) | Null | Text("$.a.x") | Text("$.a"))"}},
      // Names go into the full key as they are.
      {{t(R"({"a.b":1.5})")},
       {R"(Text("a.b") | Double(1.5) | Text("real") | Double(1.5) | BigInt(0) | Null | Text("$.a.b") | Text("$"))"}},
      {{V()}, {}},
      {{t("[1]"), V()}, {}},
      {{t("[1]"), t("$[3]")}, {}},
      {{t("[1]"), t("a")}, error("JSON_EACH", "JSON path must begin with '$'")},
      {{V::integer(1)}, error("JSON_EACH", "expected TEXT, found Integer")},
      {{t("[1]"), V::integer(1)}, error("JSON_EACH", "expected TEXT, found Integer")},
      {{t("[1e400]")}, error("JSON", "number is outside supported precision")},
  };
  for (const auto& c : cases) EXPECT_EQ(each(c.args), c.want) << (c.args[0].debug_text());
}

// Each row's parent is the id of the row of its container, so the hierarchy can be rebuilt from
// the two id columns. The starting node has a Null key and parent, and its path equals its full
// key.
TEST(JsonTableRowsTest, TreeListsNodesDepthFirst) {
  struct Case {
    std::vector<SqlValue> args;
    std::vector<std::string> want;
  };
  // For [[1],2] the ids are 0 for the whole array, 1 for [1], 2 for the 1 inside it and 3 for the
  // 2. The last has parent 0 again, because it is a child of the root and not of the row before
  // it.
  const std::vector<Case> cases = {
      {{t(R"({"a":[1]})")},
       {R"(Null | Text("{\"a\":[1]}") | Text("object") | Null | BigInt(0) | Null | Text("$") | Text("$"))",
        R"(Text("a") | Text("[1]") | Text("array") | Null | BigInt(1) | BigInt(0) | Text("$.a") | Text("$"))",
        R"(Integer(0) | Integer(1) | Text("integer") | Integer(1) | BigInt(2) | BigInt(1) | Text("$.a[0]") | Text("$.a"))"}},
      {{t(R"({"x":0,"a":[{"b":2}]})"), t("$.a")},
       {R"(Null | Text("[{\"b\":2}]") | Text("array") | Null | BigInt(0) | Null | Text("$.a") | Text("$"))",
        R"(Integer(0) | Text("{\"b\":2}") | Text("object") | Null | BigInt(1) | BigInt(0) | Text("$.a[0]") | Text("$.a"))",
        R"(Text("b") | Integer(2) | Text("integer") | Integer(2) | BigInt(2) | BigInt(1) | Text("$.a[0].b") | Text("$.a[0]"))"}},
      // Siblings come in document order, each directly before its descendants.
      {{t(R"([[1],2])")},
       {R"(Null | Text("[[1],2]") | Text("array") | Null | BigInt(0) | Null | Text("$") | Text("$"))",
        R"(Integer(0) | Text("[1]") | Text("array") | Null | BigInt(1) | BigInt(0) | Text("$[0]") | Text("$"))",
        R"(Integer(0) | Integer(1) | Text("integer") | Integer(1) | BigInt(2) | BigInt(1) | Text("$[0][0]") | Text("$[0]"))",
        R"(Integer(1) | Integer(2) | Text("integer") | Integer(2) | BigInt(3) | BigInt(0) | Text("$[1]") | Text("$"))"}},
      {{V()}, {}},
      {{t("{}"), t("$.missing")}, {}},
      {{t("{"), t("$")},
       error("JSON_TREE", "invalid JSON: EOF while parsing an object at line 1 column 1")},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.args), c.want) << (c.args[0].debug_text());
}

// An array of n elements: n + 1 nodes under JSON_TREE, n rows under JSON_EACH.
std::string array_of(std::size_t n) {
  // Three elements give "[0,0,0]" and zero give "[]": the first element is written without a
  // comma.
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "0" : ",0";
  return s + "]";
}

TEST(JsonTableRowsTest, RowLimit) {
  // Returns the row count or the error message as text, so both sides of the limit are checked in
  // the same way.
  const auto count = [](std::string_view function, const std::string& doc) -> std::string {
    const auto rows = table_rows(function, std::vector<SqlValue>{V::text(doc)});
    return rows ? std::to_string(rows->size()) : rows.error().message();
  };
  const std::string too_many = "evaluation error: invalid argument for JSON_TREE: JSON table function exceeds 100000 rows";
  // The limit of 100,000 rows is inclusive. JSON_TREE also counts the array itself, so 99,999
  // elements fill it and 100,000 exceed it; JSON_EACH lists just the elements and fails at
  // 100,001.
  EXPECT_EQ(count("JSON_TREE", array_of(99'999)), "100000");
  EXPECT_EQ(count("JSON_TREE", array_of(100'000)), too_many);
  // The function name is accepted in lower case too.
  EXPECT_EQ(count("json_each", array_of(100'000)), "100000");
  EXPECT_EQ(count("JSON_EACH", array_of(100'001)),
            "evaluation error: invalid argument for JSON_EACH: JSON table function exceeds 100000 rows");
}

}  // namespace
}  // namespace quivel_sql::evaluator::json
