#pragma once

// Full-text indexes of SQL tables. Such an index is an ordinary secondary
// index over one TEXT column whose entries hold, in place of the column's
// value, each distinct term of it: one entry (index id, TEXT term, row id)
// per term and row. The entries go through the statement's KV transaction,
// so they commit and roll back with the rows they point to, and FTS_SEARCH
// finds a term's rows by an ordinary lookup of the term's value.
//
// The definition pins the layout of its entries with the option
// "fts_format_version": an index written by a later layout must never be
// read or written as this one, so every writer and reader checks it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/storage/bridge.h"
#include "sql/storage/index.h"
#include "sql/storage/value.h"
#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql {

inline constexpr std::string_view kFtsFormatVersionKey = "fts_format_version";
inline constexpr std::string_view kFtsFormatVersion = "1";

// The maintenance of one FTS index's entries, by the statements that
// create the index and change the rows it covers.
class FtsBridge {
 public:
  // Settles the format version of a new definition: "1" is kept, absence
  // appends it, any other value is refused.
  static ExecutorResult<void> prepare(catalog::IndexMetadata& index);
  // One non-unique column of `column_type` TEXT, and a configuration the
  // tokenizer knows.
  static ExecutorResult<void> validate(const catalog::IndexMetadata& index, const ResolvedType& column_type);

  // The entries of one row (its id and stored values), one per distinct
  // term, in term order. on_delete computes the terms again from the
  // values given, so the caller passes the row as it was stored.
  static ExecutorResult<void> on_insert(SqlTxn& txn, const catalog::IndexMetadata& index, std::uint64_t row_id,
                                        const std::vector<SqlValue>& row);
  static ExecutorResult<void> on_delete(SqlTxn& txn, const catalog::IndexMetadata& index, std::uint64_t row_id,
                                        const std::vector<SqlValue>& row);
  // The entries of many new rows, the same as on_insert of each, written
  // in key order in one run: a statement's rows scatter their terms over
  // the whole index, and the write set takes keys in order far faster.
  static ExecutorResult<void> on_insert_rows(SqlTxn& txn, const catalog::IndexMetadata& index,
                                             std::span<const TableRow> rows);
};

// The entry keys of one FTS index: a term stands alone as the entry's key
// value, in one reused value, so no row is copied per term.
class FtsEntryKeys {
 public:
  FtsEntryKeys(const catalog::IndexMetadata& index, quivel_core::KVTransaction& txn);

  IndexStorage& storage() { return storage_; }
  // The one-value row whose entry is the term's, valid until the next call.
  const std::vector<SqlValue>& term_row(std::string_view term);

 private:
  IndexStorage storage_;
  std::vector<SqlValue> row_;
};

namespace fts_bridge {

// The configuration an index's entries were made under: the value of the
// first option "config" (key compared without ASCII case), else "simple".
std::string_view config(const std::vector<catalog::IndexMetadata::Option>& options);

// Whether the definition carries "fts_format_version" (exact key) as "1".
bool has_supported_format(const catalog::IndexMetadata& index);

// The distinct terms of the row's indexed value in ascending byte order:
// none for NULL, the tokenizer's terms for TEXT, a failure for any other.
ExecutorResult<std::vector<std::string>> row_terms(const catalog::IndexMetadata& index,
                                                   const std::vector<SqlValue>& row);

}  // namespace fts_bridge

}  // namespace quivel_sql
