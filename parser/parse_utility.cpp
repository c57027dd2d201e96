// PRAGMA, SHOW, DESCRIBE and EXPLAIN. SHOW and DESCRIBE have no nodes of
// their own: they become pragmas with fixed names, so the engine sees one
// statement kind for every inspection.

#include "parser/parser.h"

namespace quivel_parser {

namespace {

using T = TokenKind;

// The pragma form of SHOW and DESCRIBE; `argument` is null when none was given.
SqlNode* metadata_pragma(NodeArena& arena, const Token& keyword, std::string name, const Token* argument) {
  SqlNode* node = arena.node(NodeKind::nkPragma, keyword.span);
  node->children().push_back(arena.ident(std::move(name), keyword.span));
  // An argument with empty text counts as none: the node then has one child and keeps the span of
  // the keyword alone.
  if (argument != nullptr && !argument->text.empty()) {
    node->children().push_back(arena.string_lit(argument->text, argument->span));
    node->span = span_through(keyword.span, argument->span);
  }
  return node;
}

// Asked by parse_explain about the statement it has just read; a new transaction statement kind
// has to be listed here to be refused there.
bool is_transaction_control(NodeKind kind) {
  using K = NodeKind;
  switch (kind) {
    case K::nkBegin:
    case K::nkSetTransaction:
    case K::nkCommit:
    case K::nkRollback:
    case K::nkSavepoint:
    case K::nkRollbackToSavepoint:
    case K::nkReleaseSavepoint:
      return true;
    default:
      return false;
  }
}

}  // namespace

Parsed<SqlNode*> Parser::parse_pragma() {
  QP_TRY_ASSIGN(Token pragma, expect(T::tkPragma));
  SqlNode* node = arena().node(NodeKind::nkPragma, pragma.span);
  QP_TRY_ASSIGN(Token name, expect_ident("pragma name"));
  node->children().push_back(arena().ident(std::move(name.text), name.span));
  if (!check(T::tkEq)) return node;
  QP_TRY(skip());
  // The value is a single integer or string token, never an expression. An integer goes through
  // parse_int_literal and so can also fail for being out of range.
  if (check(T::tkInteger)) {
    QP_TRY_ASSIGN(Token value, advance());
    QP_TRY_ASSIGN(SqlNode * literal, parse_int_literal(value));
    node->children().push_back(literal);
  } else if (check(T::tkString)) {
    QP_TRY_ASSIGN(Token value, advance());
    node->children().push_back(arena().string_lit(std::move(value.text), value.span));
  } else {
    return error("expected integer or string pragma value");
  }
  return node;
}

Parsed<SqlNode*> Parser::parse_show() {
  QP_TRY_ASSIGN(Token show, expect_contextual("show"));
  if (check_contextual("tables")) {
    QP_TRY(skip());
    return metadata_pragma(arena(), show, "show_tables", nullptr);
  }
  if (!check_contextual("indexes")) return error("expected TABLES or INDEXES after SHOW");
  QP_TRY(skip());
  if (!check(T::tkFrom)) return metadata_pragma(arena(), show, "show_indexes", nullptr);
  QP_TRY(skip());
  QP_TRY_ASSIGN(Token table, expect_ident("table name"));
  return metadata_pragma(arena(), show, "show_indexes", &table);
}

Parsed<SqlNode*> Parser::parse_describe() {
  // The keyword is taken unchecked because it comes in more than one form: parse_statement sends
  // DESCRIBE and DESC here as identifiers and also DESC as a keyword token.
  QP_TRY_ASSIGN(Token describe, advance());
  if (check(T::tkTable)) QP_TRY(skip());
  QP_TRY_ASSIGN(Token table, expect_ident("table name"));
  return metadata_pragma(arena(), describe, "describe", &table);
}

Parsed<SqlNode*> Parser::parse_explain() {
  QP_TRY_ASSIGN(Token explain, expect(T::tkExplain));
  SqlNode* node = arena().node(NodeKind::nkExplain, explain.span);
  // The default is set before any option is read, which is why the TEXT branch below only has to
  // consume its word.
  node->details().format = "Text";
  if (check_contextual("analyze")) {
    QP_TRY(skip());
    node->analyze = true;
  }
  // A parenthesis here always opens the option list. The analyze flag is shared with the bare
  // prefix, so EXPLAIN ANALYZE (FORMAT JSON) is accepted while EXPLAIN ANALYZE (ANALYZE) fails as
  // a duplicate.
  if (check(T::tkLParen)) {
    QP_TRY(skip());
    bool format_given = false;
    for (;;) {
      if (check_contextual("analyze")) {
        if (node->analyze) return error("duplicate ANALYZE explain option");
        QP_TRY(skip());
        node->analyze = true;
      } else if (check_contextual("format")) {
        // FORMAT needs a flag of its own: after FORMAT TEXT the node still holds the default, so a
        // repeat could not be seen from the field.
        if (format_given) return error("duplicate FORMAT explain option");
        QP_TRY(skip());
        format_given = true;
        if (check(T::tkJson)) {
          QP_TRY(skip());
          node->details().format = "Json";
        } else if (check(T::tkText)) {
          QP_TRY(skip());
        } else {
          return error("expected JSON or TEXT explain format");
        }
      } else {
        return error("expected ANALYZE or FORMAT explain option");
      }
      // After a comma the loop demands another option, so neither an empty list nor a trailing
      // comma gets through.
      if (!check(T::tkComma)) break;
      QP_TRY(skip());
    }
    QP_TRY(skip(T::tkRParen));
  }
  // EXPLAIN EXPLAIN ... is refused only once the inner statement is read,
  // so the prefix counts as nesting to keep the recursion bounded.
  QP_TRY_ASSIGN(auto guard, enter_nesting());
  // The inner parse_statement also consumes a semicolon that ends the statement, so the outer call
  // normally finds none left.
  QP_TRY_ASSIGN(SqlNode * inner, parse_statement());
  if (is_transaction_control(inner->kind) || inner->kind == NodeKind::nkExplain) {
    return error("EXPLAIN requires a query, DML, DDL, or PRAGMA statement");
  }
  node->children().push_back(inner);
  node->span = span_through(explain.span, inner->span);
  return node;
}

}  // namespace quivel_parser
