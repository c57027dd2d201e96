#pragma once

// The schema of a version-2 segment: its columns in order, a column's
// index being its position. The segment's schema block and its stored
// metadata both carry it in the one binary form below: a u64 count, then
// per column its name, logical type, nullable flag and optional width.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/logical_type.h"

namespace quivel_core::columnar {

struct ColumnSchema {
  std::string name;
  LogicalType logical_type;
  bool nullable = false;
  // A byte width the schema's creator may attach; the segment carries it
  // through and never reads it.
  std::optional<std::uint32_t> fixed_len;

  friend bool operator==(const ColumnSchema&, const ColumnSchema&) = default;
};

using Schema = std::vector<ColumnSchema>;

void write_schema(BinaryWriter& out, const Schema& schema);
// The bytes write_schema writes.
std::size_t schema_size(const Schema& schema);
// Bytes after the schema are left to the caller.
RecordResult<Schema> read_schema(BinaryReader& in);

}  // namespace quivel_core::columnar
