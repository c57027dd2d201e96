#pragma once

// A reader of whole CSV records over bytes in memory, for the schema
// inference that looks at a file's first records before Arrow's decoder
// reads it all. It follows the decoder's record rules, so both agree on
// where each record ends: a field may be quoted, inside quotes the
// delimiter and line ends are plain text and a doubled quote is one quote;
// a record ends at CR, LF or CR LF; empty lines are skipped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quivel_dataframe::csv {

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
