/*
 * Reads a Parquet file in two stages under one budget. Opening parses the footer, turns the chosen
 * row groups into a queue of indices with byte bounds, and keeps the footer; next_batch then takes
 * one row group at a time, opens a reader over the kept footer and returns batches until that
 * reader runs dry. The footer's charge lasts until close or destruction, while a batch's charge
 * leaves with the batch. The projection positions found at open decide the leaf columns read, the
 * output column order and the output schema, so these three must keep coming from the same
 * positions.
 */
#include "dataframe/stream/parquet_batch_source.h"

#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

#include <algorithm>
#include <limits>

#include "core/arrow/try.h"
#include "core/arrow/type_name.h"
#include "core/saturating.h"
#include "dataframe/io/csv_reader.h"
#include "dataframe/io/open_file.h"
#include "dataframe/io/parquet_reader.h"
#include "dataframe/make_batch.h"
#include "dataframe/stream/array_memory_size.h"
#include "dataframe/stream/projected_schema.h"

namespace quivel_dataframe {

using quivel_core::saturating_add;
using quivel_core::saturating_mul;

// What a successful open hands to the constructor, which then has nothing left that can be
// refused. If the bundle is dropped instead, its reservation gives the footer's charge back.
struct ParquetBatchSource::Opened {
  std::string path;
  std::deque<std::pair<int, std::uint64_t>> queue;
  ParquetReadOptions read_options;
  // Indices of top-level fields in file_schema, in the requested order and possibly repeated;
  // absent means every column is read.
  std::optional<std::vector<int>> positions;
  ResourceReservation metadata_reservation;
  StreamOptions stream_options;
  ResourceBudget budget;
  std::shared_ptr<parquet::FileMetaData> metadata;
  std::shared_ptr<arrow::Schema> file_schema;
  std::shared_ptr<arrow::Schema> schema;
};

// The reader of one row group and the leaf columns it reads.
struct ParquetBatchSource::Reader {
  // Declared before the batch reader so that it is destroyed after it: Arrow requires the file
  // reader to outlive the batch readers made from it.
  std::unique_ptr<parquet::arrow::FileReader> file_reader;
  std::unique_ptr<arrow::RecordBatchReader> batches;
  // Per output column, its position in the reader's batches.
  std::vector<int> columns;
};

namespace {

// A negative recorded size becomes the largest value instead of a small one. The saturating sum
// then stays at that maximum, and next_batch refuses the row group under any lower byte limit.
std::uint64_t chunk_size(std::int64_t size) {
  return size < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(size);
}

// The projected fields once each, in file order: the reader returns the
// fields it reads in that order.
std::vector<int> distinct_sorted(std::vector<int> positions) {
  std::sort(positions.begin(), positions.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  return positions;
}

}  // namespace

// The sums saturate, so they cannot wrap to a small charge. Two fields named "id" and "price"
// whose type texts take 5 and 6 bytes give 256 + (2 + 5 + 256) + (5 + 6 + 256) = 786.
std::uint64_t schema_reservation_bytes(const arrow::FieldVector& fields) {
  std::uint64_t total = 256;
  for (const auto& field : fields) {
    total = saturating_add(total, static_cast<std::uint64_t>(field->name().size()));
    total = saturating_add(total, static_cast<std::uint64_t>(quivel_core::arrow_type_name(*field->type()).size()));
    total = saturating_add(total, std::uint64_t{256});
  }
  return total;
}

Result<std::vector<std::pair<int, std::uint64_t>>> selected_row_groups(
    const parquet::FileMetaData& metadata, const parquet::arrow::SchemaManifest& manifest,
    const ParquetReadOptions& read_options, const std::optional<std::vector<int>>& positions) {
  const int available = metadata.num_row_groups();
  std::vector<std::uint64_t> candidates;
  if (read_options.row_groups) {
    // An explicit list keeps its order and its duplicates: {2, 0, 2} queues row group 2 twice.
    candidates = *read_options.row_groups;
  } else {
    for (int i = 0; i < available; ++i) candidates.push_back(static_cast<std::uint64_t>(i));
  }
  std::vector<int> chunks;
  if (positions) {
    for (int position : *positions) {
      if (position < 0 || static_cast<std::size_t>(position) >= manifest.schema_fields.size()) {
        return fail(DataFrameError::SchemaMismatch{"Parquet projection index exceeds row group schema"});
      }
      // Column chunks exist per leaf, and one nested top-level field can span several leaves, so
      // field positions are translated to leaf indices before any sizes are summed.
      collect_leaves(manifest.schema_fields[static_cast<std::size_t>(position)], chunks);
    }
  }
  std::vector<std::pair<int, std::uint64_t>> selected;
  selected.reserve(candidates.size());
  for (std::uint64_t candidate : candidates) {
    // Compared in 64 bits before the cast to int, as an index such as 4,294,967,296 could
    // otherwise narrow to 0 and select the wrong row group.
    if (candidate >= static_cast<std::uint64_t>(available)) {
      return fail(DataFrameError::InvalidConfig{
          "row_groups", fmt::format("row group index {} is outside the file metadata", candidate)});
    }
    const int index = static_cast<int>(candidate);
    auto group = metadata.RowGroup(index);
    std::uint64_t bound = 1'024;
    auto add_chunk = [&](int column) {
      auto chunk = group->ColumnChunk(column);
      // Takes the larger of the two sizes, since compression can also enlarge a small chunk.
      // Chunks of 5,000 compressed and 9,000 uncompressed, and of 300 and 200, give 1,024 + 9,000
      // + 300 = 10,324.
      bound = saturating_add(
          bound, std::max(chunk_size(chunk->total_compressed_size()), chunk_size(chunk->total_uncompressed_size())));
    };
    if (positions) {
      for (int column : chunks) {
        // The leaf indices come from the file's schema, so they are checked against this row
        // group's own column count before its chunk is looked up.
        if (column < 0 || column >= group->num_columns()) {
          return fail(DataFrameError::SchemaMismatch{"Parquet projection index exceeds row group schema"});
        }
        add_chunk(column);
      }
    } else {
      for (int column = 0; column < group->num_columns(); ++column) add_chunk(column);
    }
    selected.emplace_back(index, bound);
  }
  return selected;
}

// Holds its reservation in a local until the end, so each early return gives the charge back
// through the destructor.
Result<std::unique_ptr<BatchSource>> open_parquet_batch_source(const std::string& path,
                                                               ParquetReadOptions read_options,
                                                               const StreamOptions& stream_options,
                                                               const ResourceBudget& budget) {
  // The whole limit while the footer is read: its size is known only after.
  QUIVEL_TRY_ASSIGN(auto reservation,
                    budget.reserve_inner(ResourceStage::Source, stream_options.resource_limit_bytes, 0));

  QUIVEL_TRY_ASSIGN(auto file, open_readable(path));
  QUIVEL_ARROW_TRY_ASSIGN(auto opened, parquet::arrow::OpenFile(file, arrow::default_memory_pool()),
                          DataFrameError::parquet);
  std::unique_ptr<parquet::arrow::FileReader> reader = std::move(opened);
  std::shared_ptr<arrow::Schema> file_schema;
  QUIVEL_ARROW_TRY(reader->GetSchema(&file_schema), DataFrameError::parquet);
  std::shared_ptr<parquet::FileMetaData> metadata = reader->parquet_reader()->metadata();

  QUIVEL_TRY_ASSIGN(auto positions, csv::projection_indices_from_schema(*file_schema, read_options.columns));
  auto schema = projected_schema(file_schema, positions);
  Result<std::vector<std::pair<int, std::uint64_t>>> groups;
  try {
    groups = selected_row_groups(*metadata, reader->manifest(), read_options, positions);
  } catch (const parquet::ParquetException& e) {
    // A row group's metadata is checked against the schema only when it is
    // read, and the library throws where that check fails.
    return fail(DataFrameError::parquet(arrow::Status::IOError(e.what())));
  }
  if (!groups) return fail(std::move(groups).error());
  // The footer is shared and outlives this reader. The file can be closed as well, because
  // open_row_group opens the path anew for each row group.
  reader.reset();
  (void)file->Close();

  // What stays in memory between batches: the footer's serialized size, both schemas, 32 bytes per
  // queued row group and 8 per projected position. A 4,000-byte footer, two schemas of 519, 3 row
  // groups and 1 position come to 5,142.
  std::uint64_t footprint = static_cast<std::uint64_t>(metadata->size());
  footprint = saturating_add(footprint, schema_reservation_bytes(file_schema->fields()));
  footprint = saturating_add(footprint, schema_reservation_bytes(schema->fields()));
  footprint = saturating_add(footprint, saturating_mul(std::uint64_t{32}, static_cast<std::uint64_t>(groups->size())));
  if (positions) {
    footprint =
        saturating_add(footprint, saturating_mul(std::uint64_t{8}, static_cast<std::uint64_t>(positions->size())));
  }
  // Room for the batches appears only here. A footprint at or above the amount held leaves the
  // charge unchanged.
  reservation.shrink_to(footprint);

  return std::make_unique<ParquetBatchSource>(
      ParquetBatchSource::Opened{path, std::deque<std::pair<int, std::uint64_t>>(groups->begin(), groups->end()),
                                 std::move(read_options), std::move(positions), std::move(reservation), stream_options,
                                 budget, std::move(metadata), std::move(file_schema), std::move(schema)});
}

ParquetBatchSource::ParquetBatchSource(Opened opened)
    : path_(std::move(opened.path)),
      row_group_queue_(std::move(opened.queue)),
      read_options_(std::move(opened.read_options)),
      projection_positions_(std::move(opened.positions)),
      metadata_reservation_(std::move(opened.metadata_reservation)),
      stream_options_(opened.stream_options),
      budget_(std::move(opened.budget)),
      metadata_(std::move(opened.metadata)),
      file_schema_(std::move(opened.file_schema)),
      schema_(std::move(opened.schema)) {}

// Defined here, where Reader is a complete type, as the unique_ptr to it needs that for deletion.
ParquetBatchSource::~ParquetBatchSource() = default;

// Builds everything in locals and sets reader_ last, so a failure leaves no half-made reader
// behind.
Result<void> ParquetBatchSource::open_row_group(int index) {
  QUIVEL_TRY_ASSIGN(auto file, open_readable(path_));
  std::unique_ptr<parquet::ParquetFileReader> file_reader;
  // This Open reports failure by throwing, and the error is turned into a Result here. Passing the
  // kept footer avoids parsing it again.
  try {
    file_reader = parquet::ParquetFileReader::Open(file, parquet::default_reader_properties(), metadata_);
  } catch (const std::exception& e) {
    return fail(DataFrameError::parquet(arrow::Status::IOError(e.what())));
  }
  // The smaller of the two row settings, but at least 1: 65,536 and 1,000 give 1,000, and a
  // setting of 0 gives 1.
  const std::uint64_t size = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(read_options_.batch_size, stream_options_.batch_rows));
  auto properties = parquet::default_arrow_reader_properties();
  // The property is signed, so a larger unsigned value is capped instead of turning negative.
  properties.set_batch_size(static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX)));
  properties.set_use_threads(false);
  QUIVEL_ARROW_TRY_ASSIGN(
      auto made, parquet::arrow::FileReader::Make(arrow::default_memory_pool(), std::move(file_reader), properties),
      DataFrameError::parquet);
  std::unique_ptr<parquet::arrow::FileReader> arrow_reader = std::move(made);

  auto reader = std::make_unique<Reader>();
  arrow::Result<std::unique_ptr<arrow::RecordBatchReader>> batches;
  if (projection_positions_) {
    const std::vector<int> fields = distinct_sorted(*projection_positions_);
    std::vector<int> leaves;
    // Indexes without a range check because selected_row_groups has already checked each position
    // against the manifest of the same footer.
    for (int field : fields) collect_leaves(arrow_reader->manifest().schema_fields[static_cast<std::size_t>(field)], leaves);
    // Maps each output column to its place in what the reader returns. Positions {4, 1, 4} read
    // fields {1, 4} and give columns {1, 0, 1}.
    for (int position : *projection_positions_) {
      reader->columns.push_back(
          static_cast<int>(std::lower_bound(fields.begin(), fields.end(), position) - fields.begin()));
    }
    batches = arrow_reader->GetRecordBatchReader({index}, leaves);
  } else {
    for (int j = 0; j < file_schema_->num_fields(); ++j) reader->columns.push_back(j);
    batches = arrow_reader->GetRecordBatchReader({index});
  }
  QUIVEL_ARROW_TRY(batches, DataFrameError::parquet);
  reader->batches = *std::move(batches);
  reader->file_reader = std::move(arrow_reader);
  reader_ = std::move(reader);
  return {};
}

Result<std::optional<StreamBatch>> ParquetBatchSource::next_batch() {
  while (true) {
    if (!reader_) {
      // An empty optional is the normal end of the stream, distinct from an error.
      if (row_group_queue_.empty()) return std::optional<StreamBatch>();
      const auto [index, bound] = row_group_queue_.front();
      row_group_queue_.pop_front();
      const ResourceUsage usage = budget_.usage();
      // Checked before the file is opened again; nothing is charged yet. With 3,000 bytes
      // reserved, a bound of 8,000 and a limit of 10,000, the 11,000 wanted is refused.
      const std::uint64_t wanted = saturating_add(usage.reserved_bytes, bound);
      if (wanted > budget_.byte_limit()) {
        return fail(DataFrameError::ResourceLimit{ResourceStage::Decode, wanted, budget_.byte_limit(),
                                                  saturating_add(usage.in_flight_batches, std::size_t{1}),
                                                  budget_.batch_limit()});
      }
      QUIVEL_TRY(open_row_group(index));
      current_bound_ = bound;
    }

    // Each batch is charged the whole row group's bound before it is decoded, beside the charges
    // of earlier batches still held downstream.
    QUIVEL_TRY_ASSIGN(auto reservation, budget_.reserve_inner(ResourceStage::Decode, current_bound_, 1));
    std::shared_ptr<arrow::RecordBatch> read;
    QUIVEL_ARROW_TRY(reader_->batches->ReadNext(&read), DataFrameError::arrow);
    // A null batch marks the end of the row group. The unused charge is given back and the reader
    // dropped before the loop looks at the next one, whose check counts what is still reserved.
    if (!read) {
      reservation.release();
      reader_.reset();
      continue;
    }
    std::vector<std::shared_ptr<arrow::Array>> columns;
    columns.reserve(reader_->columns.size());
    // A column asked for twice shares one array instead of being copied.
    for (int column : reader_->columns) columns.push_back(read->column(column));
    QUIVEL_TRY_ASSIGN(auto batch, make_batch(schema_, std::move(columns), read->num_rows()));
    // Dictionary-encoded chunks can decode to far more than their stored
    // size; the batch is charged for what it really holds.
    QUIVEL_TRY(reservation.grow_to(ResourceStage::Decode, batch_memory_size(*batch)));
    // The reservation moves out with the data, so the charge lasts as long as the receiver keeps
    // it.
    return std::optional<StreamBatch>(StreamBatch{std::move(batch), std::move(reservation)});
  }
}

// Resetting the optional makes a second close do nothing.
Result<void> ParquetBatchSource::close() {
  reader_.reset();
  if (metadata_reservation_) {
    metadata_reservation_->release();
    metadata_reservation_.reset();
  }
  return {};
}

}  // namespace quivel_dataframe
