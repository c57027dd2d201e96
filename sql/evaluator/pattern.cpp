#include "sql/evaluator/pattern.h"

#include <re2/re2.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/unicode.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/string/regex.h"

namespace quivel_sql::evaluator::pattern {

namespace {

using V = SqlValue;
namespace unicode = quivel_core::unicode;

// Which translation a compiled pattern came from; part of its cache key.
enum class Dialect : char { Like = 'L', ILike = 'I', Glob = 'G', SimilarTo = 'S' };

// One character of a pattern, as bytes and as a scalar value.
struct Unit {
  std::string_view bytes;
  std::optional<char32_t> code_point;  // none for an invalid byte
};

Unit unit_at(std::string_view s, std::size_t at) {
  const auto c = unicode::decode_character(s, at);
  return {s.substr(at, c.size), c.valid ? std::optional<char32_t>(c.code_point) : std::nullopt};
}

// A character that stands for itself: ASCII punctuation and controls
// escaped, NUL spelt out, letters, digits, "_" and non-ASCII as they are.
void append_literal(std::string& out, std::string_view unit) {
  if (unit.size() == 1) {
    const auto c = static_cast<unsigned char>(unit[0]);
    if (c == 0) {
      out += "\\x00";
      return;
    }
    const bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (c < 0x80 && !word) out += '\\';
  }
  out += unit;
}

ExecutorResult<std::string> translate_like(std::string_view pattern, std::optional<char32_t> escape) {
  std::string out;
  bool escaped = false;
  for (std::size_t i = 0; i < pattern.size();) {
    const Unit u = unit_at(pattern, i);
    i += u.bytes.size();
    if (escaped) {
      append_literal(out, u.bytes);
      escaped = false;
    } else if (escape && u.code_point == escape) {
      escaped = true;
    } else if (u.bytes == "%") {
      out += ".*";
    } else if (u.bytes == "_") {
      out += '.';
    } else {
      append_literal(out, u.bytes);
    }
  }
  if (escaped) return fail(EvaluationError::UnsupportedExpression{"dangling ESCAPE character"});
  return out;
}

std::string translate_glob(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '*') {
      out += ".*";
      ++i;
    } else if (c == '?') {
      out += '.';
      ++i;
    } else if (c == '[') {
      // Up to and including the first "]", unchanged; without one the set
      // stays open and fails to compile.
      const std::size_t close = pattern.find(']', i + 1);
      const std::size_t end = close == std::string_view::npos ? pattern.size() : close + 1;
      out.append(pattern.substr(i, end - i));
      i = end;
    } else {
      const Unit u = unit_at(pattern, i);
      append_literal(out, u.bytes);
      i += u.bytes.size();
    }
  }
  return out;
}

ExecutorResult<std::string> translate_similar_to(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    const Unit u = unit_at(pattern, i);
    i += u.bytes.size();
    if (u.bytes == "\\") {
      if (i >= pattern.size()) {
        return fail(EvaluationError::UnsupportedExpression{"dangling escape in SIMILAR TO pattern"});
      }
      const Unit next = unit_at(pattern, i);
      i += next.bytes.size();
      append_literal(out, next.bytes);
    } else if (u.bytes == "%") {
      out += ".*";
    } else if (u.bytes == "_") {
      out += '.';
    } else {
      out += u.bytes;
    }
  }
  return out;
}

ExecutorResult<std::string> translate(Dialect dialect, std::string_view pattern, std::optional<char32_t> escape) {
  switch (dialect) {
    case Dialect::Like:
    case Dialect::ILike: return translate_like(pattern, escape);
    case Dialect::Glob: return translate_glob(pattern);
    case Dialect::SimilarTo: return translate_similar_to(pattern);
  }
  return translate_like(pattern, escape);
}

constexpr char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool same_text(std::string_view a, std::string_view b, bool case_insensitive) {
  if (a.size() != b.size()) return false;
  if (!case_insensitive) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Eight bytes of `s` from `at`, the first in the lowest byte.
std::uint64_t load_word(std::string_view s, std::size_t at) {
  std::uint64_t w;
  std::memcpy(&w, s.data() + at, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// The high bit set in every byte of `w` that may be zero: never clear for
// a zero byte, sometimes set for a byte above one (the borrow), so each
// hit is confirmed.
constexpr std::uint64_t zero_bytes(std::uint64_t w) { return (w - kOnes) & ~w & kHigh; }

bool is_ascii_letter(char c) { return fold_ascii(c) >= 'a' && fold_ascii(c) <= 'z'; }

// The first place at or after `from` where `piece` (two bytes or more)
// stands in `s`. Eight places are tried at once by their first and last
// bytes; without case, a letter's case bit is set on both sides first, which
// lets a few non-letters through to the comparison that confirms a place.
std::size_t find_long_piece(std::string_view s, std::string_view piece, std::size_t from, bool case_insensitive) {
  const std::size_t m = piece.size();
  const auto mask_of = [&](char c) -> std::uint8_t { return case_insensitive && is_ascii_letter(c) ? 0x20 : 0; };
  const std::uint8_t first_mask = mask_of(piece.front());
  const std::uint8_t last_mask = mask_of(piece.back());
  const std::uint64_t first = kOnes * (static_cast<std::uint8_t>(piece.front()) | first_mask);
  const std::uint64_t last = kOnes * (static_cast<std::uint8_t>(piece.back()) | last_mask);
  const std::uint64_t first_bits = kOnes * first_mask;
  const std::uint64_t last_bits = kOnes * last_mask;
  std::size_t at = from;
  for (; at + m - 1 + 8 <= s.size(); at += 8) {
    const std::uint64_t heads = (load_word(s, at) | first_bits) ^ first;
    const std::uint64_t tails = (load_word(s, at + m - 1) | last_bits) ^ last;
    for (std::uint64_t hits = zero_bytes(heads | tails); hits != 0; hits &= hits - 1) {
      const std::size_t place = at + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
      if (same_text(s.substr(place, m), piece, case_insensitive)) return place;
    }
  }
  for (; at + m <= s.size(); ++at) {
    if (same_text(s.substr(at, m), piece, case_insensitive)) return at;
  }
  return std::string_view::npos;
}

std::size_t find_text(std::string_view s, std::string_view piece, std::size_t from, bool case_insensitive) {
  if (piece.empty()) return from <= s.size() ? from : std::string_view::npos;
  if (from > s.size() || piece.size() > s.size() - from) return std::string_view::npos;
  if (piece.size() == 1 && !case_insensitive) return s.find(piece[0], from);
  if (piece.size() == 1) {
    const char c = fold_ascii(piece[0]);
    for (std::size_t at = from; at < s.size(); ++at) {
      if (fold_ascii(s[at]) == c) return at;
    }
    return std::string_view::npos;
  }
  return find_long_piece(s, piece, from, case_insensitive);
}

// Whether `s` is all ASCII without a line feed, tested eight bytes at a
// time: a byte of the word is a line feed when the word XOR line feeds has
// a zero byte there.
bool ascii_single_line(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t w = load_word(s, i);
    if (((w & kHigh) | zero_bytes(w ^ (kOnes * '\n'))) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '\n' || static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// A LIKE or ILIKE pattern of literals and "%" only (and, for ILIKE, ASCII
// only, so that only ASCII letters fold), split at its "%"s: the text
// before the first, the text after the last, and the pieces between.
struct WildcardPattern {
  bool usable = false;
  bool has_wildcard = false;
  std::string_view head;
  std::string_view tail;
  std::vector<std::string_view> pieces;  // none empty
};

// The split of `pattern`, kept for the last pattern seen on this thread:
// a statement matches every row against the same one.
const WildcardPattern& wildcard_pattern(std::string_view pattern, bool case_insensitive) {
  thread_local std::string text;
  thread_local bool folded = false;
  thread_local bool known = false;
  thread_local WildcardPattern split;
  if (known && folded == case_insensitive && text == pattern) return split;
  text.assign(pattern);
  folded = case_insensitive;
  known = true;
  split = WildcardPattern{};
  const std::string_view kept = text;
  for (const char c : kept) {
    if (c == '_' || (case_insensitive && static_cast<unsigned char>(c) >= 0x80)) return split;
  }
  split.usable = true;
  const std::size_t first = kept.find('%');
  if (first == std::string_view::npos) {
    split.head = kept;
    return split;
  }
  split.has_wildcard = true;
  const std::size_t last = kept.rfind('%');
  split.head = kept.substr(0, first);
  split.tail = kept.substr(last + 1);
  std::string_view rest = last > first ? kept.substr(first + 1, last - first - 1) : std::string_view();
  while (!rest.empty()) {
    const std::size_t end = rest.find('%');
    const std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!piece.empty()) split.pieces.push_back(piece);
  }
  return split;
}

// LIKE and ILIKE of a usable pattern without ESCAPE over an ASCII subject
// without line feeds: there the anchored expression matches exactly when
// the pieces between the "%"s stand in the subject in order, the first at
// its start and the last at its end, which is found without compiling.
// Anything else is left to the expression.
std::optional<bool> match_wildcards(std::string_view subject, std::string_view pattern, bool case_insensitive) {
  if (!ascii_single_line(subject)) return std::nullopt;
  const WildcardPattern& split = wildcard_pattern(pattern, case_insensitive);
  if (!split.usable) return std::nullopt;
  if (!split.has_wildcard) return same_text(subject, split.head, case_insensitive);
  const std::string_view head = split.head;
  const std::string_view tail = split.tail;
  if (subject.size() < head.size() + tail.size()) return false;
  const std::size_t middle_size = subject.size() - head.size() - tail.size();
  if (!same_text(std::string_view(subject.data(), head.size()), head, case_insensitive)) return false;
  if (!same_text(std::string_view(subject.data() + head.size() + middle_size, tail.size()), tail, case_insensitive)) {
    return false;
  }
  const std::string_view middle(subject.data() + head.size(), middle_size);
  std::size_t at = 0;
  for (const std::string_view piece : split.pieces) {
    const std::size_t found = find_text(middle, piece, at, case_insensitive);
    if (found == std::string_view::npos) return false;
    at = found + piece.size();
  }
  return true;
}

ExecutorResult<bool> match(Dialect dialect, std::string_view subject, std::string_view pattern,
                           std::optional<char32_t> escape) {
  if ((dialect == Dialect::Like || dialect == Dialect::ILike) && !escape) {
    if (const auto m = match_wildcards(subject, pattern, dialect == Dialect::ILike)) return *m;
  }
  thread_local std::string key;
  key.assign(1, static_cast<char>(dialect));
  const char32_t e = escape.value_or(0xFFFFFFFF);
  for (int shift = 0; shift < 32; shift += 8) key += static_cast<char>((e >> shift) & 0xFF);
  key.append(pattern);
  string::CompiledRegex compiled;
  if (const string::CompiledRegex* kept = string::find_statement_regex(key)) {
    compiled = *kept;
  } else {
    auto translated = translate(dialect, pattern, escape);
    if (!translated) return std::unexpected(std::move(translated).error());
    string::RegexOptions options;
    options.case_insensitive = dialect == Dialect::ILike;
    auto made = string::compile_expression("^(?:" + *translated + ")$", options, pattern);
    if (!made) return std::unexpected(std::move(made).error());
    compiled = std::move(*made);
    string::keep_statement_regex(key, compiled);
  }
  return re2::RE2::PartialMatch(subject, *compiled);
}

// The row's value of a column reference that is inside the row.
const SqlValue* borrowed_column(const TypedExpr& e, const EvalContext& ctx) {
  const auto* column = std::get_if<typed_expr::ColumnRef>(&e.kind);
  if (column == nullptr || column->column_index >= ctx.row.size()) return nullptr;
  return &ctx.row[column->column_index];
}

// The text of a string literal typed Text, which evaluates to exactly that
// text: the usual pattern, read in place rather than built row by row.
const std::string* borrowed_text_literal(const TypedExpr& e) {
  const auto* literal = std::get_if<typed_expr::Literal>(&e.kind);
  if (literal == nullptr || !e.resolved_type.is<ResolvedType::Text>()) return nullptr;
  const auto* text = std::get_if<ast::literal::String>(&literal->value);
  return text == nullptr ? nullptr : &text->value;
}

}  // namespace

ExecutorResult<bool> sql_pattern_match(std::string_view subject, std::string_view pattern,
                                       std::optional<char32_t> escape, bool case_insensitive) {
  return match(case_insensitive ? Dialect::ILike : Dialect::Like, subject, pattern, escape);
}

ExecutorResult<bool> glob_match(std::string_view subject, std::string_view pattern) {
  return match(Dialect::Glob, subject, pattern, std::nullopt);
}

ExecutorResult<bool> similar_to_match(std::string_view subject, std::string_view pattern) {
  return match(Dialect::SimilarTo, subject, pattern, std::nullopt);
}

ExecutorResult<SqlValue> evaluate_pattern(const TypedExpr& subject, const TypedExpr& pattern, const TypedExpr* escape,
                                          bool negated, ast::PatternMatchKind kind, const EvalContext& ctx) {
  // A column's value and a literal pattern are read in place rather than
  // built row by row.
  std::optional<SqlValue> s_value;
  const SqlValue* s = borrowed_column(subject, ctx);
  if (s == nullptr) {
    auto v = evaluate(subject, ctx);
    if (!v) return v;
    s = &s_value.emplace(std::move(*v));
  }
  std::optional<SqlValue> p_value;
  const std::string* pattern_text = borrowed_text_literal(pattern);
  if (pattern_text == nullptr) {
    auto v = evaluate(pattern, ctx);
    if (!v) return v;
    if (v->is_null()) return V{};
    if (const auto* t = p_value.emplace(std::move(*v)).get_if<V::Text>()) pattern_text = &t->value;
  }
  if (s->is_null()) return V{};
  const auto* subject_text = s->get_if<V::Text>();
  if (subject_text == nullptr || pattern_text == nullptr) {
    return fail(EvaluationError::TypeMismatch{"Text", "non-text pattern operand"});
  }
  std::optional<char32_t> escape_char;
  if (escape != nullptr) {
    auto e = evaluate(*escape, ctx);
    if (!e) return e;
    if (e->is_null()) return V{};
    const auto* t = e->get_if<V::Text>();
    const bool single = t != nullptr && (t->value.empty() || unicode::character_length(t->value) == t->value.size());
    if (!single) return fail(EvaluationError::TypeMismatch{"single Text escape", "invalid escape"});
    if (!t->value.empty()) escape_char = unicode::decode_character(t->value, 0).code_point;
  }
  ExecutorResult<bool> matched = false;
  switch (kind) {
    case ast::PatternMatchKind::Like:
      matched = sql_pattern_match(subject_text->value, *pattern_text, escape_char, false);
      break;
    case ast::PatternMatchKind::ILike:
      matched = sql_pattern_match(subject_text->value, *pattern_text, escape_char, true);
      break;
    case ast::PatternMatchKind::Glob: matched = glob_match(subject_text->value, *pattern_text); break;
    case ast::PatternMatchKind::SimilarTo: matched = similar_to_match(subject_text->value, *pattern_text); break;
  }
  if (!matched) return std::unexpected(std::move(matched).error());
  return V::boolean(*matched != negated);
}

}  // namespace quivel_sql::evaluator::pattern
