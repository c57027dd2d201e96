/*
 * Turns a scan description into a batch source by testing each kind in turn, and answers
 * StreamingUnsupported for an in-memory frame or a scan that still has a predicate. Neither reader
 * call is given the predicate, so opening such a scan would return unfiltered rows;
 * compile_streaming moves it into a filter operator beforehand.
 */
#include "dataframe/stream/open_scan_source.h"

#include <utility>

#include "core/variant_util.h"
#include "dataframe/io/options.h"
#include "dataframe/stream/csv_batch_source.h"
#include "dataframe/stream/parquet_batch_source.h"

namespace quivel_dataframe {

namespace {

DataFrameError predicate_not_lowered(const char* operation) {
  return DataFrameError::StreamingUnsupported{operation, "predicate_was_not_lowered_to_batch_operator"};
}

}  // namespace

Result<std::unique_ptr<BatchSource>> open_scan_source(ScanSource source, const StreamOptions& options,
                                                      const ResourceBudget& budget) {
  if (source.get_if<ScanSource::DataFrame>()) {
    return fail(DataFrameError::StreamingUnsupported{"dataframe_scan", "legacy_materialized_source"});
  }
  if (const auto* csv = source.get_if<ScanSource::Csv>()) {
    if (csv->predicate) return fail(predicate_not_lowered("csv_scan"));
    CsvReadOptions read_options;
    read_options.projection = csv->projection;
    return open_csv_batch_source(csv->path, std::move(read_options), options, budget);
  }
  // The frame and CSV kinds have returned by now, so the pointer is dereferenced without a null
  // test.
  const auto& parquet = *source.get_if<ScanSource::Parquet>();
  if (parquet.predicate) return fail(predicate_not_lowered("parquet_scan"));
  ParquetReadOptions read_options;
  read_options.columns = parquet.projection;
  return open_parquet_batch_source(parquet.path, std::move(read_options), options, budget);
}

}  // namespace quivel_dataframe
