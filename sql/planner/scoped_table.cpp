#include "sql/planner/scoped_table.h"

#include <memory>
#include <utility>

#include "sql/planner/from_planning.h"

namespace quivel_sql {

namespace {

ScopedTable scope_over(std::shared_ptr<const catalog::TableMetadata> table, std::uint64_t column_offset) {
  ScopedTable scope;
  if (table->columns.size() > ScopedTable::kNameIndexThreshold) {
    auto index = std::make_shared<ScopedTable::NameIndex>();
    index->reserve(table->columns.size());
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
      index->try_emplace(table->columns[i].name, i);  // keeps the first occurrence
    }
    scope.name_index = std::move(index);
  }
  scope.table = std::move(table);
  scope.column_offset = column_offset;
  return scope;
}

}  // namespace

ScopedTable ScopedTable::create(catalog::TableMetadata table, std::uint64_t column_offset) {
  return scope_over(std::make_shared<const catalog::TableMetadata>(std::move(table)), column_offset);
}

ScopedTable planner::borrowed_scope(const catalog::TableMetadata& table, std::uint64_t column_offset) {
  // The record is read in place; the owner keeps nothing alive and only
  // tells this scope and its copies apart from every other scope over the
  // same record (SubqueryWatch).
  return scope_over(std::shared_ptr<const catalog::TableMetadata>(std::make_shared<char>(), &table), column_offset);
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
