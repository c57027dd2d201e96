#pragma once

// The one equality of Arrow schemas in the engine: the same fields by
// position (name, type, nullability, field metadata) and equal schema
// metadata. Concatenation and frame assembly are strict about it.

#include <memory>

#include <arrow/type_fwd.h>

namespace quivel_dataframe {

bool schemas_equal(const std::shared_ptr<arrow::Schema>& a, const std::shared_ptr<arrow::Schema>& b);

}  // namespace quivel_dataframe
