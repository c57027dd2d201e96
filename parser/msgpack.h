#pragma once

// The library's MessagePack writer: every value in its smallest form,
// floats always as 64-bit doubles. A document is a few hundred small
// values per statement, so the writer appends straight into one growing
// buffer, checking for room once per value; the same writer also serves
// the staged encoder's counting, validating stream through a sink.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace quivel_parser {

class MsgPackSink {
 public:
  virtual ~MsgPackSink() = default;
  virtual void write(const char* bytes, std::size_t size) = 0;
};

// Collects the document in memory. The storage comes from malloc, so the
// finished document is handed to the library's caller as it stands.
class BufferSink {
 public:
  BufferSink() = default;
  explicit BufferSink(std::size_t capacity) { reserve(capacity); }
  BufferSink(BufferSink&& other) noexcept;
  BufferSink& operator=(BufferSink&& other) noexcept;
  BufferSink(const BufferSink&) = delete;
  BufferSink& operator=(const BufferSink&) = delete;
  ~BufferSink() { std::free(begin_); }

  std::string_view buffer() const { return std::string_view(begin_, size()); }
  std::size_t size() const { return static_cast<std::size_t>(pos_ - begin_); }
  void reserve(std::size_t capacity);
  void append(const char* bytes, std::size_t size);
  void clear() { pos_ = begin_; }
  // The storage, for std::free, or null when nothing was ever reserved;
  // the sink is left empty.
  char* release();

 private:
  friend class MsgPackWriter;

  // Makes room for `size` more bytes.
  void grow(std::size_t size);

  char* begin_ = nullptr;
  char* pos_ = nullptr;
  char* end_ = nullptr;
};

// The encodings, each writing at `out` and returning the end. Writers that
// take room for several values at once fill it with these.
inline constexpr std::size_t kMaxIntegerBytes = 9;
char* encode_wide_integer(char* out, std::int64_t value);
char* encode_wide_unsigned(char* out, std::uint64_t value);
inline char* encode_integer(char* out, std::int64_t value) {
  // Lines, columns and most numbers of a document are positive fixints.
  if (static_cast<std::uint64_t>(value) < 128) {
    *out = static_cast<char>(value);
    return out + 1;
  }
  return encode_wide_integer(out, value);
}
inline char* encode_bytes(char* out, std::string_view bytes) {
  std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// Constant values (headers, keys, strings, nil) as MessagePack bytes, built
// at compile time: a record's fixed entries are then one copy behind one
// room check. Only the one-byte headers are taken.
class EncodedRun {
 public:
  consteval EncodedRun map(std::size_t count) const { return with_header(0x80, count, 16); }
  consteval EncodedRun array(std::size_t count) const { return with_header(0x90, count, 16); }
  consteval EncodedRun nil() const { return with_header(0xc0, 0, 1); }
  consteval EncodedRun str(std::string_view text) const {
    EncodedRun run = with_header(0xa0, text.size(), 32);
    for (char c : text) run.push(c);
    return run;
  }

  constexpr std::string_view view() const { return std::string_view(bytes_, size_); }

 private:
  static constexpr std::size_t kCapacity = 64;

  consteval EncodedRun with_header(std::uint8_t base, std::size_t value, std::size_t limit) const {
    if (value >= limit) throw "a value without a one-byte header";
    EncodedRun run = *this;
    run.push(static_cast<char>(base + value));
    return run;
  }
  consteval void push(char byte) {
    if (size_ == kCapacity) throw "an encoded run beyond its capacity";
    bytes_[size_++] = byte;
  }

  char bytes_[kCapacity] = {};
  std::size_t size_ = 0;
};

// Appends each value to a buffer behind one check for room. A sink's
// writer fills a staging buffer of its own and hands it on, so that the
// hot path never calls through the sink.
class MsgPackWriter {
 public:
  explicit MsgPackWriter(BufferSink& buffer) : buffer_(&buffer) {}
  // Every value reaches `sink` in the chunks a value is made of (a header,
  // then a string's bytes), a run at a time and at the latest when the
  // writer goes.
  explicit MsgPackWriter(MsgPackSink& sink) : buffer_(&staging_), sink_(&sink) {}
  MsgPackWriter(const MsgPackWriter&) = delete;
  MsgPackWriter& operator=(const MsgPackWriter&) = delete;
  ~MsgPackWriter();

  void nil() { byte(0xc0); }
  void boolean(bool value) { byte(value ? 0xc3 : 0xc2); }
  void integer(std::int64_t value) { commit(encode_integer(room(kMaxIntegerBytes), value)); }
  void unsigned_integer(std::uint64_t value) { commit(encode_wide_unsigned(room(kMaxIntegerBytes), value)); }
  void float64(double value);
  void string(std::string_view value);
  // A constant string is a few stores, in line.
  template <std::size_t N>
  void string(const char (&text)[N]) {
    constexpr std::size_t size = N - 1;
    if constexpr (size >= 32) {
      long_string(std::string_view(text, size));
    } else {
      char* out = room(1 + size);
      *out = static_cast<char>(0xa0 + size);
      commit(encode_bytes(out + 1, std::string_view(text, size)));
    }
  }
  void array_header(std::size_t count) {
    if (count >= 16) return wide_header(0xdc, count);
    byte(static_cast<std::uint8_t>(0x90 + count));
  }
  void map_header(std::size_t count) {
    if (count >= 16) return wide_header(0xde, count);
    byte(static_cast<std::uint8_t>(0x80 + count));
  }

  // A map key.
  void key(std::string_view name) { string(name); }
  template <std::size_t N>
  void key(const char (&name)[N]) {
    string(name);
  }

  // Bytes that are MessagePack already, such as a run of constant headers
  // and keys.
  void encoded(std::string_view bytes) { commit(encode_bytes(room(bytes.size()), bytes)); }
  void encoded(const EncodedRun& run) { encoded(run.view()); }

  // Where the next `size` bytes go; commit() then ends the bytes written.
  char* room(std::size_t size) {
    if (static_cast<std::size_t>(buffer_->end_ - buffer_->pos_) < size) make_room(size);
    return buffer_->pos_;
  }
  void commit(char* end) { buffer_->pos_ = end; }

  // Hands the bytes held back to the sink; nothing for a buffer writer.
  void flush();

 private:
  void byte(std::uint8_t value) {
    char* out = room(1);
    *out = static_cast<char>(value);
    commit(out + 1);
  }
  void make_room(std::size_t size);
  // The 16- or 32-bit form after `marker16` (the 32-bit marker follows it).
  void wide_header(std::uint8_t marker16, std::size_t count);
  void long_string(std::string_view value);

  BufferSink* buffer_;
  MsgPackSink* sink_ = nullptr;
  BufferSink staging_;
};

}  // namespace quivel_parser
