/*
 * Turns a parsed statement list into MessagePack bytes and supplies the helpers that the record
 * writers share. ast_to_msgpack collects the bytes that write_document produces, either through
 * the staged encoder or through a DocumentWriter that goes statement by statement. For each
 * statement, write_statement wraps the record chosen by write_statement_kind together with its
 * span. Headers are emitted before their contents, so the calls that follow a header must write
 * exactly the entries it announced, in order.
 */
#include "parser/document.h"

#include "parser/fault.h"
#include "parser/staged_encoder.h"

namespace quivel_parser {

// A null entry faults just like an index past the end. The message counts from 1, so a missing
// index 0 of an nkCast reads "missing child 1 of nkCast".
const SqlNode* child(const SqlNode& node, std::size_t index) {
  const NodeList& children = node.children();
  if (index >= children.size() || children[index] == nullptr) {
    internal_fault(std::string("missing child ") + std::to_string(index + 1) + " of " + node_kind_name(node.kind));
  }
  return children[index];
}

const SqlNode& required(const SqlNode* node, const char* what) {
  if (node == nullptr) internal_fault(std::string("missing ") + what);
  return *node;
}

[[gnu::noinline]] std::unexpected<ParseError> unsupported_node(const char* what, NodeKind kind) {
  return parse_failure(std::string("unsupported ") + what + " node for MessagePack: " + node_kind_name(kind));
}

// A single continuous aggregate anywhere in the list sends the whole list through the staged
// encoder. The scan finishes before any output, so one document never mixes the two paths. It
// looks only at the list's own entries, not at nodes below them.
Parsed<void> write_document(const NodeList& statements, BufferSink& document) {
  for (const SqlNode* statement : statements) {
    if (statement->kind == NodeKind::nkCreateContinuousAggregate) {
      QP_TRY_ASSIGN(const std::string staged, encode_staged_statements(statements));
      // Appended only once the staged encoding has succeeded; the direct writer below can leave a
      // partial document behind when a later statement fails.
      document.append(staged.data(), staged.size());
      return {};
    }
  }
  DocumentWriter writer(document);
  return writer.write_statement_list(statements);
}

Parsed<std::string> ast_to_msgpack(const NodeList& statements) {
  BufferSink document;
  QP_TRY(write_document(statements, document));
  return std::string(document.buffer());
}

Parsed<void> DocumentWriter::write_statement_list(const NodeList& statements) {
  out_.array_header(statements.size());
  for (const SqlNode* statement : statements) QP_TRY(write_statement(*statement));
  return {};
}

Parsed<void> DocumentWriter::write_statement(const SqlNode& statement) {
  // The run ends after the key, so write_statement_kind has to write exactly one value before the
  // span entry completes the promised two.
  static constexpr EncodedRun kHead = EncodedRun().map(2).str("kind");
  out_.encoded(kHead);
  QP_TRY(write_statement_kind(statement));
  write_span_entry(statement.span);
  return {};
}

Parsed<void> DocumentWriter::write_statement_kind(const SqlNode& node) {
  using K = NodeKind;
  switch (node.kind) {
    case K::nkBegin:
      write_transaction_statement_kind("Begin", node);
      return {};
    case K::nkSetTransaction:
      write_transaction_statement_kind("SetTransaction", node);
      return {};
    case K::nkCommit:
      write_unit_statement_kind("Commit");
      return {};
    case K::nkRollback:
      write_unit_statement_kind("Rollback");
      return {};
    case K::nkSavepoint:
      write_named_statement_kind("Savepoint", node);
      return {};
    case K::nkRollbackToSavepoint:
      write_named_statement_kind("RollbackToSavepoint", node);
      return {};
    case K::nkReleaseSavepoint:
      write_named_statement_kind("ReleaseSavepoint", node);
      return {};
    case K::nkSelect:
      return write_select_kind(node);
    case K::nkValues:
      return write_values_kind(node);
    case K::nkInsert:
      return write_insert_kind(node);
    case K::nkUpdate:
      return write_update_kind(node);
    case K::nkDelete:
      return write_delete_kind(node);
    case K::nkMerge:
      return write_merge_kind(node);
    case K::nkCopy:
      return write_copy_kind(node);
    case K::nkCreateTable:
      return write_create_table_kind(node);
    case K::nkCreateIndex:
      return write_create_index_kind(node);
    case K::nkCreateSequence:
      return write_sequence_kind(node, "CreateSequence");
    case K::nkAlterSequence:
      return write_sequence_kind(node, "AlterSequence");
    case K::nkCreateView:
      return write_create_view_kind(node);
    case K::nkDropTable:
      return write_drop_kind(node, "DropTable");
    case K::nkDropView:
      return write_drop_kind(node, "DropView");
    case K::nkDropIndex:
      return write_drop_kind(node, "DropIndex");
    case K::nkDropSequence:
      return write_drop_kind(node, "DropSequence");
    case K::nkTruncate:
      return write_truncate_kind(node);
    case K::nkAlterTable:
      return write_alter_table_kind(node);
    case K::nkCreateContinuousAggregate:
      return write_continuous_aggregate_kind(node);
    case K::nkPragma:
      return write_pragma_kind(node);
    case K::nkExplain:
      return write_explain_kind(node);
    // A statement kind without a case above ends here as an ordinary parse error, not an internal
    // fault.
    default:
      return unsupported_node("statement", node.kind);
  }
}

namespace {

// The constant bytes around a span's numbers, which are all a span writes
// besides.
constexpr EncodedRun kSpanKey = EncodedRun().str("span");
constexpr EncodedRun kStartKey = EncodedRun().map(2).str("start");
constexpr EncodedRun kEndKey = EncodedRun().str("end");
constexpr EncodedRun kLineKey = EncodedRun().map(2).str("line");
constexpr EncodedRun kColumnKey = EncodedRun().str("column");
// An upper bound: exact key bytes, including the map header, plus the widest encoding of both
// integers. The encoders below receive only a pointer and cannot check space, so a new entry must
// be counted here as well.
constexpr std::size_t kLocationBytes = kLineKey.view().size() + kColumnKey.view().size() + 2 * kMaxIntegerBytes;
constexpr std::size_t kSpanBytes = kStartKey.view().size() + kEndKey.view().size() + 2 * kLocationBytes;

// Needs kLocationBytes free at `out` and returns the position after the last byte written, which
// lets calls be chained.
char* encode_location(char* out, std::int64_t line, std::int64_t column) {
  out = encode_bytes(out, kLineKey.view());
  out = encode_integer(out, line);
  out = encode_bytes(out, kColumnKey.view());
  return encode_integer(out, column);
}

char* encode_span(char* out, const Span& span) {
  out = encode_bytes(out, kStartKey.view());
  out = encode_location(out, span.start.line, span.start.column);
  out = encode_bytes(out, kEndKey.view());
  return encode_location(out, span.end.line, span.end.column);
}

}  // namespace

// Reserves the worst case first, then commits up to the end pointer the encoder returned, since
// small numbers take fewer bytes.
void DocumentWriter::write_span(const Span& span) { out_.commit(encode_span(out_.room(kSpanBytes), span)); }

void DocumentWriter::write_span_entry(const Span& span) {
  char* out = out_.room(kSpanKey.view().size() + kSpanBytes);
  out_.commit(encode_span(encode_bytes(out, kSpanKey.view()), span));
}

void DocumentWriter::write_location(std::int64_t line, std::int64_t column) {
  out_.commit(encode_location(out_.room(kLocationBytes), line, column));
}

void DocumentWriter::write_string_opt(std::string_view value) {
  if (value.empty()) {
    out_.nil();
  } else {
    out_.string(value);
  }
}

// Fits three-state fields such as SqlNode::ascending: -1 gives nil, 0 (DESC) gives false and 1
// (ASC) gives true.
void DocumentWriter::write_bool_opt(std::int64_t value) {
  if (value == -1) {
    out_.nil();
  } else {
    out_.boolean(value != 0);
  }
}

void DocumentWriter::write_string_seq_opt(const std::vector<std::string>& values) {
  if (values.empty()) return out_.nil();
  out_.array_header(values.size());
  for (const std::string& v : values) out_.string(v);
}

void DocumentWriter::write_unit_statement_kind(std::string_view variant) {
  out_.map_header(1);
  out_.key("variant");
  out_.string(variant);
}

// A node without children faults in first_child, while a first child that yields no identifier
// gives an empty string, not nil.
void DocumentWriter::write_named_statement_kind(std::string_view variant, const SqlNode& node) {
  out_.map_header(2);
  out_.key("variant");
  out_.string(variant);
  out_.key("name");
  out_.string(first_ident(node.first_child()));
}

// Both options are written even when absent, which keeps the count at 3: a plain BEGIN has nil for
// each.
void DocumentWriter::write_transaction_statement_kind(std::string_view variant, const SqlNode& node) {
  out_.map_header(3);
  out_.key("variant");
  out_.string(variant);
  out_.key("isolation_level");
  write_string_opt(node.isolation_level());
  out_.key("access_mode");
  write_string_opt(node.access_mode());
}

std::string first_ident(const SqlNode* node) {
  // A list whose first child is a list again: walk down, never recurse.
  while (node) {
    switch (node->kind) {
      case NodeKind::nkIdentifier:
      case NodeKind::nkStringLit:
        return node->str_val();
      // These carry no name, so they end the walk here; going on to children() would fault on a
      // payload such as an integer's.
      case NodeKind::nkIntLit:
      case NodeKind::nkFloatLit:
      case NodeKind::nkBoolLit:
      case NodeKind::nkNull:
      case NodeKind::nkParameter:
        return {};
      default:
        break;
    }
    // Other kinds without children fault here, as reading a field they lack.
    const NodeList& children = node->children();
    // Calling front() on an empty list would be undefined behaviour. A null first child instead
    // ends the loop and also gives an empty name.
    if (children.empty()) return {};
    node = children.front();
  }
  return {};
}

}  // namespace quivel_parser
