#pragma once

// A reader that walks a JSON text one token at a time, for typed readers
// that take what they know straight from the text and hand the rest on:
// each value can be read as a scalar, opened as a container, buffered
// whole, or skipped. Every array and object walked or
// buffered counts against one depth limit; a value skipped unread may nest
// to any depth, costing no stack.
// Syntax errors carry the position of the offending byte; the errors a
// typed reader raises take the position where reading stands.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/json/lexer.h"

namespace quivel_core::json {

class PullReader : detail::Lexer {
 public:
  enum class Token : std::uint8_t { Null, False, True, Number, String, Array, Object };

  // A number by its value: a non-negative integer that fits 64 bits, a
  // negative one that fits 64 signed bits, or else a double.
  struct Number {
    enum class Form : std::uint8_t { Unsigned, Signed, Float } form = Form::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  // `max_depth` levels of arrays and objects are read; the next one fails
  // with "recursion limit exceeded".
  explicit PullReader(std::string_view text, std::size_t max_depth = 127);

  // The kind of the value ahead, whitespace passed: "EOF while parsing a
  // value" at the end, "expected value" at a byte that begins none.
  Result<Token> peek();

  // The value ahead, of the kind peek() told.
  Result<void> literal();  // null, true or false
  Result<std::string> string();
  Result<Number> number();  // "number out of range" past the double range

  // Opens the array or object ahead.
  Result<void> open();
  // Within the object opened last: the next key, or false once its
  // closing brace has been passed. The colon is left for colon(), so that
  // a key refused as such is refused before what follows it is looked at.
  Result<bool> next_key(std::string& key);
  Result<void> colon();
  // Within the array opened last: whether an element follows, or false
  // once its closing bracket has been passed.
  Result<bool> next_element();
  // Within the array opened last, once a record has all its elements: its
  // closing bracket, else "trailing characters" (or "trailing comma").
  Result<void> close_array();

  // The value ahead, unread, however deep it nests.
  Result<void> skip();
  // The value ahead, buffered whole as a MessagePack document appended to
  // `out` (in the forms of core/msgpack/write.h), repeated keys kept: one
  // buffer for any number of values, rather than a node per value.
  Result<void> buffer(std::string& out);

  // After the document: only whitespace may follow.
  Result<void> finish();

  // An error of a typed reader where reading stands.
  Error error_here(std::string message) const { return error_after(std::move(message), i_); }
  // For an error a record finds only after the fact: passes whitespace,
  // and the innermost container's closing byte when that is next, as
  // finishing the container would have.
  void settle();

 private:
  Result<void> syntax_error() const { return std::unexpected(error()); }
  // skip() without `out`, buffer() with it: one walk over a value.
  Result<void> walk(std::string* out);
  Result<bool> advance(char close, const char* eof_inside, const char* expected_comma);

  struct Open {
    bool object = false;
    bool first = true;
  };
  std::vector<Open> open_;
  std::size_t max_depth_;
};

// The found value's description in typed readers' messages, as describe()
// gives it for a value tree: null, boolean `true`, integer `5`, floating
// point `1.5`, string "a", sequence, map.
std::string describe(const PullReader::Number& number);

}  // namespace quivel_core::json
