/*
 * Encodes values as MessagePack, picking the shortest form that holds each integer, length or
 * count. A writer asks for room for the longest form a value might take, encodes at the returned
 * pointer and commits the pointer just past the last byte. Without a sink the bytes go straight
 * into the growable buffer. With one they gather in a staging buffer, which is re-read by marker
 * and handed on when room runs out or the writer is flushed or destroyed.
 */
#include "parser/msgpack.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <new>
#include <utility>

#include "parser/fault.h"

namespace quivel_parser {

namespace {

// `value`'s low `bytes` bytes, big-endian, after `marker`.
char* encode_be(char* out, std::uint8_t marker, std::uint64_t value, int bytes) {
  out[0] = static_cast<char>(marker);
  // The highest byte goes first: 300 in two bytes after 0xcd gives cd 01 2c.
  for (int i = 0; i < bytes; ++i) out[1 + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
  return out + 1 + bytes;
}

std::size_t decode_be(const char* in, int bytes) {
  std::size_t value = 0;
  // The unsigned cast keeps bytes from 0x80 up from being added as negative numbers where char is
  // signed.
  for (int i = 0; i < bytes; ++i) value = value * 256 + static_cast<std::uint8_t>(in[i]);
  return value;
}

// Hands `bytes`, whole values as the writer wrote them, to `sink` in the
// chunks the values are made of: each header on its own, then a string's
// bytes. The staged stream checks its size limit chunk by chunk, so where
// the chunks end decides which of two faults it reports first.
void write_in_chunks(std::string_view bytes, MsgPackSink& sink) {
  // Only strings have a payload here. Array and map headers leave it at zero because their
  // elements follow as values with markers of their own. A 40-byte string starts d9 28, so it goes
  // out as chunks of 2 and 40 bytes and `at` moves on by 42.
  std::size_t at = 0;
  while (at < bytes.size()) {
    const char* value = bytes.data() + at;
    const auto marker = static_cast<std::uint8_t>(*value);
    std::size_t header = 1;
    std::size_t payload = 0;
    if (marker >= 0xa0 && marker <= 0xbf) {
      payload = marker & 0x1f;
    } else {
      switch (marker) {
        case 0xcc:
        case 0xd0:
          header = 2;
          break;
        case 0xcd:
        case 0xd1:
        case 0xdc:
        case 0xde:
          header = 3;
          break;
        case 0xce:
        case 0xd2:
        case 0xdd:
        case 0xdf:
          header = 5;
          break;
        case 0xcb:
        case 0xcf:
        case 0xd3:
          header = 9;
          break;
        case 0xd9:
          header = 2;
          payload = decode_be(value + 1, 1);
          break;
        case 0xda:
          header = 3;
          payload = decode_be(value + 1, 2);
          break;
        case 0xdb:
          header = 5;
          payload = decode_be(value + 1, 4);
          break;
        default:  // fixints, fixmaps, fixarrays, nil and the booleans
          break;
      }
    }
    sink.write(value, header);
    if (payload != 0) sink.write(value + header, payload);
    at += header + payload;
  }
}

}  // namespace

BufferSink::BufferSink(BufferSink&& other) noexcept
    : begin_(std::exchange(other.begin_, nullptr)),
      pos_(std::exchange(other.pos_, nullptr)),
      end_(std::exchange(other.end_, nullptr)) {}

BufferSink& BufferSink::operator=(BufferSink&& other) noexcept {
  // Without this test, self-assignment would free the storage and then keep the dangling pointer.
  if (this != &other) {
    std::free(begin_);
    begin_ = std::exchange(other.begin_, nullptr);
    pos_ = std::exchange(other.pos_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
  }
  return *this;
}

void BufferSink::reserve(std::size_t capacity) {
  if (capacity <= static_cast<std::size_t>(end_ - begin_)) return;
  // Taken before realloc, which may move the block and leave pos_ pointing into freed memory. If
  // realloc fails, the old block and all three pointers stay as they were.
  const std::size_t size = this->size();
  char* storage = static_cast<char*>(std::realloc(begin_, capacity));
  if (storage == nullptr) throw std::bad_alloc();
  begin_ = storage;
  pos_ = storage + size;
  end_ = storage + capacity;
}

void BufferSink::grow(std::size_t size) {
  const std::size_t capacity = static_cast<std::size_t>(end_ - begin_);
  // Doubling keeps repeated appends cheap, and the second term covers a single request larger than
  // that.
  reserve(std::max({capacity * 2, this->size() + size, std::size_t{256}}));
}

void BufferSink::append(const char* bytes, std::size_t size) {
  if (static_cast<std::size_t>(end_ - pos_) < size) grow(size);
  // An empty buffer has null pointers, which memcpy must not be given even for zero bytes.
  if (size != 0) std::memcpy(pos_, bytes, size);
  pos_ += size;
}

// Ownership passes to the caller, who must free the block with std::free, as it came from realloc.
// The sink is left empty and can grow afresh.
char* BufferSink::release() {
  char* storage = begin_;
  begin_ = pos_ = end_ = nullptr;
  return storage;
}

char* encode_wide_unsigned(char* out, std::uint64_t v) {
  if (v < 128) {
    *out = static_cast<char>(v);
    return out + 1;
  }
  if (v < 256) return encode_be(out, 0xcc, v, 1);
  if (v < 65536) return encode_be(out, 0xcd, v, 2);
  if (v <= 0xffffffffu) return encode_be(out, 0xce, v, 4);
  return encode_be(out, 0xcf, v, 8);
}

char* encode_wide_integer(char* out, std::int64_t v) {
  if (v >= 0) return encode_wide_unsigned(out, static_cast<std::uint64_t>(v));
  // The cast keeps the two's complement pattern, whose low bytes are the encoding: -5 is the
  // single byte fb, and -200 becomes d1 ff 38.
  const auto bits = static_cast<std::uint64_t>(v);
  if (v >= -32) {
    *out = static_cast<char>(bits);
    return out + 1;
  }
  if (v >= -128) return encode_be(out, 0xd0, bits, 1);
  if (v >= -32768) return encode_be(out, 0xd1, bits, 2);
  if (v >= -2147483648LL) return encode_be(out, 0xd2, bits, 4);
  return encode_be(out, 0xd3, bits, 8);
}

MsgPackWriter::~MsgPackWriter() {
  // Unwinding abandons the document; the sink gets nothing more.
  if (sink_ != nullptr && std::uncaught_exceptions() == 0) flush();
}

void MsgPackWriter::flush() {
  if (sink_ == nullptr) return;
  write_in_chunks(staging_.buffer(), *sink_);
  staging_.clear();
}

void MsgPackWriter::make_room(std::size_t size) {
  // A sink's writer holds back a bounded run: what it holds goes on first.
  constexpr std::size_t kStagingBytes = 4096;
  if (sink_ != nullptr) {
    flush();
    // A value larger than the usual staging size still gets contiguous room.
    staging_.reserve(std::max(size, kStagingBytes));
    return;
  }
  buffer_->grow(size);
}

void MsgPackWriter::float64(double value) {
  commit(encode_be(room(9), 0xcb, std::bit_cast<std::uint64_t>(value), 8));
}

void MsgPackWriter::wide_header(std::uint8_t marker16, std::size_t count) {
  if (count > 0xffffffffu) internal_fault("MessagePack length beyond 32 bits");
  char* out = room(5);
  // The 32-bit marker directly follows the 16-bit one, so 70000 elements under 0xdc become dd 00
  // 01 11 70.
  commit(count <= 0xffff ? encode_be(out, marker16, count, 2)
                         : encode_be(out, static_cast<std::uint8_t>(marker16 + 1), count, 4));
}

void MsgPackWriter::string(std::string_view value) {
  const std::size_t size = value.size();
  if (size >= 32) return long_string(value);
  char* out = room(1 + size);
  *out = static_cast<char>(0xa0 + size);
  commit(encode_bytes(out + 1, value));
}

void MsgPackWriter::long_string(std::string_view value) {
  const std::size_t size = value.size();
  if (size > 0xffffffffu) internal_fault("MessagePack length beyond 32 bits");
  // Five bytes is the longest header; a shorter one just commits less.
  char* out = room(5 + size);
  if (size < 256) {
    out = encode_be(out, 0xd9, size, 1);
  } else if (size <= 0xffff) {
    out = encode_be(out, 0xda, size, 2);
  } else {
    out = encode_be(out, 0xdb, size, 4);
  }
  commit(encode_bytes(out, value));
}

}  // namespace quivel_parser
