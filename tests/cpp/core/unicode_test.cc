#include "core/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace quivel_core::unicode {
namespace {

using namespace std::string_literals;

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// FNV-1a 64, as scripts/gen-unicode-lower --checksum computes it.
struct Fnv1a64 {
  std::uint64_t h = 0xCBF29CE484222325u;
  void add(std::string_view bytes) {
    for (const char b : bytes) h = (h ^ static_cast<unsigned char>(b)) * 0x100000001B3u;
  }
};

constexpr char32_t kWhiteSpace[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                    0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};

TEST(UnicodeWhiteSpaceTest, EveryWhiteSpaceCodePoint) {
  for (const char32_t c : kWhiteSpace) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(UnicodeWhiteSpaceTest, NeighboursAndLookalikesAreNotSpace) {
  // U+180E lost the property in Unicode 6.3; U+200B and U+FEFF never had it.
  constexpr char32_t kNot[] = {0x0000, 0x0008, 0x000E, 0x001F, 0x0021, 0x0084, 0x0086, 0x009F, 0x00A1,
                               0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x200C, 0x2027, 0x202A, 0x202E,
                               0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x10FFFF, 0x110000};
  for (const char32_t c : kNot) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(UnicodeWhiteSpaceTest, NothingElseInTheCodeSpace) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, static_cast<int>(std::size(kWhiteSpace)));
}

// Word characters of the full-text tokenizer are built from these two.
TEST(UnicodePropertyTest, AlphabeticAndNumber) {
  struct Case {
    char32_t c;
    bool alphabetic;
    bool number;
  };
  const Case cases[] = {
      {U'a', true, false},     {U'Z', true, false},     {U'7', false, true},  {U'_', false, false},
      {U'\'', false, false},   {U'-', false, false},    {U' ', false, false}, {0x00E9, true, false},  // é
      {0x03A3, true, false},   {0x4E2D, true, false},   // Σ, 中
      {0x00B2, false, true},   {0x00BD, false, true},   // superscript two, one half (No)
      {0x2163, true, true},    {0x0663, false, true},   // Roman numeral four (Nl, also Alphabetic), Arabic-Indic three
      {0x0301, false, false},  {0x0345, true, false},   // combining acute (Mn); ypogegrammeni is Alphabetic
      {0x00A0, false, false},  {0x1F600, false, false}, {0x110000, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << std::hex << static_cast<std::uint32_t>(c.c);
    EXPECT_EQ(is_number(c.c), c.number) << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

TEST(UnicodeTrimTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\v\f\rabc \r\n", "abc"},
      {"  a  b  ", "a  b"},
      {"\xC2\xA0x\xC2\xA0", "x"},                                // NBSP
      {"\xC2\x85x\xE1\x9A\x80", "x"},                            // NEL, Ogham space mark
      {"\xE3\x80\x80\xE6\xBC\xA2\xE3\x80\x80", "\xE6\xBC\xA2"},  // ideographic space
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x"},
      {" ", ""},
      {"\xE3\x80\x80 \xC2\xA0\t\xE2\x80\xA8", ""},
      // Not white space: zero width space, BOM.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      // Invalid bytes at the ends are not space, and shield the space behind them.
      {"\xA0 x \xA0", "\xA0 x \xA0"},  // a lone continuation byte is not NBSP
      {"\xC2 x \xC2", "\xC2 x \xC2"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},                  // overlong space
      {" x \xE3\x80", "x \xE3\x80"},                               // truncated ideographic space
      {"\xE3\x80 x ", "\xE3\x80 x"},
      {"x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},                  // U+2000 then a stray byte
      {"\xE2\x80\x80\x80", "\x80"},
      {"\xF0\x90\x80\x80\xE2\x80\x80", "\xF0\x90\x80\x80"},  // 4-byte character before a space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << in;
}

TEST(UnicodeTrimTest, ReturnsAViewIntoTheInput) {
  const std::string in = "\xC2\xA0 abc\xE3\x80\x80";
  const std::string_view got = trim_white_space(in);
  EXPECT_EQ(got.data(), in.data() + 3);
  EXPECT_EQ(got.size(), 3u);
}

TEST(UnicodeWhiteSpaceTest, LengthsAtTheFront) {
  struct Case {
    std::string text;
    std::size_t white_space;
    std::size_t character;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {" x", 1, 1},
      {"x ", 0, 1},
      {"\u3000a"s, 3, 3},          // ideographic space
      {"\u00e9 "s, 0, 2},          // a letter is no space
      {"\xe3\x80"s, 0, 1},         // a truncated ideographic space is one invalid byte
      {"\xc0\xa0"s, 0, 1},         // an overlong no-break space is none either
      {"\U0001F600"s, 0, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(white_space_length(c.text), c.white_space) << testing::PrintToString(c.text);
    EXPECT_EQ(character_length(c.text), c.character) << testing::PrintToString(c.text);
  }
}

TEST(UnicodeToLowerTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Hello, WORLD 123 @[`{~", "hello, world 123 @[`{~"},
      // Latin-1: × and ÷ sit inside the capital block; ß and ÿ are lower already.
      {"ÀÉÎÕÖ×ØÜÝÞ ß ÿ ÷", "àéîõö×øüýþ ß ÿ ÷"},
      {"Ÿ", "ÿ"},
      {"ĀāĂăĸĹĺŽ", "āāăăĸĺĺž"},
      {"ǄǅǆǇ", "ǆǆǆǉ"},
      // Full mappings: one capital becomes two code points; I is not Turkish.
      {"\u0130", "i\u0307"},
      {"\u0130STANBUL", "i\u0307stanbul"},
      {"I\u0131", "i\u0131"},
      // Greek.
      {"ΑΒΓΆΈΉΪ", "αβγάέήϊ"},
      {"ΟΔΟΣ", "οδος"},
      {"Σ", "σ"},
      {"ΑΣ.", "ας."},
      {"ΑΣΑ", "ασα"},
      {"ΣΑ", "σα"},
      {"ΑΣ ΒΣ", "ας βς"},
      {"ΣΣ", "σς"},
      {"ΑΣΣ", "ασς"},
      {"aΣ", "aς"},
      {"1Σ", "1σ"},
      {" Σ", " σ"},
      // Case-ignorable characters are looked through on both sides.
      {"Α.Σ", "α.ς"},
      {"Α'Σ", "α'ς"},
      {"Α\u00ADΣ", "α\u00ADς"},                 // soft hyphen
      {"Α\U0001D167Σ", "α\U0001D167ς"},         // 4-byte combining mark
      {"ΑΣ'Α", "ασ'α"},
      {"ΑΣ'", "ας'"},
      {"ΑΣ\u0301", "ας\u0301"},
      {"ΑΣ\u0301Α", "ασ\u0301α"},
      {"'Σ", "'σ"},
      {"Α\u0345Σ", "α\u0345ς"},  // cased and case-ignorable: looked through
      {"\u0345Σ", "\u0345σ"},
      {"\U00010400Σ", "\U00010428ς"},  // a 4-byte cased letter decides it
      {"ΑΣ\U00010400", "ασ\U00010428"},
      // Invalid bytes count as neither letters nor ignorable.
      {"Α\xFFΣ", "α\xFFσ"},
      {"ΑΣ\xFF", "ας\xFF"},
      {"Α\x80Σ", "α\x80σ"},
      {"ΑΣ\xCE", "ας\xCE"},
      // Cherokee capitals lower to letters in two other blocks.
      {"\u13A0\u13A1\u13F0\u13F5", "\uAB70\uAB71\u13F8\u13FD"},
      {"\uAB70\u13F8", "\uAB70\u13F8"},
      // Deseret, outside the BMP.
      {"\U00010400\U00010427\U00010428", "\U00010428\U0001044F\U00010428"},
      // Letterlike symbols.
      {"\u212A", "k"},
      {"\u2126\u212B", "\u03C9\u00E5"},
      {"\u2160\u24B6\uFF21\u1C90\u0410\u0531", "\u2170\u24D0\uFF41\u10D0\u0430\u0561"},
      // No lower case: kept.
      {"日本語 \U0001F600 \u00AA\u02B0", "日本語 \U0001F600 \u00AA\u02B0"},
      // ASCII around non-ASCII, on both sides of the first multi-byte character.
      {"ABC\u00C9DEF\u0130GH", "abc\u00E9def" "i\u0307" "gh"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_lower(in), want) << in;
}

TEST(UnicodeToLowerTest, InvalidUtf8IsCopiedByteForByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x80", "\x80"},
      {"\xBF\xBF", "\xBF\xBF"},
      {"\xC0\x80", "\xC0\x80"},                  // overlong NUL
      {"\xC1\x81", "\xC1\x81"},                  // overlong 'A': not lowered
      {"\xE0\x81\x81", "\xE0\x81\x81"},          // overlong 'A'
      {"\xE0\x9F\xBF", "\xE0\x9F\xBF"},          // overlong U+07FF
      {"\xF0\x80\x81\x81", "\xF0\x80\x81\x81"},  // overlong 'A'
      {"\xF0\x8F\xBF\xBF", "\xF0\x8F\xBF\xBF"},  // overlong U+FFFF
      {"\xED\xA0\x80", "\xED\xA0\x80"},          // surrogates
      {"\xED\xBF\xBF", "\xED\xBF\xBF"},
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // above U+10FFFF
      {"\xF5\x80\x80\x80\xF8\xFE\xFF", "\xF5\x80\x80\x80\xF8\xFE\xFF"},
      // Truncated sequences, at the end and before other characters.
      {"\xC3", "\xC3"},
      {"\xE2\x84", "\xE2\x84"},  // Kelvin sign without its last byte
      {"\xF0\x90\x90", "\xF0\x90\x90"},
      {"A\xC3" "B", "a\xC3" "b"},
      {"\xF0\x90\x90" "A", "\xF0\x90\x90" "a"},
      {"\xC3\xC3\x80", "\xC3\xC3\xA0"},            // resynchronises on the next lead byte
      {"\xE2\x84\xE2\x84\xAA", "\xE2\x84k"},
      {"\x80\xCE\xA3", "\x80\xCF\x83"},            // then a sigma with nothing before it
      {"\xCE\xA3\x80", "\xCF\x83\x80"},
      {"x\0Y\0"s, "x\0y\0"s},                      // NUL is valid and kept
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_lower(in), want) << in;
}

TEST(UnicodeToLowerTest, EveryAsciiByte) {
  std::string in, want;
  for (int b = 0; b < 0x80; ++b) {
    in += static_cast<char>(b);
    want += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
  }
  EXPECT_EQ(to_lower(in), want);
  EXPECT_EQ(to_lower(in + "\u00C0" + in), want + "\u00E0" + want);
}

// The goldens are printed by `scripts/gen-unicode-lower --checksum` from the
// same character database the table was generated from (str.lower()).
TEST(UnicodeToLowerTest, EveryCharacterAloneMatchesGolden) {
  Fnv1a64 hash;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_surrogate(c) || c == 0x03A3) continue;
    hash.add(to_lower(utf8(c)));
  }
  EXPECT_EQ(hash.h, 0x51F1E559AAA04728u);
}

TEST(UnicodeToLowerTest, EveryCharacterBesideSigmaMatchesGolden) {
  const std::string sigma = "\u03A3";
  Fnv1a64 hash;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_surrogate(c)) continue;
    const std::string ch = utf8(c);
    hash.add(to_lower(ch + sigma));
    hash.add(to_lower("A" + ch + sigma));
    hash.add(to_lower("A" + sigma + ch));
  }
  EXPECT_EQ(hash.h, 0x922C06C5F9BEF612u);
}

}  // namespace
}  // namespace quivel_core::unicode
