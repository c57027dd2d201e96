/*
 * Turns the enumerators that describe a streaming refusal into the texts callers branch on. Each
 * function is a plain switch over string literals, so the returned views stay valid for the whole
 * run and nothing is allocated.
 */
#include "dataframe/stream/streaming_operator_kind.h"

#include "core/internal_fault.h"

namespace quivel_dataframe {

std::string_view operator_kind_text(StreamingOperatorKind kind) {
  using K = StreamingOperatorKind;
  // There is no default case, which lets a compiler with switch warnings point at an enumerator
  // added without a text. A new kind needs its case here as well as its place in the enum.
  switch (kind) {
    case K::DataFrameScan: return "dataframe_scan";
    case K::CsvScan: return "csv_scan";
    case K::ParquetScan: return "parquet_scan";
    case K::ColumnarSegmentScan: return "columnar_segment_scan";
    case K::Concat: return "concat";
    case K::Projection: return "projection";
    case K::Filter: return "filter";
    case K::Aggregate: return "aggregate";
    case K::Join: return "join";
    case K::Sort: return "sort";
    case K::Slice: return "slice";
    case K::Unique: return "unique";
    case K::FillNull: return "fill_null";
    case K::DropNulls: return "drop_nulls";
    case K::NullCount: return "null_count";
    case K::Explode: return "explode";
    case K::Implode: return "implode";
  }
  // Reached only by a value outside the enumerators, such as one made by a bad cast.
  quivel_core::internal_fault("streaming operator kind out of range");
}

std::string_view unsupported_reason_text(StreamingUnsupportedReason reason) {
  using R = StreamingUnsupportedReason;
  switch (reason) {
    case R::SourceReaderUnavailable: return "source_reader_unavailable";
    case R::LegacyMaterializedSource: return "legacy_materialized_source";
    case R::GlobalState: return "global_state";
    case R::ReverseSliceRequiresMaterialization: return "reverse_slice_requires_materialization";
    case R::InsufficientResourceBound: return "insufficient_resource_bound";
    case R::OperatorNotInstalled: return "operator_not_installed";
  }
  quivel_core::internal_fault("streaming unsupported reason out of range");
}

}  // namespace quivel_dataframe
