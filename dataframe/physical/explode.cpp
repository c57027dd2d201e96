/*
 * Explode works batch by batch: it copies the list column into plain strings, lets the core kernel
 * flatten them into parallel vectors of source rows and values, and then repeats the other columns
 * by taking those source rows. Implode works column by column: it checks that the batches share a
 * schema, concatenates each column over all batches and wraps the result in a single list entry.
 * Explode therefore keeps the batch boundaries, while implode removes them.
 */
#include "dataframe/physical/explode.h"

#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "core/arrow/try.h"
#include "core/dataframe/exploded_column.h"
#include "dataframe/compute.h"
#include "dataframe/make_batch.h"
#include "dataframe/physical/kernel_arrays.h"
#include "dataframe/physical/type_checks.h"

namespace quivel_dataframe::operators {

namespace {

using quivel_core::dataframe::StringList;
using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// Returns an owned copy, so the value does not depend on the array it was read from.
std::optional<std::string> string_at(const arrow::StringArray& array, std::int64_t i) {
  if (array.IsNull(i)) return std::nullopt;
  return std::string(array.GetView(i));
}

// A null row becomes nullopt and an empty list an empty vector, so the kernel can tell the two
// apart.
Result<std::vector<StringList>> read_lists(const arrow::ListArray& lists) {
  std::vector<StringList> out;
  out.reserve(static_cast<std::size_t>(lists.length()));
  for (std::int64_t row = 0; row < lists.length(); ++row) {
    if (lists.IsNull(row)) {
      out.emplace_back(std::nullopt);
      continue;
    }
    // The slice covers this row's items alone and applies the list offsets, so the inner loop
    // counts from 0.
    const std::shared_ptr<arrow::Array> items = lists.value_slice(row);
    if (items->type_id() != arrow::Type::STRING) return type_mismatch("StringArray", *items->type());
    const auto& strings = static_cast<const arrow::StringArray&>(*items);
    std::vector<std::optional<std::string>> values;
    values.reserve(static_cast<std::size_t>(strings.length()));
    for (std::int64_t i = 0; i < strings.length(); ++i) values.push_back(string_at(strings, i));
    out.emplace_back(std::move(values));
  }
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> explode_batch(const arrow::RecordBatch& batch, const std::string& column) {
  const arrow::Schema& schema = *batch.schema();
  // The search stops at the first field of the name; -1 means that none was found. If the name
  // occurs twice, the later field is treated as an ordinary column and repeated.
  int index = -1;
  for (int i = 0; i < schema.num_fields() && index < 0; ++i) {
    if (schema.field(i)->name() == column) index = i;
  }
  if (index < 0) return fail(DataFrameError::ColumnNotFound{column});
  const std::shared_ptr<arrow::Array>& source = batch.column(index);
  const arrow::DataType& type = *source->type();
  // The type id is tested before the cast to a list type, and both tests must pass before
  // `read_lists` casts the array.
  if (type.id() != arrow::Type::LIST ||
      static_cast<const arrow::ListType&>(type).value_type()->id() != arrow::Type::STRING) {
    return type_mismatch("List<Utf8>", type);
  }
  QUIVEL_TRY_ASSIGN(auto lists, read_lists(static_cast<const arrow::ListArray&>(*source)));
  // Entry i of `rows` is the source row of output row i, and entry i of `values` is its item. The
  // lists ["a", "b"] and ["c"] give rows 0, 0, 1 and values a, b, c.
  const quivel_core::dataframe::ExplodedColumn exploded = quivel_core::dataframe::explode_lists(lists);

  arrow::UInt32Builder positions;
  arrow::StringBuilder values;
  // The positions have a known count, so they are reserved and appended unchecked below. The
  // strings' byte size is not known here, so their appends are checked.
  QUIVEL_ARROW_TRY(positions.Reserve(static_cast<std::int64_t>(exploded.rows.size())), DataFrameError::arrow);
  for (std::size_t i = 0; i < exploded.rows.size(); ++i) {
    // Without this test the cast would wrap: source row 4294967296 would become 0 and repeat the
    // wrong row.
    if (exploded.rows[i] > std::numeric_limits<std::uint32_t>::max()) {
      return fail(DataFrameError::InvalidOperation{"explode source row index exceeds u32 range"});
    }
    positions.UnsafeAppend(static_cast<std::uint32_t>(exploded.rows[i]));
    const auto& value = exploded.values[i];
    QUIVEL_ARROW_TRY(value ? values.Append(*value) : values.AppendNull(), DataFrameError::arrow);
  }
  QUIVEL_TRY_ASSIGN(auto taken_positions, finish_array(positions));
  QUIVEL_TRY_ASSIGN(auto exploded_values, finish_array(values));

  arrow::FieldVector fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int i = 0; i < schema.num_fields(); ++i) {
    // The exploded values go in at the list column's own position, so the column order does not
    // change.
    if (i == index) {
      fields.push_back(arrow::field(column, arrow::utf8(), true));
      columns.push_back(exploded_values);
      continue;
    }
    // Runs before the kernel is used, and not at all when the list column is the batch's sole
    // column.
    QUIVEL_TRY(ensure_compute_kernels());
    // Taking positions 0, 0, 1 from [10, 20] gives 10, 10, 20, which lines up with the exploded
    // values.
    QUIVEL_ARROW_TRY_ASSIGN(auto taken, arrow::compute::Take(*batch.column(i), *taken_positions),
                            DataFrameError::arrow);
    fields.push_back(schema.field(i));
    columns.push_back(std::move(taken));
  }
  return make_batch(arrow::schema(std::move(fields)), std::move(columns),
                    static_cast<std::int64_t>(exploded.rows.size()));
}

// The concatenated column as one list entry, valid even when empty.
Result<std::shared_ptr<arrow::Array>> implode_column(const arrow::ArrayVector& chunks) {
  // Arrow refuses to concatenate zero arrays, so the caller must pass at least one chunk;
  // `implode_batches` returns early when it has no batches.
  QUIVEL_ARROW_TRY_ASSIGN(auto joined, arrow::Concatenate(chunks), DataFrameError::arrow);
  const std::shared_ptr<arrow::Array>& array = joined;
  if (array->type_id() != arrow::Type::STRING) return type_mismatch("Utf8", *array->type());
  const auto& strings = static_cast<const arrow::StringArray&>(*array);
  auto items = std::make_shared<arrow::StringBuilder>();
  // The list builder shares `items`, so strings appended there become list items. The item field
  // spelled out here has to match the one in the output schema.
  arrow::ListBuilder list(arrow::default_memory_pool(), items,
                          arrow::list(arrow::field("item", arrow::utf8(), true)));
  // A starting size, not a limit: the appends below are checked and grow the buffers when needed.
  QUIVEL_ARROW_TRY(items->Reserve(1024), DataFrameError::arrow);
  QUIVEL_ARROW_TRY(items->ReserveData(1024), DataFrameError::arrow);
  // Opens the one list entry, and the items appended afterwards belong to it. Chunks ["a", null]
  // and ["b"] become the single row ["a", null, "b"].
  QUIVEL_ARROW_TRY(list.Append(), DataFrameError::arrow);
  for (std::int64_t i = 0; i < strings.length(); ++i) {
    arrow::Status s = strings.IsNull(i) ? items->AppendNull() : items->Append(strings.GetView(i));
    QUIVEL_ARROW_TRY(s, DataFrameError::arrow);
  }
  return finish_array(list);
}

}  // namespace

// Batches are exploded independently and in order; the first failure discards those already done.
Result<Batches> explode_batches(Batches batches, const std::string& column) {
  Batches out;
  out.reserve(batches.size());
  for (const auto& batch : batches) {
    QUIVEL_TRY_ASSIGN(auto exploded, explode_batch(*batch, column));
    out.push_back(std::move(exploded));
  }
  return out;
}

Result<Batches> implode_batches(Batches batches) {
  if (batches.empty()) return Batches{};
  // A reference to the first batch's schema, which `batches` keeps alive until the end.
  const arrow::Schema& first = *batches.front()->schema();
  for (std::size_t i = 1; i < batches.size(); ++i) {
    // Schemas that differ in nothing but their metadata are refused too.
    if (!batches[i]->schema()->Equals(first, /*check_metadata=*/true)) {
      return fail(DataFrameError::SchemaMismatch{fmt::format("schema mismatch between batches: batch 0 != batch {}", i)});
    }
  }
  arrow::FieldVector fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int c = 0; c < first.num_fields(); ++c) {
    arrow::ArrayVector chunks;
    chunks.reserve(batches.size());
    // Chunks are gathered in batch order, so the list items follow the order of the input rows.
    for (const auto& batch : batches) chunks.push_back(batch->column(c));
    QUIVEL_TRY_ASSIGN(auto imploded, implode_column(chunks));
    fields.push_back(arrow::field(first.field(c)->name(), arrow::list(arrow::field("item", arrow::utf8(), true)), true));
    columns.push_back(std::move(imploded));
  }
  QUIVEL_TRY_ASSIGN(auto batch, make_batch(arrow::schema(std::move(fields)), std::move(columns)));
  return Batches{std::move(batch)};
}

}  // namespace quivel_dataframe::operators
