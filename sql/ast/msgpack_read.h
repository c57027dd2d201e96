#pragma once

// Reading the syntax tree back from the parser library's MessagePack
// document. The statement list, each statement, its kind's tag and its own
// span are read straight from the bytes; the rest of every statement kind is
// buffered first and read from the node tree. The first failure ends the
// whole reading with one message, which reaches the user unchanged.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/msgpack/node.h"
#include "sql/ast/statement.h"

namespace quivel_sql::ast::msgpack {

struct DecodeError {
  std::string message;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

using quivel_core::msgpack::Node;

// The document: one array of statement records. It must have passed the
// front end's pre-scan (complete values, bounded nesting and sizes, no
// trailing bytes); a value cut short still fails cleanly.
Decoded<std::vector<Statement>> read_statement_list(std::string_view document);

// Buffered readers of the records that nest in each other across the
// reader's source files.
Decoded<Statement> read_statement(Node&& node);
Decoded<StatementKind> read_statement_kind(Node&& node);
Decoded<Expr> read_expr(Node&& node);

}  // namespace quivel_sql::ast::msgpack
