#include "sql/planner/scoped_table.h"

#include <utility>

namespace quivel_sql {

ScopedTable ScopedTable::create(catalog::TableMetadata table, std::uint64_t column_offset) {
  ScopedTable scope;
  auto shared = std::make_shared<const catalog::TableMetadata>(std::move(table));
  if (shared->columns.size() > kNameIndexThreshold) {
    auto index = std::make_shared<NameIndex>();
    index->reserve(shared->columns.size());
    for (std::size_t i = 0; i < shared->columns.size(); ++i) {
      index->try_emplace(shared->columns[i].name, i);  // keeps the first occurrence
    }
    scope.name_index = std::move(index);
  }
  scope.table = std::move(shared);
  scope.column_offset = column_offset;
  return scope;
}

ScopedTable ScopedTable::shifted(std::int64_t columns, std::uint64_t levels) const {
  ScopedTable moved = *this;
  auto move = [columns](std::uint64_t position) { return position + static_cast<std::uint64_t>(columns); };
  moved.column_offset = move(column_offset);
  moved.depth = depth + levels;
  for (auto& [name, positions] : moved.merged_columns) {
    for (auto& p : positions) p = move(p);
  }
  return moved;
}

std::optional<std::size_t> ScopedTable::column_position(std::string_view name) const {
  if (name_index) {
    const auto it = name_index->find(name);
    if (it == name_index->end()) return std::nullopt;
    return it->second;
  }
  // Every column reference scans here: the length and the last byte
  // (where numbered names differ) turn most other columns down before
  // their names are compared. The first column of the name wins.
  const auto& columns = table->columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& candidate = columns[i].name;
    if (candidate.size() != name.size()) continue;
    if (!name.empty() && candidate.back() != name.back()) continue;
    if (candidate == name) return i;
  }
  return std::nullopt;
}

bool operator==(const ScopedTable& a, const ScopedTable& b) {
  // The table comparison, the only costly one, goes last.
  if (a.column_offset != b.column_offset || a.depth != b.depth || a.hidden_columns != b.hidden_columns ||
      a.merged_columns != b.merged_columns) {
    return false;
  }
  const bool same_grouping = a.grouped_positions == b.grouped_positions ||
                             (a.grouped_positions && b.grouped_positions &&
                              *a.grouped_positions == *b.grouped_positions);
  if (!same_grouping) return false;
  return a.table == b.table || (a.table && b.table && *a.table == *b.table);
}

}  // namespace quivel_sql
