// GROUP BY items: plain expressions, ROLLUP, CUBE, GROUPING SETS and the
// empty grouping set. ROLLUP, CUBE, GROUPING and SETS are not keywords, so
// each is recognised only with the token that must follow it.

#include <string>

#include "parser/ascii.h"
#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

}  // namespace

Parsed<SqlNode*> Parser::parse_group_by_item() {
  if (check_contextual("rollup") && peek_next() == T::tkLParen) return parse_rollup_or_cube(NodeKind::nkRollup);
  if (check_contextual("cube") && peek_next() == T::tkLParen) return parse_rollup_or_cube(NodeKind::nkCube);
  if (check_contextual("grouping") && peek_next_is_contextual("sets")) {
    QP_TRY_ASSIGN(Token grouping, advance());
    QP_TRY(advance());
    QP_TRY(expect(T::tkLParen));
    SqlNode* sets = arena().node(NodeKind::nkGroupingSets, grouping.span);
    if (check(T::tkRParen)) return error("expected at least one grouping set in GROUPING SETS");
    for (;;) {
      QP_TRY_ASSIGN(SqlNode * set, parse_grouping_set_element());
      sets->children().push_back(set);
      if (!check(T::tkComma)) break;
      QP_TRY(advance());
    }
    QP_TRY_ASSIGN(Token close, expect(T::tkRParen));
    sets->span = span_through(grouping.span, close.span);
    return sets;
  }
  if (check(T::tkLParen) && peek_next() == T::tkRParen) {
    QP_TRY_ASSIGN(Token open, advance());
    QP_TRY_ASSIGN(Token close, advance());
    const Span span = span_through(open.span, close.span);
    SqlNode* sets = arena().node(NodeKind::nkGroupingSets, span);
    sets->children() = {arena().node(NodeKind::nkGroupingSet, span)};
    return sets;
  }
  return parse_expr();
}

Parsed<SqlNode*> Parser::parse_rollup_or_cube(NodeKind kind) {
  QP_TRY_ASSIGN(Token word, advance());
  QP_TRY(expect(T::tkLParen));
  SqlNode* node = arena().node(kind, word.span);
  if (check(T::tkRParen)) return error("expected expression in " + ascii_upper(word.text) + " list");
  for (;;) {
    QP_TRY_ASSIGN(SqlNode * e, parse_expr());
    node->children().push_back(e);
    if (!check(T::tkComma)) break;
    QP_TRY(advance());
  }
  QP_TRY_ASSIGN(Token close, expect(T::tkRParen));
  node->span = span_through(word.span, close.span);
  return node;
}

Parsed<SqlNode*> Parser::parse_grouping_set_element() {
  if ((check_contextual("rollup") || check_contextual("cube")) && peek_next() == T::tkLParen) {
    return error("ROLLUP and CUBE cannot be nested inside GROUPING SETS");
  }
  if (check_contextual("grouping") && peek_next_is_contextual("sets")) {
    return error("GROUPING SETS cannot be nested inside GROUPING SETS");
  }
  SqlNode* set = arena().node(NodeKind::nkGroupingSet, current_span());
  if (check(T::tkLParen)) {
    QP_TRY_ASSIGN(Token open, advance());
    if (!check(T::tkRParen)) {
      for (;;) {
        QP_TRY_ASSIGN(SqlNode * e, parse_expr());
        set->children().push_back(e);
        if (!check(T::tkComma)) break;
        QP_TRY(advance());
      }
    }
    QP_TRY_ASSIGN(Token close, expect(T::tkRParen));
    set->span = span_through(open.span, close.span);
    return set;
  }
  QP_TRY_ASSIGN(SqlNode * e, parse_expr());
  set->children().push_back(e);
  set->span = e->span;
  return set;
}

}  // namespace quivel_parser
