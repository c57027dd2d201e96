/*
 * Writes, measures and reads the binary form of a schema. The three walk the same fields in the
 * same order, so a change to one must be made in all.
 */
#include "core/columnar/segment_v2_schema.h"

#include "core/columnar/segment_v2_fields.h"
#include "core/try.h"

namespace quivel_core::columnar {

void write_schema(BinaryWriter& out, const Schema& schema) {
  out.length(schema.size());
  for (const ColumnSchema& column : schema) {
    out.bytes(column.name);
    write_logical_type(out, column.logical_type);
    out.boolean(column.nullable);
    write_optional_u32(out, column.fixed_len);
  }
}

std::size_t schema_size(const Schema& schema) {
  std::size_t size = 8;
  for (const ColumnSchema& column : schema) {
    // The 8 is the length before the name, the 1 the nullable flag; the width takes a presence
    // byte, plus four bytes if set. A column "id" without a width takes 12 bytes plus its logical
    // type.
    size += 8 + column.name.size() + logical_type_size(column.logical_type) + 1 + (column.fixed_len ? 5 : 1);
  }
  return size;
}

namespace {

RecordResult<ColumnSchema> read_column(BinaryReader& in) {
  ColumnSchema column;
  QUIVEL_TRY_ASSIGN(column.name, in.string());
  QUIVEL_TRY_ASSIGN(column.logical_type, read_logical_type(in));
  QUIVEL_TRY_ASSIGN(column.nullable, in.boolean());
  QUIVEL_TRY_ASSIGN(column.fixed_len, read_optional_u32(in));
  return column;
}

}  // namespace

RecordResult<Schema> read_schema(BinaryReader& in) { return read_list<ColumnSchema>(in, read_column); }

}  // namespace quivel_core::columnar
