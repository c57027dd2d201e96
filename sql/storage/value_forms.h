#pragma once

// The external forms of an SqlValue besides the row codec and the key
// encoding: the binary form (a field of a binary record, as row-group
// statistics store their bounds), the tagged JSON form (which names each
// variant, for the JSON object aggregate's partial state) and the plain,
// lossy JSON conversion of nested values for text export.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/binary_record.h"
#include "core/json/json.h"
#include "sql/storage/value.h"

namespace quivel_sql {

// ---- binary form ----

void write_binary(const SqlValue& value, quivel_core::BinaryWriter& out);
// The exact number of bytes write_binary appends.
std::size_t binary_size(const SqlValue& value);
// Reads one value, leaving the reader just past it.
quivel_core::RecordResult<SqlValue> read_binary(quivel_core::BinaryReader& in);

// ---- tagged JSON form ----

using NamedValues = std::vector<std::pair<std::string, SqlValue>>;

void write_tagged_json(const SqlValue& value, std::string& out);
std::string to_tagged_json(const SqlValue& value);
std::string named_values_to_json(const NamedValues& values);
quivel_core::json::Result<SqlValue> sql_value_from_json(std::string_view text);
quivel_core::json::Result<NamedValues> named_values_from_json(std::string_view text);

// ---- plain JSON conversion ----

// Untagged JSON for text export; nullopt when some part has no JSON form
// (a blob, a non-finite float).
std::optional<quivel_core::json::Value> nested_json_value(const SqlValue& value);

// "%Y-%m-%d" of 1970-01-01 plus `days`, or "{days} days since 1970-01-01"
// outside the years -262143 to 262142.
std::string date_text(std::int32_t days);
// "%H:%M:%S%.6f", or "{micros} microseconds after midnight" outside one day.
std::string time_text(std::int64_t micros);

}  // namespace quivel_sql
