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

#include "absl/container/flat_hash_map.h"
#include "sql/catalog/metadata.h"
#include "sql/fts/token.h"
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

// The entries of an index made over rows that exist already, the same
// on_insert of each row would write: each term's rows gathered as the rows
// come, then written term by term in key order, in runs. Sorting the
// distinct terms costs far less than sorting every entry, and a term is
// held once, not once per row.
class FtsIndexFill {
 public:
  FtsIndexFill(SqlTxn& txn, const catalog::IndexMetadata& index);

  // The row's terms, or the error on_insert would give for the row; a
  // refused row adds nothing.
  ExecutorResult<void> add(const TableRow& row);
  // Writes every entry gathered so far.
  ExecutorResult<void> flush();

 private:
  SqlTxn* txn_;
  const catalog::IndexMetadata* index_;
  // Each term's row ids, in the order the rows came.
  absl::flat_hash_map<std::string, std::vector<std::uint64_t>> rows_of_;
  fts::TokenList tokens_;
};

namespace fts_bridge {

// The configuration an index's entries were made under: the value of the
// first option "config" (key compared without ASCII case), else "simple".
std::string_view config(const std::vector<catalog::IndexMetadata::Option>& options);

// Whether the definition carries "fts_format_version" (exact key) as "1".
bool has_supported_format(const catalog::IndexMetadata& index);

// The indexed value of a stored row as text: none for NULL (or a row
// without the column), the failures of row_terms for a definition of
// another layout or a value of another type.
ExecutorResult<const std::string*> indexed_text(const catalog::IndexMetadata& index, const std::vector<SqlValue>& row);

// The distinct terms of the row's indexed value in ascending byte order:
// none for NULL, the tokenizer's terms for TEXT, a failure for any other.
ExecutorResult<std::vector<std::string>> row_terms(const catalog::IndexMetadata& index,
                                                   const std::vector<SqlValue>& row);

}  // namespace fts_bridge

}  // namespace quivel_sql
