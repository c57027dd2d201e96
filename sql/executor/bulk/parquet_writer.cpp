#include "sql/executor/bulk/parquet_writer.h"

#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/io/file.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <cerrno>
#include <optional>

#include <unistd.h>

#include "core/arrow/try.h"
#include "core/try.h"
#include "sql/executor/bulk/source_file.h"

namespace quivel_sql::bulk {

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
enum class Kind { Integer, BigInt, Float, Double, Text, Blob, Boolean };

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

// Fills one column: `Variant` is the SqlValue alternative the column
// takes, `Builder` the Arrow builder of its type.
template <class Builder, class Variant, class Append>
ExecutorResult<std::shared_ptr<arrow::Array>> build_column(const RowBatch& rows, std::size_t column,
                                                          std::string_view mismatch, Append append) {
  Builder builder;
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
      status = append(builder, *value);
    } else {
      return std::unexpected(bulk_load(std::string(mismatch)));
    }
    QUIVEL_ARROW_TRY(status, arrow_failure);
  }
  std::shared_ptr<arrow::Array> array;
  QUIVEL_ARROW_TRY(builder.Finish(&array), arrow_failure);
  return array;
}

ExecutorResult<std::shared_ptr<arrow::Array>> build_array(Kind kind, const RowBatch& rows, std::size_t column) {
  const auto plain = [](auto& builder, const auto& value) { return builder.Append(value.value); };
  switch (kind) {
    case Kind::Integer:
      return build_column<arrow::Int32Builder, V::Integer>(rows, column, "integer value mismatch", plain);
    case Kind::BigInt:
      return build_column<arrow::Int64Builder, V::BigInt>(rows, column, "bigint value mismatch", plain);
    case Kind::Float:
      return build_column<arrow::FloatBuilder, V::Float>(rows, column, "float value mismatch", plain);
    case Kind::Double:
      return build_column<arrow::DoubleBuilder, V::Double>(rows, column, "double value mismatch", plain);
    case Kind::Text:
      return build_column<arrow::StringBuilder, V::Text>(rows, column, "text value mismatch", plain);
    case Kind::Blob:
      return build_column<arrow::BinaryBuilder, V::Blob>(rows, column, "blob value mismatch", plain);
    case Kind::Boolean:
      return build_column<arrow::BooleanBuilder, V::Boolean>(rows, column, "boolean value mismatch", plain);
  }
  return std::unexpected(bulk_load("unknown column kind"));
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
  std::vector<Kind> kinds;
  arrow::FieldVector fields;
  kinds.reserve(columns.size());
  fields.reserve(columns.size());
  for (const auto& [name, type] : columns) {
    const auto kind = kind_of(type);
    if (!kind) {
      return std::unexpected(
          ExecutorError::UnsupportedFormat{fmt::format("COPY TO Parquet does not support {} columns", name)});
    }
    kinds.push_back(*kind);
    fields.push_back(arrow::field(name, arrow_type(*kind), /*nullable=*/true));
  }
  arrow::ArrayVector arrays;
  arrays.reserve(columns.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    QUIVEL_TRY_ASSIGN(auto array, build_array(kinds[i], rows, i));
    arrays.push_back(std::move(array));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<std::int64_t>(rows.size()),
                                        std::move(arrays));
  QUIVEL_ARROW_TRY(batch->Validate(), arrow_failure);
  return batch;
}

ExecutorResult<void> write_parquet_file(int fd, const arrow::RecordBatch& batch) {
  const int duplicate = ::dup(fd);
  if (duplicate < 0) return std::unexpected(bulk_load(os_error_text(errno)));
  auto sink = arrow::io::FileOutputStream::Open(duplicate);
  if (!sink.ok()) {
    ::close(duplicate);
    return std::unexpected(arrow_failure(sink.status()));
  }
  // The file's schema carries the Arrow schema, so that Arrow readers get
  // the same types back.
  auto arrow_properties = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  auto writer = parquet::arrow::FileWriter::Open(*batch.schema(), arrow::default_memory_pool(), *sink,
                                                 parquet::default_writer_properties(), arrow_properties);
  if (!writer.ok()) {
    (void)(*sink)->Close();
    return std::unexpected(arrow_failure(writer.status()));
  }
  arrow::Status status = (*writer)->WriteRecordBatch(batch);
  const arrow::Status closed = (*writer)->Close();
  if (status.ok()) status = closed;
  const arrow::Status sink_closed = (*sink)->Close();
  if (status.ok()) status = sink_closed;
  QUIVEL_ARROW_TRY(status, arrow_failure);
  return {};
}

}  // namespace quivel_sql::bulk
