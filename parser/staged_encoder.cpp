/*
 * Encodes statements as one MessagePack document of limited size, running the same writer twice:
 * the first pass only counts bytes, the second stores them in a buffer reserved to that count.
 * Both passes go through BoundedMsgPackStream, which follows the format byte by byte and keeps its
 * place between writes, so a value may be split across calls. The first error sticks and later
 * writes are ignored, which is why finish has to be called after the writer to learn the outcome.
 */
#include "parser/staged_encoder.h"

#include <string>
#include <utility>

#include "parser/document.h"
#include "parser/staged_validation.h"

namespace quivel_parser {

namespace {

// The number is spelled out in the text, so it must change together with kStagedDocumentLimit.
constexpr std::string_view kLimitMessage = "staged MessagePack exceeds 1048576-byte limit";
constexpr std::string_view kMalformedOutput = "staged writer produced malformed MessagePack";

// Runs one pass: the stream's error first, since the writer only goes on
// past it without noticing; then the writer's; then the stream's final check.
Parsed<void> run_pass(const StagedDocumentWriter& write_document, BoundedMsgPackStream& stream) {
  Parsed<void> wrote = write_document(stream);
  if (stream.error()) return std::unexpected(*stream.error());
  if (!wrote) return wrote;
  return stream.finish();
}

}  // namespace

// A negative size selects the counting pass, which stores nothing; zero or more is the exact
// length the storing pass must reach.
BoundedMsgPackStream::BoundedMsgPackStream(std::int64_t expected_size)
    : materialize_(expected_size >= 0), expected_size_(expected_size) {
  if (materialize_) buffer_.reserve(static_cast<std::size_t>(expected_size));
}

void BoundedMsgPackStream::write(const char* bytes, std::size_t size) {
  if (error_) return;
  // Comparing with the room left avoids an overflowing sum. The subtraction can't wrap, since
  // written_ grows only after this check.
  if (size > kStagedDocumentLimit - static_cast<std::size_t>(written_)) {
    fail(std::string(kLimitMessage));
    return;
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (!observe(static_cast<std::uint8_t>(bytes[i]))) return;
  }
  if (materialize_) buffer_.append(bytes, size);
  written_ += static_cast<std::int64_t>(size);
}

Parsed<void> BoundedMsgPackStream::finish() const {
  if (error_) return std::unexpected(*error_);
  // An open string has to be tested apart from depth_, because its container is already closed
  // when its last value begins. Empty output fails too, having no top-level value.
  if (pending_payload_ != 0 || length_bytes_left_ != 0 || depth_ != 0 || top_level_values_ != 1) {
    return parse_failure(std::string(kMalformedOutput));
  }
  // Catches a writer whose two runs differ in length.
  if (expected_size_ >= 0 && written_ != expected_size_) {
    return parse_failure("staged MessagePack counting pass mismatch");
  }
  return {};
}

bool BoundedMsgPackStream::fail(std::string message) {
  error_ = ParseError{std::move(message)};
  return false;
}

// The order of the tests matters: payload and length bytes can hold any value and must not be read
// as markers. After 0xa3 the next three bytes are skipped as string data.
bool BoundedMsgPackStream::observe(std::uint8_t b) {
  if (pending_payload_ > 0) {
    --pending_payload_;
    return true;
  }
  if (length_bytes_left_ > 0) {
    // Lengths arrive with the high byte first: 0x01 0x02 gives 1 * 256 + 2 = 258.
    length_value_ = length_value_ * 256 + b;
    if (--length_bytes_left_ == 0) return finish_length();
    return true;
  }
  if (b <= 0x7f || b >= 0xe0) return begin_scalar(0);
  // A map counts keys and values separately, so 0x82, a map of two pairs, expects four values.
  if (b <= 0x8f) return begin_container(2 * static_cast<std::int64_t>(b & 0x0f));
  if (b <= 0x9f) return begin_container(b & 0x0f);
  if (b <= 0xbf) return begin_scalar(b & 0x1f);
  switch (b) {
    case 0xc0:
    case 0xc2:
    case 0xc3:
      return begin_scalar(0);
    case 0xcc:
    case 0xd0:
      return begin_scalar(1);
    case 0xcd:
    case 0xd1:
      return begin_scalar(2);
    case 0xce:
    case 0xd2:
    case 0xca:
      return begin_scalar(4);
    case 0xcf:
    case 0xd3:
    case 0xcb:
      return begin_scalar(8);
    // fixext: the type byte, then 1, 2, 4, 8 or 16 bytes of data.
    case 0xd4:
      return begin_scalar(2);
    case 0xd5:
      return begin_scalar(3);
    case 0xd6:
      return begin_scalar(5);
    case 0xd7:
      return begin_scalar(9);
    case 0xd8:
      return begin_scalar(17);
    case 0xd9:
      start_length(LengthKind::String, 1);
      return true;
    case 0xda:
      start_length(LengthKind::String, 2);
      return true;
    case 0xdb:
      start_length(LengthKind::String, 4);
      return true;
    case 0xc4:
      start_length(LengthKind::Binary, 1);
      return true;
    case 0xc5:
      start_length(LengthKind::Binary, 2);
      return true;
    case 0xc6:
      start_length(LengthKind::Binary, 4);
      return true;
    case 0xc7:
      start_length(LengthKind::Extension, 1);
      return true;
    case 0xc8:
      start_length(LengthKind::Extension, 2);
      return true;
    case 0xc9:
      start_length(LengthKind::Extension, 4);
      return true;
    case 0xdc:
      start_length(LengthKind::Array, 2);
      return true;
    case 0xdd:
      start_length(LengthKind::Array, 4);
      return true;
    case 0xde:
      start_length(LengthKind::Map, 2);
      return true;
    case 0xdf:
      start_length(LengthKind::Map, 4);
      return true;
    default:  // 0xc1, the one byte MessagePack never uses
      return fail("invalid staged MessagePack marker");
  }
}

void BoundedMsgPackStream::start_length(LengthKind kind, int size) {
  // The value begins only once its length is known.
  length_kind_ = kind;
  length_bytes_left_ = size;
  length_value_ = 0;
}

bool BoundedMsgPackStream::finish_length() {
  // At most 32 bits, so every count below fits a signed 64-bit value.
  const auto length = static_cast<std::int64_t>(length_value_);
  switch (length_kind_) {
    case LengthKind::String:
    case LengthKind::Binary:
      return begin_scalar(length);
    // The added byte is the extension's type, which the length leaves out: 0xc7 0x05 is followed
    // by six more bytes.
    case LengthKind::Extension:
      return begin_scalar(length + 1);
    case LengthKind::Array:
      return begin_container(length);
    case LengthKind::Map:
      return begin_container(2 * length);
  }
  return begin_scalar(length);
}

// Charges a new value to the innermost open container, or to the top level when none is open. A
// nested container counts as one value of its parent.
bool BoundedMsgPackStream::begin_value() {
  if (depth_ == 0) {
    ++top_level_values_;
    return true;
  }
  std::int64_t& left = remaining_[depth_ - 1];
  if (left == 0) return fail("malformed staged MessagePack container");
  --left;
  return true;
}

bool BoundedMsgPackStream::begin_scalar(std::int64_t payload) {
  if (!begin_value()) return false;
  pending_payload_ = payload;
  // A container closes as soon as its last value begins, payload or not.
  finish_completed_frames();
  return true;
}

bool BoundedMsgPackStream::begin_container(std::int64_t values) {
  if (!begin_value()) return false;
  // An empty container is held to the limit as well, and the test comes before remaining_ is
  // written at this depth.
  if (depth_ + 1 > kStagedNestingLimit) return fail("maximum staged MessagePack nesting depth of 128 exceeded");
  if (values > 0) {
    remaining_[depth_] = values;
    ++depth_;
  } else {
    // An empty container is complete at once and may have been the last value its parents waited
    // for.
    finish_completed_frames();
  }
  return true;
}

// One value can close several levels: in 0x91 0x91 0x01 the outer count is already zero while the
// inner array is open, and the final 1 closes both.
void BoundedMsgPackStream::finish_completed_frames() {
  while (depth_ > 0 && remaining_[depth_ - 1] == 0) --depth_;
}

// The writer is run twice, so it must produce the same bytes each time and not use up its input.
Parsed<std::string> encode_bounded_staged_payload(const StagedDocumentWriter& write_document) {
  BoundedMsgPackStream counting(-1);
  QP_TRY(run_pass(write_document, counting));
  BoundedMsgPackStream exact(counting.written());
  QP_TRY(run_pass(write_document, exact));
  return std::move(exact.buffer());
}

Parsed<std::string> encode_staged_statements(const NodeList& statements) {
  for (const SqlNode* statement : statements) {
    // Validation covers the whole list before any byte is encoded. Null entries are passed over
    // here but still reach the writer.
    if (statement != nullptr && statement->kind == NodeKind::nkCreateContinuousAggregate) {
      QP_TRY(validate_continuous_aggregate(statement));
    }
  }
  return encode_bounded_staged_payload([&statements](MsgPackSink& sink) -> Parsed<void> {
    // Created inside the callback, so each pass starts with a fresh writer.
    DocumentWriter writer(sink);
    return writer.write_statement_list(statements);
  });
}

}  // namespace quivel_parser
