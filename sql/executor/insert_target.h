#pragma once

// InsertTarget: what an INSERT of listed columns looks up in the catalog
// before its first row (its table, where each listed column lies, the
// table's indexes), once the listed columns have passed their checks. A
// plan that runs again and again keeps it beside itself while the catalog
// stays in the generation it was resolved in: the pointers are the
// catalog's own, and every change of the catalog moves it to a new
// generation, so a kept target never outlives what it points at. A
// statement of many rows looks it all up once anyway; one that inserts a
// row at a time would look it up by name on every row.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sql/catalog/metadata.h"

namespace quivel_sql {

struct InsertTarget {
  const catalog::TableMetadata* table = nullptr;  // null until resolved
  // Where each listed column lies in the table's rows; none for a name the
  // table lacks.
  std::vector<std::optional<std::size_t>> positions;
  // The table's indexes, in the catalog's order.
  std::vector<const catalog::IndexMetadata*> indexes;
  // The catalog generation the target was resolved in, when it is kept.
  std::uint64_t generation = 0;
};

// A target kept for the catalog in `generation`: used as it stands when it
// was resolved in that generation, else resolved into. Without one
// (`target` null) a statement resolves its own.
struct KeptTarget {
  InsertTarget* target = nullptr;
  std::uint64_t generation = 0;
};

}  // namespace quivel_sql
