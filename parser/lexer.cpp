#include "parser/lexer.h"

#include <algorithm>
#include <array>
#include <bit>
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

// A word lowered and zero-padded to an entry's size, as two machine words:
// a lookup hashes and compares these rather than bytes.
using KeywordKey = std::array<std::uint64_t, 2>;
static_assert(sizeof(KeywordKey) == kKeywordCapacity);

constexpr KeywordKey key_of(const std::array<char, kKeywordCapacity>& text) { return std::bit_cast<KeywordKey>(text); }

// Open addressing over four times as many slots as keywords, so that a
// word that is no keyword, the usual case, meets a free slot within a
// probe or two.
constexpr int kSlotBits = 9;
constexpr std::size_t kSlotCount = std::size_t{1} << kSlotBits;
static_assert(kSlotCount >= 4 * kKeywords.size() && kKeywords.size() < 255);

constexpr std::size_t keyword_slot(const KeywordKey& key) {
  const std::uint64_t mixed = (key[0] ^ (key[1] * 0x9e3779b97f4a7c15u)) * 0xff51afd7ed558ccdu;
  return static_cast<std::size_t>(mixed >> (64 - kSlotBits));
}

// 1 + the index of the slot's keyword in kKeywords; 0 for a free slot.
constexpr std::array<std::uint8_t, kSlotCount> kKeywordSlots = [] {
  std::array<std::uint8_t, kSlotCount> slots{};
  for (std::size_t i = 0; i < kKeywords.size(); ++i) {
    std::size_t slot = keyword_slot(key_of(kKeywords[i].text));
    while (slots[slot] != 0) slot = (slot + 1) % kSlotCount;
    slots[slot] = static_cast<std::uint8_t>(i + 1);
  }
  return slots;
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

// The keyword of a word of `size` bytes, 1 to kLongestKeyword, given as
// its key.
std::optional<TokenKind> keyword_of(const KeywordKey& key, std::size_t size) {
  for (std::size_t slot = keyword_slot(key);; slot = (slot + 1) % kSlotCount) {
    const std::uint8_t entry = kKeywordSlots[slot];
    if (entry == 0) return std::nullopt;
    const KeywordEntry& keyword = kKeywords[entry - 1];
    // The size too, since a word may hold a NUL that the padding hides.
    if (key_of(keyword.text) == key && keyword.size == size) return keyword.kind;
  }
}

// Into the storage the text already has, which assign() would reach only
// by the general path of replace().
void set_text(Token& token, std::string_view text) {
  token.text.clear();
  token.text.append(text.data(), text.size());
}

}  // namespace

const char* token_kind_name(TokenKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= kKindNames.size()) internal_fault("token kind out of range: " + std::to_string(index));
  return kKindNames[index];
}

std::optional<TokenKind> keyword_kind(std::string_view word) {
  if (word.empty() || word.size() > kLongestKeyword) return std::nullopt;
  std::array<char, kKeywordCapacity> lower{};
  for (std::size_t i = 0; i < word.size(); ++i) lower[i] = ascii_lower(word[i]);
  return keyword_of(key_of(lower), word.size());
}

inline char Lexer::advance() {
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

inline void Lexer::advance_run(std::size_t count) {
  last_line_ = line_;
  last_column_ = column_ + static_cast<std::int64_t>(count) - 1;
  column_ += static_cast<std::int64_t>(count);
  pos_ += count;
}

inline void Lexer::finish_token(Token& token, TokenKind kind, Location start) const {
  token.kind = kind;
  token.span = Span{start, Location{last_line_, last_column_}};
  token.problem = Unterminated::None;
  token.problem_start = Location{};
}

void Lexer::skip_line_comment() {
  // The line feed itself is left to skip_whitespace's blank case.
  const void* feed = std::memchr(input_.data() + pos_, '\n', input_.size() - pos_);
  const std::size_t stop =
      feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - input_.data()) : input_.size();
  advance_run(stop - pos_);
}

bool Lexer::skip_block_comment(Location& comment_start) {
  const Location start = here();
  advance_run(2);
  for (;;) {
    if (at_end()) {
      comment_start = start;
      return false;
    }
    if (advance() == '*' && peek() == '/') {
      advance();
      return true;
    }
  }
}

inline bool Lexer::skip_whitespace(Location& comment_start) {
  while (!at_end()) {
    switch (input_[pos_]) {
      case ' ':
      case '\t':
      case '\r':
        advance_run(1);
        break;
      case '\n':
        advance();
        break;
      case '-':
        if (peek(1) != '-') return true;
        skip_line_comment();
        break;
      case '/':
        if (peek(1) != '*') return true;
        if (!skip_block_comment(comment_start)) return false;
        break;
      default:
        return true;
    }
  }
  return true;
}

void Lexer::read_quoted(Token& token, char quote, TokenKind kind, Location start) {
  advance();
  std::string& text = token.text;
  text.clear();
  // Bytes are copied a run at a time; only a doubled quote breaks a run.
  std::size_t run = pos_;
  for (;;) {
    if (at_end()) {
      text.append(input_.substr(run));
      finish_token(token, kind, start);
      token.problem = quote == '\'' ? Unterminated::String : Unterminated::QuotedIdentifier;
      token.problem_start = start;
      return;
    }
    if (advance() != quote) continue;
    text.append(input_.substr(run, pos_ - 1 - run));
    if (peek() != quote) break;
    advance();
    text.push_back(quote);
    run = pos_;
  }
  finish_token(token, kind, start);
}

void Lexer::read_number(Token& token, Location start) {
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
  set_text(token, input_.substr(begin, end - begin));
  finish_token(token, kind, start);
}

bool Lexer::number_runs_into_word(TokenKind number) const {
  if (number != TokenKind::tkInteger && number != TokenKind::tkFloat) return false;
  // A float already holds its point, so in 1.5.x the "." is a token of its own.
  const std::size_t at = number == TokenKind::tkInteger && peek() == '.' ? 1 : 0;
  return char_class(peek(at)) == kWordStart;
}

void Lexer::read_ident_or_keyword(Token& token, Location start) {
  const char* text = input_.data();
  const std::size_t size = input_.size();
  const std::size_t begin = pos_;
  std::size_t end = begin;
  while (end < size && is_word_char(text[end])) ++end;
  const std::string_view word(text + begin, end - begin);
  advance_run(word.size());
  std::optional<TokenKind> keyword;
  if (word.size() <= kLongestKeyword) {
    std::array<char, kKeywordCapacity> lower{};
    for (std::size_t i = 0; i < word.size(); ++i) lower[i] = ascii_lower(word[i]);
    keyword = keyword_of(key_of(lower), word.size());
  }
  set_text(token, word);
  finish_token(token, keyword ? *keyword : TokenKind::tkIdent, start);
}

void Lexer::read_operator(Token& token, Location start) {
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
  set_text(token, input_.substr(begin, pos_ - begin));
  finish_token(token, kind, start);
}

Token Lexer::next_token() {
  Token token;
  next_token(token);
  return token;
}

void Lexer::next_token(Token& token) {
  Location comment_start;
  const bool comments_closed = skip_whitespace(comment_start);
  if (at_end()) {
    token.kind = TokenKind::tkEof;
    token.text.clear();
    token.span = Span{here(), here()};
    token.problem = Unterminated::None;
    token.problem_start = Location{};
    if (!comments_closed) {
      token.problem = Unterminated::BlockComment;
      token.problem_start = comment_start;
    }
    return;
  }
  const Location start = here();
  const char c = input_[pos_];
  switch (char_class(c)) {
    case kWordStart:
      return read_ident_or_keyword(token, start);
    case kDigit:
      return read_number(token, start);
    default:
      break;
  }
  if (c == '\'' || c == '"') return read_quoted(token, c, c == '\'' ? TokenKind::tkString : TokenKind::tkIdent, start);
  read_operator(token, start);
}

}  // namespace quivel_parser
