// Type names as written, the bodies of CAST and TRY_CAST, and CASE.

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "parser/ascii.h"
#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

// Lists the tokens that can begin a type name. Identifiers are included, so a name with no keyword
// of its own passes too and is kept as written.
bool is_type_word(TokenKind kind) {
  switch (kind) {
    case T::tkIdent:
    case T::tkInt:
    case T::tkBigint:
    case T::tkSmallint:
    case T::tkFloatType:
    case T::tkReal:
    case T::tkDouble:
    case T::tkDecimal:
    case T::tkVarchar:
    case T::tkChar:
    case T::tkText:
    case T::tkBlob:
    case T::tkBoolean:
    case T::tkBool:
    case T::tkTimestamp:
    case T::tkDate:
    case T::tkTime:
    case T::tkVector:
    case T::tkInterval:
    case T::tkJson:
    case T::tkJsonb:
      return true;
    default:
      return false;
  }
}

// What the word of a type name lets follow it.
enum class TypeWord : std::uint8_t { Plain, Array, List, Map, Struct, Decimal, Vector };

// Classifies by spelling, ignoring case, and not by token kind, so a word gets the same treatment
// whether it arrives as a keyword or an identifier. NUMERIC shares DECIMAL's rules, and an
// unrecognised word is Plain.
TypeWord type_word(std::string_view word) {
  if (equals_ignoring_case(word, "array")) return TypeWord::Array;
  if (equals_ignoring_case(word, "list")) return TypeWord::List;
  if (equals_ignoring_case(word, "map")) return TypeWord::Map;
  if (equals_ignoring_case(word, "struct")) return TypeWord::Struct;
  if (equals_ignoring_case(word, "decimal") || equals_ignoring_case(word, "numeric")) return TypeWord::Decimal;
  if (equals_ignoring_case(word, "vector")) return TypeWord::Vector;
  return TypeWord::Plain;
}

bool is_container(TypeWord word) {
  return word == TypeWord::Array || word == TypeWord::List || word == TypeWord::Map || word == TypeWord::Struct;
}

// "<" element types ">" of ARRAY, LIST, MAP and STRUCT, "<" in hand.
[[gnu::noinline]] Parsed<void> container_parameters(Parser& p, TypeWord word, NodeList& children) {
  // Element types come back through parse_type_name, so ARRAY<ARRAY<...>> recurses here. Each
  // level is counted, and too deep a nesting ends in an error.
  NestingRun level(p);
  QP_TRY(level.enter());
  QP_TRY(p.skip());
  if (word == TypeWord::Struct) {
    // Field names and types are appended flat, in pairs, after the type word. STRUCT<a INT, b
    // TEXT> ends with the children STRUCT, a, INT, b, TEXT, so readers must step by two from the
    // second child.
    for (;;) {
      QP_TRY(p.skip_ident("struct field name"));
      children.push_back(p.ident_of_previous());
      SqlNode* field_type = nullptr;
      QP_TRY_SET(field_type, p.parse_type_name());
      children.push_back(field_type);
      if (!p.check(T::tkComma)) break;
      QP_TRY(p.skip());
    }
  } else {
    SqlNode* element = nullptr;
    QP_TRY_SET(element, p.parse_type_name());
    children.push_back(element);
    // MAP needs exactly two types, key then value; ARRAY and LIST stop after one.
    if (word == TypeWord::Map) {
      QP_TRY(p.skip(T::tkComma));
      SqlNode* value = nullptr;
      QP_TRY_SET(value, p.parse_type_name());
      children.push_back(value);
    }
  }
  return p.expect_type_close();
}

// DECIMAL's precision or scale: a plain count, refused at its token when
// it is anything else.
[[gnu::noinline]] Parsed<void> decimal_parameter(Parser& p, const char* expected, NodeList& children) {
  if (!p.check(T::tkInteger)) return p.error(expected);
  SqlNode* number = nullptr;
  // The literal is built from the current token, so this must come before the skip that replaces
  // it.
  QP_TRY_SET(number, p.parse_int_literal(p.current()));
  QP_TRY(p.skip());
  children.push_back(number);
  return {};
}

[[gnu::noinline]] Parsed<void> vector_dimension(Parser& p, NodeList& children) {
  if (!p.check(T::tkInteger)) return p.error("expected vector dimension");
  std::uint64_t dimension = 0;
  // This is a reference into the current token, which is why the skip comes last, after the text
  // and the span have been used.
  const std::string& text = p.current().text;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), dimension);
  // Three cases are refused: a number too big for 64 bits, text that is not digits to its end, and
  // a value above the 32-bit maximum. 4294967295 is accepted and 4294967296 is not.
  if (ec != std::errc() || end != text.data() + text.size() || dimension > std::numeric_limits<std::uint32_t>::max()) {
    return p.error("vector dimension out of range");
  }
  children.push_back(p.arena().int_lit(static_cast<std::int64_t>(dimension), p.current_span()));
  return p.skip();
}

// "(" parameters ")" after the word, "(" in hand. DECIMAL and VECTOR
// parameters are plain counts; anything the writer would have to truncate
// or ignore is refused here, at its token.
[[gnu::noinline]] Parsed<void> parenthesized_parameters(Parser& p, TypeWord word, NodeList& children) {
  NestingRun level(p);
  QP_TRY(level.enter());
  QP_TRY(p.skip());
  if (word == TypeWord::Decimal) {
    QP_TRY(decimal_parameter(p, "expected DECIMAL precision", children));
  } else if (word == TypeWord::Vector) {
    QP_TRY(vector_dimension(p, children));
  } else {
    SqlNode* first = nullptr;
    QP_TRY_SET(first, p.parse_expr());
    children.push_back(first);
  }
  // A second parameter is optional for every word that gets here. DECIMAL takes only an integer
  // scale; for the others an identifier or one of the listed keywords is kept as a bare name, as
  // in VECTOR(3, COSINE), and anything else is read as an expression.
  if (p.check(T::tkComma)) {
    QP_TRY(p.skip());
    if (word == TypeWord::Decimal) {
      QP_TRY(decimal_parameter(p, "expected DECIMAL scale", children));
    } else if (p.check(T::tkIdent) || p.check(T::tkInner) || p.check(T::tkCosine) || p.check(T::tkL2)) {
      children.push_back(p.ident_of_current());
      QP_TRY(p.skip());
    } else {
      SqlNode* second = nullptr;
      QP_TRY_SET(second, p.parse_expr());
      children.push_back(second);
    }
  }
  return p.skip(T::tkRParen);
}

}  // namespace

// Builds a node whose first child is the type word as written, followed by its parameters if there
// are any. container_parameters calls back into this method for nested types.
Parsed<SqlNode*> Parser::parse_type_name() {
  if (!is_type_word(current().kind)) return error("expected type name");
  SqlNode* type = node_at_current(NodeKind::nkTypeName);
  NodeList& children = type->children();
  children.push_back(ident_of_current());
  // The word is classified before the skip, while its text is still the current token's.
  const TypeWord word = type_word(current().text);
  QP_TRY(skip());
  // "<" opens parameters only after a container word. After any other type it is left for the
  // caller, which may read it as a comparison.
  if (is_container(word) && check(T::tkLt)) {
    QP_TRY(container_parameters(*this, word, children));
  } else if (check(T::tkLParen)) {
    QP_TRY(parenthesized_parameters(*this, word, children));
  }
  return type;
}

// Consumes one closing ">" of a container type. In ARRAY<ARRAY<INT>> the inner call finds ">>",
// takes half of it and leaves a plain ">" current, which the outer call then skips as usual.
Parsed<void> Parser::expect_type_close() {
  if (check(T::tkGt)) return skip();
  if (!check(T::tkShiftRight)) return error(std::string("expected ") + token_kind_name(T::tkGt));
  // ">>" closes two types: consume its first half and keep the second.
  *previous_ = *current_;
  previous_->kind = T::tkGt;
  previous_->text = ">";
  // Both halves need positions of their own. For ">>" starting at column 20, the consumed half
  // starts and ends at 20, and the half left current starts at 21.
  previous_->span.end = previous_->span.start;
  current_->kind = T::tkGt;
  current_->text = ">";
  ++current_->span.start.column;
  return {};
}

// Expects the opening keyword to be consumed already, since the node takes its position from the
// previous token. The kind passed in is the only thing that sets one form of cast from another.
Parsed<SqlNode*> Parser::parse_cast_body(NodeKind kind) {
  NestingRun level(*this);
  QP_TRY(level.enter());
  SqlNode* node = node_at_previous(kind);
  QP_TRY(skip(T::tkLParen));
  SqlNode* operand = nullptr;
  QP_TRY_SET(operand, parse_expr());
  QP_TRY(skip(T::tkAs));
  SqlNode* type = nullptr;
  QP_TRY_SET(type, parse_type_name());
  QP_TRY(skip(T::tkRParen));
  // The order is fixed: operand first, target type second.
  node->children() = {operand, type};
  return node;
}

Parsed<SqlNode*> Parser::parse_cast_expr() {
  QP_TRY(skip(T::tkCast));
  return parse_cast_body(NodeKind::nkCast);
}

// Handles both forms of CASE. With CASE x WHEN ... the operand is stored; with CASE WHEN ... it is
// left untouched. Either way at least one WHEN is certain before the loop, so a finished node has
// at least one branch.
Parsed<SqlNode*> Parser::parse_case_expr() {
  NestingRun level(*this);
  QP_TRY(level.enter());
  SqlNode* node = node_at_current(NodeKind::nkCase);
  QP_TRY(skip(T::tkCase));
  CaseFields& fields = node->case_fields();
  if (!check(T::tkWhen)) {
    QP_TRY_SET(fields.operand, parse_expr());
    if (!check(T::tkWhen)) return error("expected at least one WHEN in CASE expression");
  }
  while (check(T::tkWhen)) {
    SqlNode* branch = node_at_current(NodeKind::nkCaseWhen);
    QP_TRY(skip());
    CaseWhenFields& arms = branch->case_when();
    QP_TRY_SET(arms.when, parse_expr());
    QP_TRY(skip(T::tkThen));
    QP_TRY_SET(arms.then, parse_expr());
    // The branch node began at WHEN, so its end is moved to the last token of the THEN expression.
    branch->span.end = previous().span.end;
    fields.branches.push_back(branch);
  }
  // ELSE is optional, and without it else_result is not assigned here.
  if (check(T::tkElse)) {
    QP_TRY(skip());
    QP_TRY_SET(fields.else_result, parse_expr());
  }
  QP_TRY(skip(T::tkEnd));
  node->span.end = previous().span.end;
  return node;
}

}  // namespace quivel_parser
