#include "dataframe/io/csv_records.h"

#include <fmt/format.h>

namespace quivel_dataframe::csv {

namespace {

// Whether `data` ends inside a quoted section, found by looking at quotes
// alone: outside quotes one opens a section only right after a
// delimiter, a line end or at the start, and inside one a quote closes it
// unless another follows.
bool ends_inside_quotes(std::string_view data, char delimiter, char quote) {
  const auto starts_field = [&](std::size_t at) {
    return at == 0 || data[at - 1] == delimiter || data[at - 1] == '\n' || data[at - 1] == '\r';
  };
  std::size_t pos = 0;
  while (true) {
    std::size_t open = data.find(quote, pos);
    while (open != std::string_view::npos && !starts_field(open)) open = data.find(quote, open + 1);
    if (open == std::string_view::npos) return false;
    pos = open + 1;
    while (true) {
      const std::size_t close = data.find(quote, pos);
      if (close == std::string_view::npos) return true;
      pos = close + 1;
      if (pos < data.size() && data[pos] == quote) {
        ++pos;
        continue;
      }
      break;
    }
  }
}

}  // namespace

DataFrameError ended_inside_quotes(std::uint64_t record_line) {
  return DataFrameError::SchemaMismatch{
      fmt::format("CSV input ended inside a quoted record starting at line {}", record_line)};
}

std::optional<std::uint64_t> unclosed_quote_line(std::string_view data, char delimiter, std::optional<char> quote) {
  if (!quote || !ends_inside_quotes(data, delimiter, *quote)) return std::nullopt;
  // Only a file that is refused pays for the byte by byte pass, which finds
  // the line and has the last word (a delimiter that is also the quote
  // byte confuses the quick look).
  CsvRecordScanner scanner(quote, delimiter);
  std::uint64_t record_line = 1;
  for (const char c : data) {
    if (scanner.step(c) != CsvRecordScanner::LineEnd::none) record_line = scanner.line();
  }
  if (!scanner.inside_quotes()) return std::nullopt;
  return record_line;
}

bool CsvRecordReader::at_line_end() const { return data_[pos_] == '\n' || data_[pos_] == '\r'; }

void CsvRecordReader::skip_line_end() {
  if (data_[pos_] == '\r' && pos_ + 1 < data_.size() && data_[pos_ + 1] == '\n') ++pos_;
  ++pos_;
  ++line_;
}

std::optional<std::vector<std::string>> CsvRecordReader::next() {
  while (pos_ < data_.size() && at_line_end()) skip_line_end();
  if (pos_ >= data_.size()) return std::nullopt;

  record_line_ = line_;
  std::vector<std::string> fields;
  std::string field;
  // Only a quote that starts a field opens a quoted stretch, as the
  // decoder and the streaming framer have it: one anywhere else is text.
  bool field_start = true;
  while (true) {
    if (pos_ >= data_.size()) {
      fields.push_back(std::move(field));
      return fields;
    }
    const char c = data_[pos_];
    if (quote_ && c == *quote_ && field_start) {
      // A quoted stretch: everything up to the closing quote is text, and
      // bytes after it, quotes too, still belong to the field.
      field_start = false;
      ++pos_;
      while (pos_ < data_.size()) {
        const char q = data_[pos_];
        if (q == *quote_) {
          if (pos_ + 1 < data_.size() && data_[pos_ + 1] == *quote_) {
            field.push_back(q);
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        // Line ends inside quotes count as lines too, CR LF as one.
        if (q == '\r' || (q == '\n' && data_[pos_ - 1] != '\r')) ++line_;
        field.push_back(q);
        ++pos_;
      }
      continue;
    }
    if (c == delimiter_) {
      fields.push_back(std::move(field));
      field.clear();
      field_start = true;
      ++pos_;
      continue;
    }
    if (at_line_end()) {
      skip_line_end();
      fields.push_back(std::move(field));
      return fields;
    }
    field.push_back(c);
    field_start = false;
    ++pos_;
  }
}

}  // namespace quivel_dataframe::csv
