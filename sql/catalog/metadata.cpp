/*
 * Gives the metadata types their debug text, enum names, lookups, construction helpers and hashes.
 * Debug text is built by handing one DebugWriter down through nested helpers; each record, list or
 * tuple that is opened must be closed before its parent, and take() yields the result at the end.
 * The column and storage helpers serve both their own debug_text and that of the table. Lookups
 * scan in stored order, return the first match, and hand out pointers or views into the object
 * they were called on.
 */
#include "sql/catalog/metadata.h"

#include <algorithm>
#include <array>

namespace quivel_sql::catalog {

namespace {

using ast::DebugWriter;

// Uses the enumerator's numeric value as an index, so each array must list its names in the order
// of those values. A value outside the array gives "?": with two names, 0 and 1 are found and 2 is
// not. The returned view outlives the temporary array because it refers to a string literal.
template <class E, std::size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view("?");
}

// For values that are already rendered, such as enum names; they are written as they stand,
// without a debug overload.
void put(DebugWriter& w, std::string_view field, std::string_view raw) {
  w.field(field);
  w.raw(raw);
}

template <class T>
void put_value(DebugWriter& w, std::string_view field, const T& v) {
  w.field(field);
  // Overload lookup also searches the writer's namespace, which is how built-in types such as bool
  // can find theirs. A field of a new type needs a debug overload before it can be passed here.
  debug(w, v);
}

// Pairs render as tuples: ("key", "value").
void put_pairs(DebugWriter& w, std::string_view field, const std::vector<std::pair<std::string, std::string>>& pairs) {
  w.field(field);
  w.begin_list();
  for (const auto& [k, v] : pairs) {
    w.element();
    w.begin_tuple("");
    w.text(k);
    // The tuple's separator is written by hand, whereas element() starts each pair of the
    // surrounding list.
    w.raw(", ");
    w.text(v);
    w.end_tuple();
  }
  w.end_list();
}

void debug_storage(DebugWriter& w, const StorageOptions& s) {
  w.begin_record("StorageOptions");
  put(w, "storage_type", to_string(s.storage_type));
  put(w, "compression", to_string(s.compression));
  put_value(w, "row_group_size", s.row_group_size);
  put(w, "row_id_mode", to_string(s.row_id_mode));
  w.end_record();
}

void debug_column(DebugWriter& w, const ColumnMetadata& c) {
  w.begin_record("ColumnMetadata");
  put_value(w, "name", c.name);
  put(w, "data_type", c.data_type.debug_text());
  put_value(w, "not_null", c.not_null);
  put_value(w, "primary_key", c.primary_key);
  put_value(w, "unique", c.unique);
  // The label is "default" although the member is default_value; changing it would change the
  // debug text.
  put_value(w, "default", c.default_value);
  put_value(w, "generated_sequence", c.generated_sequence);
  put_value(w, "generated_sequence_options", c.generated_sequence_options);
  w.end_record();
}

// The shifts of the seed make the order of the parts count. A plain XOR of the hashes would give
// ("a", "b") and ("b", "a") the same value and would cancel two equal parts to 0. The arithmetic
// is unsigned and may wrap. std::hash promises equal results only within one run of the program,
// so these values are not fit for storage.
std::size_t combine(std::size_t seed, std::string_view s) {
  return seed ^ (std::hash<std::string_view>{}(s) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::string_view to_string(StorageType v) {
  return name_of(v, std::array<std::string_view, 2>{"Row", "Columnar"});
}
std::string_view to_string(Compression v) {
  // A new enumerator needs both a larger array size and a name. Raising the size alone would leave
  // an empty text where "?" would otherwise show.
  return name_of(v, std::array<std::string_view, 3>{"None", "Lz4", "Zstd"});
}
std::string_view to_string(RowIdMode v) { return name_of(v, std::array<std::string_view, 2>{"None", "Direct"}); }
std::string_view to_string(TableType v) {
  return name_of(v, std::array<std::string_view, 4>{"Managed", "External", "Temporary", "View"});
}
std::string_view to_string(DataSourceFormat v) {
  return name_of(v, std::array<std::string_view, 3>{"Quivel", "Parquet", "Delta"});
}

std::string StorageOptions::debug_text() const {
  DebugWriter w;
  debug_storage(w, *this);
  return w.take();
}

ColumnMetadata ColumnMetadata::create(std::string_view name, ResolvedType data_type) {
  // Braced values go by position, so this list has to follow the order of the members. The result
  // has its three flags off and its three optional values empty.
  return ColumnMetadata{std::string(name), std::move(data_type), false, false, false, std::nullopt, std::nullopt,
                        std::nullopt};
}

std::string ColumnMetadata::debug_text() const {
  DebugWriter w;
  debug_column(w, *this);
  return w.take();
}

TableMetadata TableMetadata::create(std::string name, std::vector<ColumnMetadata> columns) {
  // Only the name and columns are set here. The id and the catalog and namespace names keep their
  // initial values until the caller fills them in.
  TableMetadata t;
  t.name = std::move(name);
  t.columns = std::move(columns);
  return t;
}

const ColumnMetadata* TableMetadata::get_column(std::string_view column) const {
  const auto i = get_column_index(column);
  // Tests whether an index was found, not its value, so column 0 counts as found. The pointer ends
  // when `columns` reallocates.
  return i ? &columns[*i] : nullptr;
}

std::optional<std::size_t> TableMetadata::get_column_index(std::string_view column) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // An exact comparison: "Id" does not match "id".
    if (columns[i].name == column) return i;
  }
  return std::nullopt;
}

std::vector<std::string_view> TableMetadata::column_names() const {
  std::vector<std::string_view> out;
  out.reserve(columns.size());
  // The views borrow from the columns and must not outlive them or a change of their names.
  for (const auto& c : columns) out.emplace_back(c.name);
  return out;
}

std::string TableMetadata::debug_text() const {
  DebugWriter w;
  w.begin_record("TableMetadata");
  put_value(w, "table_id", table_id);
  put_value(w, "name", name);
  put_value(w, "catalog_name", catalog_name);
  put_value(w, "namespace_name", namespace_name);
  put(w, "table_type", to_string(table_type));
  put(w, "data_source_format", to_string(data_source_format));
  w.field("columns");
  w.begin_list();
  for (const auto& c : columns) {
    w.element();
    debug_column(w, c);
  }
  w.end_list();
  put_value(w, "primary_key", primary_key);
  put_value(w, "constraints", constraints);
  w.field("storage_options");
  debug_storage(w, storage_options);
  put_value(w, "storage_location", storage_location);
  put_value(w, "comment", comment);
  // Sorted, so that the text does not depend on the map's iteration order.
  std::vector<std::pair<std::string, std::string>> sorted(properties.begin(), properties.end());
  // Keys in the map are unique, so the key alone decides the order and the values are never
  // compared.
  std::sort(sorted.begin(), sorted.end());
  put_pairs(w, "properties", sorted);
  w.end_record();
  return w.take();
}

IndexMetadata IndexMetadata::create(std::uint32_t index_id, std::string name, std::string table,
                                    std::vector<std::string> columns) {
  // Whatever is not a parameter, such as the catalog and namespace names, the column indices and
  // the unique flag, keeps its initial value.
  IndexMetadata i;
  i.index_id = index_id;
  i.name = std::move(name);
  i.table = std::move(table);
  i.columns = std::move(columns);
  return i;
}

// Callable only on a temporary or a moved object, as in create(...).with_options(...). It replaces
// the whole option list, and it returns by value so that the result does not refer to an expired
// temporary.
IndexMetadata IndexMetadata::with_options(std::vector<Option> new_options) && {
  options = std::move(new_options);
  return std::move(*this);
}

std::optional<std::string_view> IndexMetadata::get_option(std::string_view key) const {
  for (const auto& [k, v] : options) {
    // Options are a list, so a key may occur twice; the first one wins. An option with an empty
    // value still returns a view, which sets it apart from a missing one.
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::string IndexMetadata::debug_text() const {
  DebugWriter w;
  w.begin_record("IndexMetadata");
  put_value(w, "index_id", index_id);
  put_value(w, "name", name);
  put_value(w, "catalog_name", catalog_name);
  put_value(w, "namespace_name", namespace_name);
  put_value(w, "table", table);
  put_value(w, "columns", columns);
  w.field("column_indices");
  w.begin_list();
  for (const auto c : column_indices) {
    w.element();
    w.unsigned_integer(c);
  }
  w.end_list();
  put_value(w, "unique", unique);
  put_value(w, "method", method);
  // Options are a vector with a fixed order, so unlike a table's properties they need no sorting.
  put_pairs(w, "options", options);
  w.end_record();
  return w.take();
}

TableFqn TableFqn::create(std::string_view catalog, std::string_view namespace_name, std::string_view table) {
  return TableFqn{std::string(catalog), std::string(namespace_name), std::string(table)};
}

// Takes the names as they stand in the table, so its catalog and namespace must be set beforehand
// for the result to be fully qualified.
TableFqn TableFqn::from(const TableMetadata& t) { return create(t.catalog_name, t.namespace_name, t.name); }

IndexFqn IndexFqn::create(std::string_view catalog, std::string_view namespace_name, std::string_view table,
                          std::string_view index) {
  return IndexFqn{std::string(catalog), std::string(namespace_name), std::string(table), std::string(index)};
}

IndexFqn IndexFqn::from(const IndexMetadata& i) { return create(i.catalog_name, i.namespace_name, i.table, i.name); }

std::size_t hash_value(const TableFqn& f) {
  std::size_t h = 0;
  // Feeds the parts in a fixed order, outermost first, so equal names hash equally. The views
  // spare a copy of each string.
  for (std::string_view s : {std::string_view(f.catalog), std::string_view(f.namespace_name), std::string_view(f.table)}) {
    h = combine(h, s);
  }
  return h;
}

std::size_t hash_value(const IndexFqn& f) {
  std::size_t h = 0;
  for (std::string_view s : {std::string_view(f.catalog), std::string_view(f.namespace_name),
                             std::string_view(f.table), std::string_view(f.index)}) {
    h = combine(h, s);
  }
  return h;
}

}  // namespace quivel_sql::catalog
