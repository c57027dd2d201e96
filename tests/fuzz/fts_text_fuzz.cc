// Arbitrary text into the full-text text forms: the tsvector reader and
// the three query readers (the operator syntax of to_tsquery, the plain
// text of plainto_tsquery, the web-search text of websearch_to_tsquery),
// under both configurations. Each reads its text or fails with one of its
// messages. A query travels between SQL functions as its canonical text
// and every consumer parses that again, so the text of every query read
// must parse back under the operator syntax to a query of the same text;
// a tsvector written back reads to the same terms at the same positions.
// Queries read are then matched, ranked and headlined against the text
// itself as a document.

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sql/fts/headline.h"
#include "sql/fts/match.h"
#include "sql/fts/query.h"
#include "sql/fts/query_builders.h"
#include "sql/fts/query_parser.h"
#include "sql/fts/token.h"
#include "sql/fts/tsvector.h"
#include "tests/fuzz/decoder_check.h"
#include "tests/fuzz/driver.h"

namespace {

namespace fts = quivel_sql::fts;
using quivel_fuzz::broken;

constexpr std::string_view kTarget = "fts text fuzz";
// Past the 4,096-byte query limit, short of the costly documents.
constexpr std::size_t kMaxInput = 1 << 14;
constexpr std::string_view kConfigs[] = {"simple", "english"};

void note(std::string_view where, const std::string& message, std::string_view input) {
  if (message.empty()) broken(kTarget, std::string(where) + ": an error without a message", input);
  // The unsupported character is the input's (an apostrophe among them);
  // the rest is fixed text.
  constexpr std::string_view kUnsupported = "TSQUERY contains unsupported character";
  const std::string folded =
      message.starts_with(kUnsupported) ? std::string(kUnsupported) + " '?'" : quivel_fuzz::fold_quoted(message, '\'');
  quivel_fuzz::error_tally().note(std::string(where) + ": " + folded);
}

std::vector<std::tuple<std::size_t, std::string>> by_position(const fts::TokenList& tokens) {
  std::vector<std::tuple<std::size_t, std::string>> out;
  for (const fts::Token& t : tokens) out.emplace_back(t.position, t.term);
  std::sort(out.begin(), out.end());
  return out;
}

void check_tsvector(std::string_view text, std::string_view input) {
  auto tokens = fts::parse_tsvector(text);
  if (!tokens) {
    note("tsvector", tokens.error(), input);
    return;
  }
  const std::string written = fts::to_tsvector(*tokens);
  auto again = fts::parse_tsvector(written);
  if (!again) broken(kTarget, "a written tsvector does not read: " + again.error(), input);
  if (by_position(*again) != by_position(*tokens)) broken(kTarget, "a written tsvector reads other terms", input);
  if (fts::to_tsvector(*again) != written) broken(kTarget, "writing a tsvector is not stable", input);
}

// The query's canonical text parses back, under "simple" (whose lower-
// casing a second time changes nothing), to a query of the same text.
void check_query(std::string_view where, const fts::Query& query, std::string_view text, std::string_view input) {
  const std::string canonical = fts::format_query_precedence(query, 0);
  if (canonical.size() > fts::kMaxQueryBytes) {
    // The spaces around operators make the text of a query read near the
    // limit longer than the limit: it cannot be read back. Counted.
    quivel_fuzz::error_tally().note(std::string(where) + ": canonical text over the byte limit");
    return;
  }
  auto again = fts::parse_tsquery("simple", canonical);
  if (!again && again.error().starts_with("TSQUERY contains unsupported character")) {
    // Lower-casing may yield a character that is no word character (the
    // combining dot of a lower-cased dotted capital I): the query reads,
    // and its text does not. Counted, so that a run shows it.
    note(std::string(where) + ": canonical text", again.error(), input);
    return;
  }
  if (!again) broken(kTarget, std::string(where) + ": its canonical text does not parse: " + again.error(), input);
  if (fts::format_query_precedence(*again, 0) != canonical) {
    broken(kTarget, std::string(where) + ": its canonical text parses to another query", input);
  }
  if (fts::query_term_count(*again) != fts::query_term_count(query)) {
    broken(kTarget, std::string(where) + ": its canonical text has another term count", input);
  }
  std::set<std::string> terms;
  (void)fts::index_terms(query, terms);
  auto document = fts::tokenize("simple", text);
  if (!document) return;
  (void)fts::matches_query(*document, query);
  (void)fts::rank(*document, query);
  if (auto h = fts::headline(text, *document, query); !h) note("headline", h.error(), input);
}

int one_input(std::string_view input) {
  if (input.size() > kMaxInput) return -1;
  check_tsvector(input, input);
  for (std::string_view config : kConfigs) {
    const std::string tag(config.substr(0, 1));
    if (auto q = fts::parse_tsquery(config, input); !q) {
      note("to_tsquery", q.error(), input);
    } else {
      check_query("to_tsquery/" + tag, *q, input, input);
    }
    if (auto q = fts::plainto_tsquery(config, input); !q) {
      note("plainto_tsquery", q.error(), input);
    } else {
      check_query("plainto_tsquery/" + tag, *q, input, input);
    }
    if (auto q = fts::websearch_to_tsquery(config, input); !q) {
      note("websearch_to_tsquery", q.error(), input);
    } else {
      check_query("websearch_to_tsquery/" + tag, *q, input, input);
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  return quivel_fuzz::guarded(kTarget, input, [&] { return one_input(input); });
}

namespace quivel_fuzz {

// The texts the tests read: tsvectors, operator queries, plain and
// web-search texts, non-ASCII words among them.
std::vector<std::string> seed_inputs() {
  // At the limits: 15 nested pairs of parentheses and 61 negations (the
  // deepest accepted), and 1,024 terms.
  std::string many = "a";
  for (int i = 1; i < 1024; ++i) many += "&a";
  std::vector<std::string> seeds = {std::string(15, '(') + "a" + std::string(15, ')'), std::string(61, '!') + "a",
                                    many};
  const char* texts[] = {
      "'cat':2 'cats':5 'saw':3 'the':1,4",
      "'it''s':3 'a:b':1 '':1 'a':+5",
      "'b':2 'a':1 'x':3 'y':3",
      "'a':1,,2",
      "Cat & dog",
      "a & b | c",
      "a & (b | c)",
      "(a | b) & c",
      "a <-> b & c",
      "!(a | b) & !c",
      "run:* & running:*",
      "((((a))))",
      "!!!a <-> (b | !c:*)",
      "a b",
      "a:b",
      "The quick, brown fox!",
      "\"quick brown\" or fox -lazy",
      "cats or dogs -\"lazy dog\" OR birds",
      "- b",
      "Cafés naïve ΣΑΣ İstanbul 日本語 ²³ foo_bar",
      "",
  };
  for (const char* t : texts) seeds.emplace_back(t);
  return seeds;
}

std::string_view insert_alphabet() { return "&|!()<->:*'\", +-orOR \t\n\u00a0ab1"; }

std::vector<std::string> distinct_errors() { return error_tally().texts(); }

}  // namespace quivel_fuzz
