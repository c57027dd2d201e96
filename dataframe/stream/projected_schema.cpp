/*
 * Picks the fields at the given positions, sharing the field objects, or returns the input schema
 * pointer unchanged.
 */
#include "dataframe/stream/projected_schema.h"

#include <arrow/type.h>

namespace quivel_dataframe {

std::shared_ptr<arrow::Schema> projected_schema(const std::shared_ptr<arrow::Schema>& schema,
                                                const std::optional<std::vector<int>>& positions) {
  if (!positions) return schema;
  arrow::FieldVector fields;
  fields.reserve(positions->size());
  // Positions are not checked here; the caller must keep them within the schema.
  for (int position : *positions) fields.push_back(schema->field(position));
  return arrow::schema(std::move(fields));
}

}  // namespace quivel_dataframe
