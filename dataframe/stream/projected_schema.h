#pragma once

// A file's schema narrowed to the columns a scan asked for, in the asked
// order (a column may appear twice). The streaming file sources share it.

#include <memory>
#include <optional>
#include <vector>

#include <arrow/type_fwd.h>

namespace quivel_dataframe {

// Absent positions: the same schema. Otherwise copies of those fields and
// no metadata.
std::shared_ptr<arrow::Schema> projected_schema(const std::shared_ptr<arrow::Schema>& schema,
                                                const std::optional<std::vector<int>>& positions);

}  // namespace quivel_dataframe
