#pragma once

// The library's MessagePack writer: every value in its smallest form,
// floats always as 64-bit doubles. It writes to a sink, so the same writer
// serves the plain document buffer and the staged encoder's counting,
// validating stream.

#include <cstdint>
#include <string>
#include <string_view>

namespace quivel_parser {

class MsgPackSink {
 public:
  virtual ~MsgPackSink() = default;
  virtual void write(const char* bytes, std::size_t size) = 0;
};

// Collects the document in memory.
class BufferSink final : public MsgPackSink {
 public:
  void write(const char* bytes, std::size_t size) override { buffer_.append(bytes, size); }
  std::string& buffer() { return buffer_; }

 private:
  std::string buffer_;
};

class MsgPackWriter {
 public:
  explicit MsgPackWriter(MsgPackSink& sink) : sink_(&sink) {}

  void nil();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void float64(double value);
  void string(std::string_view value);
  void array_header(std::size_t count);
  void map_header(std::size_t count);

  // A map key.
  void key(std::string_view name) { string(name); }

 private:
  void put(const char* bytes, std::size_t size) { sink_->write(bytes, size); }
  void put_with_size(std::uint8_t fixed_base, std::size_t fixed_limit, std::uint8_t marker16, std::uint8_t marker32,
                     std::size_t count);

  MsgPackSink* sink_;
};

}  // namespace quivel_parser
