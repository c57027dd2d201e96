#pragma once

// How the engine finds a column by name: the first field whose name equals
// it byte for byte, so a schema that holds a name twice answers with the
// first and case matters. Arrow's own lookup answers nothing for a repeated
// name, which is why it is not used.

#include <string>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"

namespace quivel_dataframe {

// ColumnNotFound carrying `name` when no field has it.
Result<int> field_index(const arrow::Schema& schema, const std::string& name);

}  // namespace quivel_dataframe
