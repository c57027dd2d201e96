#pragma once

// Reading the syntax tree back from the parser library's MessagePack
// document, straight from its bytes into the tree. The first failure ends
// the whole reading with one message, which reaches the user unchanged.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast/statement.h"

namespace quivel_sql::ast::msgpack {

struct DecodeError {
  std::string message;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// The language a document came in: the parser library's MessagePack, or a
// stored JSON form transcoded to it. The rules are the same; only the words
// for a value found differ (nil is "unit value" in MessagePack and "null"
// in JSON, and each writes floats and strings its own way).
enum class Dialect : std::uint8_t { MessagePack, Json };

// The document: one array of statement records. It must have passed the
// front end's pre-scan (complete values, bounded nesting and sizes, no
// trailing bytes); a value cut short still fails cleanly.
Decoded<std::vector<Statement>> read_statement_list(std::string_view document);

// One value at the start of `bytes`, read as the same record is read
// inside a statement's kind: a statement nested in an expression or in
// EXPLAIN, a kind inside such a statement, an expression.
Decoded<Statement> read_statement(std::string_view bytes, Dialect dialect = Dialect::MessagePack);
Decoded<StatementKind> read_statement_kind(std::string_view bytes, Dialect dialect = Dialect::MessagePack);
Decoded<Expr> read_expr(std::string_view bytes, Dialect dialect = Dialect::MessagePack);

}  // namespace quivel_sql::ast::msgpack
