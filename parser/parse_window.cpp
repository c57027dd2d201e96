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

// The keywords that open a clause, PARTITION, ORDER, ROWS and RANGE, must stay out of this list:
// parse_window_spec_contents tests for a name first and would take them for one.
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

// ASC or DESC, then NULLS FIRST or LAST, after the expression of an ORDER
// BY item; apart from the routine that reads the expression, which then
// holds none of this across it.
[[gnu::noinline]] Parsed<SqlNode*> order_by_modifiers(Parser& p, SqlNode* item) {
  // A direction wraps the expression in an alias node whose text is ASC or DESC. The wrapper is
  // made before the keyword is skipped, because it takes its span from the token in hand.
  if (p.check(T::tkAsc) || p.check(T::tkDesc)) {
    const bool ascending = p.check(T::tkAsc);
    SqlNode* wrapper = p.node_at_current(NodeKind::nkAlias);
    wrapper->alias() = AliasFields{item, ascending ? "ASC" : "DESC", {}};
    wrapper->ascending = ascending ? 1 : 0;
    item = wrapper;
    QP_TRY(p.skip());
  }
  // The null order goes on whatever item is by now: for x DESC NULLS LAST that is the wrapper,
  // with ascending 0 and nulls_first 0; for x NULLS FIRST it is the expression x itself, with
  // nulls_first 1.
  if (p.check(T::tkNulls)) {
    QP_TRY(p.skip());
    if (p.check(T::tkFirst)) {
      item->nulls_first = 1;
    } else if (p.check(T::tkLast)) {
      item->nulls_first = 0;
    } else {
      return p.error("expected FIRST or LAST after NULLS");
    }
    QP_TRY(p.skip());
  }
  return item;
}

}  // namespace

// Reads OVER name or OVER (...). The level is held until the return, since the expressions inside
// the window may contain further calls with windows of their own.
Parsed<SqlNode*> Parser::parse_window_spec() {
  NestingRun level(*this);
  QP_TRY(level.enter());
  // Copied now because the token slots are reused: by the time the body has been read, OVER is no
  // longer in previous().
  const Location over = current_span().start;
  QP_TRY(skip(T::tkOver));
  if (is_window_name(current().kind)) {
    // OVER w yields a window node with the name as its only child, just as OVER (w) does. Here
    // previous() is OVER and current() the name, so the span covers both.
    SqlNode* window = arena().node(NodeKind::nkWindowSpec, span_through(previous().span, current_span()));
    window->children() = {ident_of_current()};
    QP_TRY(skip());
    return window;
  }
  SqlNode* window = nullptr;
  QP_TRY_SET(window, parse_window_spec_body());
  window->span.start = over;
  return window;
}

Parsed<SqlNode*> Parser::parse_window_spec_body() {
  SqlNode* window = node_at_current(NodeKind::nkWindowSpec);
  QP_TRY(skip(T::tkLParen));
  QP_TRY(parse_window_spec_contents(window));
  QP_TRY(skip(T::tkRParen));
  // The node began with the span of "("; the end is moved once ")" has become the previous token.
  window->span.end = previous().span.end;
  return window;
}

// Every part is optional, so "()" leaves the node without children. Each part is tried once, in
// this order; PARTITION BY after ORDER BY is left unread and fails in parse_window_spec_body,
// which expects ")".
Parsed<void> Parser::parse_window_spec_contents(SqlNode* window) {
  NodeList& children = window->children();
  if (is_window_name(current().kind)) {
    children.push_back(ident_of_current());
    QP_TRY(skip());
  }
  if (check(T::tkPartition)) {
    SqlNode* clause = nullptr;
    QP_TRY_SET(clause, parse_by_clause(NodeKind::nkPartitionByClause));
    children.push_back(clause);
  }
  if (check(T::tkOrder)) {
    SqlNode* clause = nullptr;
    QP_TRY_SET(clause, parse_by_clause(NodeKind::nkOrderByClause));
    children.push_back(clause);
  }
  if (check(T::tkRows) || check(T::tkRange)) {
    SqlNode* frame = nullptr;
    QP_TRY_SET(frame, parse_window_frame());
    children.push_back(frame);
  }
  return {};
}

Parsed<SqlNode*> Parser::parse_by_clause(NodeKind kind) {
  SqlNode* clause = node_at_current(kind);
  QP_TRY(skip());
  QP_TRY(skip(T::tkBy));
  for (;;) {
    SqlNode* item = nullptr;
    // Only ORDER BY items take ASC, DESC and NULLS. In PARTITION BY x DESC the expression ends at
    // x, and DESC is left for the caller to refuse.
    QP_TRY_SET(item, kind == NodeKind::nkOrderByClause ? parse_order_by_item() : parse_expr());
    clause->children().push_back(item);
    if (!check(T::tkComma)) break;
    QP_TRY(skip());
  }
  return clause;
}

Parsed<SqlNode*> Parser::parse_window_frame() {
  QP_TRY_ASSIGN(Token unit, advance());
  SqlNode* frame = arena().node(NodeKind::nkWindowFrame, unit.span);
  FrameFields& fields = frame->frame();
  // Whatever is not ROWS becomes Range, so the caller must have checked that one of the two is in
  // hand.
  fields.unit = unit.kind == T::tkRows ? FrameUnit::Rows : FrameUnit::Range;
  if (check(T::tkBetween)) {
    QP_TRY(skip());
    QP_TRY_SET(fields.start, parse_window_frame_bound());
    QP_TRY(skip(T::tkAnd));
    QP_TRY_SET(fields.end, parse_window_frame_bound());
  } else {
    QP_TRY_SET(fields.start, parse_window_frame_bound());
    // The short form ends at the current row: ROWS 2 PRECEDING is stored like ROWS BETWEEN 2
    // PRECEDING AND CURRENT ROW. The implied bound borrows the span of the start, so the span of
    // the frame stops where the text does.
    fields.end = arena().node(NodeKind::nkWindowFrameBound, fields.start->span);
    fields.end->frame_bound() = FrameBoundFields{FrameBoundKind::CurrentRow, 0};
  }
  frame->span = span_through(unit.span, fields.end->span);
  return frame;
}

// Reads one bound, for either end of the frame. UNBOUNDED, CURRENT, PRECEDING and FOLLOWING are
// matched as identifiers, while ROW is a keyword token.
Parsed<SqlNode*> Parser::parse_window_frame_bound() {
  const Span first = current_span();
  FrameBoundFields bound;
  if (check_contextual("unbounded")) {
    QP_TRY(skip());
    if (check_contextual("preceding")) {
      bound.kind = FrameBoundKind::UnboundedPreceding;
    } else if (check_contextual("following")) {
      bound.kind = FrameBoundKind::UnboundedFollowing;
    } else {
      return error("expected PRECEDING or FOLLOWING after UNBOUNDED");
    }
    QP_TRY(skip());
  } else if (check_contextual("current")) {
    QP_TRY(skip());
    if (!check(T::tkRow)) return error("expected row");
    QP_TRY(skip());
    bound.kind = FrameBoundKind::CurrentRow;
  } else if (check(T::tkInteger)) {
    const std::string& text = current().text;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bound.offset);
    // Overflow is reported through ec; the comparison with the end also demands that the whole
    // token was read as digits.
    if (ec != std::errc() || end != text.data() + text.size()) {
      return error("window frame offset exceeds unsigned 64-bit range");
    }
    QP_TRY(skip());
    if (check_contextual("preceding")) {
      bound.kind = FrameBoundKind::Preceding;
    } else if (check_contextual("following")) {
      bound.kind = FrameBoundKind::Following;
    } else {
      return error("expected PRECEDING or FOLLOWING after window frame offset");
    }
    QP_TRY(skip());
  } else {
    return error("expected window frame bound");
  }
  // Each branch has consumed its last word, so previous() closes the span: for 2 PRECEDING it runs
  // from the number through PRECEDING.
  SqlNode* node = arena().node(NodeKind::nkWindowFrameBound, span_through(first, previous().span));
  node->frame_bound() = bound;
  return node;
}

Parsed<SqlNode*> Parser::parse_order_by_item() {
  SqlNode* item = nullptr;
  QP_TRY_SET(item, parse_expr());
  // An item without modifiers is returned as the bare expression, with no wrapper, and its
  // ordering fields are left untouched.
  if (!check(T::tkAsc) && !check(T::tkDesc) && !check(T::tkNulls)) return item;
  return order_by_modifiers(*this, item);
}

}  // namespace quivel_parser
