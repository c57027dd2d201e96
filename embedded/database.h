#pragma once

// quivel_embedded::Database: one open database as the Python binding holds
// it. It owns the store handle, the shared SQL catalog behind its
// reader-writer lock, the caches of table information, vectors and HNSW
// indexes, and the in-memory cluster state with the last routing record.
// Every road of the embedded layer (scripts, owned transactions, sessions,
// streams, the vector store) works on it; it is shared, and executors and
// owned transactions keep it alive after the binding lets it go. A stream
// holds only the store, and only while its lease is live.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/kv/any.h"
#include "core/vector/hnsw_index.h"
#include "embedded/cluster_state.h"
#include "embedded/cluster_status.h"
#include "embedded/error.h"
#include "embedded/script_lane.h"
#include "embedded/statement_cache.h"
#include "sql/ast/statement.h"
#include "sql/catalog/metadata.h"
#include "sql/catalog/overlay.h"
#include "sql/executor/executor.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"

namespace quivel_core::columnar {
class InMemorySegmentStore;
}

namespace quivel_dataframe {
class DataFrameStream;
struct StreamOptions;
}  // namespace quivel_dataframe

namespace quivel_embedded {

struct PlanReuse;

class OwnedEmbeddedTransaction;

// The settings of an in-memory database opened with a configuration.
struct EmbeddedConfig {
  std::optional<std::uint64_t> memory_limit_bytes;
};

// What every open hands the columnar segment store: its code, rows per row
// group, segment size and switch.
struct ColumnarSegmentSettings {
  std::uint8_t code = 0;
  std::uint64_t row_group_rows = 100'000;
  std::uint64_t segment_bytes = 16 * 1024 * 1024;
  bool enabled = true;
};

// What the process-wide catalog store of the Python catalog interface
// caches about one table. The embedded roads only empty the cache.
struct CachedTableInfo {
  quivel_sql::catalog::TableMetadata table;
};

// The last of a script's results; Success for a text without statements.
Result<quivel_sql::ExecutionResult> last_of(Result<std::vector<quivel_sql::ExecutionResult>> results);

class Database : public std::enable_shared_from_this<Database> {
 public:
  // ---- the opens, one per entry of the binding ----

  // In memory, without a memory limit, with an empty catalog; reads nothing.
  static Result<std::shared_ptr<Database>> open_new();
  // On disk. A path whose last name has the extension "quivel" is one
  // container file: the data directory is then that path with "quivel.d"
  // as its extension, and the store packs it into the file when it rests.
  // Such a path that is a symbolic link opens the file the links lead to,
  // with its data directory ("<file>.d") and lock beside that file. An
  // empty path and one holding a NUL are refused before anything is made.
  static Result<std::shared_ptr<Database>> open(const std::filesystem::path& path);
  // In memory, without a limit; the catalog is loaded from the new store.
  static Result<std::shared_ptr<Database>> open_in_memory();
  // In memory with the configured limit and an empty catalog.
  static Result<std::shared_ptr<Database>> open_with_config(const EmbeddedConfig& config);

  // The data directory `open` uses for `path`, by its name alone: a linked
  // container's lies beside the file the link leads to.
  static std::filesystem::path data_directory(const std::filesystem::path& path);

  // A database around an opened store, with an empty catalog, empty
  // caches and the initial cluster state.
  static std::shared_ptr<Database> init(quivel_core::AnyKV store, bool in_memory,
                                        std::optional<std::uint64_t> memory_limit,
                                        ColumnarSegmentSettings settings = {});

  // Replaces the empty catalog by the one stored in the store; a store
  // without catalog records keeps it empty. Called once, right after init,
  // before the database is shared.
  Result<void> load_sql_catalog();

  // Brings a disk store to rest (a converge); nothing in memory. A second
  // close while one converges waits for it; after a failed close the store
  // can be closed again.
  Result<void> close();

  // ---- SQL scripts ----

  // The last statement's result; Success for a text without statements.
  Result<quivel_sql::ExecutionResult> execute_sql(std::string_view sql);
  // One result per statement. The script runs in one transaction: later
  // statements see the DDL of earlier ones, and a failing one leaves nothing.
  // A script whose commit conflicts runs again from its start, up to
  // kScriptCommitAttempts times in all; the last conflict is the error.
  Result<std::vector<quivel_sql::ExecutionResult>> execute_sql_multi(std::string_view sql);
  // execute_sql of `sql` with its placeholders bound to the literals
  // `rendered` (as many as it has, which the caller counted).
  Result<quivel_sql::ExecutionResult> execute_sql(std::string_view sql, std::span<const std::string> rendered);
  // The same for statements parsed already (a prepared statement's bound
  // tree), as if their text had been given; a lone statement with `reuse`
  // is planned through its kept plan (kept_plan.h).
  Result<std::vector<quivel_sql::ExecutionResult>> execute_statements(std::span<const quivel_sql::Statement> statements,
                                                                      const PlanReuse* reuse = nullptr);
  static constexpr int kScriptCommitAttempts = 16;

  // ---- named HNSW indexes ----

  // Stores an empty index under `name` in a transaction of its own,
  // replacing whatever index that name held, and caches it. A name the SQL
  // catalog holds as an index is refused: emptying that index's graph
  // would leave the catalog listing an index whose rows are gone.
  Result<void> create_hnsw_index(std::string_view name, const quivel_core::HnswConfig& config);
  // Searches the cached index, loading and caching it on a miss. With the
  // environment variable QUIVEL_PROFILE_HNSW set (to anything) a successful
  // search writes one timing line to standard error.
  Result<quivel_core::HnswSearchOutput> search_hnsw(std::string_view name, std::span<const float> query,
                                                    std::size_t k, std::optional<std::size_t> ef_search);
  // The cached index's statistics, loading and caching it on a miss.
  Result<quivel_core::HnswStats> hnsw_stats(std::string_view name);
  // Deletes every record of the index in a transaction of its own, then
  // forgets its cache entry. Refuses a name of an SQL index as create does.
  Result<void> drop_hnsw_index(std::string_view name);

  // ---- columnar segments ----

  // The stored streaming segment "table_id:segment_id" as a bounded stream
  // under the options' byte and batch limits. An in-memory database, whose
  // segments live outside the store, and a segment of another layout are
  // refused before anything is read; a segment whose metadata alone would
  // exceed the byte limit is refused before any row group is read.
  Result<quivel_dataframe::DataFrameStream> stream_columnar_segment_v08_by_id(
      std::string_view segment_id, const quivel_dataframe::StreamOptions& options) const;

  // An explicit transaction over many calls; it keeps the database alive.
  Result<std::unique_ptr<OwnedEmbeddedTransaction>> begin_owned_embedded_transaction(quivel_core::TxnMode mode);

  // ---- routing ----

  // Records the routing record of statement `index` of its script or call,
  // from the plan built for it against `view` (the caller holds the
  // catalog's read lock). Never fails; it replaces the previous record.
  // With `kept`, the plan is a kept one (KeptPlan::routing) and the request
  // worked out for it before stands in for working it out again.
  void record_routing(const quivel_sql::catalog::TxnCatalogView& view, const quivel_sql::Statement& statement,
                      const quivel_sql::LogicalPlan& plan, std::size_t index,
                      std::optional<KeptRouting>* kept = nullptr);
  // The record of the most recently routed statement.
  RoutingDiagnostics routing_diagnostics() const;
  ClusterManager cluster_manager() const;
  // What the cluster and routing reports show, each copied under the
  // cluster state's read lock together with the catalog's change counter.
  ClusterStatusSnapshot cluster_status() const;
  RoutingDiagnostics reported_routing_diagnostics() const;

  // ---- caches ----

  // Raises the generation counter and empties the table-information cache.
  void invalidate_table_info_cache();
  // Raised by one at every invalidation; the catalog's update epoch.
  std::uint64_t table_info_generation() const { return generation_.load(); }

  std::shared_ptr<quivel_core::HnswIndex> hnsw_cache_get(std::string_view name) const;
  // Caches `index` under `name`, replacing an entry of that name; returns it.
  std::shared_ptr<quivel_core::HnswIndex> hnsw_cache_insert(std::string name,
                                                            std::unique_ptr<quivel_core::HnswIndex> index);
  // Caches `index`, which a write whose transaction began after
  // hnsw_cache_generation returned `generation` has just committed, in place
  // of an entry of that name. When another write came since, which may have
  // committed after this one, the name is left uncached instead.
  void hnsw_cache_insert_committed(std::string name, std::unique_ptr<quivel_core::HnswIndex> index,
                                   std::uint64_t generation, std::optional<quivel_core::HnswKeysStamp> stamp);
  // Raised by every write that empties or refills the HNSW cache, after
  // its commit. An index loaded from a snapshot taken after reading it is
  // cached by hnsw_cache_offer only while it is unchanged: a write that
  // committed after that snapshot has raised it by then, or empties the
  // cache after the offer.
  std::uint64_t hnsw_cache_generation() const { return hnsw_generation_.load(); }
  // Caches `index`, loaded from a snapshot taken after hnsw_cache_generation
  // returned `generation`, when no such write came since; returns it either way.
  std::shared_ptr<quivel_core::HnswIndex> hnsw_cache_offer(std::string name,
                                                           std::unique_ptr<quivel_core::HnswIndex> index,
                                                           std::uint64_t generation,
                                                           std::optional<quivel_core::HnswKeysStamp> stamp);
  // The cached index of `name`, removed from the cache for a transaction
  // to change, when it was cached under `stamp` (so it is the graph that
  // transaction would load) and no search holds it; null otherwise.
  std::shared_ptr<quivel_core::HnswIndex> hnsw_cache_take(std::string_view name,
                                                          const quivel_core::HnswKeysStamp& stamp);
  void hnsw_cache_remove(std::string_view name);
  // An index a transaction has just committed, with the stamp its
  // transaction had once its records were written.
  struct CommittedHnsw {
    std::shared_ptr<quivel_core::HnswIndex> index;
    std::optional<quivel_core::HnswKeysStamp> stamp;
  };
  // Puts the indexes a transaction has just committed in, replacing entries
  // of their names, when hnsw_cache_generation still reads `generation`:
  // what it read before the commit, raised by the caller for each raise of
  // its own since. When another write came since, which may have committed
  // after this one, their names are left uncached instead.
  void hnsw_cache_insert_all(std::vector<CommittedHnsw> indexes, std::uint64_t generation);
  // What SQL writes make stale: the HNSW cache emptied and the vector cache
  // reset, under both locks at once.
  void clear_write_caches();
  void reset_vector_cache();

  // ---- what the other embedded roads share ----

  // A handle on the store; copies share it.
  quivel_core::AnyKV store() const { return store_; }
  const std::shared_ptr<quivel_sql::SharedCatalog>& shared_catalog() const { return catalog_; }
  quivel_sql::Executor executor() const { return quivel_sql::Executor(store_, catalog_); }
  bool in_memory() const { return in_memory_; }
  std::optional<std::uint64_t> memory_limit() const { return memory_limit_; }
  const ColumnarSegmentSettings& columnar_settings() const { return columnar_settings_; }
  // The columnar segment store of a database in memory, with the limit it
  // was opened with; none on disk.
  const quivel_core::columnar::InMemorySegmentStore* segment_store() const { return segment_store_.get(); }

  // Tests only: runs just before each attempt's KV commit on the
  // transactional road, so a test can commit a conflicting change first.
  void set_before_script_commit(std::function<void()> hook) { before_script_commit_ = std::move(hook); }
  // Tests only: runs when a search or a statistics call has loaded an index
  // from its snapshot, or a transaction has committed indexes, and before
  // they are offered to the cache, so a test can commit a change in between.
  void set_after_hnsw_load(std::function<void()> hook) { after_hnsw_load_ = std::move(hook); }
  void run_after_hnsw_load() const {
    if (after_hnsw_load_) after_hnsw_load_();
  }

 private:
  Database(quivel_core::AnyKV store, bool in_memory, std::optional<std::uint64_t> memory_limit,
           ColumnarSegmentSettings settings);

  // One run of a parsed script on the road it takes; `commit_conflicted`
  // is set when it failed only because its commit lost to another one.
  Result<std::vector<quivel_sql::ExecutionResult>> run_attempt(std::span<const quivel_sql::Statement> statements,
                                                               bool& commit_conflicted, const PlanReuse* reuse);
  Result<std::vector<quivel_sql::ExecutionResult>> run_script(std::span<const quivel_sql::Statement> statements,
                                                              bool& commit_conflicted, const PlanReuse* reuse);

  // Runs `sql` parsed now, leaving the kept texts as they are.
  Result<std::vector<quivel_sql::ExecutionResult>> parse_and_run(std::string_view sql);
  // The kept entry of `sql`, taken out of the cache while one call runs
  // it, else `sql` parsed now; and the entry put back once the call ends.
  StatementCache::Entry take_statement(std::string_view sql);
  void keep_statement(StatementCache::Entry entry);

  // Records the routing of a request a kept plan worked out before; false,
  // recording nothing, when the request would now differ from it.
  bool record_kept_routing(const QueryRoutingRequest& request);

  // InvalidParameter "name" when the SQL catalog holds an index of it.
  Result<void> refuse_sql_index_name(std::string_view name) const;

  quivel_core::AnyKV store_;
  std::shared_ptr<quivel_sql::SharedCatalog> catalog_;

  mutable std::shared_mutex hnsw_mu_;
  // An index with the stamp of the transaction it was loaded or committed
  // by, when that transaction had one: a transaction of the same stamp
  // sees exactly the records the graph was loaded from or wrote.
  struct CachedHnsw {
    std::shared_ptr<quivel_core::HnswIndex> index;
    std::optional<quivel_core::HnswKeysStamp> stamp;
  };
  std::unordered_map<std::string, CachedHnsw> hnsw_cache_;
  mutable std::shared_mutex vector_mu_;
  std::optional<std::unordered_map<std::string, std::vector<float>>> vector_cache_;
  // Whether either cache may hold an entry: set under the HNSW cache's lock
  // as it takes one (nothing fills the vector cache, which is only reset).
  std::atomic<bool> write_caches_held_{false};
  std::atomic<std::uint64_t> hnsw_generation_{0};
  mutable std::shared_mutex table_info_mu_;
  std::unordered_map<std::string, CachedTableInfo> table_info_cache_;
  std::atomic<std::uint64_t> generation_{0};

  mutable std::shared_mutex cluster_mu_;
  EmbeddedClusterState cluster_;

  bool in_memory_;
  std::optional<std::uint64_t> memory_limit_;
  ColumnarSegmentSettings columnar_settings_;
  std::shared_ptr<quivel_core::columnar::InMemorySegmentStore> segment_store_;

  std::function<void()> before_script_commit_;
  std::function<void()> after_hnsw_load_;

  ScriptLane script_lane_;

  // The texts run outside transactions most recently. An entry's kept
  // plan is the one thing of it a run changes, so each call takes its
  // entry out under the lock and runs it alone; a call running the same
  // text meanwhile parses it for itself.
  std::mutex statements_mu_;
  StatementCache statements_;
};

}  // namespace quivel_embedded
