/*
 * Turns one JSON document into the rows of the two table functions. table_rows reads the document,
 * follows the path to a start value and hands it to append_children or append_tree, which both add
 * their rows through append_row. The row list is the shared state: its size is the next id and is
 * checked against the cap, so it must start empty for ids to start at 0. An error at any node ends
 * the call, and table_rows then returns no rows at all.
 */
#include "sql/evaluator/json_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/try.h"
#include "parser/ascii.h"

namespace quivel_sql::evaluator::json {

namespace {

// The clamp keeps the cast in range. The row cap stops a listing long before an index gets there.
SqlValue position_key(std::size_t i) {
  return SqlValue::integer(static_cast<std::int32_t>(std::min<std::size_t>(i, std::numeric_limits<std::int32_t>::max())));
}

// The fullkey of a child: the parent's path with "[i]" or ".name" appended.
void append_index(std::string& path, std::size_t i) { fmt::format_to(std::back_inserter(path), "[{}]", i); }
void append_name(std::string& path, std::string_view name) {
  path.push_back('.');
  path.append(name);
}

// A node's path column: its fullkey cut before the last "." or "[", or "$".
std::string tree_path(std::string_view fullkey) {
  // "$.a[2]" is cut at the "[" and gives "$.a"; "$" has no separator and stays "$".
  const std::size_t cut = fullkey.find_last_of(".[");
  return cut == std::string_view::npos ? std::string("$") : std::string(fullkey.substr(0, cut));
}

}  // namespace

ExecutorResult<std::int64_t> append_row(std::string_view function, const Tree& value, SqlValue key,
                                        std::string fullkey, std::string path, std::optional<std::int64_t> parent,
                                        std::vector<TableRow>& rows) {
  if (rows.size() >= kMaxTableRows) {
    return std::unexpected(invalid(function, fmt::format("JSON table function exceeds {} rows", kMaxTableRows)));
  }
  // Conversion comes before the push, so a value that fails leaves the list unchanged. A
  // container's value is its whole JSON text, so in a tree listing nested content is written again
  // for each container around it.
  QUIVEL_TRY_ASSIGN(auto sql, json_to_sql(value));
  const bool scalar = !value.is_array() && !value.is_object();
  const auto id = static_cast<std::int64_t>(rows.size());
  TableRow row;
  row.reserve(8);
  // The atom is copied here because sql is moved into the row below. For a container it stays
  // NULL.
  SqlValue atom = scalar ? sql : SqlValue();
  row.push_back(std::move(key));
  row.push_back(std::move(sql));
  row.push_back(SqlValue::text(std::string(type_name(value))));
  row.push_back(std::move(atom));
  row.push_back(SqlValue::bigint(id));
  row.push_back(parent ? SqlValue::bigint(*parent) : SqlValue());
  row.push_back(SqlValue::text(std::move(fullkey)));
  row.push_back(SqlValue::text(std::move(path)));
  rows.push_back(std::move(row));
  return id;
}

ExecutorResult<void> append_children(std::string_view function, const Tree& value, std::string_view path,
                                     std::vector<TableRow>& rows) {
  std::string fullkey(path);
  if (value.is_array()) {
    const auto& elements = value.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      // Cuts the shared buffer back to the parent's path: "$.a[0]" shrinks to "$.a" before "[1]"
      // is appended.
      fullkey.resize(path.size());
      append_index(fullkey, i);
      QUIVEL_TRY(append_row(function, elements[i], position_key(i), fullkey, std::string(path), std::nullopt, rows));
    }
  } else if (value.is_object()) {
    for (const auto& m : value.as_object()) {
      fullkey.resize(path.size());
      append_name(fullkey, m.key);
      QUIVEL_TRY(
          append_row(function, m.value, SqlValue::text(m.key), fullkey, std::string(path), std::nullopt, rows));
    }
  } else {
    QUIVEL_TRY(append_row(function, value, SqlValue(), fullkey, std::string(path), std::nullopt, rows));
  }
  return {};
}

// All levels of the recursion share one fullkey buffer, and each must restore its length after a
// child. For {"a":[5]} the rows are 0 "$", 1 "$.a" with parent 0, and 2 "$.a[0]" with parent 1.
ExecutorResult<void> append_tree(std::string_view function, const Tree& value, std::string& fullkey, SqlValue key,
                                 std::optional<std::int64_t> parent, std::vector<TableRow>& rows) {
  QUIVEL_TRY_ASSIGN(const auto id, append_row(function, value, std::move(key), fullkey, tree_path(fullkey), parent, rows));
  const std::size_t base = fullkey.size();
  if (value.is_array()) {
    const auto& elements = value.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      append_index(fullkey, i);
      QUIVEL_TRY(append_tree(function, elements[i], fullkey, position_key(i), id, rows));
      fullkey.resize(base);
    }
  } else if (value.is_object()) {
    for (const auto& m : value.as_object()) {
      append_name(fullkey, m.key);
      QUIVEL_TRY(append_tree(function, m.value, fullkey, SqlValue::text(m.key), id, rows));
      fullkey.resize(base);
    }
  }
  return {};
}

ExecutorResult<std::vector<TableRow>> table_rows(std::string_view function, std::span<const SqlValue> args) {
  std::vector<TableRow> rows;
  QUIVEL_TRY_ASSIGN(const auto document_text, text(function, args[0]));
  if (!document_text) return rows;
  // The document is parsed before the path is looked at, so invalid JSON is an error even when the
  // path is NULL.
  QUIVEL_TRY_ASSIGN(const auto document, parse_json(function, *document_text));
  std::string_view path_text = "$";
  if (args.size() > 1) {
    QUIVEL_TRY_ASSIGN(const auto given, text(function, args[1]));
    if (!given) return rows;
    path_text = *given;
  }
  QUIVEL_TRY_ASSIGN(const auto path, parse_path(function, path_text));
  const Tree* value = locate(document, path);
  if (value == nullptr) return rows;
  if (quivel_parser::ascii_lower(function) == "json_each") {
    QUIVEL_TRY(append_children(function, *value, path_text, rows));
  } else {
    std::string fullkey(path_text);
    QUIVEL_TRY(append_tree(function, *value, fullkey, SqlValue(), std::nullopt, rows));
  }
  return rows;
}

}  // namespace quivel_sql::evaluator::json
