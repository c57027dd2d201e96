#pragma once

// Runs the C entry as the engine does and checks the result record's
// invariants on every call, so each test also checks the boundary.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parser/msgpack_text.h"
#include "parser/node_dump.h"
#include "parser/parser.h"
#include "parser/quivel_sql_parser.h"

namespace quivel_parser::testing {

struct Outcome {
  bool ok = false;
  std::string document;  // on success
  std::string message;   // on error
};

inline Outcome parse_sql(std::string_view sql) {
  const ParseResult r = quivel_parse_sql(sql.data(), static_cast<std::int32_t>(sql.size()));
  Outcome out;
  EXPECT_EQ(r.reserved0, 0u);
  EXPECT_EQ(r.reserved1, 0u);
  EXPECT_EQ(r.reserved2, 0u);
  if (r.status == QUIVEL_PARSE_OK) {
    EXPECT_NE(r.payload, nullptr);
    EXPECT_GT(r.payload_len, 0);
    EXPECT_EQ(r.message, nullptr);
    EXPECT_EQ(r.message_len, 0);
    out.ok = true;
    out.document.assign(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
  } else {
    EXPECT_EQ(r.status, static_cast<std::uint32_t>(QUIVEL_PARSE_ERROR));
    EXPECT_EQ(r.payload, nullptr);
    EXPECT_EQ(r.payload_len, 0);
    EXPECT_NE(r.message, nullptr);
    if (r.message) {
      EXPECT_EQ(r.message[r.message_len], '\0');
      out.message.assign(r.message, static_cast<std::size_t>(r.message_len));
    }
  }
  quivel_free_buffer(r.payload);
  quivel_free_buffer(r.message);
  return out;
}

// The document as text, or "error: " + the message.
inline std::string document_text(std::string_view sql, bool spans = false) {
  Outcome out = parse_sql(sql);
  if (!out.ok) return "error: " + out.message;
  if (auto wide = non_minimal_encoding(out.document)) ADD_FAILURE() << sql << ": " << *wide;
  return msgpack_text(out.document, spans);
}

// Every statement of the text, spans completed, one dump a line, or
// "error: " + the message; straight from the grammar, without the writer.
inline std::string tree(std::string_view sql, bool spans = false) {
  NodeArena arena;
  Parser parser(sql, arena);
  Parsed<NodeList> statements = parser.parse_statements();
  if (!statements) return "error: " + statements.error().message;
  return dump(*statements, spans);
}

// A positioned error on line 1 as document_text reports it.
inline std::string error_at(int column, std::string_view message, std::string_view got) {
  return "error: Parse error at line 1, col " + std::to_string(column) + ": " + std::string(message) + " (got " +
         std::string(got) + ")";
}

inline constexpr std::string_view kStatementExpected =
    "expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, SELECT, INSERT, UPDATE, DELETE, MERGE, COPY, CREATE, "
    "DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, START TRANSACTION, SET TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE)";

// One row of a golden table: a text and what it must give.
struct Case {
  std::string sql;
  std::string expected;
};
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.sql; }

}  // namespace quivel_parser::testing
