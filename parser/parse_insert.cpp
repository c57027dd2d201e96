// INSERT, and the pieces the other data-changing statements share with it:
// name lists, assignment lists, RETURNING and ON CONFLICT.

#include "parser/parser.h"

namespace quivel_parser {

namespace {

constexpr std::string_view kColumnName = "column name";

// "(" expression {"," expression} ")" as one nkExprList.
Parsed<SqlNode*> parse_values_row(Parser& p) {
  QP_TRY(p.skip(TokenKind::tkLParen));
  SqlNode* row = p.arena().node(NodeKind::nkExprList, Span{});
  row->children().reserve(kShortList);
  // The first expression is read outside the loop, so a row has at least one value and () is an
  // error.
  QP_TRY_ASSIGN(SqlNode * first, p.parse_expr());
  row->children().push_back(first);
  while (p.check(TokenKind::tkComma)) {
    QP_TRY(p.skip());
    QP_TRY_ASSIGN(SqlNode * next, p.parse_expr());
    row->children().push_back(next);
  }
  QP_TRY(p.skip(TokenKind::tkRParen));
  return row;
}

}  // namespace

// Children are pushed in text order: the table name, a column list if given, the query or one
// nkExprList per row, then ON CONFLICT and RETURNING if present. INSERT INTO t (a, b) VALUES (1,
// 2), (3, 4) gives four children: name, columns and two rows. Without the column list the rows
// start at index 1, so positions after the name are not fixed.
Parsed<SqlNode*> Parser::parse_insert() {
  QP_TRY(skip(TokenKind::tkInsert));
  SqlNode* node = node_at_previous(NodeKind::nkInsert);
  node->children().reserve(kShortList);
  QP_TRY(skip(TokenKind::tkInto));

  QP_TRY(skip_ident("table name"));
  node->children().push_back(ident_of_previous());

  if (check(TokenKind::tkLParen)) {
    QP_TRY(skip());
    SqlNode* columns = arena().node(NodeKind::nkColumnList, Span{});
    columns->children().reserve(kShortList);
    for (;;) {
      QP_TRY(skip_ident(kColumnName));
      columns->children().push_back(arena().ident(previous().text, Span{}));
      if (!check(TokenKind::tkComma)) break;
      QP_TRY(skip());
    }
    QP_TRY(skip(TokenKind::tkRParen));
    node->children().push_back(columns);
  }

  if (check(TokenKind::tkSelect) || check(TokenKind::tkWith)) {
    // The guard is a named variable so that it lives until the end of this branch, across the
    // whole parse of the nested query.
    QP_TRY_ASSIGN(auto guard, enter_nesting());
    QP_TRY_ASSIGN(SqlNode * query, check(TokenKind::tkSelect) ? parse_select_stmt() : parse_with_query_stmt());
    node->children().push_back(query);
  } else if (check(TokenKind::tkValues)) {
    QP_TRY(skip());
    for (;;) {
      QP_TRY_ASSIGN(SqlNode * row, parse_values_row(*this));
      node->children().push_back(row);
      if (!check(TokenKind::tkComma)) break;
      QP_TRY(skip());
    }
  } else {
    return error(std::string("expected ") + token_kind_name(TokenKind::tkValues));
  }

  // ON is taken only when CONFLICT follows; otherwise it stays the current token for the caller.
  // RETURNING is tested afterwards, so the two clauses are accepted in this order only.
  if (check(TokenKind::tkOn) && peek_next_is_contextual("conflict")) {
    QP_TRY_ASSIGN(SqlNode * on_conflict, parse_on_conflict_clause());
    node->children().push_back(on_conflict);
  }
  if (check_contextual("returning")) {
    QP_TRY_ASSIGN(SqlNode * returning, parse_returning_clause());
    node->children().push_back(returning);
  }
  return node;
}

// Shared by the ON CONFLICT target and the column list of a MERGE insert; `what` is the
// description given to expect_ident for its error. The list needs at least one name, and repeated
// names are kept as written.
Parsed<std::vector<std::string>> Parser::parse_constraint_columns(std::string_view what) {
  QP_TRY(skip(TokenKind::tkLParen));
  std::vector<std::string> names;
  for (;;) {
    QP_TRY_ASSIGN(Token name, expect_ident(what));
    names.push_back(std::move(name.text));
    if (!check(TokenKind::tkComma)) break;
    QP_TRY(skip());
  }
  QP_TRY(skip(TokenKind::tkRParen));
  return names;
}

// Each assignment becomes an opEq binary node with the column on the left, so SET a = 1, b = 2
// yields a list of two. The target is a single name: a dot after it fails at the "=" check. Only
// the first "=" is consumed here, and all that follows belongs to parse_expr.
Parsed<SqlNode*> Parser::parse_assignments() {
  SqlNode* list = arena().node(NodeKind::nkExprList, Span{});
  for (;;) {
    QP_TRY_ASSIGN(Token column, expect_ident(kColumnName));
    QP_TRY(skip(TokenKind::tkEq));
    QP_TRY_ASSIGN(SqlNode * value, parse_expr());
    SqlNode* target = arena().ident(std::move(column.text), column.span);
    list->children().push_back(arena().binary(BinaryOperator::opEq, target, value, Span{}));
    if (!check(TokenKind::tkComma)) break;
    QP_TRY(skip());
  }
  return list;
}

Parsed<SqlNode*> Parser::parse_returning_clause() {
  QP_TRY_ASSIGN(Token returning, expect_contextual("RETURNING"));
  SqlNode* node = arena().node(NodeKind::nkReturningClause, returning.span);
  QP_TRY_ASSIGN(NodeList items, parse_select_list());
  node->children() = std::move(items);
  return node;
}

// The target is stored in details() as columns or as constraint_name, and both stay unset when DO
// follows directly. The action is stored in detail, and its operands are children. ON CONFLICT
// (id) DO UPDATE SET n = 1 WHERE n < 5 gives columns {id}, detail UPDATE and two children, the
// assignments and the nkWhereClause.
Parsed<SqlNode*> Parser::parse_on_conflict_clause() {
  QP_TRY_ASSIGN(Token on, expect(TokenKind::tkOn));
  QP_TRY(expect_contextual("CONFLICT"));
  SqlNode* node = arena().node(NodeKind::nkOnConflict, on.span);

  if (check(TokenKind::tkLParen)) {
    QP_TRY_ASSIGN(node->details().columns, parse_constraint_columns("conflict target column"));
  } else if (check(TokenKind::tkOn)) {
    QP_TRY(skip());
    QP_TRY(skip(TokenKind::tkConstraint));
    QP_TRY_ASSIGN(Token name, expect_ident("conflict constraint name"));
    node->details().constraint_name = std::move(name.text);
  }

  QP_TRY(expect_contextual("DO"));
  if (check_contextual("NOTHING")) {
    QP_TRY(skip());
    node->details().detail = "NOTHING";
    // DO NOTHING ends the clause here, so its node has no children and a WHERE after it is not
    // read.
    return node;
  }
  if (!check(TokenKind::tkUpdate)) return error("expected NOTHING or UPDATE after ON CONFLICT DO");
  QP_TRY(skip());
  node->details().detail = "UPDATE";
  QP_TRY(skip(TokenKind::tkSet));
  QP_TRY_ASSIGN(SqlNode * assignments, parse_assignments());
  node->children().push_back(assignments);
  if (check(TokenKind::tkWhere)) {
    QP_TRY(skip());
    SqlNode* where = arena().node(NodeKind::nkWhereClause, Span{});
    QP_TRY_ASSIGN(SqlNode * condition, parse_expr());
    where->children().push_back(condition);
    node->children().push_back(where);
  }
  return node;
}

}  // namespace quivel_parser
