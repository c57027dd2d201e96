/*
 * Moves a two-token window over the lexer's output and chooses the grammar routine for each
 * statement. Every step forward goes through skip, which checks the new token, so a grammar
 * routine never carries on from one the lexer could not finish. The expect and advance forms build
 * on skip and add a copy of the consumed token. Syntax errors are worded by error_at, which quotes
 * the token in hand. parse_statements drives the whole: it reports a bad first token, then calls
 * parse_statement until the end of the input.
 */
#include "parser/parser.h"

#include <string>

#include "parser/ascii.h"

namespace quivel_parser {

namespace {

// Keywords that may stand as a name.
bool is_name_keyword(TokenKind kind) {
  using T = TokenKind;
  // FIRST, LAST and TIME are left out here and added by skip_expr_ident, so they serve as names
  // only where that routine is used.
  switch (kind) {
    case T::tkBegin:
    case T::tkStart:
    case T::tkTransaction:
    case T::tkCommit:
    case T::tkRollback:
    case T::tkSavepoint:
    case T::tkRelease:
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

// Written by hand, not derived from parse_statement: a statement kind added there has to be added
// to this text as well.
constexpr std::string_view kStatementExpected =
    "expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, SELECT, INSERT, UPDATE, DELETE, MERGE, COPY, CREATE, "
    "DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, START TRANSACTION, SET TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE)";

const char* unterminated_message(Unterminated problem) {
  switch (problem) {
    case Unterminated::String:
      return "unterminated string literal";
    case Unterminated::QuotedIdentifier:
      return "unterminated quoted identifier";
    case Unterminated::BlockComment:
      return "unterminated block comment";
    case Unterminated::None:
      break;
  }
  return "";
}

}  // namespace

// A constructor cannot return a Parsed, so a failure on the first token is kept in init_error_
// until parse_statements returns it. previous_ is an untouched default token until the first skip.
Parser::Parser(std::string_view text, NodeArena& arena) : arena_(&arena), lexer_(text) {
  lexer_.next_token(*current_);
  if (auto checked = check_lexed(*current_); !checked) init_error_ = std::move(checked.error());
}

Parsed<void> Parser::check_lexed_fully(const Token& token) const {
  if (token.problem != Unterminated::None) return error_at(token.problem_start, unterminated_message(token.problem));
  // Like an unfinished string, the malformed number is reported where it starts.
  if (lexer_.number_runs_into_word(token.kind)) {
    return error_at(token.span.start, "trailing junk after numeric literal");
  }
  return {};
}

Parsed<void> Parser::skip() {
  // The token in hand becomes the previous one and the older slot is overwritten. With "a b c" and
  // a in hand, one skip gives previous a and current b; the next overwrites a. A reference taken
  // from current() thus outlasts one skip, one from previous() none.
  std::swap(current_, previous_);
  lexer_.next_token(*current_);
  return check_lexed(*current_);
}

Parsed<void> Parser::skip(TokenKind kind) {
  // On a mismatch nothing is consumed, so the message quotes the offending token.
  if (!check(kind)) return error(std::string("expected ") + token_kind_name(kind));
  return skip();
}

Parsed<Token> Parser::advance() {
  QP_TRY(skip());
  // Returned by value: the caller may move the text out of its copy, and later skips do not change
  // it.
  return *previous_;
}

// The keywords repeat those of is_name_keyword except FETCH. The two lists are separate, so a
// keyword added to one is not picked up by the other.
bool Parser::at_bare_alias() const {
  switch (current_->kind) {
    case TokenKind::tkIdent:
      return !check_contextual("returning");
    case TokenKind::tkBegin:
    case TokenKind::tkStart:
    case TokenKind::tkTransaction:
    case TokenKind::tkCommit:
    case TokenKind::tkRollback:
    case TokenKind::tkSavepoint:
    case TokenKind::tkRelease:
    case TokenKind::tkNext:
    case TokenKind::tkTies:
    case TokenKind::tkOnly:
    case TokenKind::tkRow:
      return true;
    default:
      return false;
  }
}

bool Parser::check_contextual(std::string_view word) const {
  // Only identifier tokens can match. A word that the lexer turns into a keyword has to be tested
  // with check instead, as parse_statement does for the keyword form of DESC.
  return current_->kind == TokenKind::tkIdent && equals_ignoring_case(current_->text, word);
}

Parsed<Token> Parser::expect(TokenKind kind) {
  QP_TRY(skip(kind));
  return *previous_;
}

Parsed<Token> Parser::expect_contextual(std::string_view word) {
  if (!check_contextual(word)) return error("expected " + std::string(word));
  return advance();
}

Parsed<void> Parser::skip_ident(std::string_view description) {
  if (current_->kind != TokenKind::tkIdent && !is_name_keyword(current_->kind)) {
    return error("expected " + std::string(description));
  }
  return skip();
}

Parsed<void> Parser::skip_expr_ident(std::string_view description) {
  const TokenKind k = current_->kind;
  if (k != TokenKind::tkIdent && !is_name_keyword(k) && k != TokenKind::tkFirst && k != TokenKind::tkLast &&
      k != TokenKind::tkTime) {
    return error("expected " + std::string(description));
  }
  return skip();
}

Parsed<Token> Parser::expect_ident(std::string_view description) {
  QP_TRY(skip_ident(description));
  return *previous_;
}

Parsed<Token> Parser::expect_expr_ident(std::string_view description) {
  QP_TRY(skip_expr_ident(description));
  return *previous_;
}

SqlNode* Parser::node_at_current(NodeKind kind) { return arena_->node(kind, current_->span); }
SqlNode* Parser::node_at_previous(NodeKind kind) { return arena_->node(kind, previous_->span); }
SqlNode* Parser::ident_of_current() { return arena_->ident(current_->text, current_->span); }
SqlNode* Parser::ident_of_previous() { return arena_->ident(previous_->text, previous_->span); }

TokenKind Parser::peek_next() const {
  // The lexer already stands past the token in hand, so its copy yields the one after it and the
  // parser's own position does not move. Problems in a peeked token go unreported until skip
  // reaches it.
  Lexer copy = lexer_;
  return copy.next_token().kind;
}

TokenKind Parser::peek_second() const {
  // With a in hand in "a b c", the first token from the copy is b and the second, returned here,
  // is c.
  Lexer copy = lexer_;
  (void)copy.next_token();
  return copy.next_token().kind;
}

bool Parser::peek_next_is_contextual(std::string_view word) const {
  Lexer copy = lexer_;
  const Token next = copy.next_token();
  return next.kind == TokenKind::tkIdent && equals_ignoring_case(next.text, word);
}

std::unexpected<ParseError> Parser::error(std::string_view message) const {
  return error_at(current_->span.start, message);
}

std::unexpected<ParseError> Parser::error_at(Location at, std::string_view message) const {
  // The position may lie elsewhere, but the "got" part always describes the current token. For a
  // lexer problem that is the unfinished token itself, since skip has already moved to it.
  std::string text = positioned_message(at, message);
  text += " (got ";
  text += token_kind_name(current_->kind);
  text += " '";
  text += current_->text;
  text += "')";
  return parse_failure(std::move(text));
}

Parsed<NestingGuard> Parser::enter_nesting() {
  // The test comes before the increment: depth 127 may still go to 128, and the next level fails
  // with the count unchanged. The guard gives its level back when destroyed; a guard that was
  // moved from holds null and gives back nothing.
  if (depth_ >= kMaxNesting) return parse_failure(std::string(kNestingMessage));
  ++depth_;
  return NestingGuard(this);
}

Parsed<void> NestingRun::enter() {
  // A refused level is added to neither count, so the destructor subtracts exactly what this run
  // has added.
  if (parser_->depth_ >= kMaxNesting) return parse_failure(std::string(kNestingMessage));
  ++parser_->depth_;
  ++levels_;
  return {};
}

// The first failure ends the script, and the statements read before it are not returned. Empty
// statements are dropped: ";;SELECT 1;;" gives one node.
Parsed<NodeList> Parser::parse_statements() {
  if (init_error_) return std::unexpected(*init_error_);
  NodeList statements;
  while (check(TokenKind::tkSemicolon)) QP_TRY(skip());
  while (!check(TokenKind::tkEof)) {
    // No semicolon is required between statements: DROP TABLE a DROP TABLE b is read as two,
    // because the loop only asks whether input is left.
    QP_TRY_ASSIGN(SqlNode * statement, parse_statement());
    fill_missing_spans(statement);
    statements.push_back(statement);
    while (check(TokenKind::tkSemicolon)) QP_TRY(skip());
  }
  return statements;
}

Parsed<SqlNode*> Parser::parse_statement() {
  using T = TokenKind;
  Parsed<SqlNode*> statement;
  // These words arrive as identifiers, for which the switch below has no case, so they are
  // compared by text first.
  if (check_contextual("merge")) {
    statement = parse_merge();
  } else if (check_contextual("copy")) {
    statement = parse_copy();
  } else if (check_contextual("show")) {
    statement = parse_show();
  } else if (check_contextual("describe") || check_contextual("desc")) {
    statement = parse_describe();
  } else if (check_contextual("truncate")) {
    statement = parse_truncate();
  } else {
    switch (current_->kind) {
      case T::tkSelect:
      case T::tkValues:
        statement = parse_select_stmt();
        break;
      case T::tkWith:
        statement = parse_with_query_stmt();
        break;
      case T::tkExplain:
        statement = parse_explain();
        break;
      case T::tkInsert:
        statement = parse_insert();
        break;
      case T::tkUpdate:
        statement = parse_update();
        break;
      case T::tkDelete:
        statement = parse_delete();
        break;
      case T::tkCreate:
        statement = parse_create();
        break;
      case T::tkDrop:
        statement = parse_drop();
        break;
      case T::tkAlter:
        statement = parse_alter();
        break;
      case T::tkPragma:
        statement = parse_pragma();
        break;
      case T::tkDesc:
        statement = parse_describe();
        break;
      case T::tkBegin:
      case T::tkStart:
        statement = parse_begin();
        break;
      case T::tkSet:
        statement = parse_set_transaction();
        break;
      case T::tkCommit:
        statement = parse_commit();
        break;
      case T::tkRollback:
        statement = parse_rollback();
        break;
      case T::tkSavepoint:
        statement = parse_savepoint();
        break;
      case T::tkRelease:
        statement = parse_release_savepoint();
        break;
      default:
        return error(kStatementExpected);
    }
  }
  // Returned before the semicolon is looked at, so that the first error is the one reported.
  if (!statement) return statement;
  // Takes one semicolon at most; parse_statements drops the rest. Skipping it lexes the token
  // behind it, so in SELECT 1; 'abc the unfinished string already fails here.
  if (check(T::tkSemicolon)) QP_TRY(skip());
  return statement;
}

}  // namespace quivel_parser
