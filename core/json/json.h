#pragma once

// The engine's one JSON reader and writer. Numbers keep the text they were
// written with (1.50 stays 1.50, 39-digit integers stay whole), object
// members keep their order, and every error text and position is fixed,
// because stored documents, the SQL JSON type and the syntax-tree JSON forms
// all depend on them byte for byte.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/decode_messages.h"

namespace quivel_core::json {

class Value;
struct Member;
class Reader;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // members in document order

// A number as its JSON text.
struct Number {
  std::string text;
  friend bool operator==(const Number&, const Number&) = default;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b);
  // `text` must be a valid JSON number.
  static Value number(std::string text);
  static Value number(std::int64_t v);
  static Value number(std::uint64_t v);
  static Value string(std::string s);
  static Value array(Array elements);
  static Value object(Object members);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors of the held kind; calling one for another kind is an internal fault.
  bool as_bool() const;
  const std::string& number_text() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // A number as an integer of that width when its text is an integer in
  // range (no fraction, no exponent); nullopt otherwise and for non-numbers.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Signed 128-bit: up to 39 digits and a sign.
  std::optional<__int128> as_i128() const;
  // Any number as the nearest double; nullopt when out of the double range
  // or not a number.
  std::optional<double> as_f64() const;

  // The first member named `key` of an object; null when absent or not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&);

 private:
  // The reader stores number texts it has already checked.
  friend class Reader;
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// A read failure. Syntax and shape errors of a text carry a 1-based line and
// a column counted in bytes.
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  bool positioned = false;

  // "{message} at line {line} column {column}" when positioned, else the message.
  std::string to_string() const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

struct ParseOptions {
  // How a key repeated within one object is kept.
  enum class Duplicates : std::uint8_t {
    // The key keeps its first position and takes the later value.
    FirstPositionLastValue,
    // Every member stays as written, so a typed reader can refuse repeats.
    KeepAll,
  };
  Duplicates duplicates = Duplicates::FirstPositionLastValue;
  // Nesting of arrays and objects: `max_depth` levels are accepted, one
  // more fails with "recursion limit exceeded".
  std::size_t max_depth = 127;
};

// Reads one document; whitespace may surround it, anything else after it
// is "trailing characters".
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Compact form: no whitespace; strings escape only '"', '\' and control
// characters (\b \f \n \r \t, else \u00xx in lower-case hex); numbers as held.
void write(const Value& value, std::string& out);
std::string to_string(const Value& value);
// A JSON string literal of `s`, quoted and escaped as above.
void write_string(std::string_view s, std::string& out);
// The same into a buffer of at least max_string_size(s.size()) bytes;
// returns the end of what was written.
char* write_string(std::string_view s, char* out);
constexpr std::size_t max_string_size(std::size_t bytes) { return 6 * bytes + 2; }

// Sorts the members of every object, at every depth, by key bytes; equal
// keys keep their relative order.
void sort_keys(Value& value);

// Messages of the typed readers built on this one. `found` texts come from
// describe().
std::string describe(const Value& value);  // null, boolean `true`, integer `5`, floating point `1.5`, string "a", sequence, map
using quivel_core::duplicate_field;
using quivel_core::invalid_length;
using quivel_core::invalid_type;
using quivel_core::invalid_value;
using quivel_core::missing_field;
using quivel_core::name_list;
using quivel_core::unknown_field;
using quivel_core::unknown_variant;

}  // namespace quivel_core::json
