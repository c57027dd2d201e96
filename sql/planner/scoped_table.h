#pragma once

// ScopedTable: one relation that column references can see while an
// expression is typed. Names become input-row positions through it, and the
// statement planner copies scope lists for every join and subquery, so a
// copy must be cheap: the metadata and the name index are shared, never
// copied. Relations wider than kNameIndexThreshold columns get a hash index
// because a scan per reference gets slow on wide tables; narrower ones are
// scanned, which is cheap at that size.


#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash_table.h"
#include "sql/catalog/metadata.h"

namespace quivel_sql {

struct ScopedTable {
  // Lets every name lookup take a string_view without copying it. This
  // build's abseil uses its own string_view, so its default string hash
  // does not accept std::string_view.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NameSet = quivel_core::FlatHashSet<std::string, NameHash, std::equal_to<>>;
  template <class V>
  using NameMap = quivel_core::FlatHashMap<std::string, V, NameHash, std::equal_to<>>;
  // Maps each column name to its first position; later duplicates are
  // shadowed, as in every other catalog lookup.
  using NameIndex = NameMap<std::size_t>;

  static constexpr std::size_t kNameIndexThreshold = 32;

  // Its name is how the query block qualifies the relation (the planner
  // renames aliased and derived relations). Never null in a scope made by
  // create(); replacing it would leave name_index stale.
  std::shared_ptr<const catalog::TableMetadata> table;
  // Names an unqualified reference does not see here (merged join columns).
  NameSet hidden_columns;
  // Further input positions an unqualified reference coalesces with this
  // scope's column of that name.
  NameMap<std::vector<std::size_t>> merged_columns;
  // Input position of the relation's first column.
  std::uint64_t column_offset = 0;
  // 0 for the block being typed; one more per enclosing block seen by a
  // correlated subquery.
  std::uint64_t depth = 0;
  // Present only for relations wider than kNameIndexThreshold.
  std::shared_ptr<const NameIndex> name_index;
  // Set on a grouped block's relations as the block's subqueries see them,
  // over the Aggregate node's row: per column of the relation, where its
  // group key stands in that row (from column_offset), or none for a
  // column that is no group key and so is not in the row at all.
  using GroupedPositions = std::vector<std::optional<std::uint64_t>>;
  std::shared_ptr<const GroupedPositions> grouped_positions;

  // The implicit copy shares table and name_index (shared_ptr copies) and
  // deep-copies the hidden and merged columns, so a planner can hide or
  // merge names in one join's scopes without touching another's.
  static ScopedTable create(catalog::TableMetadata table, std::uint64_t column_offset);

  // A copy seen from `levels` blocks further in, its relation `columns`
  // further along the input row: the offset and every merged position move
  // together, so merged references stay right in the widened row.
  ScopedTable shifted(std::int64_t columns, std::uint64_t levels) const;

  // Position within the relation (not the input row) of the first column
  // named exactly `name`, compared byte for byte.
  std::optional<std::size_t> column_position(std::string_view name) const;

  // By value, so that plans built separately over equal relations compare
  // equal; sharing one table makes it a pointer test in the common case.
  // name_index is left out: it is a function of the table.
  // grouped_positions compares by value.
  friend bool operator==(const ScopedTable& a, const ScopedTable& b);
};

}  // namespace quivel_sql
