#include "parser/lexer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "parser/ascii.h"
#include "parser/fault.h"

namespace quivel_parser {
namespace {

constexpr std::array<const char*, kTokenKindCount> kKindNames = {
#define QUIVEL_KIND_NAME(name) #name,
    QUIVEL_TOKEN_KINDS(QUIVEL_KIND_NAME)
#undef QUIVEL_KIND_NAME
};

// Fixed-size entries so the table is built, sorted and checked at compile
// time; a lookup then touches no heap.
constexpr std::size_t kKeywordCapacity = 16;

struct KeywordEntry {
  std::array<char, kKeywordCapacity> text{};
  std::size_t size = 0;
  TokenKind kind = TokenKind::tkIdent;

  constexpr std::string_view view() const { return std::string_view(text.data(), size); }
};

// Ordered by length, then bytes, so that a lookup only searches the words of
// its own length.
constexpr bool keyword_before(const KeywordEntry& a, const KeywordEntry& b) {
  if (a.size != b.size) return a.size < b.size;
  return a.view() < b.view();
}

constexpr int kFirstKeyword = static_cast<int>(TokenKind::tkSelect);
constexpr int kLastKeyword = static_cast<int>(TokenKind::tkIf);
constexpr std::size_t kKeywordCount = kLastKeyword - kFirstKeyword + 1 + 2;

// Spellings follow the kind names, so a kind added to the list gets its word
// without a second edit here.
constexpr std::array<KeywordEntry, kKeywordCount> kKeywords = [] {
  std::array<KeywordEntry, kKeywordCount> table{};
  std::size_t n = 0;
  auto add = [&](std::string_view spelling, TokenKind kind) {
    KeywordEntry& e = table[n++];
    for (std::size_t i = 0; i < spelling.size(); ++i) e.text[i] = ascii_lower(spelling[i]);
    e.size = spelling.size();
    e.kind = kind;
  };
  for (int k = kFirstKeyword; k <= kLastKeyword; ++k) {
    const auto kind = static_cast<TokenKind>(k);
    std::string_view name = kKindNames[static_cast<std::size_t>(k)];
    name.remove_prefix(2);  // "tk"
    add(kind == TokenKind::tkFloatType ? std::string_view("float") : name, kind);
  }
  add("integer", TokenKind::tkInt);
  add("numeric", TokenKind::tkDecimal);
  std::sort(table.begin(), table.end(), keyword_before);
  return table;
}();

constexpr bool keywords_fit_and_unique() {
  for (std::size_t i = 0; i < kKeywords.size(); ++i) {
    if (kKeywords[i].size == 0 || kKeywords[i].size > kKeywordCapacity) return false;
    if (i > 0 && !keyword_before(kKeywords[i - 1], kKeywords[i])) return false;
  }
  return true;
}
static_assert(kKeywords.size() == 125);
static_assert(keywords_fit_and_unique());

constexpr std::size_t kLongestKeyword = kKeywords.back().size;

// [begin, end) of the table's words of each length.
constexpr auto kKeywordsByLength = [] {
  std::array<std::pair<std::size_t, std::size_t>, kLongestKeyword + 1> ranges{};
  for (std::size_t i = 0; i < kKeywords.size(); ++i) {
    auto& r = ranges[kKeywords[i].size];
    if (r.first == r.second) r.first = i;
    r.second = i + 1;
  }
  return ranges;
}();

enum : std::uint8_t { kWordStart = 1, kDigit = 2 };

constexpr std::array<std::uint8_t, 256> kCharClass = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[static_cast<std::size_t>(c)] = kWordStart;
  for (int c = 'A'; c <= 'Z'; ++c) classes[static_cast<std::size_t>(c)] = kWordStart;
  classes['_'] = kWordStart;
  for (int c = '0'; c <= '9'; ++c) classes[static_cast<std::size_t>(c)] = kDigit;
  return classes;
}();

inline std::uint8_t char_class(char c) { return kCharClass[static_cast<unsigned char>(c)]; }
inline bool is_digit(char c) { return char_class(c) == kDigit; }
inline bool is_word_char(char c) { return char_class(c) != 0; }

}  // namespace

const char* token_kind_name(TokenKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= kKindNames.size()) internal_fault("token kind out of range: " + std::to_string(index));
  return kKindNames[index];
}

std::optional<TokenKind> keyword_kind(std::string_view word) {
  if (word.size() > kLongestKeyword) return std::nullopt;
  const auto [begin, end] = kKeywordsByLength[word.size()];
  if (begin == end) return std::nullopt;
  char lower[kLongestKeyword];
  for (std::size_t i = 0; i < word.size(); ++i) lower[i] = ascii_lower(word[i]);
  std::size_t lo = begin;
  std::size_t hi = end;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int cmp = std::memcmp(kKeywords[mid].text.data(), lower, word.size());
    if (cmp == 0) return kKeywords[mid].kind;
    if (cmp < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

char Lexer::advance() {
  if (at_end()) return '\0';
  last_line_ = line_;
  last_column_ = column_;
  const char c = input_[pos_++];
  if (c == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  return c;
}

void Lexer::advance_run(std::size_t count) {
  last_line_ = line_;
  last_column_ = column_ + static_cast<std::int64_t>(count) - 1;
  column_ += static_cast<std::int64_t>(count);
  pos_ += count;
}

Token Lexer::make_token(TokenKind kind, std::string text, Location start) const {
  return Token{kind, std::move(text), Span{start, Location{last_line_, last_column_}}, Unterminated::None, {}};
}

bool Lexer::skip_whitespace(Location& comment_start) {
  while (!at_end()) {
    switch (input_[pos_]) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        advance();
        break;
      case '-': {
        if (peek(1) != '-') return true;
        // The line feed itself is left to the blank case above.
        const void* feed = std::memchr(input_.data() + pos_, '\n', input_.size() - pos_);
        const std::size_t stop =
            feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - input_.data()) : input_.size();
        advance_run(stop - pos_);
        break;
      }
      case '/': {
        if (peek(1) != '*') return true;
        const Location start = here();
        advance_run(2);
        for (;;) {
          if (at_end()) {
            comment_start = start;
            return false;
          }
          if (advance() == '*' && peek() == '/') {
            advance();
            break;
          }
        }
        break;
      }
      default:
        return true;
    }
  }
  return true;
}

Token Lexer::read_quoted(char quote, TokenKind kind, Location start) {
  advance();
  std::string text;
  // Bytes are copied a run at a time; only a doubled quote breaks a run.
  std::size_t run = pos_;
  for (;;) {
    if (at_end()) {
      text.append(input_.substr(run));
      Token token = make_token(kind, std::move(text), start);
      token.problem = quote == '\'' ? Unterminated::String : Unterminated::QuotedIdentifier;
      token.problem_start = start;
      return token;
    }
    if (advance() != quote) continue;
    text.append(input_.substr(run, pos_ - 1 - run));
    if (peek() != quote) break;
    advance();
    text.push_back(quote);
    run = pos_;
  }
  return make_token(kind, std::move(text), start);
}

Token Lexer::read_number(Location start) {
  const std::size_t begin = pos_;
  std::size_t end = pos_;
  while (end < input_.size() && is_digit(input_[end])) ++end;
  TokenKind kind = TokenKind::tkInteger;
  if (end + 1 < input_.size() && input_[end] == '.' && is_digit(input_[end + 1])) {
    end += 2;
    while (end < input_.size() && is_digit(input_[end])) ++end;
    kind = TokenKind::tkFloat;
  }
  advance_run(end - begin);
  return make_token(kind, std::string(input_.substr(begin, end - begin)), start);
}

bool Lexer::number_runs_into_word(TokenKind number) const {
  if (number != TokenKind::tkInteger && number != TokenKind::tkFloat) return false;
  // A float already holds its point, so in 1.5.x the "." is a token of its own.
  const std::size_t at = number == TokenKind::tkInteger && peek() == '.' ? 1 : 0;
  return char_class(peek(at)) == kWordStart;
}

Token Lexer::read_ident_or_keyword(Location start) {
  const std::size_t begin = pos_;
  std::size_t end = pos_;
  while (end < input_.size() && is_word_char(input_[end])) ++end;
  const std::string_view word = input_.substr(begin, end - begin);
  advance_run(word.size());
  const std::optional<TokenKind> keyword = keyword_kind(word);
  return make_token(keyword ? *keyword : TokenKind::tkIdent, std::string(word), start);
}

Token Lexer::read_operator(Location start) {
  const std::size_t begin = pos_;
  const char first = advance();
  TokenKind kind = TokenKind::tkIdent;
  // Consumes the next byte when it is `c`.
  auto take = [this](char c) {
    if (at_end() || input_[pos_] != c) return false;
    advance();
    return true;
  };
  switch (first) {
    case '*': kind = TokenKind::tkStar; break;
    case ',': kind = TokenKind::tkComma; break;
    case '.': kind = TokenKind::tkDot; break;
    case ':': kind = TokenKind::tkColon; break;
    case ';': kind = TokenKind::tkSemicolon; break;
    case '(': kind = TokenKind::tkLParen; break;
    case ')': kind = TokenKind::tkRParen; break;
    case '[': kind = TokenKind::tkLBracket; break;
    case ']': kind = TokenKind::tkRBracket; break;
    case '=': kind = TokenKind::tkEq; break;
    case '+': kind = TokenKind::tkPlus; break;
    case '/': kind = TokenKind::tkSlash; break;
    case '%': kind = TokenKind::tkPercent; break;
    case '&': kind = TokenKind::tkBitAnd; break;
    case '^': kind = TokenKind::tkBitXor; break;
    case '~': kind = TokenKind::tkBitNot; break;
    case '?': kind = TokenKind::tkQuestion; break;
    case '<':
      kind = take('<')   ? TokenKind::tkShiftLeft
             : take('=') ? TokenKind::tkLe
             : take('>') ? TokenKind::tkNeq
                         : TokenKind::tkLt;
      break;
    case '>':
      kind = take('>') ? TokenKind::tkShiftRight : take('=') ? TokenKind::tkGe : TokenKind::tkGt;
      break;
    case '-':
      kind = !take('>') ? TokenKind::tkMinus : take('>') ? TokenKind::tkArrowText : TokenKind::tkArrow;
      break;
    case '#':
      kind = !take('>') ? TokenKind::tkIdent : take('>') ? TokenKind::tkPathArrowText : TokenKind::tkPathArrow;
      break;
    case '|':
      kind = take('|') ? TokenKind::tkPipePipe : TokenKind::tkBitOr;
      break;
    case '!':
      kind = take('=') ? TokenKind::tkNeq : TokenKind::tkIdent;
      break;
    default:
      // Any byte the grammar has no use for stands alone, as a word of one
      // byte the parser rejects with its position.
      break;
  }
  return make_token(kind, std::string(input_.substr(begin, pos_ - begin)), start);
}

Token Lexer::next_token() {
  Location comment_start;
  const bool comments_closed = skip_whitespace(comment_start);
  if (at_end()) {
    Token eof{TokenKind::tkEof, {}, Span{here(), here()}, Unterminated::None, {}};
    if (!comments_closed) {
      eof.problem = Unterminated::BlockComment;
      eof.problem_start = comment_start;
    }
    return eof;
  }
  const Location start = here();
  const char c = input_[pos_];
  switch (char_class(c)) {
    case kWordStart:
      return read_ident_or_keyword(start);
    case kDigit:
      return read_number(start);
    default:
      break;
  }
  if (c == '\'' || c == '"') return read_quoted(c, c == '\'' ? TokenKind::tkString : TokenKind::tkIdent, start);
  return read_operator(start);
}

}  // namespace quivel_parser
