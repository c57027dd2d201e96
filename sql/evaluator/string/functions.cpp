/*
 * Implements the SQL text functions over evaluated arguments and publishes them as scalar
 * bindings. A call comes in through a bound<I> function or eval_named; both go through call, which
 * settles NULL arguments and then runs the table entry's function. That function fetches its
 * arguments with the *_arg helpers, returns the first error it meets, and works on views into the
 * argument values. Text is read as UTF-8, and lengths and positions count characters unless a
 * function is about bytes. replace, repeat and pad test the result size before they allocate.
 */
#include "sql/evaluator/string/functions.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/unicode.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/string/regex.h"
#include "sql/evaluator/string/result_limit.h"

namespace quivel_sql::evaluator::string {

namespace {

using V = SqlValue;
using Result = ExecutorResult<SqlValue>;
namespace unicode = quivel_core::unicode;

// ---- arguments ----

std::unexpected<ExecutorError> mismatch(std::string_view expected, std::span<SqlValue> values, std::size_t i) {
  // An index past the end means the call had too few arguments. There is no value to describe
  // then, so the actual type is reported as "missing".
  if (i < values.size()) return value_mismatch(expected, values[i]);
  return fail(EvaluationError::TypeMismatch{std::string(expected), "missing"});
}

// The view borrows the Text inside `values`, so it holds only while that element is neither
// changed nor moved from. A NULL is not Text and would end as a mismatch, which is why concat and
// concat_ws test for NULL first.
ExecutorResult<std::string_view> text_arg(std::span<SqlValue> values, std::size_t i) {
  if (i < values.size()) {
    if (const auto* t = values[i].get_if<V::Text>()) return std::string_view(t->value);
  }
  return mismatch("Text", values, i);
}

// Integer and BigInt both arrive as 64 bits, so callers have to cope with negative and very large
// numbers themselves.
ExecutorResult<std::int64_t> integer_arg(std::span<SqlValue> values, std::size_t i) {
  if (i < values.size()) {
    if (const auto* n = values[i].get_if<V::Integer>()) return n->value;
    if (const auto* n = values[i].get_if<V::BigInt>()) return n->value;
  }
  return mismatch("Integer", values, i);
}

// A length or count that makes a result: one that does not fit INTEGER is
// refused, as every length and position the functions report is one.
ExecutorResult<std::int64_t> length_arg(std::span<SqlValue> values, std::size_t i) {
  auto n = integer_arg(values, i);
  // A mismatch from integer_arg passes through untouched. 2147483647 is accepted and 2147483648 is
  // an overflow; negative counts within INTEGER are let through for the caller to handle.
  if (n && (*n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())) {
    return fail(EvaluationError::IntegerOverflow{});
  }
  return n;
}

// The bytes of a Text or Blob.
ExecutorResult<std::string_view> bytes_arg(std::span<SqlValue> values, std::size_t i) {
  if (i < values.size()) {
    if (const auto* t = values[i].get_if<V::Text>()) return std::string_view(t->value);
    if (const auto* b = values[i].get_if<V::Blob>()) return std::string_view(b->value);
  }
  return mismatch("Text or Blob", values, i);
}

Result integer_result(std::size_t n) {
  // Checked before the cast, since a count above 2147483647 does not fit the 32-bit result and
  // would come out as a different number.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(EvaluationError::IntegerOverflow{});
  }
  return V::integer(static_cast<std::int32_t>(n));
}

// ---- characters ----

std::size_t unit_size(std::string_view s, std::size_t at) {
  // `at` must be below s.size(). A byte under 0x80 is a whole character in UTF-8, so ASCII skips
  // the decoder. The loops that walk text advance by this size, and a size of 0 would keep them
  // from ending.
  return static_cast<unsigned char>(s[at]) < 0x80 ? 1 : unicode::decode_character(s, at).size;
}

std::size_t count_characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += unit_size(s, i)) ++n;
  return n;
}

struct Skipped {
  std::size_t offset;      // byte offset reached
  std::int64_t characters;  // characters passed, at most the count asked
};

// From byte `from`, passes up to `n` characters (none when n < 1).
Skipped skip_characters(std::string_view s, std::size_t from, std::int64_t n) {
  std::int64_t passed = 0;
  std::size_t i = from;
  // Stops at the count or at the end of the text, whichever comes first. On "héllo" from byte 0, n
  // of 2 gives offset 3 and 2 characters, as "é" takes two bytes; n of 9 gives offset 6 and 5
  // characters. Callers compare `characters` with n to see that the text ran out.
  while (passed < n && i < s.size()) {
    i += unit_size(s, i);
    ++passed;
  }
  return {i, passed};
}

// The views point into the text behind `s`, which has to outlive the vector. One slot per byte is
// the upper bound, reached by pure ASCII.
std::vector<std::string_view> characters(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = unit_size(s, i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Characters as numbers to compare; an invalid byte gets a number of its
// own above the Unicode range, so it equals no character.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = unicode::decode_character(s, i);
    // Without the offset, an invalid unit whose code_point is 0xFF would compare equal to the
    // valid character U+00FF. With it the number is 0x1100FF, beyond the last code point 0x10FFFF.
    out.push_back(c.valid ? c.code_point : 0x110000 + c.code_point);
    i += c.size;
  }
  return out;
}

// ---- the functions ----

Result concat(std::span<SqlValue> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // NULLs get this far because the entry is marked skips_nulls. If all arguments are NULL, the
    // result is the empty text and not NULL.
    if (values[i].is_null()) continue;
    auto t = text_arg(values, i);
    if (!t) return std::unexpected(std::move(t).error());
    out += *t;
  }
  return V::text(std::move(out));
}

Result concat_ws(std::span<SqlValue> values) {
  std::string_view separator;
  // A NULL separator leaves the view empty, so the pieces are joined with nothing between them. A
  // call without arguments goes on into text_arg to get its "missing" error.
  if (values.empty() || !values[0].is_null()) {
    auto t = text_arg(values, 0);
    if (!t) return std::unexpected(std::move(t).error());
    separator = *t;
  }
  std::string out;
  bool first = true;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i].is_null()) continue;
    auto t = text_arg(values, i);
    if (!t) return std::unexpected(std::move(t).error());
    // Neither the index nor the emptiness of `out` could stand in for `first`: skipped NULLs shift
    // the index, and an empty text is a piece of its own. (",", NULL, "", "a") gives ",a".
    if (!first) out += separator;
    out += *t;
    first = false;
  }
  return V::text(std::move(out));
}

Result length(std::span<SqlValue> values) {
  if (!values.empty()) {
    // A Blob is measured in bytes, so it is taken out before bytes_arg, whose view would be
    // counted in characters. bytes_arg then serves for its error, which names both accepted types.
    if (const auto* b = values[0].get_if<V::Blob>()) return integer_result(b->value.size());
  }
  auto t = bytes_arg(values, 0);
  if (!t) return std::unexpected(std::move(t).error());
  return integer_result(count_characters(*t));
}

Result char_length(std::span<SqlValue> values) {
  auto t = text_arg(values, 0);
  if (!t) return std::unexpected(std::move(t).error());
  return integer_result(count_characters(*t));
}

Result octet_length(std::span<SqlValue> values) {
  auto t = bytes_arg(values, 0);
  if (!t) return std::unexpected(std::move(t).error());
  return integer_result(t->size());
}

Result bit_length(std::span<SqlValue> values) {
  auto t = bytes_arg(values, 0);
  if (!t) return std::unexpected(std::move(t).error());
  // 268435456 bytes are 2147483648 bits, one more than INTEGER holds; 268435455 bytes still give
  // 2147483640. Testing the size first keeps the product in range.
  if (t->size() >= 268'435'456) return fail(EvaluationError::IntegerOverflow{});
  return integer_result(t->size() * 8);
}

Result ascii(std::span<SqlValue> values) {
  auto t = text_arg(values, 0);
  if (!t) return std::unexpected(std::move(t).error());
  // An empty text has no byte 0 to decode, so it is answered here. Otherwise the result is the
  // whole code point and is not held to ASCII: "é" gives 233.
  if (t->empty()) return V::integer(0);
  return V::integer(static_cast<std::int32_t>(unicode::decode_character(*t, 0).code_point));
}

Result chr(std::span<SqlValue> values) {
  auto n = integer_arg(values, 0);
  if (!n) return std::unexpected(std::move(n).error());
  // Surrogates have no UTF-8 encoding and no code point lies above 0x10FFFF. The test is on the
  // 64-bit value, before the cast, so 4294967361 is an error and does not wrap round to 65, "A".
  if (*n < 1 || *n > 0x10FFFF || (*n >= 0xD800 && *n <= 0xDFFF)) {
    return invalid_argument("chr", "value is not a valid non-zero Unicode scalar");
  }
  std::string out;
  unicode::append_utf8(out, static_cast<char32_t>(*n));
  return V::text(std::move(out));
}

Result starts_with(std::span<SqlValue> values) {
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  auto prefix = text_arg(values, 1);
  if (!prefix) return std::unexpected(std::move(prefix).error());
  return V::boolean(s->starts_with(*prefix));
}

Result ends_with(std::span<SqlValue> values) {
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  auto suffix = text_arg(values, 1);
  if (!suffix) return std::unexpected(std::move(suffix).error());
  // Comparing bytes is enough for valid UTF-8: continuation bytes differ from lead bytes, so a
  // suffix cannot match from the middle of a character. An empty suffix gives TRUE for any text.
  return V::boolean(s->ends_with(*suffix));
}

Result upper(std::span<SqlValue> values) {
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  return V::text(unicode::to_upper(*s));
}

Result lower(std::span<SqlValue> values) {
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  return V::text(unicode::to_lower(*s));
}

bool is_space_at(std::string_view s, std::size_t at) { return unicode::white_space_length(s.substr(at)) != 0; }

// Words are runs between White_Space characters: each starts in upper case
// and goes on in lower case; the white space stays as it was.
Result initcap(std::span<SqlValue> values) {
  auto t = text_arg(values, 0);
  if (!t) return std::unexpected(std::move(t).error());
  const std::string_view s = *t;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (const std::size_t n = unicode::white_space_length(s.substr(i))) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // The first character is cased apart from the rest: "hELLO" splits into "h" and "ELLO" and
    // becomes "Hello". Only white space ends a word, so "o'neil-smith" becomes "O'neil-smith".
    const std::size_t first = unit_size(s, i);
    std::size_t end = i + first;
    while (end < s.size() && !is_space_at(s, end)) end += unit_size(s, end);
    out += unicode::to_upper(s.substr(i, first));
    out += unicode::to_lower(s.substr(i + first, end - i - first));
    i = end;
  }
  return V::text(std::move(out));
}

Result reverse(std::span<SqlValue> values) {
  auto t = text_arg(values, 0);
  if (!t) return std::unexpected(std::move(t).error());
  // Whole characters change places, since reversing the bytes would break multi-byte sequences. A
  // combining mark is a character of its own here and ends up before the letter it followed.
  const auto units = characters(*t);
  std::string out;
  out.reserve(t->size());
  for (auto it = units.rbegin(); it != units.rend(); ++it) out += *it;
  return V::text(std::move(out));
}

Result substr(std::span<SqlValue> values) {
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  auto start = integer_arg(values, 1);
  if (!start) return std::unexpected(std::move(start).error());
  // nullopt asks for the rest of the text, which a count could not express: a count of 0 gives the
  // empty text.
  if (values.size() < 3) return V::text(std::string(substring(*s, *start, std::nullopt)));
  auto count = integer_arg(values, 2);
  if (!count) return std::unexpected(std::move(count).error());
  return V::text(std::string(substring(*s, *start, *count)));
}

Result left(std::span<SqlValue> values) {
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  auto n = integer_arg(values, 1);
  if (!n) return std::unexpected(std::move(n).error());
  // An n below 1 passes no characters and gives the empty text; an n beyond the length stops at
  // the end and gives all of s.
  return V::text(std::string(s->substr(0, skip_characters(*s, 0, *n).offset)));
}

Result right(std::span<SqlValue> values) {
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  auto n = integer_arg(values, 1);
  if (!n) return std::unexpected(std::move(n).error());
  if (*n < 1) return V::text("");
  const auto total = static_cast<std::int64_t>(count_characters(*s));
  if (*n >= total) return V::text(std::string(*s));
  // UTF-8 is walked from the front, so the start is found by passing the characters that are not
  // wanted: "hello" with 2 has a total of 5, passes 3 and returns "lo". The earlier returns leave
  // n between 1 and total - 1 here.
  return V::text(std::string(s->substr(skip_characters(*s, 0, total - *n).offset)));
}

enum class TrimEnds { Both, Leading, Trailing };

// Space, tab, line feed and carriage return.
bool in_default_trim_set(std::string_view unit) {
  return unit.size() == 1 && (unit[0] == ' ' || unit[0] == '\t' || unit[0] == '\n' || unit[0] == '\r');
}

Result trim_with(std::span<SqlValue> values, TrimEnds ends) {
  auto t = text_arg(values, 0);
  if (!t) return std::unexpected(std::move(t).error());
  const std::string_view s = *t;
  std::vector<std::string_view> set;
  // The default set is for an absent argument only. An empty second argument makes an empty set,
  // and then nothing is trimmed.
  const bool default_set = values.size() < 2;
  if (!default_set) {
    auto chars = text_arg(values, 1);
    if (!chars) return std::unexpected(std::move(chars).error());
    set = characters(*chars);
  }
  const auto in_set = [&](std::string_view unit) {
    if (default_set) return in_default_trim_set(unit);
    return std::find(set.begin(), set.end(), unit) != set.end();
  };
  std::size_t begin = 0;
  if (ends != TrimEnds::Trailing) {
    while (begin < s.size()) {
      const std::size_t n = unit_size(s, begin);
      if (!in_set(s.substr(begin, n))) break;
      begin += n;
    }
  }
  std::size_t end = s.size();
  if (ends != TrimEnds::Leading) {
    // Forward, keeping the end of the last character outside the set: UTF-8
    // is read front to back.
    end = begin;
    // With "xaxbx" and the set "x", both ends trimmed, begin is 1; end moves to 2 at "a" and to 4
    // at "b", and the last "x" leaves it there, giving "axb". If all characters are in the set,
    // end stays at begin and the result is empty.
    for (std::size_t i = begin; i < s.size();) {
      const std::size_t n = unit_size(s, i);
      i += n;
      if (!in_set(s.substr(i - n, n))) end = i;
    }
  }
  return V::text(std::string(s.substr(begin, end - begin)));
}

Result trim(std::span<SqlValue> values) { return trim_with(values, TrimEnds::Both); }
Result ltrim(std::span<SqlValue> values) { return trim_with(values, TrimEnds::Leading); }
Result rtrim(std::span<SqlValue> values) { return trim_with(values, TrimEnds::Trailing); }

// Whether `count` pieces of `size` bytes added to `base` bytes would pass
// the result limit.
bool exceeds_limit(std::size_t base, std::size_t count, std::size_t size) {
  // This test keeps the subtraction below from wrapping. Dividing replaces count * size, which
  // could overflow and look small; a size of 0 adds nothing and must not reach the division. If
  // the limit were 10, base 4 and size 3 would allow (10 - 4) / 3 = 2 pieces.
  if (base > kMaxResultBytes) return true;
  return size != 0 && count > (kMaxResultBytes - base) / size;
}

Result replace(std::span<SqlValue> values) {
  auto t = text_arg(values, 0);
  if (!t) return std::unexpected(std::move(t).error());
  auto from_arg = text_arg(values, 1);
  if (!from_arg) return std::unexpected(std::move(from_arg).error());
  auto to_arg = text_arg(values, 2);
  if (!to_arg) return std::unexpected(std::move(to_arg).error());
  const std::string_view s = *t, from = *from_arg, to = *to_arg;
  // An empty `from` needs its own branch, as the search below would advance by 0 bytes and find
  // the same place forever. "ab" with "-" gives "-a-b-": two characters, three insertions.
  if (from.empty()) {
    // Before every character and at the end.
    const auto units = characters(s);
    if (exceeds_limit(s.size(), units.size() + 1, to.size())) return result_too_long("replace");
    std::string out;
    out.reserve(s.size() + (units.size() + 1) * to.size());
    for (const auto unit : units) {
      out += to;
      out += unit;
    }
    out += to;
    return V::text(std::move(out));
  }
  std::size_t count = 0;
  // Counting first gives the exact result size for the limit check and a single allocation. The
  // search resumes after each match, so matches do not overlap: "aaa" with "aa" replaced by "b"
  // counts 1, keeps 1 byte and gives "ba".
  for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, at + from.size())) ++count;
  if (count == 0) return V::text(std::string(s));
  const std::size_t kept = s.size() - count * from.size();
  if (exceeds_limit(kept, count, to.size())) return result_too_long("replace");
  std::string out;
  out.reserve(kept + count * to.size());
  std::size_t copied = 0;
  // This pass must step just as the counting pass did, or the size checked would not be the size
  // built. `copied` is the end of the last match, so the text after the final one is still to be
  // added when the loop ends.
  for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, at + from.size())) {
    out.append(s.substr(copied, at - copied));
    out += to;
    copied = at + from.size();
  }
  out.append(s.substr(copied));
  return V::text(std::move(out));
}

Result translate(std::span<SqlValue> values) {
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  auto from_arg = text_arg(values, 1);
  if (!from_arg) return std::unexpected(std::move(from_arg).error());
  auto to_arg = text_arg(values, 2);
  if (!to_arg) return std::unexpected(std::move(to_arg).error());
  const auto from = characters(*from_arg);
  const auto to = characters(*to_arg);
  std::string out;
  out.reserve(s->size());
  for (const auto unit : characters(*s)) {
    // std::find stops at the first occurrence, so a character repeated in `from` takes its first
    // mapping. One without a partner in `to` is dropped: "abcab" with from "abc" and to "x" gives
    // "xx".
    const auto it = std::find(from.begin(), from.end(), unit);
    if (it == from.end()) {
      out += unit;
      continue;
    }
    const auto i = static_cast<std::size_t>(it - from.begin());
    if (i < to.size()) out += to[i];
  }
  return V::text(std::move(out));
}

Result strpos(std::span<SqlValue> values) {
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  auto sub = text_arg(values, 1);
  if (!sub) return std::unexpected(std::move(sub).error());
  // The search works in bytes and the answer is converted: "l" in "héllo" is at byte 3, two
  // characters come before it, and the result is 3. An empty `sub` is found at byte 0 and gives 1,
  // so 0 is left to mean no match.
  const std::size_t at = s->find(*sub);
  if (at == std::string_view::npos) return V::integer(0);
  return integer_result(count_characters(s->substr(0, at)) + 1);
}

// The count first: a count below 1 gives the empty text without reading s.
Result repeat(std::span<SqlValue> values) {
  auto n = length_arg(values, 1);
  if (!n) return std::unexpected(std::move(n).error());
  if (*n < 1) return V::text("");
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  const auto times = static_cast<std::size_t>(*n);
  // Has to come before the product in reserve, which could otherwise overflow or ask for a huge
  // allocation. An empty s passes with any count.
  if (exceeds_limit(0, times, s->size())) return result_too_long("repeat");
  std::string out;
  out.reserve(times * s->size());
  for (std::size_t i = 0; i < times; ++i) out += *s;
  return V::text(std::move(out));
}

enum class PadSide { Left, Right };

// s cut or filled to n characters; the fill repeats from its first
// character, a space when there is none.
Result pad(std::span<SqlValue> values, PadSide side, std::string_view function) {
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  auto n = length_arg(values, 1);
  if (!n) return std::unexpected(std::move(n).error());
  std::string_view fill_text = " ";
  if (values.size() > 2) {
    auto f = text_arg(values, 2);
    if (!f) return std::unexpected(std::move(f).error());
    if (!f->empty()) fill_text = *f;
  }
  // A negative n counts as 0 and gives the empty text. taken.characters is at most target, so
  // `missing` cannot fall below zero before its cast to unsigned.
  const std::int64_t target = std::max<std::int64_t>(*n, 0);
  const Skipped taken = skip_characters(*s, 0, target);
  const auto fill = characters(fill_text);
  const auto missing = static_cast<std::size_t>(target - taken.characters);
  // lpad("abc", 8, "xy") misses 5 characters: 2 cycles and a rest of 1 make "xyxyx", and the
  // result is "xyxyxabc". An empty third argument leaves the space in fill_text, so `fill` has at
  // least one element and the division is defined.
  const std::size_t cycles = missing / fill.size();
  const std::size_t rest = missing % fill.size();
  std::size_t rest_bytes = 0;
  // The rest is a number of characters, but substr cuts bytes, so their sizes are added up.
  // Cutting at `rest` bytes could split a multi-byte character.
  for (std::size_t i = 0; i < rest; ++i) rest_bytes += fill[i].size();
  if (exceeds_limit(taken.offset + rest_bytes, cycles, fill_text.size())) return result_too_long(function);
  std::string padding;
  padding.reserve(cycles * fill_text.size() + rest_bytes);
  for (std::size_t i = 0; i < cycles; ++i) padding += fill_text;
  padding.append(fill_text.substr(0, rest_bytes));
  // The front of s is kept for both sides, so "abcdef" cut to 3 is "abc" from lpad as well as
  // rpad.
  const std::string_view kept = s->substr(0, taken.offset);
  if (side == PadSide::Left) return V::text(padding.append(kept));
  std::string out(kept);
  out += padding;
  return V::text(std::move(out));
}

Result lpad(std::span<SqlValue> values) { return pad(values, PadSide::Left, "lpad"); }
Result rpad(std::span<SqlValue> values) { return pad(values, PadSide::Right, "rpad"); }

// The delimiter and n first: an n below 1 gives NULL without reading s.
Result split_part(std::span<SqlValue> values) {
  auto delimiter_arg = text_arg(values, 1);
  if (!delimiter_arg) return std::unexpected(std::move(delimiter_arg).error());
  auto n = integer_arg(values, 2);
  if (!n) return std::unexpected(std::move(n).error());
  if (*n < 1) return V{};
  auto s_arg = text_arg(values, 0);
  if (!s_arg) return std::unexpected(std::move(s_arg).error());
  const std::string_view s = *s_arg, delimiter = *delimiter_arg;
  if (delimiter.empty()) {
    // The pieces are the empty text, each character, the empty text.
    if (*n == 1) return V::text("");
    // n is at least 2, so n - 2 characters come before the wanted one. For "abc", 2 gives "a" and
    // 4 gives "c"; 5 lands on the end, the closing empty piece, and a larger n runs out of
    // characters. The test below catches both, which also keeps unit_size from reading past the
    // end.
    const Skipped before = skip_characters(s, 0, *n - 2);
    if (before.characters < *n - 2 || before.offset == s.size()) return V::text("");
    return V::text(std::string(s.substr(before.offset, unit_size(s, before.offset))));
  }
  std::size_t begin = 0;
  // Splits only as far as the wanted piece. "a,b" with "," gives "b" for n of 2; for 3 the second
  // piece has no delimiter after it, so the result is the empty text, not NULL.
  for (std::int64_t piece = 1;; ++piece) {
    const std::size_t at = s.find(delimiter, begin);
    const std::size_t end = at == std::string_view::npos ? s.size() : at;
    if (piece == *n) return V::text(std::string(s.substr(begin, end - begin)));
    if (at == std::string_view::npos) return V::text("");
    begin = at + delimiter.size();
  }
}

Result levenshtein(std::span<SqlValue> values) {
  auto a_arg = text_arg(values, 0);
  if (!a_arg) return std::unexpected(std::move(a_arg).error());
  auto b_arg = text_arg(values, 1);
  if (!b_arg) return std::unexpected(std::move(b_arg).error());
  constexpr std::size_t kMaxBytes = 1'000'000;
  constexpr std::size_t kMaxCells = 1'000'000;
  // Comes before code_points, which allocates a char32_t for each input byte. The cell limit
  // cannot replace it, as an empty shorter text skips that check.
  if (a_arg->size() > kMaxBytes || b_arg->size() > kMaxBytes) {
    return invalid_argument("levenshtein", "each input must be at most one million bytes");
  }
  auto longer = code_points(*a_arg);
  auto shorter = code_points(*b_arg);
  // The distance is the same in both directions, so swapping changes no result and keeps the row
  // as short as possible.
  if (shorter.size() > longer.size()) std::swap(longer, shorter);
  // The division avoids an overflowing product, and the empty test a division by zero. 1000 by
  // 1000 characters is exactly the limit and passes; 1001 by 1000 is refused.
  if (!shorter.empty() && longer.size() > kMaxCells / shorter.size()) {
    return invalid_argument("levenshtein", "inputs exceed one million comparison cells");
  }
  // One row of the table, indexed by the shorter text.
  std::vector<std::size_t> row(shorter.size() + 1);
  // The row for no characters of the longer text: getting to j characters takes j insertions.
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= longer.size(); ++i) {
    // `diagonal` carries the previous row's value at j - 1, which this single row has already
    // overwritten. So `above` must be read before row[j] is set, and handed on after. For "ab"
    // against "b" the row goes from [0, 1] to [1, 1] to [2, 1], and the distance is 1.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= shorter.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitution = diagonal + (longer[i - 1] == shorter[j - 1] ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return integer_result(row.back());
}

// ---- regexp functions ----

struct RegexArguments {
  std::string_view s;
  std::string_view pattern;
  std::string_view flags;  // empty without a third argument
};

ExecutorResult<RegexArguments> regex_arguments(std::span<SqlValue> values) {
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  auto pattern = text_arg(values, 1);
  if (!pattern) return std::unexpected(std::move(pattern).error());
  RegexArguments out{*s, *pattern, {}};
  if (values.size() > 2) {
    auto f = text_arg(values, 2);
    if (!f) return std::unexpected(std::move(f).error());
    out.flags = *f;
  }
  return out;
}

Result regexp_like(std::span<SqlValue> values) {
  auto a = regex_arguments(values);
  if (!a) return std::unexpected(std::move(a).error());
  // The qualifier matters: the plain name would find the enclosing function, which takes a single
  // span.
  return string::regexp_like(a->s, a->pattern, a->flags);
}

Result regexp_matches(std::span<SqlValue> values) {
  auto a = regex_arguments(values);
  if (!a) return std::unexpected(std::move(a).error());
  return string::regexp_match(a->s, a->pattern, a->flags);
}

// regexp_matches without flags.
Result regexp_match(std::span<SqlValue> values) { return regexp_matches(values.first(std::min<std::size_t>(values.size(), 2))); }

Result regexp_replace(std::span<SqlValue> values) {
  auto s = text_arg(values, 0);
  if (!s) return std::unexpected(std::move(s).error());
  auto pattern = text_arg(values, 1);
  if (!pattern) return std::unexpected(std::move(pattern).error());
  // The order decides which error is seen: input checks, then compiling the pattern, and only then
  // the type of the replacement.
  if (auto valid = validate_regex_input(s->size(), *pattern); !valid) return std::unexpected(std::move(valid).error());
  auto re = compile_regex(*pattern, "");
  if (!re) return std::unexpected(std::move(re).error());
  auto replacement = text_arg(values, 2);
  if (!replacement) return std::unexpected(std::move(replacement).error());
  // The size of the result is not known until the matches are found, so the limit is handed over
  // instead of being tested beforehand.
  auto out = replace_matches(**re, *s, *replacement, kMaxResultBytes);
  if (!out) return std::unexpected(std::move(out).error());
  return V::text(std::move(*out));
}

// ---- dispatch ----

using Function = Result (*)(std::span<SqlValue>);

struct Entry {
  std::string_view name;
  Function eval;
  // concat and concat_ws skip NULL arguments instead of returning NULL.
  bool skips_nulls = false;
};

constexpr Entry kFunctions[] = {
    {"concat", &concat, true},
    {"concat_ws", &concat_ws, true},
    {"length", &length},
    {"char_length", &char_length},
    {"octet_length", &octet_length},
    {"bit_length", &bit_length},
    {"ascii", &ascii},
    {"chr", &chr},
    {"starts_with", &starts_with},
    {"ends_with", &ends_with},
    {"upper", &upper},
    {"lower", &lower},
    {"initcap", &initcap},
    {"reverse", &reverse},
    {"substr", &substr},
    {"left", &left},
    {"right", &right},
    {"trim", &trim},
    {"ltrim", &ltrim},
    {"rtrim", &rtrim},
    {"replace", &replace},
    {"translate", &translate},
    {"instr", &strpos},
    {"strpos", &strpos},
    {"repeat", &repeat},
    {"lpad", &lpad},
    {"rpad", &rpad},
    {"split_part", &split_part},
    {"levenshtein", &levenshtein},
    {"regexp_like", &regexp_like},
    {"regexp_match", &regexp_match},
    {"regexp_matches", &regexp_matches},
    {"regexp_replace", &regexp_replace},
};

Result call(const Entry& entry, std::span<SqlValue> values) {
  // Runs before the functions look at types, so a NULL beside an argument of the wrong type gives
  // NULL and no error. Functions without the flag therefore never receive a NULL.
  if (!entry.skips_nulls && std::any_of(values.begin(), values.end(), [](const SqlValue& v) { return v.is_null(); })) {
    return V{};
  }
  return entry.eval(values);
}

// A binding holds a bare function pointer, which can carry no entry with it. So each table index
// gets its own instantiation, with the entry fixed at compile time.
template <std::size_t I>
Result bound(std::span<SqlValue> values) {
  return call(kFunctions[I], values);
}

template <std::size_t... I>
constexpr std::array<ScalarBinding, sizeof...(I)> make_bindings(std::index_sequence<I...>) {
  return {ScalarBinding{kFunctions[I].name, &bound<I>}...};
}

// Sized from kFunctions, so a function added to that table gets its binding with no other edit.
constexpr auto kBindings = make_bindings(std::make_index_sequence<std::size(kFunctions)>{});

}  // namespace

std::unexpected<ExecutorError> result_too_long(std::string_view function) {
  return invalid_argument(function, fmt::format("result exceeds {} bytes", kMaxResultBytes));
}

std::string_view substring(std::string_view s, std::int64_t start, std::optional<std::int64_t> count) {
  // `start` counts from 1, and anything lower also means the first character without shortening
  // the count: on "hello", start 0 and count 3 give "hel". Testing first also keeps start - 1 from
  // overflowing at the lowest 64-bit value.
  const std::size_t begin = skip_characters(s, 0, start <= 1 ? 0 : start - 1).offset;
  if (!count) return s.substr(begin);
  // Counting goes on from `begin`. A count past the end stops at the end, and one below 1 gives an
  // empty view. The result is a view into s, so callers that keep it must copy.
  const std::size_t end = skip_characters(s, begin, *count).offset;
  return s.substr(begin, end - begin);
}

std::span<const ScalarBinding> bindings() { return kBindings; }

// Names must match exactly; unlike the registry's find, nothing is lowered here. Going through
// call keeps the NULL handling the same as through the bindings.
ExecutorResult<SqlValue> eval_named(std::string_view name, std::span<SqlValue> values) {
  for (const Entry& entry : kFunctions) {
    if (entry.name == name) return call(entry, values);
  }
  return fail(EvaluationError::UnsupportedFunction{std::string(name)});
}

}  // namespace quivel_sql::evaluator::string
