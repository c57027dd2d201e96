#pragma once

// The JSON scalar functions. The json_ functions (and json itself) read
// and return JSON text with the member order and number texts of their
// input; the jsonb_ functions return Json values in canonical form. Every
// call reads its document anew; nothing parsed survives between rows.

#include <span>
#include <string_view>

#include "sql/evaluator/registry.h"

namespace quivel_sql::evaluator::json {

std::span<const ScalarBinding> bindings();

enum class UpdateMode { Insert, Replace, Set };

// The body of json_insert, json_replace, json_set, jsonb_set and
// jsonb_insert: (document, path, value, ...) applied pair by pair to one
// tree, written once at the end. No intermediate container is created.
ExecutorResult<SqlValue> eval_update(std::span<SqlValue> args, std::string_view function, UpdateMode mode);

// The body of the four jsonb extractions. Without `path_mode` the selector
// is one member name or one non-negative index; with it, a "$" or a brace
// path. `text_mode` gives text in place of a Json value.
ExecutorResult<SqlValue> eval_jsonb_extract(std::span<SqlValue> args, std::string_view function, bool path_mode,
                                            bool text_mode);

ExecutorResult<SqlValue> eval_json(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_json_valid(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_json_type(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_json_extract(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_json_object(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_json_array(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_json_remove(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_json_array_length(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_jsonb_build_object(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_jsonb_build_array(std::span<SqlValue> args);

}  // namespace quivel_sql::evaluator::json
