#pragma once

// Where CSV records end, for the readers that must agree with Arrow's
// decoder about it: a scanner fed one byte at a time, and a reader of
// whole records over bytes in memory, for the schema inference that looks
// at a file's first records before the decoder reads it all. Both follow
// the decoder's record rules: a field may be quoted (a quote opens quotes
// only at a field's start and is text anywhere else), inside quotes the
// delimiter and line ends are plain text and a doubled quote is one quote;
// a record ends at CR, LF or CR LF; empty lines are skipped.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dataframe/error.h"

namespace quivel_dataframe::csv {

// Where CSV records end, fed one byte at a time, by the decoder's rules: a
// quote opens a quoted section only at the start of a field, a doubled
// quote inside one is a quote, and outside quotes CR, LF or CR LF ends the
// record. A line holding nothing but line-end bytes is blank. It also
// counts lines the way errors name them: from 1, every line end once (CR
// LF included), those inside quoted fields too. The streaming framer cuts
// frames with it and the eager reader checks a whole file with it, so both
// agree on every record end. Copies are cheap: a framer keeps the state at
// its last record end and rescans from there.
class CsvRecordScanner {
 public:
  enum class LineEnd : std::uint8_t { none, record, blank };

  CsvRecordScanner(std::optional<char> quote, char delimiter) : quote_(quote), delimiter_(delimiter) {}

  // Whether a record or a blank line ends after `c`. The LF of a CR LF
  // ends nothing more: it counts as a blank line end only so that callers
  // may drop it with the blank lines.
  LineEnd step(char c) {
    const bool lf_of_crlf = c == '\n' && after_cr_;
    after_cr_ = c == '\r';
    if (c == '\r' || (c == '\n' && !lf_of_crlf)) ++line_;
    if (c != '\n' && c != '\r') content_ = true;
    if (quote_) {
      if (after_quote_) {
        after_quote_ = false;
        if (c == *quote_) return LineEnd::none;  // a doubled quote: still quoted
        in_quotes_ = false;
      } else if (in_quotes_) {
        after_quote_ = c == *quote_;
        return LineEnd::none;
      }
      if (c == *quote_ && field_start_) {
        in_quotes_ = true;
        field_start_ = false;
        return LineEnd::none;
      }
      field_start_ = c == delimiter_;
    }
    if (c != '\n' && c != '\r') return LineEnd::none;
    const bool blank = !content_;
    in_quotes_ = after_quote_ = content_ = false;
    field_start_ = true;
    return blank ? LineEnd::blank : LineEnd::record;
  }

  // How many bytes at the front of [data, data + size) step() would pass
  // over without ending a line or entering or leaving quotes, passed over
  // at once: the scanner is left as step() would leave it after them.
  // Outside quotes only; inside, nothing is passed.
  std::size_t skip_plain(const char* data, std::size_t size) {
    if (in_quotes_ || after_quote_) return 0;
    // The first line-end or quote byte, sixteen bytes at a time.
    const char quote = quote_.value_or('\n');
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i quotes = _mm_set1_epi8(quote);
    for (; i + 16 <= size; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      const __m128i hits =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr)), _mm_cmpeq_epi8(bytes, quotes));
      if (const int mask = _mm_movemask_epi8(hits); mask != 0) {
        i += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
        break;
      }
    }
#endif
    while (i < size && data[i] != '\n' && data[i] != '\r' && data[i] != quote) ++i;
    if (i == 0) return 0;
    // What step() leaves after bytes that are none of those.
    after_cr_ = false;
    content_ = true;
    if (quote_) field_start_ = data[i - 1] == delimiter_;
    return i;
  }

  // Whether the bytes so far end inside a quoted section.
  bool inside_quotes() const { return in_quotes_ && !after_quote_; }
  // Whether the unfinished record holds more than line-end bytes.
  bool has_content() const { return content_; }
  // The line the next byte is on.
  std::uint64_t line() const { return line_; }

 private:
  std::optional<char> quote_;
  char delimiter_;
  bool in_quotes_ = false;
  bool after_quote_ = false;
  bool field_start_ = true;
  bool content_ = false;
  bool after_cr_ = false;
  std::uint64_t line_ = 1;
};

// The line where the record begins inside whose quotes `data` ends, or
// none when every quoted section is closed.
std::optional<std::uint64_t> unclosed_quote_line(std::string_view data, char delimiter, std::optional<char> quote);

// How both DataFrame readers refuse input that ends inside quotes, naming
// the line where that record begins.
DataFrameError ended_inside_quotes(std::uint64_t record_line);

class CsvRecordReader {
 public:
  CsvRecordReader(std::string_view data, char delimiter, std::optional<char> quote)
      : data_(data), delimiter_(delimiter), quote_(quote) {}

  // The next record's fields, unquoted; none at the end of the data.
  std::optional<std::vector<std::string>> next();

  // Where the record last returned began (1-based line), and the byte
  // offset just past it and its line end.
  std::size_t record_line() const { return record_line_; }
  std::size_t offset() const { return pos_; }

 private:
  bool at_line_end() const;
  void skip_line_end();

  std::string_view data_;
  char delimiter_;
  std::optional<char> quote_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t record_line_ = 0;
};

}  // namespace quivel_dataframe::csv
