#pragma once

// The encoder for scripts that hold a continuous aggregate: every such
// statement is validated against the shape the engine relies on, then the
// ordinary document writer runs twice over a bounded stream that checks each
// byte against the MessagePack grammar: once counting, once into a buffer
// reserved at exactly the counted size.

#include <string>

#include "parser/ast.h"
#include "parser/parse_error.h"

namespace quivel_parser {

inline constexpr std::size_t kStagedDocumentLimit = 1048576;
inline constexpr int kStagedNestingLimit = 128;

Parsed<std::string> encode_staged_statements(const NodeList& statements);

}  // namespace quivel_parser
