#pragma once

// The JSON layer of the evaluator: the value tree the JSON functions and
// aggregates work on, its text form under the 1,048,576-byte limit, and the
// conversion of SQL values into JSON and back. Pure functions: no catalog,
// no transaction, no clock.
//
// Every failure is an evaluation error "invalid argument for {FUNCTION}:
// {reason}" naming the upper-cased SQL function; the conversions of values
// name "JSON", whichever function called them.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "sql/executor/error.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator::json {

using Tree = quivel_core::json::Value;

// Both the text read and the text written are limited to this many bytes.
inline constexpr std::size_t kMaxJsonBytes = 1'048'576;

// "invalid argument for {function}: {reason}", the name upper-cased.
ExecutorError invalid(std::string_view function, std::string reason);

// The text of a Text or Json value (the canonical text) without copying;
// nothing for NULL; any other kind is "expected TEXT, found {}".
ExecutorResult<std::optional<std::string_view>> text(std::string_view function, const SqlValue& value);

// Reads one document: members keep their order, a repeated name keeps its
// first position and takes the later value, 127 levels of nesting at most.
// Longer input than the limit is refused before it is read.
ExecutorResult<Tree> parse_json(std::string_view function, std::string_view text);

// Compact text of a tree, refused when it is longer than the limit.
ExecutorResult<std::string> encode(std::string_view function, const Tree& tree);

// The JSON of a SQL value: numbers keep their exact text (a decimal its
// scale, a double its shortest digits), nested values convert element by
// element, map keys must be texts. Blobs and the temporal and vector kinds
// have no JSON form.
ExecutorResult<Tree> sql_to_json(const SqlValue& value);

// The SQL value of a tree: an integer that fits 32 bits is an Integer, one
// that fits 64 bits a BigInt, any other finite number a Double; arrays and
// objects become their compact text.
ExecutorResult<SqlValue> json_to_sql(const Tree& tree);

// One object text from label, value, label, value ...: labels are neither
// sorted nor de-duplicated, a trailing label without a value is ignored, a
// NULL label is refused.
ExecutorResult<std::string> encode_object_pairs(std::span<const SqlValue> args, std::string_view function);

}  // namespace quivel_sql::evaluator::json
