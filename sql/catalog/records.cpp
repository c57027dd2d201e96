/*
 * Moves catalog objects between three forms: the in-memory metadata, the persisted records and
 * their bytes. On the way out the `from` functions build a record and a serialize function writes
 * its fields through the write helpers. On the way in a deserialize function runs the matching
 * read helpers, and table_metadata_from or index_metadata_from rebuilds the model. The bytes carry
 * no field names, so each writer and its reader must name the same fields in the same order. Table
 * and index records exist in two layouts, which share helpers for the fields they have in common.
 */
#include "sql/catalog/records.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/binary_record.h"
#include "core/try.h"
#include "sql/catalog/json_properties.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::catalog {

namespace {

using quivel_core::BinaryReader;
using quivel_core::BinaryRecordError;
using quivel_core::BinaryWriter;
using quivel_core::RecordResult;

// Early return inside the decoders, whose error type is BinaryRecordError.
#define CATALOG_READ(decl, expr)                                \
  auto QUIVEL_CONCAT(read_, __LINE__) = (expr);                 \
  if (!QUIVEL_CONCAT(read_, __LINE__)) {                        \
    return std::unexpected(QUIVEL_CONCAT(read_, __LINE__).error()); \
  }                                                             \
  decl = std::move(*QUIVEL_CONCAT(read_, __LINE__))

// ---- writing ----

void write_text(BinaryWriter& out, std::string_view s) { out.bytes(s); }

// An absent text is stored as the tag alone, so it stays distinct from a present but empty one,
// which has the tag and a zero-length string.
void write_opt_text(BinaryWriter& out, const std::optional<std::string>& s) {
  out.option_tag(s.has_value());
  if (s) out.bytes(*s);
}

// The count goes first because nothing marks the end of the list; read_texts relies on it to know
// when to stop.
void write_texts(BinaryWriter& out, const std::vector<std::string>& v) {
  out.length(v.size());
  for (const auto& s : v) out.bytes(s);
}

void write_opt_i64(BinaryWriter& out, const std::optional<std::int64_t>& v) {
  out.option_tag(v.has_value());
  if (v) out.i64(*v);
}

// The cache size is unsigned and the other numbers are signed, so it cannot go through
// write_opt_i64. Adding, dropping or moving a field here needs the same change in
// read_sequence_options, or every later field of the column is read from the wrong place.
void write_sequence_options(BinaryWriter& out, const ast::SequenceOptions& s) {
  write_opt_i64(out, s.start);
  write_opt_i64(out, s.increment);
  write_opt_i64(out, s.min_value);
  write_opt_i64(out, s.max_value);
  out.option_tag(s.cache.has_value());
  if (s.cache) out.u64(*s.cache);
  out.option_tag(s.cycle.has_value());
  if (s.cycle) out.boolean(*s.cycle);
  write_opt_i64(out, s.restart);
  out.boolean(s.restart_default);
  write_opt_text(out, s.owned_by);
}

void write_column(BinaryWriter& out, const PersistedColumnMeta& c) {
  write_text(out, c.name);
  write_persisted_type(out, c.data_type);
  out.boolean(c.not_null);
  out.boolean(c.primary_key);
  out.boolean(c.unique);
  write_opt_text(out, c.generated_sequence);
  // The options have a tag of their own, separate from the sequence name, so either can be present
  // without the other.
  out.option_tag(c.generated_sequence_options.has_value());
  if (c.generated_sequence_options) write_sequence_options(out, *c.generated_sequence_options);
}

// The enumerators' numeric values are what gets stored. Reordering them would change the meaning
// of records already written, and a new enumerator needs a higher count in read_storage_options.
void write_storage_options(BinaryWriter& out, const PersistedStorageOptions& s) {
  out.variant(static_cast<std::uint32_t>(s.storage_type));
  out.variant(static_cast<std::uint32_t>(s.compression));
  out.u32(s.row_group_size);
  out.variant(static_cast<std::uint32_t>(s.row_id_mode));
}

// Fields 1, 2 (id, name) of both layouts.
void write_table_head(BinaryWriter& out, const PersistedTableMeta& t) {
  out.u32(t.table_id);
  write_text(out, t.name);
}

// Columns, primary key and storage options, shared by both layouts.
void write_table_body(BinaryWriter& out, const PersistedTableMeta& t) {
  out.length(t.columns.size());
  for (const auto& c : t.columns) write_column(out, c);
  // No primary key and a key with an empty column list are different values: the first writes just
  // the tag, the second a tag and a zero count.
  out.option_tag(t.primary_key.has_value());
  if (t.primary_key) write_texts(out, *t.primary_key);
  write_storage_options(out, t.storage_options);
}

// Fields 1 to 8, the whole version 1 record.
void write_index_v1(BinaryWriter& out, const PersistedIndexMeta& i) {
  out.u32(i.index_id);
  write_text(out, i.name);
  write_text(out, i.table);
  write_texts(out, i.columns);
  // These positions are stored next to the column names as a list with its own count; nothing here
  // checks that the two lists have equal length.
  out.length(i.column_indices.size());
  for (const auto c : i.column_indices) out.u64(c);
  out.boolean(i.unique);
  out.option_tag(i.method.has_value());
  if (i.method) out.variant(static_cast<std::uint32_t>(*i.method));
  // Options are a vector of pairs, so their order and any repeated keys are written as they stand,
  // unlike table properties, which are sorted.
  out.length(i.options.size());
  for (const auto& [k, v] : i.options) {
    write_text(out, k);
    write_text(out, v);
  }
}

// ---- reading ----

RecordResult<std::optional<std::string>> read_opt_text(BinaryReader& in) {
  // CATALOG_READ names its temporary after __LINE__, so two of them in one scope must not share a
  // line. On failure it returns from the enclosing function with the reader's error.
  CATALOG_READ(const bool present, in.option_tag());
  if (!present) return std::optional<std::string>{};
  CATALOG_READ(std::string s, in.string());
  return std::optional<std::string>(std::move(s));
}

RecordResult<std::vector<std::string>> read_texts(BinaryReader& in) {
  CATALOG_READ(const std::uint64_t n, in.length());
  std::vector<std::string> out;
  // The count comes from the record itself, so it goes through capped_reserve before any memory is
  // set aside. The cap affects just the reservation: the loop still reads all n strings, and a
  // count larger than the data ends at the first string that fails to read.
  out.reserve(BinaryReader::capped_reserve(n, sizeof(std::string)));
  for (std::uint64_t i = 0; i < n; ++i) {
    CATALOG_READ(std::string s, in.string());
    out.push_back(std::move(s));
  }
  return out;
}

RecordResult<std::optional<std::int64_t>> read_opt_i64(BinaryReader& in) {
  CATALOG_READ(const bool present, in.option_tag());
  if (!present) return std::optional<std::int64_t>{};
  CATALOG_READ(const std::int64_t v, in.i64());
  return std::optional<std::int64_t>(v);
}

RecordResult<ast::SequenceOptions> read_sequence_options(BinaryReader& in) {
  ast::SequenceOptions s;
  CATALOG_READ(s.start, read_opt_i64(in));
  CATALOG_READ(s.increment, read_opt_i64(in));
  CATALOG_READ(s.min_value, read_opt_i64(in));
  CATALOG_READ(s.max_value, read_opt_i64(in));
  CATALOG_READ(const bool has_cache, in.option_tag());
  // The braces are required: CATALOG_READ expands to several statements and cannot be the body of
  // a bare if.
  if (has_cache) {
    CATALOG_READ(s.cache, in.u64());
  }
  CATALOG_READ(const bool has_cycle, in.option_tag());
  if (has_cycle) {
    CATALOG_READ(s.cycle, in.boolean());
  }
  CATALOG_READ(s.restart, read_opt_i64(in));
  CATALOG_READ(s.restart_default, in.boolean());
  CATALOG_READ(s.owned_by, read_opt_text(in));
  return s;
}

RecordResult<PersistedColumnMeta> read_column(BinaryReader& in) {
  CATALOG_READ(std::string name, in.string());
  CATALOG_READ(PersistedType type, read_persisted_type(in));
  // Name and type come first in the record, so the column is built from them, and the flags start
  // as false until the reads below replace them. The initialisers follow the member order of
  // PersistedColumnMeta.
  PersistedColumnMeta c{std::move(name), std::move(type), false, false, false, std::nullopt, std::nullopt};
  CATALOG_READ(c.not_null, in.boolean());
  CATALOG_READ(c.primary_key, in.boolean());
  CATALOG_READ(c.unique, in.boolean());
  CATALOG_READ(c.generated_sequence, read_opt_text(in));
  CATALOG_READ(const bool has_options, in.option_tag());
  if (has_options) {
    CATALOG_READ(c.generated_sequence_options, read_sequence_options(in));
  }
  return c;
}

// Reads an enum stored by its numeric value. The caller's count must keep pace with the enum:
// PersistedIndexType has three enumerators, BTree, Hnsw and Fts, so read_index_v1 passes 3, and
// the valid indexes are 0 to 2.
template <class E>
RecordResult<E> read_enum(BinaryReader& in, std::uint32_t count) {
  CATALOG_READ(const std::uint32_t i, in.variant(count));
  return static_cast<E>(i);
}

RecordResult<PersistedStorageOptions> read_storage_options(BinaryReader& in) {
  PersistedStorageOptions s;
  CATALOG_READ(s.storage_type, read_enum<StorageType>(in, 2));
  CATALOG_READ(s.compression, read_enum<Compression>(in, 3));
  CATALOG_READ(s.row_group_size, in.u32());
  CATALOG_READ(s.row_id_mode, read_enum<RowIdMode>(in, 2));
  return s;
}

// Fills a table the caller has already begun, because the body sits in the middle of the version 2
// record, with fields before and after it. On failure the table may be partly filled; both callers
// then return the error and drop it.
RecordResult<void> read_table_body(BinaryReader& in, PersistedTableMeta& t) {
  CATALOG_READ(const std::uint64_t n, in.length());
  t.columns.reserve(BinaryReader::capped_reserve(n, sizeof(PersistedColumnMeta)));
  for (std::uint64_t i = 0; i < n; ++i) {
    CATALOG_READ(PersistedColumnMeta c, read_column(in));
    t.columns.push_back(std::move(c));
  }
  CATALOG_READ(const bool has_pk, in.option_tag());
  if (has_pk) {
    CATALOG_READ(t.primary_key, read_texts(in));
  }
  CATALOG_READ(t.storage_options, read_storage_options(in));
  return {};
}

// Version 2 fields stand on both sides of the shared body: names and kinds before it, location,
// comment and properties after it. The new layout is therefore not the old one with a tail, as it
// is for indexes.
RecordResult<PersistedTableMeta> read_table_v2(BinaryReader& in) {
  PersistedTableMeta t;
  CATALOG_READ(t.table_id, in.u32());
  CATALOG_READ(t.name, in.string());
  CATALOG_READ(t.catalog_name, in.string());
  CATALOG_READ(t.namespace_name, in.string());
  CATALOG_READ(t.table_type, read_enum<TableType>(in, 4));
  CATALOG_READ(t.data_source_format, read_enum<DataSourceFormat>(in, 3));
  // read_table_body yields no value, and CATALOG_READ needs one to move out, so the error is
  // passed on by hand.
  if (auto r = read_table_body(in, t); !r) return std::unexpected(r.error());
  CATALOG_READ(t.storage_location, read_opt_text(in));
  CATALOG_READ(t.comment, read_opt_text(in));
  CATALOG_READ(const std::uint64_t n, in.length());
  t.properties.reserve(BinaryReader::capped_reserve(n, 2 * sizeof(std::string)));
  for (std::uint64_t i = 0; i < n; ++i) {
    CATALOG_READ(std::string key, in.string());
    CATALOG_READ(std::string value, in.string());
    // If a key occurs twice the later value wins: "a" with "1" and then "a" with "2" leaves "2".
    // Records from serialize_table_meta have no repeats, as they are written from a map.
    t.properties.insert_or_assign(std::move(key), std::move(value));
  }
  return t;
}

// The body follows the name directly. Everything else keeps the member initialisers of
// PersistedTableMeta, such as "default" for both names, and the properties stay empty.
RecordResult<PersistedTableMeta> read_table_v1(BinaryReader& in) {
  PersistedTableMeta t;
  CATALOG_READ(t.table_id, in.u32());
  CATALOG_READ(t.name, in.string());
  if (auto r = read_table_body(in, t); !r) return std::unexpected(r.error());
  return t;
}

RecordResult<PersistedIndexMeta> read_index_v1(BinaryReader& in) {
  PersistedIndexMeta i;
  CATALOG_READ(i.index_id, in.u32());
  CATALOG_READ(i.name, in.string());
  CATALOG_READ(i.table, in.string());
  CATALOG_READ(i.columns, read_texts(in));
  CATALOG_READ(const std::uint64_t n, in.length());
  i.column_indices.reserve(BinaryReader::capped_reserve(n, sizeof(std::uint64_t)));
  for (std::uint64_t k = 0; k < n; ++k) {
    CATALOG_READ(const std::uint64_t c, in.u64());
    i.column_indices.push_back(c);
  }
  CATALOG_READ(i.unique, in.boolean());
  CATALOG_READ(const bool has_method, in.option_tag());
  // Without a stored method the field stays empty rather than falling back to BTree, so the model
  // can tell that none was recorded.
  if (has_method) {
    CATALOG_READ(i.method, read_enum<PersistedIndexType>(in, 3));
  }
  CATALOG_READ(const std::uint64_t m, in.length());
  i.options.reserve(BinaryReader::capped_reserve(m, 2 * sizeof(std::string)));
  for (std::uint64_t k = 0; k < m; ++k) {
    CATALOG_READ(std::string key, in.string());
    CATALOG_READ(std::string value, in.string());
    i.options.emplace_back(std::move(key), std::move(value));
  }
  return i;
}

// Version 2 appended its two names, so the old reader handles the first eight fields unchanged.
// Given a version 1 record, it decodes all of them and then runs out of input at catalog_name,
// which is the error that makes read_with_fallback try the old layout.
RecordResult<PersistedIndexMeta> read_index_v2(BinaryReader& in) {
  CATALOG_READ(PersistedIndexMeta i, read_index_v1(in));
  CATALOG_READ(i.catalog_name, in.string());
  CATALOG_READ(i.namespace_name, in.string());
  return i;
}

// Reads `bytes` in the current layout; only a record cut short inside a
// field is tried again in the version 1 layout, whose failure then counts.
template <class T, class V2, class V1>
CatalogResult<T> read_with_fallback(std::string_view bytes, V2 read_v2, V1 read_v1) {
  BinaryReader current(bytes);
  auto r = read_v2(current);
  if (r) return std::move(*r);
  if (r.error().kind != BinaryRecordError::Kind::EndOfInput) return std::unexpected(CatalogError::serialize(r.error()));
  // A fresh reader is needed because the first one has already advanced through the fields it
  // decoded.
  BinaryReader old(bytes);
  auto v1 = read_v1(old);
  if (!v1) return std::unexpected(CatalogError::serialize(v1.error()));
  return std::move(*v1);
}

// For records that have a single layout: one attempt, with any reader error turned into a
// serialize error for the catalog's callers.
template <class T, class F>
CatalogResult<T> read_current(std::string_view bytes, F read) {
  BinaryReader in(bytes);
  auto r = read(in);
  if (!r) return std::unexpected(CatalogError::serialize(r.error()));
  return std::move(*r);
}

}  // namespace

CatalogResult<PersistedTableMeta> PersistedTableMeta::from(const TableMetadata& table) {
  PersistedTableMeta t;
  t.table_id = table.table_id;
  t.name = table.name;
  t.catalog_name = table.catalog_name;
  t.namespace_name = table.namespace_name;
  t.table_type = table.table_type;
  t.data_source_format = table.data_source_format;
  t.columns.reserve(table.columns.size());
  for (const auto& c : table.columns) {
    // The initialisers are positional, and the three flags sit side by side with the same type, so
    // swapping two of them would still compile. They must follow the declaration order in
    // PersistedColumnMeta.
    t.columns.push_back(PersistedColumnMeta{c.name, PersistedType::from(c.data_type), c.not_null, c.primary_key,
                                            c.unique, c.generated_sequence.to_optional(),
                                            c.generated_sequence_options.to_optional()});
  }
  t.primary_key = table.primary_key;
  t.storage_options = table.storage_options;
  t.storage_location = table.storage_location;
  t.comment = table.comment;
  t.properties = table.properties;
  // This has to come after the properties are copied, since that assignment replaces the whole map
  // and would wipe the entries added here. They go into the record's own copy, so the table passed
  // in is not changed.
  QUIVEL_TRY(store_json_properties(table, t.properties));
  return t;
}

PersistedIndexMeta PersistedIndexMeta::from(const IndexMetadata& index) {
  PersistedIndexMeta i;
  i.index_id = index.index_id;
  i.name = index.name;
  i.table = index.table;
  i.columns = index.columns;
  i.column_indices.assign(index.column_indices.begin(), index.column_indices.end());
  i.unique = index.unique;
  // The cast goes by number, so the parsed IndexMethod and PersistedIndexType must give each
  // method the same value; index_metadata_from relies on this for the way back.
  if (index.method) i.method = static_cast<PersistedIndexType>(*index.method);
  i.options = index.options;
  i.catalog_name = index.catalog_name;
  i.namespace_name = index.namespace_name;
  return i;
}

// Takes the record by value so that its strings, lists and map can be moved into the model. A
// caller that still needs the record has to pass a copy.
CatalogResult<TableMetadata> table_metadata_from(PersistedTableMeta record) {
  std::vector<ColumnMetadata> columns;
  columns.reserve(record.columns.size());
  for (auto& c : record.columns) {
    ColumnMetadata col = ColumnMetadata::create(c.name, c.data_type.resolved());
    col.not_null = c.not_null;
    col.primary_key = c.primary_key;
    col.unique = c.unique;
    col.generated_sequence = std::move(c.generated_sequence);
    col.generated_sequence_options = std::move(c.generated_sequence_options);
    columns.push_back(std::move(col));
  }
  TableMetadata t = TableMetadata::create(std::move(record.name), std::move(columns));
  t.table_id = record.table_id;
  t.catalog_name = std::move(record.catalog_name);
  t.namespace_name = std::move(record.namespace_name);
  t.table_type = record.table_type;
  t.data_source_format = record.data_source_format;
  t.primary_key = std::move(record.primary_key);
  t.storage_options = record.storage_options;
  t.storage_location = std::move(record.storage_location);
  t.comment = std::move(record.comment);
  t.properties = std::move(record.properties);
  // Runs last because it works on the finished table: the properties it reads must already have
  // been moved in, and the columns must be in place.
  QUIVEL_TRY(load_json_properties(t));
  return t;
}

IndexMetadata index_metadata_from(PersistedIndexMeta record) {
  IndexMetadata i = IndexMetadata::create(record.index_id, std::move(record.name), std::move(record.table),
                                          std::move(record.columns));
  i.catalog_name = std::move(record.catalog_name);
  i.namespace_name = std::move(record.namespace_name);
  i.column_indices.assign(record.column_indices.begin(), record.column_indices.end());
  i.unique = record.unique;
  if (record.method) i.method = static_cast<ast::IndexMethod>(*record.method);
  i.options = std::move(record.options);
  return i;
}

std::string serialize_catalog_state(const CatalogState& state) {
  // Three u32 fields of 4 bytes each give the 12.
  BinaryWriter out(12);
  out.u32(state.version);
  out.u32(state.last_table_id);
  out.u32(state.last_index_id);
  return out.take();
}

std::string serialize_catalog_meta(const PersistedCatalogMeta& meta) {
  BinaryWriter out;
  write_text(out, meta.name);
  write_opt_text(out, meta.comment);
  write_opt_text(out, meta.storage_root);
  return out.take();
}

std::string serialize_namespace_meta(const PersistedNamespaceMeta& meta) {
  BinaryWriter out;
  write_text(out, meta.name);
  write_text(out, meta.catalog_name);
  write_opt_text(out, meta.comment);
  write_opt_text(out, meta.storage_root);
  return out.take();
}

// Writes what read_table_v2 reads, field for field. The head and body helpers are shared with
// serialize_table_meta_v1, so a change inside either one alters the old layout too.
std::string serialize_table_meta(const PersistedTableMeta& table) {
  BinaryWriter out;
  write_table_head(out, table);
  write_text(out, table.catalog_name);
  write_text(out, table.namespace_name);
  out.variant(static_cast<std::uint32_t>(table.table_type));
  out.variant(static_cast<std::uint32_t>(table.data_source_format));
  write_table_body(out, table);
  write_opt_text(out, table.storage_location);
  write_opt_text(out, table.comment);
  // Iteration over an unordered_map has no fixed order, so the entries are sorted before writing.
  // Sorting pointers avoids copying the strings, and they stay valid because the map is not
  // modified meanwhile.
  std::vector<const std::pair<const std::string, std::string>*> props;
  props.reserve(table.properties.size());
  for (const auto& p : table.properties) props.push_back(&p);
  std::sort(props.begin(), props.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  out.length(props.size());
  for (const auto* p : props) {
    write_text(out, p->first);
    write_text(out, p->second);
  }
  return out.take();
}

// The version 1 fields must remain an unbroken prefix, with new fields after them, because
// read_index_v2 starts by calling the version 1 reader.
std::string serialize_index_meta(const PersistedIndexMeta& index) {
  BinaryWriter out;
  write_index_v1(out, index);
  write_text(out, index.catalog_name);
  write_text(out, index.namespace_name);
  return out.take();
}

// Leaves out every version 2 field, including the properties and with them the stored constraints
// and column defaults, so reading the result back does not restore a table that used them.
std::string serialize_table_meta_v1(const PersistedTableMeta& table) {
  BinaryWriter out;
  write_table_head(out, table);
  write_table_body(out, table);
  return out.take();
}

std::string serialize_index_meta_v1(const PersistedIndexMeta& index) {
  BinaryWriter out;
  write_index_v1(out, index);
  return out.take();
}

CatalogResult<CatalogState> deserialize_catalog_state(std::string_view bytes) {
  // The lambda's return type is spelled out because its return statements differ: CATALOG_READ
  // returns std::unexpected, while the last line returns the value.
  return read_current<CatalogState>(bytes, [](BinaryReader& in) -> RecordResult<CatalogState> {
    CatalogState s;
    CATALOG_READ(s.version, in.u32());
    CATALOG_READ(s.last_table_id, in.u32());
    CATALOG_READ(s.last_index_id, in.u32());
    return s;
  });
}

CatalogResult<PersistedCatalogMeta> deserialize_catalog_meta(std::string_view bytes) {
  return read_current<PersistedCatalogMeta>(bytes, [](BinaryReader& in) -> RecordResult<PersistedCatalogMeta> {
    PersistedCatalogMeta m;
    CATALOG_READ(m.name, in.string());
    CATALOG_READ(m.comment, read_opt_text(in));
    CATALOG_READ(m.storage_root, read_opt_text(in));
    return m;
  });
}

CatalogResult<PersistedNamespaceMeta> deserialize_namespace_meta(std::string_view bytes) {
  return read_current<PersistedNamespaceMeta>(bytes, [](BinaryReader& in) -> RecordResult<PersistedNamespaceMeta> {
    PersistedNamespaceMeta m;
    CATALOG_READ(m.name, in.string());
    CATALOG_READ(m.catalog_name, in.string());
    CATALOG_READ(m.comment, read_opt_text(in));
    CATALOG_READ(m.storage_root, read_opt_text(in));
    return m;
  });
}

// A failure of the current layout for another reason than running out of input is reported at
// once, without trying version 1.
CatalogResult<PersistedTableMeta> deserialize_table_meta(std::string_view bytes) {
  return read_with_fallback<PersistedTableMeta>(bytes, read_table_v2, read_table_v1);
}

CatalogResult<PersistedIndexMeta> deserialize_index_meta(std::string_view bytes) {
  return read_with_fallback<PersistedIndexMeta>(bytes, read_index_v2, read_index_v1);
}

#undef CATALOG_READ

}  // namespace quivel_sql::catalog
