#pragma once

// The records of CSV text as COPY FROM reads them: comma-separated fields,
// double-quote quoting with "" standing for one quote (quoted fields may
// hold commas and line breaks), records ending at LF, CR or CR LF, any
// number of fields per record, nothing trimmed. Its own reader, because a
// COPY source may change its field count from record to record (the
// caller checks the count against the table) and its errors name the
// record, line, field and byte exactly as the statement reports them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/bulk/byte_source.h"

namespace quivel_sql::bulk {

class CsvRecordReader {
 public:
  static constexpr std::size_t kBufferBytes = 8192;

  // Where the input starts within a longer text, for a reader of one
  // stretch of it: the records before it, its first line and its offset.
  struct Start {
    std::uint64_t records = 0;
    std::uint64_t line = 1;
    std::uint64_t offset = 0;
  };

  explicit CsvRecordReader(std::unique_ptr<ByteSource> source);
  CsvRecordReader(std::unique_ptr<ByteSource> source, Start start);
  CsvRecordReader(const CsvRecordReader&) = delete;
  CsvRecordReader& operator=(const CsvRecordReader&) = delete;

  // Reads the next record over the previous one; false at the end of the
  // input. A record that is not valid UTF-8 fails with
  // "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid
  // utf-8: invalid UTF-8 in field {} near byte index {}", input that ends
  // inside a quoted field (once the record so far passed that check) with
  // "CSV input ended inside a quoted record starting at line {}", and a
  // failing source with the source's own text.
  // After an error the reader is not used again.
  std::expected<bool, std::string> read_record();

  // The last record read; valid until the next read.
  std::size_t field_count() const { return field_ends_.size(); }
  std::string_view field(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : field_ends_[i - 1];
    return {record_.data() + begin, field_ends_[i] - begin};
  }

  // Where the last record began: its number among the records read (the
  // first is 0, a header included), its line (from 1) and its offset in
  // the input (from 0). Empty lines are no records but count as lines.
  std::uint64_t record_number() const { return record_number_; }
  std::uint64_t record_line() const { return record_line_; }
  std::uint64_t record_byte() const { return record_byte_; }
  // The records read so far and the line the input has reached: where a
  // reader of the text after this one's starts.
  std::uint64_t records_read() const { return records_read_; }
  std::uint64_t line() const { return line_; }

 private:
  enum class FieldEnd : std::uint8_t { Separator, LineFeed, CarriageReturn, Input };

  // Makes at least one unread byte available; false at the end of the input.
  std::expected<bool, std::string> fill();
  std::expected<FieldEnd, std::string> finish_plain_field();
  std::expected<FieldEnd, std::string> read_quoted_field();
  // `bytes` lies in the buffer.
  void append(const char* bytes, std::size_t n);
  void append_quote();
  void grow_record(std::size_t needed);
  std::expected<bool, std::string> check_utf8() const;

  // Padding after the buffer and spare room after the record, for the
  // fixed-size copy of short fields.
  static constexpr std::size_t kCopySlack = 16;

  std::unique_ptr<ByteSource> source_;
  // kBufferBytes of input and kCopySlack of padding.
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  // Input offset of buffer_[0].
  std::uint64_t buffer_offset_ = 0;
  bool input_done_ = false;

  // The record: the field texts back to back, and where each one ends.
  std::string record_;
  std::size_t record_size_ = 0;
  std::vector<std::size_t> field_ends_;

  std::uint64_t records_read_ = 0;
  std::uint64_t line_ = 1;
  // The last line break consumed was a CR: an LF right after it belongs
  // to the same break, even when the buffer was refilled in between.
  bool after_cr_ = false;
  std::uint64_t record_number_ = 0;
  std::uint64_t record_line_ = 0;
  std::uint64_t record_byte_ = 0;
};

}  // namespace quivel_sql::bulk
