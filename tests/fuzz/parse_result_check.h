#pragma once

// The rules every result record of the parser library's entries keeps, for
// their fuzz targets: a well formed record; a document that is one minimal
// MessagePack value; an error that is one of the library's own messages,
// never a defect. A broken rule aborts with the input.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "parser/msgpack_text.h"
#include "parser/quivel_sql_parser.h"

namespace quivel_fuzz {

[[noreturn]] inline void broken(std::string_view target, std::string_view what, std::string_view input) {
  std::fprintf(stderr, "%.*s: %.*s\n  input (%zu bytes): %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(what.size()), what.data(), input.size(),
               static_cast<int>(std::min<std::size_t>(input.size(), 200)), input.data());
  std::abort();
}

// Checks `r` and releases its buffers.
inline void check_parse_result(const ParseResult& r, std::string_view input, std::string_view target,
                               bool (*known_message)(std::string_view)) {
  if (r.reserved0 || r.reserved1 || r.reserved2) broken(target, "reserved field set", input);
  if (r.status == QUIVEL_PARSE_OK) {
    if (!r.payload || r.payload_len <= 0 || r.message || r.message_len) {
      broken(target, "malformed success record", input);
    }
    const std::string_view doc(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
    // Operator chains are built without nesting levels, so a document may
    // be deeper than the text tool reads.
    const std::string text = quivel_parser::testing::msgpack_text(doc);
    if (!text.starts_with("<error: nesting deeper than ")) {
      if (text.starts_with("<error")) broken(target, "malformed document: " + text, input);
      if (auto wide = quivel_parser::testing::non_minimal_encoding(doc)) broken(target, *wide, input);
    }
  } else {
    if (r.status != QUIVEL_PARSE_ERROR || r.payload || r.payload_len || !r.message) {
      broken(target, "malformed error record", input);
    }
    const std::string_view message(r.message, static_cast<std::size_t>(r.message_len));
    if (r.message[r.message_len] != '\0' || std::strlen(r.message) != message.size()) {
      broken(target, "message length or terminator wrong", input);
    }
    if (!known_message(message)) broken(target, "unexpected message: " + std::string(message), input);
  }
  quivel_free_buffer(r.payload);
  quivel_free_buffer(r.message);
}

}  // namespace quivel_fuzz
