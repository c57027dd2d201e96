#pragma once

// The Arrow form of the columns a streaming segment decodes to. Each
// logical type has one Arrow type, so a cursor can announce its schema
// before it has read any row group, and every batch it returns carries
// exactly that schema.
// where the layouts agree, so a row group is not copied twice.

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/columnar/segment_v2_record_batch.h"
#include "core/columnar/segment_v2_schema.h"
#include "dataframe/error.h"

namespace quivel_embedded::columnar_api {

// The most value bytes one Arrow binary array can address with its 32-bit
// offsets.
inline constexpr std::uint64_t kArrowBinaryByteLimit = std::numeric_limits<std::int32_t>::max();

// Field per column in schema order: the column's name and nullable flag,
// no metadata, the column's logical type as its Arrow type.
std::shared_ptr<arrow::Schema> arrow_schema_of(const quivel_core::columnar::Schema& schema);

// The batch's columns as Arrow arrays, each with its bitmap's nulls (rows
// past a short bitmap are null). Before any array is built, a Binary
// column whose present values add up to more than `binary_byte_limit`
// bytes is refused with SchemaMismatch "V08 binary column does not fit
// Arrow"; the limit never exceeds kArrowBinaryByteLimit.
quivel_dataframe::Result<std::vector<std::shared_ptr<arrow::Array>>> core_batch_to_arrow(
    const quivel_core::columnar::segment_v2::RecordBatch& batch, std::uint64_t binary_byte_limit = kArrowBinaryByteLimit);

}  // namespace quivel_embedded::columnar_api
