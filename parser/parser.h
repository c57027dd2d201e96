#pragma once

// The SQL grammar: a hand-written recursive-descent parser over the lexer's
// tokens, building nodes in the arena of its parse. This header holds the
// parser state and the primitives every grammar routine shares; the
// routines of each statement family live in their own source files.
//
// Recursion is bounded: every construct that can nest takes a NestingGuard,
// so no input within the size limit can exhaust the stack. The bound is a
// count of levels, not of bytes, so the routines that nesting passes
// through keep their frames small: they hold no token copies or strings
// across the call that nests, and leave the rest to helpers that are off
// the stack by then. At the deepest nesting a parse fits a thread stack of
// 512 KiB.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parser/ast.h"
#include "parser/lexer.h"
#include "parser/parse_error.h"

namespace quivel_parser {

inline constexpr std::int64_t kMaxNesting = 128;
inline constexpr std::string_view kNestingMessage = "maximum SQL syntactic nesting depth of 128 exceeded";

// Room reserved up front for the lists that usually get a few elements:
// one allocation instead of one for each of the first three.
inline constexpr std::size_t kShortList = 4;

class Parser;

// One level of syntactic nesting, released when it goes out of scope.
class NestingGuard {
 public:
  NestingGuard(NestingGuard&& other) noexcept : parser_(std::exchange(other.parser_, nullptr)) {}
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  ~NestingGuard();

 private:
  friend class Parser;
  explicit NestingGuard(Parser* parser) : parser_(parser) {}
  Parser* parser_;
};

// Levels entered one at a time, such as the NOTs before an operand, and
// all released when it goes out of scope. The routines that nesting
// recurses through take even a single level this way: unlike the
// Parsed<NestingGuard> of enter_nesting, it keeps no result in their
// frames for as long as the level is held.
class NestingRun {
 public:
  explicit NestingRun(Parser& parser) : parser_(&parser) {}
  NestingRun(const NestingRun&) = delete;
  NestingRun& operator=(const NestingRun&) = delete;
  ~NestingRun();

  Parsed<void> enter();
  std::int64_t size() const { return levels_; }

 private:
  Parser* parser_;
  std::int64_t levels_ = 0;
};

class Parser {
 public:
  Parser(std::string_view text, NodeArena& arena);
  // current_ and previous_ point into the parser's own token slots.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Every statement of the script, spans completed.
  Parsed<NodeList> parse_statements();

  // ---- primitives ----
  const Token& current() const { return *current_; }
  const Token& previous() const { return *previous_; }
  NodeArena& arena() { return *arena_; }

  // Consumes the current token and returns it; fails when the token that
  // comes into hand is one the lexer could not finish.
  Parsed<Token> advance();
  // advance and expect without the copy of the token, which previous()
  // then holds: the forms for the routines that nesting recurses through.
  Parsed<void> skip();
  Parsed<void> skip(TokenKind kind);
  bool check(TokenKind kind) const { return current_->kind == kind; }
  // An identifier token (plain or quoted) equal to `word` ignoring ASCII case.
  bool check_contextual(std::string_view word) const;
  Parsed<Token> expect(TokenKind kind);
  // Fails with "expected " + `word` exactly as given.
  Parsed<Token> expect_contextual(std::string_view word);
  // A name: an identifier or one of the keywords usable as one.
  Parsed<Token> expect_ident(std::string_view description);
  // The same, with FIRST, LAST and TIME also accepted.
  Parsed<Token> expect_expr_ident(std::string_view description);
  // expect_ident and expect_expr_ident without the copy; the name is previous().
  Parsed<void> skip_ident(std::string_view description);
  Parsed<void> skip_expr_ident(std::string_view description);

  // A name that may stand as an alias without AS: an identifier or one of a
  // few keywords. Neither FETCH, which must keep its row limit, nor the word
  // RETURNING, which starts the RETURNING list after a FROM item or a select
  // item of INSERT ... SELECT, UPDATE ... FROM and DELETE ... USING.
  bool at_bare_alias() const;

  TokenKind peek_next() const;
  TokenKind peek_second() const;
  bool peek_next_is_contextual(std::string_view word) const;

  Span current_span() const { return current_->span; }

  // Nodes with the span (and, for identifiers, the text) of the token in
  // hand or of the one just consumed. Made out of line, so the routines
  // that nesting recurses through need neither a Span nor a string of
  // their own.
  SqlNode* node_at_current(NodeKind kind);
  SqlNode* node_at_previous(NodeKind kind);
  SqlNode* ident_of_current();
  SqlNode* ident_of_previous();

  // "Parse error at line L, col C: message (got kind 'text')" at the current token.
  std::unexpected<ParseError> error(std::string_view message) const;
  // The same form, positioned at `at` instead of the current token's start.
  std::unexpected<ParseError> error_at(Location at, std::string_view message) const;

  Parsed<NestingGuard> enter_nesting();

  // ---- statements ----
  Parsed<SqlNode*> parse_statement();

  // Transaction control.
  Parsed<SqlNode*> parse_begin();
  Parsed<SqlNode*> parse_set_transaction();
  Parsed<SqlNode*> parse_commit();
  Parsed<SqlNode*> parse_rollback();
  Parsed<SqlNode*> parse_savepoint();
  Parsed<SqlNode*> parse_release_savepoint();

  // ---- expressions ----
  // Operators, loosest first; each binary level loops, so long chains use
  // no stack. Only bracketed forms and prefix operands recurse, each under
  // a NestingGuard. OR, AND and NOT share one routine, and so do the
  // comparisons and the JSON operators, because every level of nesting
  // passes through all of them.
  Parsed<SqlNode*> parse_expr();
  // What may follow the left operand of a comparison: NOT BETWEEN ..., IS
  // ..., = x, IN (...), LIKE ... and the others; `left` itself if nothing.
  Parsed<SqlNode*> parse_predicate(SqlNode* left);
  Parsed<SqlNode*> parse_concat();
  Parsed<SqlNode*> parse_bit_or();
  Parsed<SqlNode*> parse_bit_xor();
  Parsed<SqlNode*> parse_bit_and();
  Parsed<SqlNode*> parse_shift();
  Parsed<SqlNode*> parse_add_sub();
  Parsed<SqlNode*> parse_mul_div();
  // The levels from "||" (1) to "* / %" (kBinaryLevelCount), from `lowest` on.
  static constexpr int kBinaryLevelCount = 7;
  Parsed<SqlNode*> parse_binary_levels(int lowest);
  // The subscripts and slices after a primary, "[" in hand.
  Parsed<SqlNode*> parse_subscripts(SqlNode* base);
  Parsed<SqlNode*> parse_pattern(SqlNode* left, BinaryOperator op, bool escape_allowed);
  Parsed<SqlNode*> parse_between(SqlNode* left, BinaryOperator op);
  Parsed<SqlNode*> parse_is(SqlNode* left);
  Parsed<SqlNode*> parse_in_expr(SqlNode* left, bool negated);
  Parsed<SqlNode*> parse_quantified(SqlNode* left, BinaryOperator op);
  Parsed<SqlNode*> parse_subquery_in_parens();
  SqlNode* nested_call(std::string name, SqlNode* base, const NodeList& arguments);
  static BinaryOperator comparison_op(TokenKind kind);

  // Primaries. The routines taking the name of a call, an ARRAY or a CAST
  // find it in previous(): it is the token just consumed.
  Parsed<SqlNode*> parse_primary();
  Parsed<SqlNode*> parse_name_primary();
  Parsed<SqlNode*> parse_join_word_call();
  Parsed<SqlNode*> parse_prefix_operator();
  Parsed<SqlNode*> parse_typed_literal();
  Parsed<SqlNode*> parse_parenthesized();
  Parsed<SqlNode*> parse_exists_expr(bool negated);
  Parsed<SqlNode*> parse_array_literal();
  Parsed<SqlNode*> parse_vector_literal();
  // An integer token as a signed 64-bit literal; out of range fails
  // without a position, as the engine has always reported it.
  Parsed<SqlNode*> parse_int_literal(const Token& token);
  // The current float or integer token as a double; an overflow fails at it.
  Parsed<double> float_value_of_current();
  // The number of the "?" in hand, counted from 1.
  Parsed<std::int64_t> next_parameter_index();

  // Type names, CAST and CASE.
  Parsed<SqlNode*> parse_type_name();
  // ">", or the first half of ">>"; the half consumed is previous().
  Parsed<void> expect_type_close();
  Parsed<SqlNode*> parse_cast_body(NodeKind kind);
  Parsed<SqlNode*> parse_cast_expr();
  Parsed<SqlNode*> parse_case_expr();

  // Calls and their aggregate tails.
  Parsed<SqlNode*> parse_function_call();
  Parsed<void> parse_aggregate_tail(SqlNode* call);
  Parsed<void> parse_optional_over(SqlNode* node);

  // Windows and ORDER BY items.
  Parsed<SqlNode*> parse_window_spec();
  Parsed<SqlNode*> parse_window_spec_body();
  Parsed<void> parse_window_spec_contents(SqlNode* window);
  // PARTITION BY expressions or ORDER BY items, on the leading keyword:
  // a clause node of `kind` with that keyword's span.
  Parsed<SqlNode*> parse_by_clause(NodeKind kind);
  Parsed<SqlNode*> parse_window_frame();
  Parsed<SqlNode*> parse_window_frame_bound();
  Parsed<SqlNode*> parse_order_by_item();

  // GROUP BY items.
  Parsed<SqlNode*> parse_group_by_item();
  Parsed<SqlNode*> parse_rollup_or_cube(NodeKind kind);
  Parsed<SqlNode*> parse_grouping_sets();
  Parsed<SqlNode*> parse_grouping_set_element();

  // Queries. A query is represented by its first block (nkSelect or
  // nkValues); set operations, ORDER BY, limits and WITH are appended to
  // that block's children.
  Parsed<SqlNode*> parse_select_stmt();
  Parsed<SqlNode*> parse_with_query_stmt();
  // SELECT, VALUES or WITH, else "expected SELECT, VALUES, or WITH query".
  Parsed<SqlNode*> parse_query_stmt();
  Parsed<SqlNode*> parse_query_core();
  Parsed<void> parse_limit_offset_fetch(SqlNode* query);
  Parsed<SqlNode*> parse_fetch_count();
  Parsed<SqlNode*> parse_select_core();
  Parsed<SqlNode*> parse_values_core();
  Parsed<NodeList> parse_select_list();
  Parsed<void> parse_select_items(NodeList& items);
  Parsed<SqlNode*> parse_select_item();

  // FROM lists: one left-deep join tree, built in a loop.
  Parsed<SqlNode*> parse_from_clause();
  Parsed<SqlNode*> parse_from_item();
  Parsed<SqlNode*> parse_optional_alias(SqlNode* item);
  Parsed<std::vector<std::string>> parse_using_clause();
  // The name is previous().
  Parsed<SqlNode*> parse_table_function(bool lateral);

  // INSERT, UPDATE, DELETE, MERGE and COPY, with the pieces they share.
  Parsed<SqlNode*> parse_insert();
  Parsed<SqlNode*> parse_update();
  Parsed<SqlNode*> parse_delete();
  Parsed<SqlNode*> parse_merge();
  Parsed<SqlNode*> parse_copy();
  // "(" name {"," name} ")"; `what` names a missing name in the message.
  Parsed<std::vector<std::string>> parse_constraint_columns(std::string_view what);
  Parsed<SqlNode*> parse_assignments();
  Parsed<SqlNode*> parse_returning_clause();
  Parsed<SqlNode*> parse_on_conflict_clause();

  // CREATE routing, CREATE TABLE and the pieces CREATE INDEX and ALTER share.
  Parsed<SqlNode*> parse_create();
  Parsed<SqlNode*> parse_create_table(const Token& create, bool temporary);
  Parsed<SqlNode*> parse_column_def();
  Parsed<void> parse_reference_tail(SqlNode* constraint);
  Parsed<std::string> parse_referential_action();
  Parsed<SqlNode*> parse_with_options();
  Parsed<Token> expect_option_value();
  Parsed<SqlNode*> parse_create_index(const Token& create);
  // Sequences: CREATE SEQUENCE and the option clauses that ALTER SEQUENCE
  // and identity columns share.
  Parsed<SqlNode*> parse_create_sequence(const Token& create);
  Parsed<std::vector<SequenceOption>> parse_sequence_options();
  Parsed<std::string> parse_sequence_number();
  // CREATE VIEW, DROP, TRUNCATE and ALTER.
  Parsed<SqlNode*> parse_create_view(const Token& create);
  Parsed<SqlNode*> parse_drop();
  Parsed<SqlNode*> parse_truncate();
  Parsed<SqlNode*> parse_alter();
  // CREATE CONTINUOUS AGGREGATE.
  Parsed<SqlNode*> parse_create_continuous_aggregate(const Token& create);
  Parsed<SqlNode*> parse_continuous_aggregate_options();

  // PRAGMA, SHOW, DESCRIBE and EXPLAIN.
  Parsed<SqlNode*> parse_pragma();
  Parsed<SqlNode*> parse_show();
  Parsed<SqlNode*> parse_describe();
  Parsed<SqlNode*> parse_explain();

 private:
  friend class NestingGuard;
  friend class NestingRun;

  // Whether the token that came into hand can be read: only unfinished
  // constructs and numbers can fail.
  Parsed<void> check_lexed(const Token& token) const {
    if (token.problem == Unterminated::None && token.kind != TokenKind::tkInteger &&
        token.kind != TokenKind::tkFloat) {
      return {};
    }
    return check_lexed_fully(token);
  }
  Parsed<void> check_lexed_fully(const Token& token) const;
  Parsed<void> parse_transaction_characteristics(SqlNode* node, bool required);

  NodeArena* arena_;
  Lexer lexer_;
  // Each token is lexed into the slot of the one before the token in hand,
  // so that moving on copies no token.
  Token slots_[2];
  Token* current_ = &slots_[0];
  Token* previous_ = &slots_[1];
  std::int64_t depth_ = 0;
  std::int64_t param_count_ = 0;
  std::optional<ParseError> init_error_;
};

inline NestingGuard::~NestingGuard() {
  if (parser_) --parser_->depth_;
}

inline NestingRun::~NestingRun() { parser_->depth_ -= levels_; }

}  // namespace quivel_parser
