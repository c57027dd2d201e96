// The Pragma and Explain records.

#include <string>

#include "parser/document.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_pragma_kind(const SqlNode& pragma) {
  out_.map_header(4);
  out_.key("variant");
  out_.string("Pragma");
  out_.key("name");
  out_.string(first_ident(child(pragma, 0)));
  out_.key("value");
  if (pragma.children().size() < 2) {
    out_.nil();
  } else {
    const SqlNode& value = *child(pragma, 1);
    if (value.kind == NodeKind::nkStringLit) {
      out_.string(value.str_val());
    } else if (value.kind == NodeKind::nkIntLit) {
      out_.integer(value.int_val());
    } else {
      // The header and the value key are already out by now, so output after a failure is not a
      // whole record.
      return parse_failure_at(value.span.start, "invalid PRAGMA value node");
    }
  }
  write_span_entry(pragma.span);
  return {};
}

Parsed<void> DocumentWriter::write_explain_kind(const SqlNode& explain) {
  out_.map_header(4);
  out_.key("variant");
  out_.string("Explain");
  out_.key("analyze");
  out_.boolean(explain.analyze);
  out_.key("format");
  out_.string(explain.details().format);
  out_.key("statement");
  // The statement is the fourth and last entry; no span follows it.
  return write_statement(*child(explain, 0));
}

}  // namespace quivel_parser
