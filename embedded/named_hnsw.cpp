// The named HNSW indexes of the embedded database: created, searched,
// measured and dropped by name, each in a KV transaction of its own, and
// changed inside owned transactions through their working copies. Loaded
// indexes are kept in the database's HNSW cache, so a search loads an
// index only on its first use after a change elsewhere.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "core/kv/any.h"
#include "embedded/database.h"
#include "embedded/leased_step.h"
#include "embedded/owned_transaction.h"

namespace quivel_embedded {
namespace {

double millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Text for the profile line: 64 gives "Some(64)", no value gives "None".
std::string ef_text(std::optional<std::size_t> ef_search) {
  return ef_search ? fmt::format("Some({})", *ef_search) : std::string("None");
}

}  // namespace

// Create and drop ask this before they open a transaction, so a name the SQL catalog already uses
// for an index is refused with nothing begun. The shared lock covers the lookup alone and is
// released on return.
Result<void> Database::refuse_sql_index_name(std::string_view name) const {
  std::shared_lock lock(catalog_->lock);
  if (catalog_->catalog.get_index(name) != nullptr) {
    return fail(quivel_core::Error::InvalidParameter{"name", "belongs to an SQL index"});
  }
  return {};
}

void Database::hnsw_cache_remove(std::string_view name) {
  std::unique_lock lock(hnsw_mu_);
  // The generation moves on under the same lock as the erase, so a number read before the removal
  // no longer matches the current one.
  hnsw_generation_.fetch_add(1);
  hnsw_cache_.erase(std::string(name));
}

Result<void> Database::create_hnsw_index(std::string_view name, const quivel_core::HnswConfig& config) {
  if (auto refused = refuse_sql_index_name(name); !refused) return refused;
  // Read before the transaction begins, so that a removal from the cache at any later point leaves
  // this number behind the current one when the index is handed over.
  const std::uint64_t generation = hnsw_cache_generation();
  auto txn = store_.begin(quivel_core::TxnMode::ReadWrite);
  auto index = quivel_core::HnswIndex::create(std::string(name), config);
  if (!index) return fail(std::move(index).error());
  if (auto saved = (*index)->save(txn); !saved) return fail(std::move(saved).error());
  // Asked for after the save, while the transaction is still open, so that it is at hand for the
  // cache once the commit is through.
  const std::optional<quivel_core::HnswKeysStamp> stamp = txn.hnsw_keys_stamp();
  if (auto committed = txn.commit_self(); !committed) return fail(std::move(committed).error());
  // Reached only after the commit succeeded; a failed save or commit returns earlier, and the
  // cache never receives an index the store did not take.
  hnsw_cache_insert_committed(std::string(name), std::move(*index), generation, stamp);
  return {};
}

Result<quivel_core::HnswSearchOutput> Database::search_hnsw(std::string_view name, std::span<const float> query,
                                                            std::size_t k, std::optional<std::size_t> ef_search) {
  // Read on every call, so a running process can switch it.
  const bool profiling = std::getenv("QUIVEL_PROFILE_HNSW") != nullptr;
  const auto started = std::chrono::steady_clock::now();
  std::optional<double> load_ms;

  std::shared_ptr<quivel_core::HnswIndex> index = hnsw_cache_get(name);
  // On a miss the order matters: generation first, then the snapshot, its stamp, and the load. The
  // number is thus never newer than the data read under it.
  if (!index) {
    const auto load_started = std::chrono::steady_clock::now();
    const std::uint64_t generation = hnsw_cache_generation();
    auto txn = store_.begin(quivel_core::TxnMode::ReadOnly);
    // Taken before the load: a snapshot's stamp stays what it is, or is lost.
    const std::optional<quivel_core::HnswKeysStamp> stamp = txn.hnsw_keys_stamp();
    auto loaded = quivel_core::HnswIndex::load(name, txn);
    if (!loaded) return fail(std::move(loaded).error());
    load_ms = millis_since(load_started);
    run_after_hnsw_load();
    // The search runs on whatever the cache hands back for the offer, which need not be the object
    // just loaded.
    index = hnsw_cache_offer(std::string(name), std::move(*loaded), generation, stamp);
  }
  const auto search_started = std::chrono::steady_clock::now();
  auto found = index->search(query, k, ef_search);
  if (!found) return fail(std::move(found).error());
  // A failed search has already returned, so only successful ones print a line.
  if (profiling) {
    const double search_ms = millis_since(search_started);
    const double total_ms = millis_since(started);
    // load_ms is set on the miss path alone, so its presence tells a miss from a hit. The total
    // runs from before the cache lookup and so takes in the load: a load of 5 ms and a search of 1
    // ms give at least 6 ms.
    const std::string line =
        load_ms ? fmt::format("quivel.hnsw_search cache=miss name={} k={} ef_search={} load_ms={:.2f} "
                              "search_ms={:.2f} total_ms={:.2f}\n",
                              name, k, ef_text(ef_search), *load_ms, search_ms, total_ms)
                : fmt::format("quivel.hnsw_search cache=hit name={} k={} ef_search={} search_ms={:.2f} "
                              "total_ms={:.2f}\n",
                              name, k, ef_text(ef_search), search_ms, total_ms);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  return std::move(*found);
}

Result<quivel_core::HnswStats> Database::hnsw_stats(std::string_view name) {
  // A cached index answers without opening a transaction. Otherwise the steps follow the order
  // search_hnsw uses, so the index loaded here is offered to the cache for later searches too.
  if (auto cached = hnsw_cache_get(name)) return cached->stats();
  const std::uint64_t generation = hnsw_cache_generation();
  auto txn = store_.begin(quivel_core::TxnMode::ReadOnly);
  const std::optional<quivel_core::HnswKeysStamp> stamp = txn.hnsw_keys_stamp();
  auto loaded = quivel_core::HnswIndex::load(name, txn);
  if (!loaded) return fail(std::move(loaded).error());
  run_after_hnsw_load();
  return hnsw_cache_offer(std::string(name), std::move(*loaded), generation, stamp)->stats();
}

// Loads the index in the same transaction that drops it, so a name that cannot be loaded ends in
// the load's error and nothing is dropped.
Result<void> Database::drop_hnsw_index(std::string_view name) {
  if (auto refused = refuse_sql_index_name(name); !refused) return refused;
  auto txn = store_.begin(quivel_core::TxnMode::ReadWrite);
  auto loaded = quivel_core::HnswIndex::load(name, txn);
  if (!loaded) return fail(std::move(loaded).error());
  if (auto dropped = quivel_core::HnswIndex::drop(std::move(*loaded), txn); !dropped) {
    return fail(std::move(dropped).error());
  }
  if (auto committed = txn.commit_self(); !committed) return fail(std::move(committed).error());
  // Comes after the commit: a drop that fails leaves the cached index in place, which still
  // matches the store.
  hnsw_cache_remove(name);
  return {};
}

// ---- inside owned transactions ----

Result<void> OwnedEmbeddedTransaction::upsert_to_hnsw(std::string_view name, std::string_view key,
                                                      std::span<const float> vector, std::string_view metadata) {
  if (auto writable = ensure_owned_write_transaction(); !writable) return writable;
  auto entry = hnsw_entry_mut(name);
  if (!entry) return fail(std::move(entry).error());
  // The entry's index and its state are passed together, as the staged change belongs to both.
  // Nothing is committed here; that is left to the owned transaction.
  return lift((*entry)->index->upsert_staged(key, vector, metadata, (*entry)->state));
}

Result<std::size_t> OwnedEmbeddedTransaction::upsert_to_hnsw_batch(
    std::string_view name, std::span<const std::string> keys, std::span<const std::span<const float>> vectors,
    std::optional<std::span<const std::optional<std::string>>> metadata) {
  if (auto writable = ensure_owned_write_transaction(); !writable) return fail(std::move(writable).error());
  if (keys.empty()) return fail(quivel_core::Error::InvalidParameter{"keys", "batch cannot be empty"});
  // Three keys need three vectors and, when metadata is given at all, three metadata entries, of
  // which any may be empty. The check also keeps the indexing in the loop below within bounds.
  if (vectors.size() != keys.size() || (metadata && metadata->size() != keys.size())) {
    return fail(
        quivel_core::Error::InvalidParameter{"batch", "keys, vectors, and metadata must have the same length"});
  }
  std::vector<quivel_core::HnswBatchItem> items;
  items.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string_view meta;
    // A missing entry and an empty string both reach the index as empty metadata. The view points
    // into the caller's string, which has to live until the batch is staged.
    if (metadata && (*metadata)[i]) meta = *(*metadata)[i];
    items.push_back(quivel_core::HnswBatchItem{keys[i], vectors[i], meta});
  }
  // Looked up only once the batch has the right shape, so a malformed call never touches the
  // working copy.
  auto entry = hnsw_entry_mut(name);
  if (!entry) return fail(std::move(entry).error());
  if (auto staged = (*entry)->index->upsert_staged_batch(items, (*entry)->state); !staged) {
    return fail(std::move(staged).error());
  }
  // Counts the keys given, not the distinct ones: a batch of "a", "a" returns 2.
  return keys.size();
}

Result<bool> OwnedEmbeddedTransaction::delete_from_hnsw(std::string_view name, std::string_view key) {
  if (auto writable = ensure_owned_write_transaction(); !writable) return fail(std::move(writable).error());
  auto entry = hnsw_entry_mut(name);
  if (!entry) return fail(std::move(entry).error());
  // The bool is delete_staged's own answer, passed on unchanged; only an error is wrapped.
  return lift((*entry)->index->delete_staged(key, (*entry)->state));
}

}  // namespace quivel_embedded
