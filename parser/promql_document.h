#pragma once

// The PromQL document: the tree as one MessagePack node record,
// {"kind": variant record, "span": span}, every child a node record of its
// own. Positions carry line, column and byte offset, and ends lie just
// after the last byte, unlike the SQL document's locations.

#include <cstdint>
#include <string>
#include <string_view>

#include "parser/msgpack.h"
#include "parser/parse_error.h"
#include "parser/promql_ast.h"

namespace quivel_parser {

class PromDocumentWriter {
 public:
  explicit PromDocumentWriter(BufferSink& sink) : out_(sink) {}

  // With an explicit stack: a left-associative chain is as deep as it is
  // long.
  void write_expr(const PromExpr& root);
  void write_matcher(const PromMatcher& matcher);
  void write_duration(const PromDuration& duration);
  void write_span(const PromSpan& span);
  void write_position(const PromPosition& position);

 private:
  MsgPackWriter out_;
};

// Parses the text and returns its document.
Parsed<std::string> encode_promql_to_msgpack(std::string_view text);

// The C entry's input rules (parser/input.h), then the document: `length`
// bytes from `text` always, none beyond.
Parsed<std::string> promql_document_of_input(const char* text, std::int32_t length);

}  // namespace quivel_parser
