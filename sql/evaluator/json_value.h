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
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json.h"
#include "sql/types/executor_error.h"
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

// The canonical Json value of a tree: written once to apply the size limit,
// then with every object's members sorted by name at every depth.
ExecutorResult<SqlValue> native(std::string_view function, Tree tree);

// NULL for NULL; a Text read and made canonical; any other kind, Json
// included, is "expected JSON output, found {}".
ExecutorResult<SqlValue> jsonb_from_text(const SqlValue& value, std::string_view function);

// The text the "_text" extractions give: NULL for null, a string without
// its quotes, a number as its text, a container as its compact text.
ExecutorResult<SqlValue> extracted_text(std::string_view function, const Tree& tree);

// "null", "true", "false", "integer" (a number that reads as a signed or
// unsigned 64-bit integer), "real", "text", "array" or "object".
std::string_view type_name(const Tree& tree);

// One step of a path. Labels borrow the path text they were read from.
struct PathPart {
  struct Key {
    std::string_view label;
  };
  struct Index {
    std::uint64_t n;
  };
  // N places from the end, N >= 1: [#-1] is the last element.
  struct FromEnd {
    std::uint64_t n;
  };
  // Just past the last element; it names no existing value.
  struct Append {};
  std::variant<Key, Index, FromEnd, Append> step;
};
// No steps: the whole document.
using Path = std::vector<PathPart>;

// A "$.a.b[2]" path: labels are taken literally up to the next "." or "[",
// indexes are decimal, "[#]" appends and "[#-N]" counts from the end.
ExecutorResult<Path> parse_path(std::string_view function, std::string_view text);

// A "{a,0}" path (braces checked by the caller): each segment that is an
// unsigned decimal is an index, every other segment a label, untrimmed.
Path postgres_path(std::string_view text);

// The value one step names inside `node`, or null when it does not fit.
const Tree* child(const Tree& node, const PathPart& part);
Tree* child(Tree& node, const PathPart& part);

// The value the path names, or null.
const Tree* locate(const Tree& root, std::span<const PathPart> path);
Tree* locate(Tree& root, std::span<const PathPart> path);

// Sets `name` to `value`: a present member takes the value in its place, a
// new one goes to the end.
void set_member(quivel_core::json::Object& members, std::string_view name, Tree value);

// Removes the member `name` when present; the last member moves into its
// place. Whether one was removed.
bool remove_member(quivel_core::json::Object& members, std::string_view name);

}  // namespace quivel_sql::evaluator::json
