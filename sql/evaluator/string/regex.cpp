/*
 * Checks the limits and flags of a regexp call, then takes the compiled pattern from a
 * thread-local store that serves one statement, compiling only on a miss. regexp_like and
 * regexp_match run the same steps in order: validate_regex_input, compile_regex, then the match
 * itself. compile_regex joins flags and pattern into one key, asks find_statement_regex for it and
 * gives a fresh compile to keep_statement_regex. The store empties itself on its first use under a
 * new statement serial, so nothing has to be called when a statement ends.
 */
#include "sql/evaluator/string/regex.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <utility>

#include "core/hash_table.h"
#include "core/internal_fault.h"
#include "core/unicode.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/string/result_limit.h"

namespace quivel_sql::evaluator::string {

namespace {

// ---- per-statement cache ----

// Bounded, so that patterns that change row by row do not pile up.
constexpr std::size_t kMaxKeptRegexes = 64;
// Bounds the summed key lengths, not the compiled programs. Keys from compile_regex are at most
// 4,097 bytes, so 64 of them stay near 256 KiB and the entry count is reached first; this bound
// matters for longer keys.
constexpr std::size_t kMaxKeptKeyBytes = 1 << 20;

// key_bytes must equal the total size of the keys in by_key. Entries are never removed singly, so
// only insertion and clear touch it.
struct StatementRegexes {
  std::uint64_t statement = 0;
  std::size_t key_bytes = 0;
  quivel_core::FlatHashMap<std::string, CompiledRegex> by_key;

  // False outside a statement; clears what an earlier statement kept.
  bool usable() {
    if (!context::statement_open()) return false;
    const std::uint64_t current = context::statement_serial();
    if (statement != current) {
      clear();
      statement = current;
    }
    return true;
  }
  void clear() {
    by_key.clear();
    key_bytes = 0;
  }
};

// One store per thread, so access needs no lock, and each thread compiles its own copy of a
// pattern.
thread_local StatementRegexes statement_regexes;

std::unexpected<ExecutorError> regex_failure(std::string_view pattern, std::string reason) {
  return fail(EvaluationError::InvalidRegex{std::string(pattern), std::move(reason)});
}

}  // namespace

ExecutorResult<CompiledRegex> compile_expression(std::string_view expression, RegexOptions options,
                                                 std::string_view shown) {
  auto compiled = quivel_core::regex::compile(expression, options, shown, shown);
  if (!compiled) {
    const auto* invalid = compiled.error().get_if<quivel_core::Error::InvalidParameter>();
    // A compile is expected to fail only through its pattern, so any other kind of error is raised
    // as an internal fault instead of being blamed on the user's text.
    if (invalid == nullptr) quivel_core::internal_fault("a regex compile failed other than by its pattern");
    return regex_failure(shown, invalid->reason);
  }
  return *std::move(compiled);
}

// The pointer leads into the map and may dangle after the next keep_statement_regex or a lookup
// under a new statement. Copy the handle before then, as compile_regex does.
const CompiledRegex* find_statement_regex(std::string_view key) {
  if (!statement_regexes.usable()) return nullptr;
  // This absl has a string_view of its own.
  const auto it = statement_regexes.by_key.find(absl::string_view(key.data(), key.size()));
  return it == statement_regexes.by_key.end() ? nullptr : &it->second;
}

void keep_statement_regex(std::string_view key, CompiledRegex regex) {
  StatementRegexes& kept = statement_regexes;
  if (!kept.usable() || key.size() > kMaxKeptKeyBytes) return;
  // Passing either bound empties the whole store: with 64 entries kept, the next one ends up
  // alone. The size check above ensures that a single key fits once the store is empty.
  if (kept.by_key.size() >= kMaxKeptRegexes || kept.key_bytes + key.size() > kMaxKeptKeyBytes) kept.clear();
  // A key already present keeps its old entry and must not be counted twice.
  if (kept.by_key.try_emplace(std::string(key), std::move(regex)).second) kept.key_bytes += key.size();
}

ExecutorResult<void> validate_regex_input(std::size_t input_length, std::string_view pattern) {
  if (input_length > kMaxRegexInputBytes) return regex_failure(pattern, "input exceeds 1 MiB");
  return {};
}

ExecutorResult<CompiledRegex> compile_regex(std::string_view pattern, std::string_view flags) {
  RegexOptions options;
  bool seen_i = false, seen_m = false, seen_s = false;
  for (std::size_t i = 0; i < flags.size();) {
    // Stepping by character lets the error quote a multi-byte flag whole instead of its first
    // byte.
    const std::size_t n = quivel_core::unicode::decode_character(flags, i).size;
    const std::string_view flag = flags.substr(i, n);
    bool* seen = nullptr;
    if (flag == "i") seen = &seen_i;
    if (flag == "m") seen = &seen_m;
    if (flag == "s") seen = &seen_s;
    if (seen == nullptr) return regex_failure(pattern, fmt::format("unsupported flag '{}'", flag));
    if (*seen) return regex_failure(pattern, fmt::format("duplicate flag '{}'", flag));
    *seen = true;
    i += n;
  }
  options.case_insensitive = seen_i;
  options.multi_line = seen_m;
  options.dot_matches_new_line = seen_s;
  if (pattern.size() > kMaxRegexPatternBytes) return regex_failure(pattern, "pattern exceeds 4 KiB");

  thread_local std::string key;
  // The flags weigh 1, 2 and 4, so "is" and "si" both give '5' and share an entry: pattern a.b
  // becomes the key 5a.b. As the prefix is one byte wide, two different pairs cannot form the same
  // key.
  key.assign(1, static_cast<char>('0' + (seen_i ? 1 : 0) + (seen_m ? 2 : 0) + (seen_s ? 4 : 0)));
  key.append(pattern);
  if (const CompiledRegex* kept = find_statement_regex(key)) return *kept;
  auto compiled = compile_expression(pattern, options, pattern);
  // Failures are not kept, so an invalid pattern is compiled again at each evaluation.
  if (compiled) keep_statement_regex(key, *compiled);
  return compiled;
}

ExecutorResult<SqlValue> regexp_like(std::string_view s, std::string_view pattern, std::string_view flags) {
  if (auto valid = validate_regex_input(s.size(), pattern); !valid) return std::unexpected(std::move(valid).error());
  auto re = compile_regex(pattern, flags);
  if (!re) return std::unexpected(std::move(re).error());
  return SqlValue::boolean(re2::RE2::PartialMatch(s, **re));
}

ExecutorResult<SqlValue> regexp_match(std::string_view s, std::string_view pattern, std::string_view flags) {
  if (auto valid = validate_regex_input(s.size(), pattern); !valid) return std::unexpected(std::move(valid).error());
  auto re = compile_regex(pattern, flags);
  if (!re) return std::unexpected(std::move(re).error());
  re2::StringPiece match;
  // Asking for one submatch yields the whole match and leaves capture groups out. An empty match
  // gives empty text, while no match gives NULL.
  if (!(*re)->Match(s, 0, s.size(), re2::RE2::UNANCHORED, &match, 1)) return SqlValue{};
  return SqlValue::text(std::string(match.data(), match.size()));
}

ExecutorResult<std::string> replace_matches(const re2::RE2& regex, std::string_view s, std::string_view replacement,
                                            std::size_t max_bytes) {
  auto replaced = quivel_core::regex::replace_all(regex, s, replacement, max_bytes);
  // Any failure of replace_all is reported as an overlong result, always under the name
  // regexp_replace.
  if (!replaced) return result_too_long("regexp_replace");
  return *std::move(replaced);
}

}  // namespace quivel_sql::evaluator::string
