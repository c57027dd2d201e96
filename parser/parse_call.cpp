// Function calls: the argument list with its star, DISTINCT and ORDER BY,
// the SQL keyword forms of EXTRACT, SUBSTRING, POSITION and TRIM, and the
// aggregate tail WITHIN GROUP, FILTER, OVER.

#include <cstdint>
#include <string>
#include <string_view>

#include "parser/ascii.h"
#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

// The calls whose arguments are written with SQL keywords.
enum class CallForm : std::uint8_t { Plain, Extract, Substring, Position, Trim };

CallForm call_form(std::string_view name) {
  if (equals_ignoring_case(name, "extract")) return CallForm::Extract;
  if (equals_ignoring_case(name, "substring")) return CallForm::Substring;
  if (equals_ignoring_case(name, "position")) return CallForm::Position;
  if (equals_ignoring_case(name, "trim")) return CallForm::Trim;
  return CallForm::Plain;
}

// Reads ", expr" pairs onto the arguments.
Parsed<void> rest_of_list(Parser& p, NodeList& args) {
  // Expects the first argument to be read already. Each comma commits to another expression, and
  // the loop stops at the first token that is not a comma, leaving it for the caller to check.
  while (p.check(T::tkComma)) {
    QP_TRY(p.skip());
    SqlNode* arg = nullptr;
    QP_TRY_SET(arg, p.parse_expr());
    args.push_back(arg);
  }
  return {};
}

// The arguments of EXTRACT, SUBSTRING, POSITION and TRIM, up to the
// closing parenthesis.
[[gnu::noinline]] Parsed<void> keyword_form_arguments(Parser& p, CallForm form, NodeList& args) {
  switch (form) {
    case CallForm::Extract: {
      QP_TRY(p.skip_expr_ident("date part"));
      // The date part becomes a lower-case string literal: EXTRACT(YEAR FROM ts) has the arguments
      // 'year' and ts. previous() must be read before FROM is skipped, since it then names another
      // token.
      args.push_back(p.arena().string_lit(ascii_lower(p.previous().text), p.previous().span));
      QP_TRY(p.skip(T::tkFrom));
      SqlNode* source = nullptr;
      QP_TRY_SET(source, p.parse_expr());
      args.push_back(source);
      return {};
    }
    case CallForm::Substring: {
      SqlNode* text = nullptr;
      QP_TRY_SET(text, p.parse_expr());
      args.push_back(text);
      // Both spellings give the same list: SUBSTRING(s FROM 2 FOR 3) and SUBSTRING(s, 2, 3) each
      // yield s, 2, 3. FOR is accepted only after FROM.
      if (!p.check(T::tkFrom)) return rest_of_list(p, args);
      QP_TRY(p.skip());
      SqlNode* start = nullptr;
      QP_TRY_SET(start, p.parse_expr());
      args.push_back(start);
      if (p.check(T::tkFor)) {
        QP_TRY(p.skip());
        SqlNode* length = nullptr;
        QP_TRY_SET(length, p.parse_expr());
        args.push_back(length);
      }
      return {};
    }
    case CallForm::Position: {
      // Below the predicates, so that IN stays POSITION's own.
      SqlNode* needle = nullptr;
      QP_TRY_SET(needle, p.parse_concat());
      // The needle is held back until the form is known, because IN reverses the order:
      // POSITION('b' IN s) becomes STRPOS(s, 'b'). The comma form keeps the order as written.
      if (!p.check(T::tkIn)) {
        args.push_back(needle);
        return rest_of_list(p, args);
      }
      QP_TRY(p.skip());
      SqlNode* haystack = nullptr;
      QP_TRY_SET(haystack, p.parse_expr());
      args.push_back(haystack);
      args.push_back(needle);
      return {};
    }
    case CallForm::Trim: {
      SqlNode* first = nullptr;
      QP_TRY_SET(first, p.parse_expr());
      // Without FROM the string already comes first, as in TRIM(s) or TRIM(s, chars), so the
      // arguments stay as written.
      if (!p.check(T::tkFrom)) {
        args.push_back(first);
        return rest_of_list(p, args);
      }
      // TRIM(chars FROM s) is the call trim(s, chars): the string first,
      // as in the two-argument form.
      QP_TRY(p.skip());
      SqlNode* text = nullptr;
      QP_TRY_SET(text, p.parse_expr());
      args.push_back(text);
      args.push_back(first);
      return {};
    }
    // The caller does not pass Plain; the case completes the switch.
    case CallForm::Plain:
      break;
  }
  return {};
}

// The closing bracket of an aggregate tail clause ends its span.
void end_span_here(SqlNode* clause, const Parser& p) { clause->span.end = p.previous().span.end; }

}  // namespace

// Called with the function's name just taken and the opening parenthesis next. The nesting level
// is entered before any argument is parsed, because arguments can hold further calls.
Parsed<SqlNode*> Parser::parse_function_call() {
  NestingRun level(*this);
  QP_TRY(level.enter());
  // Bound to the last token taken, so every use of name comes before the first skip below.
  const Token& name = previous();
  SqlNode* call = arena().node(NodeKind::nkFunctionCall, name.span);
  const CallForm form = call_form(name.text);
  // SUBSTRING and POSITION are renamed to the functions whose argument order they are given; the
  // node keeps the span of the word as written. EXTRACT and TRIM keep their names.
  const char* display = form == CallForm::Substring ? "SUBSTR" : form == CallForm::Position ? "STRPOS" : nullptr;
  call->children().push_back(display ? arena().ident(display, name.span) : arena().ident(name.text, name.span));
  QP_TRY(skip(T::tkLParen));
  // The same list as the call's children: child 0 is the name and the arguments start at 1, so
  // COUNT(*) holds the name and a star node.
  NodeList& args = call->children();

  // With empty parentheses a keyword form falls through all the branches and gets no arguments.
  // Otherwise it does not reach the star, DISTINCT or ORDER BY handling below.
  if (form != CallForm::Plain && !check(T::tkRParen)) {
    QP_TRY(keyword_form_arguments(*this, form, args));
  } else if (check(T::tkStar)) {
    call->star = true;
    args.push_back(arena().star(current_span()));
    QP_TRY(skip());
  } else if (!check(T::tkRParen)) {
    if (check(T::tkDistinct)) {
      QP_TRY(skip());
      call->distinct = true;
    }
    SqlNode* first = nullptr;
    QP_TRY_SET(first, parse_expr());
    args.push_back(first);
    QP_TRY(rest_of_list(*this, args));
    // The clause is appended after the last argument in the same list, so readers must tell it
    // from an argument by its kind.
    if (check(T::tkOrder)) {
      SqlNode* clause = nullptr;
      QP_TRY_SET(clause, parse_by_clause(NodeKind::nkOrderByClause));
      args.push_back(clause);
    }
  }
  QP_TRY(skip(T::tkRParen));
  QP_TRY(parse_aggregate_tail(call));
  return call;
}

// Each clause is optional but their order is fixed: WITHIN GROUP, FILTER, OVER. Each is appended
// to the call's children behind the arguments.
Parsed<void> Parser::parse_aggregate_tail(SqlNode* call) {
  NodeList& children = call->children();
  // The next token is checked too, so that a bare "within" is left for the caller, for instance as
  // an alias.
  if (check_contextual("within") && peek_next() == T::tkGroup) {
    QP_TRY(skip());
    QP_TRY(skip(T::tkGroup));
    QP_TRY(skip(T::tkLParen));
    // Made after the parenthesis, so this span starts at ORDER, while the FILTER clause below
    // starts at its own keyword.
    SqlNode* clause = node_at_current(NodeKind::nkWithinGroupClause);
    QP_TRY(skip(T::tkOrder));
    QP_TRY(skip(T::tkBy));
    for (;;) {
      SqlNode* item = nullptr;
      QP_TRY_SET(item, parse_order_by_item());
      clause->children().push_back(item);
      if (!check(T::tkComma)) break;
      QP_TRY(skip());
    }
    QP_TRY(skip(T::tkRParen));
    end_span_here(clause, *this);
    // The argument list was parsed earlier, so an ORDER BY inside the parentheses is found among
    // the children already there.
    for (const SqlNode* child : children) {
      if (child->kind == NodeKind::nkOrderByClause) {
        return error("cannot combine an aggregate ORDER BY argument with WITHIN GROUP");
      }
    }
    children.push_back(clause);
  }
  if (check_contextual("filter") && peek_next() == T::tkLParen) {
    SqlNode* clause = node_at_current(NodeKind::nkAggFilterClause);
    QP_TRY(skip());
    QP_TRY(skip(T::tkLParen));
    QP_TRY(skip(T::tkWhere));
    SqlNode* condition = nullptr;
    QP_TRY_SET(condition, parse_expr());
    clause->children().push_back(condition);
    QP_TRY(skip(T::tkRParen));
    end_span_here(clause, *this);
    children.push_back(clause);
  }
  return parse_optional_over(call);
}

Parsed<void> Parser::parse_optional_over(SqlNode* node) {
  // OVER is only looked at here, not taken: parse_window_spec starts on it.
  if (!check(T::tkOver)) return {};
  SqlNode* window = nullptr;
  QP_TRY_SET(window, parse_window_spec());
  node->children().push_back(window);
  return {};
}

}  // namespace quivel_parser
