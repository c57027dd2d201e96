#include "dataframe/io/csv_records.h"

namespace quivel_dataframe::csv {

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
  while (true) {
    if (pos_ >= data_.size()) {
      fields.push_back(std::move(field));
      return fields;
    }
    const char c = data_[pos_];
    if (quote_ && c == *quote_) {
      // A quoted stretch: everything up to the closing quote is text, and
      // bytes after it still belong to the field.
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
        if (q == '\n') ++line_;
        field.push_back(q);
        ++pos_;
      }
      continue;
    }
    if (c == delimiter_) {
      fields.push_back(std::move(field));
      field.clear();
      ++pos_;
      continue;
    }
    if (at_line_end()) {
      skip_line_end();
      fields.push_back(std::move(field));
      return fields;
    }
    field.push_back(c);
    ++pos_;
  }
}

}  // namespace quivel_dataframe::csv
