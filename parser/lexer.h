#pragma once

// The SQL lexer: tokens on demand, one byte at a time, with the line and
// column of every token. It never fails on its own; an unterminated string,
// quoted identifier or block comment is marked on the token so that the
// parser reports it when the token comes into hand. A lexer is a small
// value: the parser looks ahead on a copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "parser/span.h"

namespace quivel_parser {

// The token kinds in their fixed order; the message name of each is its
// identifier.
#define QUIVEL_TOKEN_KINDS(X)                                                                                       \
  X(tkIdent) X(tkString) X(tkInteger) X(tkFloat)                                                                  \
  X(tkSelect) X(tkExplain) X(tkFrom) X(tkWhere) X(tkAnd) X(tkOr) X(tkNot) X(tkInsert) X(tkInto) X(tkValues)       \
  X(tkUpdate) X(tkSet) X(tkDelete) X(tkCreate) X(tkDrop) X(tkTable) X(tkAlter) X(tkIndex) X(tkPragma) X(tkBegin)  \
  X(tkStart) X(tkTransaction) X(tkCommit) X(tkRollback) X(tkSavepoint) X(tkRelease) X(tkJoin) X(tkInner)          \
  X(tkLeft) X(tkRight) X(tkFull) X(tkOuter) X(tkCross) X(tkOn) X(tkNatural) X(tkUsing) X(tkAs) X(tkNull)          \
  X(tkTrue) X(tkFalse) X(tkOrder) X(tkBy) X(tkAsc) X(tkDesc) X(tkNulls) X(tkFirst) X(tkLast) X(tkOver)            \
  X(tkPartition) X(tkWindow) X(tkQualify) X(tkRows) X(tkRange) X(tkGroup) X(tkHaving) X(tkLimit) X(tkOffset)      \
  X(tkFetch) X(tkNext) X(tkTies) X(tkOnly) X(tkRow) X(tkLike) X(tkILike) X(tkGlob) X(tkSimilar) X(tkTo) X(tkFor)  \
  X(tkIn) X(tkBetween) X(tkIs) X(tkExists) X(tkAny) X(tkSome) X(tkDistinct) X(tkAll) X(tkUnion) X(tkIntersect)    \
  X(tkExcept) X(tkCast) X(tkCase) X(tkWhen) X(tkThen) X(tkElse) X(tkEnd) X(tkNow) X(tkPrimary) X(tkKey)           \
  X(tkForeign) X(tkReferences) X(tkUnique) X(tkCheck) X(tkDefault) X(tkConstraint) X(tkEscape) X(tkWith)          \
  X(tkRecursive) X(tkInt) X(tkBigint) X(tkSmallint) X(tkFloatType) X(tkReal) X(tkDouble) X(tkDecimal)             \
  X(tkVarchar) X(tkChar) X(tkText) X(tkBlob) X(tkBoolean) X(tkBool) X(tkTimestamp) X(tkDate) X(tkTime)            \
  X(tkVector) X(tkInterval) X(tkJson) X(tkJsonb) X(tkHnsw) X(tkBtree) X(tkFts) X(tkCosine) X(tkL2) X(tkIf)        \
  X(tkNotKw)                                                                                                        \
  X(tkStar) X(tkComma) X(tkDot) X(tkColon) X(tkSemicolon) X(tkLParen) X(tkRParen) X(tkLBracket) X(tkRBracket)     \
  X(tkEq) X(tkNeq) X(tkLt) X(tkLe) X(tkGt) X(tkGe) X(tkPlus) X(tkMinus) X(tkSlash) X(tkPercent) X(tkPipePipe)     \
  X(tkArrow) X(tkArrowText) X(tkPathArrow) X(tkPathArrowText) X(tkBitAnd) X(tkBitOr) X(tkBitXor) X(tkBitNot)      \
  X(tkShiftLeft) X(tkShiftRight) X(tkQuestion) X(tkEof)

enum class TokenKind : std::uint8_t {
#define QUIVEL_ENUMERATOR(name) name,
  QUIVEL_TOKEN_KINDS(QUIVEL_ENUMERATOR)
#undef QUIVEL_ENUMERATOR
};

inline constexpr int kTokenKindCount = static_cast<int>(TokenKind::tkEof) + 1;

// The kind's identifier, such as "tkRParen".
const char* token_kind_name(TokenKind kind);

// The keyword kind of a word, compared without regard to ASCII letter case.
std::optional<TokenKind> keyword_kind(std::string_view word);

// What the lexer could not finish before the end of the input.
enum class Unterminated : std::uint8_t { None, String, QuotedIdentifier, BlockComment };

struct Token {
  TokenKind kind = TokenKind::tkIdent;
  std::string text;  // as written; quotes removed and doubled quotes made single
  Span span;
  // Set on the token that the unfinished construct ended, or (for a block
  // comment) on the token after it; `problem_start` is where it began.
  Unterminated problem = Unterminated::None;
  Location problem_start;
};

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  // The next token; tkEof at the end, on every further call too.
  Token next_token();
  // The same into `token`, whose text keeps its storage: the parser lexes
  // every token into one of its two slots.
  void next_token(Token& token);

  // Whether the number token just read (of kind `number`) runs straight
  // into a letter or "_": 1e5, 0x10, 1_000, 1.5e3, and an integer through
  // its point, 1.x. The lexer has no exponent, hexadecimal or separator
  // syntax and still splits such text in two; the parser refuses it rather
  // than read 1e5 as 1 with the alias e5.
  bool number_runs_into_word(TokenKind number) const;

  // The byte just past the last token read: a quoted identifier's closing
  // quote, say, lies right before it.
  std::size_t offset() const { return pos_; }

 private:
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < input_.size() ? input_[pos_ + ahead] : '\0';
  }
  bool at_end() const { return pos_ >= input_.size(); }
  char advance();
  // Consumes `count` >= 1 bytes known to hold no line feed.
  void advance_run(std::size_t count);
  Location here() const { return Location{line_, column_}; }
  // The token's kind and span, the text left to the caller.
  void finish_token(Token& token, TokenKind kind, Location start) const;
  // False when a block comment runs to the end of the input.
  bool skip_whitespace(Location& comment_start);
  // "--" in hand; up to the line feed.
  void skip_line_comment();
  // "/*" in hand; false, with where it began, when it never ends.
  bool skip_block_comment(Location& comment_start);
  void read_quoted(Token& token, char quote, TokenKind kind, Location start);
  void read_number(Token& token, Location start);
  void read_ident_or_keyword(Token& token, Location start);
  void read_operator(Token& token, Location start);

  std::string_view input_;
  std::size_t pos_ = 0;
  std::int64_t line_ = 1;
  std::int64_t column_ = 1;
  std::int64_t last_line_ = 0;
  std::int64_t last_column_ = 0;
};

}  // namespace quivel_parser
