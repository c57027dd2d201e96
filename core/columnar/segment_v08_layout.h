#pragma once

// StreamingSegmentLayoutV08: the checked metadata of one streaming segment
// (header, schema, row-group directory), loaded once and never changed.
// Loading reads only the three metadata objects, each refused unread past
// the caller's byte limit, and checks them in a fixed order, so one damage
// always reports the same error; every invariant the row-group reads rely
// on holds once it has loaded.

#include <cstdint>
#include <span>
#include <vector>

#include "core/columnar/error.h"
#include "core/columnar/segment_v08_provider.h"
#include "core/columnar/segment_v08_records.h"
#include "core/columnar/segment_v2_schema.h"

namespace quivel_core::columnar::segment_v08 {

struct StreamingSegmentLayoutV08 {
  StreamingSegmentHeaderV08 header;
  Schema schema;
  std::vector<StreamingRowGroupV08> row_groups;

  // Loads and checks the segment's metadata; `metadata_limit` bounds each
  // object by itself. The provider's errors pass through unchanged.
  static ColumnarResult<StreamingSegmentLayoutV08> load(RangeAddressableSegmentProvider& provider,
                                                        std::uint32_t table_id, std::uint64_t segment_id,
                                                        std::uint64_t metadata_limit);
};

// The directory rules, first violation reported: counts agree with the
// header, row groups are non-empty and contiguous from row 0 to the
// header's row count, each has one positive-length chunk per schema column
// and byte totals that match them and an Arrow bound not below its
// decoded size.
ColumnarResult<void> validate_directory(const StreamingSegmentHeaderV08& header, std::size_t schema_columns,
                                        std::span<const StreamingRowGroupV08> row_groups);

}  // namespace quivel_core::columnar::segment_v08
