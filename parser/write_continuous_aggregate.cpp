// The CreateContinuousAggregate record. Its query is the reduced Select
// record plus the query's span: the engine reads it with a reader of its
// own, and the clauses the full record adds are refused before encoding.

#include "parser/document.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_continuous_aggregate_kind(const SqlNode& create) {
  const SqlNode& name = *child(create, 0);
  const SqlNode& options = *child(create, 2);
  out_.map_header(6);
  out_.key("variant");
  out_.string("CreateContinuousAggregate");
  out_.key("name");
  out_.string(name.str_val());
  out_.key("name_span");
  write_span(name.span);
  out_.key("query");
  QP_TRY(write_continuous_aggregate_query(*child(create, 1)));
  out_.key("options");
  out_.array_header(options.children().size());
  for (const SqlNode* option : options.children()) {
    QP_TRY(write_continuous_aggregate_option(required(option, "continuous aggregate option")));
  }
  write_span_entry(create.span);
  return {};
}

Parsed<void> DocumentWriter::write_continuous_aggregate_option(const SqlNode& option) {
  const SqlNode& key = *child(option, 0);
  const SqlNode& value = *child(option, 1);
  out_.map_header(5);
  out_.key("key");
  out_.string(key.str_val());
  out_.key("key_span");
  write_span(key.span);
  out_.key("value");
  out_.string(value.str_val());
  out_.key("value_span");
  write_span(value.span);
  write_span_entry(option.span);
  return {};
}

Parsed<void> DocumentWriter::write_continuous_aggregate_query(const SqlNode& query) {
  out_.map_header(12);
  QP_TRY(write_select_fields(query, false));
  write_span_entry(query.span);
  return {};
}

}  // namespace quivel_parser
