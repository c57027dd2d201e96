/*
 * Keeps tables and indexes in two maps keyed by name and gives the catalog a new generation when
 * they change. The create operations validate first, then insert, then mark the change, so a
 * refused call leaves both maps and the generation alone. The unchecked and node inserts skip
 * validation and replace what is there. The drops rest on the erase functions, which mark a change
 * only if something was removed. The maps have no lock of their own; only the generation counter
 * is atomic.
 */
#include "sql/catalog/memory.h"

#include <atomic>
#include <utility>

namespace quivel_sql::catalog {

namespace {

std::unexpected<PlannerError> table_not_found(std::string_view name) {
  return std::unexpected(PlannerError(PlannerError::TableNotFound{std::string(name), SourcePosition{}}));
}

}  // namespace

std::uint64_t MemoryCatalog::next_generation() {
  // Shared by every catalog, so that one replaced by another (a reload)
  // never meets a generation of its predecessor.
  static std::atomic<std::uint64_t> last{0};
  // Two threads can't receive the same number, and the first one given out is 1. Relaxed order is
  // enough because the counter only has to be unique and publishes no other data.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void MemoryCatalog::mark_changed() { generation_ = next_generation(); }

CatalogChange MemoryCatalog::create_table(TableMetadata table) {
  if (tables_.contains(table.name)) {
    return std::unexpected(PlannerError(PlannerError::TableAlreadyExists{table.name}));
  }
  // Copied because the map needs a key of its own while the table keeps its name after being moved
  // in.
  std::string name = table.name;
  tables_.emplace(std::move(name), std::move(table));
  mark_changed();
  return {};
}

const TableMetadata* MemoryCatalog::get_table(std::string_view name) const {
  const auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

CatalogChange MemoryCatalog::drop_table(std::string_view name) {
  const std::string key(name);  // `name` may live in the table being erased
  if (!erase_table(key)) return table_not_found(key);
  // Runs only after the table was found and erased, so an unknown name leaves the indexes alone.
  // It matches by plain table name, and may move the generation a second time.
  erase_indexes_of_table(key);
  return {};
}

bool MemoryCatalog::table_exists(std::string_view name) const { return tables_.contains(name); }

std::vector<TableMetadata> MemoryCatalog::list_tables() const {
  std::vector<TableMetadata> out;
  out.reserve(tables_.size());
  for (const auto& [name, table] : tables_) out.push_back(table);
  return out;
}

CatalogChange MemoryCatalog::create_index(IndexMetadata index) {
  // Index names are unique across the whole catalog, not per table: "i" on table "a" blocks "i" on
  // table "b".
  if (indexes_.contains(index.name)) {
    return std::unexpected(PlannerError(PlannerError::IndexAlreadyExists{index.name}));
  }
  const TableMetadata* table = get_table(index.table);
  if (table == nullptr) return table_not_found(index.table);
  for (const auto& column : index.columns) {
    if (table->get_column(column) == nullptr) {
      return std::unexpected(PlannerError(PlannerError::ColumnNotFound{column, index.table, SourcePosition{}}));
    }
  }
  std::string name = index.name;
  indexes_.emplace(std::move(name), std::move(index));
  mark_changed();
  return {};
}

const IndexMetadata* MemoryCatalog::get_index(std::string_view name) const {
  const auto it = indexes_.find(name);
  return it == indexes_.end() ? nullptr : &it->second;
}

std::vector<const IndexMetadata*> MemoryCatalog::get_indexes_for_table(std::string_view table) const {
  std::vector<const IndexMetadata*> out;
  for (const auto& [name, index] : indexes_) {
    // Compares the plain table name only, ignoring catalog and namespace. The pointers refer to
    // map nodes, so they survive a rehash but not the removal of their index.
    if (index.table == table) out.push_back(&index);
  }
  return out;
}

CatalogChange MemoryCatalog::drop_index(std::string_view name) {
  if (!erase_index(name)) return std::unexpected(PlannerError(PlannerError::IndexNotFound{std::string(name)}));
  return {};
}

std::vector<std::string_view> MemoryCatalog::table_names() const {
  std::vector<std::string_view> out;
  out.reserve(tables_.size());
  // The views refer to the map's keys and end with their entries.
  for (const auto& [name, table] : tables_) out.emplace_back(name);
  return out;
}

void MemoryCatalog::insert_table_unchecked(TableMetadata table) {
  std::string name = table.name;
  // An existing entry is assigned in place, so a pointer from get_table stays valid and sees the
  // new contents. The node insert below instead removes the old entry, which ends such pointers.
  tables_.insert_or_assign(std::move(name), std::move(table));
  mark_changed();
}

void MemoryCatalog::insert_index_unchecked(IndexMetadata index) {
  std::string name = index.name;
  indexes_.insert_or_assign(std::move(name), std::move(index));
  mark_changed();
}

namespace {

// A map holding `count` entries rehashes while it inserts beyond
// max_load_factor * bucket_count, and reserve makes exactly that room.
template <class Map>
void reserve_entries(Map& map, std::size_t count) {
  // Leaves the map alone when it already has room. With a load factor of 1 and 13 buckets, a count
  // of 12 returns here, while 13 goes on to reserve.
  if (static_cast<double>(count) < map.max_load_factor() * static_cast<double>(map.bucket_count())) return;
  map.reserve(count);
}

template <class Map>
void insert_node(Map& map, typename Map::node_type node) {
  // Inserting a node whose key is already present would leave the old entry in place, so that
  // entry has to go first. The node must not be empty, since an empty one has no key to read.
  map.erase(node.key());
  map.insert(std::move(node));
}

}  // namespace

void MemoryCatalog::reserve(std::size_t tables, std::size_t indexes) {
  reserve_entries(tables_, tables);
  reserve_entries(indexes_, indexes);
}

void MemoryCatalog::insert_table_node(TableMap::node_type node) {
  insert_node(tables_, std::move(node));
  mark_changed();
}

void MemoryCatalog::insert_index_node(IndexMap::node_type node) {
  insert_node(indexes_, std::move(node));
  mark_changed();
}

bool MemoryCatalog::erase_table(std::string_view name) {
  const auto it = tables_.find(name);
  if (it == tables_.end()) return false;
  // `name` may view the erased table's own name, so it must not be read after this point.
  tables_.erase(it);
  mark_changed();
  return true;
}

bool MemoryCatalog::erase_index(std::string_view name) {
  const auto it = indexes_.find(name);
  if (it == indexes_.end()) return false;
  indexes_.erase(it);
  mark_changed();
  return true;
}

void MemoryCatalog::erase_indexes_of_table(std::string_view table) {
  // A table without indexes does not move the generation.
  if (std::erase_if(indexes_, [&](const auto& entry) { return entry.second.table == table; }) != 0) mark_changed();
}

void MemoryCatalog::erase_indexes_of_table(const TableFqn& table) {
  const auto erased = std::erase_if(indexes_, [&](const auto& entry) {
    const IndexMetadata& i = entry.second;
    // All three names must match, so an index on a table "t" in another namespace stays.
    return i.table == table.table && i.catalog_name == table.catalog && i.namespace_name == table.namespace_name;
  });
  if (erased != 0) mark_changed();
}

}  // namespace quivel_sql::catalog
