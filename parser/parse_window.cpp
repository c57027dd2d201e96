// Window specifications, ROWS and RANGE frames, and single ORDER BY items.
// What was written is recorded; frame consistency and window names are
// checked by the engine, not here.

#include <charconv>
#include <cstdint>
#include <string>

#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

bool is_window_name(TokenKind kind) {
  switch (kind) {
    case T::tkIdent:
    case T::tkFetch:
    case T::tkNext:
    case T::tkTies:
    case T::tkOnly:
    case T::tkRow:
      return true;
    default:
      return false;
  }
}

}  // namespace

Parsed<SqlNode*> Parser::parse_window_spec() {
  QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
  QP_TRY_ASSIGN(Token over, expect(T::tkOver));
  if (is_window_name(current().kind)) {
    QP_TRY_ASSIGN(Token name, advance());
    SqlNode* window = arena().node(NodeKind::nkWindowSpec, span_through(over.span, name.span));
    window->children() = {arena().ident(name.text, name.span)};
    return window;
  }
  QP_TRY_ASSIGN(SqlNode * window, parse_window_spec_body());
  window->span.start = over.span.start;
  return window;
}

Parsed<SqlNode*> Parser::parse_window_spec_body() {
  QP_TRY_ASSIGN(Token open, expect(T::tkLParen));
  SqlNode* window = arena().node(NodeKind::nkWindowSpec, open.span);
  QP_TRY(parse_window_spec_contents(window));
  QP_TRY_ASSIGN(Token close, expect(T::tkRParen));
  window->span = span_through(open.span, close.span);
  return window;
}

Parsed<void> Parser::parse_window_spec_contents(SqlNode* window) {
  NodeList& children = window->children();
  if (is_window_name(current().kind)) {
    QP_TRY_ASSIGN(Token base, advance());
    children.push_back(arena().ident(base.text, base.span));
  }
  if (check(T::tkPartition)) {
    QP_TRY_ASSIGN(SqlNode * clause, parse_by_clause(NodeKind::nkPartitionByClause));
    children.push_back(clause);
  }
  if (check(T::tkOrder)) {
    QP_TRY_ASSIGN(SqlNode * clause, parse_by_clause(NodeKind::nkOrderByClause));
    children.push_back(clause);
  }
  if (check(T::tkRows) || check(T::tkRange)) {
    QP_TRY_ASSIGN(SqlNode * frame, parse_window_frame());
    children.push_back(frame);
  }
  return {};
}

Parsed<SqlNode*> Parser::parse_by_clause(NodeKind kind) {
  QP_TRY_ASSIGN(Token keyword, advance());
  QP_TRY(expect(T::tkBy));
  SqlNode* clause = arena().node(kind, keyword.span);
  for (;;) {
    QP_TRY_ASSIGN(SqlNode * item, kind == NodeKind::nkOrderByClause ? parse_order_by_item() : parse_expr());
    clause->children().push_back(item);
    if (!check(T::tkComma)) break;
    QP_TRY(advance());
  }
  return clause;
}

Parsed<SqlNode*> Parser::parse_window_frame() {
  QP_TRY_ASSIGN(Token unit, advance());
  SqlNode* frame = arena().node(NodeKind::nkWindowFrame, unit.span);
  FrameFields& fields = frame->frame();
  fields.unit = unit.kind == T::tkRows ? FrameUnit::Rows : FrameUnit::Range;
  if (check(T::tkBetween)) {
    QP_TRY(advance());
    QP_TRY_ASSIGN(fields.start, parse_window_frame_bound());
    QP_TRY(expect(T::tkAnd));
    QP_TRY_ASSIGN(fields.end, parse_window_frame_bound());
  } else {
    QP_TRY_ASSIGN(fields.start, parse_window_frame_bound());
    fields.end = arena().node(NodeKind::nkWindowFrameBound, fields.start->span);
    fields.end->frame_bound() = FrameBoundFields{FrameBoundKind::CurrentRow, 0};
  }
  frame->span = span_through(unit.span, fields.end->span);
  return frame;
}

Parsed<SqlNode*> Parser::parse_window_frame_bound() {
  const Span first = current_span();
  FrameBoundFields bound;
  if (check_contextual("unbounded")) {
    QP_TRY(advance());
    if (check_contextual("preceding")) {
      bound.kind = FrameBoundKind::UnboundedPreceding;
    } else if (check_contextual("following")) {
      bound.kind = FrameBoundKind::UnboundedFollowing;
    } else {
      return error("expected PRECEDING or FOLLOWING after UNBOUNDED");
    }
    QP_TRY(advance());
  } else if (check_contextual("current")) {
    QP_TRY(advance());
    if (!check(T::tkRow)) return error("expected row");
    QP_TRY(advance());
    bound.kind = FrameBoundKind::CurrentRow;
  } else if (check(T::tkInteger)) {
    const std::string& text = current().text;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bound.offset);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return error("window frame offset exceeds unsigned 64-bit range");
    }
    QP_TRY(advance());
    if (check_contextual("preceding")) {
      bound.kind = FrameBoundKind::Preceding;
    } else if (check_contextual("following")) {
      bound.kind = FrameBoundKind::Following;
    } else {
      return error("expected PRECEDING or FOLLOWING after window frame offset");
    }
    QP_TRY(advance());
  } else {
    return error("expected window frame bound");
  }
  SqlNode* node = arena().node(NodeKind::nkWindowFrameBound, span_through(first, previous().span));
  node->frame_bound() = bound;
  return node;
}

Parsed<SqlNode*> Parser::parse_order_by_item() {
  QP_TRY_ASSIGN(SqlNode * item, parse_expr());
  if (check(T::tkAsc) || check(T::tkDesc)) {
    QP_TRY_ASSIGN(Token direction, advance());
    const bool ascending = direction.kind == T::tkAsc;
    SqlNode* wrapper = arena().node(NodeKind::nkAlias, direction.span);
    wrapper->alias() = AliasFields{item, ascending ? "ASC" : "DESC", {}};
    wrapper->ascending = ascending ? 1 : 0;
    item = wrapper;
  }
  if (check(T::tkNulls)) {
    QP_TRY(advance());
    if (check(T::tkFirst)) {
      item->nulls_first = 1;
    } else if (check(T::tkLast)) {
      item->nulls_first = 0;
    } else {
      return error("expected FIRST or LAST after NULLS");
    }
    QP_TRY(advance());
  }
  return item;
}

}  // namespace quivel_parser
