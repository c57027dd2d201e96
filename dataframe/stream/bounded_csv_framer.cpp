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

bool BoundedCsvFramer::step(QuoteState& state, char c) const {
  if (!quote_) return c == '\n';
  if (state.after_quote) {
    state.after_quote = false;
    if (c == *quote_) return false;  // a doubled quote: still quoted
    state.in_quotes = false;
  } else if (state.in_quotes) {
    state.after_quote = c == *quote_;
    return false;
  }
  if (c == *quote_ && state.field_start) {
    state.in_quotes = true;
    state.field_start = false;
    return false;
  }
  state.field_start = c == delimiter_;
  if (c != '\n') return false;
  state = QuoteState{};
  return true;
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
    if (step(state, pending[pos++])) {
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
  std::size_t end = 0;  // just past the last whole record
  bool at_input_end = false;
  while (true) {
    if (pos == bytes.size()) {
      if (bytes.size() >= max_frame_bytes_) {
        if (end > 0) break;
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
    if (step(state, bytes[pos++])) {
      records = saturating_add(records, std::uint64_t{1});
      end = pos;
      if (max_records != 0 && records >= max_records) break;
    }
  }
  if (at_input_end && end < bytes.size()) {
    if (state.in_quotes && !state.after_quote) return fail(ended_inside_quotes());
    records = saturating_add(records, std::uint64_t{1});
    end = bytes.size();
  }
  if (end == 0) return std::nullopt;
  carry_ = bytes.substr(end);
  bytes.resize(end);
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
    if (step(state, buffer[pos++])) {
      carry_ = buffer.substr(pos);
      return {};
    }
  }
}

}  // namespace quivel_dataframe
