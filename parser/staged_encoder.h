#pragma once

// The encoder for scripts that hold a continuous aggregate: every such
// statement is validated against the shape the engine relies on, then the
// ordinary document writer runs twice over a bounded stream that checks each
// byte against the MessagePack grammar: once counting, once into a buffer
// reserved at exactly the counted size.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "parser/ast.h"
#include "parser/msgpack.h"
#include "parser/parse_error.h"

namespace quivel_parser {

inline constexpr std::size_t kStagedDocumentLimit = 1048576;
inline constexpr int kStagedNestingLimit = 128;

Parsed<std::string> encode_staged_statements(const NodeList& statements);

// One pass of the staged encoder: a sink that follows the MessagePack
// grammar byte by byte, whatever chunks the writer splits its output into,
// with a fixed-size state. A sink cannot fail a write, so the first error is
// kept and every later byte ignored; finish() reports it.
class BoundedMsgPackStream final : public MsgPackSink {
 public:
  // A negative size counts without storing; otherwise the buffer is
  // reserved for exactly that many bytes and finish() insists on them.
  explicit BoundedMsgPackStream(std::int64_t expected_size);

  void write(const char* bytes, std::size_t size) override;

  // The kept error, else whether exactly one complete value was written
  // (and, when storing, exactly the expected number of bytes).
  Parsed<void> finish() const;

  const std::optional<ParseError>& error() const { return error_; }
  std::int64_t written() const { return written_; }
  std::string& buffer() { return buffer_; }

 private:
  enum class LengthKind : std::uint8_t { String, Binary, Array, Map, Extension };

  // Each returns false once an error is kept.
  bool observe(std::uint8_t byte);
  bool begin_value();
  bool begin_scalar(std::int64_t payload);
  bool begin_container(std::int64_t values);
  void start_length(LengthKind kind, int size);
  bool finish_length();
  void finish_completed_frames();
  bool fail(std::string message);

  std::int64_t written_ = 0;
  std::string buffer_;
  bool materialize_;
  std::int64_t expected_size_;
  std::int64_t top_level_values_ = 0;
  int depth_ = 0;
  // Values still to come in each open container, outermost first; a map
  // counts two per entry.
  std::array<std::int64_t, kStagedNestingLimit> remaining_{};
  std::int64_t pending_payload_ = 0;
  int length_bytes_left_ = 0;
  std::uint64_t length_value_ = 0;
  LengthKind length_kind_ = LengthKind::String;
  std::optional<ParseError> error_;
};

// Writes one whole document to the sink it is given.
using StagedDocumentWriter = std::function<Parsed<void>(MsgPackSink&)>;

// The document of `write_document`, run once counting and once into a buffer
// of the counted size. A stream error wins over the writer's own failure:
// it happened first.
Parsed<std::string> encode_bounded_staged_payload(const StagedDocumentWriter& write_document);

}  // namespace quivel_parser
