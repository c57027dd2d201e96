#pragma once

// Runs the C entry as the engine does and checks the result record's
// invariants on every call, so each test also checks the boundary.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parser/msgpack_text.h"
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

}  // namespace quivel_parser::testing
