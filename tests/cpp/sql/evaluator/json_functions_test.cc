/*
 * Checks the JSON functions at three depths. Tables of SQL expressions go through expect_sql,
 * which pairs each expression with the rendered value or error it must give; other tests hand
 * ready-made values straight to the evaluator routines through eager; the last ones call the
 * shared steps underneath, such as parse_path, locate and encode. The helpers txt, jsn and invalid
 * build the expected strings, so results and failures can share one table. Many cases turn on
 * member order: json_ functions work on the order as written, while jsonb_ documents come out in
 * name order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "evaluator_fixture.h"
#include "sql/evaluator/json_functions.h"
#include "sql/evaluator/json_value.h"

namespace quivel_sql::evaluator {
namespace {

using namespace testing;

// Expected strings come from the same debug_text that renders results, so quotes and escapes
// inside the text need no second spelling here.
std::string txt(std::string_view s) { return V::text(std::string(s)).debug_text(); }
// Renders a Json value where txt renders a Text one. The argument is taken as canonical already,
// so write it without spaces and with members in name order, as in {"a":2,"b":3}.
std::string jsn(std::string_view canonical) {
  return V(JsonValue::from_canonical_text(std::string(canonical))).debug_text();
}
// The function name is expected in upper case. Failures while converting between SQL values and
// JSON carry the name JSON instead of the function called, so some cases below pass "JSON" for
// json_extract or json_set.
std::string invalid(std::string_view function, std::string_view reason) {
  return eval_error("invalid argument for " + std::string(function) + ": " + std::string(reason));
}

// Separates three outcomes that are easy to mix up: a well-formed path that finds nothing gives
// Null, a malformed path or document is an error, and json_valid answers false for bad text but
// Null for a NULL argument.
TEST(JsonFunctionsSqlTest, ReadTypeAndValidity) {
  expect_sql({
      {"json(' { \"b\" : 1 , \"a\" : [1.50, true] } ')", txt(R"({"b":1,"a":[1.50,true]})")},
      {"json('\"a\\u0041\\n\"')", txt(R"("aA\n")")},
      {"json(NULL)", "Null"},
      {"json_valid('{')", "Boolean(false)"},
      {"json_valid('[1]')", "Boolean(true)"},
      {"json_valid('[1,2] x')", "Boolean(false)"},
      {"json_valid(NULL)", "Null"},
      {"json_type('{\"a\":1.0}', '$.a')", txt("real")},
      {"json_type('{\"a\":1.0}', '$.b')", "Null"},
      {"json_type('[1]')", txt("array")},
      {"json_type('[1]', NULL)", "Null"},
      {"json_type('{\"a\":1}', 'a')", invalid("JSON_TYPE", "JSON path must begin with '$'")},
      {"json_type('18446744073709551615')", txt("integer")},
      {"json_type('18446744073709551616')", txt("real")},
      {"json_type('1e2')", txt("real")},
      {"json_type('[null,true,false,\"s\",{}]', '$[0]')", txt("null")},
      {"json_type('[null,true,false,\"s\",{}]', '$[1]')", txt("true")},
      {"json_type('[null,true,false,\"s\",{}]', '$[2]')", txt("false")},
      {"json_type('[null,true,false,\"s\",{}]', '$[3]')", txt("text")},
      {"json_type('[null,true,false,\"s\",{}]', '$[#-1]')", txt("object")},
      {"json_type('{', '$')", invalid("JSON_TYPE", "invalid JSON: EOF while parsing an object at line 1 column 1")},
  });
}

// With one path the result is the SQL value found, with objects and arrays given as JSON text.
// With two or more it is the text of an array holding one entry per path, where a missing member
// or a NULL path leaves null, as in [2,null].
TEST(JsonFunctionsSqlTest, Extract) {
  // A number takes the narrowest SQL type that fits: 3000000000 is above 2147483647 and becomes
  // BigInt, while 1.50 becomes the Double 1.5 and loses its last zero. The text 1e400 is valid
  // JSON and parses; it fails only when it has to become a Double.
  expect_sql({
      {"json_extract('{\"a\":{\"b\":2}}', '$.a')", txt(R"({"b":2})")},
      {"json_extract('{\"a\":{\"b\":2}}', '$.a.b')", "Integer(2)"},
      {"json_extract('{\"a\":{\"b\":2}}', '$.x')", "Null"},
      {"json_extract('{\"a\":{\"b\":2}}', '$.a.b', '$.x')", txt("[2,null]")},
      {"json_extract('{\"a\":{\"b\":2}}', '$.a.b', NULL)", txt("[2,null]")},
      {"json_extract('{\"a\":\"x\"}', '$.a')", txt("x")},
      {"json_extract('[1.50, 3000000000, true]', '$[0]')", "Double(1.5)"},
      {"json_extract('[1.50, 3000000000, true]', '$[1]')", "BigInt(3000000000)"},
      {"json_extract('[1.50, 3000000000, true]', '$[2]')", "Boolean(true)"},
      {"json_extract('[1e400]', '$[0]')", invalid("JSON", "number is outside supported precision")},
      {"json_extract(NULL, '$.a')", "Null"},
  });
}

// json_object writes its pairs as they come, so a repeated label appears twice. jsonb_build_object
// builds a real document, in which the later value wins and members are sorted, so b, a, b becomes
// a:2, b:3.
TEST(JsonFunctionsSqlTest, BuildObjectsAndArrays) {
  // A FLOAT is widened to double before it is written, which is why 0.1 shows as
  // 0.10000000149011612, and a whole DOUBLE keeps a fraction part as 2.0. Multiplying 1e308 by 10
  // overflows to infinity, which JSON has no number for, so the call fails.
  expect_sql({
      {"json_object('b', 1, 'a', 2, 'b', 3)", txt(R"({"b":1,"a":2,"b":3})")},
      {"CAST(jsonb_build_object('b', 1, 'a', 2, 'b', 3) AS TEXT)", txt(R"({"a":2,"b":3})")},
      {"jsonb_build_object('b', 1, 'a', 2, 'b', 3)", jsn(R"({"a":2,"b":3})")},
      {"json_object('a', 1, 'b', NULL)", txt(R"({"a":1,"b":null})")},
      {"json_object()", txt("{}")},
      {"json_object(NULL, 1)", invalid("JSON_OBJECT", "object label must not be NULL")},
      {"json_object('d', DATE '2024-01-01')", invalid("JSON", "unsupported SQL type Date")},
      {"json_object('j', CAST('{\"y\":1,\"x\":2}' AS JSON))", txt(R"({"j":{"x":2,"y":1}})")},
      {"json_array()", txt("[]")},
      {"json_array(1, 'x', NULL, TRUE)", txt(R"([1,"x",null,true])")},
      {"json_array(CAST(2 AS DOUBLE), CAST(0.1 AS FLOAT))", txt("[2.0,0.10000000149011612]")},
      {"jsonb_build_array(1, 'x')", jsn(R"([1,"x"])")},
      {"jsonb_build_array(CAST('1e308' AS DOUBLE) * 10)", invalid("JSON", "non-finite floating-point value")},
  });
}

// The three modes differ in what they may touch: insert adds places that are absent, replace
// overwrites places that exist, and set does both. The first three rows run the same arguments
// through each mode to show this.
TEST(JsonFunctionsSqlTest, Update) {
  // A path that cannot be applied leaves the document as it was. In [1,2] the step [#] names the
  // slot after the last element and so appends, but [5] would leave a gap and [#-3] lies before
  // the start. Missing parents are not created, so $.a.b on {} changes nothing. A NULL document
  // gives Null, yet a NULL path is an error.
  expect_sql({
      {"json_set('{\"a\":1}', '$.a', 2, '$.b', 3)", txt(R"({"a":2,"b":3})")},
      {"json_insert('{\"a\":1}', '$.a', 2, '$.b', 3)", txt(R"({"a":1,"b":3})")},
      {"json_replace('{\"a\":1}', '$.a', 2, '$.b', 3)", txt(R"({"a":2})")},
      {"json_set('{\"b\":1}', '$.a', 2)", txt(R"({"b":1,"a":2})")},
      {"json_set('[1,2]', '$[#]', 3)", txt("[1,2,3]")},
      {"json_insert('[1,2]', '$[#]', 3)", txt("[1,2,3]")},
      {"json_replace('[1,2]', '$[#]', 3)", txt("[1,2]")},
      {"json_set('[1,2]', '$[5]', 3)", txt("[1,2]")},
      {"json_insert('[1,2]', '$[0]', 3)", txt("[1,2]")},
      {"json_replace('[1,2]', '$[#-1]', 9)", txt("[1,9]")},
      {"json_set('[1,2]', '$[#-3]', 9)", txt("[1,2]")},
      {"json_set('{}', '$.a.b', 1)", txt("{}")},
      {"json_set('{\"a\":[1]}', '$.a[#]', 2)", txt(R"({"a":[1,2]})")},
      {"json_set('[1]', '$.a', 2)", txt("[1]")},
      {"json_set('{\"a\":1}', '$[0]', 2)", txt(R"({"a":1})")},
      {"json_set('5', '$.a', 2)", txt("5")},
      {"json_set('{\"a\":1}', '$', 5)", txt("5")},
      {"json_replace('{\"a\":1}', '$', 5)", txt("5")},
      {"json_insert('{\"a\":1}', '$', 5)", txt(R"({"a":1})")},
      // A JSON value nests; a text is quoted.
      {"json_set('{}', '$.a', CAST('[1]' AS JSON), '$.b', '[1]')", txt(R"({"a":[1],"b":"[1]"})")},
      {"json_set('{\"a\":1}', NULL, 1)", invalid("JSON_SET", "JSON path must not be NULL")},
      {"json_set(NULL, '$.a', 1)", "Null"},
      {"json_set('{}', '$.a', DATE '2024-01-01')", invalid("JSON", "unsupported SQL type Date")},
      {"json_set('{}', '$.a.', 1)", invalid("JSON_SET", "JSON path contains an empty object label")},
      {"jsonb_set('{\"b\":1}', '$.a', 2)", jsn(R"({"a":2,"b":1})")},
      {"jsonb_insert('{\"a\":1}', '$.a', 2, '$.b', 3)", jsn(R"({"a":1,"b":3})")},
      {"jsonb_set('{\"a\":1}', NULL, 2)", invalid("JSONB_SET", "JSON path must not be NULL")},
  });
}

// Removing an object member moves the last member into its place, so taking a from a, b, c leaves
// c, b. Array elements close up in order instead. Unlike json_set, a NULL path gives Null here,
// and so does removing the root.
TEST(JsonFunctionsSqlTest, Remove) {
  // Paths apply one after another to the changed document: removing $.a leaves c, b, and removing
  // $.c then moves b to the front.
  expect_sql({
      {"json_remove('{\"a\":1,\"b\":2,\"c\":3}', '$.a')", txt(R"({"c":3,"b":2})")},
      {"json_remove('{\"a\":1,\"b\":2,\"c\":3}', '$.c')", txt(R"({"a":1,"b":2})")},
      {"json_remove('{\"a\":1,\"b\":2,\"c\":3}', '$.a', '$.c')", txt(R"({"b":2})")},
      {"json_remove('[1,2,3]', '$[#-1]')", txt("[1,2]")},
      {"json_remove('[1,2,3]', '$[0]')", txt("[2,3]")},
      {"json_remove('[1,2,3]', '$[3]', '$[#]')", txt("[1,2,3]")},
      {"json_remove('{\"a\":{\"b\":1,\"c\":2}}', '$.a.b')", txt(R"({"a":{"c":2}})")},
      {"json_remove('{\"a\":1}', '$.x')", txt(R"({"a":1})")},
      {"json_remove('{\"a\":1}', '$')", "Null"},
      {"json_remove('{\"a\":1}', NULL)", "Null"},
      {"json_remove('{\"a\":1}', '$[')", invalid("JSON_REMOVE", "JSON path has an unterminated array index")},
  });
}

// A value that exists but is no array has length 0, while a path that finds nothing gives Null, so
// callers can tell the two apart.
TEST(JsonFunctionsSqlTest, ArrayLength) {
  expect_sql({
      {"json_array_length('[1,2,3]')", "Integer(3)"},
      {"json_array_length('{\"a\":1}')", "Integer(0)"},
      {"json_array_length('{\"a\":[1,2]}', '$.a')", "Integer(2)"},
      {"json_array_length('{\"a\":[1,2]}', '$.b')", "Null"},
      {"json_array_length('{\"a\":[1,2]}', NULL)", "Null"},
      {"json_array_length('{\"a\":1}', '$.a')", "Integer(0)"},
  });
}

// The selector of jsonb_extract is a plain member name or an index, not a path: '$.a' picks the
// member with exactly that name, and the text '1' does not index an array. Only the _path
// functions split their argument into steps.
TEST(JsonFunctionsSqlTest, JsonbExtractions) {
  // A JSON null is a found value for jsonb_extract and differs from the SQL Null of a missing
  // member; jsonb_extract_text turns both into Null. The text forms also keep what the document
  // said, such as 1.50 and z before y. A NULL selector is answered before the document is parsed,
  // so even '{' gives Null with it.
  expect_sql({
      {"jsonb_extract('{\"a\":null}', 'a')", jsn("null")},
      {"jsonb_extract('{\"a\":null}', 'b')", "Null"},
      {"jsonb_extract_text('{\"a\":null}', 'a')", "Null"},
      {"jsonb_extract('[10,20]', 1)", jsn("20")},
      {"jsonb_extract('[10,20]', CAST(1 AS BIGINT))", jsn("20")},
      {"jsonb_extract('[10,20]', -1)",
       invalid("JSONB_EXTRACT", "expected TEXT or non-negative INTEGER selector, found Integer")},
      {"jsonb_extract('[10,20]', '1')", "Null"},
      {"jsonb_extract('{\"$.a\":1,\"a\":2}', '$.a')", jsn("1")},
      {"jsonb_extract('{\"a\":{\"z\":1,\"y\":2}}', 'a')", jsn(R"({"y":2,"z":1})")},
      {"jsonb_extract_text('{\"a\":{\"z\":1,\"y\":2}}', 'a')", txt(R"({"z":1,"y":2})")},
      {"jsonb_extract_text('{\"a\":\"x\",\"b\":true,\"c\":1.50}', 'a')", txt("x")},
      {"jsonb_extract_text('{\"a\":\"x\",\"b\":true,\"c\":1.50}', 'b')", txt("true")},
      {"jsonb_extract_text('{\"a\":\"x\",\"b\":true,\"c\":1.50}', 'c')", txt("1.50")},
      {"jsonb_extract_path('{\"a\":[1,{\"b\":\"x\"}]}', '{a,1,b}')", jsn(R"("x")")},
      {"jsonb_extract_path_text('{\"a\":[1,{\"b\":\"x\"}]}', '{a,1,b}')", txt("x")},
      {"jsonb_extract_path('{\"a\":[1,{\"b\":\"x\"}]}', '$.a[1].b')", jsn(R"("x")")},
      {"jsonb_extract_path('{\"a\":[5,6]}', '{}')", jsn(R"({"a":[5,6]})")},
      {"jsonb_extract_path('[5,6]', '{-1}')", "Null"},
      {"jsonb_extract_path('{\" b\":1}', '{ b}')", jsn("1")},
      {"jsonb_extract_path('{\"a\":1}', 'a.b')",
       invalid("JSONB_EXTRACT_PATH", "JSON path must use '{a,0}' or '$.a[0]' syntax")},
      {"jsonb_extract_path_text('{\"a\":1}', '{')",
       invalid("JSONB_EXTRACT_PATH_TEXT", "JSON path must use '{a,0}' or '$.a[0]' syntax")},
      {"jsonb_extract('{', NULL)", "Null"},
      {"jsonb_extract(NULL, 'a')", "Null"},
      {"jsonb_extract('{', 'a')", invalid("JSONB_EXTRACT", "invalid JSON: EOF while parsing an object at line 1 column 1")},
  });
}

// Calls a routine without SQL parsing or planning. render turns a value or an error into one
// string, so both kinds of outcome can be compared with EXPECT_EQ.
std::string eager(EagerFunction f, std::vector<SqlValue> values) { return render(f(values)); }

// Documents of other kinds than TEXT, which the planner refuses for the
// json_ functions but which reach the routines from other callers.
TEST(JsonFunctionsValueTest, DocumentKinds) {
  // Both members are already in name order, as from_canonical_text expects; the calls below must
  // read this Json value as they would a TEXT document.
  const V doc(JsonValue::from_canonical_text(R"({"a":2,"b":1})"));
  EXPECT_EQ(eager(&json::eval_json, {doc}), txt(R"({"a":2,"b":1})"));
  EXPECT_EQ(eager(&json::eval_json_type, {doc, V::text("$.b")}), txt("integer"));
  EXPECT_EQ(eager(&json::eval_json_remove, {doc, V::text("$.a")}), txt(R"({"b":1})"));
  EXPECT_EQ(eager(&json::eval_json, {V::integer(42)}), invalid("JSON", "expected TEXT, found Integer"));
  EXPECT_EQ(eager(&json::eval_json_valid, {V::integer(1)}), invalid("JSON_VALID", "expected TEXT, found Integer"));
  // The document is fine here, so the refusal is about the path argument, which must be TEXT as
  // well.
  EXPECT_EQ(eager(&json::eval_json_extract, {V::text("[1]"), V::integer(1)}),
            invalid("JSON_EXTRACT", "expected TEXT, found Integer"));
  EXPECT_EQ(eager(&json::eval_json_object, {V::integer(1), V::integer(2)}),
            invalid("JSON_OBJECT", "expected TEXT, found Integer"));
  EXPECT_EQ(eager(&json::eval_json_array_length, {V::blob("x")}),
            invalid("JSON_ARRAY_LENGTH", "expected TEXT, found Blob"));
  // A trailing unpaired argument is ignored.
  EXPECT_EQ(eager(&json::eval_json_object, {V::text("a"), V::integer(1), V::text("b")}), txt(R"({"a":1})"));
}

// One path over a text document is answered by a walk over the text; it
// must give what locating the path in the document's tree gives, errors
// included.
TEST(JsonFunctionsValueTest, ExtractWalkAgreesWithTheTree) {
  // The string nests 128 arrays. As the member skipped it sits inside an object, making 129
  // levels; substr(1, 254) takes one bracket off each end, which makes 128 levels with the object.
  // Both probe the depth check on a part that a walk towards $.a merely passes over.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // Each document holds something a walk could get wrong by stopping early. A repeated name must
  // yield its last value, so {"a":1,"a":{"b":3}} has a $.a.b; trailing text or a missing brace
  // after the wanted value must still fail. The number lists straddle the limits of the 32-bit and
  // 64-bit integer types.
  const std::vector<std::string> documents = {
      R"({"a":{"b":2},"n":[0,-0,-0.0,1.50,1e2,-5,2147483647,2147483648,-2147483648,-2147483649]})",
      R"({"n":[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,0.0,1E-2]})",
      R"({"a":1,"a":{"b":3}})",
      R"({"a":{"b":3},"a":1})",
      R"({"a":{"b":3},"x":{"b":[1,{"c":"s\u00e9\n"}]},"a":{"b":4}})",
      R"({"a":{"b":null,"c":true,"d":false,"e":"t"}})",
      R"({"a":[1,2]} x)",
      R"({"a":{"b":2})",
      R"({"a":1,"skipped":)" + deep + "}",
      R"({"a":1,"skipped":)" + deep.substr(1, 254) + "}",
      R"({"n":[1e400]})",
      R"({"a":{"b":1e400}})",
      "[[1,2],[3,[4,5]]]",
      R"({"a.b":1,"a":{"b":2}})",
      "7",
  };
  // The last path, "a", is malformed on purpose, so that the errors are compared too.
  const std::vector<std::string> paths = {"$", "$.a", "$.a.b", "$.a.c", "$.a.d", "$.a.e", "$.x.b[1].c", "$.x.b[0]",
                                          "$.n[0]", "$.n[1]", "$.n[2]", "$.n[3]", "$.n[4]", "$.n[5]", "$.n[6]",
                                          "$.n[7]", "$.n[8]", "$.n[9]", "$.n[10]", "$[1][1][0]", "$[0]", "$[0][5]",
                                          "$.skipped", "$.a[0]", "$[#-1]", "a"};
  // Crosses every document with every path. Most pairs find nothing or fail, and there the two
  // ways must agree as well.
  for (const auto& doc : documents) {
    for (const auto& path : paths) {
      const std::string walked = eager(&json::eval_json_extract, {V::text(doc), V::text(path)});
      std::string from_tree;
      const auto tree = json::parse_json("JSON_EXTRACT", doc);
      const auto steps = json::parse_path("JSON_EXTRACT", path);
      // The document is judged before the path. When both are bad, the document's error is the one
      // expected, and swapping these branches would change the wanted result.
      if (!tree) {
        from_tree = render(ExecutorResult<SqlValue>(std::unexpected(tree.error())));
      } else if (!steps) {
        from_tree = render(ExecutorResult<SqlValue>(std::unexpected(steps.error())));
      } else {
        // A null pointer means the path leads nowhere and stands for SQL Null. A JSON null is
        // found and goes through json_to_sql, which can also fail, as for 1e400.
        const auto* found = json::locate(*tree, *steps);
        from_tree = render(found == nullptr ? ExecutorResult<SqlValue>(V()) : json::json_to_sql(*found));
      }
      // Only the first 80 bytes of the document are printed on failure, because the deeply nested
      // ones are long.
      EXPECT_EQ(walked, from_tree) << doc.substr(0, 80) << " " << path;
    }
  }
  // A NULL path does not hide a broken document here, unlike in jsonb_extract, where the same pair
  // gives Null.
  EXPECT_EQ(eager(&json::eval_json_extract, {V::text("{"), V()}),
            invalid("JSON_EXTRACT", "invalid JSON: EOF while parsing an object at line 1 column 1"));
  EXPECT_EQ(eager(&json::eval_json_extract, {V::text("{"), V::text("a")}),
            invalid("JSON_EXTRACT", "invalid JSON: EOF while parsing an object at line 1 column 1"));
}

// The input limit is inclusive: 1,048,576 bytes pass and one more does not.
TEST(JsonFunctionsValueTest, SizeLimits) {
  // A valid document of 1,048,577 bytes: a string padded to the size.
  const std::string big = "\"" + std::string(json::kMaxJsonBytes - 1, 'x') + "\"";
  // json_valid reports an oversized document as false, where json raises an error for the same
  // text.
  EXPECT_EQ(eager(&json::eval_json_valid, {V::text(big)}), "Boolean(false)");
  EXPECT_EQ(eager(&json::eval_json, {V::text(big)}), invalid("JSON", "JSON input exceeds 1048576 bytes"));
  const std::string exact = "\"" + std::string(json::kMaxJsonBytes - 2, 'x') + "\"";
  EXPECT_EQ(eager(&json::eval_json_valid, {V::text(exact)}), "Boolean(true)");
  EXPECT_EQ(eager(&json::eval_json, {V::text(exact)}), txt(exact));
  // Growing a document past the limit fails when it is written.
  const std::string half(json::kMaxJsonBytes / 2, 'x');
  // With half at 524,288 bytes the input is 524,292 bytes and passes the input check. Appending
  // the second string brings the output to 1,048,583 bytes, so the failure can only come from the
  // output check.
  std::vector<SqlValue> args = {V::text("[\"" + half + "\"]"), V::text("$[#]"), V::text(half)};
  EXPECT_EQ(render(json::eval_update(args, "JSON_SET", json::UpdateMode::Set)),
            invalid("JSON_SET", "JSON output exceeds 1048576 bytes"));
}

// The shared steps seen directly: the path dialects, the walk, the
// canonical form and the text of extractions.
TEST(JsonFunctionsPathTest, DollarPaths) {
  struct Case {
    std::string_view path;
    std::string want;  // the steps, or the error
  };
  const auto show = [](const ExecutorResult<json::Path>& p) -> std::string {
    if (!p) return p.error().message();
    std::string out;
    for (const auto& part : *p) {
      // std::visit needs a handler for each alternative, so a new kind of step will not compile
      // until it is given a letter here.
      std::visit(quivel_core::Overloaded{
                     [&](const json::PathPart::Key& k) { out += "K(" + std::string(k.label) + ")"; },
                     [&](const json::PathPart::Index& i) { out += "I(" + std::to_string(i.n) + ")"; },
                     [&](const json::PathPart::FromEnd& e) { out += "E(" + std::to_string(e.n) + ")"; },
                     [&](const json::PathPart::Append&) { out += "A"; },
                 },
                 part.step);
    }
    return out;
  };
  // The cases pass the name "f" in lower case, and the message must show it as F.
  const auto err = [](std::string_view reason) {
    return "evaluation error: invalid argument for F: " + std::string(reason);
  };
  // A label runs up to the next '.' or '[', so spaces and even ']' belong to it. An index may
  // start with '+' but not with '-' or a space, and 18446744073709551615 is the largest that fits.
  // "#-0" has its own message, since it would name the slot past the end.
  const std::vector<Case> cases = {
      {"$", ""},
      {"$.a.b[2]", "K(a)K(b)I(2)"},
      {"$[#-1].x", "E(1)K(x)"},
      {"$[#-+2]", "E(2)"},
      {"$[#]", "A"},
      {"$.a b.c]", "K(a b)K(c])"},
      {"$[+3]", "I(3)"},
      {"$[18446744073709551615]", "I(18446744073709551615)"},
      {"$.", err("JSON path contains an empty object label")},
      {"$.a.", err("JSON path contains an empty object label")},
      {"$.[0]", err("JSON path contains an empty object label")},
      {"$[", err("JSON path has an unterminated array index")},
      {"$[-1]", err("invalid JSON array index")},
      {"$[]", err("invalid JSON array index")},
      {"$[+]", err("invalid JSON array index")},
      {"$[ 1]", err("invalid JSON array index")},
      {"$[#-]", err("invalid JSON array index")},
      {"$[#--1]", err("invalid JSON array index")},
      {"$[#-x]", err("invalid JSON array index")},
      {"$[18446744073709551616]", err("invalid JSON array index")},
      {"$[#-0]", err("JSON '#-N' index requires N greater than zero")},
      {"a.b", err("JSON path must begin with '$'")},
      {"", err("JSON path must begin with '$'")},
      {"$a", err("invalid JSON path syntax")},
      {"$[0]x", err("invalid JSON path syntax")},
      {"$[0]]", err("invalid JSON path syntax")},
  };
  for (const auto& c : cases) EXPECT_EQ(show(json::parse_path("f", c.path)), c.want) << c.path;
}

TEST(JsonFunctionsPathTest, LocateAndBracePaths) {
  const auto doc = *json::parse_json("t", "[1,2,3]");
  // Both lookups in this test take well-formed paths only: the parse result is dereferenced
  // without a check.
  const auto at = [&](std::string_view path) -> std::string {
    const auto* v = json::locate(doc, *json::parse_path("t", path));
    return v == nullptr ? "none" : quivel_core::json::to_string(*v);
  };
  // For three elements, [#-3] reaches the first and [#-4] falls off the front. [#] names a slot
  // where something could be appended, so there is nothing to read.
  EXPECT_EQ(at("$[#-1]"), "3");
  EXPECT_EQ(at("$[#-3]"), "1");
  EXPECT_EQ(at("$[#-4]"), "none");
  EXPECT_EQ(at("$[#]"), "none");
  EXPECT_EQ(at("$[3]"), "none");
  EXPECT_EQ(at("$.a"), "none");
  EXPECT_EQ(at("$[0].a"), "none");
  EXPECT_EQ(at("$"), "[1,2,3]");

  // The members named "" and "0" are there to catch misreadings. If "{,}" were taken as a single
  // empty name it would find 7, and if "{0}" were taken as a name it would find 8.
  const auto object = *json::parse_json("t", R"({"a":[5,6],"":7,"0":8})");
  const auto brace = [&](std::string_view path) -> std::string {
    const auto* v = json::locate(object, json::postgres_path(path));
    return v == nullptr ? "none" : quivel_core::json::to_string(*v);
  };
  EXPECT_EQ(brace("{a,1}"), "6");
  EXPECT_EQ(brace("{}"), R"({"a":[5,6],"":7,"0":8})");
  EXPECT_EQ(brace("{,}"), "none");
  EXPECT_EQ(brace("{a,+0}"), "5");
  // A number segment is an index, never the member of that name.
  EXPECT_EQ(brace("{0}"), "none");
}

// encode writes members in the order the tree holds them, while native produces a Json value whose
// names are sorted at each level, the nested one included.
TEST(JsonFunctionsPathTest, NativeAndRemovalOrder) {
  auto tree = *json::parse_json("t", R"({"b":1,"a":{"d":2,"c":3}})");
  EXPECT_EQ(*json::encode("t", tree), R"({"b":1,"a":{"d":2,"c":3}})");
  EXPECT_EQ(render(json::native("t", tree)), jsn(R"({"a":{"c":3,"d":2},"b":1})"));
  EXPECT_EQ(render(json::jsonb_from_text(V::text("[1, 2]"), "t")), jsn("[1,2]"));
  // jsonb_from_text expects JSON as TEXT. A Json value is refused even though it already has the
  // target type, and NULL passes through.
  EXPECT_EQ(render(json::jsonb_from_text(V(JsonValue::from_canonical_text("1")), "t")),
            invalid("T", "expected JSON output, found Json"));
  EXPECT_EQ(render(json::jsonb_from_text(V(), "t")), "Null");

  auto members = *json::parse_json("t", R"({"a":1,"b":2,"c":3,"d":4})");
  // The return value tells whether the name was present. Removing b from a, b, c, d puts d into
  // the gap, so the order becomes a, d, c.
  EXPECT_TRUE(json::remove_member(members.as_object(), "b"));
  EXPECT_FALSE(json::remove_member(members.as_object(), "x"));
  EXPECT_EQ(*json::encode("t", members), R"({"a":1,"d":4,"c":3})");
}

// A name can be registered and still lead to registry::unsupported, so finding it is not enough;
// the routine behind it is compared too.
TEST(JsonFunctionsRegistryTest, BothFamiliesBindEveryName) {
  const std::vector<std::string_view> names = {
      "json", "json_valid", "json_type", "json_extract", "json_object", "json_array", "json_insert",
      "json_replace", "json_set", "json_remove", "json_array_length", "jsonb_extract", "jsonb_extract_text",
      "jsonb_extract_path", "jsonb_extract_path_text", "jsonb_set", "jsonb_insert", "jsonb_build_object",
      "jsonb_build_array", "array_value", "list_value", "array_append", "array_prepend", "array_cat",
      "array_remove", "array_replace", "array_length", "array_position", "array_positions", "string_to_array",
      "array_to_string", "map", "struct_pack", "array_subscript", "array_slice"};
  // Pins the length of the list, so a name dropped from or added to it by accident is noticed.
  ASSERT_EQ(names.size(), 35u);
  for (const auto name : names) {
    const auto* f = ScalarFunctionRegistry::instance().find(name);
    // Must be an ASSERT: the next check dereferences the pointer.
    ASSERT_NE(f, nullptr) << name;
    EXPECT_NE(f->eval, &registry::unsupported) << name;
  }
}

}  // namespace
}  // namespace quivel_sql::evaluator
