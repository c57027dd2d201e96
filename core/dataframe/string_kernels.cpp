/*
 * Each kernel hands map_rows a function for one text, and map_rows applies it over the column.
 * Work on characters walks the UTF-8 bytes with unicode::decode_character and advances by the size
 * it returns, so these loops rely on that size being at least one, even for an invalid byte.
 */
#include "core/dataframe/string_kernels.h"

#include <algorithm>
#include <vector>

#include "core/dataframe/map_rows.h"
#include "core/unicode.h"

namespace quivel_core::dataframe {

namespace {

// A character as a set member: its scalar value, or a byte that starts no
// valid sequence, kept apart above the last scalar value.
char32_t member_key(const unicode::Character& c) { return c.valid ? c.code_point : 0x110000 + c.code_point; }

class CharacterSet {
 public:
  // Sorting lets contains() use a binary search; a character given twice just leaves two equal
  // keys.
  explicit CharacterSet(std::string_view chars) {
    for (std::size_t i = 0; i < chars.size();) {
      const unicode::Character c = unicode::decode_character(chars, i);
      keys_.push_back(member_key(c));
      i += c.size;
    }
    std::sort(keys_.begin(), keys_.end());
  }
  bool contains(const unicode::Character& c) const { return std::binary_search(keys_.begin(), keys_.end(), member_key(c)); }

 private:
  std::vector<char32_t> keys_;
};

// Both scans run forward, since characters are decoded from their first byte. Stripping x from
// "xxaxbx" stops begin at 2 and leaves end at 5, giving "axb". If every character is a member,
// begin reaches the size and the result is empty.
std::string_view strip_members(std::string_view s, const CharacterSet& set) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const unicode::Character c = unicode::decode_character(s, begin);
    if (!set.contains(c)) break;
    begin += c.size;
  }
  // The end of the last character that is not a member.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const unicode::Character c = unicode::decode_character(s, i);
    i += c.size;
    if (!set.contains(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string> split(std::string_view s, std::string_view separator) {
  std::vector<std::string> pieces;
  // Must return before the search below: find() matches an empty separator at `from` itself, so
  // that loop would never advance. "ab" gives "", "a", "b", ""; an empty text gives two empty
  // pieces.
  if (separator.empty()) {
    pieces.emplace_back();
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t n = unicode::decode_character(s, i).size;
      pieces.emplace_back(s.substr(i, n));
      i += n;
    }
    pieces.emplace_back();
    return pieces;
  }
  std::size_t from = 0;
  for (std::size_t at = s.find(separator); at != std::string_view::npos; at = s.find(separator, from)) {
    pieces.emplace_back(s.substr(from, at - from));
    // The search resumes after the whole separator, so matches never overlap: "aaa" split by "aa"
    // gives "" and "a".
    from = at + separator.size();
  }
  // After a trailing separator `from` equals the size, which substr accepts, giving the last empty
  // piece.
  pieces.emplace_back(s.substr(from));
  return pieces;
}

}  // namespace

Texts str_to_lowercase(TextsIn texts) {
  return map_rows<std::string>(texts, [](std::string_view s) { return unicode::to_lower(s); });
}

Texts str_to_uppercase(TextsIn texts) {
  return map_rows<std::string>(texts, [](std::string_view s) { return unicode::to_upper(s); });
}

Counts str_len_chars(TextsIn texts) {
  return map_rows<std::uint64_t>(texts, [](std::string_view s) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < s.size(); i += unicode::decode_character(s, i).size) ++count;
    return count;
  });
}

Texts str_strip_chars(TextsIn texts, const std::optional<std::string_view>& chars) {
  if (!chars) {
    return map_rows<std::string>(texts, [](std::string_view s) { return std::string(unicode::trim_white_space(s)); });
  }
  // Built once, before the rows, and borrowed by the lambda for the length of this call.
  const CharacterSet set(*chars);
  return map_rows<std::string>(texts, [&set](std::string_view s) { return std::string(strip_members(s, set)); });
}

Pieces str_split(TextsIn texts, std::string_view separator) {
  return map_rows<std::vector<std::string>>(texts, [separator](std::string_view s) { return split(s, separator); });
}

}  // namespace quivel_core::dataframe
