#pragma once

// The stable names with which the streaming road refuses a plan: the
// operator that refused and why. Callers branch on these texts, so they
// never change.

#include <cstdint>
#include <string_view>

namespace quivel_dataframe {

enum class StreamingOperatorKind : std::uint8_t {
  DataFrameScan,
  CsvScan,
  ParquetScan,
  ColumnarSegmentScan,
  Concat,
  Projection,
  Filter,
  Aggregate,
  Join,
  Sort,
  Slice,
  Unique,
  FillNull,
  DropNulls,
  NullCount,
  Explode,
  Implode,
};

enum class StreamingUnsupportedReason : std::uint8_t {
  SourceReaderUnavailable,
  LegacyMaterializedSource,
  GlobalState,
  ReverseSliceRequiresMaterialization,
  InsufficientResourceBound,
  OperatorNotInstalled,
};

// "dataframe_scan", "csv_scan", ... "implode".
std::string_view operator_kind_text(StreamingOperatorKind kind);
// "source_reader_unavailable", ... "operator_not_installed".
std::string_view unsupported_reason_text(StreamingUnsupportedReason reason);

}  // namespace quivel_dataframe
