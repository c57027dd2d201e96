// The CreateView, DROP-family and Truncate records. The IF [NOT] EXISTS
// clauses are flags on the node, so a quoted name spelled like the clause
// stays a name.

#include "parser/document.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_create_view_kind(const SqlNode& create) {
  const SqlNode& columns = *child(create, 1);
  const SqlNode& query = *child(create, 2);
  out_.map_header(6);
  out_.key("variant");
  out_.string("CreateView");
  out_.key("if_not_exists");
  out_.boolean(create.if_not_exists);
  out_.key("name");
  out_.string(first_ident(child(create, 0)));
  out_.key("columns");
  out_.array_header(columns.children().size());
  for (const SqlNode* column : columns.children()) out_.string(first_ident(column));
  out_.key("query");
  QP_TRY(write_statement(query));
  write_span_entry(create.span);
  return {};
}

Parsed<void> DocumentWriter::write_drop_kind(const SqlNode& drop, std::string_view variant) {
  out_.map_header(4);
  out_.key("variant");
  out_.string(variant);
  out_.key("if_exists");
  out_.boolean(drop.if_exists);
  out_.key("name");
  out_.string(first_ident(child(drop, 0)));
  write_span_entry(drop.span);
  return {};
}

Parsed<void> DocumentWriter::write_truncate_kind(const SqlNode& truncate) {
  out_.map_header(3);
  out_.key("variant");
  out_.string("Truncate");
  out_.key("name");
  out_.string(first_ident(child(truncate, 0)));
  write_span_entry(truncate.span);
  return {};
}

}  // namespace quivel_parser
