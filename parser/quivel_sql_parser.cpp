#include "parser/quivel_sql_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "parser/document.h"
#include "parser/fault.h"
#include "parser/input.h"
#include "parser/parser.h"
#include "parser/promql_document.h"

namespace quivel_parser {

namespace {

constexpr std::string_view kDefectPrefix = "internal parser defect (this is a parser bug, not invalid SQL): ";

// A buffer the caller releases with quivel_free_buffer; null for no bytes.
// Allocation failure ends the call as a defect.
void* copy_to_owned_buffer(const void* bytes, std::size_t size, std::size_t extra = 0) {
  if (size + extra == 0) return nullptr;
  void* buffer = std::malloc(size + extra);
  if (!buffer) throw std::bad_alloc();
  if (size) std::memcpy(buffer, bytes, size);
  return buffer;
}

ParseResult error_result(std::string_view message) noexcept {
  ParseResult result{};
  result.status = QUIVEL_PARSE_ERROR;
  // Messages are ours and short; one that could not be stored is cut.
  const std::size_t size = std::min<std::size_t>(message.size(), std::numeric_limits<std::int32_t>::max() - 1);
  char* buffer = static_cast<char*>(std::malloc(size + 1));
  if (!buffer) return result;  // nothing more can be said without memory
  std::memcpy(buffer, message.data(), size);
  buffer[size] = '\0';
  result.message = buffer;
  result.message_len = static_cast<std::int32_t>(size);
  return result;
}

// Documents run to about twenty bytes per byte of text; reserving that up
// front spares an ordinary statement any regrowth of its buffer. A long
// script grows its buffer instead of holding a guess many times its size.
constexpr std::size_t kDocumentBytesPerTextByte = 24;
constexpr std::size_t kDocumentBytesAtLeast = 256;
constexpr std::size_t kDocumentBytesReservedAtMost = std::size_t{1} << 20;

Parsed<BufferSink> encode_sql_to_msgpack(std::string_view text) {
  NodeArena arena;
  Parser parser(text, arena);
  QP_TRY_ASSIGN(NodeList statements, parser.parse_statements());
  BufferSink document(std::min(kDocumentBytesAtLeast + kDocumentBytesPerTextByte * text.size(),
                               kDocumentBytesReservedAtMost));
  QP_TRY(write_document(statements, document));
  return document;
}

void check_document_size(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    internal_fault("document of " + std::to_string(size) + " bytes does not fit the result record");
  }
}

ParseResult success_result(const std::string& document) {
  check_document_size(document.size());
  ParseResult result{};
  result.status = QUIVEL_PARSE_OK;
  result.payload = static_cast<std::uint8_t*>(copy_to_owned_buffer(document.data(), document.size()));
  result.payload_len = static_cast<std::int32_t>(document.size());
  return result;
}

// The document's own storage becomes the payload.
ParseResult success_result(BufferSink& document) {
  const std::size_t size = document.size();
  check_document_size(size);
  if (size == 0) return success_result(std::string());
  ParseResult result{};
  result.status = QUIVEL_PARSE_OK;
  result.payload = reinterpret_cast<std::uint8_t*>(document.release());
  result.payload_len = static_cast<std::int32_t>(size);
  return result;
}

// Runs one parse entry; nothing escapes it but a result record.
template <class Body>
ParseResult guarded(Body body) noexcept {
  try {
    auto document = body();
    if (!document) return error_result(document.error().message);
    return success_result(*document);
  } catch (const std::exception& e) {
    return error_result(std::string(kDefectPrefix) + e.what());
  } catch (...) {
    return error_result(std::string(kDefectPrefix) + "unknown fault");
  }
}

}  // namespace

}  // namespace quivel_parser

extern "C" {

void quivel_parser_init(void) noexcept {}

const char* quivel_parser_version(void) noexcept { return "0.25.0"; }

ParseResult quivel_parse_sql(const char* text, int32_t length) noexcept {
  using namespace quivel_parser;
  return guarded([&]() -> Parsed<BufferSink> {
    QP_TRY_ASSIGN(std::string_view checked, checked_input(text, length, "SQL"));
    return encode_sql_to_msgpack(checked);
  });
}

ParseResult quivel_parse_promql(const char* text, int32_t length) noexcept {
  return quivel_parser::guarded([&] { return quivel_parser::promql_document_of_input(text, length); });
}

void quivel_free_buffer(void* buffer) noexcept { std::free(buffer); }

}  // extern "C"
