#include "embedded/database.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "core/columnar/in_memory_segment_store.h"
#include "core/fs.h"
#include "embedded/statement_kinds.h"
#include "sql/catalog/persistent.h"
#include "sql/planner/routing.h"
#include "sql/unified_error.h"

namespace quivel_embedded {

namespace catalog = quivel_sql::catalog;

Database::Database(quivel_core::AnyKV store, bool in_memory, std::optional<std::uint64_t> memory_limit,
                   ColumnarSegmentSettings settings)
    : store_(std::move(store)),
      catalog_(std::make_shared<quivel_sql::SharedCatalog>(catalog::PersistentCatalog::create(store_))),
      in_memory_(in_memory),
      memory_limit_(memory_limit),
      columnar_settings_(settings),
      segment_store_(in_memory ? std::make_shared<quivel_core::columnar::InMemorySegmentStore>(memory_limit)
                               : nullptr) {}

std::shared_ptr<Database> Database::init(quivel_core::AnyKV store, bool in_memory,
                                         std::optional<std::uint64_t> memory_limit, ColumnarSegmentSettings settings) {
  return std::shared_ptr<Database>(new Database(std::move(store), in_memory, memory_limit, settings));
}

namespace {

Result<quivel_core::AnyKV> create_store(const quivel_core::StorageMode& mode) {
  auto store = quivel_core::StorageFactory::create(mode);
  if (!store) return fail(std::move(store).error());
  return std::move(*store);
}

// The disk store of `path`. A ".quivel" path that is a symbolic link is
// followed to the file it leads to, and the store is that file's: its
// working directory and lock lie beside it, named after it ("t.quivel.d",
// "t.quivel.lock"), so that every link to one file shares them and the
// write-back replaces the file while the links stay links.
Result<quivel_core::StorageMode> disk_mode(const std::filesystem::path& path) {
  const std::filesystem::path data_dir = Database::data_directory(path);
  if (data_dir == path) return quivel_core::StorageMode::disk(path);
  auto target = quivel_core::follow_symlinks(path);
  if (!target) return fail(std::move(target).error());
  if (*target == path) return quivel_core::StorageMode::disk(data_dir);
  // The file may be named anything; its name no longer derives the container.
  quivel_core::LsmConfig config;
  config.container = quivel_core::ContainerMode::explicit_path(*target);
  std::filesystem::path working = *target;
  working += ".d";
  return quivel_core::StorageMode::disk(std::move(working), std::move(config));
}

std::optional<std::size_t> limit_of(std::optional<std::uint64_t> bytes) {
  if (!bytes) return std::nullopt;
  return static_cast<std::size_t>(*bytes);
}

}  // namespace

Result<std::shared_ptr<Database>> Database::open_new() {
  auto store = create_store(quivel_core::StorageMode::memory());
  if (!store) return fail(std::move(store).error());
  return init(std::move(*store), true, std::nullopt);
}

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& path) {
  // Before anything is created: an empty path would open the working
  // directory itself, and a NUL would cut every file name there.
  if (auto checked = quivel_core::check_path_argument("path", path); !checked) {
    return fail(std::move(checked).error());
  }
  auto mode = disk_mode(path);
  if (!mode) return fail(std::move(mode).error());
  auto store = create_store(*mode);
  if (!store) return fail(std::move(store).error());
  auto db = init(std::move(*store), false, std::nullopt);
  if (auto loaded = db->load_sql_catalog(); !loaded) return fail(std::move(loaded).error());
  return db;
}

Result<std::shared_ptr<Database>> Database::open_in_memory() {
  auto store = create_store(quivel_core::StorageMode::memory());
  if (!store) return fail(std::move(store).error());
  auto db = init(std::move(*store), true, std::nullopt);
  if (auto loaded = db->load_sql_catalog(); !loaded) return fail(std::move(loaded).error());
  return db;
}

Result<std::shared_ptr<Database>> Database::open_with_config(const EmbeddedConfig& config) {
  auto store = create_store(quivel_core::StorageMode::memory(limit_of(config.memory_limit_bytes)));
  if (!store) return fail(std::move(store).error());
  return init(std::move(*store), true, config.memory_limit_bytes);
}

std::filesystem::path Database::data_directory(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (quivel_core::path_extension(name) != "quivel") return path;
  return quivel_core::with_extension(path, "quivel.d");
}

Result<void> Database::load_sql_catalog() {
  auto loaded = catalog::PersistentCatalog::open(store_);
  if (!loaded) return fail(quivel_sql::SqlError::from(std::move(loaded).error()));
  catalog_ = std::make_shared<quivel_sql::SharedCatalog>(std::move(*loaded));
  return {};
}

Result<void> Database::close() {
  const auto* lsm = store_.lsm();
  if (lsm == nullptr) return {};
  if (auto closed = (*lsm)->close(); !closed) return fail(std::move(closed).error());
  return {};
}

// ---- caches ----

void Database::invalidate_table_info_cache() {
  generation_.fetch_add(1);
  std::unique_lock lock(table_info_mu_);
  table_info_cache_.clear();
}

std::shared_ptr<quivel_core::HnswIndex> Database::hnsw_cache_get(std::string_view name) const {
  std::shared_lock lock(hnsw_mu_);
  auto it = hnsw_cache_.find(std::string(name));
  return it == hnsw_cache_.end() ? nullptr : it->second.index;
}

std::shared_ptr<quivel_core::HnswIndex> Database::hnsw_cache_insert(std::string name,
                                                                   std::unique_ptr<quivel_core::HnswIndex> index) {
  std::shared_ptr<quivel_core::HnswIndex> shared(std::move(index));
  std::unique_lock lock(hnsw_mu_);
  hnsw_generation_.fetch_add(1);
  hnsw_cache_.insert_or_assign(std::move(name), CachedHnsw{shared, std::nullopt});
  write_caches_held_.store(true);
  return shared;
}

void Database::hnsw_cache_insert_committed(std::string name, std::unique_ptr<quivel_core::HnswIndex> index,
                                           std::uint64_t generation,
                                           std::optional<quivel_core::HnswKeysStamp> stamp) {
  std::shared_ptr<quivel_core::HnswIndex> shared(std::move(index));
  std::unique_lock lock(hnsw_mu_);
  write_caches_held_.store(true);
  if (hnsw_generation_.fetch_add(1) == generation) {
    hnsw_cache_.insert_or_assign(std::move(name), CachedHnsw{std::move(shared), stamp});
  } else {
    hnsw_cache_.erase(name);
  }
}

std::shared_ptr<quivel_core::HnswIndex> Database::hnsw_cache_offer(std::string name,
                                                                  std::unique_ptr<quivel_core::HnswIndex> index,
                                                                  std::uint64_t generation,
                                                                  std::optional<quivel_core::HnswKeysStamp> stamp) {
  std::shared_ptr<quivel_core::HnswIndex> shared(std::move(index));
  std::unique_lock lock(hnsw_mu_);
  // Set before the generation is read: a write whose raise this read misses
  // reads the flag after it, sees it set and empties the cache once this
  // lock is let go (all three in the one order of sequentially consistent
  // operations).
  write_caches_held_.store(true);
  if (hnsw_generation_.load() == generation) hnsw_cache_.insert_or_assign(std::move(name), CachedHnsw{shared, stamp});
  return shared;
}

std::shared_ptr<quivel_core::HnswIndex> Database::hnsw_cache_take(std::string_view name,
                                                                 const quivel_core::HnswKeysStamp& stamp) {
  std::unique_lock lock(hnsw_mu_);
  auto it = hnsw_cache_.find(std::string(name));
  // Copies are made only under the lock, so a count of one cannot grow
  // while it is taken. Nothing committed changes: the generation stays.
  if (it == hnsw_cache_.end() || it->second.stamp != stamp || it->second.index.use_count() != 1) return nullptr;
  std::shared_ptr<quivel_core::HnswIndex> index = std::move(it->second.index);
  hnsw_cache_.erase(it);
  return index;
}

void Database::hnsw_cache_insert_all(std::vector<CommittedHnsw> indexes, std::uint64_t generation) {
  std::unique_lock lock(hnsw_mu_);
  const bool current = hnsw_generation_.fetch_add(1) == generation;
  for (auto& [index, stamp] : indexes) {
    std::string name = index->name();
    if (current) {
      hnsw_cache_.insert_or_assign(std::move(name), CachedHnsw{std::move(index), stamp});
    } else {
      hnsw_cache_.erase(name);
    }
  }
  if (!hnsw_cache_.empty()) write_caches_held_.store(true);
}

void Database::clear_write_caches() {
  // Every SQL write statement comes here, most of them with nothing cached:
  // they take neither lock. The raise bars what a search loaded before it
  // from being cached after; an entry cached before the raise was read is
  // one the flag shows.
  hnsw_generation_.fetch_add(1);
  if (!write_caches_held_.load()) return;
  std::unique_lock hnsw(hnsw_mu_);
  hnsw_cache_.clear();
  std::unique_lock vectors(vector_mu_);
  vector_cache_.reset();
  write_caches_held_.store(false);
}

void Database::reset_vector_cache() {
  std::unique_lock lock(vector_mu_);
  vector_cache_.reset();
}

// ---- routing ----

void Database::record_routing(const catalog::TxnCatalogView& view, const quivel_sql::Statement& statement,
                              const quivel_sql::LogicalPlan& plan, std::size_t index,
                              std::optional<KeptRouting>* kept) {
  const std::uint64_t generation = generation_.load();
  if (kept != nullptr && *kept && (*kept)->index == index && (*kept)->request.snapshot.update_epoch == generation &&
      record_kept_routing((*kept)->request)) {
    return;
  }
  std::string plan_id = "embedded.statement." + std::to_string(index);
  const auto access = routing_access(statement.kind);
  RoutingDiagnostics record;
  std::optional<QueryRoutingRequest> routed;
  {
    // The manager never changes after the database opens; the shared lock
    // only keeps readers of the record and this computation apart from the swap.
    std::shared_lock reading(cluster_mu_);
    if (!access) {
      record = routing_failure(cluster_.manager, std::move(plan_id), generation);
    } else {
      std::vector<quivel_sql::PlanningDiagnostic> diagnostics;
      std::vector<quivel_sql::TableReference> references;
      quivel_sql::TableReferenceExtractor::extract_plan(plan, *access, quivel_sql::TableReferenceSource::QueryScan,
                                                        diagnostics, references);
      QueryRoutingRequest request;
      request.plan_id = std::move(plan_id);
      request.snapshot.update_epoch = generation;
      // Only references are resolved against the snapshot, and only a
      // placement is looked up by what they resolve to: without either the
      // snapshot changes nothing in the record, and listing the catalog for
      // it would cost every statement a copy of each table's description.
      if (!references.empty() && !cluster_.manager.placement.placements.empty()) {
        for (const auto& table : view.list_tables()) {
          request.snapshot.tables.push_back(CatalogTableRef{
              fmt::format("{}.{}.{}", table.catalog_name, table.namespace_name, table.name), table.table_id});
        }
      }
      request.references.reserve(references.size());
      for (const auto& ref : references) {
        request.references.push_back(QueryTableReference{resolve_table_ref(request.snapshot, ref.table),
                                                         static_cast<std::uint8_t>(ref.access),
                                                         static_cast<std::uint8_t>(ref.source)});
      }
      // Only a request whose snapshot lists no table stays right for a
      // plan bound from the same kept one: the listing is of the view.
      if (kept != nullptr && request.snapshot.tables.empty()) *kept = KeptRouting{index, request};
      // The record is the manager's routing of the request alone.
      if (cluster_.routed == request) return;
      record = route_query(cluster_.manager, request);
      routed.emplace(std::move(request));
    }
  }
  std::unique_lock writing(cluster_mu_);
  cluster_.last = std::move(record);
  cluster_.routed = std::move(routed);
}

bool Database::record_kept_routing(const QueryRoutingRequest& request) {
  RoutingDiagnostics record;
  {
    std::shared_lock reading(cluster_mu_);
    // The snapshot would list the tables now, as it did not then.
    if (!request.references.empty() && !cluster_.manager.placement.placements.empty()) return false;
    if (cluster_.routed == request) return true;
    record = route_query(cluster_.manager, request);
  }
  std::unique_lock writing(cluster_mu_);
  cluster_.last = std::move(record);
  cluster_.routed = request;
  return true;
}

RoutingDiagnostics Database::routing_diagnostics() const {
  std::shared_lock lock(cluster_mu_);
  return cluster_.last;
}

ClusterManager Database::cluster_manager() const {
  std::shared_lock lock(cluster_mu_);
  return cluster_.manager;
}

ClusterStatusSnapshot Database::cluster_status() const {
  std::shared_lock lock(cluster_mu_);
  return cluster_status_snapshot(cluster_.manager, generation_.load());
}

RoutingDiagnostics Database::reported_routing_diagnostics() const {
  std::shared_lock lock(cluster_mu_);
  return reported_routing(cluster_.last, generation_.load());
}

}  // namespace quivel_embedded
