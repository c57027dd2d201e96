#include "sql/fts/query_builders.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "core/internal_fault.h"
#include "core/try.h"
#include "core/unicode.h"
#include "parser/ascii.h"
#include "sql/fts/config.h"
#include "sql/fts/query_parser.h"
#include "sql/fts/token.h"

namespace quivel_sql::fts {

namespace {

namespace unicode = quivel_core::unicode;

std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

enum class Join { And, Or, Phrase };

// The queries combined pairwise from the left: ((q1 op q2) op q3) ...
Query fold_left(std::vector<Query> parts, Join join) {
  if (parts.empty()) quivel_core::internal_fault("full-text fold over no queries");
  Query out = std::move(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    switch (join) {
      case Join::And: out = Query::And{std::move(out), std::move(parts[i])}; break;
      case Join::Or: out = Query::Or{std::move(out), std::move(parts[i])}; break;
      case Join::Phrase: out = Query::Phrase{std::move(out), std::move(parts[i])}; break;
    }
  }
  return out;
}

std::vector<Query> exact_terms(TokenList tokens) {
  std::vector<Query> out;
  out.reserve(tokens.size());
  for (Token& t : tokens) out.emplace_back(Query::Term{std::move(t.term), false});
  return out;
}

bool white_space_at(std::string_view text, std::size_t at) {
  return unicode::white_space_length(text.substr(at)) != 0;
}

// The "or" keyword at `at`: two letters in any ASCII case, then white
// space or the end of the text. "oregon" is a word.
bool or_keyword_at(std::string_view text, std::size_t at) {
  if (!quivel_parser::equals_ignoring_case(text.substr(at, 2), "or")) return false;
  return at + 2 == text.size() || white_space_at(text, at + 2);
}

// One web-search text read left to right into its "or" branches.
class WebSearch {
 public:
  WebSearch(std::string_view config, std::string_view text) : config_(config), text_(text) {}

  Result<Query> run() {
    while (true) {
      while (at_ < text_.size() && white_space_at(text_, at_)) at_ += unicode::white_space_length(text_.substr(at_));
      if (at_ == text_.size()) break;
      if (or_keyword_at(text_, at_)) {
        at_ += 2;
        if (group_.empty()) return refuse("TSQUERY has an empty OR branch");
        groups_.push_back(fold_left(std::move(group_), Join::And));
        group_.clear();
        continue;
      }
      bool negated = false;
      if (text_[at_] == '-') {
        if (at_ + 1 == text_.size()) return refuse("TSQUERY has a dangling '-'");
        ++at_;
        negated = true;
      }
      QUIVEL_TRY_ASSIGN(Query item, text_[at_] == '"' ? quoted_phrase() : word());
      if (negated) item = Query::Not{std::move(item)};
      group_.push_back(std::move(item));
    }
    // A trailing "or" leaves an empty branch behind, which is dropped.
    if (!group_.empty()) groups_.push_back(fold_left(std::move(group_), Join::And));
    if (groups_.empty()) return refuse("TSQUERY is empty");
    Query query = fold_left(std::move(groups_), Join::Or);
    if (query_term_count(query) > kMaxQueryTerms) {
      return refuse(fmt::format("TSQUERY exceeds {} terms", kMaxQueryTerms));
    }
    return query;
  }

 private:
  // At the opening quote; the phrase runs to the next quote.
  Result<Query> quoted_phrase() {
    const std::size_t close = text_.find('"', at_ + 1);
    if (close == std::string_view::npos) return refuse("TSQUERY has an unterminated quote");
    QUIVEL_TRY_ASSIGN(TokenList tokens, tokenize(config_, text_.substr(at_ + 1, close - at_ - 1)));
    at_ = close + 1;
    if (tokens.empty()) return refuse("TSQUERY phrase is empty");
    return fold_left(exact_terms(std::move(tokens)), Join::Phrase);
  }

  // The word's first character belongs to it whatever it is, so after a
  // "-" even a space starts the word (and tokenizing drops it).
  Result<Query> word() {
    const std::size_t start = at_;
    at_ += unicode::character_length(text_.substr(at_));
    while (at_ < text_.size() && !white_space_at(text_, at_)) at_ += unicode::character_length(text_.substr(at_));
    QUIVEL_TRY_ASSIGN(TokenList tokens, tokenize(config_, text_.substr(start, at_ - start)));
    if (tokens.empty()) return refuse("TSQUERY is empty");
    return fold_left(exact_terms(std::move(tokens)), Join::And);
  }

  std::string_view config_;
  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Query> group_;
  std::vector<Query> groups_;
};

}  // namespace

Result<Query> plainto_tsquery(std::string_view config, std::string_view text) {
  // The size is checked before the configuration, unlike the other parses.
  if (text.size() > kMaxQueryBytes) return refuse(fmt::format("TSQUERY exceeds {} bytes", kMaxQueryBytes));
  QUIVEL_TRY_ASSIGN(TokenList tokens, tokenize(config, text));
  if (tokens.size() > kMaxQueryTerms) return refuse(fmt::format("TSQUERY exceeds {} terms", kMaxQueryTerms));
  if (tokens.empty()) return refuse("TSQUERY is empty");
  return fold_left(exact_terms(std::move(tokens)), Join::And);
}

Result<Query> websearch_to_tsquery(std::string_view config, std::string_view text) {
  QUIVEL_TRY(validate_config(config));
  if (text.size() > kMaxQueryBytes) return refuse(fmt::format("TSQUERY exceeds {} bytes", kMaxQueryBytes));
  return WebSearch(config, text).run();
}

}  // namespace quivel_sql::fts
