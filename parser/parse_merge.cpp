// MERGE INTO target USING source ON condition, then WHEN clauses in text
// order. The combination of match kinds and actions is left to the engine.

#include "parser/parser.h"

namespace quivel_parser {

namespace {

// The action after THEN, recorded on `clause`.
Parsed<void> parse_merge_action(Parser& p, SqlNode* clause) {
  // The action's name goes into detail and its operands become children: UPDATE has the assignment
  // list, INSERT an optional column list and then the values, DELETE and DO NOTHING none. INSERT
  // VALUES (1) therefore has its values at index 0, but INSERT (a) VALUES (1) has them at index 1.
  NodeArena& arena = p.arena();
  if (p.check(TokenKind::tkUpdate)) {
    QP_TRY(p.skip());
    clause->details().detail = "UPDATE";
    QP_TRY(p.skip(TokenKind::tkSet));
    QP_TRY_ASSIGN(SqlNode * assignments, p.parse_assignments());
    clause->children().push_back(assignments);
    return {};
  }
  if (p.check(TokenKind::tkDelete)) {
    QP_TRY(p.skip());
    clause->details().detail = "DELETE";
    return {};
  }
  if (p.check(TokenKind::tkInsert)) {
    QP_TRY(p.skip());
    clause->details().detail = "INSERT";
    if (p.check(TokenKind::tkLParen)) {
      QP_TRY_ASSIGN(std::vector<std::string> names, p.parse_constraint_columns("MERGE INSERT column"));
      SqlNode* columns = arena.node(NodeKind::nkColumnList, Span{});
      // The names are rebuilt as identifiers under nkColumnList, the same shape parse_insert
      // produces.
      for (std::string& name : names) columns->children().push_back(arena.ident(std::move(name), Span{}));
      clause->children().push_back(columns);
    }
    // Exactly one row is read, unlike in parse_insert: a comma after the closing parenthesis is
    // not consumed. The number of values is not compared with the number of columns.
    QP_TRY(p.skip(TokenKind::tkValues));
    QP_TRY(p.skip(TokenKind::tkLParen));
    SqlNode* values = arena.node(NodeKind::nkExprList, Span{});
    for (;;) {
      QP_TRY_ASSIGN(SqlNode * value, p.parse_expr());
      values->children().push_back(value);
      if (!p.check(TokenKind::tkComma)) break;
      QP_TRY(p.skip());
    }
    QP_TRY(p.skip(TokenKind::tkRParen));
    clause->children().push_back(values);
    return {};
  }
  if (p.check_contextual("DO")) {
    QP_TRY(p.skip());
    QP_TRY(p.expect_contextual("NOTHING"));
    clause->details().detail = "NOTHING";
    return {};
  }
  return p.error("expected UPDATE, DELETE, INSERT, or DO NOTHING in MERGE");
}

}  // namespace

// The first three children are fixed: target, source and ON condition. The WHEN clauses follow
// from index 3, and RETURNING, if present, comes last.
Parsed<SqlNode*> Parser::parse_merge() {
  QP_TRY_ASSIGN(Token merge, expect_contextual("MERGE"));
  QP_TRY(skip(TokenKind::tkInto));
  SqlNode* node = arena().node(NodeKind::nkMerge, merge.span);

  // parse_from_item reads one relation with its alias and no joins, which leaves USING, and ON
  // after the source, to be consumed here.
  QP_TRY_ASSIGN(SqlNode * target, parse_from_item());
  node->children().push_back(target);
  QP_TRY(skip(TokenKind::tkUsing));
  QP_TRY_ASSIGN(SqlNode * source, parse_from_item());
  node->children().push_back(source);
  QP_TRY(skip(TokenKind::tkOn));
  QP_TRY_ASSIGN(SqlNode * on, parse_expr());
  node->children().push_back(on);

  while (check(TokenKind::tkWhen)) {
    QP_TRY_ASSIGN(Token when, advance());
    SqlNode* clause = arena().node(NodeKind::nkMergeWhen, when.span);
    if (check(TokenKind::tkNot)) {
      QP_TRY(skip());
      QP_TRY(expect_contextual("MATCHED"));
      clause->details().tag = "NOT MATCHED";
    } else {
      QP_TRY(expect_contextual("MATCHED"));
      clause->details().tag = "MATCHED";
    }
    if (check(TokenKind::tkAnd)) {
      QP_TRY(skip());
      // The extra AND condition has its own field, so the children of a clause hold only what its
      // action needs.
      QP_TRY_ASSIGN(clause->condition, parse_expr());
    }
    QP_TRY(skip(TokenKind::tkThen));
    QP_TRY(parse_merge_action(*this, clause));
    node->children().push_back(clause);
  }
  // Three children mean that the loop added no clause. The test must run before RETURNING is
  // appended, which would raise the count to four and hide the missing WHEN.
  if (node->children().size() == 3) return error("MERGE requires at least one WHEN clause");

  if (check_contextual("returning")) {
    QP_TRY_ASSIGN(SqlNode * returning, parse_returning_clause());
    node->children().push_back(returning);
  }
  return node;
}

}  // namespace quivel_parser
