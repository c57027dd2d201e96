// UPDATE and DELETE. Their optional clauses are tried once each, in a fixed
// order; a clause out of that order ends the statement before it.

#include "parser/parser.h"

namespace quivel_parser {

namespace {

// [WHERE expression] [RETURNING select-list], shared by both statements.
Parsed<void> parse_where_and_returning(Parser& p, SqlNode* statement) {
  // The clause node is made with an empty span, which parse_statements leaves to
  // fill_missing_spans once the whole statement is read.
  if (p.check(TokenKind::tkWhere)) {
    QP_TRY(p.skip());
    SqlNode* where = p.arena().node(NodeKind::nkWhereClause, Span{});
    QP_TRY_ASSIGN(SqlNode * condition, p.parse_expr());
    where->children().push_back(condition);
    statement->children().push_back(where);
  }
  // RETURNING comes as an identifier token, not a keyword, so it is compared by text. The word
  // stays in hand for parse_returning_clause, whereas WHERE is consumed here before its condition
  // is read.
  if (p.check_contextual("returning")) {
    QP_TRY_ASSIGN(SqlNode * returning, p.parse_returning_clause());
    statement->children().push_back(returning);
  }
  return {};
}

}  // namespace

// The table name and the assignments are always the first two children. FROM, WHERE and RETURNING
// follow only when written, so a reader has to tell them apart by node kind and not by index.
Parsed<SqlNode*> Parser::parse_update() {
  QP_TRY_ASSIGN(Token update, expect(TokenKind::tkUpdate));
  SqlNode* node = arena().node(NodeKind::nkUpdate, update.span);
  QP_TRY_ASSIGN(Token table, expect_ident("table name"));
  node->children().push_back(arena().ident(std::move(table.text), table.span));
  QP_TRY(skip(TokenKind::tkSet));
  QP_TRY_ASSIGN(SqlNode * assignments, parse_assignments());
  node->children().push_back(assignments);
  if (check(TokenKind::tkFrom)) {
    QP_TRY(skip());
    QP_TRY_ASSIGN(SqlNode * from, parse_from_clause());
    node->children().push_back(from);
  }
  QP_TRY(parse_where_and_returning(*this, node));
  return node;
}

// USING is read by the same routine as the FROM of UPDATE: DELETE FROM a USING b WHERE c gives the
// children name, from clause, where clause.
Parsed<SqlNode*> Parser::parse_delete() {
  QP_TRY_ASSIGN(Token del, expect(TokenKind::tkDelete));
  QP_TRY(skip(TokenKind::tkFrom));
  SqlNode* node = arena().node(NodeKind::nkDelete, del.span);
  QP_TRY_ASSIGN(Token table, expect_ident("table name"));
  node->children().push_back(arena().ident(std::move(table.text), table.span));
  if (check(TokenKind::tkUsing)) {
    QP_TRY(skip());
    QP_TRY_ASSIGN(SqlNode * from, parse_from_clause());
    node->children().push_back(from);
  }
  QP_TRY(parse_where_and_returning(*this, node));
  return node;
}

}  // namespace quivel_parser
