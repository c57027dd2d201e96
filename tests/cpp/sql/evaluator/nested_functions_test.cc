/*
 * Pins the results and error texts of the array, map, struct and text-splitting functions. The SQL
 * cases hand pairs of expression and expected text to expect_sql, so a value and a refusal are
 * compared alike, as rendered strings. The value cases call the nested:: routines directly through
 * eager, which passes argument kinds and sizes that are awkward or impossible to write as SQL.
 * Both groups build their refusals with invalid, so the shared wording sits in one place.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "evaluator_fixture.h"
#include "sql/evaluator/nested_functions.h"

namespace quivel_sql::evaluator {
namespace {

using namespace testing;

// Takes the name the routine itself reports, which can differ from the SQL name: array_subscript
// reports SUBSCRIPT, array_slice SLICE and array_value ARRAY.
std::string invalid(std::string_view function, std::string_view reason) {
  return eval_error("invalid argument for " + std::string(function) + ": " + std::string(reason));
}

// A NULL in place of an array makes the result NULL, while a NULL element is an ordinary value
// that can be added, removed or replaced: removing NULL from [1, NULL] leaves [1], though SQL's =
// would not match it. Positions count from 1. When nothing is found, array_position gives NULL but
// array_positions gives an empty array.
TEST(NestedFunctionsSqlTest, BuildAndChangeArrays) {
  expect_sql({
      {"array_value()", "Array([])"},
      {"array_value(1, NULL)", "Array([Integer(1), Null])"},
      {"list_value('a')", "Array([Text(\"a\")])"},
      {"array_append(NULL, 1)", "Null"},
      {"array_append(ARRAY[1], NULL)", "Array([Integer(1), Null])"},
      {"array_prepend(0, ARRAY[1])", "Array([Integer(0), Integer(1)])"},
      {"array_prepend(0, NULL)", "Null"},
      {"array_cat(ARRAY[1], NULL)", "Null"},
      {"array_cat(ARRAY[1], ARRAY[2, 3])", "Array([Integer(1), Integer(2), Integer(3)])"},
      {"array_remove(ARRAY[1, NULL, 1, 2], 1)", "Array([Null, Integer(2)])"},
      {"array_remove(ARRAY[1, NULL], NULL)", "Array([Integer(1)])"},
      {"array_replace(ARRAY[1, 2, 1], 1, 9)", "Array([Integer(9), Integer(2), Integer(9)])"},
      {"array_replace(ARRAY[1, NULL], NULL, 5)", "Array([Integer(1), Integer(5)])"},
      // Equality is by kind and payload: a BIGINT finds no INTEGER.
      {"array_replace(ARRAY[1, 2], CAST(1 AS BIGINT), 9)", "Array([Integer(1), Integer(2)])"},
      {"array_length(ARRAY[1, 2, 3])", "Integer(3)"},
      {"array_length(NULL)", "Null"},
      {"array_position(ARRAY[5, 6, 5], 5)", "Integer(1)"},
      {"array_position(ARRAY[5], 7)", "Null"},
      {"array_position(array_value(), 7)", "Null"},
      {"array_positions(ARRAY[5, 6, 5], 5)", "Array([Integer(1), Integer(3)])"},
      {"array_positions(array_value(), 5)", "Array([])"},
  });
}

// Subscripts start at 1, and 0, -1 or one past the end give NULL, not an error. Slice bounds are
// inclusive and cut to the array, so 0 to 2 yields the first two elements and 3 to 100 the last
// two of four. A NULL bound leaves that side open. A negative end does not count from the back: 2
// to -1 is empty.
TEST(NestedFunctionsSqlTest, SubscriptAndSlice) {
  expect_sql({
      {"array_subscript(ARRAY[10, 20], 1)", "Integer(10)"},
      {"array_subscript(ARRAY[10, 20], 0)", "Null"},
      {"array_subscript(ARRAY[10, 20], 3)", "Null"},
      {"array_subscript(ARRAY[10, 20], -1)", "Null"},
      {"array_subscript(ARRAY[10, 20], NULL)", "Null"},
      {"array_subscript(NULL, 1)", "Null"},
      {"array_subscript(map(ARRAY['a'], ARRAY[1]), 'a')", "Integer(1)"},
      {"array_subscript(map(ARRAY['a'], ARRAY[1]), 'b')", "Null"},
      {"array_subscript(struct_pack('name', 'x', 'n', 1), 'name')", "Text(\"x\")"},
      {"array_slice(ARRAY[1, 2, 3, 4], 2, 3)", "Array([Integer(2), Integer(3)])"},
      {"array_slice(ARRAY[1, 2, 3, 4], 0, 2)", "Array([Integer(1), Integer(2)])"},
      {"array_slice(ARRAY[1, 2, 3, 4], 3, 100)", "Array([Integer(3), Integer(4)])"},
      {"array_slice(ARRAY[1, 2, 3, 4], 5, NULL)", "Array([])"},
      {"array_slice(ARRAY[1, 2, 3, 4], NULL, NULL)", "Array([Integer(1), Integer(2), Integer(3), Integer(4)])"},
      {"array_slice(ARRAY[1, 2, 3, 4], 2, -1)", "Array([])"},
      {"array_slice(NULL, 1, 2)", "Null"},
  });
}

// Maps keep repeated keys in order, whereas struct_pack refuses a repeated field name. Names
// differ by case, so 'A' and 'a' may stand in one struct.
TEST(NestedFunctionsSqlTest, MapsAndStructs) {
  expect_sql({
      {"map(array_value('a', 'b'), array_value(1))",
       invalid("MAP", "key and value arrays must have equal length")},
      {"map(ARRAY['a', 'a'], ARRAY[1, 2])", "Map([(Text(\"a\"), Integer(1)), (Text(\"a\"), Integer(2))])"},
      {"map(ARRAY['a'], NULL)", "Null"},
      {"struct_pack('a', 1, 'a', 2)", invalid("STRUCT_PACK", "duplicate struct field name")},
      {"struct_pack('A', 1, 'a', 2)", "Struct([(\"A\", Integer(1)), (\"a\", Integer(2))])"},
      {"struct_pack('a', CAST(NULL AS INTEGER))", "Struct([(\"a\", Null)])"},
      {"struct_pack()", "Struct([])"},
  });
}

// An empty text split at a comma is one empty piece, but with an empty delimiter it has no pieces.
// The empty delimiter cuts between characters, not bytes: the two bytes C3 A9 stay together. The
// optional third argument names the piece to read as NULL when splitting, and the text to write
// for NULL when joining. Without it, joining drops a NULL along with its delimiter, so 1, NULL, 3
// becomes 1-3.
TEST(NestedFunctionsSqlTest, TextConversions) {
  expect_sql({
      {"string_to_array('a,,b', ',')", "Array([Text(\"a\"), Text(\"\"), Text(\"b\")])"},
      {"string_to_array('a,,b', ',', '')", "Array([Text(\"a\"), Null, Text(\"b\")])"},
      {"string_to_array(',a,', ',')", "Array([Text(\"\"), Text(\"a\"), Text(\"\")])"},
      {"string_to_array('a--b-', '--')", "Array([Text(\"a\"), Text(\"b-\")])"},
      {"string_to_array('', ',')", "Array([Text(\"\")])"},
      {"string_to_array('h\xC3\xA9llo', '')",
       "Array([Text(\"h\"), Text(\"\xC3\xA9\"), Text(\"l\"), Text(\"l\"), Text(\"o\")])"},
      {"string_to_array('', '')", "Array([])"},
      {"string_to_array('a', NULL)", "Null"},
      {"string_to_array(NULL, ',')", "Null"},
      {"string_to_array('a,b', ',', NULL)", "Array([Text(\"a\"), Text(\"b\")])"},
      {"array_to_string(array_value(1, NULL, 3), '-')", "Text(\"1-3\")"},
      {"array_to_string(array_value(1, NULL, 3), '-', '*')", "Text(\"1-*-3\")"},
      {"array_to_string(array_value(1, NULL, 3), NULL)", "Null"},
      {"array_to_string(array_value(TRUE, NULL, FALSE), ', ')", "Text(\"true, false\")"},
      {"array_to_string(array_value(CAST(1.5 AS DOUBLE), CAST(-2 AS DOUBLE)), '/')", "Text(\"1.5/-2\")"},
      {"array_to_string(array_value(), ',')", "Text(\"\")"},
      {"array_to_string(NULL, ',')", "Null"},
  });
}

// What the planner refuses before a call is planned, seen at the routines.
std::string eager(EagerFunction f, std::vector<SqlValue> values) { return render(f(values)); }

TEST(NestedFunctionsValueTest, RunTimeRefusals) {
  const V one = V::integer(1);
  const V text = V::text("x");
  const auto arr = [](std::vector<SqlValue> e) { return V::array(std::move(e)); };
  EXPECT_EQ(eager(&nested::eval_array_cat, {one, arr({V::integer(2)})}),
            invalid("ARRAY_CAT", "expected ARRAY, found Integer"));
  EXPECT_EQ(eager(&nested::eval_subscript, {arr({one}), text}),
            invalid("SUBSCRIPT", "expected INTEGER, found Text"));
  // A struct has no access by position: even the number 1 is refused as a selector.
  EXPECT_EQ(eager(&nested::eval_subscript, {V::structure({StructField{"a", one}}), one}),
            invalid("SUBSCRIPT", "struct field selector must be TEXT"));
  // A NULL selector is an error for a struct, although the same NULL applied to an array gives
  // NULL.
  EXPECT_EQ(eager(&nested::eval_subscript, {V::structure({StructField{"a", one}}), V()}),
            invalid("SUBSCRIPT", "struct field selector must be TEXT"));
  EXPECT_EQ(eager(&nested::eval_subscript, {V::text("abc"), one}), invalid("SUBSCRIPT", "cannot subscript Text"));
  // The NULL end is a valid open bound, so the refusal comes from the start alone.
  EXPECT_EQ(eager(&nested::eval_slice, {arr({one}), text, V()}), invalid("SLICE", "expected INTEGER, found Text"));
  EXPECT_EQ(eager(&nested::eval_map, {arr({V()}), arr({one})}), invalid("MAP", "map keys must not be NULL"));
  EXPECT_EQ(eager(&nested::eval_struct_pack, {V(), one}), invalid("STRUCT_PACK", "field names must be TEXT"));
  EXPECT_EQ(eager(&nested::eval_string_to_array, {one, V::text(",")}),
            invalid("STRING_TO_ARRAY", "expected TEXT arguments"));
  // The NULL delimiter decides before kinds are checked: the same integer subject that is refused
  // with a text delimiter now gives NULL.
  EXPECT_EQ(eager(&nested::eval_string_to_array, {one, V()}), "Null");
  EXPECT_EQ(eager(&nested::eval_array_to_string, {arr({one}), one}),
            invalid("ARRAY_TO_STRING", "delimiter must be TEXT"));
  // An element that has no text form fails with the cast's own message, without the
  // ARRAY_TO_STRING prefix the other refusals carry.
  EXPECT_EQ(eager(&nested::eval_array_to_string, {arr({arr({one})}), V::text(",")}),
            eval_error("cannot cast Array to TEXT: conversion is not supported"));
  // Field names are matched exactly; the planner refuses an unknown one.
  EXPECT_EQ(eager(&nested::eval_subscript, {V::structure({StructField{"name", one}}), V::text("Name")}), "Null");
  EXPECT_EQ(eager(&nested::eval_array_length, {text}), invalid("ARRAY_LENGTH", "expected ARRAY, found Text"));
}

// The limit is inclusive: exactly kMaxArrayElements elements pass and one more is refused. Each
// routine that builds an array is tried on its own, since each reports the refusal under its own
// name.
TEST(NestedFunctionsValueTest, ElementLimit) {
  // Spells the limit out as text, so changing kMaxArrayElements means changing this string too.
  const std::string too_many = "array exceeds 100000 elements";
  const std::vector<SqlValue> full(nested::kMaxArrayElements, V::integer(0));
  std::vector<SqlValue> over = full;
  over.push_back(V::integer(0));
  EXPECT_EQ(eager(&nested::eval_array_value, over), invalid("ARRAY", too_many));
  EXPECT_TRUE(eager(&nested::eval_array_value, full).starts_with("Array("));
  // The added element is NULL, which counts towards the limit like any other.
  EXPECT_EQ(eager(&nested::eval_array_append, {V::array(full), V()}), invalid("ARRAY_APPEND", too_many));
  EXPECT_EQ(eager(&nested::eval_array_prepend, {V(), V::array(full)}), invalid("ARRAY_PREPEND", too_many));
  EXPECT_EQ(eager(&nested::eval_array_cat, {V::array(full), V::array({V()})}), invalid("ARRAY_CAT", too_many));
  // The combined length is what counts, so a full array still accepts an empty one.
  EXPECT_TRUE(eager(&nested::eval_array_cat, {V::array(full), V::array({})}).starts_with("Array("));
  // n delimiters make n + 1 pieces.
  std::string commas(nested::kMaxArrayElements, ',');
  EXPECT_EQ(eager(&nested::eval_string_to_array, {V::text(commas), V::text(",")}),
            invalid("STRING_TO_ARRAY", too_many));
  // With 99999 commas left there are 100000 empty pieces, exactly the limit.
  commas.pop_back();
  EXPECT_TRUE(eager(&nested::eval_string_to_array, {V::text(commas), V::text(",")}).starts_with("Array("));
}

}  // namespace
}  // namespace quivel_sql::evaluator
