#pragma once

// segment_v2::RecordBatch: rows of a version-2 segment in columns, what
// the writer buffers and what the reader returns for one row group. The
// columns follow the schema entries one for one and are all of one length;
// each may carry a null bitmap (absent: every value present). Row ids are
// the columnar scan's to attach: the writer ignores them and the reader
// leaves them absent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "core/columnar/segment_v2_schema.h"

namespace quivel_core::columnar::segment_v2 {

struct RecordBatch {
  Schema schema;
  std::vector<Column> columns;
  std::vector<std::optional<Bitmap>> null_bitmaps;
  std::optional<std::vector<std::uint64_t>> row_ids;

  // The length of the first column; 0 for a batch without columns.
  std::size_t num_rows() const { return columns.empty() ? 0 : columns.front().size(); }
};

}  // namespace quivel_core::columnar::segment_v2
