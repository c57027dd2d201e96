/*
 * Turns a textual segment id into a DataFrame stream over that stored segment. The id is parsed
 * and the segment's layout checked before anything is opened; then a fresh budget is charged with
 * its whole limit, the cursor is opened under that limit, and the charge is cut to what the
 * cursor's metadata may keep. Cursor and charge pass together into the batch source that the
 * returned stream reads from. Errors of the DataFrame and bridge layers are turned into the
 * embedded Error on the way out.
 */
#include "embedded/segment_stream.h"

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/columnar/kvs_bridge.h"
#include "dataframe/stream/columnar_segment_source.h"
#include "embedded/columnar_api.h"
#include "embedded/database.h"

namespace quivel_embedded {
namespace {

using quivel_core::columnar::kvs_bridge::ColumnarKvsBridge;
using quivel_core::columnar::kvs_bridge::StreamingLayoutPreflight;
using quivel_dataframe::DataFrameError;
using quivel_dataframe::ResourceStage;

// Digits only after one optional "+", and no more than T holds.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // Takes off one sign at most: "+7" reads as 7, while "++7" leaves "+7" and fails the digit test
  // below.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Catches both an empty part, as in "5:", and a lone "+".
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses a number too large for T: with 32 bits 4294967295 reads, 4294967296 does not.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Error invalid_id(std::string message) { return quivel_core::Error(quivel_core::Error::InvalidFormat{std::move(message)}); }

Error refused(std::string_view reason) {
  return Error::DataFrame{
      DataFrameError(DataFrameError::StreamingUnsupported{"columnar_segment_scan", std::string(reason)}).message()};
}

Error dataframe_error(const DataFrameError& error) { return Error::DataFrame{error.message()}; }

}  // namespace

Result<SegmentAddress> parse_segment_id(std::string_view text) {
  const std::size_t colon = text.find(':');
  // Wants exactly one colon: "1:2" passes, "12" and "1:2:3" do not. An empty side gets through
  // here and is refused by parse_unsigned, with the message for that side.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return fail(invalid_id(fmt::format("invalid segment ID format: expected 'table_id:segment_id', got '{}'", text)));
  }
  const std::string_view table_part = text.substr(0, colon);
  const std::string_view segment_part = text.substr(colon + 1);
  const auto table_id = parse_unsigned<std::uint32_t>(table_part);
  if (!table_id) return fail(invalid_id(fmt::format("invalid table_id in segment ID: '{}'", table_part)));
  const auto segment_id = parse_unsigned<std::uint64_t>(segment_part);
  if (!segment_id) return fail(invalid_id(fmt::format("invalid segment_id in segment ID: '{}'", segment_part)));
  return SegmentAddress{*table_id, *segment_id};
}

quivel_dataframe::Result<quivel_dataframe::DataFrameStream> open_columnar_segment_stream(
    const quivel_dataframe::ColumnarSegmentProvider& provider, const quivel_dataframe::ResourceBudget& budget,
    const quivel_dataframe::StreamOptions& options) {
  const std::uint64_t limit = budget.byte_limit();
  auto reservation = budget.reserve_inner(ResourceStage::Source, limit, 0);
  if (!reservation) return quivel_dataframe::fail(std::move(reservation.error()));
  // The reservation gives itself back when dropped, on every failure below.
  auto cursor = provider.open(limit);
  if (!cursor) return quivel_dataframe::fail(std::move(cursor.error()));
  const std::uint64_t footprint = (*cursor)->metadata_footprint_upper_bound();
  if (footprint > limit) {
    // The cursor goes before its charge, so the budget does not show the bytes as free while the
    // metadata still occupies them. A footprint equal to the limit is accepted and never comes
    // here.
    cursor->reset();
    reservation->release();
    return quivel_dataframe::fail(DataFrameError::ResourceLimit{
        ResourceStage::Source, footprint, limit, budget.usage().in_flight_batches, budget.batch_limit()});
  }
  // With a limit of 1000 bytes and a footprint of 300, 700 return to the budget for the rest of
  // the stream.
  reservation->shrink_to(footprint);
  // The source owns the reservation beside the cursor, so the metadata stays charged after this
  // function returns.
  auto source = std::make_unique<quivel_dataframe::ColumnarSegmentBatchSource>(options, budget, *std::move(cursor),
                                                                               *std::move(reservation));
  return quivel_dataframe::DataFrameStream::from_opened_source(std::move(source), budget);
}

Result<quivel_dataframe::DataFrameStream> Database::stream_columnar_segment_v08_by_id(
    std::string_view segment_id, const quivel_dataframe::StreamOptions& options) const {
  // Parsed first, so a malformed id is reported as such even on an in-memory database.
  auto address = parse_segment_id(segment_id);
  if (!address) return fail(std::move(address.error()));
  // An in-memory database keeps its segments outside the store.
  if (in_memory_) return fail(refused("requires_v08_chunked_layout"));

  ColumnarKvsBridge bridge(store_);
  // Tells a segment in the older layout from one that does not exist, so each gets its own reason
  // before a cursor is opened.
  auto layout = bridge.streaming_layout_preflight_v08(address->table_id, address->segment_id);
  if (!layout) return fail(dataframe_error(columnar_api::map_v08_error(layout.error())));
  if (*layout == StreamingLayoutPreflight::LegacyV2) return fail(refused("requires_v08_chunked_layout"));
  if (*layout == StreamingLayoutPreflight::Missing) return fail(refused("v08_segment_not_found"));

  const columnar_api::EmbeddedV08SegmentProvider provider(std::move(bridge), address->segment_id, address->table_id);
  // Made new for this stream, which meets the rule that open_columnar_segment_stream gets a budget
  // holding nothing.
  const quivel_dataframe::ResourceBudget budget(options);
  auto stream = open_columnar_segment_stream(provider, budget, options);
  if (!stream) return fail(dataframe_error(stream.error()));
  return *std::move(stream);
}

}  // namespace quivel_embedded
