// COPY table or query FROM/TO a file, STDIN or STDOUT, with options. Only
// what was written is recorded: direction, target and options are neither
// checked against each other nor interpreted.

#include "parser/ascii.h"
#include "parser/parser.h"

namespace quivel_parser {

namespace {

// "(" name [value-token] {"," name [value-token]} ")"; a value is exactly
// one token of any kind, so FORMAT = csv reads "=" as the value.
Parsed<void> parse_copy_options(Parser& p, std::vector<NameValue>& options) {
  QP_TRY(p.skip());
  for (;;) {
    QP_TRY_ASSIGN(Token name, p.expect_ident("COPY option"));
    NameValue option{ascii_upper(name.text), "TRUE"};
    if (!p.check(TokenKind::tkComma) && !p.check(TokenKind::tkRParen)) {
      QP_TRY_ASSIGN(Token value, p.advance());
      option.value = ascii_upper(value.text);
    }
    options.push_back(std::move(option));
    if (!p.check(TokenKind::tkComma)) break;
    QP_TRY(p.skip());
  }
  QP_TRY(p.skip(TokenKind::tkRParen));
  return {};
}

}  // namespace

Parsed<SqlNode*> Parser::parse_copy() {
  QP_TRY_ASSIGN(Token copy, expect_contextual("COPY"));
  SqlNode* node = arena().node(NodeKind::nkCopy, copy.span);
  NodeDetails& details = node->details();

  if (check(TokenKind::tkLParen)) {
    QP_TRY(skip());
    Parsed<SqlNode*> query;
    if (check(TokenKind::tkSelect) || check(TokenKind::tkValues)) {
      query = parse_select_stmt();
    } else if (check(TokenKind::tkWith)) {
      query = parse_with_query_stmt();
    } else {
      return error("expected SELECT, VALUES, or WITH query");
    }
    if (!query) return std::unexpected(std::move(query.error()));
    node->children().push_back(*query);
    QP_TRY(skip(TokenKind::tkRParen));
  } else {
    QP_TRY_ASSIGN(Token table, expect_ident("COPY table name"));
    node->children().push_back(arena().ident(std::move(table.text), table.span));
    if (check(TokenKind::tkLParen)) {
      QP_TRY_ASSIGN(details.columns, parse_constraint_columns("COPY column"));
    }
  }

  if (check(TokenKind::tkFrom)) {
    details.direction = "FROM";
  } else if (check(TokenKind::tkTo)) {
    details.direction = "TO";
  } else {
    return error("expected FROM or TO in COPY");
  }
  QP_TRY(skip());

  if (check(TokenKind::tkString)) {
    QP_TRY_ASSIGN(Token path, advance());
    details.target = "FILE";
    details.detail = std::move(path.text);
  } else if (check_contextual("STDIN") || check_contextual("STDOUT")) {
    QP_TRY_ASSIGN(Token stream, advance());
    details.target = ascii_upper(stream.text);
  } else {
    return error("expected file path, STDIN, or STDOUT in COPY");
  }

  if (check(TokenKind::tkWith)) QP_TRY(skip());
  if (check(TokenKind::tkLParen)) QP_TRY(parse_copy_options(*this, details.options));
  return node;
}

}  // namespace quivel_parser
