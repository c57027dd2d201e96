/*
 * Carries SQL text to the linked parser library and turns its answer into statements or a
 * ParserError. parse_sql_via_ffi folds the case and passes on to parse_folded_via_ffi, which
 * checks the library's contract version and the input before the call, then branches on the
 * returned status. A document goes through read_document, which scans the bytes against limits
 * before decoding them; a message goes through library_message_error, which looks for a position
 * in it. ResultBuffers holds the library's buffers until the outcome has been built from them.
 */
#include "sql/parser/bridge.h"

#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/msgpack/describe.h"
#include "sql/parser/ffi.h"
#include "sql/parser/regions.h"

namespace quivel_sql::parser_bridge {

namespace {

using quivel_core::msgpack::ScanFailure;

constexpr std::string_view kDocumentContract = "MessagePack AST matching docs/ffi-ast-contract.md";
constexpr std::string_view kBoundedDocumentContract = "bounded MessagePack AST matching docs/ffi-ast-contract.md";

enum : std::int32_t { kStatusDocument = 0, kStatusMessage = 1, kStatusRejected = 2 };
// Any other reason byte is reported as an interior NUL.
constexpr std::uint8_t kRejectedTooLong = 1;

// Whatever the outcome, each buffer of the result goes back exactly once.
class ResultBuffers {
 public:
  // Copies the two pointers but keeps the library by reference, so the library must outlive this
  // object.
  ResultBuffers(const parser_ffi::Library& library, const ParseResult& result)
      : library_(library), payload_(result.payload), message_(result.message) {}
  ~ResultBuffers() {
    if (payload_ != nullptr) library_.free_buffer(payload_);
    if (message_ != nullptr) library_.free_buffer(message_);
  }
  // A copy would hold the same pointers and free them a second time.
  ResultBuffers(const ResultBuffers&) = delete;
  ResultBuffers& operator=(const ResultBuffers&) = delete;

 private:
  const parser_ffi::Library& library_;
  void* payload_;
  void* message_;
};

// The reason byte sits in the first byte after the status.
std::uint8_t rejection_reason(const ParseResult& result) {
  std::uint8_t reason = 0;
  // Copies the byte at the offset of reserved0, so moving that field changes what is read here.
  std::memcpy(&reason, reinterpret_cast<const unsigned char*>(&result) + offsetof(ParseResult, reserved0), 1);
  return reason;
}

// Accepts a whole decimal number or nothing: "+12" gives 12, while "12a", "-1", a bare "+" and a
// value past 64 bits give no result.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_size_bound(ScanFailure f) { return f == ScanFailure::PayloadTooLarge || f == ScanFailure::CollectionLimit; }

Parsed<std::vector<Statement>> read_document(const ParseResult& result, std::optional<ScanFailure>* bound) {
  // payload_len is tested before the cast to an unsigned type, which would turn a negative length
  // into a huge one.
  if (result.payload == nullptr || result.payload_len <= 0) {
    return std::unexpected(ParserError::unexpected_token(
        kDocumentContract, "empty payload from Zarn parser (leaked exception at FFI boundary; see issue #40)"));
  }
  const auto length = static_cast<std::size_t>(result.payload_len);
  std::optional<ScanFailure> failure;
  if (length > quivel_core::msgpack::kScanMaxBytes) {
    failure = ScanFailure::PayloadTooLarge;
  } else {
    failure = quivel_core::msgpack::prescan(
        std::string_view(reinterpret_cast<const char*>(result.payload), length));
  }
  if (failure) {
    // Written only for the two size failures; otherwise the caller's value stays as it was.
    if (bound != nullptr && is_size_bound(*failure)) *bound = failure;
    return std::unexpected(messagepack_preflight_error(*failure));
  }
  // Views the library's buffer, which ResultBuffers in parse_folded_via_ffi frees only after this
  // function has returned.
  const std::string_view document(reinterpret_cast<const char*>(result.payload), length);
  auto statements = ast::msgpack::read_statement_list(document);
  if (!statements) return std::unexpected(messagepack_decode_error(statements.error()));
  return std::move(*statements);
}

}  // namespace

// Serves two cases: a length that does not fit the call's 32-bit parameter, and the library's own
// rejection as too long.
ParserError input_too_long_error() {
  return ParserError::unexpected_token("SQL input at most 1048576 UTF-8 bytes", "SQL input exceeds byte limit");
}

ParserError interior_nul_error() {
  return ParserError::unexpected_token("valid SQL without interior NUL bytes", "interior NUL byte");
}

ParserError messagepack_preflight_error(ScanFailure kind) {
  std::string found;
  // A new ScanFailure needs a case here, or its error carries an empty `found`.
  switch (kind) {
    case ScanFailure::PayloadTooLarge:
      found = fmt::format("MessagePack payload exceeds {} bytes", quivel_core::msgpack::kScanMaxBytes);
      break;
    case ScanFailure::NestingTooDeep:
      found = fmt::format("MessagePack nesting exceeds {} levels", quivel_core::msgpack::kScanMaxDepth);
      break;
    case ScanFailure::CollectionLimit:
      found = fmt::format("MessagePack collection limit of {} values exceeded", quivel_core::msgpack::kScanMaxValues);
      break;
    case ScanFailure::Truncated:
      found = "truncated MessagePack payload";
      break;
    case ScanFailure::ReservedMarker:
      found = "reserved MessagePack marker 0xc1";
      break;
    case ScanFailure::TrailingBytes:
      found = "trailing bytes after MessagePack payload";
      break;
  }
  return ParserError::unexpected_token(kBoundedDocumentContract, found);
}

ParserError messagepack_decode_error(const ast::msgpack::DecodeError& error) {
  return ParserError::unexpected_token(kBoundedDocumentContract, error.message);
}

std::optional<MessagePosition> message_position(std::string_view message) {
  constexpr std::string_view prefix = "Parse error at ";
  constexpr std::string_view line_word = "line ";
  constexpr std::string_view col = ", col ";
  if (!message.starts_with(prefix)) return std::nullopt;
  const std::size_t start = prefix.size();
  const std::string_view rest = message.substr(start);
  if (!rest.starts_with(line_word)) return std::nullopt;
  const std::size_t col_at = rest.find(col);
  if (col_at == std::string_view::npos) return std::nullopt;
  const std::size_t column_at = col_at + col.size();
  const std::size_t colon = rest.find(':', column_at);
  if (colon == std::string_view::npos) return std::nullopt;
  // col_at is at least 5, because "line " holds no comma, so the subtraction cannot wrap.
  const auto line = read_u64(rest.substr(line_word.size(), col_at - line_word.size()));
  const auto column = read_u64(rest.substr(column_at, colon - column_at));
  if (!line || !column) return std::nullopt;
  return MessagePosition{*line, *column, start, start + colon};
}

ParserError library_message_error(std::string_view message) {
  // Tested first, so a message with this prefix becomes an internal defect and is not searched for
  // a position.
  if (message.starts_with(kDefectPrefix)) {
    return ParserError::InternalParserDefect{std::string(message.substr(kDefectPrefix.size()))};
  }
  const auto position = message_position(message);
  // Without a position both line and column are 0. The message is kept whole, its position
  // included.
  return ParserError::UnexpectedToken{position ? position->line : 0, position ? position->column : 0, "valid SQL",
                                      std::string(message)};
}

std::string fold_ascii_case(std::string_view text) {
  std::string folded(text);
  // Ranges given to the first callback are lowered; those given to the second keep their bytes.
  // The length does not change, so an offset in the folded text is the same offset in the
  // original.
  for_each_stretch(
      text,
      [&](std::size_t start, std::size_t end) {
        for (std::size_t i = start; i < end; ++i) folded[i] = ascii_lower(folded[i]);
      },
      [](std::size_t, std::size_t) {});
  return folded;
}

std::string parser_contract_version() {
  const char* version = parser_ffi::started_library().version();
  if (version == nullptr) return {};
  return quivel_core::msgpack::utf8_lossy(version);
}

Parsed<std::vector<Statement>> parse_sql_via_ffi(std::string_view text) {
  // The folded string is a temporary that lives until the call returns, long enough for the view
  // taken of it.
  return parse_folded_via_ffi(fold_ascii_case(text));
}

Parsed<std::vector<Statement>> parse_folded_via_ffi(std::string_view folded, std::optional<ScanFailure>* bound) {
  const parser_ffi::Library& library = parser_ffi::started_library();
  // Checked on every call, and cheaply: only a mismatch builds its text.
  const char* version = library.version();
  // The null test comes first because a string_view must not be built from a null pointer.
  if (version == nullptr || std::string_view(version) != kParserContract) {
    return std::unexpected(ParserError::unexpected_token(fmt::format("linked Zarn parser contract {}", kParserContract),
                                                         fmt::format("linked Zarn parser contract {}",
                                                                     parser_contract_version())));
  }
  // Keeps the cast to int32 in the call below from changing the length.
  if (folded.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(input_too_long_error());
  }
  if (folded.find('\0') != std::string_view::npos) return std::unexpected(interior_nul_error());

  const ParseResult result = library.parse_sql(folded.data(), static_cast<std::int32_t>(folded.size()));
  // Declared before the switch so that each return below frees the buffers, and does so after the
  // returned value has been built.
  const ResultBuffers buffers(library, result);
  switch (static_cast<std::int32_t>(result.status)) {
    case kStatusDocument:
      return read_document(result, bound);
    case kStatusMessage: {
      // Stays empty when the library gives no text, so the error is still built, without a
      // position.
      std::string_view message;
      if (result.message != nullptr && result.message_len > 0) {
        message = std::string_view(result.message, static_cast<std::size_t>(result.message_len));
      }
      return std::unexpected(library_message_error(quivel_core::msgpack::utf8_lossy(message)));
    }
    case kStatusRejected:
      return std::unexpected(rejection_reason(result) == kRejectedTooLong ? input_too_long_error()
                                                                           : interior_nul_error());
    default:
      return std::unexpected(ParserError::InternalParserDefect{
          fmt::format("parse result with unknown status {}", static_cast<std::int32_t>(result.status))});
  }
}

}  // namespace quivel_sql::parser_bridge
