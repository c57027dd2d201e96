#pragma once

// OwnedEmbeddedTransaction: a transaction of the embedded database that
// outlives single calls and ends by an explicit commit or rollback (a
// Python Transaction, or a SQL session between BEGIN and COMMIT). Its SQL
// runs statement by statement in one session-owned KV transaction; its DDL
// stays in its own catalog overlay until commit; its range-change journal
// and the overlay's catalog records are written only at commit. A failed
// call leaves it open, but it cannot commit until it is rolled back or
// rolled back to a savepoint taken before the failure. The statement that
// failed leaves none of its own changes behind; those of the statements
// before it stay.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kv/kv.h"
#include "core/kv/owned.h"
#include "core/vector/hnsw_index.h"
#include "embedded/error.h"
#include "embedded/statement_cache.h"
#include "embedded/vector_store.h"
#include "sql/catalog/overlay.h"
#include "sql/executor/result.h"
#include "sql/parser/params.h"
#include "sql/storage/journal.h"

namespace quivel_embedded {

class Database;
struct OwnedSqlStreamPlan;

// One open savepoint: its name as given, the KV savepoint, and what rolling
// back to it restores of the transaction's own state.
struct OwnedEmbeddedSavepoint {
  std::string name;
  std::uint64_t kv_savepoint_id = 0;
  quivel_sql::catalog::CatalogOverlay overlay;
  bool catalog_changed = false;
  VectorState vectors;
};

// A named HNSW index as this transaction changes it: its own instance,
// loaded through the transaction or taken from the database's cache, and
// the changes staged on it.
struct HnswWorkingEntry {
  std::shared_ptr<quivel_core::HnswIndex> index;
  quivel_core::HnswTransactionState state;
};

class OwnedEmbeddedTransaction {
 public:
  static Result<std::unique_ptr<OwnedEmbeddedTransaction>> begin(std::shared_ptr<Database> database,
                                                                 quivel_core::TxnMode mode);
  OwnedEmbeddedTransaction(const OwnedEmbeddedTransaction&) = delete;
  OwnedEmbeddedTransaction& operator=(const OwnedEmbeddedTransaction&) = delete;

  // Every statement of the text; the last one's result (Success for a text
  // without statements). A failure marks the transaction failed, except a
  // lease refused because another call or stream holds it; a statement that
  // fails as it runs is undone to its start first.
  Result<quivel_sql::ExecutionResult> execute_sql(std::string_view sql);
  // The same for the text with `rendered` spliced in place of its
  // placeholders (params::bind_rendered_params; the counts must agree). A
  // text run before is not parsed again where its kept tree can take the
  // literals.
  Result<quivel_sql::ExecutionResult> execute_sql(std::string_view sql, std::span<const std::string> rendered);
  // The same for `params` rendered (params::render_plain). A text whose
  // INSERT plan is kept takes them as they are, with no text made of them.
  Result<quivel_sql::ExecutionResult> execute_sql(std::string_view sql,
                                                  std::span<const quivel_sql::params::PlainParam> params);
  Result<void> commit();
  Result<void> rollback();

  Result<void> create_savepoint(std::string_view name);
  // Undoes everything after the savepoint and clears the failure; the
  // savepoint stays and later ones go.
  Result<void> rollback_to_savepoint(std::string_view name);
  // Forgets the savepoint and every later one, keeping their changes.
  Result<void> release_savepoint(std::string_view name);
  // The newest savepoint of that name, ASCII letters compared without case.
  static Result<std::size_t> savepoint_position(const std::vector<OwnedEmbeddedSavepoint>& savepoints,
                                                std::string_view name);

  // "transaction is read-only" for a read-only transaction.
  Result<void> ensure_owned_write_transaction();

  // The streaming plan of a SELECT as this transaction sees the catalog.
  Result<OwnedSqlStreamPlan> preflight_sql_stream(std::string_view sql) const;

  // The transaction's working copy of a named HNSW index, loaded through
  // the transaction on first use.
  Result<HnswWorkingEntry*> hnsw_entry_mut(std::string_view name);

  // Named HNSW indexes, staged on the working copy and written at commit.
  // Each checks for a read-write transaction first.
  Result<void> upsert_to_hnsw(std::string_view name, std::string_view key, std::span<const float> vector,
                              std::string_view metadata);
  // Checks the batch's shape before the index is loaded; the row count.
  Result<std::size_t> upsert_to_hnsw_batch(std::string_view name, std::span<const std::string> keys,
                                           std::span<const std::span<const float>> vectors,
                                           std::optional<std::span<const std::optional<std::string>>> metadata);
  // True when a live node of the key was marked deleted.
  Result<bool> delete_from_hnsw(std::string_view name, std::string_view key);

  // The embedded vector store, each call one leased step.
  Result<void> upsert_vector(std::string_view key, std::string_view metadata, std::span<const float> vector,
                             quivel_core::Metric metric);
  Result<std::optional<std::vector<float>>> get_vector(std::string_view key, quivel_core::Metric metric);
  Result<std::vector<std::optional<std::vector<float>>>> get_vectors(std::span<const std::string> keys,
                                                                     quivel_core::Metric metric);
  Result<std::vector<SearchResult>> search_similar(std::span<const float> query, quivel_core::Metric metric,
                                                   std::size_t k,
                                                   std::optional<std::span<const std::string>> filter_keys);

  const std::shared_ptr<Database>& database() const { return database_; }
  // The session that owns the KV transaction; streams and key-value calls
  // of the binding lease it too.
  const quivel_core::OwnedTransactionSession& session() const { return session_; }
  const quivel_sql::catalog::CatalogOverlay& overlay() const { return overlay_; }
  const std::vector<OwnedEmbeddedSavepoint>& savepoints() const { return savepoints_; }
  bool failed() const { return failed_; }
  bool catalog_changed() const { return catalog_changed_; }
  const VectorState& vectors() const { return vectors_; }

 private:
  OwnedEmbeddedTransaction(std::shared_ptr<Database> database, quivel_core::OwnedTransactionSession session,
                           std::optional<quivel_sql::LocalRangeChangeJournal> journal);

  // Runs `work` on the KV transaction as SQL and the journal see it.
  template <class F>
  Result<void> with_sql_view(quivel_core::OwnedKVTransaction& txn, F&& work);
  // Writes the staged changes of every working copy into `kv` and lets go
  // of the copies: the next HNSW call, or SQL, loads the index again as
  // its records then stand. Savepoints and SQL statements need it.
  Result<void> write_out_hnsw(quivel_core::KVTransaction& kv);
  // Parses and runs a text that is not kept.
  Result<quivel_sql::ExecutionResult> parse_and_run(std::string_view sql);
  // Runs parsed statements as execute_sql does.
  Result<quivel_sql::ExecutionResult> run_parsed(std::span<const quivel_sql::Statement> statements,
                                                 const PlanReuse* reuse = nullptr);

  std::shared_ptr<Database> database_;
  quivel_core::OwnedTransactionSession session_;
  std::optional<quivel_sql::LocalRangeChangeJournal> journal_;  // read-write transactions only
  quivel_sql::catalog::CatalogOverlay overlay_;
  std::vector<OwnedEmbeddedSavepoint> savepoints_;  // oldest first
  std::map<std::string, HnswWorkingEntry, std::less<>> hnsw_entries_;
  // Indexes whose working copies a savepoint wrote out and let go: their
  // cached copies are stale once the transaction commits.
  std::vector<std::string> hnsw_written_out_;
  VectorState vectors_;
  StatementCache parsed_;
  bool catalog_changed_ = false;
  // A statement that requires a write ran: the caches it cleared are
  // cleared again after the commit.
  bool wrote_ = false;
  bool failed_ = false;
};

}  // namespace quivel_embedded
