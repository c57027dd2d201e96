#pragma once

// A Parquet file read as a stream, row group by row group. The footer is
// read once; every row group gets a byte bound from its column chunks'
// recorded sizes, and a row group whose bound does not fit beside what is
// already reserved is refused before any of its pages is read. Only one
// row group's reader is alive at a time, each over the parsed footer.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/io/options.h"
#include "dataframe/stream/batch_source.h"
#include "dataframe/stream/resource_budget.h"
#include "dataframe/stream/stream_options.h"

namespace parquet {
class FileMetaData;
}
namespace parquet::arrow {
class SchemaManifest;
}

namespace quivel_dataframe {

// 256, plus per field its name's bytes, its type's text and 256.
std::uint64_t schema_reservation_bytes(const arrow::FieldVector& fields);

// (row group, byte bound) in reading order. A bound is 1,024 plus the
// larger recorded size of every column chunk read: all of them without
// positions, else every leaf chunk of each projected top-level field.
Result<std::vector<std::pair<int, std::uint64_t>>> selected_row_groups(
    const parquet::FileMetaData& metadata, const parquet::arrow::SchemaManifest& manifest,
    const ParquetReadOptions& read_options, const std::optional<std::vector<int>>& positions);

// `read_options.columns` is the projection.
Result<std::unique_ptr<BatchSource>> open_parquet_batch_source(const std::string& path,
                                                               ParquetReadOptions read_options,
                                                               const StreamOptions& stream_options,
                                                               const ResourceBudget& budget);

class ParquetBatchSource final : public BatchSource {
 public:
  struct Opened;
  explicit ParquetBatchSource(Opened opened);
  ~ParquetBatchSource() override;

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  Result<std::optional<StreamBatch>> next_batch() override;
  Result<void> close() override;

 private:
  struct Reader;
  Result<void> open_row_group(int index);

  std::string path_;
  std::deque<std::pair<int, std::uint64_t>> row_group_queue_;
  ParquetReadOptions read_options_;
  std::optional<std::vector<int>> projection_positions_;
  std::unique_ptr<Reader> reader_;
  std::uint64_t current_bound_ = 0;
  std::optional<ResourceReservation> metadata_reservation_;
  StreamOptions stream_options_;
  ResourceBudget budget_;
  std::shared_ptr<parquet::FileMetaData> metadata_;
  std::shared_ptr<arrow::Schema> file_schema_;
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace quivel_dataframe
