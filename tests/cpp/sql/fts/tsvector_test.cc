/*
 * Checks the text form of a token list in both directions. to_tsvector groups tokens by term and
 * writes each quoted term once, in byte order, with its ascending positions; parse_tsvector turns
 * such text into one token per position, ordered by position. A round trip thus restores the
 * original token order, but not the byte offsets, which the text does not carry and which read
 * back as zero.
 */
#include "sql/fts/tsvector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quivel_sql::fts {
namespace {

// Positions count words from 1 and sort as numbers, so 10 follows 9. Under "english" both "cat"
// and "Cats" become "cat" and share one entry, 'cat':2,5.
TEST(FtsTsvectorWriteTest, OneEntryPerTermInByteOrder) {
  struct Case {
    const char* config;
    const char* document;
    const char* tsvector;
  };
  const Case cases[] = {
      {"simple", "The cat saw the Cats", "'cat':2 'cats':5 'saw':3 'the':1,4"},
      {"english", "The cat saw the Cats", "'cat':2,5 'saw':3 'the':1,4"},
      {"simple", "", ""},
      {"simple", "?!", ""},
      // A prefix sorts first; bytes above 0x7F sort after ASCII.
      {"simple", "ab a é b", "'a':2 'ab':1 'b':4 'é':3"},
      {"simple", "x x x x x x x x x x x", "'x':1,2,3,4,5,6,7,8,9,10,11"},
  };
  for (const Case& c : cases) {
    const auto tokens = tokenize(c.config, c.document);
    ASSERT_TRUE(tokens) << c.document;
    EXPECT_EQ(to_tsvector(*tokens), c.tsvector) << c.document;
  }
}

TEST(FtsTsvectorWriteTest, ApostrophesInTermsAreDoubled) {
  // The tokenizer never keeps an apostrophe, but a term may hold one.
  const TokenList tokens = {{"it's", 3, 0, 0}, {"a", 1, 0, 0}};
  EXPECT_EQ(to_tsvector(tokens), "'a':1 'it''s':3");
}

// An empty error marks a row that must parse; in the other rows the token list is not looked at.
struct ReadCase {
  std::string text;
  std::vector<std::pair<std::string, std::size_t>> tokens;  // term, position
  std::string error;
};

// The reader accepts more than the writer produces: "+5", position 0, an empty term, and entries
// or positions in any order. 18446744073709551615 is the largest 64-bit value, and one more is an
// error instead of wrapping round. An entry without a colon outside quotes is a bad entry, while
// one with a colon but a badly quoted term is a bad term.
TEST(FtsTsvectorReadTest, Table) {
  const std::vector<ReadCase> cases = {
      {"'it''s':3", {{"it's", 3}}, ""},
      {"'a:b':1", {{"a:b", 1}}, ""},
      {"'':1", {{"", 1}}, ""},
      {"'a':+5", {{"a", 5}}, ""},
      {"'b':2 'a':1", {{"a", 1}, {"b", 2}}, ""},
      {"'x':3 'y':3", {{"x", 3}, {"y", 3}}, ""},
      {"'a':0", {{"a", 0}}, ""},
      {"'a':3,1 'b':2", {{"a", 1}, {"b", 2}, {"a", 3}}, ""},
      {"'a':18446744073709551615", {{"a", 18446744073709551615u}}, ""},
      {"", {}, ""},
      // Runs of any Unicode white space separate entries.
      {"\u3000 'a':1\t\n 'b':2\u00A0", {{"a", 1}, {"b", 2}}, ""},
      {"'a':1,,2", {}, "invalid TSVECTOR position"},
      {"'a':1,", {}, "invalid TSVECTOR position"},
      {"'a':", {}, "invalid TSVECTOR position"},
      {"'a':-1", {}, "invalid TSVECTOR position"},
      {"'a':+", {}, "invalid TSVECTOR position"},
      {"'a':1x", {}, "invalid TSVECTOR position"},
      {"'a':18446744073709551616", {}, "invalid TSVECTOR position"},
      {"'a'", {}, "invalid TSVECTOR entry"},
      {"a:1", {}, "invalid TSVECTOR term"},
      {"':1", {}, "invalid TSVECTOR term"},
      {"'a:1", {}, "invalid TSVECTOR term"},
      {"cat:1", {}, "invalid TSVECTOR term"},
      // The first bad entry decides, and nothing is returned with it.
      {"'a':1 b 'c':x", {}, "invalid TSVECTOR entry"},
  };
  for (const ReadCase& c : cases) {
    const auto got = parse_tsvector(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
      // A failed result holds no token list, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    std::vector<std::pair<std::string, std::size_t>> read;
    for (const Token& t : *got) {
      EXPECT_EQ(t.start, 0u);
      EXPECT_EQ(t.end, 0u);
      read.emplace_back(t.term, t.position);
    }
    EXPECT_EQ(read, c.tokens) << c.text;
  }
}

// The text is sorted by term, 'be':2,6 'not':4 'or':3 'to':1,5, so the reader has to put positions
// 1 to 6 back in order.
TEST(FtsTsvectorReadTest, WrittenTextReadsBackToTheSamePositions) {
  const auto tokens = tokenize("simple", "to be or not to be");
  ASSERT_TRUE(tokens);
  const auto read = parse_tsvector(to_tsvector(*tokens));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), tokens->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    EXPECT_EQ((*read)[i].term, (*tokens)[i].term);
    EXPECT_EQ((*read)[i].position, (*tokens)[i].position);
  }
}

TEST(FtsTsvectorReadTest, Limits) {
  std::string positions = "'a':1";
  for (std::size_t i = 2; i <= 65'536; ++i) positions += "," + std::to_string(i);
  const auto at_limit = parse_tsvector(positions);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->size(), 65'536u);
  // The limit is on the sum over all entries: 65,536 positions of 'a' and one of 'b' make 65,537.
  const auto over = parse_tsvector(positions + " 'b':1");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "TSVECTOR exceeds 65536 positions");

  // The entry itself takes 5 bytes and the spaces fill the rest, so the text stays valid and only
  // its size decides.
  std::string big = "'a':1" + std::string(kMaxDocumentBytes - 5, ' ');
  ASSERT_EQ(big.size(), kMaxDocumentBytes);
  EXPECT_TRUE(parse_tsvector(big));
  big += ' ';
  const auto too_big = parse_tsvector(big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "TSVECTOR exceeds 1048576 bytes");
}

}  // namespace
}  // namespace quivel_sql::fts
