/*
 * Builds frames that pair one schema with a list of record batches. From named series it checks
 * names and lengths, then joins each series' chunks so the frame has a single batch; from ready
 * batches it compares schemas and keeps the batches as they are. Mismatched input comes back as
 * SchemaMismatch, while a null chunk or batch goes to internal_fault.
 */
#include "dataframe/dataframe.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <string_view>
#include <unordered_set>

#include "core/arrow/try.h"
#include "core/internal_fault.h"
#include "dataframe/make_batch.h"
#include "dataframe/schema_equality.h"

namespace quivel_dataframe {

namespace {

std::shared_ptr<arrow::Schema> empty_schema() { return arrow::schema(arrow::FieldVector{}); }

// The series' chunks as one array: the chunk itself when there is one.
Result<std::shared_ptr<arrow::Array>> join_chunks(const Series& series) {
  // With no chunk to take a type from, the result is a null-typed array of length 0, matching the
  // arrow::null() field that create declares.
  if (series.chunks.empty()) return std::static_pointer_cast<arrow::Array>(std::make_shared<arrow::NullArray>(0));
  if (series.chunks.size() == 1) return series.chunks.front();
  QUIVEL_ARROW_TRY_ASSIGN(auto joined, arrow::Concatenate(series.chunks), DataFrameError::arrow);
  return joined;
}

}  // namespace

DataFrame::DataFrame() : schema_(empty_schema()) {}

// Checks nothing itself: create and from_batches make sure beforehand that the batches fit the
// schema.
DataFrame::DataFrame(std::shared_ptr<arrow::Schema> schema, std::vector<std::shared_ptr<arrow::RecordBatch>> batches)
    : schema_(std::move(schema)), batches_(std::move(batches)) {}

Result<DataFrame> DataFrame::create(std::vector<Series> series) {
  if (series.empty()) return DataFrame();
  for (const Series& s : series) {
    for (const auto& chunk : s.chunks) {
      if (!chunk) quivel_core::internal_fault(fmt::format("series '{}' holds a missing chunk", s.name));
    }
  }

  // Every name before any length, so a repeated name is what a frame with
  // both faults reports.
  std::unordered_set<std::string_view> names;
  // The views point into the series' own names, so series must not change while this set is in
  // use.
  names.reserve(series.size());
  for (const Series& s : series) {
    if (!names.insert(s.name).second) {
      return fail(DataFrameError::SchemaMismatch{fmt::format("duplicate column name '{}'", s.name)});
    }
  }
  // The first series sets the length: with lengths 3, 3 and 2, the loop stops at i = 2 and reports
  // length 2, expected 3.
  std::int64_t expected = series.front().length();
  for (std::size_t i = 1; i < series.size(); ++i) {
    std::int64_t length = series[i].length();
    if (length != expected) {
      return fail(DataFrameError::SchemaMismatch{fmt::format("column length mismatch: '{}' has length {}, expected {}",
                                                             series[i].name, length, expected)});
    }
  }

  arrow::FieldVector fields;
  fields.reserve(series.size());
  for (const Series& s : series) {
    // The first chunk decides the type; a later chunk of another type makes Concatenate fail in
    // join_chunks.
    auto type = s.chunks.empty() ? arrow::null() : s.chunks.front()->type();
    fields.push_back(arrow::field(s.name, std::move(type), /*nullable=*/true));
  }
  auto schema = arrow::schema(std::move(fields));

  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(series.size());
  for (const Series& s : series) {
    QUIVEL_TRY_ASSIGN(auto column, join_chunks(s));
    columns.push_back(std::move(column));
  }
  QUIVEL_TRY_ASSIGN(auto batch, make_batch(schema, std::move(columns)));
  return DataFrame(std::move(schema), {std::move(batch)});
}

DataFrameError batch_schema_mismatch(std::size_t batch) {
  return DataFrameError::SchemaMismatch{fmt::format("schema mismatch between batches: batch 0 != batch {}", batch)};
}

Result<DataFrame> DataFrame::from_batches(std::vector<std::shared_ptr<arrow::RecordBatch>> batches) {
  if (batches.empty()) return DataFrame();
  for (const auto& batch : batches) {
    if (!batch) quivel_core::internal_fault("a missing record batch handed to a frame");
  }
  auto schema = batches.front()->schema();
  for (std::size_t i = 1; i < batches.size(); ++i) {
    if (!schemas_equal(schema, batches[i]->schema())) {
      return fail(batch_schema_mismatch(i));
    }
  }
  return DataFrame(std::move(schema), std::move(batches));
}

std::vector<Series> DataFrame::columns() const {
  std::vector<Series> out;
  out.reserve(static_cast<std::size_t>(schema_->num_fields()));
  for (int j = 0; j < schema_->num_fields(); ++j) {
    // A frame without batches gives series with a name but no chunks, so the field's type is not
    // carried over.
    Series s{schema_->field(j)->name(), {}};
    s.chunks.reserve(batches_.size());
    for (const auto& batch : batches_) s.chunks.push_back(batch->column(j));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace quivel_dataframe
