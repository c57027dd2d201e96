// CREATE INDEX: one named index on one column, with an optional method and
// WITH option list.

#include <utility>

#include "parser/parser.h"

namespace quivel_parser {

Parsed<SqlNode*> Parser::parse_create_index(const Token& create) {
  using T = TokenKind;
  QP_TRY(skip(T::tkIndex));
  SqlNode* index = arena().node(NodeKind::nkCreateIndex, create.span);
  if (check(T::tkIf)) {
    QP_TRY(skip());
    QP_TRY(skip(T::tkNot));
    QP_TRY(skip(T::tkExists));
    index->if_not_exists = true;
  }
  QP_TRY_ASSIGN(Token name, expect_ident("index name"));
  QP_TRY(skip(T::tkOn));
  QP_TRY_ASSIGN(Token table, expect_ident("table name"));
  QP_TRY(skip(T::tkLParen));
  QP_TRY_ASSIGN(Token column, expect_ident("index column"));
  QP_TRY(skip(T::tkRParen));

  NodeList& children = index->children();
  children.push_back(arena().ident(std::move(name.text), name.span));
  children.push_back(arena().ident(std::move(table.text), table.span));
  children.push_back(arena().ident(std::move(column.text), column.span));

  if (check(T::tkUsing)) {
    QP_TRY(skip());
    if (!check(T::tkHnsw) && !check(T::tkBtree) && !check(T::tkFts)) {
      return error("expected HNSW, BTREE, or FTS index method");
    }
    QP_TRY_ASSIGN(Token method, advance());
    // Kept as written; the writer gives the method its name.
    children.push_back(arena().ident(std::move(method.text), method.span));
  }
  if (check(T::tkWith)) {
    QP_TRY_ASSIGN(SqlNode * options, parse_with_options());
    children.push_back(options);
  }
  return index;
}

}  // namespace quivel_parser
