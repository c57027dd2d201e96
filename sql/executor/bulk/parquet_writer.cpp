#include "sql/executor/bulk/parquet_writer.h"

#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/builder.h>
#include <arrow/io/file.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/thread_pool.h>
#include <fmt/format.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>

#include <unistd.h>

#include "core/arrow/memory_pool.h"
#include "core/arrow/try.h"
#include "core/internal_fault.h"
#include "core/parallel.h"
#include "core/try.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/bulk/source_file.h"

namespace quivel_sql::bulk {

enum class ParquetColumnKind : std::uint8_t { Integer, BigInt, Float, Double, Text, Blob, Boolean };

namespace {

using RT = ResolvedType;
using V = SqlValue;

// Room the builders start with; they grow as needed.
constexpr std::int64_t kInitialEntries = 1024;
constexpr std::int64_t kInitialDataBytes = 1024;

ExecutorError bulk_load(std::string text) { return ExecutorError::BulkLoad{std::move(text)}; }

ExecutorError arrow_failure(const arrow::Status& status) { return bulk_load(status.message()); }

// One exportable column kind: its Arrow type, the SQL variant it takes and
// how a value of that variant is appended.
using Kind = ParquetColumnKind;
using Rows = std::span<const std::vector<SqlValue>>;

std::optional<Kind> kind_of(const ResolvedType& type) {
  if (type.is<RT::Integer>()) return Kind::Integer;
  if (type.is<RT::BigInt>()) return Kind::BigInt;
  if (type.is<RT::Float>()) return Kind::Float;
  if (type.is<RT::Double>()) return Kind::Double;
  if (type.is<RT::Text>()) return Kind::Text;
  if (type.is<RT::Blob>()) return Kind::Blob;
  if (type.is<RT::Boolean>()) return Kind::Boolean;
  return std::nullopt;
}

std::shared_ptr<arrow::DataType> arrow_type(Kind kind) {
  switch (kind) {
    case Kind::Integer: return arrow::int32();
    case Kind::BigInt: return arrow::int64();
    case Kind::Float: return arrow::float32();
    case Kind::Double: return arrow::float64();
    case Kind::Text: return arrow::utf8();
    case Kind::Blob: return arrow::binary();
    case Kind::Boolean: return arrow::boolean();
  }
  return nullptr;
}

// Calls `f` with the Arrow builder type of `kind`, the SqlValue
// alternative its column takes, and the text a value of another one fails
// with.
template <class F>
decltype(auto) with_kind(Kind kind, F&& f) {
  using std::type_identity;
  switch (kind) {
    case Kind::Integer:
      return f(type_identity<arrow::Int32Builder>{}, type_identity<V::Integer>{}, "integer value mismatch");
    case Kind::BigInt:
      return f(type_identity<arrow::Int64Builder>{}, type_identity<V::BigInt>{}, "bigint value mismatch");
    case Kind::Float:
      return f(type_identity<arrow::FloatBuilder>{}, type_identity<V::Float>{}, "float value mismatch");
    case Kind::Double:
      return f(type_identity<arrow::DoubleBuilder>{}, type_identity<V::Double>{}, "double value mismatch");
    case Kind::Text:
      return f(type_identity<arrow::StringBuilder>{}, type_identity<V::Text>{}, "text value mismatch");
    case Kind::Blob:
      return f(type_identity<arrow::BinaryBuilder>{}, type_identity<V::Blob>{}, "blob value mismatch");
    case Kind::Boolean:
      return f(type_identity<arrow::BooleanBuilder>{}, type_identity<V::Boolean>{}, "boolean value mismatch");
  }
  quivel_core::internal_fault("unknown Parquet column kind");
}

// Fills one column: `Variant` is the SqlValue alternative the column
// takes, `Builder` the Arrow builder of its type.
template <class Builder, class Variant>
ExecutorResult<std::shared_ptr<arrow::Array>> build_column(Rows rows, std::size_t column,
                                                          std::string_view mismatch) {
  Builder builder(quivel_core::export_memory_pool());
  QUIVEL_ARROW_TRY(builder.Reserve(std::max<std::int64_t>(kInitialEntries, static_cast<std::int64_t>(rows.size()))),
                   arrow_failure);
  if constexpr (std::is_same_v<Builder, arrow::StringBuilder> || std::is_same_v<Builder, arrow::BinaryBuilder>) {
    QUIVEL_ARROW_TRY(builder.ReserveData(kInitialDataBytes), arrow_failure);
  }
  for (const auto& row : rows) {
    arrow::Status status;
    if (column >= row.size() || row[column].is_null()) {
      status = builder.AppendNull();
    } else if (const Variant* value = row[column].template get_if<Variant>()) {
      status = builder.Append(value->value);
    } else {
      return std::unexpected(bulk_load(std::string(mismatch)));
    }
    QUIVEL_ARROW_TRY(status, arrow_failure);
  }
  std::shared_ptr<arrow::Array> array;
  QUIVEL_ARROW_TRY(builder.Finish(&array), arrow_failure);
  return array;
}

ExecutorResult<std::shared_ptr<arrow::Array>> build_array(Kind kind, Rows rows, std::size_t column) {
  return with_kind(kind, [&]<class Builder, class Variant>(std::type_identity<Builder>, std::type_identity<Variant>,
                                                            std::string_view mismatch) {
    return build_column<Builder, Variant>(rows, column, mismatch);
  });
}

// The kinds of the columns, or UnsupportedFormat for the first that has
// none.
ExecutorResult<std::vector<Kind>> kinds_of(const std::vector<NamedType>& columns) {
  std::vector<Kind> kinds;
  kinds.reserve(columns.size());
  for (const auto& [name, type] : columns) {
    const auto kind = kind_of(type);
    if (!kind) {
      return std::unexpected(
          ExecutorError::UnsupportedFormat{fmt::format("COPY TO Parquet does not support {} columns", name)});
    }
    kinds.push_back(*kind);
  }
  return kinds;
}

std::shared_ptr<arrow::Schema> schema_of(const std::vector<NamedType>& columns, const std::vector<Kind>& kinds) {
  arrow::FieldVector fields;
  fields.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    fields.push_back(arrow::field(columns[i].first, arrow_type(kinds[i]), /*nullable=*/true));
  }
  return arrow::schema(std::move(fields));
}

ExecutorResult<std::shared_ptr<arrow::RecordBatch>> batch_of(const std::shared_ptr<arrow::Schema>& schema,
                                                             const std::vector<Kind>& kinds, Rows rows) {
  arrow::ArrayVector arrays;
  arrays.reserve(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    QUIVEL_TRY_ASSIGN(auto array, build_array(kinds[i], rows, i));
    arrays.push_back(std::move(array));
  }
  auto batch = arrow::RecordBatch::Make(schema, static_cast<std::int64_t>(rows.size()), std::move(arrays));
  QUIVEL_ARROW_TRY(batch->Validate(), arrow_failure);
  return batch;
}

}  // namespace

ExecutorResult<std::shared_ptr<arrow::RecordBatch>> parquet_batch(const std::vector<catalog::ColumnMetadata>& columns,
                                                                  const RowBatch& rows) {
  std::vector<NamedType> named;
  named.reserve(columns.size());
  for (const catalog::ColumnMetadata& column : columns) named.emplace_back(column.name, column.data_type);
  return parquet_batch_from_columns(named, rows);
}

ExecutorResult<std::shared_ptr<arrow::RecordBatch>> parquet_batch_from_columns(const std::vector<NamedType>& columns,
                                                                               const RowBatch& rows) {
  QUIVEL_TRY_ASSIGN(const std::vector<Kind> kinds, kinds_of(columns));
  return batch_of(schema_of(columns, kinds), kinds, rows);
}

// The writer encodes a row group's columns as tasks it hands an executor
// and waits for; this one runs them on the engine's pool. While a write
// runs, workers of the pool take the tasks it queues; a task queued while
// no worker takes them runs where it was queued, so a write that got no
// worker still ends. Each column is encoded by one task alone and the
// columns are written out in order, so the file is the one that one thread
// writes.
class ParquetFileWriter::ColumnTasks final : public arrow::internal::Executor {
 public:
  explicit ColumnTasks(std::size_t columns)
      : workers_(std::min(columns, std::max<std::size_t>(1, quivel_core::usable_processors().value_or(1)))) {}

  int GetCapacity() override { return static_cast<int>(workers_); }

  arrow::Status SpawnReal(arrow::internal::TaskHints, arrow::internal::FnOnce<void()> task, arrow::StopToken,
                          StopCallback&&) override {
    std::unique_lock lock(mu_);
    if (taking_ == 0) {
      lock.unlock();
      std::move(task)();
      return arrow::Status::OK();
    }
    queue_.push_back(std::move(task));
    queued_.notify_one();
    return arrow::Status::OK();
  }

  // Runs `write` with workers taking the tasks it queues.
  void run(absl::FunctionRef<void()> write) {
    done_ = false;
    quivel_core::run_parts_beside(
        workers_, [&](std::size_t) { take(); },
        [&] {
          write();
          std::lock_guard lock(mu_);
          done_ = true;
          queued_.notify_all();
        });
  }

 private:
  void take() {
    std::unique_lock lock(mu_);
    ++taking_;
    for (;;) {
      queued_.wait(lock, [&] { return done_ || !queue_.empty(); });
      if (queue_.empty()) break;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      std::move(task)();
      lock.lock();
    }
    --taking_;
  }

  const std::size_t workers_;
  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<arrow::internal::FnOnce<void()>> queue_;
  std::size_t taking_ = 0;
  bool done_ = true;
};

ExecutorResult<ParquetFileWriter> ParquetFileWriter::open(int fd, const std::shared_ptr<arrow::Schema>& schema) {
  const int duplicate = ::dup(fd);
  if (duplicate < 0) return std::unexpected(bulk_load(os_error_text(errno)));
  auto sink = arrow::io::FileOutputStream::Open(duplicate);
  if (!sink.ok()) {
    ::close(duplicate);
    return std::unexpected(arrow_failure(sink.status()));
  }
  // The file's schema carries the Arrow schema, so that Arrow readers get
  // the same types back.
  auto tasks = std::make_unique<ColumnTasks>(static_cast<std::size_t>(schema->num_fields()));
  auto arrow_properties =
      parquet::ArrowWriterProperties::Builder().store_schema()->set_use_threads(true)->set_executor(tasks.get())->build();
  // The writer's defaults, its encoders' buffers from the export's pool.
  auto properties = parquet::WriterProperties::Builder().memory_pool(quivel_core::export_memory_pool())->build();
  auto writer = parquet::arrow::FileWriter::Open(*schema, quivel_core::export_memory_pool(), *sink, properties,
                                                 arrow_properties);
  if (!writer.ok()) {
    (void)(*sink)->Close();
    return std::unexpected(arrow_failure(writer.status()));
  }
  ParquetFileWriter out;
  out.tasks_ = std::move(tasks);
  out.sink_ = std::move(*sink);
  out.writer_ = std::move(*writer);
  return out;
}

ParquetFileWriter::ParquetFileWriter() = default;
ParquetFileWriter::ParquetFileWriter(ParquetFileWriter&&) noexcept = default;
ParquetFileWriter& ParquetFileWriter::operator=(ParquetFileWriter&&) noexcept = default;

ParquetFileWriter::~ParquetFileWriter() {
  if (writer_) (void)writer_->Close();
  if (sink_) (void)sink_->Close();
}

ExecutorResult<void> ParquetFileWriter::write(const arrow::RecordBatch& batch) {
  arrow::Status status;
  tasks_->run([&] { status = writer_->WriteRecordBatch(batch); });
  QUIVEL_ARROW_TRY(status, arrow_failure);
  return {};
}

ExecutorResult<void> ParquetFileWriter::close() {
  arrow::Status status = writer_->Close();
  const arrow::Status sink_closed = sink_->Close();
  if (status.ok()) status = sink_closed;
  writer_.reset();
  sink_.reset();
  QUIVEL_ARROW_TRY(status, arrow_failure);
  return {};
}

ExecutorResult<void> write_parquet_file(int fd, const arrow::RecordBatch& batch) {
  QUIVEL_TRY_ASSIGN(ParquetFileWriter writer, ParquetFileWriter::open(fd, batch.schema()));
  // The write's failure first, but the file closed all the same.
  auto written = writer.write(batch);
  auto closed = writer.close();
  return written ? closed : written;
}

ExecutorResult<ParquetExport> ParquetExport::open(int fd, std::vector<NamedType> columns) {
  QUIVEL_TRY_ASSIGN(std::vector<Kind> kinds, kinds_of(columns));
  ParquetExport out;
  out.fd_ = fd;
  out.schema_ = schema_of(columns, kinds);
  out.kinds_ = std::move(kinds);
  return out;
}

ParquetExport::ParquetExport() = default;
ParquetExport::ParquetExport(ParquetExport&&) noexcept = default;
ParquetExport& ParquetExport::operator=(ParquetExport&&) noexcept = default;
ParquetExport::~ParquetExport() = default;

static_assert(ParquetExport::kRowGroupRows == parquet::DEFAULT_MAX_ROW_GROUP_LENGTH);
static_assert(ParquetExport::kRowGroupRows % ParquetExport::kSliceRows == 0);

void ParquetExport::add(std::vector<SqlValue>&& row) {
  slice_.push_back(std::move(row));
  if (slice_.size() == kSliceRows) {
    write_slices(slice_);
    slice_.clear();
  }
}

void ParquetExport::add_all(std::span<const std::vector<SqlValue>> rows) {
  if (!slice_.empty()) quivel_core::internal_fault("rows exported whole after rows taken one at a time");
  write_slices(rows);
}

ParquetExport::SliceBuilder::SliceBuilder(const ParquetExport& exported, std::size_t rows_hint) : export_(&exported) {
  const auto reserved = std::max<std::int64_t>(kInitialEntries, static_cast<std::int64_t>(rows_hint));
  builders_.reserve(exported.kinds_.size());
  for (const Kind kind : exported.kinds_) {
    std::unique_ptr<arrow::ArrayBuilder> builder;
    arrow::Status status = arrow::MakeBuilder(quivel_core::export_memory_pool(), arrow_type(kind), &builder);
    if (status.ok()) status = builder->Reserve(reserved);
    if (status.ok() && (kind == Kind::Text || kind == Kind::Blob)) {
      status = static_cast<arrow::BinaryBuilder&>(*builder).ReserveData(kInitialDataBytes);
    }
    if (!status.ok() && !slice_.failed) slice_.failed = arrow_failure(status);
    builders_.push_back(std::move(builder));
  }
}

ParquetExport::SliceBuilder::SliceBuilder(SliceBuilder&&) noexcept = default;
ParquetExport::SliceBuilder& ParquetExport::SliceBuilder::operator=(SliceBuilder&&) noexcept = default;
ParquetExport::SliceBuilder::~SliceBuilder() = default;

void ParquetExport::SliceBuilder::add(const std::vector<SqlValue>& row) {
  ++slice_.rows;
  const std::vector<Kind>& kinds = export_->kinds_;
  // Past the first column found with a mismatch nothing decides the
  // failure, nor is anything built; the values before it are still looked
  // at, for an earlier column's mismatch in a later row.
  const std::size_t checked = slice_.mismatch ? *slice_.mismatch : kinds.size();
  for (std::size_t c = 0; c < checked; ++c) {
    with_kind(kinds[c], [&]<class Builder, class Variant>(std::type_identity<Builder>, std::type_identity<Variant>,
                                                         std::string_view) {
      auto& builder = static_cast<Builder&>(*builders_[c]);
      if (c >= row.size() || row[c].is_null()) {
        if (!slice_.failed && !slice_.mismatch) {
          if (auto status = builder.AppendNull(); !status.ok()) slice_.failed = arrow_failure(status);
        }
      } else if (const Variant* value = row[c].template get_if<Variant>()) {
        if (!slice_.failed && !slice_.mismatch) {
          if (auto status = builder.Append(value->value); !status.ok()) slice_.failed = arrow_failure(status);
        }
      } else {
        slice_.mismatch = c;
      }
    });
    if (slice_.mismatch) break;
  }
}

ParquetExport::Slice ParquetExport::SliceBuilder::finish() {
  Slice out = std::move(slice_);
  if (out.mismatch || out.failed) return out;
  arrow::ArrayVector arrays;
  arrays.reserve(builders_.size());
  for (auto& builder : builders_) {
    std::shared_ptr<arrow::Array> array;
    if (auto status = builder->Finish(&array); !status.ok()) {
      out.failed = arrow_failure(status);
      return out;
    }
    arrays.push_back(std::move(array));
  }
  out.batch = arrow::RecordBatch::Make(export_->schema_, static_cast<std::int64_t>(out.rows), std::move(arrays));
  if (auto status = out.batch->Validate(); !status.ok()) {
    out.failed = arrow_failure(status);
    out.batch.reset();
  }
  return out;
}

ParquetExport::SliceBuilder ParquetExport::slice_builder(std::size_t rows_hint) const {
  return SliceBuilder(*this, rows_hint);
}

void ParquetExport::add_slice(Slice&& slice) {
  // The first column in which some value mismatches decides the failure,
  // whichever slice it is met in; the first failure to build or write
  // counts only where no value mismatches.
  if (slice.mismatch && (!mismatch_ || *slice.mismatch < *mismatch_)) mismatch_ = slice.mismatch;
  if (!mismatch_ && !failed_) {
    if (slice.failed) {
      failed_ = std::move(slice.failed);
    } else {
      // A slice across a row group's end goes in two: the writer's row
      // groups are cut by its row count wherever the slices end.
      std::int64_t offset = 0;
      const auto rows = static_cast<std::int64_t>(slice.rows);
      while (offset < rows && !failed_) {
        const std::int64_t take = std::min<std::int64_t>(rows - offset, static_cast<std::int64_t>(kRowGroupRows - pending_rows_));
        pending_.push_back(offset == 0 && take == rows ? std::move(slice.batch) : slice.batch->Slice(offset, take));
        pending_rows_ += static_cast<std::size_t>(take);
        offset += take;
        if (pending_rows_ == kRowGroupRows) write_pending();
      }
      // No rows at all still write one empty batch, as all the rows in one
      // batch would; an empty slice after rows adds nothing.
      if (rows == 0 && rows_ == 0 && pending_.empty()) pending_.push_back(std::move(slice.batch));
    }
  }
  rows_ += slice.rows;
}

void ParquetExport::write_slices(std::span<const std::vector<SqlValue>> rows) {
  // A window of slices at a time, one a worker, taken in order; no rows at
  // all are still one (empty) slice.
  const std::size_t slices = std::max<std::size_t>(1, (rows.size() + kSliceRows - 1) / kSliceRows);
  const std::size_t window = std::max<std::size_t>(1, quivel_core::usable_processors().value_or(1));
  for (std::size_t first = 0; first < slices; first += window) {
    std::vector<std::optional<Slice>> built(std::min(window, slices - first));
    aggregate::run_chunks_on_threads(built.size(), built.size(), [&](std::size_t, std::size_t from, std::size_t n) {
      for (std::size_t k = from; k < from + n; ++k) {
        const std::size_t begin = std::min((first + k) * kSliceRows, rows.size());
        const auto part = rows.subspan(begin, std::min(kSliceRows, rows.size() - begin));
        SliceBuilder builder = slice_builder(part.size());
        for (const auto& row : part) builder.add(row);
        built[k] = builder.finish();
      }
    });
    for (auto& slice : built) add_slice(std::move(*slice));
  }
}

void ParquetExport::write_pending() {
  // A row group's slices go to the writer as one batch, as the row group
  // of one batch of all the rows does: the column writers then break pages
  // and give up dictionaries at the same rows.
  auto written = [&]() -> ExecutorResult<void> {
    if (!writer_) {
      QUIVEL_TRY_ASSIGN(writer_, ParquetFileWriter::open(fd_, schema_));
    }
    std::shared_ptr<arrow::RecordBatch> batch = pending_.front();
    if (pending_.size() > 1) {
      auto joined = arrow::ConcatenateRecordBatches(pending_, quivel_core::export_memory_pool());
      if (!joined.ok()) return std::unexpected(arrow_failure(joined.status()));
      batch = std::move(*joined);
    }
    pending_.clear();
    pending_rows_ = 0;
    return writer_->write(*batch);
  }();
  if (!written) failed_ = std::move(written.error());
}

ExecutorResult<void> ParquetExport::finish() {
  // No rows at all make one empty batch, as the rows written whole would.
  if (!slice_.empty() || rows_ == 0) write_slices(slice_);
  slice_.clear();
  if (!mismatch_ && !failed_ && !pending_.empty()) write_pending();
  if (mismatch_) {
    return std::unexpected(bulk_load(std::string(with_kind(
        kinds_[*mismatch_], [](auto, auto, std::string_view mismatch) { return mismatch; }))));
  }
  if (failed_) return std::unexpected(std::move(*failed_));
  return writer_->close();
}

}  // namespace quivel_sql::bulk
