/*
 * Turns a MessagePack marker and the bytes behind it into an Item, and gives Cursor its checked
 * positioning and raw reads. read_item() finds the form through form_of(), then a switch picks a
 * lambda that reads the number or length, takes the payload and sets the kind. The lambdas share
 * the local position and the last field read, so their steps depend on order. Payloads are views
 * of the input, which must outlive the Item; to_node() makes owning copies. An array or map yields
 * just its count, and the caller reads on from there.
 */
#include "core/msgpack/cursor.h"

#include <fmt/format.h>

#include <array>
#include <bit>

#include "core/internal_fault.h"
#include "core/msgpack/describe.h"
#include "core/try.h"

namespace quivel_core::msgpack {

namespace {

[[noreturn]] void wrong_kind(Kind held, const char* wanted) { item_kind_fault(held, wanted); }

// Big-endian reads at a position whose bytes the caller has checked.
std::uint64_t load_be(std::string_view b, std::size_t pos, std::size_t width) {
  std::uint64_t v = 0;
  // The cast to an unsigned byte matters where char is signed: 0x80 would otherwise widen to a
  // negative value and set all the higher bits of v. Bytes 01 2c give 1, then (1 << 8) | 0x2c =
  // 300.
  for (std::size_t k = 0; k < width; ++k) v = (v << 8) | static_cast<std::uint8_t>(b[pos + k]);
  return v;
}

// The form of every marker by one look-up; 0xff stands for the reserved 0xc1.
constexpr std::uint8_t kReserved = 0xff;

// The tests run upwards, so each needs just its upper bound. With 0xe0 and above taken out too,
// what is left is 0xc0 to 0xdf, which indexes the table: 0xcd is entry 13, Uint16.
constexpr std::uint8_t form_code(std::uint8_t m) {
  if (m <= 0x7f) return static_cast<std::uint8_t>(Form::PositiveFixint);
  if (m <= 0x8f) return static_cast<std::uint8_t>(Form::FixMap);
  if (m <= 0x9f) return static_cast<std::uint8_t>(Form::FixArray);
  if (m <= 0xbf) return static_cast<std::uint8_t>(Form::FixStr);
  if (m >= 0xe0) return static_cast<std::uint8_t>(Form::NegativeFixint);
  constexpr Form kFrom0xc0[] = {
      Form::Nil,      Form::Nil /* 0xc1 */, Form::False,   Form::True,    Form::Bin8,     Form::Bin16,
      Form::Bin32,    Form::Ext8,           Form::Ext16,   Form::Ext32,   Form::Float32,  Form::Float64,
      Form::Uint8,    Form::Uint16,         Form::Uint32,  Form::Uint64,  Form::Int8,     Form::Int16,
      Form::Int32,    Form::Int64,          Form::FixExt1, Form::FixExt2, Form::FixExt4,  Form::FixExt8,
      Form::FixExt16, Form::Str8,           Form::Str16,   Form::Str32,   Form::Array16,  Form::Array32,
      Form::Map16,    Form::Map32};
  // The table holds a filler at this index to keep later entries aligned, so this test must come
  // before the look-up or 0xc1 would pass as Nil.
  if (m == 0xc1) return kReserved;
  return static_cast<std::uint8_t>(kFrom0xc0[m - 0xc0]);
}

// Built at compile time. The counter is an int because an 8-bit one would wrap at 255 and never
// end the loop.
constexpr auto kForms = [] {
  std::array<std::uint8_t, 256> forms{};
  for (int m = 0; m < 256; ++m) forms[m] = form_code(static_cast<std::uint8_t>(m));
  return forms;
}();

}  // namespace

std::optional<Form> form_of(std::uint8_t m) {
  const std::uint8_t code = kForms[m];
  if (code == kReserved) return std::nullopt;
  return static_cast<Form>(code);
}

void item_kind_fault(Kind held, const char* wanted) {
  internal_fault(fmt::format("MessagePack item of kind {} is not {}", kind_name(held), wanted));
}

// Works on the copy p and writes pos back once the item is complete, so an early return needs no
// undoing.
Result<Item> read_item(std::string_view bytes, std::size_t& pos, bool check_utf8) {
  const std::size_t n = bytes.size();
  std::size_t p = pos;
  if (p >= n) return std::unexpected(Error::Truncated);
  const auto m = static_cast<std::uint8_t>(bytes[p++]);
  auto form = form_of(m);
  if (!form) return std::unexpected(Error::ReservedMarker);

  Item it;
  it.marker_ = m;
  it.form_ = *form;
  // Reads a big-endian field of `width` bytes; false when the bytes end first.
  std::uint64_t field = 0;
  auto take = [&](std::size_t width) {
    // p never passes n, so n - p cannot wrap, whereas p + width could for a huge width. A failed
    // take leaves p and field as they were.
    if (n - p < width) return false;
    field = load_be(bytes, p, width);
    p += width;
    return true;
  };
  auto fail = [] { return std::unexpected(Error::Truncated); };
  // A payload of `len` bytes at p.
  auto payload = [&](std::uint64_t len) {
    if (n - p < len) return false;
    // The cast loses nothing: every length comes from the marker or from a field of at most 4
    // bytes.
    it.length_ = static_cast<std::uint32_t>(len);
    it.data_ = bytes.substr(p, static_cast<std::size_t>(len));
    p += static_cast<std::size_t>(len);
    return true;
  };
  auto unsigned_of = [&](Kind k, std::size_t width) {
    if (!take(width)) return false;
    it.kind_ = k;
    it.scalar_.u = field;
    return true;
  };
  auto signed_of = [&](Kind k, std::size_t width) {
    if (!take(width)) return false;
    it.kind_ = k;
    // Sign-extend from the field's width.
    unsigned shift = static_cast<unsigned>(64 - 8 * width);
    // Moves the field's sign bit to bit 63, then shifts back arithmetically. An Int8 byte 0xfe has
    // shift 56 and comes out as -2; for Int64 the shift is 0.
    it.scalar_.i = static_cast<std::int64_t>(field << shift) >> shift;
    return true;
  };
  auto str_of = [&](std::size_t width) {
    if (width > 0 && !take(width)) return false;
    // A fixstr carries its length in the marker's low five bits: 0xa3 means 3 bytes.
    if (!payload(width > 0 ? field : (m & 0x1f))) return false;
    // Invalid UTF-8 is not an error; the item becomes Bytes while form_ still says str, which is
    // what bytes_from_str() reports.
    it.kind_ = !check_utf8 || is_utf8(it.data_) ? Kind::String : Kind::Bytes;
    return true;
  };
  auto bin_of = [&](std::size_t width) {
    if (!take(width) || !payload(field)) return false;
    it.kind_ = Kind::Bytes;
    return true;
  };
  // The count is not checked against the bytes left: a declared 1000 elements with none behind
  // them succeeds here, and the shortage shows when they are read. For a map the count is of
  // pairs, so twice as many values follow.
  auto container_of = [&](Kind k, std::size_t width, std::uint32_t fixed) {
    if (width > 0 && !take(width)) return false;
    it.kind_ = k;
    it.length_ = width > 0 ? static_cast<std::uint32_t>(field) : fixed;
    return true;
  };
  // `len_width` 0: a fixext of `fixed_len` data bytes.
  auto ext_of = [&](std::size_t len_width, std::uint64_t fixed_len) {
    // The length is copied out of field because reading the type byte below overwrites it. The
    // type sits between the length and the data and is not counted in the length.
    std::uint64_t len = fixed_len;
    if (len_width > 0) {
      if (!take(len_width)) return false;
      len = field;
    }
    if (!take(1)) return false;
    it.ext_type_ = static_cast<std::int8_t>(static_cast<std::uint8_t>(field));
    if (!payload(len)) return false;
    it.kind_ = Kind::Ext;
    return true;
  };

  bool ok = true;
  switch (*form) {
    case Form::Nil: it.kind_ = Kind::Unit; break;
    case Form::False:
    case Form::True:
      it.kind_ = Kind::Bool;
      it.scalar_.b = *form == Form::True;
      break;
    case Form::PositiveFixint:
      it.kind_ = Kind::U8;
      it.scalar_.u = m;
      break;
    case Form::NegativeFixint:
      it.kind_ = Kind::I8;
      // The marker itself is the two's complement value: 0xe0 is -32 and 0xff is -1.
      it.scalar_.i = static_cast<std::int8_t>(m);
      break;
    case Form::Uint8: ok = unsigned_of(Kind::U8, 1); break;
    case Form::Uint16: ok = unsigned_of(Kind::U16, 2); break;
    case Form::Uint32: ok = unsigned_of(Kind::U32, 4); break;
    case Form::Uint64: ok = unsigned_of(Kind::U64, 8); break;
    case Form::Int8: ok = signed_of(Kind::I8, 1); break;
    case Form::Int16: ok = signed_of(Kind::I16, 2); break;
    case Form::Int32: ok = signed_of(Kind::I32, 4); break;
    case Form::Int64: ok = signed_of(Kind::I64, 8); break;
    case Form::Float32:
      if ((ok = take(4))) {
        it.kind_ = Kind::F32;
        // Widened to double so that both float kinds share one member; to_node() narrows it again
        // by kind.
        it.scalar_.f = std::bit_cast<float>(static_cast<std::uint32_t>(field));
      }
      break;
    case Form::Float64:
      if ((ok = take(8))) {
        it.kind_ = Kind::F64;
        it.scalar_.f = std::bit_cast<double>(field);
      }
      break;
    case Form::FixStr: ok = str_of(0); break;
    case Form::Str8: ok = str_of(1); break;
    case Form::Str16: ok = str_of(2); break;
    case Form::Str32: ok = str_of(4); break;
    case Form::Bin8: ok = bin_of(1); break;
    case Form::Bin16: ok = bin_of(2); break;
    case Form::Bin32: ok = bin_of(4); break;
    case Form::FixArray: ok = container_of(Kind::Array, 0, m & 0x0f); break;
    case Form::Array16: ok = container_of(Kind::Array, 2, 0); break;
    case Form::Array32: ok = container_of(Kind::Array, 4, 0); break;
    case Form::FixMap: ok = container_of(Kind::Map, 0, m & 0x0f); break;
    case Form::Map16: ok = container_of(Kind::Map, 2, 0); break;
    case Form::Map32: ok = container_of(Kind::Map, 4, 0); break;
    case Form::FixExt1: ok = ext_of(0, 1); break;
    case Form::FixExt2: ok = ext_of(0, 2); break;
    case Form::FixExt4: ok = ext_of(0, 4); break;
    case Form::FixExt8: ok = ext_of(0, 8); break;
    case Form::FixExt16: ok = ext_of(0, 16); break;
    case Form::Ext8: ok = ext_of(1, 0); break;
    case Form::Ext16: ok = ext_of(2, 0); break;
    case Form::Ext32: ok = ext_of(4, 0); break;
  }
  // The reserved marker has already returned, so a false ok can only mean the bytes ran out.
  if (!ok) return fail();
  pos = p;
  return it;
}

double Item::as_f64() const {
  if (!is_float(kind_)) wrong_kind(kind_, "a float");
  return scalar_.f;
}

bool Item::bytes_from_str() const {
  if (kind_ != Kind::Bytes) wrong_kind(kind_, "bytes");
  return is_str(form_);
}

std::int8_t Item::ext_type() const {
  if (kind_ != Kind::Ext) wrong_kind(kind_, "ext");
  return ext_type_;
}

std::string_view Item::ext_data() const {
  if (kind_ != Kind::Ext) wrong_kind(kind_, "ext");
  return data_;
}

// Strings and payloads are copied here, so the node does not depend on the input bytes.
Node to_node(const Item& item) {
  switch (item.kind()) {
    case Kind::Unit: return Node::unit();
    case Kind::Bool: return Node::boolean(item.as_bool());
    case Kind::U8:
    case Kind::U16:
    case Kind::U32:
    case Kind::U64: return Node::unsigned_int(item.kind(), item.as_unsigned());
    case Kind::I8:
    case Kind::I16:
    case Kind::I32:
    case Kind::I64: return Node::signed_int(item.kind(), item.as_signed());
    case Kind::F32: return Node::f32(static_cast<float>(item.as_f64()));
    case Kind::F64: return Node::f64(item.as_f64());
    case Kind::String: return Node::string(std::string(item.as_string()));
    case Kind::Bytes: return Node::bytes(std::string(item.as_bytes()), item.bytes_from_str());
    case Kind::Ext: return Node::ext(item.ext_type(), std::string(item.ext_data()));
    case Kind::Array:
    case Kind::Map: break;
  }
  internal_fault("an array or map item has no node of its own; decode() buffers the whole value");
}

// A position equal to the size is valid and means at end. Keeping pos_ within the size is what
// stops remaining() from wrapping.
Cursor::Cursor(std::string_view bytes, std::size_t position) : bytes_(bytes), pos_(position) {
  if (position > bytes.size()) internal_fault(fmt::format("cursor position {} past {} bytes", position, bytes.size()));
}

void Cursor::seek(std::size_t position) {
  if (position > bytes_.size()) internal_fault(fmt::format("cursor position {} past {} bytes", position, bytes_.size()));
  pos_ = position;
}

Result<std::uint8_t> Cursor::peek_marker() const {
  if (at_end()) return std::unexpected(Error::Truncated);
  return static_cast<std::uint8_t>(bytes_[pos_]);
}

// Reports Truncated at the end of the bytes, through peek_marker(), and ReservedMarker for 0xc1.
Result<Form> Cursor::peek_form() const {
  QUIVEL_TRY_ASSIGN(std::uint8_t m, peek_marker());
  auto form = form_of(m);
  if (!form) return std::unexpected(Error::ReservedMarker);
  return *form;
}

// The raw reads look at no marker: at bytes cd 01 2c, read_u16() returns 0xcd01, not 300. When too
// few bytes remain they leave the position alone.
Result<std::uint8_t> Cursor::read_u8() {
  if (remaining() < 1) return std::unexpected(Error::Truncated);
  return static_cast<std::uint8_t>(load_be(bytes_, pos_++, 1));
}

Result<std::uint16_t> Cursor::read_u16() {
  if (remaining() < 2) return std::unexpected(Error::Truncated);
  auto v = static_cast<std::uint16_t>(load_be(bytes_, pos_, 2));
  pos_ += 2;
  return v;
}

Result<std::uint32_t> Cursor::read_u32() {
  if (remaining() < 4) return std::unexpected(Error::Truncated);
  auto v = static_cast<std::uint32_t>(load_be(bytes_, pos_, 4));
  pos_ += 4;
  return v;
}

Result<std::uint64_t> Cursor::read_u64() {
  if (remaining() < 8) return std::unexpected(Error::Truncated);
  auto v = load_be(bytes_, pos_, 8);
  pos_ += 8;
  return v;
}

// Returns a view, not a copy. Zero bytes at the end succeed with an empty view.
Result<std::string_view> Cursor::read_bytes(std::size_t n) {
  if (remaining() < n) return std::unexpected(Error::Truncated);
  auto v = bytes_.substr(pos_, n);
  pos_ += n;
  return v;
}

}  // namespace quivel_core::msgpack
