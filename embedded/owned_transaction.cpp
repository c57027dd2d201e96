#include "embedded/owned_transaction.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/kv/any.h"
#include "embedded/database.h"
#include "embedded/journal_scope.h"
#include "embedded/leased_step.h"
#include "embedded/statement_kinds.h"
#include "embedded/statement_loop.h"
#include "embedded/vector_entry.h"
#include "sql/parser/params.h"
#include "sql/parser/parser.h"
#include "sql/storage/bridge.h"
#include "sql/unified_error.h"

namespace quivel_embedded {

namespace {

using quivel_core::OwnedKVTransaction;
using quivel_sql::ExecutionResult;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Undoes a failing statement to its start: the KV writes since its mark
// and, for DDL, the overlay as it was. Journal before-images need no undo:
// the journal reads them from the snapshot when it stages.
// The SQL layer writes a statement's HNSW changes into the KV transaction
// only when it succeeds, and restores the graphs itself when it fails; the
// named HNSW working copies and the vector store state change only through
// their own calls, never through SQL.
class FailedStatementUndo final : public StatementScope {
 public:
  FailedStatementUndo(OwnedKVTransaction& txn, quivel_sql::catalog::CatalogOverlay& overlay)
      : txn_(&txn), overlay_(&overlay) {}

  FailedStatementUndo(const FailedStatementUndo&) = delete;
  FailedStatementUndo& operator=(const FailedStatementUndo&) = delete;

  // A statement that ended by an exception (exhausted memory, say) was
  // never left: it is undone here as far as that goes. An undo that fails
  // in turn, or throws, leaves some of its writes behind, but the
  // transaction is failed, so no commit takes them.
  ~FailedStatementUndo() override {
    if (!inside_) return;
    try {
      (void)leave(false);
    } catch (...) {
      // Left failed, as said.
    }
  }

  Result<void> enter(const quivel_sql::Statement& statement) override {
    // Only DDL records into the overlay.
    if (changes_catalog(statement.kind)) {
      saved_overlay_.emplace(overlay_->clone());
    } else {
      saved_overlay_.reset();
    }
    auto mark = lift(txn_->mark_statement());
    if (!mark) return fail(std::move(mark).error());
    mark_ = *mark;
    inside_ = true;
    return {};
  }

  Result<void> leave(bool succeeded) override {
    inside_ = false;
    if (succeeded) return lift(txn_->release_statement_mark(mark_));
    if (saved_overlay_) *overlay_ = std::move(*saved_overlay_);
    return lift(txn_->rollback_to_statement_mark(mark_));
  }

 private:
  OwnedKVTransaction* txn_;
  quivel_sql::catalog::CatalogOverlay* overlay_;
  std::optional<quivel_sql::catalog::CatalogOverlay> saved_overlay_;
  quivel_core::StatementMark mark_;
  bool inside_ = false;  // entered and not yet left
};

// Marks the transaction failed when the call it guards ends by an
// exception: the statement cut short may have left part of its work
// behind, and a commit must not take it, as after a statement that fails.
class FailedOnThrow {
 public:
  explicit FailedOnThrow(bool& failed) : failed_(&failed), exceptions_(std::uncaught_exceptions()) {}
  FailedOnThrow(const FailedOnThrow&) = delete;
  FailedOnThrow& operator=(const FailedOnThrow&) = delete;
  ~FailedOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) *failed_ = true;
  }

 private:
  bool* failed_;
  int exceptions_;
};

}  // namespace

Result<std::unique_ptr<OwnedEmbeddedTransaction>> Database::begin_owned_embedded_transaction(
    quivel_core::TxnMode mode) {
  return OwnedEmbeddedTransaction::begin(shared_from_this(), mode);
}

OwnedEmbeddedTransaction::OwnedEmbeddedTransaction(std::shared_ptr<Database> database,
                                                   quivel_core::OwnedTransactionSession session,
                                                   std::optional<quivel_sql::LocalRangeChangeJournal> journal)
    : database_(std::move(database)), session_(std::move(session)), journal_(std::move(journal)) {}

template <class F>
Result<void> OwnedEmbeddedTransaction::with_sql_view(OwnedKVTransaction& txn, F&& work) {
  // The adapter itself, not a store handle around it: every key a statement
  // reads or writes would pass through one more forwarding call.
  quivel_core::OwnedKVTransactionAdapter adapter(txn);
  return work(static_cast<quivel_core::KVTransaction&>(adapter));
}

Result<std::unique_ptr<OwnedEmbeddedTransaction>> OwnedEmbeddedTransaction::begin(std::shared_ptr<Database> database,
                                                                                   quivel_core::TxnMode mode) {
  quivel_core::OwnedTransactionSession session(database->store().begin_owned_kv_transaction(mode));
  std::optional<quivel_sql::LocalRangeChangeJournal> journal;
  if (mode == quivel_core::TxnMode::ReadWrite) {
    const auto& shared = database->shared_catalog();
    std::shared_lock lock(shared->lock);
    journal.emplace(local_journal_scope(shared->catalog));
  }
  return std::unique_ptr<OwnedEmbeddedTransaction>(new OwnedEmbeddedTransaction(
      std::move(database), std::move(session), std::move(journal)));
}

Result<ExecutionResult> OwnedEmbeddedTransaction::execute_sql(std::string_view sql) {
  const FailedOnThrow guard(failed_);
  if (StatementCache::Entry& entry = parsed_.entry(sql); entry.parsed) {
    const PlanReuse reuse{entry.plan, {}};
    return run_parsed(entry.parsed->statements(), &reuse);
  }
  // A text that fails to parse is not kept with its error: it is parsed again for that.
  return parse_and_run(sql);
}

Result<ExecutionResult> OwnedEmbeddedTransaction::parse_and_run(std::string_view sql) {
  auto parsed = quivel_sql::Parser::parse_sql(sql);
  if (!parsed) {
    failed_ = true;
    return fail(quivel_sql::SqlError::from(std::move(parsed).error()));
  }
  return run_parsed(*parsed);
}

Result<ExecutionResult> OwnedEmbeddedTransaction::execute_sql(std::string_view sql,
                                                              std::span<const std::string> rendered) {
  // Without placeholders the text is its own splice.
  if (rendered.empty()) return execute_sql(sql);
  const FailedOnThrow guard(failed_);
  // A template that does not parse may still splice into a text that does.
  if (StatementCache::Entry& entry = parsed_.entry(sql); entry.parsed) {
    if (const auto* bound = entry.parsed->bind(rendered)) {
      const PlanReuse reuse{entry.plan, entry.parsed->bound_values()};
      return run_parsed(*bound, &reuse);
    }
  }
  // Kept out of the cache: spliced texts seldom repeat.
  return parse_and_run(spliced_text(sql, rendered));
}

Result<ExecutionResult> OwnedEmbeddedTransaction::execute_sql(std::string_view sql,
                                                              std::span<const quivel_sql::params::PlainParam> params) {
  if (!params.empty()) {
    const FailedOnThrow guard(failed_);
    StatementCache::Entry& entry = parsed_.entry(sql);
    // A kept INSERT plan means the text has bound literals before, so the
    // statement loop can bind these should the plan not take them.
    if (entry.parsed && entry.parsed->statements().size() == 1 &&
        entry.parsed->placeholder_count() == params.size() && entry.plan.keeps_insert()) {
      const PlanReuse reuse{entry.plan, {}, params, entry.parsed.get(), sql};
      return run_parsed(entry.parsed->statements(), &reuse);
    }
  }
  return execute_sql(sql, quivel_sql::params::render_plain(params));
}

Result<ExecutionResult> OwnedEmbeddedTransaction::run_parsed(std::span<const quivel_sql::Statement> statements,
                                                             const PlanReuse* reuse) {
  if (statements.empty()) return ExecutionResult(ExecutionResult::Success{});
  if (std::any_of(statements.begin(), statements.end(),
                  [](const auto& s) { return quivel_sql::ast::requires_write(s.kind); })) {
    database_->clear_write_caches();
    wrote_ = true;
  }
  // Refused while another call or a stream holds the lease: nothing ran,
  // so the transaction is no more failed than it was.
  auto leased = LeasedStep::acquire(session_);
  if (!leased) return fail(std::move(leased).error());

  ExecutionResult last = ExecutionResult::Success{};
  Result<void> ran = leased->run([&](OwnedKVTransaction& txn) -> Result<void> {
    const auto mode = txn.mode();
    return with_sql_view(txn, [&](quivel_core::KVTransaction& kv) -> Result<void> {
      // SQL loads its own copy of an index from the KV transaction: the
      // working copies go there first, or the older of the two copies
      // would overwrite the other's nodes at commit.
      if (auto written = write_out_hnsw(kv); !written) return written;
      quivel_sql::BorrowedSqlTransaction borrowed(kv, overlay_, mode);
      quivel_sql::Executor executor = database_->executor();
      FailedStatementUndo undo(txn, overlay_);
      return run_statements(
          *database_, statements, borrowed, executor, [&](ExecutionResult r) { last = std::move(r); }, &undo, reuse);
    });
  });
  if (ran && std::any_of(statements.begin(), statements.end(),
                         [](const auto& s) { return changes_catalog(s.kind); })) {
    catalog_changed_ = true;
  }
  if (auto finished = leased->finish(std::move(ran)); !finished) {
    failed_ = true;
    return fail(std::move(finished).error());
  }
  return last;
}

Result<void> OwnedEmbeddedTransaction::commit() {
  if (failed_) return fail(Error::TransactionFailed{});
  const FailedOnThrow guard(failed_);
  auto key_list = vector_store::key_list_to_commit(vectors_);
  if (!key_list) return fail(std::move(key_list).error());
  const auto& shared = database_->shared_catalog();
  std::optional<quivel_core::HnswKeysStamp> committed_stamp;
  auto staged = run_leased_step(session_, [&](OwnedKVTransaction& txn) -> Result<void> {
    return with_sql_view(txn, [&](quivel_core::KVTransaction& kv) -> Result<void> {
      if (*key_list) {
        if (auto put = kv.put(std::string(kVectorIndexKey), **key_list); !put) return fail(std::move(put).error());
      }
      for (auto& [name, entry] : hnsw_entries_) {
        if (auto written = entry.index->commit_staged(kv, entry.state); !written) {
          return fail(std::move(written).error());
        }
      }
      std::unique_lock lock(shared->lock);
      if (auto persisted = shared->catalog.persist_overlay(kv, overlay_); !persisted) {
        return fail(quivel_sql::SqlError::from(std::move(persisted).error()));
      }
      if (journal_) {
        // A copy is staged, so a commit that fails before the KV commit
        // keeps the journal: the next attempt stages the records of every row.
        if (auto journaled = quivel_sql::LocalRangeChangeJournal(*journal_).stage_stored(kv); !journaled) {
          return fail(std::move(journaled).error());
        }
      }
      // Once every record is written: a transaction that later reads this
      // commit sees the graphs under this stamp.
      if (!hnsw_entries_.empty()) committed_stamp = kv.hnsw_keys_stamp();
      return {};
    });
  });
  if (!staged) return staged;

  // What follows a successful commit must not fail, or the caller would be
  // told that a committed transaction failed: whatever it allocates is
  // allocated first, with the overlay made ready to publish.
  std::optional<quivel_sql::catalog::PreparedOverlay> published;
  if (!overlay_.empty()) {
    std::unique_lock lock(shared->lock);
    published.emplace(shared->catalog.prepare_overlay(std::exchange(overlay_, {})));
  }
  std::vector<Database::CommittedHnsw> committed_indexes;
  committed_indexes.reserve(hnsw_entries_.size());

  // Read before the commit: a write committed after it raises the
  // generation after this read, so that this commit's indexes, cached
  // last, cannot hide it.
  std::uint64_t generation = database_->hnsw_cache_generation();
  if (auto committed = session_.finish_transaction(true); !committed) return fail(std::move(committed).error());
  journal_.reset();

  if (published) {
    std::unique_lock lock(shared->lock);
    shared->catalog.publish_overlay(std::move(*published));
  }
  if (catalog_changed_) database_->invalidate_table_info_cache();
  // An index or vector another thread cached while the transaction ran
  // predates what it committed.
  // Each clear and removal below raises the generation once.
  if (wrote_) {
    database_->clear_write_caches();
    ++generation;
  } else if (vectors_.vectors_written) {
    database_->reset_vector_cache();
  }
  for (const std::string& name : hnsw_written_out_) database_->hnsw_cache_remove(name);
  generation += hnsw_written_out_.size();
  hnsw_written_out_.clear();
  if (!hnsw_entries_.empty()) {
    for (auto& [name, entry] : hnsw_entries_) {
      committed_indexes.push_back(Database::CommittedHnsw{std::move(entry.index), committed_stamp});
    }
    hnsw_entries_.clear();
    database_->run_after_hnsw_load();
    try {
      database_->hnsw_cache_insert_all(std::move(committed_indexes), generation);
    } catch (const std::bad_alloc&) {
      // The cache is only a cache: without memory to hold the committed
      // indexes it holds none, rather than older ones of their names.
      database_->clear_write_caches();
    }
  }
  return {};
}

Result<void> OwnedEmbeddedTransaction::rollback() {
  if (auto ended = session_.finish_transaction(false); !ended) return fail(std::move(ended).error());
  for (auto& [name, entry] : hnsw_entries_) entry.index->rollback(entry.state);
  hnsw_entries_.clear();
  hnsw_written_out_.clear();
  overlay_ = {};
  return {};
}

Result<std::size_t> OwnedEmbeddedTransaction::savepoint_position(
    const std::vector<OwnedEmbeddedSavepoint>& savepoints, std::string_view name) {
  for (std::size_t i = savepoints.size(); i-- > 0;) {
    if (same_name(savepoints[i].name, name)) return i;
  }
  return fail(Error::SavepointNotFound{std::string(name)});
}

Result<void> OwnedEmbeddedTransaction::create_savepoint(std::string_view name) {
  // The working copies keep one snapshot each, taken at their first change,
  // so they cannot go back to a savepoint. Written into the KV transaction
  // before the KV savepoint, their changes are undone with the records, and
  // the next HNSW call loads the index again as the records then stand.
  if (!hnsw_entries_.empty()) {
    auto written = run_leased_step(session_, [&](OwnedKVTransaction& txn) -> Result<void> {
      return with_sql_view(txn, [&](quivel_core::KVTransaction& kv) { return write_out_hnsw(kv); });
    });
    if (!written) {
      failed_ = true;
      return written;
    }
  }
  auto id = run_leased_step(session_, [](OwnedKVTransaction& txn) { return lift(txn.create_savepoint()); });
  if (!id) return fail(std::move(id).error());
  savepoints_.push_back(OwnedEmbeddedSavepoint{std::string(name), *id, overlay_.clone(), catalog_changed_, vectors_});
  return {};
}

Result<void> OwnedEmbeddedTransaction::rollback_to_savepoint(std::string_view name) {
  auto position = savepoint_position(savepoints_, name);
  if (!position) return fail(std::move(position).error());
  const OwnedEmbeddedSavepoint& savepoint = savepoints_[*position];
  const std::uint64_t id = savepoint.kv_savepoint_id;
  auto undone = run_leased_step(session_, [&](OwnedKVTransaction& txn) { return lift(txn.rollback_to_savepoint(id)); });
  if (!undone) return undone;
  // Every working copy was loaded after the savepoint (taking it let go of
  // the earlier ones); the restored records are what the next call loads.
  for (auto& [index_name, entry] : hnsw_entries_) entry.index->rollback(entry.state);
  hnsw_entries_.clear();
  overlay_ = savepoint.overlay.clone();
  catalog_changed_ = savepoint.catalog_changed;
  vectors_ = savepoint.vectors;
  failed_ = false;
  savepoints_.resize(*position + 1);
  return {};
}

Result<void> OwnedEmbeddedTransaction::release_savepoint(std::string_view name) {
  auto position = savepoint_position(savepoints_, name);
  if (!position) return fail(std::move(position).error());
  const std::uint64_t id = savepoints_[*position].kv_savepoint_id;
  if (auto released = quivel_core::OwnedTransactionSession(session_).release_savepoint(id); !released) {
    return fail(std::move(released).error());
  }
  savepoints_.erase(savepoints_.begin() + static_cast<std::ptrdiff_t>(*position), savepoints_.end());
  return {};
}

Result<void> OwnedEmbeddedTransaction::ensure_owned_write_transaction() {
  return run_leased_step(session_, [](OwnedKVTransaction& txn) -> Result<void> {
    if (txn.mode() != quivel_core::TxnMode::ReadWrite) return fail(quivel_core::Error::TxnReadOnly{});
    return {};
  });
}

Result<void> OwnedEmbeddedTransaction::write_out_hnsw(quivel_core::KVTransaction& kv) {
  for (auto& [index_name, entry] : hnsw_entries_) {
    if (auto done = entry.index->commit_staged(kv, entry.state); !done) return fail(std::move(done).error());
  }
  for (auto& [index_name, entry] : hnsw_entries_) hnsw_written_out_.push_back(index_name);
  hnsw_entries_.clear();
  return {};
}

Result<HnswWorkingEntry*> OwnedEmbeddedTransaction::hnsw_entry_mut(std::string_view name) {
  if (auto it = hnsw_entries_.find(name); it != hnsw_entries_.end()) return &it->second;
  auto loaded = run_leased_step(session_, [&](OwnedKVTransaction& txn) -> Result<std::shared_ptr<quivel_core::HnswIndex>> {
    auto adapter = quivel_core::AnyKVTransaction::adapter(txn);
    // A graph cached under this transaction's stamp is the one a load
    // would give. Its record is read all the same, so the transaction's
    // reads, and what its commit may conflict with, are a load's.
    auto meta = adapter.get(quivel_core::HnswIndex::meta_key(name));
    if (!meta) return fail(std::move(meta).error());
    if (*meta) {
      if (const auto stamp = adapter.hnsw_keys_stamp()) {
        if (auto taken = database_->hnsw_cache_take(name, *stamp)) return taken;
      }
    }
    auto index = quivel_core::HnswIndex::load(name, adapter);
    if (!index) return fail(std::move(index).error());
    return std::shared_ptr<quivel_core::HnswIndex>(std::move(*index));
  });
  if (!loaded) return fail(std::move(loaded).error());
  auto [it, inserted] = hnsw_entries_.emplace(std::string(name), HnswWorkingEntry{std::move(*loaded), {}});
  return &it->second;
}

Result<void> OwnedEmbeddedTransaction::upsert_vector(std::string_view key, std::string_view metadata,
                                                     std::span<const float> vector, quivel_core::Metric metric) {
  return vector_store::upsert_vector(session_, vectors_, key, metadata, vector, metric);
}

Result<std::optional<std::vector<float>>> OwnedEmbeddedTransaction::get_vector(std::string_view key,
                                                                               quivel_core::Metric metric) {
  return vector_store::get_vector(session_, key, metric);
}

Result<std::vector<std::optional<std::vector<float>>>> OwnedEmbeddedTransaction::get_vectors(
    std::span<const std::string> keys, quivel_core::Metric metric) {
  return vector_store::get_vectors(session_, keys, metric);
}

Result<std::vector<SearchResult>> OwnedEmbeddedTransaction::search_similar(
    std::span<const float> query, quivel_core::Metric metric, std::size_t k,
    std::optional<std::span<const std::string>> filter_keys) {
  return vector_store::search_similar(session_, vectors_, query, metric, k, filter_keys);
}

}  // namespace quivel_embedded
