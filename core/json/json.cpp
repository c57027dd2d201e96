/*
 * Holds JSON values and writes them back as text. A number stays the text it was made with and is
 * converted when an accessor asks, so writing it out loses no digits. Asking a value for a kind it
 * does not hold ends in internal_fault, while the numeric accessors and find answer with nothing
 * instead. Writing walks the value recursively into one growing string, and strings go through an
 * escape table that both the sizing and the writing pass read, so the two agree on the length.
 */
#include "core/json/json.h"
#include "core/json/lexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/internal_fault.h"
#include "core/text_format.h"

namespace quivel_core::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Walks the JSON number grammar once: sign, whole part, fraction, exponent. The text passes only
// if the walk ends exactly at its end, so "1.", "+1" and the empty text are refused.
bool is_number_text(std::string_view t) {
  std::size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i == n) return false;
  // A leading zero is the entire whole part: for "01" the walk stops at the 1 and the last test
  // fails.
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i == n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  return i == n;
}

// The sign and magnitude of an integer text of at most 39 digits: enough
// for every integer type the accessors return, and the magnitude cannot
// overflow 128 unsigned bits below that.
struct IntegerText {
  // Kept apart from the magnitude, so "-0" reads as negative with magnitude 0.
  bool negative;
  unsigned __int128 magnitude;
};

// Only a sign and digits count as an integer here: "1.0" and "1e3" give nullopt although their
// values are whole.
std::optional<IntegerText> integer_text(std::string_view t) {
  IntegerText r{false, 0};
  std::size_t i = 0;
  if (!t.empty() && t[0] == '-') {
    r.negative = true;
    i = 1;
  }
  std::size_t digits = t.size() - i;
  if (digits == 0 || digits > 39) return std::nullopt;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (; i < t.size(); ++i) {
    if (!is_digit(t[i])) return std::nullopt;
    unsigned d = static_cast<unsigned>(t[i] - '0');
    // Tested before multiplying, because some 39-digit texts exceed 128 bits: the largest
    // magnitude begins with 34, so 39 nines are refused at the last digit.
    if (r.magnitude > (kMax - d) / 10) return std::nullopt;
    r.magnitude = r.magnitude * 10 + d;
  }
  return r;
}

// Appends without whitespace, with members in their stored order and repeated keys written as
// often as they occur. Each level of nesting is one level of recursion.
void write_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out.append("null"); return;
    case Value::Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case Value::Kind::Number: out.append(v.number_text()); return;
    case Value::Kind::String: write_string(v.as_string(), out); return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(e, out);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(m.key, out);
        out.push_back(':');
        write_value(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

// 0 for bytes written as they are, else the character after the backslash
// ('u' for the \u00xx form).
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  // This loop runs first, since the short forms below replace the 'u' of five control characters.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

}  // namespace

Value Value::boolean(bool b) {
  Value v;
  v.v_ = b;
  return v;
}

// The check here is what lets as_f64 rely on the text being non-empty and readable in full.
Value Value::number(std::string text) {
  if (!is_number_text(text)) internal_fault(fmt::format("not a JSON number: {}", debug_quote(text)));
  Value v;
  v.v_ = Number{std::move(text)};
  return v;
}

Value Value::number(std::int64_t n) {
  Value v;
  v.v_ = Number{fmt::format_int(n).str()};
  return v;
}

Value Value::number(std::uint64_t n) {
  Value v;
  v.v_ = Number{fmt::format_int(n).str()};
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}

Value Value::array(Array elements) {
  Value v;
  v.v_ = std::move(elements);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.v_ = std::move(members);
  return v;
}

namespace {

// V is deduced const or not from the variant passed, so one helper serves both the const and the
// mutable accessors.
template <class T, class V>
auto& held(V& v, const char* kind) {
  auto* p = std::get_if<T>(&v);
  if (p == nullptr) internal_fault(fmt::format("JSON value is not {}", kind));
  return *p;
}

}  // namespace

bool Value::as_bool() const { return held<bool>(v_, "a boolean"); }
const std::string& Value::number_text() const { return held<Number>(v_, "a number").text; }
const std::string& Value::as_string() const { return held<std::string>(v_, "a string"); }
const Array& Value::as_array() const { return held<Array>(v_, "an array"); }
Array& Value::as_array() { return held<Array>(v_, "an array"); }
const Object& Value::as_object() const { return held<Object>(v_, "an object"); }
Object& Value::as_object() { return held<Object>(v_, "an object"); }

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_number()) return std::nullopt;
  auto t = integer_text(number_text());
  // -0 is zero, which is in range.
  if (!t || (t->negative && t->magnitude != 0) || t->magnitude > std::numeric_limits<std::uint64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(t->magnitude);
}

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_number()) return std::nullopt;
  auto t = integer_text(number_text());
  if (!t) return std::nullopt;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is refused, but with a minus sign
  // it is the smallest int64.
  if (t->magnitude > kMax + (t->negative ? 1 : 0)) return std::nullopt;
  auto m = static_cast<std::uint64_t>(t->magnitude);
  // Negated while unsigned, because a magnitude of 2^63 has no positive int64 to negate; 0 - 2^63
  // wraps to 2^63, which converts to the minimum.
  return t->negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m);
}

std::optional<__int128> Value::as_i128() const {
  if (!is_number()) return std::nullopt;
  auto t = integer_text(number_text());
  if (!t) return std::nullopt;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0) >> 1;
  if (t->magnitude > kMax + (t->negative ? 1 : 0)) return std::nullopt;
  return t->negative ? static_cast<__int128>(0 - t->magnitude) : static_cast<__int128>(t->magnitude);
}

std::optional<double> Value::as_f64() const {
  if (!is_number()) return std::nullopt;
  const std::string& t = number_text();
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // from_chars reports the same error for too large and too small, so the text itself has to
  // decide: "1e999" gives nullopt, "-1e-999" gives -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero, as in any other reading of the text.
    if (detail::overflows_double(t)) return std::nullopt;
    return t[0] == '-' ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) internal_fault("a JSON number did not read as a double");
  return d;
}

// A linear scan that returns the first member of that key, or null when there is none or the value
// is not an object. The pointer is into this value and lasts only as long as its members stay put.
const Value* Value::find(std::string_view key) const {
  const auto* members = std::get_if<Object>(&v_);
  if (members == nullptr) return nullptr;
  for (const Member& m : *members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::string Error::to_string() const {
  if (!positioned) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Writes without checking room and returns the end, adding no terminator. The caller provides up
// to six bytes for each input byte plus two for the quotes.
char* write_string(std::string_view s, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '"';
  // Start of the bytes not yet copied; unescaped stretches are copied in one go when an escape or
  // the end is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    char e = kEscape[c];
    if (e == 0) continue;
    std::memcpy(out, s.data() + run, i - run);
    out += i - run;
    run = i + 1;
    *out++ = '\\';
    *out++ = e;
    if (e == 'u') {
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xF];
    }
  }
  std::memcpy(out, s.data() + run, s.size() - run);
  out += s.size() - run;
  *out++ = '"';
  return out;
}

void write_string(std::string_view s, std::string& out) {
  // Sized exactly first, so a long string costs no more room than it takes.
  std::size_t size = s.size() + 2;
  for (char c : s) {
    const char e = kEscape[static_cast<unsigned char>(c)];
    size += e == 0 ? 0 : e == 'u' ? 5 : 1;
  }
  const std::size_t at = out.size();
  out.resize(at + size);
  // The address is taken after the resize, which may move the buffer; for the same reason s must
  // not view into out.
  write_string(s, out.data() + at);
}

void write(const Value& value, std::string& out) { write_value(value, out); }

std::string to_string(const Value& value) {
  std::string out;
  write_value(value, out);
  return out;
}

void sort_keys(Value& value) {
  if (value.is_array()) {
    for (Value& e : value.as_array()) sort_keys(e);
  } else if (value.is_object()) {
    Object& members = value.as_object();
    // Stable, so members with equal keys keep their order and find still returns the same one.
    std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
      return std::string_view(a.key) < std::string_view(b.key);
    });
    for (Member& m : members) sort_keys(m.value);
  }
}

std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number: {
      // The narrowest reading comes first: 9223372036854775808 fails as_i64 and is described
      // through as_u64, while fractions and larger integers fall to the double. A number too large
      // for that is shown by its own text.
      if (auto i = value.as_i64()) return fmt::format("integer `{}`", *i);
      if (auto u = value.as_u64()) return fmt::format("integer `{}`", *u);
      if (auto d = value.as_f64()) return fmt::format("floating point `{}`", format_float_json(*d));
      return fmt::format("floating point `{}`", value.number_text());
    }
    case Value::Kind::String: return "string " + debug_quote(value.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  internal_fault("JSON value of no kind");
}

}  // namespace quivel_core::json
