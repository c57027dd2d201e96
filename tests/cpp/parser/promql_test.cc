// The PromQL front end: tokens, durations, the tree, the document and the C
// entry.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "parser/msgpack_text.h"
#include "parser/promql_ast.h"
#include "parser/promql_document.h"
#include "parser/promql_lexer.h"
#include "parser/promql_parser.h"
#include "parser/quivel_sql_parser.h"

namespace quivel_parser {
namespace {

using namespace std::literals;
using K = PromTokenKind;

// ---------------------------------------------------------------- lexer

struct Lexeme {
  K kind;
  std::string text;
  // Compares both kind and text, which lets EXPECT_EQ compare whole token vectors.
  friend bool operator==(const Lexeme&, const Lexeme&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a lexeme in a failed
// comparison.
void PrintTo(const Lexeme& l, std::ostream* os) { *os << prom_token_kind_name(l.kind) << " \"" << l.text << "\""; }

// The tokens before ptEof, or the first failure's message as the last entry
// (kind ptEof). A cap catches a lexer that stops making progress.
std::vector<Lexeme> lex(std::string_view text) {
  std::vector<Lexeme> out;
  PromLexer lexer(text);
  // A token before the end takes at least one byte, so a text of n bytes needs at most n + 1
  // calls. The loop allows n + 2: four calls for "ab".
  for (std::size_t i = 0; i <= text.size() + 1; ++i) {
    auto token = lexer.next_token();
    if (!token) {
      // A normal end returns without storing its token, so a ptEof entry in the result can only be
      // a failure, and its text is the message.
      out.push_back({K::ptEof, token.error().message});
      return out;
    }
    if (token->kind == K::ptEof) return out;
    out.push_back({token->kind, token->text});
  }
  ADD_FAILURE() << "no ptEof for " << text;
  return out;
}

// Pins the numbers at the edges of the groups. The match operators run from 14 to 17 and the
// arithmetic ones from 18 to 23, so a kind inserted before or within them shifts a checked value.
TEST(PromLexerTest, TokenKindsKeepTheirNumbering) {
  EXPECT_EQ(static_cast<int>(K::ptIdent), 0);
  EXPECT_EQ(static_cast<int>(K::ptString), 3);
  EXPECT_EQ(static_cast<int>(K::ptEq), 14);
  EXPECT_EQ(static_cast<int>(K::ptRegexNoMatch), 17);
  EXPECT_EQ(static_cast<int>(K::ptPlus), 18);
  EXPECT_EQ(static_cast<int>(K::ptCaret), 23);
  EXPECT_EQ(static_cast<int>(K::ptEof), 24);
  EXPECT_STREQ(prom_token_kind_name(K::ptRegexMatch), "ptRegexMatch");
}

// Checks kind and text of whole token sequences. Blanks yield no token, and string tokens carry
// their decoded contents without the quotes.
TEST(PromLexerTest, Tokens) {
  struct Case {
    std::string text;
    std::vector<Lexeme> tokens;
  };
  // Keywords match in lower case only, so By is an identifier, and offsets is not cut into offset
  // and s. A duration token takes in trailing letters, digits and points: 5mx is one token here,
  // and decoding judges it later. Numbers split where their syntax ends, so 0x1F gives 0 and x1F,
  // and 1.5.5 gives 1.5 and .5, while .5.5 stays whole. There is no == token, just two ptEq. A NUL
  // ends the text, so the # after it is never reached.
  const std::vector<Case> cases = {
      {"foo:bar_total :x a1", {{K::ptIdent, "foo:bar_total"}, {K::ptIdent, ":x"}, {K::ptIdent, "a1"}}},
      {"by By BY offset offsets without Without",
       {{K::ptBy, "by"},
        {K::ptIdent, "By"},
        {K::ptIdent, "BY"},
        {K::ptOffset, "offset"},
        {K::ptIdent, "offsets"},
        {K::ptWithout, "without"},
        {K::ptIdent, "Without"}}},
      {"5m 1h30m 1.5h 5mx",
       {{K::ptDuration, "5m"}, {K::ptDuration, "1h30m"}, {K::ptDuration, "1.5h"}, {K::ptDuration, "5mx"}}},
      {"1e3 1E-3 2e+1 0x1F",
       {{K::ptNumber, "1e3"}, {K::ptNumber, "1E-3"}, {K::ptNumber, "2e+1"}, {K::ptNumber, "0"}, {K::ptIdent, "x1F"}}},
      {".5 .5.5 1.5.5", {{K::ptNumber, ".5"}, {K::ptNumber, ".5.5"}, {K::ptNumber, "1.5"}, {K::ptNumber, ".5"}}},
      {"1d2w.3y", {{K::ptDuration, "1d2w.3y"}}},
      {"{}[](),= != =~ !~ == !==", {{K::ptLBrace, "{"}, {K::ptRBrace, "}"}, {K::ptLBracket, "["}, {K::ptRBracket, "]"},
                                    {K::ptLParen, "("}, {K::ptRParen, ")"}, {K::ptComma, ","}, {K::ptEq, "="},
                                    {K::ptNeq, "!="}, {K::ptRegexMatch, "=~"}, {K::ptRegexNoMatch, "!~"},
                                    {K::ptEq, "="}, {K::ptEq, "="}, {K::ptNeq, "!="}, {K::ptEq, "="}}},
      {"+-*/%^", {{K::ptPlus, "+"}, {K::ptMinus, "-"}, {K::ptStar, "*"}, {K::ptSlash, "/"}, {K::ptPercent, "%"},
                  {K::ptCaret, "^"}}},
      {R"("a\tb" 'q"d' "s'd" "\"\'\\\n\r")", {{K::ptString, "a\tb"}, {K::ptString, "q\"d"}, {K::ptString, "s'd"},
                                                 {K::ptString, "\"'\\\n\r"}}},
      {"`a\\x\nb` \"\" ''", {{K::ptString, "a\\x\nb"}, {K::ptString, ""}, {K::ptString, ""}}},
      {" \t\r\n", {}},
      {"a\0#"s, {{K::ptIdent, "a"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << c.text;
}

// Lines and columns in the messages count from 1 and offsets from 0. A row may hold good tokens
// before the bad one, since just the last entry is compared.
TEST(PromLexerTest, Failures) {
  struct Case {
    std::string text;
    std::string message;  // of the last entry
  };
  // The position and the quoted text need not describe the same byte. For a bad escape the
  // position is the string's opening quote while the quoted text is the escape itself: "ab\x"
  // reports offset 0 near \x. A broken exponent is quoted up to where a digit was due, so 2.5Ex
  // shows 2.5E. A NUL inside quotes ends the text and leaves the string unterminated.
  const std::vector<Case> cases = {
      {"a ; b", "PromQL parse error at line 1, col 3, offset 2 near ';': unexpected character"},
      {"!x", "PromQL parse error at line 1, col 1, offset 0 near '!': expected '=' or '~'"},
      {"a !", "PromQL parse error at line 1, col 3, offset 2 near '!': expected '=' or '~'"},
      {"x .", "PromQL parse error at line 1, col 3, offset 2 near '.': unexpected character"},
      {"1.", "PromQL parse error at line 1, col 2, offset 1 near '.': unexpected character"},
      {"\n 1e", "PromQL parse error at line 2, col 2, offset 2 near '1e': invalid numeric exponent"},
      {"1e+", "PromQL parse error at line 1, col 1, offset 0 near '1e+': invalid numeric exponent"},
      {"2.5Ex", "PromQL parse error at line 1, col 1, offset 0 near '2.5E': invalid numeric exponent"},
      {"x \"ab", "PromQL parse error at line 1, col 3, offset 2 near '\"': unterminated string literal"},
      {"'ab\0c'"s, "PromQL parse error at line 1, col 1, offset 0 near ''': unterminated string literal"},
      {"x 'a\\", "PromQL parse error at line 1, col 3, offset 2 near '\\': unterminated escape sequence"},
      {"\"ab\\x\"", "PromQL parse error at line 1, col 1, offset 0 near '\\x': unsupported escape sequence"},
      {"\"\\0\"", "PromQL parse error at line 1, col 1, offset 0 near '\\0': unsupported escape sequence"},
      {"\"\\\n\"", "PromQL parse error at line 1, col 1, offset 0 near '\\\n': unsupported escape sequence"},
      {"  `raw", "PromQL parse error at line 1, col 3, offset 2 near '`': unterminated raw string literal"},
      {"<", "PromQL parse error at line 1, col 1, offset 0 near '<': unexpected character"},
      {"a >", "PromQL parse error at line 1, col 3, offset 2 near '>': unexpected character"},
      {"#c", "PromQL parse error at line 1, col 1, offset 0 near '#': unexpected character"},
      {"&", "PromQL parse error at line 1, col 1, offset 0 near '&': unexpected character"},
      {"|", "PromQL parse error at line 1, col 1, offset 0 near '|': unexpected character"},
      {"@", "PromQL parse error at line 1, col 1, offset 0 near '@': unexpected character"},
      {"\v", "PromQL parse error at line 1, col 1, offset 0 near '\v': unexpected character"},
      // The first byte of a multi-byte character alone, and columns count bytes.
      {"\xc3\xa9", "PromQL parse error at line 1, col 1, offset 0 near '\xc3': unexpected character"},
      {"\"\xc3\xa9\" \xc3\xa9", "PromQL parse error at line 1, col 6, offset 5 near '\xc3': unexpected character"},
  };
  for (const Case& c : cases) {
    const std::vector<Lexeme> tokens = lex(c.text);
    // Guards back() below, which must not be called on an empty vector, as lex() would return for
    // a text of blanks that did not fail.
    ASSERT_FALSE(tokens.empty()) << c.text;
    EXPECT_EQ(tokens.back(), (Lexeme{K::ptEof, c.message})) << c.text;
  }
}

TEST(PromLexerTest, PositionsCountBytesAndEndsLieAfterTheToken) {
  // By bytes: ab takes 0 and 1, the newline 2, a blank 3, the quoted string 4 to 8, another blank
  // 9, and the two-byte character starts at 10.
  PromLexer lexer("ab\n \"x\ny\" \xc3\xa9");
  auto a = lexer.next_token();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->span, (PromSpan{{1, 1, 0}, {1, 3, 2}}));
  auto s = lexer.next_token();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "x\ny");
  EXPECT_EQ(s->span, (PromSpan{{2, 2, 4}, {3, 3, 9}}));
  auto bad = lexer.next_token();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "PromQL parse error at line 3, col 4, offset 10 near '\xc3': unexpected character");
}

// Asking again after the end must be harmless: the lexer neither moves on nor steps over a NUL to
// the text behind it.
TEST(PromLexerTest, EndOfTextRepeatsAtTheSamePosition) {
  for (std::string_view text : {""sv, "  \n"sv, "x\0yy"sv}) {
    PromLexer lexer(text);
    // All zeros stands for "no end seen yet". It can't clash with a real position, because lines
    // and columns start at 1.
    PromPosition end{};
    // Three calls give at least two end tokens to compare even for the last text, whose first
    // token is the identifier x.
    for (int i = 0; i < 3; ++i) {
      auto t = lexer.next_token();
      ASSERT_TRUE(t);
      if (t->kind != K::ptEof) continue;
      if (end == PromPosition{}) end = t->span.start;
      EXPECT_EQ(t->span.start, end) << text;
      EXPECT_EQ(t->span.end, end) << text;
      EXPECT_EQ(t->text, "");
    }
  }
  PromLexer empty("");
  EXPECT_EQ(empty.next_token()->span.start, (PromPosition{1, 1, 0}));
  PromLexer blanks(" \n ");
  EXPECT_EQ(blanks.next_token()->span.start, (PromPosition{2, 2, 3}));
  PromLexer nul("x\0yy"sv);
  ASSERT_EQ(nul.next_token()->kind, K::ptIdent);
  // The end sits on the NUL at offset 1, not at offset 4 where the view ends.
  EXPECT_EQ(nul.next_token()->span.start, (PromPosition{1, 2, 1}));
}

// ------------------------------------------------------------ durations

TEST(PromDurationTest, Decoding) {
  // Each row gives a duration and its milliseconds. A failing row leaves the number at -1, which
  // no successful row uses, and supplies the message instead.
  struct Case {
    std::string text;
    std::int64_t milliseconds;  // -1: fails with `message`
    std::string message = {};
  };
  constexpr std::int64_t kFails = -1;
  const std::string range = "duration must be positive and in range";
  const std::string units = "duration units must be unique and descending";
  const std::string invalid = "invalid duration";
  // Parts add up: 1h30m is 3600000 + 1800000. A year counts as 365 days. Halves round up, so 0.5ms
  // is 1 and 2.5ms is 3. 0.4ms succeeds with 0 although 0s fails, so the test for a positive value
  // concerns the sum before rounding. At the upper end, 292471208 years still fit in 63 bits and
  // one more does not; 9223372036854774784 is the largest double below 2^63. Units must fall from
  // y to ms without repeats.
  const std::vector<Case> cases = {
      {"5m", 300000},
      {"1h30m", 5400000},
      {"1y", 31536000000},
      {"1w", 604800000},
      {"2d12h", 216000000},
      {"10ms", 10},
      {"1s", 1000},
      {"1m30s500ms", 90500},
      {"1y1w1d1h1m1s1ms", 31536000000 + 604800000 + 86400000 + 3600000 + 60000 + 1000 + 1},
      {"1.5h", 5400000},
      {"0.5ms", 1},
      {"2.5ms", 3},
      {"0.4ms", 0},
      {"5m5.s", 305000},
      {".5s", 500},
      // A fraction too small for a double adds nothing.
      {"1h0." + std::string(400, '0') + "1s", 3600000},
      {"1" + std::string(400, '0') + "ms", kFails, range},
      {"0s", kFails, range},
      {"0h0m", kFails, range},
      {"", kFails, range},
      {"292471208y", 292471208 * 31536000000},
      {"292471209y", kFails, range},
      {"9223372036854775808ms", kFails, range},
      {"9223372036854775807ms", kFails, range},  // rounds to 2^63 as a double
      {"9223372036854774784ms", 9223372036854774784},
      {"30m1h", kFails, units},
      {"1m1m", kFails, units},
      {"1ms1s", kFails, units},
      {"1.5.5s", kFails, units},
      {"5x", kFails, units},
      {"5M", kFails, units},
      {"5mx", kFails, invalid},
      {"1h5", kFails, invalid},
      {"5mm", kFails, invalid},
      {"5m.s", kFails, invalid},
      {"m", kFails, invalid},
      {"5", kFails, invalid},
  };
  // An arbitrary position that the text itself could not produce. The decoder must report the one
  // it was given, since it sees just the token and not the query around it.
  const PromPosition at{2, 7, 12};
  for (const Case& c : cases) {
    auto d = decode_duration(c.text, at);
    if (c.milliseconds == kFails) {
      ASSERT_FALSE(d) << c.text;
      // The message quotes the whole duration, not the part at which decoding failed.
      EXPECT_EQ(d.error().message,
                "PromQL parse error at line 2, col 7, offset 12 near '" + c.text + "': " + c.message);
    } else {
      ASSERT_TRUE(d) << c.text << ": " << d.error().message;
      EXPECT_EQ(d->milliseconds, c.milliseconds) << c.text;
      // The source spelling is kept beside the number, because the document carries both.
      EXPECT_EQ(d->raw, c.text);
    }
  }
}

// ---------------------------------------------------------------- parser

std::string dump(const PromExpr& e);

// The raw text includes a sign if one was written, so x offset -5m comes back as it was.
std::string dump_offset(const PromExpr& e) { return e.offset ? " offset " + e.offset->raw : ""; }

// Operators are written in prefix form with parentheses, which makes grouping visible: 1 - 2 - 3
// gives (- (- 1 2) 3). Parentheses from the query appear as a separate paren node, so they can't
// be mistaken for the ones added here.
std::string dump(const PromExpr& e) {
  // Both tables are indexed by enum value, so their order must follow the match and binary
  // operator enums.
  static const char* const kMatch[] = {"=", "!=", "=~", "!~"};
  static const char* const kBinary[] = {"+", "-", "*", "/", "%", "^"};
  switch (e.kind) {
    case PromExprKind::VectorSelector: {
      std::string out = e.metric;
      // Empty braces are dropped when there is a metric: x{} prints as x. A selector without a
      // metric keeps its braces.
      if (!e.matchers.empty() || e.metric.empty()) {
        out += "{";
        for (std::size_t i = 0; i < e.matchers.size(); ++i) {
          const PromMatcher& m = e.matchers[i];
          out += (i ? "," : "") + m.name + kMatch[static_cast<int>(m.op)] + "\"" + m.value + "\"";
        }
        out += "}";
      }
      return out + dump_offset(e);
    }
    // The range follows the inner selector and the offset comes last. In x[5m] offset 1h the
    // offset is a field of this outer node, as the document tests confirm.
    case PromExprKind::MatrixSelector: return dump(*e.inner) + "[" + e.range.raw + "]" + dump_offset(e);
    // Prints the source spelling instead of the value, so 1e999 stays readable although no finite
    // double holds it.
    case PromExprKind::NumberLiteral: return e.number_text;
    case PromExprKind::StringLiteral: return "\"" + e.string_value + "\"";
    case PromExprKind::FunctionCall:
    case PromExprKind::Aggregate: {
      // Calls and aggregates share one form, and the word agg tells them apart: sum(x) gives sum
      // agg(x), while Sum(x) is a plain call and gives Sum(x).
      std::string out = e.name;
      // No grouping and an empty grouping are different trees: sum(x) prints no by, and sum by ()
      // (x) prints by().
      if (e.grouping_mode != PromGroupingMode::None) {
        out += e.grouping_mode == PromGroupingMode::By ? " by(" : " without(";
        for (std::size_t i = 0; i < e.grouping_labels.size(); ++i) out += (i ? "," : "") + e.grouping_labels[i];
        out += ")";
      }
      out += e.kind == PromExprKind::Aggregate ? " agg(" : "(";
      for (std::size_t i = 0; i < e.args.size(); ++i) out += (i ? ", " : "") + dump(*e.args[i]);
      return out + ")";
    }
    case PromExprKind::BinaryOp:
      return "(" + std::string(kBinary[static_cast<int>(e.binary_operator)]) + " " + dump(*e.left) + " " +
             dump(*e.right) + ")";
    case PromExprKind::UnaryOp:
      return std::string(e.unary_operator == PromUnaryOp::Minus ? "(neg " : "(pos ") + dump(*e.operand) + ")";
    case PromExprKind::Paren: return "(paren " + dump(*e.inner) + ")";
  }
  return "?";
}

// The tree as text, or "error: " + the message.
std::string tree(std::string_view text) {
  auto root = parse_promql(text);
  if (!root) return "error: " + root.error().message;
  // The first star opens the result, the second the pointer that owns the root.
  return dump(**root);
}

TEST(PromParserTest, Trees) {
  struct Case {
    const char* text;
    const char* tree;
  };
  // The rows fix these rules: ^ groups to the right and binds tighter than a sign before it, so -2
  // ^ 2 is (neg (^ 2 2)), yet its right side may start with a sign. The other binary operators
  // group to the left. A grouping clause gives the same tree before or after the argument. The
  // words by, offset and without still work as metric, label and function names where no modifier
  // is expected. Matchers with equal names are all kept, in order.
  const Case cases[] = {
      {"1 + 2 * 3 ^ 2 ^ 2", "(+ 1 (* 2 (^ 3 (^ 2 2))))"},
      {"1 - 2 - 3", "(- (- 1 2) 3)"},
      {"8 / 4 % 3 * 2", "(* (% (/ 8 4) 3) 2)"},
      {"2 ^ -1", "(^ 2 (neg 1))"},
      {"1 + + 2", "(+ 1 (pos 2))"},
      {"-2 ^ 2", "(neg (^ 2 2))"},
      {"-a * b", "(* (neg a) b)"},
      {"- - a", "(neg (neg a))"},
      {"(1 + 2) * 3", "(* (paren (+ 1 2)) 3)"},
      {"up", "up"},
      {"{job=\"api\"}", "{job=\"api\"}"},
      {"x{}", "x"},
      {"x{a=\"1\",b!=\"2\",c=~'3',d!~`4`,}", "x{a=\"1\",b!=\"2\",c=~\"3\",d!~\"4\"}"},
      {"x{by=\"1\", offset=\"2\", without=\"3\", \"quoted label\"=\"4\", a=\"x\", a=\"y\"}",
       "x{by=\"1\",offset=\"2\",without=\"3\",quoted label=\"4\",a=\"x\",a=\"y\"}"},
      {"by", "by"},
      {"offset + without", "(+ offset without)"},
      {"offset(x)", "offset(x)"},
      {"rate(x[5m])", "rate(x[5m])"},
      {"topk(3, x)", "topk(3, x)"},
      {"quantile(0.9, x)", "quantile(0.9, x)"},
      {"f()", "f()"},
      {"Sum(x)", "Sum(x)"},
      {"sum(x)", "sum agg(x)"},
      {"sum by (a, b) (x)", "sum by(a,b) agg(x)"},
      {"sum(x) by (a, b)", "sum by(a,b) agg(x)"},
      {"sum by () (x)", "sum by() agg(x)"},
      {"avg without (a,) (x)", "avg without(a) agg(x)"},
      {"count by (by, offset, \"s\") (x)", "count by(by,offset,s) agg(x)"},
      {"max(min(x))", "max agg(min agg(x))"},
      {"x[5m] offset 1h", "x[5m] offset 1h"},
      {"x offset -5m", "x offset -5m"},
      {"x offset +1h30m", "x offset +1h30m"},
      {"x{a=\"b\"}[1m] offset 2d", "x{a=\"b\"}[1m] offset 2d"},
      {"\"str\"", "\"str\""},
      {"1e3 + .5", "(+ 1e3 .5)"},
      {"1e999 - 1e-999", "(- 1e999 1e-999)"},  // beyond a double's range, still numbers
  };
  for (const Case& c : cases) EXPECT_EQ(tree(c.text), c.tree) << c.text;
}

// The tables leave out the prefix that all these messages share; it is added in the comparison.
TEST(PromParserTest, Failures) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The position is usually that of the token that did not fit. A trailing comma is refused in
  // call arguments, though label lists accept one. x{a==} fails at the second equals sign, since
  // the lexer delivers two. 5mm is one duration token and fails in decoding. The malformed number
  // .5.5 is noticed after the next token has been read, so the error carries that token's
  // position.
  const std::vector<Case> cases = {
      {"", "line 1, col 1, offset 0 near '<eof>': no expression found in input"},
      {" \n\t", "line 2, col 2, offset 3 near '<eof>': no expression found in input"},
      {"1 * / 2", "line 1, col 5, offset 4 near '/': expected expression"},
      {"{}", "line 1, col 3, offset 2 near '<eof>': selector without a metric must contain at least one matcher"},
      {"x{a=b}", "line 1, col 5, offset 4 near 'b': expected string literal after matcher operator"},
      {"x{a}", "line 1, col 4, offset 3 near '}': expected label matcher operator (=, !=, =~, !~)"},
      {"x{a==\"b\"}", "line 1, col 5, offset 4 near '=': expected string literal after matcher operator"},
      {"x{1=\"b\"}", "line 1, col 3, offset 2 near '1': expected label name"},
      {"x{a=\"b\" c=\"d\"}", "line 1, col 9, offset 8 near 'c': expected '}' after label matchers"},
      {"x{,}", "line 1, col 3, offset 2 near ',': expected label name"},
      {"f(1,)", "line 1, col 5, offset 4 near ')': expected expression"},
      {"f(1", "line 1, col 4, offset 3 near '<eof>': expected ')' after function arguments"},
      {"sum without (a) (x) by (b)",
       "line 1, col 21, offset 20 near 'by': aggregation may contain only one grouping modifier"},
      {"sum(x, y)", "line 1, col 6, offset 5 near ',': aggregation operator accepts exactly one expression"},
      {"sum x", "line 1, col 5, offset 4 near 'x': expected '(' after aggregation operator"},
      {"sum", "line 1, col 4, offset 3 near '<eof>': expected '(' after aggregation operator"},
      {"sum()", "line 1, col 5, offset 4 near ')': expected expression"},
      {"sum(x", "line 1, col 6, offset 5 near '<eof>': expected ')' after aggregation expression"},
      {"sum by x (y)", "line 1, col 8, offset 7 near 'x': expected '(' after grouping modifier"},
      {"sum by (1) (y)", "line 1, col 9, offset 8 near '1': expected grouping label"},
      {"sum by (a b) (y)", "line 1, col 11, offset 10 near 'b': expected ')' after grouping labels"},
      {"x offset 1h [5m]", "line 1, col 13, offset 12 near '[': offset must follow a range selector"},
      {"x[5m][5m]", "line 1, col 6, offset 5 near '[': ranges are only allowed for vector selectors"},
      {"(x)[5m]", "line 1, col 4, offset 3 near '[': ranges are only allowed for vector selectors"},
      {"sum(x) offset 5m",
       "line 1, col 8, offset 7 near 'offset': offset is only allowed for vector and range selectors"},
      {"x offset 5m offset 5m", "line 1, col 13, offset 12 near 'offset': duplicate offset modifier"},
      {"x offset 5", "line 1, col 10, offset 9 near '5': expected duration"},
      {"x[-5m]", "line 1, col 3, offset 2 near '-': expected duration"},
      {"x[5m:1m]", "line 1, col 5, offset 4 near ':1m': expected ']' after range duration"},
      {"x[5m", "line 1, col 5, offset 4 near '<eof>': expected ']' after range duration"},
      {"x offset", "line 1, col 9, offset 8 near '<eof>': expected duration"},
      {"x[5mm]", "line 1, col 3, offset 2 near '5mm': invalid duration"},
      {"x offset -0s", "line 1, col 11, offset 10 near '0s': duration must be positive and in range"},
      {"a and b", "line 1, col 3, offset 2 near 'and': unexpected token after expression"},
      {"a or b", "line 1, col 3, offset 2 near 'or': unexpected token after expression"},
      {"a > b", "line 1, col 3, offset 2 near '>': unexpected character"},
      {"1 \"\"", "line 1, col 3, offset 2 near '<eof>': unexpected token after expression"},
      {".5.5", "line 1, col 5, offset 4 near '<eof>': invalid numeric literal"},
      {".5.5 x", "line 1, col 6, offset 5 near 'x': invalid numeric literal"},
      {"5m", "line 1, col 1, offset 0 near '5m': expected expression"},
      {"(1", "line 1, col 3, offset 2 near '<eof>': expected ')' after expression"},
      {")", "line 1, col 1, offset 0 near ')': expected expression"},
      {"x\n  y", "line 2, col 3, offset 4 near 'y': unexpected token after expression"},
      {"x + ;", "line 1, col 5, offset 4 near ';': unexpected character"},
  };
  for (const Case& c : cases) {
    // The s suffix makes the left side a std::string; two plain character pointers could not be
    // added.
    EXPECT_EQ(tree(c.text), "error: PromQL parse error at "s + c.message) << c.text;
  }
}

// Wraps the core in the given number of pairs: 2 gives ((1)).
std::string nested_parens(int pairs, std::string_view core = "1") {
  return std::string(static_cast<std::size_t>(pairs), '(') + std::string(core) +
         std::string(static_cast<std::size_t>(pairs), ')');
}

TEST(PromParserTest, NestingIsLimitedTo64Expressions) {
  EXPECT_EQ(tree(nested_parens(1)), "(paren 1)");
  // The number inside counts as a level too: 63 pairs and the 1 make 64. With 64 pairs the 1 is
  // the 65th, and the error points at it, in column 65.
  EXPECT_TRUE(parse_promql(nested_parens(63)));
  EXPECT_EQ(tree(nested_parens(64)),
            "error: PromQL parse error at line 1, col 65, offset 64 near '1': expression nesting exceeds limit 64");
  // Each unary operator and right operand of "^" nests one level.
  EXPECT_TRUE(parse_promql(std::string(63, '-') + "1"));
  EXPECT_EQ(tree(std::string(64, '-') + "1"),
            "error: PromQL parse error at line 1, col 65, offset 64 near '1': expression nesting exceeds limit 64");
  // A chain of 63 powers has 64 operands. As each right operand lies inside the one before, this
  // is the deepest chain accepted, and one more power fails.
  std::string pow = "1";
  for (int i = 0; i < 63; ++i) pow += "^1";
  EXPECT_TRUE(parse_promql(pow));
  EXPECT_FALSE(parse_promql(pow + "^1"));
  // Arguments nest too.
  std::string calls;
  // Sixty-four calls around a 1 make 65 levels and fail. Dropping the first two characters removes
  // one call and brings the depth back to the limit.
  for (int i = 0; i < 64; ++i) calls += "f(";
  EXPECT_FALSE(parse_promql(calls + "1" + std::string(64, ')')));
  EXPECT_TRUE(parse_promql(calls.substr(2) + "1" + std::string(63, ')')));
}

// A chain of plus signs may be far longer than the nesting limit, because its operands stand side
// by side in the text even though the tree is deep on its left.
TEST(PromParserTest, LeftAssociativeChainsCostNoDepth) {
  std::string sum = "1";
  for (int i = 0; i < 1000; ++i) sum += " + 1";
  auto root = parse_promql(sum);
  ASSERT_TRUE(root) << root.error().message;
  int depth = 0;
  // Follows the left operands down to the first number in a loop. For this chain that visits each
  // of the 1000 operators once.
  for (const PromExpr* e = root->get(); e->kind == PromExprKind::BinaryOp; e = e->left.get()) ++depth;
  EXPECT_EQ(depth, 1000);
  // One byte for the first number and four for each of 1000 additions make 4001, the offset just
  // past the end.
  EXPECT_EQ((*root)->span, (PromSpan{{1, 1, 0}, {1, 4002, 4001}}));
}

TEST(PromParserTest, Spans) {
  struct Case {
    const char* text;
    PromSpan span;
  };
  const Case cases[] = {
      {"up", {{1, 1, 0}, {1, 3, 2}}},
      {"x{a=\"b\"}", {{1, 1, 0}, {1, 9, 8}}},
      {" {a=\"b\"} ", {{1, 2, 1}, {1, 9, 8}}},
      {"sum(x) by (a)", {{1, 1, 0}, {1, 14, 13}}},
      {"sum by (a) (x)", {{1, 1, 0}, {1, 15, 14}}},
      {"f( 1 )", {{1, 1, 0}, {1, 7, 6}}},
      {"x[5m]", {{1, 1, 0}, {1, 6, 5}}},
      // An offset's span runs up to the token after it, blanks included.
      {"x offset 5m", {{1, 1, 0}, {1, 12, 11}}},
      {"x offset 5m  ", {{1, 1, 0}, {1, 14, 13}}},
      {"-1", {{1, 1, 0}, {1, 3, 2}}},
      {"1 +\n 2", {{1, 1, 0}, {2, 3, 6}}},
  };
  for (const Case& c : cases) {
    auto root = parse_promql(c.text);
    ASSERT_TRUE(root) << c.text;
    EXPECT_EQ((*root)->span, c.span) << c.text;
  }
  auto sum = parse_promql("x offset 5m + y");
  ASSERT_TRUE(sum);
  // The text x offset 5m takes 11 bytes, but the left operand's span ends at 12, where the plus
  // sign starts.
  EXPECT_EQ((*sum)->left->span, (PromSpan{{1, 1, 0}, {1, 13, 12}}));
  auto m = parse_promql("x{ a =~ \"b\" }");
  ASSERT_TRUE(m);
  // A matcher runs from the first byte of its name to just past the closing quote, here offsets 3
  // to 11, without the blanks next to the braces.
  EXPECT_EQ((*m)->matchers.at(0).span, (PromSpan{{1, 4, 3}, {1, 12, 11}}));
  auto num = parse_promql("1.5e2");
  ASSERT_TRUE(num);
  // The node holds the decoded value as well as the spelling that dump() prints.
  EXPECT_EQ((*num)->number_value, 150.0);
}

// ------------------------------------------------------- document and entry

struct Outcome {
  bool ok = false;
  std::string bytes;  // the document, or the message
};

// Runs the C entry and checks the result record on every call.
Outcome run(const char* text, std::int32_t length) {
  // Pointer and length are passed on unchanged, so a test can hand over a null pointer, a negative
  // length or one that doesn't match the string.
  const ParseResult r = quivel_parse_promql(text, length);
  Outcome out;
  // Joined by OR, the three fields are zero together exactly when each of them is.
  EXPECT_EQ(r.reserved0 | r.reserved1 | r.reserved2, 0u);
  if (r.status == QUIVEL_PARSE_OK) {
    EXPECT_NE(r.payload, nullptr);
    EXPECT_GT(r.payload_len, 0);
    EXPECT_EQ(r.message, nullptr);
    out.ok = true;
    // The bytes are copied here because the buffers are released before this function returns.
    out.bytes.assign(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
  } else {
    EXPECT_EQ(r.status, static_cast<std::uint32_t>(QUIVEL_PARSE_ERROR));
    EXPECT_EQ(r.payload, nullptr);
    EXPECT_EQ(r.payload_len, 0);
    EXPECT_NE(r.message, nullptr);
    // EXPECT_NE records a failure but carries on, so the pointer needs its own check before it is
    // read.
    if (r.message) {
      // Equal lengths show that the message is terminated right at its stated length and has no
      // NUL inside.
      EXPECT_EQ(std::strlen(r.message), static_cast<std::size_t>(r.message_len));
      out.bytes.assign(r.message, static_cast<std::size_t>(r.message_len));
    }
  }
  // Both buffers are handed back on either path, whichever of them the status says is in use.
  quivel_free_buffer(r.payload);
  quivel_free_buffer(r.message);
  return out;
}

// The length alone bounds the text; a view need not end in a NUL.
Outcome run(std::string_view text) { return run(text.data(), static_cast<std::int32_t>(text.size())); }

// The document as text, or "error: " + the message.
std::string document(std::string_view text, bool spans = false) {
  Outcome out = run(text);
  if (!out.ok) return "error: " + out.bytes;
  // A value stored in a wider form than it needs fails the test even if its text is right.
  // ADD_FAILURE does not return, so the caller's comparison still runs.
  if (auto wide = testing::non_minimal_encoding(out.bytes)) ADD_FAILURE() << text << ": " << *wide;
  return testing::msgpack_text(out.bytes, spans);
}

// Takes line, column and offset of the start, then of the end, and gives the form in which spans
// appear in a document's text.
std::string span_text(int l1, int c1, int o1, int l2, int c2, int o2) {
  auto pos = [](int l, int c, int o) {
    return "{line: " + std::to_string(l) + ", column: " + std::to_string(c) + ", offset: " + std::to_string(o) + "}";
  };
  return "{start: " + pos(l1, c1, o1) + ", end: " + pos(l2, c2, o2) + "}";
}

TEST(PromDocumentTest, RateOfARangeIsTheExactDocument) {
  // Built from the inside out. In rate(x[5m]) the selector is byte 5, the range runs from 5 to the
  // bracket at 9, and the call from 0 to the parenthesis at 10; each end is one past these.
  const std::string x = "{kind: {variant: \"VectorSelector\", metric: \"x\", matchers: [], offset: nil}, span: " +
                        span_text(1, 6, 5, 1, 7, 6) + "}";
  const std::string range = "{kind: {variant: \"MatrixSelector\", selector: " + x +
                            ", range: {raw: \"5m\", milliseconds: 300000}, offset: nil}, span: " +
                            span_text(1, 6, 5, 1, 11, 10) + "}";
  const std::string expected = "{kind: {variant: \"FunctionCall\", name: \"rate\", args: [" + range + "]}, span: " +
                               span_text(1, 1, 0, 1, 12, 11) + "}";
  EXPECT_EQ(document("rate(x[5m])", true), expected);
}

TEST(PromDocumentTest, UpAndMinusOne) {
  EXPECT_EQ(document("up", true),
            "{kind: {variant: \"VectorSelector\", metric: \"up\", matchers: [], offset: nil}, span: " +
                span_text(1, 1, 0, 1, 3, 2) + "}");
  // A leading minus is an operator over the literal 1, not part of the number. The value is
  // written as a string, just as it was spelled.
  EXPECT_EQ(document("-1", true), "{kind: {variant: \"UnaryOp\", op: \"Minus\", expr: {kind: {variant: "
                                  "\"NumberLiteral\", value: \"1\"}, span: " +
                                      span_text(1, 2, 1, 1, 3, 2) + "}}, span: " + span_text(1, 1, 0, 1, 3, 2) + "}");
}

// Most rows are compared without spans to keep them readable; the last check turns spans on to
// show that a matcher carries one too.
TEST(PromDocumentTest, Records) {
  struct Case {
    const char* text;
    const char* document;
  };
  // Absence and emptiness stay distinct: without a clause grouping is nil, with by () it is an
  // empty array, and a missing metric is nil. An offset's sign reaches the number, so -5m has
  // -300000 milliseconds, while +1h keeps its plus in raw only. In a binary record left comes
  // before op and right.
  const Case cases[] = {
      {"sum(x)",
       "{kind: {variant: \"Aggregate\", op: \"sum\", expr: {kind: {variant: \"VectorSelector\", metric: \"x\", "
       "matchers: [], offset: nil}}, grouping: nil, without: false}}"},
      {"sum by () (x)",
       "{kind: {variant: \"Aggregate\", op: \"sum\", expr: {kind: {variant: \"VectorSelector\", metric: \"x\", "
       "matchers: [], offset: nil}}, grouping: [], without: false}}"},
      {"count without (a) (x)",
       "{kind: {variant: \"Aggregate\", op: \"count\", expr: {kind: {variant: \"VectorSelector\", metric: \"x\", "
       "matchers: [], offset: nil}}, grouping: [\"a\"], without: true}}"},
      {"x offset -5m",
       "{kind: {variant: \"VectorSelector\", metric: \"x\", matchers: [], offset: {raw: \"-5m\", milliseconds: "
       "-300000}}}"},
      {"x[5m]",
       "{kind: {variant: \"MatrixSelector\", selector: {kind: {variant: \"VectorSelector\", metric: \"x\", matchers: "
       "[], offset: nil}}, range: {raw: \"5m\", milliseconds: 300000}, offset: nil}}"},
      {"x[1m] offset +1h",
       "{kind: {variant: \"MatrixSelector\", selector: {kind: {variant: \"VectorSelector\", metric: \"x\", matchers: "
       "[], offset: nil}}, range: {raw: \"1m\", milliseconds: 60000}, offset: {raw: \"+1h\", milliseconds: "
       "3600000}}}"},
      {"{a=~\"b.*\", c!=\"\", d!~'e', f=\"g\"}",
       "{kind: {variant: \"VectorSelector\", metric: nil, matchers: [{name: \"a\", op: \"Regex\", value: \"b.*\"}, "
       "{name: \"c\", op: \"NotEqual\", value: \"\"}, {name: \"d\", op: \"NotRegex\", value: \"e\"}, {name: \"f\", "
       "op: \"Equal\", value: \"g\"}], offset: nil}}"},
      {"1e3", "{kind: {variant: \"NumberLiteral\", value: \"1e3\"}}"},
      {"''", "{kind: {variant: \"StringLiteral\", value: \"\"}}"},
      {"f()", "{kind: {variant: \"FunctionCall\", name: \"f\", args: []}}"},
      {"(+.5)", "{kind: {variant: \"Paren\", expr: {kind: {variant: \"UnaryOp\", op: \"Plus\", expr: {kind: {variant: "
                "\"NumberLiteral\", value: \".5\"}}}}}}"},
      {"1 - 2 / 3",
       "{kind: {variant: \"BinaryOp\", left: {kind: {variant: \"NumberLiteral\", value: \"1\"}}, op: \"Sub\", right: "
       "{kind: {variant: \"BinaryOp\", left: {kind: {variant: \"NumberLiteral\", value: \"2\"}}, op: \"Div\", right: "
       "{kind: {variant: \"NumberLiteral\", value: \"3\"}}}}}}"},
      {"1 * 2 % 3 ^ 4 + 5",
       "{kind: {variant: \"BinaryOp\", left: {kind: {variant: \"BinaryOp\", left: {kind: {variant: \"BinaryOp\", "
       "left: {kind: {variant: \"NumberLiteral\", value: \"1\"}}, op: \"Mul\", right: {kind: {variant: "
       "\"NumberLiteral\", value: \"2\"}}}}, op: \"Mod\", right: {kind: {variant: \"BinaryOp\", left: {kind: {variant: "
       "\"NumberLiteral\", value: \"3\"}}, op: \"Pow\", right: {kind: {variant: \"NumberLiteral\", value: \"4\"}}}}}}, "
       "op: \"Add\", right: {kind: {variant: \"NumberLiteral\", value: \"5\"}}}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(document(c.text), c.document) << c.text;
  // In x{a="b"} the matcher covers offsets 2 to 7, inside the braces, and the selector ends at 8.
  EXPECT_EQ(document("x{a=\"b\"}", true),
            "{kind: {variant: \"VectorSelector\", metric: \"x\", matchers: [{name: \"a\", op: \"Equal\", value: \"b\", "
            "span: " +
                span_text(1, 3, 2, 1, 8, 7) + "}], offset: nil}, span: " + span_text(1, 1, 0, 1, 9, 8) + "}");
}

TEST(PromEntryTest, ParseErrorsComeBackUnchanged) {
  EXPECT_EQ(document(""),
            "error: PromQL parse error at line 1, col 1, offset 0 near '<eof>': no expression found in input");
  EXPECT_EQ(document("a ; b"), "error: PromQL parse error at line 1, col 3, offset 2 near ';': unexpected character");
}

TEST(PromEntryTest, InputRules) {
  const std::string upper = "upper";
  // The two bytes are followed by more letters, not a NUL, so the result is up only if the entry
  // stops at the given length.
  EXPECT_EQ(document(std::string_view(upper).substr(0, 2)),
            "{kind: {variant: \"VectorSelector\", metric: \"up\", matchers: [], offset: nil}}");
  // Length 0 is the empty text, never "up to the first NUL".
  Outcome zero = run(upper.c_str(), 0);
  EXPECT_FALSE(zero.ok);
  EXPECT_EQ(zero.bytes, "PromQL parse error at line 1, col 1, offset 0 near '<eof>': no expression found in input");
  struct Case {
    const char* text;
    std::int32_t length;
    const char* message;
  };
  // The explicit length keeps the NUL and the y; the constructor without one would stop after the
  // x.
  const std::string nul("x\0y", 3);
  // The rows also fix the order of the checks. A null pointer with length -1 gets the length
  // message, so the length is checked first. The oversized row has just six bytes behind its
  // pointer, so it must be refused from the length without reading the text. Length 6 for upper
  // takes in the string's own terminator, which counts as an interior NUL.
  const Case cases[] = {
      {upper.c_str(), -1, "PromQL input length must not be negative"},
      {nullptr, -1, "PromQL input length must not be negative"},
      {upper.c_str(), 1'048'577, "PromQL input exceeds 1048576-byte limit"},
      {nullptr, 0, "PromQL input pointer must not be null"},
      {nullptr, 3, "PromQL input pointer must not be null"},
      {nul.data(), 3, "PromQL input contains an interior NUL byte"},
      {upper.c_str(), 6, "PromQL input contains an interior NUL byte"},
  };
  for (const Case& c : cases) {
    Outcome out = run(c.text, c.length);
    EXPECT_FALSE(out.ok) << c.length;
    EXPECT_EQ(out.bytes, c.message) << c.length;
  }
}

TEST(PromEntryTest, TheSizeLimitIsInclusive) {
  std::string text(1'048'576, ' ');
  // The rest of the text is blanks, so without this letter the result would be the error for an
  // empty expression.
  text[0] = 'x';
  EXPECT_EQ(document(text), "{kind: {variant: \"VectorSelector\", metric: \"x\", matchers: [], offset: nil}}");
  // One byte more, a blank that changes nothing in the expression, crosses the limit.
  text += ' ';
  EXPECT_EQ(document(text), "error: PromQL input exceeds 1048576-byte limit");
}

// The number of string values equal to `wanted` in a document of the forms
// the library writes, or -1 unless the bytes are exactly one such value.
// Counting the values still due needs no stack, however deep the nesting.
long long count_strings(std::string_view doc, std::string_view wanted) {
  std::size_t at = 0;
  // The number of values still to be read. It starts at 1 for the root; each value read lowers it,
  // and a map or array raises it by what it holds.
  std::uint64_t due = 1;
  long long found = 0;
  // Reads n bytes as one big-endian number and moves past them. It doesn't check the end itself,
  // so callers compare with the size first.
  auto take = [&](std::size_t n) -> std::uint64_t {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(doc[at + i]);
    at += n;
    return v;
  };
  while (due > 0) {
    // Values are still due but the bytes have run out, so the document is cut short.
    if (at >= doc.size()) return -1;
    const unsigned char b = static_cast<unsigned char>(doc[at++]);
    --due;
    std::uint64_t str = 0, width = 0;
    bool is_str = false;
    // These are complete in one byte: small integers, nil, false and true.
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) continue;
    // A short map has its entry count in the low four bits, and an entry is two values, key and
    // value: 0x82 adds 4. The short array below adds its count once.
    if ((b & 0xf0) == 0x80) { due += 2 * (b & 0x0f); continue; }
    if ((b & 0xf0) == 0x90) { due += b & 0x0f; continue; }
    // A short string has its length in the low five bits, so 0xa4 means four bytes. No case of the
    // switch matches it, and is_str lets it through the default.
    if ((b & 0xe0) == 0xa0) { is_str = true; str = b & 0x1f; }
    switch (b) {
      // For integers the width is the number of bytes to skip; for long strings, arrays and maps
      // it is the size of the length or count that follows.
      case 0xcc: case 0xd0: width = 1; break;
      case 0xcd: case 0xd1: width = 2; break;
      case 0xce: case 0xd2: width = 4; break;
      case 0xcf: case 0xd3: width = 8; break;
      // The three string forms have lengths of 1, 2 and 4 bytes: 0xda gives 1 << 1, which is 2.
      case 0xd9: case 0xda: case 0xdb: width = 1u << (b - 0xd9); is_str = true; break;
      case 0xdc: case 0xdd: width = b == 0xdc ? 2 : 4; break;
      case 0xde: case 0xdf: width = b == 0xde ? 2 : 4; break;
      // Floats, binary data and extension types end up here and count as a failure.
      default: if (!is_str) return -1;
    }
    if (at + width > doc.size()) return -1;
    // Bytes from 0xe0 up were handled above, so just the long arrays and maps are left, and the
    // maps begin at 0xde.
    if (b >= 0xdc) {
      const std::uint64_t n = take(width);
      due += b >= 0xde ? 2 * n : n;
    } else if (is_str) {
      // A short string has width 0 and already knows its length.
      if (width) str = take(width);
      if (at + str > doc.size()) return -1;
      if (doc.substr(at, str) == wanted) ++found;
      at += str;
    } else {
      at += width;
    }
  }
  // Bytes left over after the root value make the result -1 as well.
  return at == doc.size() ? found : -1;
}

TEST(PromEntryTest, ALongChainIsWrittenWithoutDeepRecursion) {
  // Tries the counter on a small case first: one addition and one multiplication make two.
  EXPECT_EQ(count_strings(run("1 + 2 * x").bytes, "BinaryOp"), 2);
  // Within the size limit, some 260000 nested records: a writer or a tree
  // teardown that recursed once per operator would exhaust the stack.
  std::string text = "1";
  long long operators = 0;
  // Each step adds four bytes to the first one, and the loop stops when no further step fits:
  // 262143 operators in 1048573 bytes.
  while (text.size() + 4 <= 1'048'576) {
    text += operators % 2 ? " - 1" : " + 1";
    ++operators;
  }
  Outcome out = run(text);
  // Checked first, because a message would otherwise be counted as if it were a document; the
  // output is cut to 200 bytes.
  ASSERT_TRUE(out.ok) << out.bytes.substr(0, 200);
  EXPECT_EQ(count_strings(out.bytes, "BinaryOp"), operators);
  // A chain has one more number than it has operators.
  EXPECT_EQ(count_strings(out.bytes, "NumberLiteral"), operators + 1);
  // A map of two entries opens with kind, whose value is a map of four starting with variant and
  // left. The literal is split before BinaryOp because B is a hexadecimal digit and would be read
  // as part of the \xa8 escape.
  const std::string head = "\x82\xa4kind\x84\xa7variant\xa8" "BinaryOp\xa4left";
  EXPECT_EQ(out.bytes.substr(0, head.size()), head);
}

}  // namespace
}  // namespace quivel_parser
