// FROM items: the Table, Derived, Function and Join records. A FROM list
// is a left-deep join tree as deep as the list is long, so the left spine
// is walked in a loop; only right operands and derived tables recurse, and
// the grammar's nesting limit bounds both.

#include <string>
#include <vector>

#include "parser/document.h"
#include "parser/fault.h"
#include "parser/names.h"

namespace quivel_parser {

namespace {

using K = NodeKind;

// Turns one FROM item into its MessagePack record. write_from_item walks down the left spine of a
// join tree and opens a map for each join, hands the leftmost item to write_single, then climbs
// back up to finish those maps. write_single picks the table, derived or function writer and
// passes the alias node along, whose name and columns end up inside the item's record. A map
// header states its entry count before the entries, so a key added or dropped must change that
// count too.
bool is_join(const SqlNode* item) { return item != nullptr && (item->kind == K::nkJoin || item->kind == K::nkFromJoin); }

void write_alias_name(DocumentWriter& w, const SqlNode* alias) {
  if (alias) {
    w.out().string(alias->alias().name);
  } else {
    w.out().nil();
  }
}

void write_names(MsgPackWriter& out, const std::vector<std::string>* names) {
  out.array_header(names ? names->size() : 0);
  if (names) {
    for (const std::string& name : *names) out.string(name);
  }
}

// Points into the alias node. Without an alias the result is null, which write_names turns into an
// empty array, the same output as for an alias that lists no columns.
const std::vector<std::string>* alias_columns(const SqlNode* alias) { return alias ? &alias->alias().columns : nullptr; }

void write_table(DocumentWriter& w, const std::string& name, const SqlNode* alias, const SqlNode& span_node,
                 bool full_form) {
  MsgPackWriter& out = w.out();
  // The span counts as an entry: variant, name, alias and span make 4, and columns makes 5 in the
  // full form.
  out.map_header(full_form ? 5 : 4);
  out.key("variant");
  out.string("Table");
  out.key("name");
  out.string(name);
  out.key("alias");
  write_alias_name(w, alias);
  if (full_form) {
    out.key("columns");
    write_names(out, alias_columns(alias));
  }
  w.write_span_entry(span_node.span);
}

Parsed<void> write_derived(DocumentWriter& w, const SqlNode& derived, const SqlNode* alias, const SqlNode& span_node,
                           bool full_form) {
  MsgPackWriter& out = w.out();
  out.map_header(full_form ? 6 : 5);
  out.key("variant");
  out.string("Derived");
  out.key("subquery");
  QP_TRY(w.write_query_body(*child(derived, 0)));
  out.key("alias");
  write_alias_name(w, alias);
  out.key("columns");
  write_names(out, alias_columns(alias));
  if (full_form) {
    out.key("lateral");
    out.boolean(derived.lateral);
  }
  w.write_span_entry(span_node.span);
  return {};
}

Parsed<void> write_function(DocumentWriter& w, const SqlNode& function, const SqlNode* alias,
                            const SqlNode& span_node) {
  MsgPackWriter& out = w.out();
  const NodeList& children = function.children();
  out.map_header(8);
  out.key("variant");
  out.string("Function");
  out.key("name");
  out.string(first_ident(child(function, 0)));
  out.key("args");
  // Child 0 is the function's name, so f(1, 2) has three children and writes an args array of 2.
  // The subtraction relies on that name being there.
  out.array_header(children.size() - 1);
  for (std::size_t i = 1; i < children.size(); ++i) QP_TRY(w.write_expr(children[i]));
  out.key("alias");
  write_alias_name(w, alias);
  out.key("columns");
  write_names(out, alias_columns(alias));
  out.key("lateral");
  out.boolean(function.lateral);
  out.key("with_ordinality");
  out.boolean(function.with_ordinality);
  w.write_span_entry(span_node.span);
  return {};
}

// Every item but a join.
Parsed<void> write_single(DocumentWriter& w, const SqlNode* item, bool full_form) {
  if (item == nullptr) {
    w.out().nil();
    return {};
  }
  switch (item->kind) {
    case K::nkIdentifier:
      write_table(w, item->str_val(), nullptr, *item, full_form);
      return {};
    case K::nkAlias: {
      const SqlNode& inner = required(item->alias().expr, "aliased FROM item");
      // The alias node is passed both as the alias and as the span node, so the record carries the
      // span of the aliased item, not that of the inner one.
      if (inner.kind == K::nkFromDerived) return write_derived(w, inner, item, *item, full_form);
      if (inner.kind == K::nkFromFunction) return write_function(w, inner, item, *item);
      write_table(w, first_ident(&inner), item, *item, full_form);
      return {};
    }
    case K::nkFromDerived:
      return write_derived(w, *item, nullptr, *item, full_form);
    case K::nkFromFunction:
      return write_function(w, *item, nullptr, *item);
    default:
      write_table(w, first_ident(item), nullptr, *item, full_form);
      return {};
  }
}

}  // namespace

Parsed<void> DocumentWriter::write_from_item(const SqlNode* item, bool full_form) {
  // Each join's record is opened going down the left spine, and finished
  // coming back up once everything to its left has been written.
  std::vector<const SqlNode*> spine;
  for (const SqlNode* n = item; is_join(n); n = n->join().left) {
    spine.push_back(n);
    out_.map_header(8);
    out_.key("variant");
    out_.string("Join");
    out_.key("left");
  }
  // For a JOIN b JOIN c the spine holds the outer join, then the inner one. The item a is written
  // here; the reverse walk then adds b and ends the inner record, and adds c and ends the outer
  // one. Without a join the spine is empty and the item itself is written.
  QP_TRY(write_single(*this, spine.empty() ? item : spine.back()->join().left, full_form));
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const JoinFields& j = (*it)->join();
    out_.key("right");
    QP_TRY(write_from_item(j.right, full_form));
    out_.key("join_type");
    out_.string(normalized_join_kind(j.kind));
    out_.key("condition");
    QP_TRY(write_expr(j.condition));
    out_.key("using");
    write_string_seq_opt(j.using_columns);
    out_.key("natural");
    out_.boolean(j.natural);
    write_span_entry((*it)->span);
  }
  return {};
}

}  // namespace quivel_parser
