#pragma once

// Where the SQL layer meets a key-value transaction. A SQL transaction is a
// KV transaction plus the working copies of the HNSW indexes it touched.
// SqlTransaction owns its KV transaction and ends it; BorrowedSqlTxn works
// on a KV transaction and HNSW map that its caller owns and ends (every
// statement of a script or an explicit transaction). The executor, the
// query pipeline, COPY and index maintenance are written once, over SqlTxn.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/kv/any.h"
#include "core/vector/hnsw_index.h"
#include "sql/catalog/metadata.h"
#include "sql/catalog/overlay.h"
#include "sql/storage/hnsw_graph_cache.h"
#include "sql/types/storage_error.h"
#include "sql/storage/table.h"

namespace quivel_sql {

// One HNSW index as one transaction sees it.
struct HnswTxnEntry {
  // Shared only with the database's graph cache, which hands it out again
  // once this transaction's changes are written.
  std::shared_ptr<quivel_core::HnswIndex> index;
  quivel_core::HnswTransactionState state;
  bool changed = false;  // set by the maintenance code once it staged a change
};

// Keyed by index name as given. Node-based, so an entry stays put while
// others are added.
using HnswEntryMap = std::unordered_map<std::string, HnswTxnEntry>;

// Rows per page of the paging table read.
inline constexpr std::size_t kTablePageRows = 2048;

class SqlTxn {
 public:
  virtual ~SqlTxn() = default;

  virtual quivel_core::KVTransaction& kv() = 0;
  // Whether this transaction may write; HNSW maintenance refuses to stage otherwise.
  virtual bool can_write() const = 0;

  // Table storage for `table` over this transaction.
  TableStorage table(const catalog::TableMetadata& table) { return TableStorage(table, kv()); }
  // Up to kTablePageRows rows from `start_row_id` on, in row-id order; the
  // first row that fails to decode ends the read with its error.
  StorageResult<std::vector<TableRow>> with_table(const catalog::TableMetadata& table, std::uint64_t start_row_id);
  // Deletes every key that begins with `prefix`.
  StorageResult<void> delete_prefix(std::string_view prefix);
  // The transaction's working copy of an HNSW index: on first use taken
  // from the graph cache when it holds a current one, else loaded. A failed
  // load leaves the map as it was.
  quivel_core::Result<HnswTxnEntry*> hnsw_entry_mut(std::string_view index_name);
  // Its working copy when it loaded one already, else null.
  HnswTxnEntry* loaded_hnsw_entry(std::string_view index_name);

  // The database's graphs for searching, when the caller keeps them.
  HnswGraphCache* graph_cache() const { return graph_cache_; }
  void set_graph_cache(HnswGraphCache* cache) { graph_cache_ = cache; }

 protected:
  virtual HnswEntryMap& hnsw_entries() = 0;

 private:
  HnswGraphCache* graph_cache_ = nullptr;
};

// Keys deleted per round of delete_prefix.
inline constexpr std::size_t kDeletePrefixBatch = 512;

// A SQL transaction that owns its KV transaction. Dropped without commit or
// rollback, it leaves the store unchanged and the HNSW graphs unrestored.
class SqlTransaction final : public SqlTxn {
 public:
  explicit SqlTransaction(quivel_core::AnyKVTransaction txn) : txn_(std::move(txn)) {}
  SqlTransaction(SqlTransaction&&) = default;

  quivel_core::KVTransaction& kv() override { return txn_; }
  bool can_write() const override { return true; }

  // Writes the staged HNSW changes into the KV transaction, then commits it.
  // If an HNSW write fails the KV transaction is never committed.
  StorageResult<void> commit() &&;
  StorageResult<void> rollback() &&;

 private:
  HnswEntryMap& hnsw_entries() override { return hnsw_; }

  quivel_core::AnyKVTransaction txn_;
  HnswEntryMap hnsw_;
};

// A SQL transaction over a KV transaction and an HNSW map owned by the
// caller, which writes the changed HNSW entries and commits. It never ends
// the KV transaction itself.
class BorrowedSqlTxn final : public SqlTxn {
 public:
  BorrowedSqlTxn(quivel_core::KVTransaction& txn, HnswEntryMap& hnsw, bool can_write)
      : txn_(&txn), hnsw_(&hnsw), can_write_(can_write) {}

  quivel_core::KVTransaction& kv() override { return *txn_; }
  bool can_write() const override { return can_write_; }

 private:
  HnswEntryMap& hnsw_entries() override { return *hnsw_; }

  quivel_core::KVTransaction* txn_;
  HnswEntryMap* hnsw_;
  bool can_write_;
};

// The scope of the borrowed setting: the caller's KV transaction with the
// mode it was begun in, the caller's catalog overlay (one for all the
// statements of the transaction, so that later ones see the DDL of earlier
// ones) and the HNSW map; on leaving it restores every graph still marked
// changed. Without an overlay of the caller's it keeps an empty one.
class BorrowedSqlTransaction {
 public:
  explicit BorrowedSqlTransaction(quivel_core::KVTransaction& txn,
                                  quivel_core::TxnMode mode = quivel_core::TxnMode::ReadWrite)
      : txn_(&txn), own_overlay_(std::in_place), overlay_(&*own_overlay_), mode_(mode) {}
  BorrowedSqlTransaction(quivel_core::KVTransaction& txn, catalog::CatalogOverlay& overlay, quivel_core::TxnMode mode)
      : txn_(&txn), overlay_(&overlay), mode_(mode) {}
  BorrowedSqlTransaction(const BorrowedSqlTransaction&) = delete;
  BorrowedSqlTransaction& operator=(const BorrowedSqlTransaction&) = delete;
  ~BorrowedSqlTransaction();

  BorrowedSqlTxn txn(bool can_write) {
    BorrowedSqlTxn made(*txn_, hnsw_, can_write);
    made.set_graph_cache(graph_cache_);
    return made;
  }
  // The SQL transaction of one statement, writable as the mode allows.
  BorrowedSqlTxn txn() { return txn(writable()); }
  quivel_core::KVTransaction& kv() { return *txn_; }
  HnswEntryMap& hnsw_entries() { return hnsw_; }
  catalog::CatalogOverlay& overlay() { return *overlay_; }
  quivel_core::TxnMode mode() const { return mode_; }
  bool writable() const { return mode_ == quivel_core::TxnMode::ReadWrite; }
  // Handed to every statement's SQL transaction.
  void set_graph_cache(HnswGraphCache* cache) { graph_cache_ = cache; }
  HnswGraphCache* graph_cache() const { return graph_cache_; }

 private:
  quivel_core::KVTransaction* txn_;
  HnswGraphCache* graph_cache_ = nullptr;
  // Made only without the caller's: a transaction's each statement borrows
  // its overlay, and making and dropping an empty one was work at each.
  std::optional<catalog::CatalogOverlay> own_overlay_;
  catalog::CatalogOverlay* overlay_;
  quivel_core::TxnMode mode_;
  HnswEntryMap hnsw_;
};

// Restores every changed entry's graph and empties the map.
void rollback_hnsw_entries(HnswEntryMap& entries);
// Empties the map of entries with nothing staged, their graphs kept in
// `cache` (when given) under the records `txn` now holds.
void keep_hnsw_entries(HnswEntryMap& entries, quivel_core::KVTransaction& txn, HnswGraphCache* cache);

class TxnBridge {
 public:
  explicit TxnBridge(quivel_core::AnyKV store) : store_(std::move(store)) {}

  // A read-write transaction on the shared store; never fails.
  StorageResult<SqlTransaction> begin_write();

 private:
  quivel_core::AnyKV store_;
};

}  // namespace quivel_sql
