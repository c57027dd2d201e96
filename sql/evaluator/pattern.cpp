#include "sql/evaluator/pattern.h"

#include <re2/re2.h>

#include <string>
#include <utility>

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

std::size_t find_text(std::string_view s, std::string_view piece, std::size_t from, bool case_insensitive) {
  if (!case_insensitive) return s.find(piece, from);
  if (piece.size() > s.size()) return std::string_view::npos;
  for (std::size_t at = from; at + piece.size() <= s.size(); ++at) {
    if (same_text(s.substr(at, piece.size()), piece, true)) return at;
  }
  return std::string_view::npos;
}

// LIKE and ILIKE of a pattern of literals and "%" only, without ESCAPE,
// over an ASCII subject without line feeds (and, for ILIKE, an ASCII
// pattern, so that only ASCII letters fold): there the anchored expression
// matches exactly when the pieces between the "%"s stand in the subject in
// order, the first at its start and the last at its end, which is found
// without compiling. Anything else is left to the expression.
std::optional<bool> match_wildcards(std::string_view subject, std::string_view pattern, bool case_insensitive) {
  for (const char c : subject) {
    if (c == '\n' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  for (const char c : pattern) {
    if (c == '_' || (case_insensitive && static_cast<unsigned char>(c) >= 0x80)) return std::nullopt;
  }
  const std::size_t first_wildcard = pattern.find('%');
  if (first_wildcard == std::string_view::npos) return same_text(subject, pattern, case_insensitive);
  const std::string_view head = pattern.substr(0, first_wildcard);
  const std::string_view tail = pattern.substr(pattern.rfind('%') + 1);
  if (subject.size() < head.size() + tail.size()) return false;
  if (!same_text(subject.substr(0, head.size()), head, case_insensitive)) return false;
  if (!same_text(subject.substr(subject.size() - tail.size()), tail, case_insensitive)) return false;
  const std::string_view middle = subject.substr(head.size(), subject.size() - head.size() - tail.size());
  std::string_view pieces = pattern.substr(first_wildcard + 1, pattern.size() - first_wildcard - 1 - tail.size());
  std::size_t at = 0;
  while (!pieces.empty()) {
    const std::size_t end = pieces.find('%');
    const std::string_view piece = pieces.substr(0, end);
    pieces.remove_prefix(end == std::string_view::npos ? pieces.size() : end + 1);
    if (piece.empty()) continue;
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
  // A column's value is read in place rather than copied row by row.
  ExecutorResult<SqlValue> s_value = V{};
  const SqlValue* s = borrowed_column(subject, ctx);
  if (s == nullptr) {
    s_value = evaluate(subject, ctx);
    if (!s_value) return s_value;
    s = &*s_value;
  }
  auto p = evaluate(pattern, ctx);
  if (!p) return p;
  if (s->is_null() || p->is_null()) return V{};
  const auto* subject_text = s->get_if<V::Text>();
  const auto* pattern_text = p->get_if<V::Text>();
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
      matched = sql_pattern_match(subject_text->value, pattern_text->value, escape_char, false);
      break;
    case ast::PatternMatchKind::ILike:
      matched = sql_pattern_match(subject_text->value, pattern_text->value, escape_char, true);
      break;
    case ast::PatternMatchKind::Glob: matched = glob_match(subject_text->value, pattern_text->value); break;
    case ast::PatternMatchKind::SimilarTo: matched = similar_to_match(subject_text->value, pattern_text->value); break;
  }
  if (!matched) return std::unexpected(std::move(matched).error());
  return V::boolean(*matched != negated);
}

}  // namespace quivel_sql::evaluator::pattern
