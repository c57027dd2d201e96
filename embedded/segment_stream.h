#pragma once

// A stored streaming segment opened as a bounded DataFrame stream. The
// stream's budget first holds its whole byte limit for the source, so
// nothing else in the stream can take memory while the segment's metadata
// loads; once the cursor says what its metadata keeps, the charge shrinks
// to that, and every failure on the way gives the whole charge back.

#include <cstdint>
#include <string_view>

#include "dataframe/error.h"
#include "dataframe/stream/columnar_segment_provider.h"
#include "dataframe/stream/dataframe_stream.h"
#include "dataframe/stream/resource_budget.h"
#include "dataframe/stream/stream_options.h"
#include "embedded/error.h"

namespace quivel_embedded {

// The two numbers of a segment id text "table_id:segment_id".
struct SegmentAddress {
  std::uint32_t table_id;
  std::uint64_t segment_id;
  friend bool operator==(const SegmentAddress&, const SegmentAddress&) = default;
};

// Each part decimal digits, an optional leading "+", within its type;
// InvalidFormat naming what did not read.
Result<SegmentAddress> parse_segment_id(std::string_view text);

// Opens `provider` with the budget's byte limit as its metadata limit and
// streams its cursor; `budget` (a handle on the stream's counters) must
// hold nothing yet.
quivel_dataframe::Result<quivel_dataframe::DataFrameStream> open_columnar_segment_stream(
    const quivel_dataframe::ColumnarSegmentProvider& provider, const quivel_dataframe::ResourceBudget& budget,
    const quivel_dataframe::StreamOptions& options);

}  // namespace quivel_embedded
