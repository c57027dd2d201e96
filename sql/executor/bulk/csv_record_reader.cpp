#include "sql/executor/bulk/csv_record_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/internal_fault.h"
#include "core/try.h"
#include "core/unicode.h"
#include "sql/executor/bulk/csv_scan.h"

namespace quivel_sql::bulk {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The first comma or line-break byte in [p, limit), or `limit`. `limit`
// is the end of the buffer's data: the block reads may run into the
// buffer's padding, whose stale bytes are never taken for a match.
#if defined(__SSE2__)
const char* find_field_end(const char* p, const char* limit) {
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; p < limit; p += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, comma), _mm_cmpeq_epi8(block, lf)),
                                      _mm_cmpeq_epi8(block, cr));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return std::min(p + std::countr_zero(mask), limit);
  }
  return limit;
}
#else
const char* find_field_end(const char* p, const char* limit) { return field_end_within(p, limit); }
#endif

bool all_ascii(const char* p, std::size_t n) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    seen |= word;
  }
  for (; i < n; ++i) seen |= static_cast<unsigned char>(p[i]);
  return (seen & kHighBits) == 0;
}

// The length of the longest valid UTF-8 prefix of `text`, or npos when all
// of it is valid.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const quivel_core::unicode::Character c = quivel_core::unicode::decode_character(text, i);
    if (!c.valid) return i;
    i += c.size;
  }
  return std::string_view::npos;
}

}  // namespace

CsvRecordReader::CsvRecordReader(std::unique_ptr<ByteSource> source) : CsvRecordReader(std::move(source), Start{}) {}

CsvRecordReader::CsvRecordReader(std::unique_ptr<ByteSource> source, Start start)
    : source_(std::move(source)),
      buffer_(std::make_unique<char[]>(kBufferBytes + kCopySlack)),
      buffer_offset_(start.offset),
      records_read_(start.records),
      line_(start.line) {
  if (!source_) quivel_core::internal_fault("CSV record reader without a source");
  record_.resize(256);
}

std::expected<bool, std::string> CsvRecordReader::fill() {
  if (pos_ < end_) return true;
  buffer_offset_ += end_;
  pos_ = end_ = 0;
  if (input_done_) return false;
  QUIVEL_TRY_ASSIGN(const std::size_t got, source_->read(buffer_.get(), kBufferBytes));
  if (got > kBufferBytes) quivel_core::internal_fault("byte source returned more bytes than asked for");
  if (got == 0) {
    // Never asked again: a terminal's end of input is not sticky.
    input_done_ = true;
    return false;
  }
  end_ = got;
  return true;
}

void CsvRecordReader::grow_record(std::size_t needed) {
  record_.resize(std::max(record_.size() * 2, needed));
}

// Most fields are short: they are copied as one fixed block of kCopySlack
// bytes, which compiles to a few moves instead of a call. The block may
// read past the field, never past the buffer's padding, and may write past
// the field into the record's spare room, which the next field overwrites.
inline void CsvRecordReader::append(const char* bytes, std::size_t n) {
  if (record_size_ + n + kCopySlack > record_.size()) grow_record(record_size_ + n + kCopySlack);
  char* out = record_.data() + record_size_;
  if (n <= kCopySlack) {
    std::memcpy(out, bytes, kCopySlack);
  } else {
    std::memcpy(out, bytes, n);
  }
  record_size_ += n;
}

void CsvRecordReader::append_quote() {
  if (record_size_ + 1 > record_.size()) grow_record(record_size_ + 1);
  record_[record_size_++] = '"';
}

std::expected<bool, std::string> CsvRecordReader::read_record() {
  record_size_ = 0;
  field_ends_.clear();
  // Line breaks ahead of the record: empty lines, or the LF of the CR LF
  // that ended the previous record.
  for (;;) {
    QUIVEL_TRY_ASSIGN(const bool more, fill());
    if (!more) return false;
    const char c = buffer_[pos_];
    if (c == '\n') {
      if (!after_cr_) ++line_;
      after_cr_ = false;
    } else if (c == '\r') {
      ++line_;
      after_cr_ = true;
    } else {
      break;
    }
    ++pos_;
  }
  after_cr_ = false;
  record_number_ = records_read_++;
  record_line_ = line_;
  record_byte_ = buffer_offset_ + pos_;

  for (;;) {
    FieldEnd end = FieldEnd::Input;
    bool more = pos_ < end_;
    if (!more) {
      QUIVEL_TRY_ASSIGN(more, fill());
    }
    if (!more) {
      // A separator right before the end of the input: an empty last field.
    } else if (buffer_[pos_] == '"') {
      ++pos_;
      QUIVEL_TRY_ASSIGN(end, read_quoted_field());
    } else {
      const char* begin = buffer_.get() + pos_;
      const char* limit = buffer_.get() + end_;
      const char* stop = find_field_end(begin, limit);
      if (stop != limit) {
        append(begin, static_cast<std::size_t>(stop - begin));
        pos_ = static_cast<std::size_t>(stop - buffer_.get()) + 1;
        end = *stop == ',' ? FieldEnd::Separator : *stop == '\n' ? FieldEnd::LineFeed : FieldEnd::CarriageReturn;
      } else {
        QUIVEL_TRY_ASSIGN(end, finish_plain_field());
      }
    }
    field_ends_.push_back(record_size_);
    if (end == FieldEnd::Separator) continue;
    if (end == FieldEnd::LineFeed) ++line_;
    if (end == FieldEnd::CarriageReturn) {
      ++line_;
      after_cr_ = true;
    }
    break;
  }
  return check_utf8();
}

std::expected<CsvRecordReader::FieldEnd, std::string> CsvRecordReader::finish_plain_field() {
  for (;;) {
    QUIVEL_TRY_ASSIGN(const bool more, fill());
    if (!more) return FieldEnd::Input;
    const char* begin = buffer_.get() + pos_;
    const char* limit = buffer_.get() + end_;
    const char* stop = find_field_end(begin, limit);
    append(begin, static_cast<std::size_t>(stop - begin));
    pos_ = static_cast<std::size_t>(stop - buffer_.get());
    if (stop == limit) continue;
    ++pos_;
    return *stop == ',' ? FieldEnd::Separator : *stop == '\n' ? FieldEnd::LineFeed : FieldEnd::CarriageReturn;
  }
}

// Called after the opening quote. A quote that is never closed fails the
// load, naming the line its record began on, rather than taking the rest
// of the input into one field: the DataFrame readers refuse such input
// alike. Text between a closing quote and the next separator is kept as
// written, so "ab"c reads as abc.
std::expected<CsvRecordReader::FieldEnd, std::string> CsvRecordReader::read_quoted_field() {
  // Line breaks inside the field count as lines too, CR LF as one.
  bool prev_cr = false;
  for (;;) {
    QUIVEL_TRY_ASSIGN(const bool more, fill());
    if (!more) {
      // Bytes that are not UTF-8 are reported first, as in a whole record.
      field_ends_.push_back(record_size_);
      if (auto valid = check_utf8(); !valid) return std::unexpected(std::move(valid).error());
      return std::unexpected(
          fmt::format("CSV input ended inside a quoted record starting at line {}", record_line_));
    }
    const char* begin = buffer_.get() + pos_;
    const char* limit = buffer_.get() + end_;
    const void* found = std::memchr(begin, '"', static_cast<std::size_t>(limit - begin));
    const char* quote = found != nullptr ? static_cast<const char*>(found) : limit;
    for (const char* p = begin; p < quote; ++p) {
      if (*p == '\n') {
        if (!prev_cr) ++line_;
        prev_cr = false;
      } else {
        prev_cr = *p == '\r';
        if (prev_cr) ++line_;
      }
    }
    append(begin, static_cast<std::size_t>(quote - begin));
    pos_ = static_cast<std::size_t>(quote - buffer_.get());
    if (quote == limit) continue;
    ++pos_;
    QUIVEL_TRY_ASSIGN(const bool after_quote, fill());
    if (!after_quote) return FieldEnd::Input;
    const char c = buffer_[pos_];
    if (c == '"') {
      append_quote();
      ++pos_;
      prev_cr = false;
      continue;
    }
    if (c == ',' || c == '\n' || c == '\r') {
      ++pos_;
      return c == ',' ? FieldEnd::Separator : c == '\n' ? FieldEnd::LineFeed : FieldEnd::CarriageReturn;
    }
    return finish_plain_field();
  }
}

// The field is the record's field position from 0 and the byte index is
// where the first invalid sequence starts within that field's text (its
// valid prefix's length); "byte" is the record's offset in the input.
std::expected<bool, std::string> CsvRecordReader::check_utf8() const {
  if (all_ascii(record_.data(), record_size_)) return true;
  for (std::size_t i = 0; i < field_ends_.size(); ++i) {
    const std::size_t bad = first_invalid_utf8(field(i));
    if (bad == std::string_view::npos) continue;
    return std::unexpected(fmt::format(
        "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in field {} near "
        "byte index {}",
        record_number_, record_line_, i, record_byte_, i, bad));
  }
  return true;
}

}  // namespace quivel_sql::bulk
