#pragma once

// Rle (code 2), for Int64 and Bool columns: maximal runs of equal values.
// After the common header: the run count (u32), then per run its value
// (Int64: i64; Bool: u8 1 or 0) and its length (u32). Neighbouring runs
// never hold the same value.

#include <string>
#include <string_view>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "core/columnar/error.h"
#include "core/columnar/logical_type.h"

namespace quivel_core::columnar {

ColumnarResult<std::string> encode_rle(const Column& column, const Bitmap* nulls);
std::string encode_rle_int64(const Column::Int64& column, const Bitmap* nulls);
std::string encode_rle_bool(const Column::Bool& column, const Bitmap* nulls);
ColumnarResult<DecodedChunk> decode_rle(std::string_view chunk, const LogicalType& type);

}  // namespace quivel_core::columnar
