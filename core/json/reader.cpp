// The parser: one pass over the bytes with an explicit stack of open
// arrays and objects, so nesting costs heap, never native stack. The values
// of open containers gather on two shared stacks and move into a vector of
// their exact size when the container closes, so each array or object
// allocates once however it grows.

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <array>
#include <cstring>
#include <memory>

#include "core/json/json.h"

namespace quivel_core::json {

namespace {

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Byte classes inside a string.
enum : std::uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHigh };

constexpr auto kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}();

constexpr auto kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

bool is_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// True when 8 bytes hold none of '"', '\\', a control or a non-ASCII byte.
bool all_plain(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return ((w & kHighs) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) == 0;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Members of a large object by key, so repeated keys are found without a
// scan per member. It holds indexes into the member vector, which may
// reallocate while the object fills.
struct KeyHash {
  using is_transparent = void;
  const Object* members;
  std::size_t operator()(std::size_t i) const { return absl::Hash<std::string_view>{}((*members)[i].key); }
  std::size_t operator()(std::string_view k) const { return absl::Hash<std::string_view>{}(k); }
};

struct KeyEq {
  using is_transparent = void;
  const Object* members;
  bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].key == (*members)[b].key; }
  bool operator()(std::size_t a, std::string_view b) const { return (*members)[a].key == b; }
  bool operator()(std::string_view a, std::size_t b) const { return a == (*members)[b].key; }
};

// Destroys a value's tree without recursing once per level: whatever
// max_depth a caller allows, dropping a partial or replaced value must not
// exhaust the stack.
void dismantle(Value& v) {
  std::vector<Value> pending;
  auto detach = [&pending](Value& from) {
    auto nested = [](const Value& e) {
      return (e.is_array() && !e.as_array().empty()) || (e.is_object() && !e.as_object().empty());
    };
    if (from.is_array()) {
      for (Value& e : from.as_array()) {
        if (nested(e)) pending.push_back(std::move(e));
      }
    } else if (from.is_object()) {
      for (Member& m : from.as_object()) {
        if (nested(m.value)) pending.push_back(std::move(m.value));
      }
    }
    from = Value();
  };
  detach(v);
  while (!pending.empty()) {
    Value e = std::move(pending.back());
    pending.pop_back();
    detach(e);
  }
}

using KeyIndex = absl::flat_hash_set<std::size_t, KeyHash, KeyEq>;

// Below this many members a linear scan finds a repeated key faster than
// building an index.
constexpr std::size_t kIndexedObjectSize = 16;

}  // namespace

class Reader {
 public:
  Reader(std::string_view text, const ParseOptions& options)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        max_depth_(options.max_depth),
        keep_all_(options.duplicates == ParseOptions::Duplicates::KeepAll) {}

  Result<Value> run() {
    if (!document()) {
      dismantle(root_);
      for (Value& v : values_) dismantle(v);
      for (Member& m : members_) dismantle(m.value);
      return std::unexpected(error());
    }
    return std::move(root_);
  }

 private:
  // An open array or object. Its elements or members so far are the tail
  // of values_ or members_ from `start`; on closing they move into one
  // vector of exactly their size.
  struct Frame {
    bool object;
    std::size_t start;
    std::size_t pending = 0;  // the member whose value is being read
    std::unique_ptr<KeyIndex> index;
  };

  // A failure is recorded as its offending byte, or as the end of the
  // input; line and column are counted only when an error is returned.
  bool fail_at(const char* message, std::size_t offending) {
    message_ = message;
    offending_ = offending;
    return false;
  }
  bool fail_eof(const char* message) {
    message_ = message;
    offending_ = n_;
    return false;
  }

  Error error() const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < offending_; ++k) {
      if (p_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    // A column counts the offending byte itself; at the end of the input
    // there is none, so it is the length of the last line.
    std::size_t column = offending_ - line_start + (offending_ < n_ ? 1 : 0);
    return Error{message_, line, column, true};
  }

  void skip_whitespace() {
    while (i_ < n_ && is_whitespace(p_[i_])) ++i_;
  }

  // Where a finished value goes: the document, the open array, or the
  // member of the open object whose key was just read.
  Value& slot() {
    if (frames_.empty()) return root_;
    Frame& f = frames_.back();
    if (f.object) return members_[f.pending].value;
    return values_.emplace_back();
  }

  bool document();
  bool open_container(bool& closed);
  void close_container();
  bool next_in_container(bool& done);
  bool member();
  void add_member(std::string&& key);
  bool string(std::string& out);
  bool escape(std::string& out);
  bool hex4(std::uint32_t& v);
  bool word(std::string_view w);
  bool number(Value& out);

  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t max_depth_;
  bool keep_all_;
  Value root_;
  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<Member> members_;
  const char* message_ = nullptr;
  std::size_t offending_ = 0;
};

bool Reader::document() {
  for (;;) {
    skip_whitespace();
    if (i_ == n_) return fail_eof(kEofValue);
    switch (p_[i_]) {
      case '[':
      case '{': {
        bool closed = false;
        if (!open_container(closed)) return false;
        if (!closed) continue;
        break;
      }
      case '"': {
        ++i_;
        std::string s;
        if (!string(s)) return false;
        slot().v_ = std::move(s);
        break;
      }
      case 't':
        if (!word("true")) return false;
        slot().v_ = true;
        break;
      case 'f':
        if (!word("false")) return false;
        slot().v_ = false;
        break;
      case 'n':
        if (!word("null")) return false;
        slot();  // a slot starts out null
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!number(slot())) return false;
        break;
      default:
        return fail_at(kExpectedValue, i_);
    }
    bool done = false;
    if (!next_in_container(done)) return false;
    if (done) return true;
  }
}

// At '[' or '{'. Either the container is empty and `closed` at once, or
// its first value (after the first key) is to be read next.
bool Reader::open_container(bool& closed) {
  const bool object = p_[i_] == '{';
  if (frames_.size() >= max_depth_) return fail_at(kRecursionLimit, i_);
  ++i_;
  frames_.push_back(Frame{object, object ? members_.size() : values_.size(), 0, nullptr});
  skip_whitespace();
  if (i_ == n_) return fail_eof(object ? kEofObject : kEofList);
  if (p_[i_] == (object ? '}' : ']')) {
    ++i_;
    close_container();
    closed = true;
    return true;
  }
  if (!object) return true;
  if (p_[i_] != '"') return fail_at(kKeyMustBeString, i_);
  return member();
}

void Reader::close_container() {
  Frame& f = frames_.back();
  if (f.object) {
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(f.start);
    Object members(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
    members_.erase(first, members_.end());
    frames_.pop_back();
    slot().v_ = std::move(members);
  } else {
    auto first = values_.begin() + static_cast<std::ptrdiff_t>(f.start);
    Array elements(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    frames_.pop_back();
    slot().v_ = std::move(elements);
  }
}

// After a complete value: closes every container that ends here, then
// either stands before the next value or reports the document `done`.
bool Reader::next_in_container(bool& done) {
  for (;;) {
    skip_whitespace();
    if (frames_.empty()) {
      if (i_ != n_) return fail_at(kTrailingCharacters, i_);
      done = true;
      return true;
    }
    const bool object = frames_.back().object;
    const char close = object ? '}' : ']';
    if (i_ == n_) return fail_eof(object ? kEofObject : kEofList);
    unsigned char c = p_[i_];
    if (c == close) {
      ++i_;
      close_container();
      continue;
    }
    if (c != ',') return fail_at(object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd, i_);
    ++i_;
    skip_whitespace();
    if (i_ == n_) return fail_eof(object ? kEofObject : kEofValue);
    if (p_[i_] == close) return fail_at(kTrailingComma, i_);
    if (!object) return true;
    if (p_[i_] != '"') return fail_at(kKeyMustBeString, i_);
    return member();
  }
}

// At the opening quote of a key: reads the key and its colon, and makes
// its member the one whose value is read next.
bool Reader::member() {
  ++i_;
  std::string key;
  if (!string(key)) return false;
  skip_whitespace();
  if (i_ == n_) return fail_eof(kEofObject);
  if (p_[i_] != ':') return fail_at(kExpectedColon, i_);
  ++i_;
  add_member(std::move(key));
  return true;
}

void Reader::add_member(std::string&& key) {
  Frame& f = frames_.back();
  if (!keep_all_) {
    std::size_t existing = members_.size();
    if (f.index) {
      auto it = f.index->find(std::string_view(key));
      if (it != f.index->end()) existing = *it;
    } else {
      for (std::size_t k = f.start; k < members_.size(); ++k) {
        if (members_[k].key == key) {
          existing = k;
          break;
        }
      }
    }
    if (existing < members_.size()) {
      dismantle(members_[existing].value);
      f.pending = existing;
      return;
    }
  }
  f.pending = members_.size();
  members_.push_back(Member{std::move(key), Value()});
  if (keep_all_) return;
  if (f.index) {
    f.index->insert(f.pending);
  } else if (members_.size() - f.start >= kIndexedObjectSize) {
    f.index = std::make_unique<KeyIndex>(2 * kIndexedObjectSize, KeyHash{&members_}, KeyEq{&members_});
    for (std::size_t k = f.start; k < members_.size(); ++k) f.index->insert(k);
  }
}

// After the opening quote; leaves i_ after the closing one. Unescaped runs
// are appended whole.
bool Reader::string(std::string& out) {
  std::size_t i = i_;
  std::size_t run = i;
  for (;;) {
    while (i + 8 <= n_ && all_plain(p_ + i)) i += 8;
    while (i < n_ && kStringClass[p_[i]] == kPlain) ++i;
    if (i == n_) return fail_eof(kEofString);
    switch (kStringClass[p_[i]]) {
      case kQuote:
        out.append(reinterpret_cast<const char*>(p_ + run), i - run);
        i_ = i + 1;
        return true;
      case kBackslash:
        out.append(reinterpret_cast<const char*>(p_ + run), i - run);
        i_ = i + 1;
        if (!escape(out)) return false;
        i = run = i_;
        break;
      case kControl:
        return fail_at(kControlCharacter, i);
      default: {
        // A UTF-8 sequence: the lead byte fixes the length and the range
        // of the second byte, which rules out overlong forms, surrogates
        // and code points past U+10FFFF.
        unsigned char c = p_[i];
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
          len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
          len = 3;
          if (c == 0xE0) lo = 0xA0;
          if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
          len = 4;
          if (c == 0xF0) lo = 0x90;
          if (c == 0xF4) hi = 0x8F;
        } else {
          return fail_at(kInvalidCodePoint, i);
        }
        for (std::size_t k = 1; k < len; ++k) {
          if (i + k == n_) return fail_eof(kEofString);
          unsigned char b = p_[i + k];
          if (b < lo || b > hi) return fail_at(kInvalidCodePoint, i);
          lo = 0x80, hi = 0xBF;
        }
        i += len;
        break;
      }
    }
  }
}

// After a backslash.
bool Reader::escape(std::string& out) {
  if (i_ == n_) return fail_eof(kEofString);
  char c = static_cast<char>(p_[i_++]);
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_at(kInvalidEscape, i_ - 1);
  }
  std::uint32_t cp;
  if (!hex4(cp)) return false;
  // Errors of a surrogate escape point at the last hex digit read, or at
  // the character that should have begun the second escape.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(kLoneSurrogate, i_ - 1);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (i_ == n_) return fail_eof(kEofString);
    if (p_[i_] != '\\') return fail_at(kEndOfHexEscape, i_);
    ++i_;
    if (i_ == n_) return fail_eof(kEofString);
    if (p_[i_] != 'u') return fail_at(kEndOfHexEscape, i_);
    ++i_;
    std::uint32_t low;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_at(kLoneSurrogate, i_ - 1);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(cp, out);
  return true;
}

bool Reader::hex4(std::uint32_t& v) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ == n_) return fail_eof(kEofString);
    int h = kHexValue[p_[i_]];
    if (h < 0) return fail_at(kInvalidEscape, i_);
    v = v * 16 + static_cast<std::uint32_t>(h);
    ++i_;
  }
  return true;
}

// At the first letter of true, false or null, which has matched.
bool Reader::word(std::string_view w) {
  for (std::size_t k = 1; k < w.size(); ++k) {
    std::size_t j = i_ + k;
    if (j == n_) return fail_eof(kExpectedIdent);
    if (p_[j] != static_cast<unsigned char>(w[k])) return fail_at(kExpectedIdent, j);
  }
  i_ += w.size();
  return true;
}

// At '-' or a digit; the text is kept exactly as written.
bool Reader::number(Value& out) {
  const std::size_t start = i_;
  std::size_t i = i_;
  auto digits = [&] {
    while (i < n_ && is_digit(p_[i])) ++i;
  };
  // One digit must come next; its absence is an invalid number wherever it is noticed.
  auto need_digit = [&] {
    if (i == n_) return fail_eof(kInvalidNumber);
    if (!is_digit(p_[i])) return fail_at(kInvalidNumber, i);
    return true;
  };
  if (p_[i] == '-') ++i;
  if (!need_digit()) return false;
  if (p_[i] == '0') {
    ++i;
    if (i < n_ && is_digit(p_[i])) return fail_at(kInvalidNumber, i);
  } else {
    digits();
  }
  if (i < n_ && p_[i] == '.') {
    ++i;
    if (!need_digit()) return false;
    digits();
  }
  if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
    ++i;
    if (i < n_ && (p_[i] == '+' || p_[i] == '-')) ++i;
    if (!need_digit()) return false;
    digits();
  }
  out.v_ = Number{std::string(reinterpret_cast<const char*>(p_ + start), i - start)};
  i_ = i;
  return true;
}

Result<Value> parse(std::string_view text, const ParseOptions& options) { return Reader(text, options).run(); }

}  // namespace quivel_core::json
