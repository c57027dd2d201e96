/*
 * Each function appends one MessagePack value or header to the caller's string, with lengths and
 * numbers big-endian. Where the length is known, the header goes straight out; otherwise
 * append_header_placeholder hands back an offset, the content follows, and a close function writes
 * the header there. Nested containers must close innermost first, since a longer header shifts
 * everything after its placeholder and would leave inner offsets stale.
 */
#include "core/msgpack/write.h"

#include <cstring>

namespace quivel_core::msgpack {

namespace {

void big_endian(std::uint64_t v, int bytes, char* out) {
  // The highest byte comes first: for v = 300 and two bytes the shifts are 8 and 0, giving 01 2c.
  for (int k = 0; k < bytes; ++k) out[k] = static_cast<char>((v >> (8 * (bytes - 1 - k))) & 0xff);
}

void append_big_endian(std::uint64_t v, int bytes, std::string& out) {
  char buf[8];
  big_endian(v, bytes, buf);
  out.append(buf, static_cast<std::size_t>(bytes));
}

// The header of a container of `n` entries or elements: its bytes into
// `out`, their count returned.
int header(std::size_t n, unsigned fix, unsigned mid, unsigned wide, char* out) {
  if (n < 16) {
    out[0] = static_cast<char>(fix | n);
    return 1;
  }
  if (n < 65536) {
    out[0] = static_cast<char>(mid);
    big_endian(n, 2, out + 1);
    return 3;
  }
  // The count has 32 bits here, so n must stay below 2^32.
  out[0] = static_cast<char>(wide);
  big_endian(n, 4, out + 1);
  return 5;
}

void close_container(std::size_t at, std::size_t n, unsigned fix, unsigned mid, unsigned wide, std::string& out) {
  char buf[5];
  const int size = header(n, fix, mid, wide, buf);
  // The placeholder already supplies one header byte, so only the remainder is inserted: closing
  // 20 elements needs three bytes, inserts two and then overwrites all three.
  if (size > 1) out.insert(at + 1, static_cast<std::size_t>(size - 1), '\0');
  std::memcpy(out.data() + at, buf, static_cast<std::size_t>(size));
}

}  // namespace

void append_nil(std::string& out) { out.push_back('\xc0'); }
void append_bool(bool b, std::string& out) { out.push_back(b ? '\xc3' : '\xc2'); }

void append_unsigned(std::uint64_t v, std::string& out) {
  if (v < 128) {
    out.push_back(static_cast<char>(v));
  } else if (v < 256) {
    out.push_back('\xcc');
    out.push_back(static_cast<char>(v));
  } else {
    out.push_back('\xcf');
    append_big_endian(v, 8, out);
  }
}

// Non-negative values take the 0xd3 form too; the cast keeps the two's complement bits, so -1
// becomes eight ff bytes.
void append_signed(std::int64_t v, std::string& out) {
  out.push_back('\xd3');
  append_big_endian(static_cast<std::uint64_t>(v), 8, out);
}

void append_f64(double v, std::string& out) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  out.push_back('\xcb');
  append_big_endian(bits, 8, out);
}

void append_str(std::string_view s, std::string& out) {
  const std::size_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<char>(0xa0 | n));
  } else if (n < 256) {
    out.push_back('\xd9');
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back('\xda');
    append_big_endian(n, 2, out);
  } else {
    out.push_back('\xdb');
    append_big_endian(n, 4, out);
  }
  out.append(s);
}

void append_array_header(std::size_t elements, std::string& out) {
  char buf[5];
  out.append(buf, static_cast<std::size_t>(header(elements, 0x90, 0xdc, 0xdd, buf)));
}

void append_map_header(std::size_t entries, std::string& out) {
  char buf[5];
  out.append(buf, static_cast<std::size_t>(header(entries, 0x80, 0xde, 0xdf, buf)));
}

// The result is an offset rather than a pointer, so it holds when later appends reallocate the
// string.
std::size_t append_header_placeholder(std::string& out) {
  out.push_back('\0');
  return out.size() - 1;
}

void close_array(std::size_t placeholder, std::size_t elements, std::string& out) {
  close_container(placeholder, elements, 0x90, 0xdc, 0xdd, out);
}

void close_map(std::size_t placeholder, std::size_t entries, std::string& out) {
  close_container(placeholder, entries, 0x80, 0xde, 0xdf, out);
}

void close_str(std::size_t placeholder, std::string& out) {
  // Everything after the placeholder counts as the text, so nothing else may be appended before
  // closing. A text of 40 bytes gets d9 28 and moves up by one.
  const std::size_t n = out.size() - placeholder - 1;
  if (n < 32) {
    out[placeholder] = static_cast<char>(0xa0 | n);
    return;
  }
  char buf[5];
  int size;
  if (n < 256) {
    buf[0] = '\xd9';
    buf[1] = static_cast<char>(n);
    size = 2;
  } else if (n < 65536) {
    buf[0] = '\xda';
    big_endian(n, 2, buf + 1);
    size = 3;
  } else {
    buf[0] = '\xdb';
    big_endian(n, 4, buf + 1);
    size = 5;
  }
  out.insert(placeholder + 1, static_cast<std::size_t>(size - 1), '\0');
  std::memcpy(out.data() + placeholder, buf, static_cast<std::size_t>(size));
}

}  // namespace quivel_core::msgpack
