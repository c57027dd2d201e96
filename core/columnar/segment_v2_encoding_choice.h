#pragma once

// Which encoding the segment writer gives a chunk: chosen from the chunk's
// own values (the statistics below) and the schema column's logical type,
// so each row group of a column may get another one. The choice only ever
// trades size: every encoding it names stores every value of its type.

#include <cstddef>
#include <cstdint>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "core/columnar/encoding_v2.h"
#include "core/columnar/logical_type.h"

namespace quivel_core::columnar {

// What the choice looks at. Int64 and Bool columns count only the values
// whose bit is set (rows past the bitmap's end count as absent; every row
// without a bitmap); Binary columns count every row, NULL slots included.
struct ChunkStatistics {
  std::uint64_t value_count = 0;
  std::uint64_t distinct_count = 0;  // Int64, Bool
  // Int64: the counted values never decrease (false with none counted).
  // Binary: no value sorts below the one before it, in byte order.
  bool sorted = false;
  std::uint64_t range = 0;       // Int64: largest minus smallest counted value
  std::size_t longest_value = 0;  // Binary: bytes of the longest value

  friend bool operator==(const ChunkStatistics&, const ChunkStatistics&) = default;
};

ChunkStatistics chunk_statistics(const Column& column, const Bitmap* nulls);

// Int64: Delta when sorted, else For over a range below 65536, else Rle
// when each distinct value appears more than 3 times on average, else
// Plain. Floats: ByteStreamSplit. Bool: Rle when each distinct value
// appears more than 3 times on average, else Bitpack. Binary:
// IncrementalString when sorted and every value fits its 16-bit lengths,
// else Plain. Fixed: Plain.
EncodingV2 choose_encoding(const LogicalType& type, const ChunkStatistics& stats);

}  // namespace quivel_core::columnar
