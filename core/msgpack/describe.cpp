/*
 * Turns decoded values, marker bytes and raw strings into the text fragments that decode errors
 * are built from. UTF-8 handling rests on sequence_at, which either measures one well-formed
 * sequence or reports how many bytes the fault spans; check_utf8 stops at the first fault, while
 * utf8_lossy and append_quoted replace it and go on. Both describe overloads share one template,
 * which picks the text by kind and hands strings to append_quoted and floats to float_text.
 * Nothing here keeps state between calls.
 */
#include "core/msgpack/describe.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "core/internal_fault.h"

namespace quivel_core::msgpack {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The well-formed sequence at p[i]: its length, or the error there.
struct Sequence {
  std::size_t length;  // 0: not well-formed
  Utf8Error error;
};

// Needs i < n, since p[i] is read unchecked. An error length counts the bytes accepted before the
// one that broke the sequence, so a caller that skips that many looks at the breaking byte afresh:
// E2 82 41 gives length 2, and 41 is then read as "A".
Sequence sequence_at(const unsigned char* p, std::size_t n, std::size_t i) {
  const unsigned char b = p[i];
  if (b < 0x80) return {1, {}};
  std::size_t continuations;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only start overlong forms of ASCII, and 80 to BF cannot lead, so they all fall
  // through to the one-byte error.
  if (b >= 0xC2 && b <= 0xDF) {
    continuations = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    continuations = 2;
    if (b == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    continuations = 3;
    if (b == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, {i, 1}};
  }
  // The end is tested before each byte is read, which keeps reads in bounds and reports a cut-off
  // sequence as incomplete: E2 82 at the end gives length 0, not 2.
  if (i + 1 >= n) return {0, {i, 0}};
  // ED A0 80 fails here with length 1. A0 and 80 are then faults of their own, so utf8_lossy
  // writes three replacement characters for it.
  if (p[i + 1] < lo || p[i + 1] > hi) return {0, {i, 1}};
  for (std::size_t k = 2; k <= continuations; ++k) {
    if (i + k >= n) return {0, {i, 0}};
    if ((p[i + k] & 0xC0) != 0x80) return {0, {i, k}};
  }
  return {continuations + 1, {}};
}

// Expects bytes and a length that sequence_at accepted; a length of 0 would land in the four-byte
// case. E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t code_point(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 1: return p[0];
    case 2: return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3: return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) | (char32_t{p[2] & 0x3Fu} << 6) |
             (p[3] & 0x3Fu);
  }
}

// True when the 8 bytes at p are all ASCII.
bool ascii8(const unsigned char* p) {
  std::uint64_t w;
  // The copy allows any alignment of p. The mask tests the top bit of every byte, so byte order
  // does not matter.
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ull) == 0;
}

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // The index stands at a sequence boundary here, so stepping over eight ASCII bytes cannot hide
    // a broken sequence. The size test comes first to keep the eight-byte load inside the string.
    if (n - i >= 8 && ascii8(p + i)) {
      i += 8;
      continue;
    }
    Sequence seq = sequence_at(p, n, i);
    if (seq.length == 0) return seq.error;
    i += seq.length;
  }
  return std::nullopt;
}

bool is_utf8(std::string_view s) { return !check_utf8(s).has_value(); }

std::string utf8_error_text(const Utf8Error& e) {
  if (e.length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", e.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e.length, e.index);
}

std::string utf8_lossy(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::string out;
  out.reserve(n);
  // `run` is where the well-formed bytes not yet copied begin; they are appended in one piece at
  // each fault and once more at the end.
  std::size_t i = 0, run = 0;
  while (i < n) {
    Sequence seq = sequence_at(p, n, i);
    if (seq.length > 0) {
      i += seq.length;
      continue;
    }
    out.append(s.data() + run, i - run);
    out.append(kReplacement);
    // An incomplete sequence runs to the end of the bytes.
    i = seq.error.length == 0 ? n : i + seq.error.length;
    run = i;
  }
  out.append(s.data() + run, n - run);
  return out;
}

// Whatever is not listed counts as printable. That includes the double quote and the backslash, so
// code that quotes text has to escape those two itself.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;  // controls
  if (c < 0xA0) return true;
  switch (c) {
    case 0xA0:
    case 0xAD:
    case 0x61C:
    case 0x1680:
    case 0x180E:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return false;
    default: break;
  }
  if (c >= 0x2000 && c <= 0x200F) return false;  // spaces U+2000-200A, then format characters
  if (c >= 0x202A && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x2064) return false;
  if (c >= 0x2066 && c <= 0x206F) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;  // surrogates
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if ((c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD)) return false;  // private use
  return true;
}

// Appends to `out` without clearing it. `s` must not view into `out`, because growing `out` could
// leave the view dangling.
void append_quoted(std::string_view s, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t i = 0, run = 0;
  while (i < n) {
    const unsigned char b = p[i];
    // Plain ASCII joins the run undecoded. What gets past this test is a control, 0x7F, a quote, a
    // backslash or a byte of 0x80 and up.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    Sequence seq = sequence_at(p, n, i);
    // The length test keeps the quote and backslash out of this branch: they are printable, and
    // would otherwise be copied without their escape.
    if (seq.length > 1 && is_printable(code_point(p + i, seq.length))) {
      i += seq.length;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (seq.length == 0) {
      out.append(kReplacement);
      i = seq.error.length == 0 ? n : i + seq.error.length;
    } else {
      char32_t c = code_point(p + i, seq.length);
      switch (c) {
        case '\t': out.append("\\t"); break;
        case '\r': out.append("\\r"); break;
        case '\n': out.append("\\n"); break;
        case '\\': out.append("\\\\"); break;
        case '"': out.append("\\\""); break;
        case 0: out.append("\\0"); break;
        default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c)); break;
      }
      i += seq.length;
    }
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(s, out);
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; fixed
  // notation would instead write out every digit of a large value's exact
  // binary expansion (1e300 as 10000000000000000525...).
  char buf[64];
  // With no precision given, to_chars picks the fewest digits that round-trip, at most 17, so
  // sign, point and exponent fit the buffer with room to spare.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc()) internal_fault("float digits did not fit their buffer");
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  // The sign goes straight to the output so that only digits are gathered below. Negative zero
  // arrives as -0e+00 and ends as -0.0.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string digits;
  // Dropping the point leaves bare digits whose position the exponent alone decides: 1.2345e+02
  // gives 12345 and exponent 2.
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a minus but not a plus, so the plus is stepped over; otherwise the exponent
  // would stay 0.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
  // The value is d1.d2d3... * 10^exponent.
  if (exponent < 0) {
    // 1.5e-03 has exponent -3, so two zeros go between the point and 15, giving 0.0015.
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return out;
  }
  // The count of digits before the point. 1.2345e+02 has 3 and splits into 123.45; 1e+16 has 17,
  // so its single digit is padded with 16 zeros and gets ".0".
  auto int_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    out.append(digits);
    out.append(int_digits - digits.size(), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, int_digits);
    out.push_back('.');
    out.append(digits, int_digits);
  }
  return out;
}

std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }

namespace {

// Works for any type with kind() and the as_ accessors used here. Containers are named without a
// look at their contents, so the text costs the same for any size.
template <class V>
std::string describe_value(const V& v) {
  switch (v.kind()) {
    case Kind::Unit: return "unit value";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64: return describe_unsigned(v.as_unsigned());
    case Kind::I8:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64: return describe_signed(v.as_signed());
    // A Node holds an F32 widened to double, so the digits are those of the double: 0.1f reads
    // 0.10000000149011612.
    case Kind::F32:
    case Kind::F64: return fmt::format("floating point `{}`", float_text(v.as_f64()));
    case Kind::String: {
      std::string out = "string ";
      append_quoted(v.as_string(), out);
      return out;
    }
    case Kind::Bytes: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: return "newtype struct";
  }
  internal_fault("MessagePack value of no kind");
}

}  // namespace

std::string describe(const Node& node) { return describe_value(node); }
std::string describe(const Item& item) { return describe_value(item); }

// The tests lean on their order, each upper bound relying on the ones before it. 0x93 gives
// FixArray(3), 0xa3 gives FixStr(3) and 0xe0, read as signed, gives FixNeg(-32).
std::string marker_name(std::uint8_t m) {
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
  if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
  if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<std::int8_t>(m));
  // One name per marker from 0xc0 to 0xdf, in marker order; the tests above leave no other value.
  // 0xd9 is entry 25, Str8, and a name added or dropped would shift all that follow.
  static constexpr const char* kNames[] = {
      "Null",  "Reserved", "False",   "True",    "Bin8",    "Bin16",    "Bin32", "Ext8",
      "Ext16", "Ext32",    "F32",     "F64",     "U8",      "U16",      "U32",   "U64",
      "I8",    "I16",      "I32",     "I64",     "FixExt1", "FixExt2",  "FixExt4", "FixExt8",
      "FixExt16", "Str8",  "Str16",   "Str32",   "Array16", "Array32",  "Map16", "Map32",
  };
  return kNames[m - 0xc0];
}

std::string array_length_mismatch(std::size_t fields) {
  return fmt::format("array had incorrect length, expected {}", fields);
}

std::string wrong_marker(std::uint8_t marker) { return "wrong msgpack marker " + marker_name(marker); }

// Runs the check again to find where the bytes go wrong. Valid bytes, the empty string among them,
// are an internal fault.
std::string invalid_utf8_string(std::string_view bytes) {
  auto e = check_utf8(bytes);
  if (!e) internal_fault("a valid UTF-8 string reported as invalid");
  return "string found to be invalid utf8: " + utf8_error_text(*e);
}

// Only a count of 1 takes the singular, so 0 reads "with 0 elements".
std::string with_elements(std::string_view description, std::size_t fields) {
  return fmt::format("{} with {} element{}", description, fields, fields == 1 ? "" : "s");
}

std::string elements_in_sequence(std::size_t fields) {
  return fmt::format("{} element{} in sequence", fields, fields == 1 ? "" : "s");
}

}  // namespace quivel_core::msgpack
