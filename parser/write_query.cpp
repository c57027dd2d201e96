// The Select and Values records, WITH and its common table expressions,
// select items, named windows and set operations. Query records nest only
// through parenthesised constructs, which the grammar's nesting limit
// bounds, so these writers may recurse.

#include <string>

#include "parser/document.h"
#include "parser/fault.h"
#include "parser/names.h"

namespace quivel_parser {

namespace {

using K = NodeKind;

// The parts of a query block's children that its record reads.
struct QueryParts {
  const SqlNode* with = nullptr;
  bool distinct = false;
  const SqlNode* distinct_on = nullptr;
  // The first nkExprList child. In a VALUES query that is the first row, which write_values_kind
  // does not read from here.
  const SqlNode* select_list = nullptr;
  const SqlNode* from = nullptr;
  // where, having and qualify hold the expression inside the clause, ready for write_expr, while
  // from, group_by and windows hold the clause node, whose children are the items.
  const SqlNode* where = nullptr;
  const SqlNode* group_by = nullptr;
  const SqlNode* having = nullptr;
  const SqlNode* windows = nullptr;
  const SqlNode* qualify = nullptr;
  const SqlNode* order_by = nullptr;
  // Kept as the clause node because with_ties is read from it as well as the limit expression in
  // child 0.
  const SqlNode* limit = nullptr;
  const SqlNode* offset = nullptr;
  // The VALUES rows (nkExprList) and set operations are counted here and
  // found again among `query`'s children when written: a query record's
  // frame waits on every nested query inside it, so it holds no lists.
  const SqlNode* query = nullptr;
  std::size_t row_count = 0;
  std::size_t set_operation_count = 0;
};

// Sorts the children by kind in one pass, so their order does not matter except among repeats: the
// first expression list stays the select list, while for the other stored clauses a later one
// replaces an earlier one. The result points into the query's tree and must not outlive it.
QueryParts query_parts(const SqlNode& query) {
  QueryParts parts;
  parts.query = &query;
  for (const SqlNode* c : query.children()) {
    if (c == nullptr) continue;
    switch (c->kind) {
      case K::nkWithClause:
        parts.with = c;
        break;
      case K::nkIdentifier:
        if (c->str_val() == "DISTINCT") parts.distinct = true;
        break;
      case K::nkDistinctOnClause:
        parts.distinct_on = c;
        break;
      case K::nkExprList:
        if (parts.select_list == nullptr) parts.select_list = c;
        // Counts the lists of a SELECT too, but only the Values record uses the number.
        ++parts.row_count;
        break;
      case K::nkFromClause:
        parts.from = c;
        break;
      case K::nkWhereClause:
        parts.where = child(*c, 0);
        break;
      case K::nkGroupByClause:
        parts.group_by = c;
        break;
      case K::nkHavingClause:
        parts.having = child(*c, 0);
        break;
      case K::nkWindowClause:
        parts.windows = c;
        break;
      case K::nkQualifyClause:
        parts.qualify = child(*c, 0);
        break;
      case K::nkSetOperation:
        ++parts.set_operation_count;
        break;
      case K::nkOrderByClause:
        parts.order_by = c;
        break;
      case K::nkLimitClause:
        parts.limit = c;
        break;
      case K::nkOffsetClause:
        parts.offset = c;
        break;
      default:
        break;
    }
  }
  return parts;
}

std::size_t count_of(const SqlNode* list) { return list ? list->children().size() : 0; }

// Shared by the Select and Values records: set operations, ORDER BY, limit
// and offset.
[[gnu::noinline]] Parsed<void> write_query_tail(DocumentWriter& w, const QueryParts& parts) {
  MsgPackWriter& out = w.out();
  out.key("set_operations");
  out.array_header(parts.set_operation_count);
  for (const SqlNode* operation : parts.query->children()) {
    // This test must match the one in query_parts that counted the operations, since the array
    // header above has already announced that number. With two UNION branches the count is 2 and
    // the loop must write exactly two maps.
    if (operation == nullptr || operation->kind != K::nkSetOperation) continue;
    const SetOperationFields& s = operation->set_operation();
    out.map_header(4);
    out.key("operator");
    out.string(normalized_set_operator(s.op));
    out.key("all");
    out.boolean(s.all);
    out.key("right");
    QP_TRY(w.write_query_body(required(s.right, "set operation operand")));
    w.write_span_entry(operation->span);
  }
  out.key("order_by");
  out.array_header(count_of(parts.order_by));
  if (parts.order_by) {
    for (const SqlNode* item : parts.order_by->children()) QP_TRY(w.write_order_by_expr(required(item, "ORDER BY item")));
  }
  out.key("limit");
  QP_TRY(w.write_expr(parts.limit ? child(*parts.limit, 0) : nullptr));
  out.key("offset");
  QP_TRY(w.write_expr(parts.offset ? child(*parts.offset, 0) : nullptr));
  return {};
}

// "variant" through "projection".
[[gnu::noinline]] Parsed<void> write_select_head(DocumentWriter& w, const QueryParts& parts, bool full_form) {
  MsgPackWriter& out = w.out();
  out.key("variant");
  out.string("Select");
  if (full_form && parts.with) {
    out.key("with");
    QP_TRY(w.write_with_clause(*parts.with));
  }
  out.key("distinct");
  out.boolean(parts.distinct);
  if (full_form) {
    out.key("distinct_on");
    if (parts.distinct_on) {
      QP_TRY(w.write_expr_seq(parts.distinct_on->children()));
    } else {
      // The full form counts distinct_on whether or not the clause is there, so its absence is
      // written as an empty array and not by dropping the key.
      out.array_header(0);
    }
  }
  out.key("projection");
  out.array_header(count_of(parts.select_list));
  if (parts.select_list) {
    for (const SqlNode* item : parts.select_list->children()) {
      QP_TRY(w.write_select_item(required(item, "select item")));
    }
  }
  return {};
}

// "from" and "selection".
[[gnu::noinline]] Parsed<void> write_select_from(DocumentWriter& w, const QueryParts& parts, bool full_form) {
  MsgPackWriter& out = w.out();
  out.key("from");
  out.array_header(count_of(parts.from));
  if (parts.from) {
    for (const SqlNode* item : parts.from->children()) QP_TRY(w.write_from_item(item, full_form));
  }
  out.key("selection");
  return w.write_expr(parts.where);
}

// "group_by" and "having".
[[gnu::noinline]] Parsed<void> write_select_grouping(DocumentWriter& w, const QueryParts& parts, bool full_form) {
  MsgPackWriter& out = w.out();
  out.key("group_by");
  // No GROUP BY is written as nil, which keeps it apart from a clause whose item list is empty.
  if (parts.group_by == nullptr) {
    out.nil();
  } else {
    out.array_header(parts.group_by->children().size());
    for (const SqlNode* item : parts.group_by->children()) {
      // The full form wraps the item in a map whose variant tells Rollup, Cube, GroupingSets and
      // plain expressions apart; the short form writes the item as a bare expression.
      if (full_form) {
        QP_TRY(w.write_group_by_item(required(item, "GROUP BY item")));
      } else {
        QP_TRY(w.write_expr(item));
      }
    }
  }
  out.key("having");
  return w.write_expr(parts.having);
}

// "windows" and "qualify", of the full form only.
[[gnu::noinline]] Parsed<void> write_select_windows(DocumentWriter& w, const QueryParts& parts) {
  MsgPackWriter& out = w.out();
  out.key("windows");
  out.array_header(count_of(parts.windows));
  if (parts.windows) {
    for (const SqlNode* named : parts.windows->children()) {
      const SqlNode& window = required(named, "named window");
      out.map_header(3);
      out.key("name");
      // A named window keeps its name in child 0 and its specification in child 1.
      out.string(child(window, 0)->str_val());
      out.key("spec");
      QP_TRY(w.write_window_spec(*child(window, 1)));
      w.write_span_entry(window.span);
    }
  }
  out.key("qualify");
  return w.write_expr(parts.qualify);
}

}  // namespace

// Set operation operands and common table expressions come through here as well, so they too must
// be a Select or a Values node; any other kind ends the write with a failure.
Parsed<void> DocumentWriter::write_query_body(const SqlNode& query) {
  switch (query.kind) {
    case K::nkSelect:
      return write_select_kind(query);
    case K::nkValues:
      return write_values_kind(query);
    default:
      return unsupported_node("query body", query.kind);
  }
}

Parsed<void> DocumentWriter::write_select_kind(const SqlNode& select) {
  bool has_with = false;
  // The header needs its count before any entry, so WITH is looked for ahead of the fields. The
  // result must agree with parts.with in write_select_head, which decides whether the sixteenth
  // entry is written.
  for (const SqlNode* c : select.children()) has_with = has_with || (c != nullptr && c->kind == K::nkWithClause);
  out_.map_header(has_with ? 16 : 15);
  return write_select_fields(select, true);
}

// The full form writes 15 entries, or 16 with WITH: up to five from the head, then two from the
// FROM part, two from grouping, two from windows, four from the tail, and limit_with_ties. The
// short form writes 11: three, two, two and four. The map must be opened with a matching count
// before the call, and no span is written here.
Parsed<void> DocumentWriter::write_select_fields(const SqlNode& select, bool full_form) {
  // The record is written in parts, each a routine of its own: a nested
  // query below one part then waits only on that part's frame.
  const QueryParts parts = query_parts(select);
  QP_TRY(write_select_head(*this, parts, full_form));
  QP_TRY(write_select_from(*this, parts, full_form));
  QP_TRY(write_select_grouping(*this, parts, full_form));
  if (full_form) QP_TRY(write_select_windows(*this, parts));
  QP_TRY(write_query_tail(*this, parts));
  if (full_form) {
    out_.key("limit_with_ties");
    out_.boolean(parts.limit != nullptr && parts.limit->with_ties);
  }
  return {};
}

Parsed<void> DocumentWriter::write_values_kind(const SqlNode& values) {
  const QueryParts parts = query_parts(values);
  // Without WITH the eight entries are variant, rows, the four of the tail, limit_with_ties and
  // the span.
  out_.map_header(parts.with ? 9 : 8);
  out_.key("variant");
  out_.string("Values");
  if (parts.with) {
    out_.key("with");
    QP_TRY(write_with_clause(*parts.with));
  }
  out_.key("rows");
  out_.array_header(parts.row_count);
  for (const SqlNode* row : values.children()) {
    // Picks the same children that query_parts counted: VALUES (1, 2), (3, 4) has two lists, so
    // the header says 2 and two arrays of two follow.
    if (row != nullptr && row->kind == K::nkExprList) QP_TRY(write_expr_seq(row->children()));
  }
  QP_TRY(write_query_tail(*this, parts));
  out_.key("limit_with_ties");
  out_.boolean(parts.limit != nullptr && parts.limit->with_ties);
  write_span_entry(values.span);
  return {};
}

Parsed<void> DocumentWriter::write_with_clause(const SqlNode& with) {
  out_.map_header(3);
  out_.key("recursive");
  out_.boolean(with.recursive);
  out_.key("ctes");
  out_.array_header(with.children().size());
  for (const SqlNode* cte : with.children()) QP_TRY(write_common_table_expr(required(cte, "common table expression")));
  write_span_entry(with.span);
  return {};
}

Parsed<void> DocumentWriter::write_common_table_expr(const SqlNode& cte) {
  const NodeList& children = cte.children();
  const SqlNode* columns = nullptr;
  const SqlNode* query = nullptr;
  // The column list is optional and shifts the query by one place: c(a, b) AS (...) has its query
  // in child 2, c AS (...) in child 1.
  if (children.size() > 2 && children[1] != nullptr && children[1]->kind == K::nkCteColumnList) {
    columns = children[1];
    query = child(cte, 2);
  } else {
    query = child(cte, 1);
  }
  out_.map_header(4);
  out_.key("name");
  out_.string(first_ident(child(cte, 0)));
  out_.key("columns");
  out_.array_header(count_of(columns));
  if (columns) {
    for (const SqlNode* column : columns->children()) out_.string(first_ident(column));
  }
  out_.key("query");
  QP_TRY(write_query_body(*query));
  write_span_entry(cte.span);
  return {};
}

Parsed<void> DocumentWriter::write_select_item(const SqlNode& item) {
  switch (item.kind) {
    case K::nkStar:
      out_.map_header(2);
      out_.key("variant");
      out_.string("Wildcard");
      break;
    case K::nkQualifiedStar:
      out_.map_header(3);
      out_.key("variant");
      out_.string("QualifiedWildcard");
      out_.key("table");
      out_.string(first_ident(child(item, 0)));
      break;
    default: {
      // An aliased item is unwrapped, so a + 1 AS b gives the expression a + 1 and the alias b,
      // while the span written at the end is still that of the whole alias node.
      const bool aliased = item.kind == K::nkAlias;
      out_.map_header(4);
      out_.key("variant");
      out_.string("Expr");
      out_.key("expr");
      QP_TRY(write_expr(aliased ? item.alias().expr : &item));
      out_.key("alias");
      if (aliased) {
        out_.string(item.alias().name);
      } else {
        out_.nil();
      }
      break;
    }
  }
  // Shared by the three shapes, whose map headers of 2, 3 and 4 already include this entry.
  write_span_entry(item.span);
  return {};
}

}  // namespace quivel_parser
