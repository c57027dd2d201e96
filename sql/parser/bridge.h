#pragma once

// The bridge to the parser library: one fragment of SQL text in, its
// statements out. It starts the library once, checks the contract version,
// folds the text's case, calls the library, bounds the returned document
// with the pre-scan before reading it into the syntax tree, releases the
// library's buffers on every road and turns every failure into a
// ParserError. Lines and columns it returns count from the start of the
// fragment it was given.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/msgpack/prescan.h"
#include "sql/ast/msgpack_read.h"
#include "sql/ast/statement.h"
#include "sql/parser/error.h"

namespace quivel_sql::parser_bridge {

template <class T>
using Parsed = std::expected<T, ParserError>;

// The library must report exactly this, byte for byte.
inline constexpr std::string_view kParserContract = "0.25.0";
inline constexpr std::size_t kMaxSqlBytes = 1048576;
// Library messages that start with this are the library's own bugs.
inline constexpr std::string_view kDefectPrefix = "internal parser defect (this is a parser bug, not invalid SQL): ";

Parsed<std::vector<Statement>> parse_sql_via_ffi(std::string_view text);
// The same for text already folded (fold_ascii_case). When the library's
// document is refused for its size or its number of values, `bound` says
// which bound it exceeded.
Parsed<std::vector<Statement>> parse_folded_via_ffi(std::string_view folded,
                                                    std::optional<quivel_core::msgpack::ScanFailure>* bound = nullptr);

// Where a library message says the error lies: "Parse error at line L, col
// C: ..." gives L and C, and the bytes of "line L, col C" in the text.
struct MessagePosition {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::size_t start = 0;  // of "line"
  std::size_t end = 0;    // just behind C
};
std::optional<MessagePosition> message_position(std::string_view message);

// Starts the library if it has not been started and returns its version
// text; invalid UTF-8 becomes U+FFFD, a null pointer the empty text.
std::string parser_contract_version();

// The text as the library sees it: ASCII letters lower-cased outside quoted
// text and comments, every other byte as it was.
std::string fold_ascii_case(std::string_view text);

// The shared input-limit failures of the front end and the bridge.
ParserError input_too_long_error();
ParserError interior_nul_error();

ParserError messagepack_preflight_error(quivel_core::msgpack::ScanFailure kind);
ParserError messagepack_decode_error(const ast::msgpack::DecodeError& error);
// A message of the library (status 1): a defect, or invalid SQL at the
// position the message names, if it names one.
ParserError library_message_error(std::string_view message);

}  // namespace quivel_sql::parser_bridge
