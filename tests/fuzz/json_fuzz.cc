// The JSON reader on arbitrary bytes: it must fail cleanly with a known,
// well-placed error, or give a value within the depth limit whose strings
// are UTF-8 and whose written form reads back as the same value.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "core/binary_record.h"
#include "core/json/json.h"
#include "core/text_format.h"
#include "tests/fuzz/driver.h"

namespace {

using quivel_core::json::Array;
using quivel_core::json::Member;
using quivel_core::json::ParseOptions;
using quivel_core::json::Value;

// Ends the process instead of returning, so a broken rule can't be mistaken for an input that was
// merely rejected. The size printed is that of the whole input, while the quoted text stops at its
// first 200 bytes.
[[noreturn]] void broken(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "json fuzz: %.*s\n  input (%zu bytes): %s\n", static_cast<int>(what.size()), what.data(),
               input.size(), quivel_core::debug_quote(input.substr(0, 200)).c_str());
  std::abort();
}

// Messages are matched whole, without their position, so a message added to the reader or reworded
// there has to be changed here too, or `check` aborts on it.
const std::set<std::string, std::less<>>& known_messages() {
  static const std::set<std::string, std::less<>> messages = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "invalid unicode code point",
      "lone leading surrogate in hex escape",
      "unexpected end of hex escape",
      "trailing comma",
      "trailing characters",
      "recursion limit exceeded",
  };
  return messages;
}

// Depth, string validity and number accessors of a parsed value. Its depth
// is bounded by the limit it was read with, so recursing here is safe.
std::size_t check_value(const Value& v, std::string_view input) {
  switch (v.kind()) {
    case Value::Kind::String:
      if (!quivel_core::is_valid_utf8(v.as_string())) broken("string is not UTF-8", input);
      return 0;
    case Value::Kind::Number: {
      const std::string& text = v.number_text();
      auto u = v.as_u64();
      auto i = v.as_i64();
      auto w = v.as_i128();
      // Both 64-bit ranges lie inside the signed 128-bit one, so a number that fits either must
      // also come back from `as_i128`.
      if (u && !w) broken("u64 without i128", input);
      if (i && !w) broken("i64 without i128", input);
      // The text `-0` is exempt because an integer zero has no sign: it would be formatted as `0`
      // and differ from its text.
      if (i && text != "-0" && fmt::format("{}", *i) != text) broken("i64 differs from its text", input);
      // A 128-bit integer is at most 2^127 in magnitude, about 1.7e38. That is far below the
      // largest double, so a conversion may round but has no reason to fail.
      if (w && !v.as_f64()) broken("integer without a double", input);
      (void)quivel_core::json::describe(v);
      return 0;
    }
    case Value::Kind::Array: {
      std::size_t depth = 0;
      for (const Value& e : v.as_array()) depth = std::max(depth, check_value(e, input));
      // Scalars count 0 and each container adds one to its deepest child: `[]` gives 1, `[[1]]`
      // gives 2.
      return depth + 1;
    }
    case Value::Kind::Object: {
      std::size_t depth = 0;
      for (const Member& m : v.as_object()) {
        if (!quivel_core::is_valid_utf8(m.key)) broken("key is not UTF-8", input);
        depth = std::max(depth, check_value(m.value, input));
      }
      return depth + 1;
    }
    default:
      return 0;
  }
}

// Whether the input is a document.
bool check(std::string_view input, const ParseOptions& options) {
  auto v = quivel_core::json::parse(input, options);
  if (!v) {
    const auto& e = v.error();
    if (!known_messages().contains(e.message)) broken("unknown error message " + e.message, input);
    // A position may lie on the line after the last newline, hence the extra one: `[` followed by
    // a newline has two lines. Empty input has one line, and its column must then be 0.
    std::size_t lines = 1 + static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
    if (!e.positioned || e.line < 1 || e.line > lines || e.column > input.size()) {
      broken("error out of place: " + e.to_string(), input);
    }
    return false;
  }
  if (check_value(*v, input) > options.max_depth) broken("value deeper than the limit", input);

  std::string written = quivel_core::json::to_string(*v);
  auto again = quivel_core::json::parse(written, options);
  if (!again) broken("written form does not parse: " + again.error().to_string(), input);
  if (!(*again == *v)) broken("written form reads as another value", input);
  // The first writing may differ from the input, in whitespace for instance, so stability is
  // judged between two writings and not against the input.
  if (quivel_core::json::to_string(*again) != written) broken("writing is not stable", input);

  // Sorting works on a copy, and the result is compared with that copy, since reordering members
  // may make it unequal to `*v`.
  Value sorted = *v;
  quivel_core::json::sort_keys(sorted);
  auto sorted_again = quivel_core::json::parse(quivel_core::json::to_string(sorted), options);
  if (!sorted_again || !(*sorted_again == sorted)) broken("sorted form does not read back", input);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool document = check(input, ParseOptions{});
  // The second pass takes the same bytes through other paths: repeated keys are kept, and the
  // limit of 5 is low enough for small inputs to cross. The seed `[1,[2,[3,[4,[5,[6]]]]]]` nests
  // six deep, one too many. Its result is dropped, but a broken rule still aborts.
  ParseOptions shallow;
  shallow.duplicates = ParseOptions::Duplicates::KeepAll;
  shallow.max_depth = 5;
  check(input, shallow);
  // Only documents are worth mutating further.
  return document ? 0 : -1;
}

namespace quivel_fuzz {

std::vector<std::string> seed_inputs() {
  // The long integers sit at the edge of the 128-bit checks: the negative one is exactly -2^127,
  // the smallest that fits. `1e400` is beyond a double's range. Two objects repeat a key, one of
  // them among eighteen distinct keys.
  std::vector<std::string> seeds = {
      "null",
      "true",
      "false",
      "0",
      "-0.0e-0",
      "1.50",
      "1E+05",
      "123456789012345678901234567890123456789",
      "-170141183460469231731687303715884105728",
      "1e400",
      R"("")",
      R"("plain text")",
      R"("\"\\\/\b\f\n\r\t\u0000\u001f\u00e9\u20AC\uD83D\uDE00")",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      "[]",
      "{}",
      "[1,[2,[3,[4,[5,[6]]]]]]",
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"a":2})",
      R"( { "b" : [ 1 , {"d":2,"c":3} ], "a" : null } )",
      "[\n  {\"id\": 1, \"name\": \"x\"},\n\t{\"id\": 2, \"name\": \"y\"}\r\n]",
      R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k3":"again","k17":17})",
  };
  // Both deep seeds nest 127 levels: 127 arrays here, then 126 objects around one empty array.
  seeds.push_back(std::string(127, '[') + std::string(127, ']'));
  std::string objects;
  for (int i = 0; i < 126; ++i) objects += "{\"k\":";
  seeds.push_back(objects + "[]" + std::string(126, '}'));
  return seeds;
}

// The closing letters, with the earlier `e`, spell `true`, `false` and `null`; the backslash, `u`,
// `D` and digits let insertions build surrogate escapes.
std::string_view insert_alphabet() { return "[{\"\\,:]}0123456789-+.eEuDd \n\ttrufalsn"; }

}  // namespace quivel_fuzz
