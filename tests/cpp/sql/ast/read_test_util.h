#pragma once

// The roads into the syntax-tree reader that its tests share: a hand-built
// value checked to be one whole value, and SQL text through the parser
// library and the pre-scan into statements.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/msgpack/decode.h"
#include "core/msgpack/prescan.h"
#include "parser/quivel_sql_parser.h"
#include "sql/ast/debug.h"
#include "sql/ast/msgpack_read.h"

namespace quivel_sql::ast {

inline std::string_view value_of(std::string_view bytes) {
  std::size_t pos = 0;
  EXPECT_TRUE(quivel_core::msgpack::skip_value(bytes, pos).has_value());
  EXPECT_EQ(pos, bytes.size());
  return bytes;
}

// The statements of `sql`, or "error: " + the step that failed and why.
inline std::variant<std::vector<Statement>, std::string> statements_of(std::string_view sql) {
  const ParseResult r = quivel_parse_sql(sql.data(), static_cast<std::int32_t>(sql.size()));
  if (r.status != QUIVEL_PARSE_OK) {
    std::string message(r.message, static_cast<std::size_t>(r.message_len));
    quivel_free_buffer(r.message);
    return "error: parser: " + message;
  }
  const std::string document(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
  quivel_free_buffer(r.payload);
  if (quivel_core::msgpack::prescan(document)) return std::string("error: pre-scan");
  auto statements = msgpack::read_statement_list(document);
  if (!statements) return "error: " + statements.error().message;
  return std::move(*statements);
}

// The statement kinds of `sql` rendered and joined by "; ", or the error.
inline std::string kinds_of(std::string_view sql) {
  auto statements = statements_of(sql);
  if (auto* error = std::get_if<std::string>(&statements)) return *error;
  std::string out;
  for (const Statement& s : std::get<std::vector<Statement>>(statements)) {
    if (!out.empty()) out += "; ";
    out += debug_string(s.kind);
  }
  return out;
}

}  // namespace quivel_sql::ast
