/*
 * Checks how the lexer turns bytes into tokens and how a word is matched to its keyword kind. Many
 * tests are tables of input and expected tokens: lex_all runs a fresh Lexer to the first tkEof,
 * and lexemes strips that stream down to kind and text, so those tables say nothing about
 * positions. Spans, end of input and unterminated constructs are tested on whole tokens instead.
 * The keyword table is shared by a direct test of keyword_kind and by one that goes through the
 * lexer. The last test feeds random bytes and checks properties that hold for whatever input comes
 * up.
 */
#include "parser/lexer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quivel_parser {

// Internal linkage: other test files may print these types their own way.
static void PrintTo(TokenKind kind, std::ostream* os) { *os << token_kind_name(kind); }
// Prints line:column, so a failed position check reads as 2:3. GoogleTest finds these overloads by
// argument-dependent lookup, which is why they sit in the namespace of the types they print.
static void PrintTo(const Location& at, std::ostream* os) { *os << at.line << ":" << at.column; }
// A span prints as start-end, for example 1:3-1:6, with both ends inclusive.
static void PrintTo(const Span& s, std::ostream* os) {
  PrintTo(s.start, os);
  *os << "-";
  PrintTo(s.end, os);
}

namespace {

using namespace std::string_literals;
using K = TokenKind;

// The part of a token that the table tests compare. Position and the unterminated mark are left
// out, which lets a table row be written as a plain kind and text pair.
struct Lexeme {
  K kind;
  std::string text;
  // Member-wise equality is what lets EXPECT_EQ compare whole vectors of these.
  friend bool operator==(const Lexeme&, const Lexeme&) = default;
};

// Without this overload GoogleTest would fall back to dumping the raw bytes of the struct when a
// table row fails.
void PrintTo(const Lexeme& l, std::ostream* os) { *os << token_kind_name(l.kind) << " \"" << l.text << "\""; }

// Every token up to and including the first tkEof; a cap catches a lexer
// that stops making progress.
std::vector<Token> lex_all(std::string_view input) {
  std::vector<Token> tokens;
  Lexer lexer(input);
  // A token other than tkEof should consume at least one byte, so an input of n bytes gives at
  // most n + 1 tokens with tkEof. The loop allows n + 2 before it gives up.
  for (std::size_t i = 0; i <= input.size() + 1; ++i) {
    tokens.push_back(lexer.next_token());
    if (tokens.back().kind == K::tkEof) return tokens;
  }
  // ADD_FAILURE records the failure without returning. The fatal ASSERT macros cannot be used here
  // because they need a function that returns void.
  ADD_FAILURE() << "no tkEof after " << tokens.size() << " tokens";
  return tokens;
}

// The tokens before tkEof, which must end the stream, none marked unterminated.
std::vector<Lexeme> lexemes(std::string_view input) {
  std::vector<Lexeme> out;
  for (const Token& t : lex_all(input)) {
    // The check comes before tkEof is filtered out on purpose: an unclosed block comment leaves
    // its mark on tkEof, so testing only the kept tokens would miss it.
    EXPECT_EQ(t.problem, Unterminated::None) << "in " << input;
    if (t.kind != K::tkEof) out.push_back({t.kind, t.text});
  }
  return out;
}

// Builds a span from start line and column, then end line and column, counted from 1 with the end
// on the last byte. Being a call, it also keeps its commas inside parentheses, whereas a bare
// braced Span would be split into several arguments by the EXPECT macros.
Span span(std::int64_t l1, std::int64_t c1, std::int64_t l2, std::int64_t c2) { return Span{{l1, c1}, {l2, c2}}; }

TEST(TokenKindTest, NamesAreTheIdentifiers) {
  // The count is pinned so that adding or removing a kind fails here first. The loop below relies
  // on the kinds being numbered from 0 without gaps.
  EXPECT_EQ(kTokenKindCount, 160);
  EXPECT_STREQ(token_kind_name(K::tkIdent), "tkIdent");
  EXPECT_STREQ(token_kind_name(K::tkSelect), "tkSelect");
  EXPECT_STREQ(token_kind_name(K::tkFloatType), "tkFloatType");
  EXPECT_STREQ(token_kind_name(K::tkNotKw), "tkNotKw");
  EXPECT_STREQ(token_kind_name(K::tkRParen), "tkRParen");
  EXPECT_STREQ(token_kind_name(K::tkEof), "tkEof");
  std::set<std::string> names;
  for (int k = 0; k < kTokenKindCount; ++k) {
    const std::string name = token_kind_name(static_cast<K>(k));
    EXPECT_TRUE(name.starts_with("tk")) << name;
    names.insert(name);
  }
  // The set drops duplicates, so reaching 160 proves that no two kinds share a name.
  EXPECT_EQ(names.size(), 160u);
}

// Every spelling the tests expect to be a keyword, with its kind. Words must be entered in lower
// case, because the tests derive the other spellings from them. The table is a function-local
// static, built on first use, so the returned reference stays valid for later callers.
const std::vector<std::pair<std::string, K>>& all_keywords() {
  static const std::vector<std::pair<std::string, K>> table = {
      {"select", K::tkSelect}, {"explain", K::tkExplain}, {"from", K::tkFrom}, {"where", K::tkWhere},
      {"and", K::tkAnd}, {"or", K::tkOr}, {"not", K::tkNot}, {"insert", K::tkInsert}, {"into", K::tkInto},
      {"values", K::tkValues}, {"update", K::tkUpdate}, {"set", K::tkSet}, {"delete", K::tkDelete},
      {"create", K::tkCreate}, {"drop", K::tkDrop}, {"table", K::tkTable}, {"alter", K::tkAlter},
      {"index", K::tkIndex}, {"pragma", K::tkPragma}, {"begin", K::tkBegin}, {"start", K::tkStart},
      {"transaction", K::tkTransaction}, {"commit", K::tkCommit}, {"rollback", K::tkRollback},
      {"savepoint", K::tkSavepoint}, {"release", K::tkRelease}, {"join", K::tkJoin}, {"inner", K::tkInner},
      {"left", K::tkLeft}, {"right", K::tkRight}, {"full", K::tkFull}, {"outer", K::tkOuter},
      {"cross", K::tkCross}, {"on", K::tkOn}, {"natural", K::tkNatural}, {"using", K::tkUsing}, {"as", K::tkAs},
      {"null", K::tkNull}, {"true", K::tkTrue}, {"false", K::tkFalse}, {"order", K::tkOrder}, {"by", K::tkBy},
      {"asc", K::tkAsc}, {"desc", K::tkDesc}, {"nulls", K::tkNulls}, {"first", K::tkFirst}, {"last", K::tkLast},
      {"over", K::tkOver}, {"partition", K::tkPartition}, {"window", K::tkWindow}, {"qualify", K::tkQualify},
      {"rows", K::tkRows}, {"range", K::tkRange}, {"group", K::tkGroup}, {"having", K::tkHaving},
      {"limit", K::tkLimit}, {"offset", K::tkOffset}, {"fetch", K::tkFetch}, {"next", K::tkNext},
      {"ties", K::tkTies}, {"only", K::tkOnly}, {"row", K::tkRow}, {"like", K::tkLike}, {"ilike", K::tkILike},
      {"glob", K::tkGlob}, {"similar", K::tkSimilar}, {"to", K::tkTo}, {"for", K::tkFor}, {"in", K::tkIn},
      {"between", K::tkBetween}, {"is", K::tkIs}, {"exists", K::tkExists}, {"any", K::tkAny}, {"some", K::tkSome},
      {"distinct", K::tkDistinct}, {"all", K::tkAll}, {"union", K::tkUnion}, {"intersect", K::tkIntersect},
      {"except", K::tkExcept}, {"cast", K::tkCast}, {"case", K::tkCase}, {"when", K::tkWhen}, {"then", K::tkThen},
      {"else", K::tkElse}, {"end", K::tkEnd}, {"now", K::tkNow}, {"primary", K::tkPrimary}, {"key", K::tkKey},
      {"foreign", K::tkForeign}, {"references", K::tkReferences}, {"unique", K::tkUnique}, {"check", K::tkCheck},
      {"default", K::tkDefault}, {"constraint", K::tkConstraint}, {"escape", K::tkEscape}, {"with", K::tkWith},
      {"recursive", K::tkRecursive}, {"int", K::tkInt}, {"integer", K::tkInt}, {"bigint", K::tkBigint},
      {"smallint", K::tkSmallint}, {"float", K::tkFloatType}, {"real", K::tkReal}, {"double", K::tkDouble},
      {"decimal", K::tkDecimal}, {"numeric", K::tkDecimal}, {"varchar", K::tkVarchar}, {"char", K::tkChar},
      {"text", K::tkText}, {"blob", K::tkBlob}, {"boolean", K::tkBoolean}, {"bool", K::tkBool},
      {"timestamp", K::tkTimestamp}, {"date", K::tkDate}, {"time", K::tkTime}, {"vector", K::tkVector},
      {"interval", K::tkInterval}, {"json", K::tkJson}, {"jsonb", K::tkJsonb}, {"hnsw", K::tkHnsw},
      {"btree", K::tkBtree}, {"fts", K::tkFts}, {"cosine", K::tkCosine}, {"l2", K::tkL2}, {"if", K::tkIf},
  };
  return table;
}

TEST(KeywordTest, EverySpellingMapsToItsKind) {
  // A new keyword needs a row in the table and a new count here. If it brings a new kind, the
  // count of kinds below changes too.
  ASSERT_EQ(all_keywords().size(), 125u);
  std::set<K> kinds;
  for (const auto& [word, kind] : all_keywords()) {
    EXPECT_EQ(keyword_kind(word), kind) << word;
    std::string upper = word;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold. Digits pass through unchanged, so l2 becomes L2.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(keyword_kind(upper), kind) << upper;
    std::string mixed = word;
    // Raises only the first letter, giving Select, which catches a lookup that handles all-lower
    // and all-upper words but not a mixture.
    mixed[0] = upper[0];
    EXPECT_EQ(keyword_kind(mixed), kind) << mixed;
    kinds.insert(kind);
  }
  // Each keyword kind from tkSelect to tkIf, and nothing outside that range.
  EXPECT_EQ(kinds.size(), 123u);
  // std::set orders the kinds by enumerator value, so the first and last elements are the lowest
  // and highest kinds. There are 123 kinds for 125 spellings because int and integer share tkInt,
  // and decimal and numeric share tkDecimal.
  EXPECT_EQ(*kinds.begin(), K::tkSelect);
  EXPECT_EQ(*kinds.rbegin(), K::tkIf);
}

// Near misses of the lookup: words one letter short or long, words with a blank attached, the
// empty word, and lower-cased kind names such as floattype, which are not spellings of the
// keyword.
TEST(KeywordTest, OtherWordsAreIdentifiers) {
  // The odd bytes aim at case folding by setting bit 0x20, which would turn 0x12 into 0x32, the
  // digit 2. 0xd3 and 0xc5 are S and E with the high bit set. The literal before elect is split
  // because the hex escape would otherwise take the e as another digit. Words holding a NUL are
  // built with an explicit length, since a plain literal would be cut at it.
  const std::vector<std::string> words = {
      "merge", "copy", "show", "isolation", "read", "level", "data", "column", "", "s", "selec", "selectt",
      "transactions", "tkselect", "floattype", "notkw", "ident", "eof", "select ", " select",
      "a_word_much_longer_than_any_keyword",
      // Only ASCII letters fold: the control byte 0x12 is not the digit 2,
      // and bytes of 128 or more never match.
      "l\x12", "\xd3" "elect", "s\xc5lect", "select\x80", "\xc5",
      // A NUL is a byte of the word, not its end.
      std::string("in\0", 3), std::string("\0in", 3), std::string("transaction\0", 12)};
  for (const auto& w : words) EXPECT_EQ(keyword_kind(w), std::nullopt) << w;
}

TEST(LexerTest, WordsKeepTheirCase) {
  // Keywords match in any case, yet the token text stays as typed: Integer gives tkInt with text
  // Integer. A longer word such as select_1 or l2x must not be cut at the keyword it begins with,
  // and quoting makes even select an identifier.
  const std::vector<std::pair<std::string, std::vector<Lexeme>>> cases = {
      {"SeLeCt", {{K::tkSelect, "SeLeCt"}}},
      {"select_1", {{K::tkIdent, "select_1"}}},
      {"_select", {{K::tkIdent, "_select"}}},
      {"Integer NUMERIC float", {{K::tkInt, "Integer"}, {K::tkDecimal, "NUMERIC"}, {K::tkFloatType, "float"}}},
      {"L2 l2x", {{K::tkL2, "L2"}, {K::tkIdent, "l2x"}}},
      {"\"select\"", {{K::tkIdent, "select"}}},
      {"a.b", {{K::tkIdent, "a"}, {K::tkDot, "."}, {K::tkIdent, "b"}}},
      {"x9_Y", {{K::tkIdent, "x9_Y"}}},
      {"merge", {{K::tkIdent, "merge"}}},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(lexemes(input), want) << input;
}

TEST(LexerTest, EveryKeywordThroughTheLexer) {
  for (const auto& [word, kind] : all_keywords()) {
    // For int the input is "int intx": the first word must give the keyword and the second a
    // single identifier, which proves that the whole word is read before the lookup.
    const std::string input = word + " " + word + "x";
    const std::vector<Lexeme> want = {{kind, word}, {K::tkIdent, word + "x"}};
    EXPECT_EQ(lexemes(input), want) << input;
  }
}

TEST(LexerTest, Operators) {
  // A lone # or ! is no operator and comes out as a one-byte tkIdent. Blanks break an operator
  // apart, so "- >" gives two tokens where "->" gives one. The sign is never part of a number: -1
  // is tkMinus followed by tkInteger.
  const std::vector<std::pair<std::string, std::vector<Lexeme>>> cases = {
      {"*", {{K::tkStar, "*"}}},
      {",", {{K::tkComma, ","}}},
      {".", {{K::tkDot, "."}}},
      {":", {{K::tkColon, ":"}}},
      {";", {{K::tkSemicolon, ";"}}},
      {"(", {{K::tkLParen, "("}}},
      {")", {{K::tkRParen, ")"}}},
      {"[", {{K::tkLBracket, "["}}},
      {"]", {{K::tkRBracket, "]"}}},
      {"=", {{K::tkEq, "="}}},
      {"!=", {{K::tkNeq, "!="}}},
      {"<>", {{K::tkNeq, "<>"}}},
      {"<", {{K::tkLt, "<"}}},
      {"<=", {{K::tkLe, "<="}}},
      {">", {{K::tkGt, ">"}}},
      {">=", {{K::tkGe, ">="}}},
      {"?", {{K::tkQuestion, "?"}}},
      {"+", {{K::tkPlus, "+"}}},
      {"-", {{K::tkMinus, "-"}}},
      {"/", {{K::tkSlash, "/"}}},
      {"%", {{K::tkPercent, "%"}}},
      {"||", {{K::tkPipePipe, "||"}}},
      {"|", {{K::tkBitOr, "|"}}},
      {"->", {{K::tkArrow, "->"}}},
      {"->>", {{K::tkArrowText, "->>"}}},
      {"#>", {{K::tkPathArrow, "#>"}}},
      {"#>>", {{K::tkPathArrowText, "#>>"}}},
      {"&", {{K::tkBitAnd, "&"}}},
      {"^", {{K::tkBitXor, "^"}}},
      {"~", {{K::tkBitNot, "~"}}},
      {"<<", {{K::tkShiftLeft, "<<"}}},
      {">>", {{K::tkShiftRight, ">>"}}},
      {"#", {{K::tkIdent, "#"}}},
      {"!", {{K::tkIdent, "!"}}},
      // The longest match, one operator at a time.
      {"<<=", {{K::tkShiftLeft, "<<"}, {K::tkEq, "="}}},
      {"<=>", {{K::tkLe, "<="}, {K::tkGt, ">"}}},
      {"<><", {{K::tkNeq, "<>"}, {K::tkLt, "<"}}},
      {">>=", {{K::tkShiftRight, ">>"}, {K::tkEq, "="}}},
      {">=>", {{K::tkGe, ">="}, {K::tkGt, ">"}}},
      {"><", {{K::tkGt, ">"}, {K::tkLt, "<"}}},
      {"->>>", {{K::tkArrowText, "->>"}, {K::tkGt, ">"}}},
      {"->=", {{K::tkArrow, "->"}, {K::tkEq, "="}}},
      {"#>>>", {{K::tkPathArrowText, "#>>"}, {K::tkGt, ">"}}},
      {"#=", {{K::tkIdent, "#"}, {K::tkEq, "="}}},
      {"# >", {{K::tkIdent, "#"}, {K::tkGt, ">"}}},
      {"|||", {{K::tkPipePipe, "||"}, {K::tkBitOr, "|"}}},
      {"!!=", {{K::tkIdent, "!"}, {K::tkNeq, "!="}}},
      {"! =", {{K::tkIdent, "!"}, {K::tkEq, "="}}},
      {"- >", {{K::tkMinus, "-"}, {K::tkGt, ">"}}},
      {"a<>b", {{K::tkIdent, "a"}, {K::tkNeq, "<>"}, {K::tkIdent, "b"}}},
      {"a!=b", {{K::tkIdent, "a"}, {K::tkNeq, "!="}, {K::tkIdent, "b"}}},
      {"a->>'x'", {{K::tkIdent, "a"}, {K::tkArrowText, "->>"}, {K::tkString, "x"}}},
      {"a-b/c", {{K::tkIdent, "a"}, {K::tkMinus, "-"}, {K::tkIdent, "b"}, {K::tkSlash, "/"}, {K::tkIdent, "c"}}},
      {"-1", {{K::tkMinus, "-"}, {K::tkInteger, "1"}}},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(lexemes(input), want) << input;
}

TEST(LexerTest, Numbers) {
  // A float needs digits on both sides of the dot, so "3." and ".5" each split in two. Exponents,
  // hex prefixes and digit separators are not read as part of the number: 1.5e3 is the float 1.5
  // followed by the identifier e3. The text is kept digit for digit, so leading zeros survive and
  // 23 digits cannot overflow.
  const std::vector<std::pair<std::string, std::vector<Lexeme>>> cases = {
      {"3.14", {{K::tkFloat, "3.14"}}},
      {"3.", {{K::tkInteger, "3"}, {K::tkDot, "."}}},
      {".5", {{K::tkDot, "."}, {K::tkInteger, "5"}}},
      {"007", {{K::tkInteger, "007"}}},
      {"1e5", {{K::tkInteger, "1"}, {K::tkIdent, "e5"}}},
      {"1.5e3", {{K::tkFloat, "1.5"}, {K::tkIdent, "e3"}}},
      {"1.2.3", {{K::tkFloat, "1.2"}, {K::tkDot, "."}, {K::tkInteger, "3"}}},
      {"1..2", {{K::tkInteger, "1"}, {K::tkDot, "."}, {K::tkDot, "."}, {K::tkInteger, "2"}}},
      {"1.x", {{K::tkInteger, "1"}, {K::tkDot, "."}, {K::tkIdent, "x"}}},
      {"0x1F", {{K::tkInteger, "0"}, {K::tkIdent, "x1F"}}},
      {"1_000", {{K::tkInteger, "1"}, {K::tkIdent, "_000"}}},
      {"12345678901234567890123", {{K::tkInteger, "12345678901234567890123"}}},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(lexemes(input), want) << input;
}

TEST(LexerTest, QuotedText) {
  // A doubled quote stands for one quote, so '''' is an opening quote, one pair and a closing
  // quote, with a single quote as its text. A backslash is an ordinary byte and does not protect
  // the quote after it. Comment marks and newlines inside quotes are kept as text. The row with a
  // NUL needs the s suffix, as a conversion from a plain literal would stop at that byte.
  const std::vector<std::pair<std::string, std::vector<Lexeme>>> cases = {
      {"'it''s'", {{K::tkString, "it's"}}},
      {"''", {{K::tkString, ""}}},
      {"''''", {{K::tkString, "'"}}},
      {"'a''''b'", {{K::tkString, "a''b"}}},
      {"'a\\'", {{K::tkString, "a\\"}}},
      {"'\\n'", {{K::tkString, "\\n"}}},
      {"'a\"b'", {{K::tkString, "a\"b"}}},
      {"'line\nbreak -- /* '", {{K::tkString, "line\nbreak -- /* "}}},
      {"'a' 'b'", {{K::tkString, "a"}, {K::tkString, "b"}}},
      {"'select'", {{K::tkString, "select"}}},
      {"'\0\xff'"s, {{K::tkString, "\0\xff"s}}},
      {"\"select\"", {{K::tkIdent, "select"}}},
      {"\"Mixed Case\"", {{K::tkIdent, "Mixed Case"}}},
      {"\"a\"\"b\"", {{K::tkIdent, "a\"b"}}},
      {"\"it's\"", {{K::tkIdent, "it's"}}},
      {"\"\"", {{K::tkIdent, ""}}},
      {"\"a\".\"b\"", {{K::tkIdent, "a"}, {K::tkDot, "."}, {K::tkIdent, "b"}}},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(lexemes(input), want) << input;
}

TEST(LexerTest, StrayBytesStandAlone) {
  // A byte that starts no other token becomes a tkIdent of exactly that byte. That covers vertical
  // tab and form feed, which are not blanks here, as well as NUL and bytes from 128 up, so a
  // two-byte UTF-8 letter yields two tokens and ends the word before it.
  const std::vector<std::pair<std::string, std::vector<Lexeme>>> cases = {
      {"$", {{K::tkIdent, "$"}}},
      {"$1", {{K::tkIdent, "$"}, {K::tkInteger, "1"}}},
      {"@x", {{K::tkIdent, "@"}, {K::tkIdent, "x"}}},
      {"\\", {{K::tkIdent, "\\"}}},
      {"`a`", {{K::tkIdent, "`"}, {K::tkIdent, "a"}, {K::tkIdent, "`"}}},
      {"{}", {{K::tkIdent, "{"}, {K::tkIdent, "}"}}},
      {"\x01", {{K::tkIdent, "\x01"}}},
      {"\v\f", {{K::tkIdent, "\v"}, {K::tkIdent, "\f"}}},
      {"\x7f", {{K::tkIdent, "\x7f"}}},
      {"a\0b"s, {{K::tkIdent, "a"}, {K::tkIdent, "\0"s}, {K::tkIdent, "b"}}},
      {"\x80\xff", {{K::tkIdent, "\x80"}, {K::tkIdent, "\xff"}}},
      {"caf\xc3\xa9", {{K::tkIdent, "caf"}, {K::tkIdent, "\xc3"}, {K::tkIdent, "\xa9"}}},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(lexemes(input), want) << input;
}

TEST(LexerTest, BlanksAndComments) {
  const std::vector<std::pair<std::string, std::vector<Lexeme>>> cases = {
      {"", {}},
      {" \t\r\n", {}},
      {"--", {}},
      {"a--", {{K::tkIdent, "a"}}},
      {"-- only a comment", {}},
      {"-->", {}},
      {"a--b\nc", {{K::tkIdent, "a"}, {K::tkIdent, "c"}}},
      {"a -- x\r\n-- y\n\nb", {{K::tkIdent, "a"}, {K::tkIdent, "b"}}},
      {"a/**/b", {{K::tkIdent, "a"}, {K::tkIdent, "b"}}},
      {"/* x\n -- y\n */z", {{K::tkIdent, "z"}}},
      {"/* /* */ x", {{K::tkIdent, "x"}}},
      {"/* a */ */", {{K::tkStar, "*"}, {K::tkSlash, "/"}}},
      {"/*/ */x", {{K::tkIdent, "x"}}},
      {"/***/x", {{K::tkIdent, "x"}}},
      {"/*-- */x", {{K::tkIdent, "x"}}},
      {"- -", {{K::tkMinus, "-"}, {K::tkMinus, "-"}}},
      {"-/**/-", {{K::tkMinus, "-"}, {K::tkMinus, "-"}}},
      {"/ *", {{K::tkSlash, "/"}, {K::tkStar, "*"}}},
      {"*/", {{K::tkStar, "*"}, {K::tkSlash, "/"}}},
      {"/-", {{K::tkSlash, "/"}, {K::tkMinus, "-"}}},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(lexemes(input), want) << input;
}

TEST(LexerTest, PositionsAcrossLines) {
  const std::vector<Token> t = lex_all("SELECT 1\n  FROM");
  ASSERT_EQ(t.size(), 4u);
  // SELECT fills columns 1 to 6, so the end is the last byte of the token and not the one after
  // it. A one-byte token starts and ends at the same place.
  EXPECT_EQ(t[0].span, span(1, 1, 1, 6));
  EXPECT_EQ(t[1].span, span(1, 8, 1, 8));
  EXPECT_EQ(t[2].kind, K::tkFrom);
  EXPECT_EQ(t[2].span, span(2, 3, 2, 6));
  EXPECT_EQ(t[3].span, span(2, 7, 2, 7));

  // Comments, carriage returns and multi-line strings all move the position.
  const std::vector<Token> u = lex_all("/* one\ntwo */ z -- c\n\r\nw 'a\nbc' \"x\"\"y\" ->> \r?");
  ASSERT_EQ(u.size(), 7u);
  EXPECT_EQ(u[0].span, span(2, 8, 2, 8));
  EXPECT_EQ(u[1].span, span(4, 1, 4, 1));
  EXPECT_EQ(u[2].span, span(4, 3, 5, 3));
  // The span covers the source and not the decoded text: x"y has three characters, but with its
  // outer quotes and the doubled one it takes six columns, 5 to 10.
  EXPECT_EQ(u[3].span, span(5, 5, 5, 10));
  EXPECT_EQ(u[4].span, span(5, 12, 5, 14));
  EXPECT_EQ(u[5].span, span(5, 17, 5, 17));
  EXPECT_EQ(u[6].span, span(5, 18, 5, 18));
}

TEST(LexerTest, MultiByteCharactersCountOneColumnPerByte) {
  const std::vector<Token> t = lex_all("\xc3\xa9 x");
  // The two bytes of the accented letter take columns 1 and 2 as separate tokens, the blank takes
  // column 3 and x column 4.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].span, span(1, 1, 1, 1));
  EXPECT_EQ(t[1].span, span(1, 2, 1, 2));
  EXPECT_EQ(t[2].span, span(1, 4, 1, 4));
}

TEST(LexerTest, EndOfInputSitsPastTheLastByteAndRepeats) {
  // A trailing newline moves the end to column 1 of the next line, and skipped blanks and comments
  // count as well: "x -- note" is nine bytes long, so its end is at column 10.
  const std::vector<std::pair<std::string, Location>> cases = {
      {"", {1, 1}}, {"ab", {1, 3}}, {"ab\n", {2, 1}}, {"a\n\n  ", {3, 3}}, {"x -- note", {1, 10}}, {"'s'", {1, 4}},
  };
  for (const auto& [input, at] : cases) {
    Lexer lexer(input);
    Token t = lexer.next_token();
    while (t.kind != K::tkEof) t = lexer.next_token();
    // The extra parentheses keep the comma in the braces from splitting the macro argument. Start
    // equals end because tkEof covers no byte.
    EXPECT_EQ(t.span, (Span{at, at})) << input;
    EXPECT_EQ(t.text, "");
    // A caller may keep asking after the end: further calls must return the same tkEof at the same
    // place.
    for (int i = 0; i < 3; ++i) {
      const Token again = lexer.next_token();
      EXPECT_EQ(again.kind, K::tkEof);
      EXPECT_EQ(again.span, (Span{at, at})) << input;
      EXPECT_EQ(again.problem, Unterminated::None);
    }
  }
}

// Each row marks exactly one token. An open string or quoted identifier still yields its own token
// with the text read so far, followed by tkEof. An open block comment yields no token of its own,
// so the mark goes on tkEof.
TEST(LexerTest, UnterminatedConstructsAreMarked) {
  struct Case {
    std::string input;
    std::size_t index;  // of the marked token
    K kind;
    std::string text;
    Span span;
    Unterminated problem;
    Location problem_start;
  };
  const std::vector<Case> cases = {
      {"x 'abc", 1, K::tkString, "abc", span(1, 3, 1, 6), Unterminated::String, {1, 3}},
      {"'", 0, K::tkString, "", span(1, 1, 1, 1), Unterminated::String, {1, 1}},
      {"'it''", 0, K::tkString, "it'", span(1, 1, 1, 5), Unterminated::String, {1, 1}},
      {"a\n 'b\nc", 1, K::tkString, "b\nc", span(2, 2, 3, 1), Unterminated::String, {2, 2}},
      {"x \"ab\ncd", 1, K::tkIdent, "ab\ncd", span(1, 3, 2, 2), Unterminated::QuotedIdentifier, {1, 3}},
      {"\"a\"\"", 0, K::tkIdent, "a\"", span(1, 1, 1, 4), Unterminated::QuotedIdentifier, {1, 1}},
      {"\"", 0, K::tkIdent, "", span(1, 1, 1, 1), Unterminated::QuotedIdentifier, {1, 1}},
      {"x\n  /* abc", 1, K::tkEof, "", span(2, 9, 2, 9), Unterminated::BlockComment, {2, 3}},
      {"/*", 0, K::tkEof, "", span(1, 3, 1, 3), Unterminated::BlockComment, {1, 1}},
      {"/*/", 0, K::tkEof, "", span(1, 4, 1, 4), Unterminated::BlockComment, {1, 1}},
      {"/* a *", 0, K::tkEof, "", span(1, 7, 1, 7), Unterminated::BlockComment, {1, 1}},
      {"/**/ /* */ /* 'x", 0, K::tkEof, "", span(1, 17, 1, 17), Unterminated::BlockComment, {1, 12}},
      {"-- c\n/* ", 0, K::tkEof, "", span(2, 4, 2, 4), Unterminated::BlockComment, {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::vector<Token> tokens = lex_all(c.input);
    // Without this check a stream that is too short would end the loop before the marked token and
    // the row would pass unnoticed. It is fatal, so it also ends the test for the remaining rows.
    ASSERT_GT(tokens.size(), c.index);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const Token& t = tokens[i];
      // For the other tokens just the absence of a mark is required. Their problem_start is not
      // compared.
      if (i != c.index) {
        EXPECT_EQ(t.problem, Unterminated::None) << i;
        continue;
      }
      EXPECT_EQ(t.kind, c.kind);
      EXPECT_EQ(t.text, c.text);
      EXPECT_EQ(t.span, c.span);
      EXPECT_EQ(t.problem, c.problem);
      EXPECT_EQ(t.problem_start, c.problem_start);
    }
    // The unfinished construct ran to the end: only tkEof follows.
    EXPECT_EQ(tokens.size(), c.kind == K::tkEof ? c.index + 1 : c.index + 2);
  }
}

TEST(LexerTest, ClosedConstructsAreNotMarked) {
  // The counterpart of the table above, with closings that are easy to misread: in "'a'''" the
  // second and third quotes form a pair and the fourth closes the string.
  for (const std::string input : {"'a'", "'a'''", "\"a\"", "/* a */", "/**/", "'' \"\" /**/ x"}) {
    for (const Token& t : lex_all(input)) EXPECT_EQ(t.problem, Unterminated::None) << input;
  }
}

TEST(LexerTest, ACopyLooksAheadWithoutMovingTheOriginal) {
  Lexer lexer("select x\nfrom t");
  EXPECT_EQ(lexer.next_token().kind, K::tkSelect);
  // The copy must carry its own position. After it has read two tokens and crossed a newline, the
  // original still has to return x and then from, with the right line and column.
  Lexer ahead = lexer;
  EXPECT_EQ(ahead.next_token().text, "x");
  EXPECT_EQ(ahead.next_token().kind, K::tkFrom);
  const Token x = lexer.next_token();
  EXPECT_EQ(x.text, "x");
  EXPECT_EQ(x.span, span(1, 8, 1, 8));
  const Token from = lexer.next_token();
  EXPECT_EQ(from.kind, K::tkFrom);
  EXPECT_EQ(from.span, span(2, 1, 2, 4));
}

// On arbitrary bytes the stream always ends, tokens follow each other, and
// each unquoted token's span covers exactly its text in the input.
TEST(LexerTest, ArbitraryBytesAlwaysEndAndSpansMatchTheInput) {
  // The alphabet leans towards bytes that open, close or extend something, so short inputs often
  // hit half-finished quotes, comments and operators. The NUL is appended as a character.
  const std::string alphabet = "'\"-/*<>#|!.=\n\r \t0a9_Z$\x80\xff"s + '\0';
  // The seed is fixed and the raw generator output is reduced with %, not passed through a library
  // distribution whose results may differ between implementations, so a failing round can be
  // repeated.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 39, so empty input is covered too.
    std::string input(rng() % 40, ' ');
    for (char& c : input) c = alphabet[rng() % alphabet.size()];
    SCOPED_TRACE(::testing::PrintToString(input));

    std::vector<std::size_t> line_starts = {0, 0};  // lines count from 1
    for (std::size_t i = 0; i < input.size(); ++i)
      if (input[i] == '\n') line_starts.push_back(i + 1);
    auto offset = [&](Location at) {
      return line_starts[static_cast<std::size_t>(at.line)] + static_cast<std::size_t>(at.column - 1);
    };

    const std::vector<Token> tokens = lex_all(input);
    ASSERT_EQ(tokens.back().kind, K::tkEof);
    EXPECT_EQ(offset(tokens.back().span.start), input.size());
    std::size_t previous_end = 0;
    // Stops before tkEof, which lies past the last byte and would fail the bounds check on its
    // end.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      const Token& t = tokens[i];
      const std::size_t begin = offset(t.span.start);
      const std::size_t end = offset(t.span.end);
      ASSERT_LE(begin, end);
      ASSERT_LT(end, input.size());
      // The first token has no predecessor. It may begin at offset 0, which is not greater than
      // the initial value of previous_end.
      if (i > 0) {
        // Strictly greater because ends are inclusive: a token starting on the last byte of the
        // one before would overlap it.
        EXPECT_GT(begin, previous_end);
      }
      previous_end = end;
      // The end offset is part of the token, hence the + 1. The assertions above guarantee at
      // least one byte inside the input, so reading raw[0] is valid.
      const std::string_view raw = std::string_view(input).substr(begin, end - begin + 1);
      const bool quoted = raw[0] == '\'' || raw[0] == '"';
      if (!quoted) {
        // Quoted tokens are exempt because their text drops the outer quotes and halves the
        // doubled ones.
        EXPECT_EQ(raw, t.text);
      } else if (t.problem == Unterminated::None) {
        // A lone quote is its own first and last byte and would satisfy the next check, so the
        // length has to be tested as well.
        EXPECT_GE(raw.size(), 2u);
        EXPECT_EQ(raw.back(), raw[0]);
      } else {
        // A quoted token without its closing quote must have swallowed the rest of the input, up
        // to the last byte.
        EXPECT_EQ(end, input.size() - 1);
      }
    }
  }
}

}  // namespace
}  // namespace quivel_parser
