#pragma once

// RangeAddressableSegmentProvider: where the objects of streaming segments
// come from, each fetched whole by its address. The reader asks for the
// header, the schema and the directory once, then one chunk per row group
// and projected column as it reads; keeping the objects apart is what lets
// it check the metadata before touching any column data.

#include <cstdint>
#include <string>

#include "core/columnar/error.h"

namespace quivel_core::columnar::segment_v08 {

class RangeAddressableSegmentProvider {
 public:
  virtual ~RangeAddressableSegmentProvider() = default;

  // Each returns the object's bytes; a missing object is NotFound.
  virtual ColumnarResult<std::string> read_header(std::uint32_t table_id, std::uint64_t segment_id) = 0;
  virtual ColumnarResult<std::string> read_schema(std::uint32_t table_id, std::uint64_t segment_id) = 0;
  virtual ColumnarResult<std::string> read_directory(std::uint32_t table_id, std::uint64_t segment_id) = 0;
  virtual ColumnarResult<std::string> read_chunk(std::uint32_t table_id, std::uint64_t segment_id,
                                                 std::uint32_t row_group, std::uint16_t column) = 0;
};

}  // namespace quivel_core::columnar::segment_v08
