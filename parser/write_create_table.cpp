// The CreateTable and CreateIndex records, with the column, constraint and
// option records that ALTER TABLE reuses.

#include <string>
#include <string_view>
#include <vector>

#include "parser/ascii.h"
#include "parser/document.h"

namespace quivel_parser {

namespace {

// NO ACTION and an absent clause are written alike.
const char* referential_action_variant(std::string_view action) {
  // Matching ignores case but not spacing: "set null" gives "SetNull", while two spaces between
  // the words would not match.
  const std::string upper = ascii_upper(action);
  if (upper == "CASCADE") return "Cascade";
  if (upper == "RESTRICT") return "Restrict";
  if (upper == "SET NULL") return "SetNull";
  return "NoAction";
}

// Known methods get one fixed spelling whatever their case, so "btree" and "BTREE" both become
// "BTree". An unknown method keeps the spelling it was given, not the upper-cased copy.
std::string normalized_index_method(std::string_view method) {
  const std::string upper = ascii_upper(method);
  if (upper == "HNSW") return "Hnsw";
  if (upper == "BTREE") return "BTree";
  if (upper == "FTS") return "Fts";
  return std::string(method);
}

// The explicit tag wins, and the node's first identifier stands in when the tag is empty.
// Upper-casing here is what lets the writers below compare against upper-case literals.
std::string constraint_variant_tag(const SqlNode& constraint) {
  const std::string& tag = constraint.details().tag;
  return ascii_upper(tag.empty() ? first_ident(&constraint) : tag);
}

// Every constraint record starts {"variant": ..., "name": CONSTRAINT name or nil, ...}.
void begin_constraint(DocumentWriter& w, std::size_t entries, const char* variant, const SqlNode& constraint) {
  // `entries` is the size of the whole record, not of this opening: it counts variant, name, the
  // branch's own keys and the closing span. NOT NULL adds no keys and passes 3; CHECK adds one and
  // passes 4.
  w.out().map_header(entries);
  w.out().key("variant");
  w.out().string(variant);
  w.out().key("name");
  w.write_string_opt(constraint.details().constraint_name);
}

}  // namespace

// Works in two passes. The children are first sorted by kind, because each array's length must be
// written before its elements and columns and constraints may be mixed in the child list. Order
// within each group is kept.
Parsed<void> DocumentWriter::write_create_table_kind(const SqlNode& create) {
  std::string name;
  bool named = false;
  std::vector<const SqlNode*> columns;
  std::vector<const SqlNode*> constraints;
  const SqlNode* options = nullptr;
  for (const SqlNode* c : create.children()) {
    if (c == nullptr) continue;
    switch (c->kind) {
      case NodeKind::nkIdentifier:
        // The first identifier is the table name and later ones are ignored. Without any, the name
        // is written as an empty string.
        if (!named) {
          name = c->str_val();
          named = true;
        }
        break;
      case NodeKind::nkColumnDef:
        columns.push_back(c);
        break;
      case NodeKind::nkConstraint:
        constraints.push_back(c);
        break;
      case NodeKind::nkWithOptions:
        options = c;
        break;
      default:
        break;
    }
  }

  out_.map_header(8);
  out_.key("variant");
  out_.string("CreateTable");
  out_.key("if_not_exists");
  out_.boolean(create.if_not_exists);
  out_.key("temporary");
  out_.boolean(create.temporary);
  out_.key("name");
  out_.string(name);
  out_.key("columns");
  out_.array_header(columns.size());
  for (const SqlNode* column : columns) QP_TRY(write_column_def(*column));
  out_.key("constraints");
  out_.array_header(constraints.size());
  for (const SqlNode* constraint : constraints) QP_TRY(write_table_constraint(*constraint));
  out_.key("with_options");
  // The key is written even when the table has no options, as an empty array, so the count of 8
  // always holds.
  QP_TRY(write_index_options(options));
  write_span_entry(create.span);
  return {};
}

Parsed<void> DocumentWriter::write_column_def(const SqlNode& column) {
  const ColumnDefFields& fields = column.column_def();
  out_.map_header(4);
  out_.key("name");
  out_.string(fields.name);
  out_.key("data_type");
  QP_TRY(write_data_type(required(fields.type, "column type")));
  out_.key("constraints");
  out_.array_header(fields.constraints.size());
  for (const SqlNode* constraint : fields.constraints) {
    QP_TRY(write_column_constraint(required(constraint, "column constraint")));
  }
  write_span_entry(column.span);
  return {};
}

// The caller has already written the array length, so each call must add exactly one record or
// fail.
Parsed<void> DocumentWriter::write_column_constraint(const SqlNode& constraint) {
  const NodeDetails& d = constraint.details();
  const std::string tag = constraint_variant_tag(constraint);
  // Binds this constraint so that each branch states only its entry count and variant.
  auto head = [&](std::size_t entries, const char* variant) { begin_constraint(*this, entries, variant, constraint); };

  if (tag == "NOT NULL") {
    head(3, "NotNull");
  } else if (tag == "PRIMARY KEY") {
    head(3, "PrimaryKey");
  } else if (tag == "UNIQUE") {
    head(3, "Unique");
  } else if (tag == "DEFAULT") {
    head(4, "Default");
    out_.key("value");
    const NodeList& children = constraint.children();
    // The default expression is child 1. With fewer children a null goes to write_expr, which
    // decides the outcome.
    QP_TRY(write_expr(children.size() < 2 ? nullptr : children[1]));
  } else if (tag == "CHECK") {
    head(4, "Check");
    out_.key("expression");
    // The CHECK expression is held in the node's condition field, not among its children.
    QP_TRY(write_expr(constraint.condition));
  } else if (tag == "REFERENCES") {
    // Nine entries: variant and name from the head, six keys here, and the span after the chain.
    head(9, "References");
    out_.key("table");
    out_.string(d.ref_table);
    out_.key("columns");
    out_.array_header(d.ref_columns.size());
    for (const std::string& c : d.ref_columns) out_.string(c);
    out_.key("on_delete");
    out_.string(referential_action_variant(d.on_delete));
    out_.key("on_update");
    out_.string(referential_action_variant(d.on_update));
    out_.key("deferrable");
    out_.boolean(constraint.deferrable);
    out_.key("initially_deferred");
    out_.boolean(constraint.initially_deferred);
  } else if (tag == "IDENTITY") {
    head(5, "Identity");
    out_.key("generation");
    out_.string(d.detail == "ALWAYS" ? "Always" : "ByDefault");
    out_.key("options");
    QP_TRY(write_sequence_options(d.seq_options));
  } else {
    // Not one the grammar builds; the front end refuses the variant.
    out_.map_header(2);
    // Two entries, the variant and the shared span below; unlike the other branches this one
    // writes no name.
    out_.key("variant");
    out_.string(tag);
  }
  // Closes the record for every branch, the fallback included, so each count above allows one
  // entry for it.
  write_span_entry(constraint.span);
  return {};
}

// Differs from the column form in that key columns are listed by name, and an unknown tag is an
// error instead of a record.
Parsed<void> DocumentWriter::write_table_constraint(const SqlNode& constraint) {
  const NodeDetails& d = constraint.details();
  const std::string tag = constraint_variant_tag(constraint);
  auto head = [&](std::size_t entries, const char* variant) { begin_constraint(*this, entries, variant, constraint); };
  auto strings = [&](const std::vector<std::string>& values) {
    out_.array_header(values.size());
    for (const std::string& v : values) out_.string(v);
  };

  if (tag == "PRIMARY KEY" || tag == "UNIQUE") {
    // Both kinds have the same layout, so only the variant differs.
    head(4, tag == "UNIQUE" ? "Unique" : "PrimaryKey");
    out_.key("columns");
    strings(d.columns);
  } else if (tag == "CHECK") {
    head(4, "Check");
    out_.key("expression");
    QP_TRY(write_expr(constraint.condition));
  } else if (tag == "FOREIGN KEY") {
    head(10, "ForeignKey");
    out_.key("columns");
    strings(d.columns);
    out_.key("referenced_table");
    out_.string(d.ref_table);
    out_.key("referenced_columns");
    strings(d.ref_columns);
    out_.key("on_delete");
    out_.string(referential_action_variant(d.on_delete));
    out_.key("on_update");
    out_.string(referential_action_variant(d.on_update));
    out_.key("deferrable");
    out_.boolean(constraint.deferrable);
    out_.key("initially_deferred");
    out_.boolean(constraint.initially_deferred);
  } else {
    // Nothing of this record has been written yet, but the enclosing array has already counted it,
    // so the document cannot be continued after this error.
    return parse_failure_at(constraint.span.start, "unsupported table constraint " + tag);
  }
  write_span_entry(constraint.span);
  return {};
}

// Shared by CREATE TABLE and CREATE INDEX. A null list and a list without options both come out as
// an empty array.
Parsed<void> DocumentWriter::write_index_options(const SqlNode* options) {
  if (options == nullptr) {
    out_.array_header(0);
    return {};
  }
  const NodeList& children = options->children();
  out_.array_header(children.size());
  for (const SqlNode* option : children) QP_TRY(write_index_option(required(option, "index option")));
  return {};
}

Parsed<void> DocumentWriter::write_index_option(const SqlNode& option) {
  const NodeList& children = option.children();
  out_.map_header(3);
  out_.key("key");
  out_.string(first_ident(child(option, 0)));
  out_.key("value");
  // An option given as a bare key is written with an empty string as its value, which keeps the
  // record at three entries.
  out_.string(children.size() < 2 ? std::string() : first_ident(children[1]));
  write_span_entry(option.span);
  return {};
}

Parsed<void> DocumentWriter::write_create_index_kind(const SqlNode& create) {
  const NodeList& children = create.children();
  const SqlNode* method = children.size() > 3 ? children[3] : nullptr;
  // Child 3 is the method only if it is an identifier. When the method is omitted, the WITH
  // options can take that position: name, table, column, options leaves `method` null and the
  // options are picked up below.
  if (method != nullptr && method->kind != NodeKind::nkIdentifier) method = nullptr;
  const SqlNode* options = nullptr;
  // Options are looked up from the end because their index depends on whether a method precedes
  // them: 3 without one, 4 with one.
  if (!children.empty() && children.back() != nullptr && children.back()->kind == NodeKind::nkWithOptions) {
    options = children.back();
  }

  out_.map_header(8);
  out_.key("variant");
  out_.string("CreateIndex");
  out_.key("if_not_exists");
  out_.boolean(create.if_not_exists);
  out_.key("name");
  out_.string(first_ident(child(create, 0)));
  out_.key("table");
  out_.string(first_ident(child(create, 1)));
  out_.key("column");
  out_.string(first_ident(child(create, 2)));
  out_.key("method");
  if (method != nullptr) {
    out_.string(normalized_index_method(method->str_val()));
  } else {
    // An omitted method is written as nil rather than dropped, since the header has promised 8
    // entries.
    out_.nil();
  }
  out_.key("options");
  QP_TRY(write_index_options(options));
  write_span_entry(create.span);
  return {};
}

}  // namespace quivel_parser
