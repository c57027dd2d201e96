/*
 * Derives the terms of a row's indexed text and keeps one index entry per distinct term and row.
 * Single-row changes go through row_terms and write_terms, which put or remove entries one at a
 * time through IndexStorage. Many rows go through FtsIndexFill: add gathers row ids under each
 * term in memory, and flush encodes the keys itself and writes them in sorted runs. Both roads
 * read the value through indexed_text, so they share its check of the format version and its
 * treatment of NULL. A definition must therefore have passed prepare before rows are indexed under
 * it.
 */
#include "sql/executor/fts_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/try.h"
#include "parser/ascii.h"
#include "sql/fts/config.h"
#include "sql/fts/token.h"
#include "sql/storage/key.h"

namespace quivel_sql {

namespace {

constexpr std::string_view kCreate = "CREATE INDEX USING FTS";
constexpr std::string_view kMaintenance = "FTS index maintenance";

std::unexpected<ExecutorError> maintenance_error(std::string reason) {
  return std::unexpected(ExecutorError::invalid_operation(std::string(kMaintenance), std::move(reason)));
}

// Puts (or removes) the entry of every term of the row, in term order.
template <class Write>
ExecutorResult<void> write_terms(SqlTxn& txn, const catalog::IndexMetadata& index, std::uint64_t row_id,
                                 const std::vector<SqlValue>& row, Write write) {
  QUIVEL_TRY_ASSIGN(const std::vector<std::string> terms, fts_bridge::row_terms(index, row));
  if (terms.empty()) return {};
  FtsEntryKeys keys(index, txn.kv());
  for (const std::string& term : terms) {
    // The first failure stops the loop, and entries already written for earlier terms stay in the
    // transaction. Undoing them is left to whoever owns it.
    if (auto written = write(keys.storage(), keys.term_row(term), row_id); !written) {
      return std::unexpected(ExecutorError::storage(std::move(written).error()));
    }
  }
  return {};
}

}  // namespace

ExecutorResult<void> FtsBridge::prepare(catalog::IndexMetadata& index) {
  // The first option with this exact key decides, so calling this again on a settled definition
  // changes nothing.
  for (const auto& [key, value] : index.options) {
    if (key != kFtsFormatVersionKey) continue;
    if (value == kFtsFormatVersion) return {};
    return std::unexpected(ExecutorError::invalid_operation(
        std::string(kCreate), fmt::format("unsupported FTS index format version '{}'", value)));
  }
  index.options.emplace_back(std::string(kFtsFormatVersionKey), std::string(kFtsFormatVersion));
  return {};
}

ExecutorResult<void> FtsBridge::validate(const catalog::IndexMetadata& index, const ResolvedType& column_type) {
  if (index.unique || index.column_indices.size() != 1 || !column_type.is<ResolvedType::Text>()) {
    return std::unexpected(
        ExecutorError::invalid_operation(std::string(kCreate), "FTS indexes require one non-unique TEXT column"));
  }
  // A definition without a config option is checked too, under the default name that config
  // returns.
  if (auto valid = fts::validate_config(fts_bridge::config(index.options)); !valid) {
    return maintenance_error(std::move(valid).error());
  }
  return {};
}

ExecutorResult<void> FtsBridge::on_insert(SqlTxn& txn, const catalog::IndexMetadata& index, std::uint64_t row_id,
                                          const std::vector<SqlValue>& row) {
  return write_terms(txn, index, row_id, row,
                     [](IndexStorage& storage, const std::vector<SqlValue>& term, std::uint64_t id) {
                       return storage.insert(term, id);
                     });
}

ExecutorResult<void> FtsBridge::on_delete(SqlTxn& txn, const catalog::IndexMetadata& index, std::uint64_t row_id,
                                          const std::vector<SqlValue>& row) {
  return write_terms(txn, index, row_id, row,
                     [](IndexStorage& storage, const std::vector<SqlValue>& term, std::uint64_t id) {
                       return storage.remove(term, id);
                     });
}

ExecutorResult<void> FtsBridge::on_insert_rows(SqlTxn& txn, const catalog::IndexMetadata& index,
                                               std::span<const TableRow> rows) {
  if (rows.empty()) return {};
  // Every row's terms before any entry: a refused row writes nothing.
  FtsIndexFill fill(txn, index);
  for (const TableRow& row : rows) QUIVEL_TRY(fill.add(row));
  return fill.flush();
}

// Only the addresses are kept, so the transaction and the definition must outlive this object.
FtsIndexFill::FtsIndexFill(SqlTxn& txn, const catalog::IndexMetadata& index) : txn_(&txn), index_(&index) {}

ExecutorResult<void> FtsIndexFill::add(const TableRow& row) {
  QUIVEL_TRY_ASSIGN(const std::string* text, fts_bridge::indexed_text(*index_, row.values));
  if (text == nullptr) return {};
  // The token list is a member reused from row to row. A failure returns before the loop below, so
  // the gathered ids are untouched by a refused row.
  if (auto tokenized = fts::tokenize_into(fts_bridge::config(index_->options), *text, tokens_); !tokenized) {
    return maintenance_error(std::move(tokenized).error());
  }
  for (const fts::Token& token : tokens_) {
    // Comparing with the last id is enough because one row's tokens are handled together: row 7
    // with "a b a" adds 7 once under each term. The same id coming back after another row is
    // caught in flush.
    std::vector<std::uint64_t>& rows = rows_of_[token.term];
    // A term the row repeats is one entry.
    if (rows.empty() || rows.back() != row.row_id) rows.push_back(row.row_id);
  }
  return {};
}

ExecutorResult<void> FtsIndexFill::flush() {
  constexpr std::size_t kRun = 65'536;
  // Taking the map leaves the member empty, so the object can gather again. It also means that the
  // ids are gone if a write below fails, and a second flush would not retry them.
  auto gathered = std::exchange(rows_of_, {});
  std::vector<std::pair<std::string_view, std::vector<std::uint64_t>*>> terms;
  terms.reserve(gathered.size());
  // The views and pointers refer into the gathered map, which must not be changed while they are
  // in use, since a rehash would move its keys and vectors.
  for (auto& [term, rows] : gathered) terms.emplace_back(term, &rows);
  std::ranges::sort(terms, {}, &std::pair<std::string_view, std::vector<std::uint64_t>*>::first);
  std::vector<quivel_core::KVWrite> run;
  // A guess of four entries per term, capped at one full run: 1,000 terms reserve 4,000 places,
  // 20,000 terms reserve 65,536.
  run.reserve(std::min<std::size_t>(kRun, 4 * terms.size()));
  const auto write = [&]() -> ExecutorResult<void> {
    if (auto written = txn_->kv().write_run(run); !written) {
      return std::unexpected(ExecutorError::storage(StorageError::from(std::move(written).error())));
    }
    run.clear();
    return {};
  };
  for (auto& [term, rows] : terms) {
    // The rows of a table's scan come in ascending id; any others are put
    // in that order as their entries' keys are.
    if (!std::ranges::is_sorted(*rows)) {
      // Ids 5, 3, 5 become 3, 5. A list that is already sorted needs no such pass, as add never
      // appends an id equal to the last one.
      std::ranges::sort(*rows);
      rows->erase(std::unique(rows->begin(), rows->end()), rows->end());
    }
    auto prefix = KeyEncoder::index_value_prefix(index_->index_id, SqlValue::text(std::string(term)));
    if (!prefix) return std::unexpected(ExecutorError::storage(std::move(prefix).error()));
    for (const std::uint64_t id : *rows) {
      std::string key;
      key.reserve(prefix->size() + 8);
      key.append(*prefix);
      // Big-endian bytes sort as the numbers do: 255 ends in 00 FF and 256 in 01 00. In
      // little-endian order 256 would come first and break the order of the run.
      append_u64_be(key, id);
      run.push_back(quivel_core::KVWrite{std::move(key), std::string()});
      // A full run goes out at once, which bounds the keys held: 70,000 entries are written as
      // 65,536 and then 4,464 after the loop.
      if (run.size() == kRun) QUIVEL_TRY(write());
    }
  }
  if (!run.empty()) QUIVEL_TRY(write());
  return {};
}

// Position 0 refers to the one-value row built here, not to the table: an index on a table's
// fourth column still uses 0. The value starts as TEXT because term_row dereferences it as TEXT
// without a check.
FtsEntryKeys::FtsEntryKeys(const catalog::IndexMetadata& index, quivel_core::KVTransaction& txn)
    : storage_(std::vector<std::size_t>{0}, txn, index.index_id, false) {
  row_.push_back(SqlValue::text(std::string()));
}

const std::vector<SqlValue>& FtsEntryKeys::term_row(std::string_view term) {
  // The text keeps its buffer from one term to the next.
  row_.front().get_if<SqlValue::Text>()->value.assign(term);
  return row_;
}

namespace fts_bridge {

// The result may point into the options, so it must not be used after they change or go away.
std::string_view config(const std::vector<catalog::IndexMetadata::Option>& options) {
  for (const auto& [key, value] : options) {
    if (quivel_parser::equals_ignoring_case(key, "config")) return value;
  }
  return "simple";
}

bool has_supported_format(const catalog::IndexMetadata& index) {
  return index.get_option(kFtsFormatVersionKey) == kFtsFormatVersion;
}

// The version is checked before the value, so even a row holding NULL fails under an unsupported
// definition. A returned pointer refers into the given row and lives only as long as that value
// does.
ExecutorResult<const std::string*> indexed_text(const catalog::IndexMetadata& index, const std::vector<SqlValue>& row) {
  if (!has_supported_format(index)) return maintenance_error("unsupported or missing FTS index format version");
  // Every stored row holds a value per column; a definition without its
  // one position indexes nothing.
  if (index.column_indices.empty() || index.column_indices.front() >= row.size()) return nullptr;
  const SqlValue& value = row[index.column_indices.front()];
  if (value.is_null()) return nullptr;
  const auto* text = value.get_if<SqlValue::Text>();
  if (text == nullptr) return maintenance_error(fmt::format("expected TEXT, found {}", value.type_name()));
  return &text->value;
}

ExecutorResult<std::vector<std::string>> row_terms(const catalog::IndexMetadata& index,
                                                   const std::vector<SqlValue>& row) {
  std::vector<std::string> terms;
  QUIVEL_TRY_ASSIGN(const std::string* text, indexed_text(index, row));
  if (text == nullptr) return terms;
  auto tokens = fts::tokenize(config(index.options), *text);
  if (!tokens) return maintenance_error(std::move(tokens).error());
  terms.reserve(tokens->size());
  for (fts::Token& token : *tokens) terms.push_back(std::move(token.term));
  // Sorting must come first, as unique drops only neighbouring repeats: b, a, b becomes a, b, b
  // and then a, b.
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

}  // namespace fts_bridge

}  // namespace quivel_sql
