#include "dataframe/stream/bounded_csv_framer.h"

#include <utility>

#include <arrow/io/file.h>

#include "dataframe/io/open_file.h"
#include "dataframe/stream/saturating_add.h"

namespace quivel_dataframe {

namespace {

DataFrameError ended_inside_quotes() {
  return DataFrameError::SchemaMismatch{"CSV input ended inside a quoted record"};
}

// The end of a record scan: its error, or success at the end of the input.
Result<void> fail_or_done(Result<bool> more) {
  if (!more) return fail(std::move(more).error());
  return {};
}

}  // namespace

BoundedCsvFramer::BoundedCsvFramer(std::string path, std::shared_ptr<arrow::io::MemoryMappedFile> file,
                                   std::uint64_t max_frame_bytes, std::optional<char> quote, char delimiter)
    : path_(std::move(path)),
      file_(std::move(file)),
      max_frame_bytes_(max_frame_bytes),
      quote_(quote),
      delimiter_(delimiter) {}

BoundedCsvFramer::LineEnd BoundedCsvFramer::step(QuoteState& state, char c) const {
  if (c != '\n' && c != '\r') state.content = true;
  if (quote_) {
    if (state.after_quote) {
      state.after_quote = false;
      if (c == *quote_) return LineEnd::none;  // a doubled quote: still quoted
      state.in_quotes = false;
    } else if (state.in_quotes) {
      state.after_quote = c == *quote_;
      return LineEnd::none;
    }
    if (c == *quote_ && state.field_start) {
      state.in_quotes = true;
      state.field_start = false;
      return LineEnd::none;
    }
    state.field_start = c == delimiter_;
  }
  if (c != '\n') return LineEnd::none;
  const bool blank = !state.content;
  state = QuoteState{};
  return blank ? LineEnd::blank : LineEnd::record;
}

Result<std::size_t> BoundedCsvFramer::read_chunk(std::string& buffer) {
  const std::size_t old = buffer.size();
  const auto limit = static_cast<std::size_t>(max_frame_bytes_);
  const std::size_t room = old < limit ? limit - old : limit;
  buffer.resize(old + room);
  auto read = read_some(*file_, buffer.data() + old, room, path_);
  if (!read) {
    buffer.resize(old);
    return fail(std::move(read).error());
  }
  buffer.resize(old + *read);
  return *read;
}

Result<bool> BoundedCsvFramer::refill(std::string& buffer, std::size_t& pos, const QuoteState& state) {
  buffer.clear();
  pos = 0;
  auto read = read_chunk(buffer);
  if (!read) return fail(std::move(read).error());
  if (*read != 0) return true;
  finished_ = true;
  if (state.in_quotes && !state.after_quote) return fail(ended_inside_quotes());
  return false;
}

Result<void> BoundedCsvFramer::discard_record_tail(QuoteState state, std::string pending) {
  std::size_t pos = 0;
  while (true) {
    if (pos == pending.size()) {
      auto more = refill(pending, pos, state);
      if (!more || !*more) return fail_or_done(std::move(more));
    }
    if (step(state, pending[pos++]) != LineEnd::none) {
      carry_ = pending.substr(pos);
      return {};
    }
  }
}

DataFrameError BoundedCsvFramer::record_limit_error(const ResourceBudget& budget) const {
  const ResourceUsage usage = budget.usage();
  return DataFrameError::ResourceLimit{
      ResourceStage::Source, saturating_add(saturating_add(usage.reserved_bytes, max_frame_bytes_), std::uint64_t{1}),
      budget.byte_limit(), usage.in_flight_batches, budget.batch_limit()};
}

Result<std::optional<FramedBytes>> BoundedCsvFramer::next_frame(std::uint64_t max_records,
                                                                const ResourceBudget& budget) {
  if (finished_ && carry_.empty()) return std::nullopt;
  auto reservation = budget.reserve_inner(ResourceStage::Source, saturating_mul(max_frame_bytes_, std::uint64_t{2}), 0);
  if (!reservation) return fail(std::move(reservation).error());

  std::string bytes = std::exchange(carry_, std::string());
  bytes.reserve(static_cast<std::size_t>(max_frame_bytes_));
  QuoteState state;
  std::uint64_t records = 0;
  std::size_t pos = 0;
  std::size_t start = 0;  // past the blank lines before the first record
  std::size_t end = 0;    // just past the last whole record or blank line
  bool at_input_end = false;
  while (true) {
    if (pos == bytes.size()) {
      if (bytes.size() >= max_frame_bytes_) {
        if (records > 0) break;
        if (start > 0) {
          // Only blank lines so far: they give no rows, so they make room.
          bytes.erase(0, start);
          pos -= start;
          start = end = 0;
          continue;
        }
        // One record fills the frame: it fails unless the input ends here.
        std::string pending;
        auto read = read_chunk(pending);
        if (!read) return fail(std::move(read).error());
        if (*read == 0) {
          finished_ = at_input_end = true;
          break;
        }
        if (auto tail = discard_record_tail(state, std::move(pending)); !tail) return fail(std::move(tail).error());
        return fail(record_limit_error(budget));
      }
      if (finished_) {
        at_input_end = true;
        break;
      }
      auto read = read_chunk(bytes);
      if (!read) return fail(std::move(read).error());
      if (*read == 0) finished_ = true;
      continue;
    }
    const LineEnd line_end = step(state, bytes[pos++]);
    if (line_end == LineEnd::none) continue;
    end = pos;
    if (line_end == LineEnd::blank) {
      if (records == 0) start = pos;
      continue;
    }
    records = saturating_add(records, std::uint64_t{1});
    if (max_records != 0 && records >= max_records) break;
  }
  if (at_input_end && end < bytes.size()) {
    if (state.in_quotes && !state.after_quote) return fail(ended_inside_quotes());
    if (state.content) records = saturating_add(records, std::uint64_t{1});
    end = bytes.size();
  }
  // Only at the end of the input can a frame hold no record.
  if (records == 0) return std::nullopt;
  carry_ = bytes.substr(end);
  bytes.resize(end);
  bytes.erase(0, start);
  return FramedBytes{std::move(bytes), *std::move(reservation), records};
}

Result<void> BoundedCsvFramer::skip_record(const ResourceBudget& budget) {
  std::string buffer = std::exchange(carry_, std::string());
  QuoteState state;
  std::uint64_t count = 0;
  std::size_t pos = 0;
  while (true) {
    if (pos == buffer.size()) {
      auto more = refill(buffer, pos, state);
      if (!more || !*more) return fail_or_done(std::move(more));
    }
    if (count == max_frame_bytes_) {
      if (auto tail = discard_record_tail(state, buffer.substr(pos)); !tail) return fail(std::move(tail).error());
      return fail(record_limit_error(budget));
    }
    ++count;
    const LineEnd line_end = step(state, buffer[pos++]);
    if (line_end == LineEnd::blank) count = 0;
    if (line_end == LineEnd::record) {
      carry_ = buffer.substr(pos);
      return {};
    }
  }
}

}  // namespace quivel_dataframe
