// The operator ladder of expressions, from OR down to subscripts, and the
// predicate forms that follow a left operand.
//
// Every binary level is a loop and every postfix chain is a loop, so a
// chain of any length costs no stack; the only recursion runs through
// brackets and prefix operands, each of which holds a nesting level.
// The levels below the predicates share one loop (parse_binary_levels),
// which keeps the stack taken by each nesting level small.

#include <array>
#include <utility>
#include <vector>

#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

// The levels of the operators from "||" down, loosest first.
constexpr int kConcatLevel = 1;
constexpr int kBitOrLevel = 2;
constexpr int kBitXorLevel = 3;
constexpr int kBitAndLevel = 4;
constexpr int kShiftLevel = 5;
constexpr int kAddSubLevel = 6;
constexpr int kMulDivLevel = 7;
static_assert(kMulDivLevel == Parser::kBinaryLevelCount);

// The level of the current token's operator and the operator itself; 0 for none.
int binary_level(TokenKind kind, BinaryOperator& op) {
  using B = BinaryOperator;
  switch (kind) {
    case T::tkPipePipe: op = B::opStringConcat; return kConcatLevel;
    case T::tkBitOr: op = B::opBitOr; return kBitOrLevel;
    case T::tkBitXor: op = B::opBitXor; return kBitXorLevel;
    case T::tkBitAnd: op = B::opBitAnd; return kBitAndLevel;
    case T::tkShiftLeft: op = B::opShiftLeft; return kShiftLevel;
    case T::tkShiftRight: op = B::opShiftRight; return kShiftLevel;
    case T::tkPlus: op = B::opAdd; return kAddSubLevel;
    case T::tkMinus: op = B::opSub; return kAddSubLevel;
    case T::tkStar: op = B::opMul; return kMulDivLevel;
    case T::tkSlash: op = B::opDiv; return kMulDivLevel;
    case T::tkPercent: op = B::opMod; return kMulDivLevel;
    default: return 0;
  }
}

bool is_comparison(TokenKind kind) {
  switch (kind) {
    case T::tkEq:
    case T::tkNeq:
    case T::tkLt:
    case T::tkLe:
    case T::tkGt:
    case T::tkGe:
      return true;
    default:
      return false;
  }
}

// The tokens that a NOT between two operands can belong to.
bool continues_negated_predicate(TokenKind kind) {
  switch (kind) {
    case T::tkBetween:
    case T::tkLike:
    case T::tkILike:
    case T::tkGlob:
    case T::tkSimilar:
    case T::tkIn:
      return true;
    default:
      return false;
  }
}

const char* json_function(TokenKind kind) {
  switch (kind) {
    case T::tkArrow:
      return "JSONB_EXTRACT";
    case T::tkArrowText:
      return "JSONB_EXTRACT_TEXT";
    case T::tkPathArrow:
      return "JSONB_EXTRACT_PATH";
    case T::tkPathArrowText:
      return "JSONB_EXTRACT_PATH_TEXT";
    default:
      return nullptr;
  }
}

}  // namespace

BinaryOperator Parser::comparison_op(TokenKind kind) {
  switch (kind) {
    case T::tkNeq:
      return BinaryOperator::opNeq;
    case T::tkLt:
      return BinaryOperator::opLt;
    case T::tkLe:
      return BinaryOperator::opLe;
    case T::tkGt:
      return BinaryOperator::opGt;
    case T::tkGe:
      return BinaryOperator::opGe;
    default:
      return BinaryOperator::opEq;
  }
}

Parsed<SqlNode*> Parser::parse_expr() {
  QP_TRY_ASSIGN(SqlNode * left, parse_and_expr());
  while (check(T::tkOr)) {
    QP_TRY(advance());
    QP_TRY_ASSIGN(SqlNode * right, parse_and_expr());
    left = arena().binary(BinaryOperator::opOr, left, right, Span{});
  }
  return left;
}

Parsed<SqlNode*> Parser::parse_and_expr() {
  QP_TRY_ASSIGN(SqlNode * left, parse_not_expr());
  while (check(T::tkAnd)) {
    QP_TRY(advance());
    QP_TRY_ASSIGN(SqlNode * right, parse_not_expr());
    left = arena().binary(BinaryOperator::opAnd, left, right, Span{});
  }
  return left;
}

Parsed<SqlNode*> Parser::parse_not_expr() {
  // The NOTs are counted, not recursed into; each still holds its level
  // until the operand is built, so a run of them meets the nesting limit.
  std::vector<NestingGuard> levels;
  bool before_exists = false;
  while (check(T::tkNot)) {
    QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
    levels.push_back(std::move(level));
    QP_TRY(advance());
    before_exists = check(T::tkExists);
  }
  QP_TRY_ASSIGN(SqlNode * operand, parse_comparison());
  std::size_t nots = levels.size();
  // NOT EXISTS (...) that nothing follows keeps its negated form.
  if (nots > 0 && before_exists && operand->kind == NodeKind::nkExists && !operand->negated) {
    operand->negated = true;
    --nots;
  }
  for (; nots > 0; --nots) operand = arena().unary(UnaryOperator::opNot, operand, Span{});
  return operand;
}

Parsed<SqlNode*> Parser::parse_comparison() {
  QP_TRY_ASSIGN(SqlNode * left, parse_json_operator());
  if (check(T::tkNot)) {
    // A NOT here belongs to the predicate after it, or to the caller.
    if (!continues_negated_predicate(peek_next())) return left;
    QP_TRY(advance());
    switch (current().kind) {
      case T::tkBetween: {
        QP_TRY(advance());
        QP_TRY_ASSIGN(SqlNode * low, parse_concat());
        QP_TRY(expect(T::tkAnd));
        QP_TRY_ASSIGN(SqlNode * high, parse_concat());
        SqlNode* bounds = arena().node(NodeKind::nkExprList, Span{});
        bounds->children() = {low, high};
        return arena().binary(BinaryOperator::opNotBetween, left, bounds, Span{});
      }
      case T::tkLike:
        QP_TRY(advance());
        return parse_pattern(left, BinaryOperator::opNotLike, true);
      case T::tkILike:
        QP_TRY(advance());
        return parse_pattern(left, BinaryOperator::opNotILike, true);
      case T::tkGlob:
        QP_TRY(advance());
        return parse_pattern(left, BinaryOperator::opNotGlob, false);
      case T::tkSimilar:
        QP_TRY(advance());
        QP_TRY(expect(T::tkTo));
        return parse_pattern(left, BinaryOperator::opNotSimilarTo, false);
      default:
        return parse_in_expr(left, true);
    }
  }
  if (check(T::tkIs)) {
    QP_TRY(advance());
    bool negated = false;
    if (check(T::tkNot)) {
      QP_TRY(advance());
      negated = true;
    }
    if (check(T::tkNull)) {
      QP_TRY(advance());
      return arena().unary(negated ? UnaryOperator::opIsNotNull : UnaryOperator::opIsNull, left, Span{});
    }
    if (check(T::tkTrue) || check(T::tkFalse) || check_contextual("unknown")) {
      QP_TRY_ASSIGN(Token truth, advance());
      SqlNode* node = arena().node(NodeKind::nkTruthPredicate, truth.span);
      node->negated = negated;
      node->children() = {left, arena().ident(truth.text, truth.span)};
      return node;
    }
    if (check(T::tkDistinct)) {
      QP_TRY_ASSIGN(Token distinct, advance());
      QP_TRY(expect(T::tkFrom));
      QP_TRY_ASSIGN(SqlNode * right, parse_concat());
      SqlNode* node = arena().node(NodeKind::nkIsDistinctFrom, distinct.span);
      node->negated = negated;
      node->children() = {left, right};
      return node;
    }
    return error(std::string("expected ") + token_kind_name(T::tkNull));
  }
  if (is_comparison(current().kind)) {
    QP_TRY_ASSIGN(Token op_token, advance());
    const BinaryOperator op = comparison_op(op_token.kind);
    if (check(T::tkAny) || check(T::tkSome) || check(T::tkAll)) return parse_quantified(left, op);
    QP_TRY_ASSIGN(SqlNode * right, parse_concat());
    return arena().binary(op, left, right, Span{});
  }
  switch (current().kind) {
    case T::tkLike:
      QP_TRY(advance());
      return parse_pattern(left, BinaryOperator::opLike, true);
    case T::tkILike:
      QP_TRY(advance());
      return parse_pattern(left, BinaryOperator::opILike, true);
    case T::tkGlob:
      QP_TRY(advance());
      return parse_pattern(left, BinaryOperator::opGlob, false);
    case T::tkSimilar:
      QP_TRY(advance());
      QP_TRY(expect(T::tkTo));
      return parse_pattern(left, BinaryOperator::opSimilarTo, false);
    case T::tkIn:
      return parse_in_expr(left, false);
    case T::tkBetween: {
      QP_TRY(advance());
      QP_TRY_ASSIGN(SqlNode * low, parse_concat());
      QP_TRY(expect(T::tkAnd));
      QP_TRY_ASSIGN(SqlNode * high, parse_concat());
      SqlNode* bounds = arena().node(NodeKind::nkExprList, Span{});
      bounds->children() = {low, high};
      return arena().binary(BinaryOperator::opBetween, left, bounds, Span{});
    }
    default:
      return left;
  }
}

Parsed<SqlNode*> Parser::parse_pattern(SqlNode* left, BinaryOperator op, bool escape_allowed) {
  QP_TRY_ASSIGN(SqlNode * pattern, parse_concat());
  if (escape_allowed && check(T::tkEscape)) {
    QP_TRY(advance());
    QP_TRY_ASSIGN(SqlNode * escape, parse_concat());
    SqlNode* list = arena().node(NodeKind::nkExprList, Span{});
    list->children() = {pattern, escape};
    return arena().binary(op, left, list, Span{});
  }
  return arena().binary(op, left, pattern, Span{});
}

Parsed<SqlNode*> Parser::parse_in_expr(SqlNode* left, bool negated) {
  QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
  QP_TRY(expect(T::tkIn));
  QP_TRY(expect(T::tkLParen));
  if (check(T::tkSelect) || check(T::tkValues) || check(T::tkWith)) {
    QP_TRY_ASSIGN(SqlNode * query, check(T::tkWith) ? parse_with_query_stmt() : parse_select_stmt());
    QP_TRY(expect(T::tkRParen));
    SqlNode* node = arena().node(NodeKind::nkInSubquery, Span{});
    node->negated = negated;
    node->children() = {left, query};
    return node;
  }
  if (check(T::tkRParen)) return error("IN list must contain at least one expression");
  SqlNode* list = arena().node(NodeKind::nkExprList, Span{});
  for (;;) {
    QP_TRY_ASSIGN(SqlNode * item, parse_expr());
    list->children().push_back(item);
    if (!check(T::tkComma)) break;
    QP_TRY(advance());
  }
  QP_TRY(expect(T::tkRParen));
  return arena().binary(negated ? BinaryOperator::opNotIn : BinaryOperator::opIn, left, list, Span{});
}

Parsed<SqlNode*> Parser::parse_quantified(SqlNode* left, BinaryOperator op) {
  QP_TRY_ASSIGN(Token quantifier, advance());
  SqlNode* node = arena().node(NodeKind::nkQuantified, quantifier.span);
  node->quantifier_all = quantifier.kind == T::tkAll;
  SqlNode* op_name = arena().ident(binary_operator_name(op), quantifier.span);
  QP_TRY_ASSIGN(SqlNode * query, parse_subquery_in_parens());
  node->children() = {left, op_name, query};
  return node;
}

Parsed<SqlNode*> Parser::parse_subquery_in_parens() {
  QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
  QP_TRY(expect(T::tkLParen));
  SqlNode* query = nullptr;
  if (check(T::tkSelect) || check(T::tkValues)) {
    QP_TRY_ASSIGN(query, parse_select_stmt());
  } else if (check(T::tkWith)) {
    QP_TRY_ASSIGN(query, parse_with_query_stmt());
  } else {
    return error("expected SELECT, VALUES, or WITH subquery");
  }
  QP_TRY(expect(T::tkRParen));
  return query;
}

Parsed<SqlNode*> Parser::parse_json_operator() {
  QP_TRY_ASSIGN(SqlNode * left, parse_concat());
  while (const char* function = json_function(current().kind)) {
    QP_TRY_ASSIGN(Token arrow, advance());
    QP_TRY_ASSIGN(SqlNode * right, parse_concat());
    left = new_json_operator(function, arrow, left, right);
  }
  return left;
}

SqlNode* Parser::new_json_operator(std::string name, const Token& arrow, SqlNode* left, SqlNode* right) {
  SqlNode* call = arena().node(NodeKind::nkFunctionCall, span_through(left->span, right->span));
  call->children() = {arena().ident(std::move(name), arrow.span), left, right};
  return call;
}

// The seven levels from "||" down to "*" share one loop: operands and
// pending operators sit on two small stacks, so the depth of the C++
// stack no longer grows with the number of levels passed through. The
// pending operators always have strictly rising levels, so a handful of
// slots is enough.
Parsed<SqlNode*> Parser::parse_binary_levels(int lowest) {
  struct Pending {
    BinaryOperator op;
    int level;
  };
  std::array<SqlNode*, kBinaryLevelCount + 1> operands{};
  std::array<Pending, kBinaryLevelCount> pending{};
  std::size_t operand_count = 0;
  std::size_t pending_count = 0;
  auto reduce = [&] {
    const Pending top = pending[--pending_count];
    SqlNode* right = operands[--operand_count];
    SqlNode* left = operands[operand_count - 1];
    operands[operand_count - 1] = arena().binary(top.op, left, right, Span{});
  };

  QP_TRY_ASSIGN(operands[operand_count++], parse_postfix());
  for (;;) {
    BinaryOperator op{};
    const int level = binary_level(current().kind, op);
    if (level < lowest) break;
    // Everything pending at this level or tighter is complete: left association.
    while (pending_count > 0 && pending[pending_count - 1].level >= level) reduce();
    QP_TRY(advance());
    pending[pending_count++] = Pending{op, level};
    QP_TRY_ASSIGN(operands[operand_count++], parse_postfix());
  }
  while (pending_count > 0) reduce();
  return operands[0];
}

Parsed<SqlNode*> Parser::parse_concat() { return parse_binary_levels(kConcatLevel); }
Parsed<SqlNode*> Parser::parse_bit_or() { return parse_binary_levels(kBitOrLevel); }
Parsed<SqlNode*> Parser::parse_bit_xor() { return parse_binary_levels(kBitXorLevel); }
Parsed<SqlNode*> Parser::parse_bit_and() { return parse_binary_levels(kBitAndLevel); }
Parsed<SqlNode*> Parser::parse_shift() { return parse_binary_levels(kShiftLevel); }
Parsed<SqlNode*> Parser::parse_add_sub() { return parse_binary_levels(kAddSubLevel); }
Parsed<SqlNode*> Parser::parse_mul_div() { return parse_binary_levels(kMulDivLevel); }

Parsed<SqlNode*> Parser::parse_postfix() {
  QP_TRY_ASSIGN(SqlNode * base, parse_primary());
  while (check(T::tkLBracket)) {
    // The index is a whole expression, so each bracket holds a level for
    // its extent: a[a[a[...]]] must end at the limit, not in the stack.
    QP_TRY_ASSIGN(NestingGuard level, enter_nesting());
    QP_TRY_ASSIGN(Token bracket, advance());
    SqlNode* low = nullptr;
    if (!check(T::tkColon)) {
      QP_TRY_ASSIGN(low, parse_expr());
      if (!check(T::tkColon)) {
        QP_TRY(expect(T::tkRBracket));
        SqlNode* call = arena().node(NodeKind::nkFunctionCall, base->span);
        call->children() = {arena().ident("ARRAY_SUBSCRIPT", base->span), base, low};
        base = call;
        continue;
      }
    } else {
      low = arena().null_lit(bracket.span);
    }
    QP_TRY(advance());  // the colon
    SqlNode* high = nullptr;
    if (check(T::tkRBracket)) {
      high = arena().null_lit(bracket.span);
    } else {
      QP_TRY_ASSIGN(high, parse_expr());
    }
    QP_TRY(expect(T::tkRBracket));
    base = nested_call("ARRAY_SLICE", base, {low, high});
  }
  return base;
}

SqlNode* Parser::nested_call(std::string name, SqlNode* base, const NodeList& arguments) {
  SqlNode* call = arena().node(NodeKind::nkFunctionCall, base->span);
  NodeList& children = call->children();
  children.reserve(arguments.size() + 2);
  children.push_back(arena().ident(std::move(name), base->span));
  children.push_back(base);
  children.insert(children.end(), arguments.begin(), arguments.end());
  return call;
}

}  // namespace quivel_parser
