#include "sql/executor/knn/hnsw_path.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "core/try.h"
#include "sql/executor/hnsw_bridge.h"
#include "sql/executor/knn/heap_scan.h"
#include "sql/executor/knn/score.h"
#include "sql/storage/key.h"

namespace quivel_sql::knn {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMaxU64 / a) return kMaxU64;
  return a * b;
}

// A graph key of a SQL table is a row id, 8 bytes big-endian; anything
// else was staged there by someone other than SQL.
ExecutorResult<std::uint64_t> row_id_of(std::string_view key) {
  if (key.size() != 8) {
    std::vector<unsigned> bytes(key.begin(), key.end());
    for (unsigned& b : bytes) b &= 0xFFu;
    return std::unexpected(ExecutorError::invalid_operation(
        "HNSW search", fmt::format("RowID フォーマットが不正です: [{}]", fmt::join(bytes, ", "))));
  }
  return read_u64_be(key, 0);
}

// The rows of the hits that still exist and pass the filter, scored, in
// hit order.
ExecutorResult<std::vector<HeapEntry>> passing_hits(const query::ExecutionContext& ctx,
                                                    const catalog::TableMetadata& table, const KnnContext& knn,
                                                    std::size_t position,
                                                    const std::vector<quivel_core::HnswSearchResult>& hits) {
  TableStorage rows = ctx.txn.table(table);
  std::vector<HeapEntry> entries;
  entries.reserve(hits.size());
  for (const quivel_core::HnswSearchResult& hit : hits) {
    QUIVEL_TRY_ASSIGN(const std::uint64_t row_id, row_id_of(hit.key));
    auto fetched = rows.get(row_id);
    if (!fetched) return std::unexpected(ExecutorError::storage(std::move(fetched).error()));
    // The graph may name a row its transaction no longer sees.
    if (!*fetched) continue;
    std::vector<SqlValue>& values = **fetched;
    if (knn.filter) {
      QUIVEL_TRY_ASSIGN(const bool keep, evaluate_filter(ctx, *knn.filter, values));
      if (!keep) continue;
    }
    QUIVEL_TRY_ASSIGN(const double score, score_row(values, position, knn.pattern));
    entries.push_back(HeapEntry{std::move(values), row_id, score});
  }
  return entries;
}

// The graph the search reads: the transaction's own copy when it holds
// one, which may carry its staged changes; else the database's copy when it
// is current for the transaction; else one loaded into the transaction's
// map.
ExecutorResult<std::shared_ptr<const quivel_core::HnswIndex>> graph_to_search(SqlTxn& txn, std::string_view name) {
  if (HnswTxnEntry* own = txn.loaded_hnsw_entry(name)) return own->index;
  if (HnswGraphCache* cache = txn.graph_cache()) return from_core(cache->get(name, txn.kv()));
  QUIVEL_TRY_ASSIGN(HnswTxnEntry * entry, from_core(txn.hnsw_entry_mut(name)));
  return entry->index;
}

std::vector<HeapEntry> best_k(std::vector<HeapEntry> entries, const KnnContext& knn) {
  order_entries(entries, knn.pattern.descending);
  if (entries.size() > knn.pattern.k) entries.resize(static_cast<std::size_t>(knn.pattern.k));
  return entries;
}

}  // namespace

const catalog::IndexMetadata* find_hnsw_index(const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                              std::string_view column) {
  for (const catalog::IndexMetadata* index : catalog.get_indexes_for_table(table.name)) {
    if (index->method != ast::IndexMethod::Hnsw) continue;
    if (std::ranges::find(index->columns, column) != index->columns.end()) return index;
    if (!index->column_indices.empty()) {
      const std::size_t p = index->column_indices.front();
      if (p < table.columns.size() && table.columns[p].name == column) return index;
    }
  }
  return nullptr;
}

std::uint64_t hnsw_threshold(std::uint64_t k, const ResolvedType& column_type) {
  std::uint64_t d = 128;
  if (const auto* vector = column_type.get_if<ResolvedType::Vector>()) d = std::max<std::uint64_t>(vector->dimension, 1);
  const std::uint64_t scaled = saturating_mul(saturating_mul(std::max<std::uint64_t>(k, 10), 8192) / 10, 128) / d;
  return std::max<std::uint64_t>(1024, scaled);
}

ExecutorResult<bool> table_exceeds_hnsw_threshold(SqlTxn& txn, const catalog::TableMetadata& table,
                                                  std::uint64_t threshold) {
  // A read-only transaction takes the count of an earlier one that read the
  // same snapshot.
  HnswGraphCache* cache = txn.graph_cache();
  const std::optional<quivel_core::SnapshotStamp> stamp =
      cache != nullptr ? txn.kv().snapshot_stamp() : std::nullopt;
  if (stamp) {
    if (const std::optional<bool> kept = cache->holds_more_rows(*stamp, table.table_id, threshold)) return *kept;
  }
  // Counts up to the threshold, then one more row decides. Only the keys
  // are read: decoding thousands of rows would cost more than the search.
  auto more = txn.table(table).holds_more_rows_than(threshold);
  if (!more) return std::unexpected(ExecutorError::storage(std::move(more).error()));
  if (stamp) cache->keep_row_count(*stamp, table.table_id, threshold, *more);
  return *more;
}

ExecutorResult<const catalog::IndexMetadata*> selected_hnsw_index(SqlTxn& txn, const catalog::Catalog& catalog,
                                                                  const catalog::TableMetadata& table,
                                                                  const KnnContext& knn) {
  if (table.storage_options.storage_type != catalog::StorageType::Row) return nullptr;
  const catalog::IndexMetadata* index = find_hnsw_index(catalog, table, knn.pattern.column_name);
  if (index == nullptr) return nullptr;
  const auto column = table.get_column_index(knn.pattern.column_name);
  const ResolvedType type = column ? table.columns[*column].data_type : ResolvedType(ResolvedType::Null{});
  QUIVEL_TRY_ASSIGN(const bool exceeds, table_exceeds_hnsw_threshold(txn, table, hnsw_threshold(knn.pattern.k, type)));
  return exceeds ? index : nullptr;
}

ExecutorResult<std::vector<HeapEntry>> execute_hnsw_search(const query::ExecutionContext& ctx,
                                                           const catalog::TableMetadata& table,
                                                           const catalog::IndexMetadata& index, const KnnContext& knn,
                                                           std::size_t position) {
  const std::uint64_t k = knn.pattern.k;
  std::uint64_t fetch = knn.filter ? std::max<std::uint64_t>(saturating_mul(4, k), 64) : k;
  QUIVEL_TRY_ASSIGN(const std::optional<std::size_t> ef, HnswBridge::search_ef(index.options));
  // The graph does not change while the statement reads.
  QUIVEL_TRY_ASSIGN(const auto graph, graph_to_search(ctx.txn, index.name));
  for (;;) {
    QUIVEL_TRY_ASSIGN(const quivel_core::HnswSearchOutput found,
                      from_core(graph->search(knn.pattern.query_vector, static_cast<std::size_t>(fetch), ef)));
    QUIVEL_TRY_ASSIGN(std::vector<HeapEntry> entries, passing_hits(ctx, table, knn, position, found.hits));
    if (!knn.filter) return best_k(std::move(entries), knn);
    const bool exhausted = found.hits.size() < fetch;
    if (entries.size() >= k) return best_k(std::move(entries), knn);
    if (exhausted) {
      QUIVEL_TRY_ASSIGN(std::vector<HeapEntry> exact, execute_heap_scan(ctx, table, knn, position));
      return exact;
    }
    // Full answers and too few passing rows: ask for twice as many.
    fetch = saturating_mul(fetch, 2);
  }
}

}  // namespace quivel_sql::knn
