#include "sql/executor/bulk/csv_blocks.h"

#include <cstring>
#include <utility>

#include "sql/executor/bulk/csv_scan.h"

namespace quivel_sql::bulk {

CsvBlocks::CsvBlocks(std::unique_ptr<ByteSource> source, std::size_t block_bytes)
    : source_(std::move(source)), block_bytes_(block_bytes) {}

void CsvBlocks::scan() {
  const char* base = pending_.data();
  const std::size_t end = pending_.size();
  std::size_t p = scanned_;
  while (p < end) {
    if (after_cr_) {
      after_cr_ = false;
      if (base[p] != '\n') last_cut_ = p;
    }
    switch (state_) {
      case State::FieldStart:
      case State::AfterQuote:
        // A quote opens a quoted field at its start; after a closing quote
        // it is a quote of the field's text.
        if (base[p] == '"') {
          state_ = State::Quoted;
          ++p;
        } else {
          state_ = State::Plain;
        }
        break;
      case State::Plain: {
        // The commas between plain fields change nothing: a field that
        // starts with a quote is found by the comma before its quote.
        const char* stop = quote_or_line_end_within(base + p, base + end);
        if (stop == base + end) {
          p = end;
          break;
        }
        p = static_cast<std::size_t>(stop - base) + 1;
        if (*stop == '"') {
          // A plain field starts past a line break or a comma, never at a
          // quote, so the byte before this one was scanned.
          if (stop[-1] == ',') state_ = State::Quoted;
          break;
        }
        state_ = State::FieldStart;
        if (*stop == '\n') last_cut_ = p;
        if (*stop == '\r') after_cr_ = true;
        break;
      }
      case State::Quoted: {
        const void* quote = std::memchr(base + p, '"', end - p);
        if (quote == nullptr) {
          p = end;
          break;
        }
        p = static_cast<std::size_t>(static_cast<const char*>(quote) - base) + 1;
        state_ = State::AfterQuote;
        break;
      }
    }
  }
  scanned_ = end;
}

std::optional<CsvBlocks::Block> CsvBlocks::cut(std::size_t at) {
  if (at == 0) return std::nullopt;
  Block block{std::make_shared<const std::string>(pending_.substr(0, at)), offset_};
  pending_.erase(0, at);
  offset_ += at;
  scanned_ -= at;
  last_cut_ = last_cut_ > at ? last_cut_ - at : 0;
  return block;
}

std::expected<std::optional<CsvBlocks::Block>, std::string> CsvBlocks::next() {
  for (;;) {
    if (failed_) {
      // What the input held before the failure, then the failure.
      if (std::optional<Block> block = cut(last_cut_)) return block;
      return std::unexpected(*failed_);
    }
    if (last_cut_ >= block_bytes_ || (input_done_ && last_cut_ > 0)) return cut(last_cut_);
    if (input_done_) return cut(pending_.size());
    const std::size_t before = pending_.size();
    pending_.resize(before + block_bytes_);
    auto got = source_->read(pending_.data() + before, block_bytes_);
    pending_.resize(before + (got ? *got : 0));
    if (!got) {
      failed_ = std::move(got).error();
    } else if (*got == 0) {
      input_done_ = true;
    } else {
      scan();
    }
  }
}

}  // namespace quivel_sql::bulk
