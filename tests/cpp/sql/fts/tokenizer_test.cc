#include "sql/fts/token.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "sql/fts/config.h"

namespace quivel_sql::fts {
namespace {

std::string error_of(const Result<void>& r) { return r ? "" : r.error(); }

TEST(FtsTokenizerConfigTest, NamesFoldAsciiOnly) {
  for (const char* name : {"simple", "english", "SIMPLE", "English", "eNgLiSh"}) {
    EXPECT_EQ(error_of(validate_config(name)), "") << name;
  }
  // Refused names are quoted as passed, not folded or trimmed.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"simple ", "unsupported text search configuration 'simple '"},
      {"", "unsupported text search configuration ''"},
      {"German", "unsupported text search configuration 'German'"},
      // A capital I with a dot above is no ASCII capital, so it does not fold.
      {"S\u0130MPLE", "unsupported text search configuration 'S\u0130MPLE'"},
  };
  for (const auto& [name, message] : refused) EXPECT_EQ(error_of(validate_config(name)), message) << name;
}

TEST(FtsTokenizerNormalizeTest, EnglishSuffixRules) {
  struct Case {
    const char* word;
    const char* normal;
  };
  const Case cases[] = {
      {"Running", "runn"}, {"played", "play"}, {"boxes", "box"},  {"cats", "cat"},   {"class", "clas"},
      {"sing", "sing"},    {"going", "going"}, {"gas", "gas"},    {"Cafés", "cafés"},
      // Only the first rule that matches applies, once.
      {"sings", "sing"},   {"things", "thing"}, {"bed", "bed"},   {"beds", "bed"},   {"CLASSES", "class"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize("english", c.word), c.normal) << c.word;
  for (const Case& c : cases) EXPECT_EQ(normalize("ENGLISH", c.word), normalize("english", c.word)) << c.word;
}

TEST(FtsTokenizerNormalizeTest, OtherNamesOnlyLowerCase) {
  EXPECT_EQ(normalize("simple", "Running"), "running");
  // normalize does not validate: an unknown name lowers like "simple".
  EXPECT_EQ(normalize("german", "Running"), "running");
  // Full mappings, with the final sigma at the end of the word only.
  EXPECT_EQ(normalize("simple", "\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
  EXPECT_EQ(normalize("simple", "\u03A3\u0391"), "\u03C3\u03B1");
  EXPECT_EQ(normalize("simple", "\u0130"), "i\u0307");
  // The Kelvin sign lowers to an ASCII k, so the word is stemmed after all.
  EXPECT_EQ(normalize("english", "\u212Aings"), "king");
}

struct TokenCase {
  std::string document;
  std::vector<Token> tokens;
};

TEST(FtsTokenizerTest, SplitsAtNonWordCharacters) {
  const std::vector<TokenCase> cases = {
      {"foo_bar", {{"foo_bar", 1, 0, 7}}},
      {"don't", {{"don", 1, 0, 3}, {"t", 2, 4, 5}}},
      {"3.14", {{"3", 1, 0, 1}, {"14", 2, 2, 4}}},
      {"a, b", {{"a", 1, 0, 1}, {"b", 2, 3, 4}}},
      {"", {}},
      {" ,.;-'!", {}},
      {"The cat", {{"the", 1, 0, 3}, {"cat", 2, 4, 7}}},
      // A run of ideographs without spaces is one word.
      {"東京タワー 中文", {{"東京タワー", 1, 0, 15}, {"中文", 2, 16, 22}}},
      // Superscripts and fractions (category No) are word characters.
      {"x²½ y", {{"x²½", 1, 0, 5}, {"y", 2, 6, 7}}},
      // No-break space and ideographic space separate; the hyphen does too.
      {"a\u00A0b\u3000c-d", {{"a", 1, 0, 1}, {"b", 2, 3, 4}, {"c", 3, 7, 8}, {"d", 4, 9, 10}}},
      // A byte that starts no valid sequence separates words.
      {"ab\xFF" "cd", {{"ab", 1, 0, 2}, {"cd", 2, 3, 5}}},
      {"Café ÉTÉ", {{"café", 1, 0, 5}, {"été", 2, 6, 11}}},
  };
  for (const TokenCase& c : cases) {
    const auto got = tokenize("simple", c.document);
    ASSERT_TRUE(got) << c.document << ": " << got.error();
    EXPECT_EQ(*got, c.tokens) << c.document;
  }
}

TEST(FtsTokenizerTest, EnglishNormalisesTermsButKeepsOffsets) {
  const auto got = tokenize("English", "Dogs running");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Token>{{"dog", 1, 0, 4}, {"runn", 2, 5, 12}}));
}

TEST(FtsTokenizerTest, ConfigurationIsCheckedBeforeTheSize) {
  const std::string too_big(kMaxDocumentBytes + 1, 'a');
  const auto bad_config = tokenize("german", too_big);
  ASSERT_FALSE(bad_config);
  EXPECT_EQ(bad_config.error(), "unsupported text search configuration 'german'");
  const auto bad_size = tokenize("simple", too_big);
  ASSERT_FALSE(bad_size);
  EXPECT_EQ(bad_size.error(), "document exceeds 1048576 bytes");
}

TEST(FtsTokenizerTest, DocumentOfExactlyTheByteLimitIsTokenized) {
  std::string doc(kMaxDocumentBytes, 'a');
  doc[1000] = ' ';
  const auto got = tokenize("simple", doc);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].end, kMaxDocumentBytes);
}

TEST(FtsTokenizerTest, TokenLimitRefusesTheWholeDocument) {
  std::string doc;
  for (std::size_t i = 0; i < kMaxDocumentTokens; ++i) doc += "a ";
  const auto at_limit = tokenize("simple", doc);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->size(), kMaxDocumentTokens);
  EXPECT_EQ(at_limit->back().position, kMaxDocumentTokens);
  doc += "a";
  const auto over = tokenize("simple", doc);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "document exceeds 65536 tokens");
}

TEST(FtsTokenizerTest, PushTokenNumbersFromTheListLength) {
  TokenList tokens;
  ASSERT_TRUE(push_token("english", "xx Cats", 3, 7, tokens));
  EXPECT_EQ(tokens, (std::vector<Token>{{"cat", 1, 3, 7}}));
  const Token first = tokens.front();
  tokens.resize(kMaxDocumentTokens, first);
  const auto over = push_token("simple", "xx Cats", 3, 7, tokens);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "document exceeds 65536 tokens");
  EXPECT_EQ(tokens.size(), kMaxDocumentTokens);
}

}  // namespace
}  // namespace quivel_sql::fts

namespace quivel_sql::fts {
namespace {

// The tokenizer as its rules read, one decoded character at a time, each
// word normalised alone: what the faster walk must give.
TokenList reference_tokens(std::string_view config, std::string_view document) {
  TokenList out;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t at = 0; at <= document.size();) {
    bool word = false;
    std::size_t size = 1;
    if (at < document.size()) {
      const auto ch = quivel_core::unicode::decode_character(document, at);
      word = ch.valid && is_word_character(ch.code_point);
      size = ch.size;
    }
    if (word && !in_word) start = at;
    if (!word && in_word) {
      out.push_back(Token{normalize(config, document.substr(start, at - start)), out.size() + 1, start, at});
    }
    in_word = word;
    at += size;
  }
  return out;
}

// Random documents of ASCII and other words, separators, capitals, suffixes
// and broken UTF-8, tokenized fresh and into one list reused from documents
// longer and shorter than each.
TEST(FtsTokenizerTest, EveryWalkGivesTheTokensOfTheRules) {
  const std::vector<std::string> pieces = {
      "Running", "played", "BOXES", "cats", "class", "sing", "going", "gas", "Cafés", "ΣΑΣ", "naïve", "x_y",
      "42", "3.14", "don't", "foo-bar", "中文字", "½", "Ⅻ", " ", "  ", ", ", "\n", "\t", "!", "\xff", "\xc3",
      "\xe2\x80\x8b", "a", "Z", "_", "ÉCOLES", "straße", "İstanbul", "weddings", "sees", "ing", "ed"};
  std::mt19937 rng(20270103);
  TokenList reused;
  for (int round = 0; round < 2000; ++round) {
    std::string document;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) document += pieces[rng() % pieces.size()];
    for (const std::string_view config : {"simple", "english", "English"}) {
      SCOPED_TRACE(document);
      const TokenList expected = reference_tokens(config, document);
      auto fresh = tokenize(config, document);
      ASSERT_TRUE(fresh);
      EXPECT_EQ(*fresh, expected);
      ASSERT_TRUE(tokenize_into(config, document, reused));
      EXPECT_EQ(reused, expected);
      std::string one;
      for (const Token& t : expected) {
        normalize_into(config, document.substr(t.start, t.end - t.start), one);
        EXPECT_EQ(one, t.term);
      }
    }
  }
  // A refused document refuses the reused list's call too.
  std::string words;
  for (std::size_t i = 0; i <= kMaxDocumentTokens; ++i) words += "a ";
  EXPECT_EQ(error_of(tokenize_into("simple", words, reused)), "document exceeds 65536 tokens");
  EXPECT_EQ(error_of(tokenize_into("german", "a", reused)), "unsupported text search configuration 'german'");
  ASSERT_TRUE(tokenize_into("simple", "b c", reused));
  EXPECT_EQ(reused.size(), 2u);
}

}  // namespace
}  // namespace quivel_sql::fts
