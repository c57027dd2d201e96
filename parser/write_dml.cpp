// The Insert, Update, Delete, Merge and Copy records. Past the children at
// fixed places, a statement's optional clauses are found by their kinds.

#include "parser/document.h"

namespace quivel_parser {

namespace {

using K = NodeKind;

struct ClauseNodes {
  const SqlNode* from = nullptr;
  const SqlNode* where = nullptr;
  const SqlNode* returning = nullptr;
};

// Matches on kind alone over all the children, so a clause is found wherever it sits. The first
// clause of a kind wins; a later one of the same kind is ignored.
ClauseNodes find_clauses(const SqlNode& statement) {
  ClauseNodes found;
  for (const SqlNode* c : statement.children()) {
    // A null child is skipped before its kind is read.
    if (c == nullptr) continue;
    if (c->kind == K::nkFromClause && !found.from) found.from = c;
    if (c->kind == K::nkWhereClause && !found.where) found.where = c;
    if (c->kind == K::nkReturningClause && !found.returning) found.returning = c;
  }
  return found;
}

}  // namespace

// The children are sorted into locals first and written afterwards. MessagePack puts an array's
// length before its items, so the number of VALUES rows has to be known before the first row goes
// out.
Parsed<void> DocumentWriter::write_insert_kind(const SqlNode& insert) {
  const NodeList& children = insert.children();
  const SqlNode* columns = nullptr;
  std::size_t rest = 1;
  // The column list is optional, so what follows the table starts at child 1 or 2. INSERT INTO t
  // (a, b) VALUES (1, 2) has the list as child 1 and gives rest = 2; without the list, child 1 is
  // already part of the source and rest stays 1. The size test comes first so that child 1 is
  // asked for only when it exists.
  if (children.size() >= 2 && child(insert, 1)->kind == K::nkColumnList) {
    columns = children[1];
    rest = 2;
  }
  const SqlNode* on_conflict = nullptr;
  const SqlNode* returning = nullptr;
  const SqlNode* query = nullptr;
  std::vector<const SqlNode*> rows;
  // Here the last clause of a kind wins, unlike in find_clauses, and kinds not named in the switch
  // are passed over.
  for (std::size_t i = rest; i < children.size(); ++i) {
    const SqlNode* c = child(insert, i);
    switch (c->kind) {
      case K::nkOnConflict:
        on_conflict = c;
        break;
      case K::nkReturningClause:
        returning = c;
        break;
      case K::nkSelect:
      case K::nkValues:
        query = c;
        break;
      // One expression list is one row. VALUES (1, 2), (3, 4) leaves two entries in rows, in
      // source order, and becomes an array of two arrays of two.
      case K::nkExprList:
        rows.push_back(c);
        break;
      default:
        break;
    }
  }

  // The entries are variant, table, columns, source, on_conflict, returning and the span. A
  // MessagePack map has no end mark, only this count, so adding or dropping an entry without
  // changing the number makes a reader misread everything after it.
  out_.map_header(7);
  out_.key("variant");
  out_.string("Insert");
  out_.key("table");
  out_.string(first_ident(child(insert, 0)));
  out_.key("columns");
  // An INSERT without a column list writes nil, which a reader can tell apart from a list that has
  // no items.
  if (columns) {
    out_.array_header(columns->children().size());
    for (const SqlNode* column : columns->children()) out_.string(first_ident(column));
  } else {
    out_.nil();
  }
  out_.key("source");
  out_.map_header(2);
  out_.key("variant");
  // The source takes one of three shapes, each a map of variant plus one payload. The collected
  // rows are written only when there is no query node; with neither rows nor query the result is
  // Values with an empty array.
  if (!query) {
    out_.string("Values");
    out_.key("values");
    out_.array_header(rows.size());
    for (const SqlNode* row : rows) QP_TRY(write_expr_seq(row->children()));
  } else if (query->kind == K::nkSelect) {
    out_.string("Select");
    out_.key("select");
    QP_TRY(write_select_kind(*query));
  } else {
    out_.string("Query");
    out_.key("query");
    QP_TRY(write_query_body(*query));
  }
  out_.key("on_conflict");
  QP_TRY(write_on_conflict(on_conflict));
  out_.key("returning");
  QP_TRY(write_returning(returning));
  write_span_entry(insert.span);
  return {};
}

// Writes the value for a key the caller has already written, so a missing clause must still
// produce something: nil.
Parsed<void> DocumentWriter::write_on_conflict(const SqlNode* on_conflict) {
  if (!on_conflict) {
    out_.nil();
    return {};
  }
  const NodeDetails& details = on_conflict->details();
  out_.map_header(4);
  out_.key("columns");
  out_.array_header(details.columns.size());
  for (const std::string& column : details.columns) out_.string(column);
  out_.key("constraint");
  write_string_opt(details.constraint_name);
  out_.key("action");
  // Only the exact text NOTHING selects DoNothing. Any other text is taken as an update, which
  // needs the assignment list as child 0 and may have a WHERE clause as child 1.
  if (details.detail == "NOTHING") {
    out_.map_header(1);
    out_.key("variant");
    out_.string("DoNothing");
  } else {
    out_.map_header(3);
    out_.key("variant");
    out_.string("DoUpdate");
    out_.key("assignments");
    QP_TRY(write_assignments(*child(*on_conflict, 0)));
    out_.key("selection");
    if (on_conflict->children().size() >= 2) {
      // Child 1 is the clause node, and its own first child is the condition that gets written.
      QP_TRY(write_expr(child(*child(*on_conflict, 1), 0)));
    } else {
      out_.nil();
    }
  }
  write_span_entry(on_conflict->span);
  return {};
}

// Shared by UPDATE, ON CONFLICT and the UPDATE action of MERGE. An assignment is a binary node
// with the column on the left and the value on the right: SET a = 1, b = 2 becomes an array of two
// maps, each holding column, value and span.
Parsed<void> DocumentWriter::write_assignments(const SqlNode& assignments) {
  const NodeList& items = assignments.children();
  out_.array_header(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SqlNode& assignment = *child(assignments, i);
    const BinaryFields& fields = assignment.binary();
    out_.map_header(3);
    out_.key("column");
    out_.string(first_ident(&required(fields.left, "assignment column")));
    out_.key("value");
    QP_TRY(write_expr(&required(fields.right, "assignment value")));
    write_span_entry(assignment.span);
  }
  return {};
}

// No RETURNING clause gives an empty array, not nil, so the value is an array in either case.
Parsed<void> DocumentWriter::write_returning(const SqlNode* returning) {
  if (!returning) {
    out_.array_header(0);
    return {};
  }
  const NodeList& items = returning->children();
  out_.array_header(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) QP_TRY(write_select_item(*child(*returning, i)));
  return {};
}

namespace {

// FROM items of an UPDATE's FROM or a DELETE's USING, always in full form.
Parsed<void> write_from_list(DocumentWriter& w, const SqlNode* from) {
  if (!from) {
    w.out().array_header(0);
    return {};
  }
  w.out().array_header(from->children().size());
  for (std::size_t i = 0; i < from->children().size(); ++i) QP_TRY(w.write_from_item(child(*from, i), true));
  return {};
}

// Gives nil when there is no WHERE clause, otherwise the clause's first child, which is the
// condition itself.
Parsed<void> write_selection(DocumentWriter& w, const SqlNode* where) {
  if (!where) {
    w.out().nil();
    return {};
  }
  return w.write_expr(child(*where, 0));
}

}  // namespace

Parsed<void> DocumentWriter::write_update_kind(const SqlNode& update) {
  // The table and the assignments are read by position, as children 0 and 1; only the clauses that
  // may be absent are looked up by kind.
  const ClauseNodes clauses = find_clauses(update);
  out_.map_header(7);
  out_.key("variant");
  out_.string("Update");
  out_.key("table");
  out_.string(first_ident(child(update, 0)));
  out_.key("assignments");
  QP_TRY(write_assignments(*child(update, 1)));
  out_.key("from");
  QP_TRY(write_from_list(*this, clauses.from));
  out_.key("selection");
  QP_TRY(write_selection(*this, clauses.where));
  out_.key("returning");
  QP_TRY(write_returning(clauses.returning));
  write_span_entry(update.span);
  return {};
}

Parsed<void> DocumentWriter::write_delete_kind(const SqlNode& del) {
  const ClauseNodes clauses = find_clauses(del);
  out_.map_header(6);
  out_.key("variant");
  out_.string("Delete");
  out_.key("table");
  out_.string(first_ident(child(del, 0)));
  // USING is held in the same clause kind as the FROM of an UPDATE, so find_clauses serves both
  // and only the key differs.
  out_.key("using");
  QP_TRY(write_from_list(*this, clauses.from));
  out_.key("selection");
  QP_TRY(write_selection(*this, clauses.where));
  out_.key("returning");
  QP_TRY(write_returning(clauses.returning));
  write_span_entry(del.span);
  return {};
}

namespace {

// The action is chosen by the detail text of the WHEN clause; a text that is none of the three
// tested here is written as DoNothing.
Parsed<void> write_merge_action(DocumentWriter& w, const SqlNode& clause) {
  MsgPackWriter& out = w.out();
  const std::string& action = clause.details().detail;
  if (action == "UPDATE") {
    out.map_header(2);
    out.key("variant");
    out.string("Update");
    out.key("assignments");
    return w.write_assignments(*child(clause, 0));
  }
  if (action == "DELETE") {
    out.map_header(1);
    out.key("variant");
    out.string("Delete");
    return {};
  }
  if (action == "INSERT") {
    const SqlNode* columns = nullptr;
    const SqlNode* values = child(clause, 0);
    // A column list counts as one only if a second child follows it. INSERT (a) VALUES (1) has the
    // list and then the values, while INSERT VALUES (1) has the values alone as child 0.
    if (clause.children().size() >= 2 && values->kind == NodeKind::nkColumnList) {
      columns = values;
      values = child(clause, 1);
    }
    out.map_header(3);
    out.key("variant");
    out.string("Insert");
    out.key("columns");
    if (columns) {
      out.array_header(columns->children().size());
      for (const SqlNode* column : columns->children()) out.string(first_ident(column));
    } else {
      // A missing column list is an empty array here, whereas write_insert_kind writes nil for it.
      out.array_header(0);
    }
    out.key("values");
    return w.write_expr_seq(values->children());
  }
  out.map_header(1);
  out.key("variant");
  out.string("DoNothing");
  return {};
}

}  // namespace

Parsed<void> DocumentWriter::write_merge_kind(const SqlNode& merge) {
  const NodeList& children = merge.children();
  std::vector<const SqlNode*> clauses;
  const SqlNode* returning = nullptr;
  // Children 0 to 2 are the target, the source and the ON condition. The WHEN clauses are gathered
  // first because their number goes out ahead of them.
  for (std::size_t i = 3; i < children.size(); ++i) {
    const SqlNode* c = child(merge, i);
    if (c->kind == K::nkMergeWhen) clauses.push_back(c);
    if (c->kind == K::nkReturningClause) returning = c;
  }

  out_.map_header(7);
  out_.key("variant");
  out_.string("Merge");
  out_.key("target");
  QP_TRY(write_from_item(child(merge, 0), true));
  out_.key("source");
  QP_TRY(write_from_item(child(merge, 1), true));
  out_.key("on");
  QP_TRY(write_expr(child(merge, 2)));
  out_.key("clauses");
  out_.array_header(clauses.size());
  for (const SqlNode* clause : clauses) {
    out_.map_header(4);
    out_.key("matched");
    // True only for the exact tag MATCHED; a clause with any other tag is written as false.
    out_.boolean(clause->details().tag == "MATCHED");
    out_.key("condition");
    // A WHEN clause without an extra condition has a null pointer here, which write_expr turns
    // into nil.
    QP_TRY(write_expr(clause->condition));
    out_.key("action");
    QP_TRY(write_merge_action(*this, *clause));
    write_span_entry(clause->span);
  }
  out_.key("returning");
  QP_TRY(write_returning(returning));
  write_span_entry(merge.span);
  return {};
}

Parsed<void> DocumentWriter::write_copy_kind(const SqlNode& copy) {
  const NodeDetails& details = copy.details();
  const SqlNode* source = child(copy, 0);
  out_.map_header(6);
  out_.key("variant");
  out_.string("Copy");
  out_.key("source");
  // COPY names either a query or a table. For a table, child 0 gives the name and the columns come
  // from the node's details, with an empty array when none were listed.
  if (source->kind == K::nkSelect || source->kind == K::nkValues) {
    out_.map_header(2);
    out_.key("variant");
    out_.string("Query");
    out_.key("query");
    QP_TRY(write_query_body(*source));
  } else {
    out_.map_header(3);
    out_.key("variant");
    out_.string("Table");
    out_.key("name");
    out_.string(first_ident(source));
    out_.key("columns");
    out_.array_header(details.columns.size());
    for (const std::string& column : details.columns) out_.string(column);
  }
  out_.key("direction");
  // Any direction other than FROM is written as To, and in the same way a target that is neither
  // FILE nor STDIN becomes Stdout.
  out_.string(details.direction == "FROM" ? "From" : "To");
  out_.key("target");
  if (details.target == "FILE") {
    out_.map_header(2);
    out_.key("variant");
    out_.string("File");
    out_.key("path");
    out_.string(details.detail);
  } else {
    out_.map_header(1);
    out_.key("variant");
    out_.string(details.target == "STDIN" ? "Stdin" : "Stdout");
  }
  out_.key("options");
  out_.array_header(details.options.size());
  for (const NameValue& option : details.options) {
    out_.map_header(2);
    out_.key("name");
    out_.string(option.name);
    out_.key("value");
    out_.string(option.value);
  }
  write_span_entry(copy.span);
  return {};
}

}  // namespace quivel_parser
