#include "parser/msgpack.h"

#include <bit>
#include <cstring>

#include "parser/fault.h"

namespace quivel_parser {

namespace {

// `value`'s low `bytes` bytes, big-endian, after `marker`.
std::size_t encode_be(char* out, std::uint8_t marker, std::uint64_t value, int bytes) {
  out[0] = static_cast<char>(marker);
  for (int i = 0; i < bytes; ++i) out[1 + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
  return static_cast<std::size_t>(1 + bytes);
}

}  // namespace

void MsgPackWriter::nil() { put("\xc0", 1); }

void MsgPackWriter::boolean(bool value) { put(value ? "\xc3" : "\xc2", 1); }

void MsgPackWriter::unsigned_integer(std::uint64_t v) {
  char out[9];
  std::size_t n;
  if (v < 128) {
    out[0] = static_cast<char>(v);
    n = 1;
  } else if (v < 256) {
    n = encode_be(out, 0xcc, v, 1);
  } else if (v < 65536) {
    n = encode_be(out, 0xcd, v, 2);
  } else if (v <= 0xffffffffu) {
    n = encode_be(out, 0xce, v, 4);
  } else {
    n = encode_be(out, 0xcf, v, 8);
  }
  put(out, n);
}

void MsgPackWriter::integer(std::int64_t v) {
  if (v >= 0) return unsigned_integer(static_cast<std::uint64_t>(v));
  char out[9];
  std::size_t n;
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    out[0] = static_cast<char>(bits);
    n = 1;
  } else if (v >= -128) {
    n = encode_be(out, 0xd0, bits, 1);
  } else if (v >= -32768) {
    n = encode_be(out, 0xd1, bits, 2);
  } else if (v >= -2147483648LL) {
    n = encode_be(out, 0xd2, bits, 4);
  } else {
    n = encode_be(out, 0xd3, bits, 8);
  }
  put(out, n);
}

void MsgPackWriter::float64(double value) {
  char out[9];
  put(out, encode_be(out, 0xcb, std::bit_cast<std::uint64_t>(value), 8));
}

void MsgPackWriter::put_with_size(std::uint8_t fixed_base, std::size_t fixed_limit, std::uint8_t marker16,
                                  std::uint8_t marker32, std::size_t count) {
  char out[5];
  std::size_t n;
  if (count < fixed_limit) {
    out[0] = static_cast<char>(fixed_base + count);
    n = 1;
  } else if (count <= 0xffff) {
    n = encode_be(out, marker16, count, 2);
  } else if (count <= 0xffffffffu) {
    n = encode_be(out, marker32, count, 4);
  } else {
    internal_fault("MessagePack length beyond 32 bits");
  }
  put(out, n);
}

void MsgPackWriter::string(std::string_view value) {
  const std::size_t size = value.size();
  if (size >= 32 && size < 256) {
    char out[2] = {static_cast<char>(0xd9), static_cast<char>(size)};
    put(out, 2);
  } else {
    put_with_size(0xa0, 32, 0xda, 0xdb, size);
  }
  put(value.data(), size);
}

void MsgPackWriter::array_header(std::size_t count) { put_with_size(0x90, 16, 0xdc, 0xdd, count); }

void MsgPackWriter::map_header(std::size_t count) { put_with_size(0x80, 16, 0xde, 0xdf, count); }

}  // namespace quivel_parser
