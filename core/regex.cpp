#include "core/regex.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "core/unicode.h"

namespace quivel_core::regex {

namespace {

// ---- the Unicode classes of \w and \s ----

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The members of a class as the inside of a bracket expression.
std::string class_body(const std::vector<CodePointRange>& ranges) {
  std::string out;
  for (const auto& r : ranges) {
    out += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(r.first));
    if (r.last != r.first) out += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(r.last));
  }
  return out;
}

// Every scalar value outside `ranges` (sorted, disjoint), surrogates left
// out since no UTF-8 text holds them.
std::vector<CodePointRange> complement(const std::vector<CodePointRange>& ranges) {
  std::vector<CodePointRange> out;
  char32_t next = 0;
  const auto add = [&out](char32_t first, char32_t last) {
    if (first > last) return;
    if (last < 0xD800 || first > 0xDFFF) {
      out.push_back({first, last});
      return;
    }
    if (first < 0xD800) out.push_back({first, 0xD7FF});
    if (last > 0xDFFF) out.push_back({0xE000, last});
  };
  for (const auto& r : ranges) {
    if (r.first > next) add(next, r.first - 1);
    next = r.last + 1;
  }
  if (next <= 0x10FFFF) add(next, 0x10FFFF);
  return out;
}

// A word character is Alphabetic, a mark, a decimal digit, a connector
// punctuation or a joiner, as Unicode's regular-expression guidelines have
// it; RE2 has no Alphabetic property, so ICU lists the members.
std::vector<CodePointRange> word_ranges() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeSet set(icu::UnicodeString(u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"), status);
  if (U_FAILURE(status)) internal_fault(std::string("word class: ") + u_errorName(status));
  std::vector<CodePointRange> out;
  for (std::int32_t i = 0; i < set.getRangeCount(); ++i) {
    out.push_back({static_cast<char32_t>(set.getRangeStart(i)), static_cast<char32_t>(set.getRangeEnd(i))});
  }
  return out;
}

// White space is the one White_Space test the rest of the engine uses.
std::vector<CodePointRange> space_ranges() {
  std::vector<CodePointRange> out;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!unicode::is_white_space(c)) continue;
    if (!out.empty() && out.back().last + 1 == c) {
      out.back().last = c;
    } else {
      out.push_back({c, c});
    }
  }
  return out;
}

struct ClassBodies {
  std::string word;
  std::string non_word;
  std::string space;
  std::string non_space;
};

const ClassBodies& class_bodies() {
  static const ClassBodies bodies = [] {
    const auto word = word_ranges();
    const auto space = space_ranges();
    return ClassBodies{class_body(word), class_body(complement(word)), class_body(space),
                       class_body(complement(space))};
  }();
  return bodies;
}

// ---- the dialect, in RE2's syntax ----

void append_class(std::string& out, std::string_view body, bool negated, bool in_class) {
  if (in_class) {
    out += body;
    return;
  }
  out += negated ? "[^" : "[";
  out += body;
  out += ']';
}

// RE2's \d, \w and \s are ASCII and it names groups only as (?P<name>…):
// the shorthands become Unicode classes, inside bracket expressions too,
// and (?<name> becomes (?P<name>. Everything else passes unchanged.
std::string to_re2_syntax(std::string_view p) {
  const ClassBodies* bodies = nullptr;
  const auto get_bodies = [&bodies]() -> const ClassBodies& {
    if (bodies == nullptr) bodies = &class_bodies();
    return *bodies;
  };
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  // Right after "[" or "[^", where "]" is a member.
  bool class_start = false;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      i += 2;
      class_start = false;
      switch (e) {
        case 'd': out += "\\p{Nd}"; continue;
        case 'D': out += "\\P{Nd}"; continue;
        case 'w': append_class(out, get_bodies().word, false, in_class); continue;
        case 'W': append_class(out, in_class ? get_bodies().non_word : get_bodies().word, !in_class, in_class); continue;
        case 's': append_class(out, get_bodies().space, false, in_class); continue;
        case 'S': append_class(out, in_class ? get_bodies().non_space : get_bodies().space, !in_class, in_class); continue;
        case 'Q':
          if (!in_class) {
            // A quoted run is literal up to \E: nothing in it is rewritten.
            const std::size_t end = p.find("\\E", i);
            const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
            out += "\\Q";
            out.append(p.substr(i, stop - i));
            i = stop;
            continue;
          }
          break;
        default: break;
      }
      out += c;
      out += e;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        const std::size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 2;
          class_start = false;
          continue;
        }
      }
      if (c == ']' && !class_start) in_class = false;
      class_start = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      class_start = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') {
        out += '^';
        ++i;
      }
      continue;
    }
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      i += 3;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// RE2's message without the offending fragment when that fragment is our
// rewriting rather than the user's text.
std::string compile_error_text(const re2::RE2& re, std::string_view written) {
  if (re.error_code() == re2::RE2::ErrorPatternTooLarge) {
    return fmt::format("Compiled regex exceeds size limit of {} bytes.", kMemoryLimit);
  }
  std::string reason = re.error();
  const std::string& arg = re.error_arg();
  if (!arg.empty() && written.find(arg) == std::string_view::npos) {
    const std::string suffix = ": " + arg;
    if (reason.size() >= suffix.size() && reason.ends_with(suffix)) reason.resize(reason.size() - suffix.size());
  }
  return reason;
}

// Bytes of the character at `at` (1 for an invalid byte).
std::size_t character_at(std::string_view s, std::size_t at) {
  return unicode::decode_character(s, at).size;
}

bool is_group_name_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The group a reference names: a name of digits only is a number.
std::optional<int> group_index(const re2::RE2& re, std::string_view name) {
  bool digits = !name.empty();
  for (const char c : name) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    std::size_t n = 0;
    for (const char c : name) {
      n = n * 10 + static_cast<std::size_t>(c - '0');
      if (n > static_cast<std::size_t>(re.NumberOfCapturingGroups())) return std::nullopt;
    }
    return static_cast<int>(n);
  }
  const auto& named = re.NamedCapturingGroups();
  const auto it = named.find(std::string(name));
  if (it == named.end()) return std::nullopt;
  return it->second;
}

}  // namespace

Result<Compiled> compile(std::string_view expression, Options options, std::string_view parameter,
                         std::string_view written) {
  re2::RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(kMemoryLimit);
  o.set_case_sensitive(!options.case_insensitive);
  o.set_dot_nl(options.dot_matches_new_line);
  std::string text = to_re2_syntax(expression);
  if (options.multi_line) text.insert(0, "(?m)");
  auto re = std::make_shared<const re2::RE2>(text, o);
  if (!re->ok()) return fail(Error::InvalidParameter{std::string(parameter), compile_error_text(*re, written)});
  return Compiled(std::move(re));
}

Result<std::string> replace_all(const re2::RE2& regex, std::string_view s, std::string_view replacement,
                                std::size_t max_bytes) {
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(regex.NumberOfCapturingGroups()) + 1);
  std::string out;
  bool too_long = false;
  std::size_t wanted = 0;
  const auto append = [&](std::string_view piece) {
    if (too_long) return;
    if (piece.size() > max_bytes - out.size()) {
      too_long = true;
      wanted = out.size() + piece.size();
      return;
    }
    out.append(piece);
  };
  // The replacement with its references expanded, as regex engines with
  // this syntax read it: "$$" is "$"; "${...}" takes everything up to "}";
  // an unbraced name every following letter, digit and underscore; a "$"
  // that starts no reference is itself.
  const auto expand = [&]() {
    std::string_view rest = replacement;
    while (!rest.empty() && !too_long) {
      const std::size_t dollar = rest.find('$');
      if (dollar == std::string_view::npos) break;
      append(rest.substr(0, dollar));
      rest.remove_prefix(dollar);
      if (rest.size() >= 2 && rest[1] == '$') {
        append("$");
        rest.remove_prefix(2);
        continue;
      }
      std::string_view name;
      std::size_t end = 0;
      if (rest.size() >= 2 && rest[1] == '{') {
        const std::size_t close = rest.find('}', 2);
        if (close != std::string_view::npos) {
          name = rest.substr(2, close - 2);
          end = close + 1;
        }
      } else {
        std::size_t k = 1;
        while (k < rest.size() && is_group_name_byte(rest[k])) ++k;
        if (k > 1) {
          name = rest.substr(1, k - 1);
          end = k;
        }
      }
      if (end == 0) {
        append("$");
        rest.remove_prefix(1);
        continue;
      }
      rest.remove_prefix(end);
      const auto group = group_index(regex, name);
      if (group) {
        const re2::StringPiece& g = groups[static_cast<std::size_t>(*group)];
        if (g.data() != nullptr) append(std::string_view(g.data(), g.size()));
      }
    }
    append(rest);
  };

  std::size_t copied = 0;
  std::size_t pos = 0;
  std::optional<std::size_t> last_end;
  while (pos <= s.size() && !too_long) {
    if (!regex.Match(s, pos, s.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) break;
    const auto start = static_cast<std::size_t>(groups[0].data() - s.data());
    const std::size_t end = start + groups[0].size();
    std::size_t next = end;
    if (start == end) {
      next = end < s.size() ? end + character_at(s, end) : s.size() + 1;
      if (last_end == end) {
        pos = next;
        continue;
      }
    }
    append(s.substr(copied, start - copied));
    expand();
    copied = end;
    last_end = end;
    pos = next;
  }
  append(s.substr(copied));
  if (too_long) return fail(Error::MemoryLimitExceeded{max_bytes, wanted});
  return out;
}

}  // namespace quivel_core::regex
