// GROUP BY items: plain expressions, ROLLUP, CUBE, GROUPING SETS and the
// empty grouping set. ROLLUP, CUBE, GROUPING and SETS are not keywords, so
// each is recognised only with the token that must follow it.

#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

}  // namespace

// Each special form needs both the word and the token after it, because the words are also
// ordinary names: rollup(a, b) goes to parse_rollup_or_cube, while a column called rollup with no
// parenthesis falls through to parse_expr. These tests must come before parse_expr, which would
// read rollup( as a function call.
Parsed<SqlNode*> Parser::parse_group_by_item() {
  if (check_contextual("rollup") && peek_next() == T::tkLParen) return parse_rollup_or_cube(NodeKind::nkRollup);
  if (check_contextual("cube") && peek_next() == T::tkLParen) return parse_rollup_or_cube(NodeKind::nkCube);
  if (check_contextual("grouping") && peek_next_is_contextual("sets")) return parse_grouping_sets();
  if (check(T::tkLParen) && peek_next() == T::tkRParen) {
    // The start is saved before the parentheses are skipped, since current_span() moves with the
    // token. GROUP BY () then becomes one nkGroupingSets holding one nkGroupingSet without
    // children, both spanning from "(" to ")".
    const Location open = current_span().start;
    QP_TRY(skip());
    QP_TRY(skip());
    const Span span{open, previous().span.end};
    SqlNode* sets = arena().node(NodeKind::nkGroupingSets, span);
    sets->children() = {arena().node(NodeKind::nkGroupingSet, span)};
    return sets;
  }
  return parse_expr();
}

Parsed<SqlNode*> Parser::parse_rollup_or_cube(NodeKind kind) {
  SqlNode* node = node_at_current(kind);
  QP_TRY(skip());
  QP_TRY(skip(T::tkLParen));
  // An empty list is caught here so that the message names ROLLUP or CUBE instead of coming from
  // the expression parser.
  if (check(T::tkRParen)) {
    return error(kind == NodeKind::nkRollup ? "expected expression in ROLLUP list"
                                            : "expected expression in CUBE list");
  }
  for (;;) {
    SqlNode* e = nullptr;
    QP_TRY_SET(e, parse_expr());
    node->children().push_back(e);
    if (!check(T::tkComma)) break;
    QP_TRY(skip());
  }
  QP_TRY(skip(T::tkRParen));
  // previous() is the closing parenthesis at this point, so the span that began at the word now
  // covers the whole form.
  node->span.end = previous().span.end;
  return node;
}

Parsed<SqlNode*> Parser::parse_grouping_sets() {
  SqlNode* sets = node_at_current(NodeKind::nkGroupingSets);
  // Both words are skipped unchecked: parse_group_by_item calls this only after seeing GROUPING
  // with SETS behind it, and a new caller must do the same.
  QP_TRY(skip());  // GROUPING
  QP_TRY(skip());  // SETS
  QP_TRY(skip(T::tkLParen));
  if (check(T::tkRParen)) return error("expected at least one grouping set in GROUPING SETS");
  for (;;) {
    SqlNode* set = nullptr;
    QP_TRY_SET(set, parse_grouping_set_element());
    sets->children().push_back(set);
    if (!check(T::tkComma)) break;
    QP_TRY(skip());
  }
  QP_TRY(skip(T::tkRParen));
  sets->span.end = previous().span.end;
  return sets;
}

// Returns one nkGroupingSet per element, whatever its form: (a, b) gives two children, a bare a
// gives one and () gives none. Nested forms are refused before any expression is read, because
// rollup(a) would otherwise pass as a function call.
Parsed<SqlNode*> Parser::parse_grouping_set_element() {
  if ((check_contextual("rollup") || check_contextual("cube")) && peek_next() == T::tkLParen) {
    return error("ROLLUP and CUBE cannot be nested inside GROUPING SETS");
  }
  if (check_contextual("grouping") && peek_next_is_contextual("sets")) {
    return error("GROUPING SETS cannot be nested inside GROUPING SETS");
  }
  SqlNode* set = node_at_current(NodeKind::nkGroupingSet);
  if (check(T::tkLParen)) {
    QP_TRY(skip());
    if (!check(T::tkRParen)) {
      for (;;) {
        SqlNode* e = nullptr;
        QP_TRY_SET(e, parse_expr());
        set->children().push_back(e);
        if (!check(T::tkComma)) break;
        QP_TRY(skip());
      }
    }
    QP_TRY(skip(T::tkRParen));
    set->span.end = previous().span.end;
    return set;
  }
  SqlNode* e = nullptr;
  QP_TRY_SET(e, parse_expr());
  set->children().push_back(e);
  // A bare element has no parentheses to cover, so the set takes exactly the span of its
  // expression.
  set->span = e->span;
  return set;
}

}  // namespace quivel_parser
