/*
 * Turns rows of SqlValue into bytes and back, and checks values against declared types. A row is a
 * little-endian u16 column count, a null bitmap, then a one-byte kind tag and a payload for the
 * columns that are not NULL. Encoding first tries one sized write for common kinds and falls back
 * to appending; decoding first tries plain readers that just refuse, and falls back to
 * decode_value_depth, which names the failure. The fast and general paths must agree on the bytes.
 * Nested values put a u32 length before their tag and recurse with a depth count.
 */
#include "sql/storage/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/binary_record.h"
#include "core/internal_fault.h"
#include "core/try.h"
#include "core/variant_util.h"

namespace quivel_sql {

using quivel_core::internal_fault;
using quivel_core::Overloaded;

namespace {

// Writes `v` little-endian at `at`; the place after it.
template <class U>
char* write_le(char* at, U v) {
  // Stored numbers are little-endian on any host, so a big-endian one swaps before copying; 258 as
  // a u16 is stored as 02 01.
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(at, &v, sizeof(U));
  return at + sizeof(U);
}

template <class U>
void put_le(std::string& out, U v) {
  if constexpr (sizeof(U) <= sizeof(std::uint64_t)) {
    // One append of the whole number rather than byte by byte.
    char bytes[sizeof(U)];
    write_le(bytes, v);
    out.append(bytes, sizeof(U));
  } else {
    for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

void put_u32(std::string& out, std::uint32_t v) { put_le(out, v); }

[[noreturn]] [[gnu::cold]] void length_overflow(const char* what) {
  internal_fault(fmt::format("{} length exceeds u32::MAX (design limit for row encoding)", what));
}

// A length the row form cannot carry is a design limit, never bad input.
inline std::uint32_t checked_u32(std::size_t n, const char* what) {
  // Without this check the cast below would silently wrap, and a length of 2^32 + 3 would be
  // stored as 3.
  if (n > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] length_overflow(what);
  return static_cast<std::uint32_t>(n);
}

void put_counted_bytes(std::string& out, std::string_view bytes, const char* what) {
  put_u32(out, checked_u32(bytes.size(), what));
  out.append(bytes);
}

std::unexpected<StorageError> corrupted(std::string reason) {
  return std::unexpected(StorageError(StorageError::CorruptedData{std::move(reason)}));
}

// Bounds-checked reads of the decode input; a short input names the part
// that was cut off.
class Input {
 public:
  // The position is held by reference, so the caller's own moves with each successful read. It
  // must not lie past the end of the input, or the subtraction in take would wrap.
  Input(std::string_view in, std::size_t& pos) : in_(in), pos_(pos) {}

  // The part's name is given in two pieces, joined only for the message,
  // so a read that succeeds formats nothing.
  StorageResult<std::string_view> take(std::size_t n, std::string_view part, std::string_view suffix = {}) {
    // Comparing n with what is left, rather than pos_ + n with the size, keeps a huge n from
    // overflowing. A failed take leaves pos_ where it was.
    if (in_.size() - pos_ < n) return corrupted(fmt::format("truncated {}{}", part, suffix));
    auto s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  template <class U>
  StorageResult<U> le(std::string_view part, std::string_view suffix = {}) {
    auto s = take(sizeof(U), part, suffix);
    if (!s) return std::unexpected(s.error());
    U v = 0;
    // Building the number by shifts gives the same result on any host byte order. The cast through
    // uint8_t keeps a byte such as 0x80 from being sign-extended over the higher ones.
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<std::uint8_t>((*s)[i])) << (8 * i);
    return v;
  }

  StorageResult<std::uint32_t> u32(std::string_view part, std::string_view suffix = {}) {
    return le<std::uint32_t>(part, suffix);
  }

 private:
  std::string_view in_;
  std::size_t& pos_;
};

// A length-prefixed string whose length the decoder bounds, left in the
// input.
StorageResult<std::string_view> read_limited(Input& in, std::string_view name, std::string_view limit_name,
                                             std::string_view payload_name) {
  QUIVEL_TRY_ASSIGN(auto len, in.u32(name, " length"));
  if (len > kMaxTextBytes) return corrupted(fmt::format("{} length exceeds limit: {}", limit_name, len));
  return in.take(len, payload_name);
}

StorageResult<std::string_view> read_text(Input& in) {
  QUIVEL_TRY_ASSIGN(auto s, read_limited(in, "Text", "text", "Text payload"));
  if (!quivel_core::is_valid_utf8(s)) return corrupted("invalid UTF-8 in Text");
  return s;
}

StorageResult<std::string_view> read_blob(Input& in) { return read_limited(in, "Blob", "blob", "Blob payload"); }

template <class U>
U load_le(const char* at) {
  U v;
  std::memcpy(&v, at, sizeof(U));
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// `slot` set to the alternative `V` holding `value`, in place when it holds
// one already: a Text or Blob then keeps its string's buffer.
template <class V, class T>
void assign_to(SqlValue& slot, T&& value) {
  if (auto* held = slot.get_if<V>()) {
    if constexpr (std::is_same_v<std::decay_t<T>, std::string_view>) {
      std::string& bytes = held->value;
      // A buffer that is too small goes through assign, which may reallocate. The value must not
      // point into this same string, since the other branch copies with memcpy.
      if (value.size() > bytes.capacity()) {
        bytes.assign(value);
      } else {
        // Within the buffer the string has: a plain copy, where assign
        // takes the general path of a replacement that may overlap.
        bytes.resize_and_overwrite(value.size(), [&](char* at, std::size_t n) {
          std::memcpy(at, value.data(), n);
          return n;
        });
      }
    } else {
      held->value = value;
    }
  } else if constexpr (std::is_same_v<std::decay_t<T>, std::string_view>) {
    slot = V{std::string(value)};
  } else {
    slot = V{value};
  }
}

// A row column of a common kind read over `slot` without the checked
// reader. False, with `pos` unchanged, for any other kind and for bytes
// the checks would refuse: the checked reader then reads the column again
// and names its failure.
bool decode_plain_column(std::uint8_t tag, std::string_view data, std::size_t& pos, SqlValue& slot) {
  using K = SqlValue::Kind;
  const std::size_t left = data.size() - pos;
  const char* at = data.data() + pos;
  switch (static_cast<K>(tag)) {
    case K::Integer:
      if (left < 4) return false;
      assign_to<SqlValue::Integer>(slot, static_cast<std::int32_t>(load_le<std::uint32_t>(at)));
      pos += 4;
      return true;
    case K::BigInt:
      if (left < 8) return false;
      assign_to<SqlValue::BigInt>(slot, static_cast<std::int64_t>(load_le<std::uint64_t>(at)));
      pos += 8;
      return true;
    case K::Float:
      if (left < 4) return false;
      assign_to<SqlValue::Float>(slot, std::bit_cast<float>(load_le<std::uint32_t>(at)));
      pos += 4;
      return true;
    case K::Double:
      if (left < 8) return false;
      assign_to<SqlValue::Double>(slot, std::bit_cast<double>(load_le<std::uint64_t>(at)));
      pos += 8;
      return true;
    case K::Boolean: {
      if (left < 1) return false;
      const auto b = static_cast<std::uint8_t>(*at);
      // A boolean is stored as 0 or 1; another byte is left for the checked reader to report.
      if (b > 1) return false;
      assign_to<SqlValue::Boolean>(slot, b == 1);
      pos += 1;
      return true;
    }
    case K::Text:
    case K::Blob: {
      if (left < 4) return false;
      const std::uint32_t len = load_le<std::uint32_t>(at);
      // At least 4 bytes are left here, so left - 4 cannot wrap. With 10 bytes left and a length
      // of 7, 6 < 7 refuses the column.
      if (len > kMaxTextBytes || left - 4 < len) return false;
      const std::string_view bytes(at + 4, len);
      if (tag == static_cast<std::uint8_t>(K::Text)) {
        if (!quivel_core::is_valid_utf8(bytes)) return false;
        assign_to<SqlValue::Text>(slot, bytes);
      } else {
        assign_to<SqlValue::Blob>(slot, bytes);
      }
      // The position moves after all the checks have passed, which is what lets a refusal leave it
      // unchanged.
      pos += 4 + len;
      return true;
    }
    default:
      return false;
  }
}

// Steps `pos` over a row column of a common kind without making its value,
// checking what decode_plain_column checks. False, with `pos` unchanged,
// for any other kind and for bytes the checks would refuse.
bool skip_plain_column(std::uint8_t tag, std::string_view data, std::size_t& pos) {
  using K = SqlValue::Kind;
  const std::size_t left = data.size() - pos;
  const char* at = data.data() + pos;
  std::size_t width = 0;
  switch (static_cast<K>(tag)) {
    case K::Integer:
    case K::Float:
    case K::Date: width = 4; break;
    case K::BigInt:
    case K::Double:
    case K::Timestamp:
    case K::Time: width = 8; break;
    // Three parts, months and days of 4 bytes and micros of 8, as encode_value writes them; the
    // decimal below is a 16-byte coefficient and a scale byte.
    case K::Interval: width = 16; break;
    case K::Decimal: width = 17; break;
    case K::Boolean:
      if (left < 1 || static_cast<std::uint8_t>(*at) > 1) return false;
      width = 1;
      break;
    case K::Text:
    case K::Blob: {
      if (left < 4) return false;
      const std::uint32_t len = load_le<std::uint32_t>(at);
      if (len > kMaxTextBytes || left - 4 < len) return false;
      // The bytes are validated even though no value is made, so a damaged text fails the row
      // whether or not its column was asked for.
      if (tag == static_cast<std::uint8_t>(K::Text) && !quivel_core::is_valid_utf8(std::string_view(at + 4, len))) {
        return false;
      }
      width = 4 + std::size_t{len};
      break;
    }
    default:
      return false;
  }
  if (left < width) return false;
  pos += width;
  return true;
}

StorageResult<std::uint32_t> read_count(Input& in, std::string_view name, std::string_view limit_name) {
  QUIVEL_TRY_ASSIGN(auto n, in.u32(name, " length"));
  if (n > kMaxNestedElements) return corrupted(fmt::format("{} length exceeds limit: {}", limit_name, n));
  return n;
}

// One nested value: its u32 length, then its bytes, decoded a level deeper.
StorageResult<SqlValue> read_nested(Input& in, std::string_view length_part, std::string_view part,
                                    std::uint32_t depth) {
  QUIVEL_TRY_ASSIGN(auto len, in.u32(length_part));
  QUIVEL_TRY_ASSIGN(auto slice, in.take(len, part));
  // The slice confines the inner value: it cannot read past its own length into the next sibling,
  // and decode_nested refuses bytes it leaves over.
  return decode_nested(slice, depth + 1);
}

}  // namespace

// Appends the payload without a tag, which the caller writes first. decode_value_depth reads back
// the same parts in the same order, so a layout change here needs one there and in the plain
// readers and writers. A NULL adds nothing, since its bitmap bit or nested tag already tells it.
void encode_value(const SqlValue& value, std::string& out) {
  std::visit(Overloaded{
                 [](const SqlValue::Null&) {},
                 [&](const SqlValue::Integer& v) { put_le(out, static_cast<std::uint32_t>(v.value)); },
                 [&](const SqlValue::BigInt& v) { put_le(out, static_cast<std::uint64_t>(v.value)); },
                 [&](const SqlValue::Float& v) { put_le(out, std::bit_cast<std::uint32_t>(v.value)); },
                 [&](const SqlValue::Double& v) { put_le(out, std::bit_cast<std::uint64_t>(v.value)); },
                 [&](const SqlValue::Text& v) { put_counted_bytes(out, v.value, "text"); },
                 [&](const SqlValue::Blob& v) { put_counted_bytes(out, v.value, "blob"); },
                 [&](const SqlValue::Boolean& v) { out.push_back(v.value ? 1 : 0); },
                 [&](const SqlValue::Timestamp& v) { put_le(out, static_cast<std::uint64_t>(v.micros)); },
                 [&](const SqlValue::Vector& v) {
                   put_u32(out, checked_u32(v.value.size(), "vector"));
                   for (float f : v.value) put_le(out, std::bit_cast<std::uint32_t>(f));
                 },
                 [&](const SqlValue::Date& v) { put_le(out, static_cast<std::uint32_t>(v.days)); },
                 [&](const SqlValue::Time& v) { put_le(out, static_cast<std::uint64_t>(v.micros)); },
                 [&](const SqlValue::Interval& v) {
                   put_le(out, static_cast<std::uint32_t>(v.months));
                   put_le(out, static_cast<std::uint32_t>(v.days));
                   put_le(out, static_cast<std::uint64_t>(v.micros));
                 },
                 [&](const SqlValue::Decimal& v) {
                   // This type is 16 bytes wide, so put_le takes its byte loop; the unsigned cast
                   // keeps the two's complement bits that the decoder casts back.
                   put_le(out, static_cast<unsigned __int128>(v.coefficient));
                   out.push_back(static_cast<char>(v.scale));
                 },
                 [&](const SqlValue::Json& v) { put_counted_bytes(out, v.text(), "JSON"); },
                 [&](const SqlValue::Array& v) {
                   put_u32(out, checked_u32(v.elements.size(), "array"));
                   // Elements carry their own length and tag rather than sharing one kind, so
                   // mixed or NULL elements need no bitmap.
                   for (const auto& e : v.elements) encode_nested(e, out);
                 },
                 [&](const SqlValue::Map& v) {
                   put_u32(out, checked_u32(v.entries.size(), "map"));
                   for (const auto& e : v.entries) {
                     encode_nested(e.key, out);
                     encode_nested(e.value, out);
                   }
                 },
                 [&](const SqlValue::Struct& v) {
                   put_u32(out, checked_u32(v.fields.size(), "struct"));
                   for (const auto& f : v.fields) {
                     put_counted_bytes(out, f.name, "struct field name");
                     encode_nested(f.value, out);
                   }
                 },
             },
             value.variant());
}

// Writes the u32 length, the tag and the payload. The length comes first but is known last, so the
// value is built in a scratch string, and the copying repeats at each level of nesting. An Integer
// takes 9 bytes: the length 5, the tag and 4 of payload. A NULL takes 5, with length 1 for the tag
// alone.
void encode_nested(const SqlValue& value, std::string& out) {
  std::string scratch;
  scratch.push_back(static_cast<char>(value.kind()));
  encode_value(value, scratch);
  put_counted_bytes(out, scratch, "nested value");
}

std::string RowCodec::encode(const std::vector<SqlValue>& values) {
  std::string out;
  encode_into(values, out);
  return out;
}

namespace {

// The bytes a row column takes, tag included: exact for the scalar kinds,
// a guess for the nested ones.
std::size_t column_size(const SqlValue& v) {
  using K = SqlValue::Kind;
  switch (v.kind()) {
    case K::Null: return 0;
    case K::Boolean: return 2;
    case K::Integer:
    case K::Float:
    case K::Date: return 5;
    case K::BigInt:
    case K::Double:
    case K::Timestamp:
    case K::Time: return 9;
    case K::Interval: return 17;
    case K::Decimal: return 18;
    // The 5 is the tag byte and the u32 length, so a Text "ab" takes 7 bytes.
    case K::Text: return 5 + v.get_if<SqlValue::Text>()->value.size();
    case K::Blob: return 5 + v.get_if<SqlValue::Blob>()->value.size();
    case K::Json: return 5 + v.get_if<SqlValue::Json>()->text().size();
    case K::Vector: return 5 + 4 * v.get_if<SqlValue::Vector>()->value.size();
    // A low guess costs no more than a later regrowth, since the sum is used for a reserve and not
    // as a bound.
    default: return 16;
  }
}

// A column of a common kind written without the visit of every kind;
// false, writing nothing, for the others.
bool encode_plain_column(const SqlValue& v, std::string& out) {
  using K = SqlValue::Kind;
  // The tag is already in the output when this runs, so a refusal must add nothing: encode_value
  // then continues right after the tag.
  switch (v.kind()) {
    case K::Integer: put_le(out, static_cast<std::uint32_t>(v.get_if<SqlValue::Integer>()->value)); return true;
    case K::BigInt: put_le(out, static_cast<std::uint64_t>(v.get_if<SqlValue::BigInt>()->value)); return true;
    case K::Double: put_le(out, std::bit_cast<std::uint64_t>(v.get_if<SqlValue::Double>()->value)); return true;
    case K::Text: put_counted_bytes(out, v.get_if<SqlValue::Text>()->value, "text"); return true;
    case K::Boolean: out.push_back(v.get_if<SqlValue::Boolean>()->value ? 1 : 0); return true;
    default: return false;
  }
}

// A row whose columns are all of the common kinds, written straight into
// its exact room: one size check for the row rather than one for each
// piece appended, and each column's kind read once to size it and once to
// write it. False, writing nothing, for any other row.
bool encode_plain_row(std::span<const SqlValue> values, std::size_t bitmap_len, std::string& out) {
  using K = SqlValue::Kind;
  // Sizes the whole row before the output is touched, so an uncommon kind can still be refused.
  // For (Integer 7, NULL, Text "ab") the sum is 2 + 1 + 5 + 0 + 7 = 15 bytes.
  std::size_t size = 2 + bitmap_len;
  for (const auto& v : values) {
    switch (v.kind()) {
      case K::Null: break;
      case K::Boolean: size += 2; break;
      case K::Integer: size += 5; break;
      case K::BigInt:
      case K::Double: size += 9; break;
      case K::Text: size += 5 + checked_u32(v.get_if<SqlValue::Text>()->value.size(), "text"); break;
      default: return false;
    }
  }
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + size, [&](char* buffer, std::size_t) {
    char* at = write_le(buffer + start, static_cast<std::uint16_t>(values.size()));
    char* bitmap = at;
    // The room that resize_and_overwrite adds is not zeroed, so the bitmap must be cleared before
    // bits are set in it.
    std::memset(bitmap, 0, bitmap_len);
    at += bitmap_len;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const SqlValue& v = values[i];
      const K kind = v.kind();
      if (kind == K::Null) {
        // Column i is bit i % 8 of byte i / 8, low bit first: column 9 sets bit 1 of byte 1. A
        // NULL gets no tag.
        bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | (1 << (i % 8)));
        continue;
      }
      *at++ = static_cast<char>(kind);
      const SqlValue::Variant& held = v.variant();
      switch (kind) {
        case K::Integer: at = write_le(at, static_cast<std::uint32_t>(std::get_if<SqlValue::Integer>(&held)->value)); break;
        case K::BigInt: at = write_le(at, static_cast<std::uint64_t>(std::get_if<SqlValue::BigInt>(&held)->value)); break;
        case K::Double: at = write_le(at, std::bit_cast<std::uint64_t>(std::get_if<SqlValue::Double>(&held)->value)); break;
        case K::Boolean: *at++ = std::get_if<SqlValue::Boolean>(&held)->value ? 1 : 0; break;
        case K::Text: {
          const std::string& text = std::get_if<SqlValue::Text>(&held)->value;
          at = write_le(at, static_cast<std::uint32_t>(text.size()));
          std::memcpy(at, text.data(), text.size());
          at += text.size();
          break;
        }
        // The sizing loop turned away other kinds; a kind added to that switch must be added to
        // this one too.
        default: internal_fault("a row of common kinds holds another");
      }
    }
    // The sizes above and the writes here must agree for each kind, otherwise the row would hold
    // bytes that were never written.
    if (at != buffer + start + size) internal_fault("row written short of its size");
    return start + size;
  });
  return true;
}

}  // namespace

// Appends one row to whatever the output already holds. A row of common kinds is finished by
// encode_plain_row; a row with another kind takes the general path, which starts from the same
// place because the refusal wrote nothing, and which uses the same layout.
void RowCodec::encode_into(std::span<const SqlValue> values, std::string& out) {
  const std::size_t n = values.size();
  // The count is stored as a u16; a larger one would wrap and give a row that reads back with the
  // wrong columns.
  if (n > kMaxRowColumns) internal_fault("row column count exceeds u16::MAX (design limit)");
  // Rounds up to whole bytes: 8 columns need 1, 9 need 2, and an empty row needs none.
  const std::size_t bitmap_len = (n + 7) / 8;
  if (encode_plain_row(values, bitmap_len, out)) return;
  // Only a fresh buffer: reserving on every append would defeat the
  // string's own geometric growth.
  if (out.empty()) {
    std::size_t size = 2 + bitmap_len;
    for (const auto& v : values) size += column_size(v);
    out.reserve(size);
  }
  put_le(out, static_cast<std::uint16_t>(n));
  const std::size_t bitmap_at = out.size();
  out.append(bitmap_len, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i].is_null()) out[bitmap_at + i / 8] = static_cast<char>(out[bitmap_at + i / 8] | (1 << (i % 8)));
  }
  for (const auto& v : values) {
    // NULL columns leave nothing here, not even a tag, so a decoder must consult the bitmap before
    // it reads one.
    if (v.is_null()) continue;
    out.push_back(static_cast<char>(v.kind()));
    if (!encode_plain_column(v, out)) encode_value(v, out);
  }
}

StorageResult<std::vector<SqlValue>> RowCodec::decode(std::string_view data) {
  std::vector<SqlValue> values;
  auto decoded = decode_into(data, values);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  return values;
}

namespace {

// A slot set NULL; one that is NULL already, as most are from row to row
// of a scan, is left alone rather than assigned a fresh NULL.
inline void clear(SqlValue& slot) {
  if (!slot.is_null()) slot = SqlValue();
}

// The columns are decoded over the values already in `values`, position by
// position, and the vector is cut to the columns decoded when a column
// fails. A column `read` marks false is stepped over and set NULL; one
// past its end is decoded.
StorageResult<void> decode_row(std::string_view data, const std::vector<bool>& read, std::vector<SqlValue>& values) {
  if (data.size() < 2) {
    values.clear();
    return corrupted("missing column count");
  }
  // The casts to uint8_t matter where char is signed: a count of 200 has the low byte 0xC8, which
  // would otherwise turn negative.
  const std::size_t n = static_cast<std::uint8_t>(data[0]) | (static_cast<std::size_t>(static_cast<std::uint8_t>(data[1])) << 8);
  const std::size_t bitmap_len = (n + 7) / 8;
  if (data.size() < 2 + bitmap_len) {
    values.clear();
    return corrupted("missing null bitmap");
  }
  const auto* bitmap = reinterpret_cast<const unsigned char*>(data.data() + 2);
  std::size_t pos = 2 + bitmap_len;
  // Keeps the values of an earlier row in place for reuse, and adds NULL slots if this row is
  // wider.
  values.resize(n);
  SqlValue* const slots = values.data();
  // Columns from this position on are wanted by default: three flags over a five-column row leave
  // columns 3 and 4 decoded.
  const std::size_t masked = std::min(n, read.size());
  unsigned nulls = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The bitmap is read a byte at a time, shifted down as its columns pass.
    if (i % 8 == 0) nulls = bitmap[i / 8];
    const bool is_null = nulls & 1;
    nulls >>= 1;
    if (is_null) {
      clear(slots[i]);
      continue;
    }
    if (pos >= data.size()) {
      // Cuts off the failing column and those after it, which may still hold the values of an
      // earlier row.
      values.resize(i);
      return corrupted("missing type tag");
    }
    const auto tag = static_cast<std::uint8_t>(data[pos++]);
    const bool wanted = i >= masked || read[i];
    // When the skip refuses, control goes on to the checked reader, so a kind the skip does not
    // know is still stepped over and damaged bytes still give an error.
    if (!wanted && skip_plain_column(tag, data, pos)) {
      clear(slots[i]);
      continue;
    }
    // A common kind is read over the value already there, reusing its
    // buffers; any other, or bytes the plain reader refuses, by the
    // checked reader.
    if (wanted && decode_plain_column(tag, data, pos, slots[i])) continue;
    auto decoded = decode_value_depth(tag, data, pos, 0);
    if (!decoded) {
      values.resize(i);
      return std::unexpected(std::move(decoded).error());
    }
    // An unwanted column of an uncommon kind is decoded in full just to find its end, then
    // dropped.
    slots[i] = wanted ? std::move(*decoded) : SqlValue();
  }
  // The columns must use up the row exactly. On this error the vector keeps all n columns.
  if (pos != data.size()) return corrupted("trailing bytes after decoding row");
  return {};
}

}  // namespace

StorageResult<void> RowCodec::decode_into(std::string_view data, std::vector<SqlValue>& values) {
  // The empty mask makes masked 0 in decode_row, so all columns are wanted.
  static const std::vector<bool> kEveryColumn;
  return decode_row(data, kEveryColumn, values);
}

// A true flag at i asks for column i. Unwanted columns still occupy their slots as NULL, so
// positions stay those of the stored row.
StorageResult<void> RowCodec::decode_columns_into(std::string_view data, const std::vector<bool>& read,
                                                  std::vector<SqlValue>& values) {
  return decode_row(data, read, values);
}

// Fills the output with kinds and payload views of the wanted columns, building no values. The
// wanted positions must be strictly ascending: the walk matches them one after another, so a
// repeated or out-of-order one would not be matched. The pointers lead into the row's bytes and
// last as long as those do. False means the row has to be read another way, and the output may
// then be partly filled.
bool RowCodec::stored_columns(std::string_view data, std::span<const std::uint32_t> wanted,
                              std::span<StoredColumn> out) {
  using K = SqlValue::Kind;
  if (data.size() < 2 || wanted.size() > out.size()) return false;
  const std::size_t n = static_cast<std::uint8_t>(data[0]) | (static_cast<std::size_t>(static_cast<std::uint8_t>(data[1])) << 8);
  const std::size_t bitmap_len = (n + 7) / 8;
  if (data.size() < 2 + bitmap_len) return false;
  if (!wanted.empty() && wanted.back() >= n) return false;
  const auto* bitmap = reinterpret_cast<const unsigned char*>(data.data() + 2);
  std::size_t pos = 2 + bitmap_len;
  std::size_t next = 0;  // the next place of `wanted`
  unsigned nulls = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 8 == 0) nulls = bitmap[i / 8];
    const bool is_null = nulls & 1;
    nulls >>= 1;
    const bool is_wanted = next < wanted.size() && wanted[next] == i;
    if (is_null) {
      // A NULL is reported with a null pointer and length 0; its kind tells it apart from an empty
      // Text.
      if (is_wanted) out[next++] = StoredColumn{K::Null, nullptr, 0};
      continue;
    }
    if (pos >= data.size()) return false;
    const auto tag = static_cast<std::uint8_t>(data[pos++]);
    // A kind outside this list refuses the whole row, even in a column that is not wanted.
    // skip_plain_column accepts more kinds, such as Date, so this test has to come before it.
    switch (static_cast<K>(tag)) {
      case K::Integer:
      case K::BigInt:
      case K::Float:
      case K::Double:
      case K::Boolean:
      case K::Text:
      case K::Blob: break;
      default: return false;
    }
    const std::size_t at = pos;
    if (!skip_plain_column(tag, data, pos)) return false;
    if (is_wanted) {
      // A text's or blob's payload is its bytes, after their length.
      const std::size_t skip = tag == static_cast<std::uint8_t>(K::Text) || tag == static_cast<std::uint8_t>(K::Blob) ? 4 : 0;
      // For a Text "ab", pos - at is 6, the length prefix and 2 bytes, and taking off the prefix
      // leaves 2. Numbers are handed out as their stored little-endian bytes, with no alignment
      // promised.
      out[next++] = StoredColumn{static_cast<K>(tag), data.data() + at + skip, pos - at - skip};
    }
  }
  return pos == data.size();
}

// The slice is one tag and its payload, and must be used up. An empty slice is an error, since
// even a NULL has its tag.
StorageResult<SqlValue> decode_nested(std::string_view slice, std::uint32_t depth) {
  if (slice.empty()) return corrupted("missing nested type tag");
  std::size_t pos = 1;
  auto v = decode_value_depth(static_cast<std::uint8_t>(slice[0]), slice, pos, depth);
  if (!v) return v;
  if (pos != slice.size()) return corrupted("trailing nested value bytes");
  return v;
}

// The checked reader for all kinds. The position comes in just after the tag and, on success, goes
// out just after the payload; an error may leave it partway into the value. Arrays, maps and
// structs come back here through read_nested and decode_nested, one depth higher per level.
StorageResult<SqlValue> decode_value_depth(std::uint8_t tag, std::string_view data, std::size_t& pos,
                                           std::uint32_t depth) {
  // Bounds the recursion, so that deeply nested input ends in an error rather than exhausting the
  // stack.
  if (depth > kMaxNestingDepth) return corrupted(fmt::format("nested value exceeds depth {}", kMaxNestingDepth));
  // Unknown tags are refused before the cast to Kind, which lets the switch do without a default.
  if (tag >= SqlValue::kVariantCount) return corrupted(fmt::format("unknown type tag: 0x{:02x}", tag));
  Input in(data, pos);
  switch (static_cast<SqlValue::Kind>(tag)) {
    case SqlValue::Kind::Null:
      return SqlValue();
    case SqlValue::Kind::Integer: {
      QUIVEL_TRY_ASSIGN(auto v, in.le<std::uint32_t>("Integer value"));
      return SqlValue::integer(static_cast<std::int32_t>(v));
    }
    case SqlValue::Kind::BigInt: {
      QUIVEL_TRY_ASSIGN(auto v, in.le<std::uint64_t>("BigInt value"));
      return SqlValue::bigint(static_cast<std::int64_t>(v));
    }
    case SqlValue::Kind::Float: {
      QUIVEL_TRY_ASSIGN(auto v, in.le<std::uint32_t>("Float value"));
      return SqlValue::float32(std::bit_cast<float>(v));
    }
    case SqlValue::Kind::Double: {
      QUIVEL_TRY_ASSIGN(auto v, in.le<std::uint64_t>("Double value"));
      return SqlValue::float64(std::bit_cast<double>(v));
    }
    case SqlValue::Kind::Text: {
      QUIVEL_TRY_ASSIGN(auto s, read_text(in));
      return SqlValue::text(std::string(s));
    }
    case SqlValue::Kind::Blob: {
      QUIVEL_TRY_ASSIGN(auto s, read_blob(in));
      return SqlValue::blob(std::string(s));
    }
    case SqlValue::Kind::Boolean: {
      QUIVEL_TRY_ASSIGN(auto b, in.le<std::uint8_t>("Boolean"));
      if (b > 1) return corrupted(fmt::format("invalid boolean value: {}", b));
      return SqlValue::boolean(b == 1);
    }
    case SqlValue::Kind::Timestamp: {
      QUIVEL_TRY_ASSIGN(auto v, in.le<std::uint64_t>("Timestamp value"));
      return SqlValue::Timestamp{static_cast<std::int64_t>(v)};
    }
    case SqlValue::Kind::Vector: {
      QUIVEL_TRY_ASSIGN(auto n, in.u32("Vector length"));
      if (n > kMaxVectorElements) return corrupted(fmt::format("vector length exceeds limit: {}", n));
      // The product is formed as size_t so that it cannot wrap at 32 bits, and take proves the
      // payload is there before the vector is allocated.
      QUIVEL_TRY_ASSIGN(auto bytes, in.take(std::size_t{4} * n, "Vector payload"));
      std::vector<float> elems(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, bytes.data() + 4 * i, 4);
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        elems[i] = std::bit_cast<float>(bits);
      }
      return SqlValue::Vector{std::move(elems)};
    }
    case SqlValue::Kind::Date: {
      QUIVEL_TRY_ASSIGN(auto v, in.le<std::uint32_t>("Date value"));
      return SqlValue::Date{static_cast<std::int32_t>(v)};
    }
    case SqlValue::Kind::Time: {
      QUIVEL_TRY_ASSIGN(auto v, in.le<std::uint64_t>("Time value"));
      return SqlValue::Time{static_cast<std::int64_t>(v)};
    }
    case SqlValue::Kind::Interval: {
      QUIVEL_TRY_ASSIGN(auto months, in.le<std::uint32_t>("Interval months"));
      QUIVEL_TRY_ASSIGN(auto days, in.le<std::uint32_t>("Interval days"));
      QUIVEL_TRY_ASSIGN(auto micros, in.le<std::uint64_t>("Interval micros"));
      return IntervalValue{static_cast<std::int32_t>(months), static_cast<std::int32_t>(days),
                           static_cast<std::int64_t>(micros)};
    }
    case SqlValue::Kind::Decimal: {
      QUIVEL_TRY_ASSIGN(auto coef, in.le<unsigned __int128>("Decimal coefficient"));
      QUIVEL_TRY_ASSIGN(auto scale, in.le<std::uint8_t>("Decimal scale"));
      // The cast to Int128 restores the sign: sixteen FF bytes give a coefficient of -1.
      return DecimalValue{static_cast<Int128>(coef), scale};
    }
    case SqlValue::Kind::Json: {
      QUIVEL_TRY_ASSIGN(auto s, read_limited(in, "JSON", "JSON", "JSON payload"));
      if (!quivel_core::is_valid_utf8(s)) return corrupted("invalid UTF-8 in JSON");
      // The stored text is parsed again on each read, so a row holding a document that does not
      // parse fails to decode.
      auto json = JsonValue::parse(s);
      if (!json) return corrupted("invalid JSON payload");
      return std::move(*json);
    }
    case SqlValue::Kind::Array: {
      QUIVEL_TRY_ASSIGN(auto n, read_count(in, "Array", "array"));
      std::vector<SqlValue> elems;
      elems.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        QUIVEL_TRY_ASSIGN(auto e, read_nested(in, "nested value length", "nested value", depth));
        elems.push_back(std::move(e));
      }
      return SqlValue::array(std::move(elems));
    }
    case SqlValue::Kind::Map: {
      QUIVEL_TRY_ASSIGN(auto n, read_count(in, "Map", "map"));
      std::vector<MapEntry> entries;
      entries.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        QUIVEL_TRY_ASSIGN(auto key, read_nested(in, "map key length", "map key", depth));
        QUIVEL_TRY_ASSIGN(auto value, read_nested(in, "map value length", "map value", depth));
        entries.push_back(MapEntry{std::move(key), std::move(value)});
      }
      return SqlValue::map(std::move(entries));
    }
    case SqlValue::Kind::Struct: {
      QUIVEL_TRY_ASSIGN(auto n, read_count(in, "Struct", "struct"));
      std::vector<StructField> fields;
      fields.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        QUIVEL_TRY_ASSIGN(auto name_len, in.u32("struct field name length"));
        QUIVEL_TRY_ASSIGN(auto name, in.take(name_len, "struct field name"));
        if (!quivel_core::is_valid_utf8(name)) return corrupted("invalid UTF-8 in struct field name");
        QUIVEL_TRY_ASSIGN(auto value, read_nested(in, "struct field length", "struct field", depth));
        fields.push_back(StructField{std::string(name), std::move(value)});
      }
      return SqlValue::structure(std::move(fields));
    }
  }
  internal_fault("row codec: tag out of range after the check");
}

namespace {

std::unexpected<StorageError> mismatch(std::string expected, std::string got) {
  return std::unexpected(StorageError(StorageError::TypeMismatch{std::move(expected), std::move(got)}));
}

}  // namespace

// Takes the value over and hands it back, possibly altered, or reports the declared type against
// the actual one. It does not convert between kinds; what can change is a decimal's scale, also
// inside arrays, maps and structs, whose parts are checked recursively.
StorageResult<SqlValue> ensure_type(SqlValue value, const ResolvedType& type) {
  using K = SqlValue::Kind;
  const K kind = value.kind();
  switch (kind) {
    case K::Null:
      // NULL fits any declared type, also as an array element, map value or struct field. Whether
      // a column may be NULL is not decided here.
      return value;
    case K::Vector:
      if (const auto* t = type.get_if<ResolvedType::Vector>()) {
        const std::size_t dim = value.get_if<SqlValue::Vector>()->value.size();
        if (dim == t->dimension) return value;
        return mismatch(fmt::format("Vector(dim={})", t->dimension), fmt::format("Vector(dim={})", dim));
      }
      break;
    case K::Decimal:
      if (const auto* t = type.get_if<ResolvedType::Decimal>()) {
        // Rescaling comes before the precision test because a larger scale adds digits: 123.4 in a
        // Decimal(4,2) becomes 123.40, five digits, and is refused, while 1.5 is returned as 1.50.
        auto rescaled = value.get_if<SqlValue::Decimal>()->rescale(t->scale);
        const std::string declared = fmt::format("Decimal({},{})", t->precision, t->scale);
        if (!rescaled) return mismatch(declared, "Decimal overflow");
        if (!rescaled->fits_precision(t->precision)) return mismatch(declared, rescaled->to_string());
        return SqlValue(*rescaled);
      }
      break;
    case K::Array:
      if (const auto* t = type.get_if<ResolvedType::Array>()) {
        for (auto& e : value.get_if<SqlValue::Array>()->elements) {
          auto r = ensure_type(std::move(e), *t->element);
          if (!r) return r;
          e = std::move(*r);
        }
        return value;
      }
      break;
    case K::Map:
      if (const auto* t = type.get_if<ResolvedType::Map>()) {
        for (auto& e : value.get_if<SqlValue::Map>()->entries) {
          // Needed ahead of ensure_type, which would let a NULL key through.
          if (e.key.is_null()) return mismatch("non-NULL map key", "Null");
          auto k = ensure_type(std::move(e.key), *t->key);
          if (!k) return k;
          e.key = std::move(*k);
          auto v = ensure_type(std::move(e.value), *t->value);
          if (!v) return v;
          e.value = std::move(*v);
        }
        return value;
      }
      break;
    case K::Struct:
      if (const auto* t = type.get_if<ResolvedType::Struct>()) {
        auto& fields = value.get_if<SqlValue::Struct>()->fields;
        // The counts must be compared first, since the loop indexes both lists by i.
        if (fields.size() != t->fields.size()) return mismatch("Struct", "Struct");
        for (std::size_t i = 0; i < fields.size(); ++i) {
          const auto& [name, field_type] = t->fields[i];
          // Fields match by position and exact name, so (a, b) does not fit a declared (b, a) even
          // when the types agree.
          if (fields[i].name != name) return mismatch(name, fields[i].name);
          auto v = ensure_type(std::move(fields[i].value), field_type);
          if (!v) return v;
          fields[i].value = std::move(*v);
        }
        return value;
      }
      break;
    default:
      // Every scalar variant is accepted by the declared type of its own name.
      if (type.type_name() == value.type_name()) return value;
      break;
  }
  return mismatch(std::string(type.type_name()), std::string(value.type_name()));
}

}  // namespace quivel_sql
