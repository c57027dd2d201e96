#pragma once

// The PRIMARY KEY and UNIQUE constraints of a columnar table, kept by its
// loads. A columnar table has no index entries to find a key by: a load
// collects the keys of its own rows, refusing one it already holds, and
// then reads the key columns of the table's stored segments once to
// refuse a key that is already there. As in a row table, a key with a
// NULL is never a duplicate.

#include <set>
#include <string>
#include <vector>

#include "core/columnar/segment_v2_record_batch.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/storage/bridge.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::bulk {

class ColumnarUniqueKeys {
 public:
  // The table's unique B-tree indexes: its primary key and UNIQUE constraints.
  ColumnarUniqueKeys(const catalog::Catalog& catalog, const catalog::TableMetadata& table);

  bool empty() const { return keys_.empty(); }

  // The keys of one converted batch of the load, full-width in table
  // column order; a key the load already holds fails.
  ExecutorResult<void> add_batch(const quivel_core::columnar::segment_v2::RecordBatch& batch);

  // Fails when a row stored before this load holds one of its keys.
  ExecutorResult<void> check_stored_rows(SqlTxn& txn) const;

 private:
  struct Key {
    catalog::IndexMetadata index;
    std::set<std::string> seen;
  };

  // The key's bytes; none when a value of it is NULL.
  ExecutorResult<std::optional<std::string>> key_bytes(const Key& key, const std::vector<SqlValue>& values) const;
  ExecutorError duplicate(const Key& key) const;

  const catalog::TableMetadata& table_;
  std::vector<Key> keys_;
  std::vector<std::size_t> positions_;  // the table columns any key reads, ascending
};

}  // namespace quivel_sql::bulk
