#pragma once

// ChunkedSegmentAccessV08: a loaded streaming segment and the provider of
// its objects, read one row group at a time. It keeps no reading position
// (its caller does), so reading a row group again fetches and decodes its
// chunks again, and a failed read changes nothing: the caller may retry it
// or read another row group.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/columnar/error.h"
#include "core/columnar/segment_v08_layout.h"
#include "core/columnar/segment_v08_provider.h"
#include "core/columnar/segment_v2_record_batch.h"

namespace quivel_core::columnar::segment_v08 {

class ChunkedSegmentAccessV08 {
 public:
  ChunkedSegmentAccessV08(StreamingSegmentLayoutV08 layout, std::shared_ptr<RangeAddressableSegmentProvider> provider,
                          std::uint32_t table_id, std::uint64_t segment_id)
      : layout_(std::move(layout)), provider_(std::move(provider)), table_id_(table_id), segment_id_(segment_id) {}

  // The projected columns of one row group in projection order (schema
  // entries, columns and null bitmaps), each chunk checked against its
  // directory entry before and after decoding; no row ids. The first
  // failing column fails the whole read.
  ColumnarResult<segment_v2::RecordBatch> read_row_group(std::uint64_t row_group,
                                                         std::span<const std::size_t> projection) const;

  const StreamingSegmentLayoutV08& layout() const { return layout_; }
  std::uint32_t table_id() const { return table_id_; }
  std::uint64_t segment_id() const { return segment_id_; }

 private:
  StreamingSegmentLayoutV08 layout_;
  std::shared_ptr<RangeAddressableSegmentProvider> provider_;
  std::uint32_t table_id_;
  std::uint64_t segment_id_;
};

}  // namespace quivel_core::columnar::segment_v08
