#pragma once

// The FROM items that are not joins, planned apart from the join logic so
// that the dispatch in Planner::plan_from_item stays one switch: every
// branch gets the item, the column offset of its first column in the FROM
// row, the enclosing blocks' scopes, what a LATERAL item may see and the
// common table expressions in force, and returns a relation with exactly
// one scoped table at that offset.

#include <cstddef>
#include <cstdint>
#include <span>

#include "sql/ast/ast.h"
#include "sql/planner/planner.h"

namespace quivel_sql::planner {

// ScopedTable::create over a record the scope does not own, such as the
// catalog's own: nothing is copied, so the record must outlive the scope
// and every copy of it. A catalog's records outlive the planning that
// reads them.
ScopedTable borrowed_scope(const catalog::TableMetadata& table, std::uint64_t column_offset);

// An information-schema relation, a common table expression, a catalog
// table or a view, tried in that order.
Planner::Relation plan_table_reference(const Planner& planner, const ast::from_item::Table& item,
                                       std::size_t column_offset, std::span<const ScopedTable> outer_scopes,
                                       std::span<const ScopedTable> lateral_scopes, const CteMap& ctes);

// A subquery in FROM; it sees `lateral_scopes` only when written LATERAL.
Planner::Relation plan_derived_table(const Planner& planner, const ast::from_item::Derived& item,
                                     std::size_t column_offset, std::span<const ScopedTable> outer_scopes,
                                     std::span<const ScopedTable> lateral_scopes, const CteMap& ctes);

}  // namespace quivel_sql::planner
