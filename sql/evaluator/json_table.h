#pragma once

// The rows of the table functions JSON_EACH and JSON_TREE: JSON_EACH lists
// the direct children of the value a path names, JSON_TREE that value and
// all its descendants, depth first. Each row holds the columns key, value,
// type, atom, id, parent, fullkey and path, in that order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/evaluator/json_value.h"

namespace quivel_sql::evaluator::json {

using TableRow = std::vector<SqlValue>;

inline constexpr std::size_t kMaxTableRows = 100'000;

// The rows of one call: (document [, path]). A NULL document or path, or a
// path that names nothing, gives no rows. The rows are JSON_EACH's when
// `function` is json_each in any case, JSON_TREE's otherwise; `function`
// also names the errors.
ExecutorResult<std::vector<TableRow>> table_rows(std::string_view function, std::span<const SqlValue> args);

// JSON_EACH: one row per element or member of a container, or one row for
// a scalar; `path` is the container's path as the call gave it.
ExecutorResult<void> append_children(std::string_view function, const Tree& value, std::string_view path,
                                     std::vector<TableRow>& rows);

// JSON_TREE: the row of one node, then the rows of its descendants.
ExecutorResult<void> append_tree(std::string_view function, const Tree& value, std::string& fullkey, SqlValue key,
                                 std::optional<std::int64_t> parent, std::vector<TableRow>& rows);

// One row; its id is the number of rows before it. Refused once the list
// holds the maximum number of rows.
ExecutorResult<std::int64_t> append_row(std::string_view function, const Tree& value, SqlValue key,
                                        std::string fullkey, std::string path, std::optional<std::int64_t> parent,
                                        std::vector<TableRow>& rows);

}  // namespace quivel_sql::evaluator::json
