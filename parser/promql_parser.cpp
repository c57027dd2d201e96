/*
 * Builds an expression tree from PromQL text, each grammar rule consuming its own tokens and
 * handing back a node or an error. Control runs from parse_query down through parse_expression,
 * parse_unary, parse_postfix and parse_primary, and comes back to parse_expression for
 * parentheses, arguments and operands. The rules share current_, the token seen but not yet
 * consumed, which must be loaded before the first check. They also share depth_, which counts the
 * parse_expression calls in progress. Errors made by fail point at current_, so a check made after
 * advance reports the token that follows.
 */
#include "parser/promql_parser.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace quivel_parser {

namespace {

using K = PromTokenKind;

// The gaps leave room for levels in between, such as the 21 parse_unary passes. A token that is no
// binary operator gives -1, which is below any minimum the parser passes and so ends the loop in
// parse_expression.
int precedence(PromTokenKind kind) {
  switch (kind) {
    case K::ptPlus:
    case K::ptMinus: return 10;
    case K::ptStar:
    case K::ptSlash:
    case K::ptPercent: return 20;
    case K::ptCaret: return 30;
    default: return -1;
  }
}

// Maps by position, so the operator tokens from ptPlus on must stand in the same order as the
// PromBinaryOp values; reordering one enum alone changes the operators silently. Call it only for
// a kind that precedence accepts.
PromBinaryOp binary_op(PromTokenKind kind) {
  return static_cast<PromBinaryOp>(static_cast<int>(kind) - static_cast<int>(K::ptPlus));
}

bool is_match_op(PromTokenKind kind) {
  return kind == K::ptEq || kind == K::ptNeq || kind == K::ptRegexMatch || kind == K::ptRegexNoMatch;
}

// The keywords count as names too, so a label or metric may be called "by", "without" or "offset"
// wherever the grammar expects a name.
bool is_name_token(PromTokenKind kind) {
  return kind == K::ptIdent || kind == K::ptOffset || kind == K::ptBy || kind == K::ptWithout;
}

bool is_aggregation(std::string_view name) {
  return name == "sum" || name == "avg" || name == "max" || name == "min" || name == "count";
}

// The lexer lets through texts like ".5.5"; only a whole decimal
// floating-point number is a literal. A number beyond a double's range is
// still a number (infinity, or zero when tiny).
bool convert_number(const std::string& text, double& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Tested before the range error, because from_chars also stops early on valid prefixes: for
  // ".5.5" it reads ".5" and leaves ptr at the second dot.
  if (ptr != end || text.empty()) return false;
  if (ec == std::errc::result_out_of_range) {
    // On a range error from_chars leaves value untouched, so strtod supplies the infinity or the
    // tiny result.
    value = std::strtod(text.c_str(), nullptr);
    return true;
  }
  return ec == std::errc();
}

// Ties the depth count to a scope, so that each early error return lowers it again. Copying is
// forbidden because a second destructor would lower the count twice.
class DepthGuard {
 public:
  explicit DepthGuard(std::int64_t& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  std::int64_t& depth_;
};

}  // namespace

Parsed<PromExprPtr> parse_promql(std::string_view text) {
  PromParser parser(text);
  return parser.parse_query();
}

// Returns the token that was current and makes the next one current. The next token is read first,
// so a lexer error leaves current_ as it was.
Parsed<PromToken> PromParser::advance() {
  QP_TRY_ASSIGN(PromToken next, lexer_.next_token());
  return std::exchange(current_, std::move(next));
}

// On a mismatch nothing is consumed, so the error names the offending token itself.
Parsed<PromToken> PromParser::expect(PromTokenKind kind, std::string_view message) {
  if (!check(kind)) return fail(message);
  return advance();
}

// Quoted strings are taken as label names as well as bare names, both in matchers and in grouping
// lists.
bool PromParser::is_label_token() const { return is_name_token(current_.kind) || check(K::ptString); }

Parsed<PromToken> PromParser::expect_label(std::string_view noun) {
  if (!is_label_token()) return fail("expected " + std::string(noun));
  return advance();
}

std::unexpected<ParseError> PromParser::fail(std::string_view message) const {
  return prom_failure(current_.span.start, current_.text.empty() ? "<eof>" : std::string_view(current_.text), message);
}

Parsed<PromExprPtr> PromParser::parse_query() {
  // Loads the lookahead that every later check reads.
  QP_TRY_ASSIGN(current_, lexer_.next_token());
  if (check(K::ptEof)) return fail("no expression found in input");
  QP_TRY_ASSIGN(PromExprPtr expr, parse_expression(0));
  // The loop in parse_expression stops at any token it can't use, so "a b" comes back as just "a";
  // this check turns the leftover into an error.
  if (!check(K::ptEof)) return fail("unexpected token after expression");
  return expr;
}

Parsed<PromExprPtr> PromParser::parse_expression(int min_precedence) {
  DepthGuard guard(depth_);
  // The guard has already counted this call, so the 64th open expression passes and the 65th
  // fails. Parentheses, arguments, right operands and unary signs each open one. The message
  // spells the limit out and must change with kMaxPromNesting.
  if (depth_ > kMaxPromNesting) return fail("expression nesting exceeds limit 64");
  QP_TRY_ASSIGN(PromExprPtr left, parse_unary());
  // For "a - b - c" the right side is parsed with minimum 11, so it stops at the second "-" (10)
  // and the loop builds (a - b) - c. For "a ^ b ^ c" the minimum stays 30, so the right side takes
  // in "b ^ c".
  for (int prec = precedence(current_.kind); prec >= min_precedence; prec = precedence(current_.kind)) {
    QP_TRY_ASSIGN(PromToken op, advance());
    // "^" is right-associative, the others left-associative.
    QP_TRY_ASSIGN(PromExprPtr right, parse_expression(op.kind == K::ptCaret ? prec : prec + 1));
    // Both spans are read here, before the moves below empty left and right.
    PromExprPtr node = new_prom_expr(PromExprKind::BinaryOp, PromSpan{left->span.start, right->span.end});
    node->binary_operator = binary_op(op.kind);
    node->left = std::move(left);
    node->right = std::move(right);
    left = std::move(node);
  }
  return left;
}

Parsed<PromExprPtr> PromParser::parse_unary() {
  if (!check(K::ptPlus) && !check(K::ptMinus)) return parse_postfix();
  QP_TRY_ASSIGN(PromToken op, advance());
  // 21 takes in "^" and nothing weaker: -2 ^ 2 is -(2 ^ 2), -a * b is (-a) * b.
  QP_TRY_ASSIGN(PromExprPtr operand, parse_expression(21));
  PromExprPtr node = new_prom_expr(PromExprKind::UnaryOp, PromSpan{op.span.start, operand->span.end});
  node->unary_operator = op.kind == K::ptMinus ? PromUnaryOp::Minus : PromUnaryOp::Plus;
  node->operand = std::move(operand);
  return node;
}

// Wraps a selector in its suffixes, the range before the offset. In "m[5m] offset 1h" the selector
// becomes the inner node of a matrix selector, and the offset is then set on the matrix node. A
// second range fails the kind test, since the node is no longer a vector selector.
Parsed<PromExprPtr> PromParser::parse_postfix() {
  QP_TRY_ASSIGN(PromExprPtr expr, parse_primary());
  for (;;) {
    if (check(K::ptLBracket)) {
      if (expr->kind != PromExprKind::VectorSelector) return fail("ranges are only allowed for vector selectors");
      if (expr->offset) return fail("offset must follow a range selector");
      QP_TRY(advance());
      QP_TRY_ASSIGN(PromDuration range, parse_duration(false));
      QP_TRY_ASSIGN(PromToken close, expect(K::ptRBracket, "expected ']' after range duration"));
      PromExprPtr matrix = new_prom_expr(PromExprKind::MatrixSelector, PromSpan{expr->span.start, close.span.end});
      matrix->range = std::move(range);
      matrix->inner = std::move(expr);
      expr = std::move(matrix);
    } else if (check(K::ptOffset)) {
      if (expr->kind != PromExprKind::VectorSelector && expr->kind != PromExprKind::MatrixSelector) {
        return fail("offset is only allowed for vector and range selectors");
      }
      if (expr->offset) return fail("duplicate offset modifier");
      QP_TRY(advance());
      QP_TRY_ASSIGN(expr->offset, parse_duration(true));
      // Up to the next token, so whitespace after the duration is inside.
      expr->span.end = current_.span.start;
    } else {
      return expr;
    }
  }
}

// The caller decides on the sign: an offset may carry one, while a range such as "[-5m]" fails at
// the "-" with "expected duration".
Parsed<PromDuration> PromParser::parse_duration(bool sign_allowed) {
  std::string sign;
  if (sign_allowed && (check(K::ptMinus) || check(K::ptPlus))) {
    QP_TRY_ASSIGN(PromToken token, advance());
    sign = token.text;
  }
  if (!check(K::ptDuration)) return fail("expected duration");
  QP_TRY_ASSIGN(PromToken token, advance());
  QP_TRY_ASSIGN(PromDuration duration, decode_duration(token.text, token.span.start));
  // The raw text keeps the sign as written, even a "+", though only "-" changes the value: "-5m"
  // gives -300000 milliseconds.
  duration.raw = sign + duration.raw;
  if (sign == "-") duration.milliseconds = -duration.milliseconds;
  return duration;
}

Parsed<PromExprPtr> PromParser::parse_primary() {
  switch (current_.kind) {
    // At the start of an expression these keywords are plain names: in "offset offset 5m" the
    // first is the metric and the second the modifier that parse_postfix handles.
    case K::ptIdent:
    case K::ptOffset:
    case K::ptBy:
    case K::ptWithout: {
      QP_TRY_ASSIGN(PromToken name, advance());
      // Tested before the parenthesis, because in "sum by (x) (m)" the name is followed by a
      // keyword. An aggregation name therefore can't stand alone as a metric.
      if (is_aggregation(name.text)) return parse_aggregate(name);
      if (check(K::ptLParen)) return parse_function(name);
      return parse_vector_selector(&name);
    }
    case K::ptNumber: {
      QP_TRY_ASSIGN(PromToken token, advance());
      PromExprPtr node = new_prom_expr(PromExprKind::NumberLiteral, token.span);
      // Reported at the token after the number, which is already in hand.
      if (!convert_number(token.text, node->number_value)) return fail("invalid numeric literal");
      node->number_text = std::move(token.text);
      return node;
    }
    case K::ptString: {
      QP_TRY_ASSIGN(PromToken token, advance());
      PromExprPtr node = new_prom_expr(PromExprKind::StringLiteral, token.span);
      node->string_value = std::move(token.text);
      return node;
    }
    case K::ptLBrace: return parse_vector_selector(nullptr);
    case K::ptLParen: {
      QP_TRY_ASSIGN(PromToken open, advance());
      QP_TRY_ASSIGN(PromExprPtr inner, parse_expression(0));
      QP_TRY_ASSIGN(PromToken close, expect(K::ptRParen, "expected ')' after expression"));
      // The parentheses stay in the tree as a node of their own, so parse_postfix sees no selector
      // in "(m)[5m]" and refuses it.
      PromExprPtr node = new_prom_expr(PromExprKind::Paren, merge_span(open.span, close.span));
      node->inner = std::move(inner);
      return node;
    }
    default: return fail("expected expression");
  }
}

// The name is null when the selector starts at "{". With a metric the braces may be missing or
// empty, as in "up{}"; without one, "{}" is refused because it would select by nothing.
Parsed<PromExprPtr> PromParser::parse_vector_selector(const PromToken* name) {
  if (name && !name->text.empty()) {
    PromExprPtr node = new_prom_expr(PromExprKind::VectorSelector, name->span);
    node->metric = name->text;
    if (check(K::ptLBrace)) {
      QP_TRY_ASSIGN(MatcherList list, parse_matchers());
      node->matchers = std::move(list.matchers);
      node->span.end = list.span.end;
    }
    return node;
  }
  PromExprPtr node = new_prom_expr(PromExprKind::VectorSelector, current_.span);
  if (!check(K::ptLBrace)) return fail("selector requires a metric name or label matchers");
  QP_TRY_ASSIGN(MatcherList list, parse_matchers());
  node->matchers = std::move(list.matchers);
  node->span = list.span;
  if (node->matchers.empty()) return fail("selector without a metric must contain at least one matcher");
  return node;
}

Parsed<PromParser::MatcherList> PromParser::parse_matchers() {
  MatcherList list;
  QP_TRY_ASSIGN(PromToken open, expect(K::ptLBrace, "expected '{'"));
  while (!check(K::ptRBrace)) {
    QP_TRY_ASSIGN(PromToken label, expect_label("label name"));
    if (!is_match_op(current_.kind)) return fail("expected label matcher operator (=, !=, =~, !~)");
    QP_TRY_ASSIGN(PromToken op, advance());
    if (!check(K::ptString)) return fail("expected string literal after matcher operator");
    QP_TRY_ASSIGN(PromToken value, advance());
    // The operator is again mapped by position, so the match tokens from ptEq on must keep the
    // order of PromMatchOp.
    list.matchers.push_back(PromMatcher{
        std::move(label.text), static_cast<PromMatchOp>(static_cast<int>(op.kind) - static_cast<int>(K::ptEq)),
        std::move(value.text), merge_span(label.span, value.span)});
    // Without a comma the list must end here, so a missing separator, as in {a="b" c="d"}, is
    // reported at "c" by the expect below.
    if (!check(K::ptComma)) break;
    QP_TRY(advance());  // a trailing comma is allowed
  }
  QP_TRY_ASSIGN(PromToken close, expect(K::ptRBrace, "expected '}' after label matchers"));
  list.span = merge_span(open.span, close.span);
  return list;
}

Parsed<PromExprPtr> PromParser::parse_aggregate(const PromToken& name) {
  PromExprPtr node = new_prom_expr(PromExprKind::Aggregate, name.span);
  node->name = name.text;
  // Grouping may stand before or after the argument, but not both; this flag lets the later check
  // refuse the second one.
  const bool grouped_before = check(K::ptBy) || check(K::ptWithout);
  if (grouped_before) {
    QP_TRY_ASSIGN(Grouping grouping, parse_grouping());
    node->grouping_mode = grouping.mode;
    node->grouping_labels = std::move(grouping.labels);
  }
  if (!check(K::ptLParen)) return fail("expected '(' after aggregation operator");
  QP_TRY(advance());
  QP_TRY_ASSIGN(PromExprPtr expr, parse_expression(0));
  node->args.push_back(std::move(expr));
  // Caught ahead of the expect below, so that a second argument gets a message of its own.
  if (check(K::ptComma)) return fail("aggregation operator accepts exactly one expression");
  QP_TRY_ASSIGN(PromToken close, expect(K::ptRParen, "expected ')' after aggregation expression"));
  node->span.end = close.span.end;
  if (check(K::ptBy) || check(K::ptWithout)) {
    if (grouped_before) return fail("aggregation may contain only one grouping modifier");
    QP_TRY_ASSIGN(Grouping grouping, parse_grouping());
    node->grouping_mode = grouping.mode;
    node->grouping_labels = std::move(grouping.labels);
    // A trailing grouping stretches the span to its own ")"; a leading one already lies inside it.
    node->span.end = grouping.span.end;
  }
  return node;
}

Parsed<PromParser::Grouping> PromParser::parse_grouping() {
  Grouping grouping;
  QP_TRY_ASSIGN(PromToken keyword, advance());
  // Callers come here only with "by" or "without" current, so anything but "by" means "without".
  grouping.mode = keyword.kind == K::ptBy ? PromGroupingMode::By : PromGroupingMode::Without;
  if (!check(K::ptLParen)) return fail("expected '(' after grouping modifier");
  QP_TRY(advance());
  // An empty list is valid: "by ()" yields no labels, and only the mode tells it from an
  // aggregation without grouping.
  if (!check(K::ptRParen)) {
    QP_TRY_ASSIGN(PromToken label, expect_label("grouping label"));
    grouping.labels.push_back(std::move(label.text));
    while (check(K::ptComma)) {
      QP_TRY(advance());
      if (check(K::ptRParen)) break;  // a trailing comma is allowed
      QP_TRY_ASSIGN(PromToken next, expect_label("grouping label"));
      grouping.labels.push_back(std::move(next.text));
    }
  }
  QP_TRY_ASSIGN(PromToken close, expect(K::ptRParen, "expected ')' after grouping labels"));
  grouping.span = merge_span(keyword.span, close.span);
  return grouping;
}

// Accepts any name and any number of arguments; nothing here looks the function up. Unlike label
// lists, arguments take no trailing comma: in "f(a,)" the ")" fails as "expected expression".
Parsed<PromExprPtr> PromParser::parse_function(const PromToken& name) {
  if (!check(K::ptLParen)) return fail("expected '(' after function name");
  QP_TRY(advance());
  PromExprPtr node = new_prom_expr(PromExprKind::FunctionCall, name.span);
  node->name = name.text;
  if (!check(K::ptRParen)) {
    QP_TRY_ASSIGN(PromExprPtr first, parse_expression(0));
    node->args.push_back(std::move(first));
    while (check(K::ptComma)) {
      QP_TRY(advance());
      QP_TRY_ASSIGN(PromExprPtr next, parse_expression(0));
      node->args.push_back(std::move(next));
    }
  }
  QP_TRY_ASSIGN(PromToken close, expect(K::ptRParen, "expected ')' after function arguments"));
  node->span.end = close.span.end;
  return node;
}

}  // namespace quivel_parser
