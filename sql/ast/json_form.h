#pragma once

// The syntax tree's JSON form: the compact text a view's definition is
// stored in, and the value tree the planner walks. Every record is an
// object of its fields in declaration order, every tagged union an object
// led by "variant", and every text the writers produce reads back as an
// equal tree; the reader's messages and positions reach users, so they are
// fixed word for word.
//
// One writer serves both targets (compact text and a quivel_core::json
// value tree that prints as the same text). The reader takes the root
// statement and its span straight from the text and everything below a
// tagged object from buffered content, by the same rules as the parser
// library's document.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "sql/ast/ast.h"

namespace quivel_sql::ast::json {

using quivel_core::json::Error;
using quivel_core::json::Result;
using quivel_core::json::Value;

// Nesting of arrays and objects a document may have, the outermost object
// (or a list's outer array) counted as the first level. Writers refuse a
// deeper tree, so nothing is stored that could not be read back.
inline constexpr std::size_t kMaxDepth = 127;

// Compact text writers append to `out`; on failure what was appended so far
// stays there and must not be used. Readers of a value take buffered
// content: a parsed value whose objects keep every member in order.
struct Statement {
  static Result<void> write(const ast::Statement& statement, std::string& out);
  // Exactly one statement; only whitespace may follow it. Errors carry the
  // line and column where reading stopped.
  static Result<ast::Statement> from_str(std::string_view text);
  static Result<ast::Statement> read(const Value& value);
};

struct StatementKind {
  static Result<void> write(const ast::StatementKind& kind, std::string& out);
  static Result<ast::StatementKind> read(const Value& value);
};

struct Expr {
  static Result<void> write(const ast::Expr& expr, std::string& out);
  static Result<ast::Expr> read(const Value& value);
};

struct DataType {
  static Result<void> write(const ast::DataType& type, std::string& out);
  static Result<ast::DataType> read(const Value& value);
};

struct Span {
  static Result<void> write(const ast::Span& span, std::string& out);
  static Result<ast::Span> read(const Value& value);
};

// A query block as a plain record (no "variant"), as it stands where a
// field holds a Select rather than a query body.
struct Select {
  static Result<void> write(const ast::Select& select, std::string& out);
  static Result<ast::Select> read(const Value& value);
};

struct Location {
  static Result<ast::Location> read(const Value& value);
};

// A table's constraint list as the catalog stores it: one compact JSON
// array, 127 levels counted from the array itself. Reading takes the list
// and each constraint's tag (a name, never a position) straight from the
// text, the rest of each constraint from buffered content.
struct TableConstraint {
  static Result<void> write_list(const std::vector<ast::TableConstraint>& constraints, std::string& out);
  static Result<std::vector<ast::TableConstraint>> read_stored_list(std::string_view text);
};

// A JSON object of expressions by name, members in the order given (the
// catalog keeps a table's column defaults so); each expression document
// stands one level inside the object. Reading keeps the members in their
// order, repeats included, for the caller to judge.
struct NamedExprs {
  static Result<void> write(std::span<const std::pair<std::string_view, const ast::Expr*>> members,
                            std::string& out);
  static Result<std::vector<std::pair<std::string, ast::Expr>>> read_stored(std::string_view text);
};

}  // namespace quivel_sql::ast::json

namespace quivel_sql::ast::json_value {

using quivel_core::json::Result;
using quivel_core::json::Value;

// The same documents as value trees: each object holds its keys in the
// order the text shows them, each number its text.
struct Statement {
  static Result<Value> write(const ast::Statement& statement);
};

struct StatementKind {
  static Result<Value> write(const ast::StatementKind& kind);
};

struct Expr {
  static Result<Value> write(const ast::Expr& expr);
};

struct DataType {
  static Result<Value> write(const ast::DataType& type);
};

struct Span {
  static Result<Value> write(const ast::Span& span);
};

// The plain record, the tree the planner walks for a view's dependencies.
struct Select {
  static Result<Value> write(const ast::Select& select);
};

}  // namespace quivel_sql::ast::json_value
