#pragma once

// The texts that syntax-tree decode errors are built from: what was found
// (for a buffered node or a value met in direct reading), the templates
// around it, the names of markers, lists of names and the UTF-8 checks.
// Users see these messages, so every text here is fixed byte for byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/decode_messages.h"
#include "core/msgpack/cursor.h"
#include "core/msgpack/node.h"

namespace quivel_core::msgpack {

// What was found: "unit value", "boolean `true`", "integer `-5`",
// "floating point `1.5`", "string \"a\"", "byte array", "sequence", "map",
// "newtype struct". An item of an array or map needs only its marker.
std::string describe(const Node& node);
std::string describe(const Item& item);
std::string describe_unsigned(std::uint64_t v);  // integer `5`
std::string describe_signed(std::int64_t v);     // integer `-5`

// `s` as a quoted literal: double quotes; \t \r \n \\ \" \0; any other
// character that is not printable as \u{hex}, lower-case hex without
// leading zeros. Invalid UTF-8 in `s` shows as U+FFFD.
std::string quote(std::string_view s);
void append_quoted(std::string_view s, std::string& out);
// Printable: not a control, format, line or paragraph separator, private
// use or surrogate character, nor a space other than U+0020.
bool is_printable(char32_t c);

// Plain decimal with the fewest significant digits that read back to the
// same double, padded with zeros to the decimal point and ".0" added when
// there is no decimal point: 1.0, 1.5, 0.1; 1e300 as 1 and 300 zeros;
// 5e-324 written out in full; inf, -inf, NaN.
std::string float_text(double v);

// The marker's name in "wrong msgpack marker {}": FixStr(3), Str8,
// FixArray(2), Map16, FixExt4, Ext32, ...; numeric markers are named too
// (FixPos(5), FixNeg(-1), Null, True, U8, I64, F32, ...), and 0xc1 is Reserved.
std::string marker_name(std::uint8_t marker);

// Message templates: `found` is a describe() text, `expected` an
// expected-description. The ones the JSON reader shares live in core.
using quivel_core::duplicate_field;
using quivel_core::invalid_length;
using quivel_core::invalid_type;
using quivel_core::invalid_value;
using quivel_core::missing_field;
using quivel_core::name_list;
using quivel_core::unknown_field;
using quivel_core::unknown_variant;
std::string array_length_mismatch(std::size_t fields);  // array had incorrect length, expected 2
std::string wrong_marker(std::uint8_t marker);
std::string invalid_utf8_string(std::string_view bytes);  // string found to be invalid utf8: ...; `bytes` must be invalid

// Expected-descriptions with a count: "struct Span with 2 elements" /
// "... with 1 element"; "2 elements in sequence" / "1 element in sequence".
std::string with_elements(std::string_view description, std::size_t fields);
std::string elements_in_sequence(std::size_t fields);

// UTF-8 validation. Scanning from the start, the first sequence that is
// not well-formed is either invalid (`length` bytes, 1 to 3, at `index`;
// a lead byte that starts nothing counts 1, a wrong second byte 1, a wrong
// third 2, a wrong fourth 3) or incomplete (the bytes end inside it).
struct Utf8Error {
  std::size_t index = 0;
  std::size_t length = 0;  // 0: incomplete
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

bool is_utf8(std::string_view s);
std::optional<Utf8Error> check_utf8(std::string_view s);
// "invalid utf-8 sequence of 1 bytes from index 3" /
// "incomplete utf-8 byte sequence from index 3"
std::string utf8_error_text(const Utf8Error& e);
// `s` with each invalid sequence (as check_utf8 measures it) and an
// incomplete tail replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace quivel_core::msgpack
