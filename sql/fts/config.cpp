#include "sql/fts/config.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/unicode.h"
#include "parser/ascii.h"

namespace quivel_sql::fts {

namespace {

bool is_english(std::string_view config) { return quivel_parser::equals_ignoring_case(config, "english"); }

bool is_ascii(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The first rule that matches, and only that one. Lengths are bytes, which
// are characters here since only ASCII words reach this.
void strip_english_suffix(std::string& word) {
  const std::string_view w = word;
  if (w.size() >= 6 && w.ends_with("ing")) {
    word.resize(w.size() - 3);
  } else if (w.size() >= 5 && (w.ends_with("ed") || w.ends_with("es"))) {
    word.resize(w.size() - 2);
  } else if (w.size() >= 4 && w.ends_with("s")) {
    word.resize(w.size() - 1);
  }
}

}  // namespace

Result<void> validate_config(std::string_view name) {
  if (quivel_parser::equals_ignoring_case(name, "simple") || is_english(name)) return {};
  return std::unexpected(fmt::format("unsupported text search configuration '{}'", name));
}

std::string normalize(std::string_view config, std::string_view word) {
  std::string out;
  normalize_into(config, word, out);
  return out;
}

void normalize_into(std::string_view config, std::string_view word, std::string& out) {
  Normalizer(config).into(word, out);
}

Normalizer::Normalizer(std::string_view config) : english_(is_english(config)) {}

void Normalizer::ascii_into(std::string_view word, std::string& out) const {
  // Lowered in place: an ASCII word lowers byte by byte, and stays ASCII.
  out.resize(word.size());
  std::transform(word.begin(), word.end(), out.begin(), [](char c) { return quivel_parser::ascii_lower(c); });
  if (english_) strip_english_suffix(out);
}

void Normalizer::into(std::string_view word, std::string& out) const {
  if (is_ascii(word)) {
    ascii_into(word, out);
    return;
  }
  out = quivel_core::unicode::to_lower(word);
  // Suffix rules would cut through a multi-byte character; a word that is
  // not plain ASCII after lower-casing keeps its lower-case form.
  if (english_ && is_ascii(out)) strip_english_suffix(out);
}

}  // namespace quivel_sql::fts
