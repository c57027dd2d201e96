/*
 * Streams a stored V08 segment to the DataFrame engine as Arrow record batches, one row group at a
 * time. The provider's open checks which layout is stored, loads the metadata and hands both
 * layout and storage access to a new cursor. From there next_batch_plan reports the memory bounds
 * of the current row group, and next_batch reads, converts and checks it before stepping on. Both
 * calls share next_row_group_ and closed_, and only a successful next_batch moves the position.
 * Failures of the columnar layer pass through map_v08_error on their way out.
 */
#include "embedded/columnar_api.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "core/saturating.h"

namespace quivel_embedded::columnar_api {
namespace {

using quivel_core::saturating_add;
using quivel_core::columnar::ColumnarError;
using quivel_core::columnar::kvs_bridge::ColumnarKvsBridge;
using quivel_core::columnar::kvs_bridge::StreamingLayoutPreflight;
using quivel_core::columnar::segment_v08::ChunkedSegmentAccessV08;
using quivel_core::columnar::segment_v08::StreamingSegmentLayoutV08;
using quivel_dataframe::ColumnarBatchPlan;
using quivel_dataframe::DataFrameError;
using quivel_dataframe::fail;
using quivel_dataframe::Result;
using quivel_dataframe::StreamingGuarantee;
using quivel_dataframe::StreamingOperatorKind;

constexpr std::string_view kOperation = "columnar_segment_scan";

// Multiplies, giving the largest 64-bit value on overflow, so that an upper bound built from it
// can never wrap round to a small number.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// What the library refuses of a batch: columns that do not fit the schema,
// and nulls where a field promises none.
arrow::Status check_batch(const arrow::RecordBatch& batch) {
  // Validate compares column lengths and types with the schema but does not look at the nullable
  // flag, which is why the loop below is needed as well.
  ARROW_RETURN_NOT_OK(batch.Validate());
  for (int i = 0; i < batch.num_columns(); ++i) {
    const auto& field = batch.schema()->field(i);
    if (!field->nullable() && batch.column(i)->null_count() > 0) {
      return arrow::Status::Invalid("Column '", field->name(), "' is declared as non-nullable but contains null values");
    }
  }
  return arrow::Status::OK();
}

}  // namespace

DataFrameError map_v08_error(const ColumnarError& error) {
  if (error.is<ColumnarError::RequiresV08ChunkedLayout>()) {
    return DataFrameError::StreamingUnsupported{std::string(kOperation), "requires_v08_chunked_layout"};
  }
  if (error.is<ColumnarError::NotFound>()) {
    return DataFrameError::StreamingUnsupported{std::string(kOperation), "v08_segment_not_found"};
  }
  return DataFrameError::SchemaMismatch{"V08 columnar segment error: " + error.message()};
}

// access_ is declared before projection_ and so is initialized first; projection_ must take its
// size from the member, because the parameter has already been moved from. Filling it with 0, 1, 2
// and so on selects every column in schema order.
EmbeddedV08SegmentCursor::EmbeddedV08SegmentCursor(ChunkedSegmentAccessV08 access,
                                                   std::shared_ptr<arrow::Schema> schema)
    : access_(std::move(access)), projection_(access_.layout().schema.size()), schema_(std::move(schema)) {
  std::iota(projection_.begin(), projection_.end(), std::size_t{0});
}

// Adds fixed allowances to the sizes found in the layout, without reading storage. Columns "id"
// and "name" give 384 + 130 + 132 = 646, one row group of two chunks gives 128 + 160 + 256 = 544,
// and the result is 1190.
std::uint64_t EmbeddedV08SegmentCursor::metadata_footprint_upper_bound() const {
  const StreamingSegmentLayoutV08& layout = access_.layout();
  std::uint64_t schema_bytes = 384;
  for (const auto& column : layout.schema) {
    schema_bytes = saturating_add(schema_bytes, saturating_add<std::uint64_t>(128, column.name.size()));
  }
  std::uint64_t directory_bytes = 128;
  for (const auto& group : layout.row_groups) {
    directory_bytes =
        saturating_add(directory_bytes, saturating_add<std::uint64_t>(160, times(128, group.chunks.size())));
  }
  return saturating_add(schema_bytes, directory_bytes);
}

Result<std::optional<ColumnarBatchPlan>> EmbeddedV08SegmentCursor::next_batch_plan() {
  // An empty optional means the end of the stream, not an error. It is returned after the last row
  // group and after close, however often the call is repeated.
  if (closed_ || next_row_group_ == row_group_count()) return std::optional<ColumnarBatchPlan>();
  if (next_row_group_ > row_group_count()) {
    return fail(map_v08_error(ColumnarError::InvalidFormat{"V08 row group index out of bounds"}));
  }
  const auto& group = access_.layout().row_groups[next_row_group_];
  return std::optional<ColumnarBatchPlan>(ColumnarBatchPlan{group.decoded_bytes, group.arrow_upper_bound_bytes});
}

Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> EmbeddedV08SegmentCursor::next_batch() {
  using Batch = std::optional<std::shared_ptr<arrow::RecordBatch>>;
  if (closed_ || next_row_group_ >= row_group_count()) return Batch();
  auto decoded = access_.read_row_group(next_row_group_, projection_);
  if (!decoded) return fail(map_v08_error(decoded.error()));
  const auto fields = static_cast<std::size_t>(schema_->num_fields());
  // The three sizes are compared before conversion because core_batch_to_arrow takes a missing
  // bitmap to mean a column without nulls; here a short list of bitmaps is an error instead.
  if (decoded->schema.size() != fields || decoded->columns.size() != fields || decoded->null_bitmaps.size() != fields) {
    return fail(DataFrameError::SchemaMismatch{"V08 decoded batch does not match its provisioned schema"});
  }
  auto arrays = core_batch_to_arrow(*decoded, binary_byte_limit_);
  if (!arrays) return fail(std::move(arrays.error()));
  // The row count comes from the segment's directory, not from the decoded columns, so check_batch
  // also catches a column whose length differs from what the directory promised.
  const std::uint64_t rows = access_.layout().row_groups[next_row_group_].row_count;
  // RecordBatch::Make does not verify its arguments, so the batch must not leave this method
  // before check_batch has passed it.
  auto batch = arrow::RecordBatch::Make(schema_, static_cast<std::int64_t>(rows), *std::move(arrays));
  if (arrow::Status checked = check_batch(*batch); !checked.ok()) return fail(DataFrameError::arrow(checked));
  // Stepping on is the last action: every failure above returns with the position unchanged, and
  // the next call tries the same row group again.
  next_row_group_ = saturating_add<std::uint64_t>(next_row_group_, 1);
  return Batch(std::move(batch));
}

Result<void> EmbeddedV08SegmentCursor::close() {
  closed_ = true;
  return {};
}

std::vector<StreamingGuarantee> EmbeddedV08SegmentProvider::source_limits() const {
  constexpr auto kind = StreamingOperatorKind::ColumnarSegmentScan;
  // The name "requires_v08_chunked_layout" is also the reason map_v08_error reports, so the two
  // strings have to change together.
  return {
      {"stable_row_group_order", "V08 streaming preserves provisioned row-group and row order", kind},
      {"requires_v08_chunked_layout",
       "legacy V2 blobs and in-memory columnar storage are rejected before streaming reads", kind},
      {"row_group_must_fit_resource_bound",
       "each V08 row-group decoded and Arrow upper bound is reserved before chunk fetch", kind},
  };
}

Result<std::unique_ptr<quivel_dataframe::ColumnarSegmentCursor>> EmbeddedV08SegmentProvider::open(
    std::uint64_t metadata_limit_bytes) const {
  ColumnarKvsBridge bridge = bridge_;
  auto layout_kind = bridge.streaming_layout_preflight_v08(table_id_, segment_id_);
  if (!layout_kind) return fail(map_v08_error(layout_kind.error()));
  if (*layout_kind == StreamingLayoutPreflight::LegacyV2) {
    return fail(map_v08_error(ColumnarError::RequiresV08ChunkedLayout{}));
  }
  if (*layout_kind == StreamingLayoutPreflight::Missing) return fail(map_v08_error(ColumnarError::NotFound{}));

  // The copy is shared between loading the layout and the access object, which keeps it alive
  // inside the cursor; the cursor therefore does not depend on the provider's own bridge_ member.
  auto objects = std::make_shared<ColumnarKvsBridge>(bridge_);
  auto layout = StreamingSegmentLayoutV08::load(*objects, table_id_, segment_id_, metadata_limit_bytes);
  if (!layout) return fail(map_v08_error(layout.error()));
  // The schema has to be built before the next statement, which moves the layout into the access
  // object.
  std::shared_ptr<arrow::Schema> schema = arrow_schema_of(layout->schema);
  return std::make_unique<EmbeddedV08SegmentCursor>(
      ChunkedSegmentAccessV08(*std::move(layout), std::move(objects), table_id_, segment_id_), std::move(schema));
}

}  // namespace quivel_embedded::columnar_api
