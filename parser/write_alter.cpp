// The AlterTable record and its action records. Action spans are not
// written: they are the statement's.

#include "parser/document.h"

namespace quivel_parser {

namespace {

using K = NodeKind;

}  // namespace

Parsed<void> DocumentWriter::write_alter_table_kind(const SqlNode& alter) {
  const SqlNode& action = *child(alter, 1);
  // A MessagePack map states its entry count up front and has no end marker, so the count must
  // match what follows: four keys here plus the span entry make 5. Adding a field means raising
  // the number too.
  out_.map_header(5);
  out_.key("variant");
  out_.string("AlterTable");
  out_.key("if_exists");
  out_.boolean(alter.if_exists);
  out_.key("name");
  out_.string(first_ident(child(alter, 0)));
  out_.key("action");
  QP_TRY(write_alter_table_action(action));
  write_span_entry(alter.span);
  return {};
}

// Writes the value for the "action" key its caller has just emitted. The map counts cover only the
// keys written here, with no entry for a span.
Parsed<void> DocumentWriter::write_alter_table_action(const SqlNode& action) {
  switch (action.kind) {
    case K::nkAlterAddColumn:
      out_.map_header(3);
      out_.key("variant");
      out_.string("AddColumn");
      out_.key("if_not_exists");
      out_.boolean(action.if_not_exists);
      out_.key("column");
      // The column record is the one CREATE TABLE uses, and it brings its own map header and span.
      return write_column_def(*child(action, 0));
    case K::nkAlterDropColumn:
      out_.map_header(3);
      out_.key("variant");
      out_.string("DropColumn");
      out_.key("if_exists");
      out_.boolean(action.if_exists);
      out_.key("name");
      out_.string(first_ident(child(action, 0)));
      return {};
    case K::nkAlterRenameColumn:
      out_.map_header(3);
      out_.key("variant");
      out_.string("RenameColumn");
      out_.key("old_name");
      out_.string(first_ident(child(action, 0)));
      out_.key("new_name");
      out_.string(first_ident(child(action, 1)));
      return {};
    case K::nkAlterRenameTable:
      out_.map_header(2);
      out_.key("variant");
      out_.string("RenameTable");
      out_.key("new_name");
      out_.string(first_ident(child(action, 0)));
      return {};
    // ALTER COLUMN nests a second action map, so it leaves the switch and is written below.
    case K::nkAlterColumn:
      break;
    default:
      return parse_failure_at(action.span.start, "invalid ALTER TABLE action");
  }

  // Child 0 of the action is the column name, child 1 the operation to apply to it.
  const SqlNode& operation = *child(action, 1);
  out_.map_header(3);
  out_.key("variant");
  out_.string("AlterColumn");
  out_.key("name");
  out_.string(first_ident(child(action, 0)));
  out_.key("action");
  switch (operation.kind) {
    case K::nkAlterSetDataType:
      out_.map_header(2);
      out_.key("variant");
      out_.string("SetDataType");
      out_.key("data_type");
      return write_data_type(*child(operation, 0));
    case K::nkAlterSetDefault:
      out_.map_header(2);
      out_.key("variant");
      out_.string("SetDefault");
      out_.key("value");
      return write_expr(child(operation, 0));
    case K::nkAlterDropDefault:
      // No map header is written in the three unit cases, so the helper must supply the whole
      // value.
      write_unit_statement_kind("DropDefault");
      return {};
    case K::nkAlterSetNotNull:
      write_unit_statement_kind("SetNotNull");
      return {};
    case K::nkAlterDropNotNull:
      write_unit_statement_kind("DropNotNull");
      return {};
    default:
      // By now the outer map and the column name are already in the sink. The output is
      // incomplete, and only the returned error says so.
      return parse_failure_at(operation.span.start, "invalid ALTER COLUMN operation");
  }
}

}  // namespace quivel_parser
