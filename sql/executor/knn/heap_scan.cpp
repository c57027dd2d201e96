#include "sql/executor/knn/heap_scan.h"

#include <algorithm>
#include <utility>

#include "core/try.h"
#include "sql/executor/knn/columnar_rows.h"
#include "sql/executor/knn/score.h"
#include "sql/executor/query/rows.h"
#include "sql/executor/query/scan.h"
#include "sql/executor/query/subquery.h"

namespace quivel_sql::knn {

namespace {

// Entries are reserved up to this many ahead: k may be far beyond the
// table's size.
constexpr std::size_t kReserveLimit = 1024;

// Rank order with ties broken by row id, the earlier row first: the rows
// arrive in row-id order, so the heap keeps and returns the same rows, in
// the same order, as a stable sort of the whole table would.
class RankThenRowId {
 public:
  explicit RankThenRowId(bool descending) : order_(descending) {}

  bool operator()(const HeapEntry& a, const HeapEntry& b) const {
    if (order_.before(a.score, b.score)) return true;
    if (order_.before(b.score, a.score)) return false;
    return a.row_id < b.row_id;
  }
  const EntryOrder& by_score() const { return order_; }

 private:
  EntryOrder order_;
};

// The k best entries so far, kept as a heap whose top is the one ranked
// last, so that a better row replaces it.
class BoundedHeap {
 public:
  BoundedHeap(std::uint64_t k, bool descending) : k_(k), order_(descending) {
    entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(k, kReserveLimit)));
  }

  // Whether a later row of this score would be kept: its row id is above
  // every kept one, so a tie with the last kept row loses.
  bool admits(double score) const {
    if (entries_.size() < k_) return true;
    return !entries_.empty() && order_.by_score().before(score, entries_.front().score);
  }

  // Only for a score that admits() allows.
  void push(HeapEntry entry) {
    if (entries_.size() >= k_) {
      std::pop_heap(entries_.begin(), entries_.end(), order_);
      entries_.back() = std::move(entry);
    } else {
      entries_.push_back(std::move(entry));
    }
    std::push_heap(entries_.begin(), entries_.end(), order_);
  }

  // In rank order.
  std::vector<HeapEntry> take() && {
    std::sort_heap(entries_.begin(), entries_.end(), order_);
    return std::move(entries_);
  }

 private:
  std::uint64_t k_;
  RankThenRowId order_;
  std::vector<HeapEntry> entries_;
};

}  // namespace

ExecutorResult<bool> evaluate_filter(const query::ExecutionContext& ctx, const TypedExpr& filter,
                                     std::span<const SqlValue> values) {
  QUIVEL_TRY_ASSIGN(const SqlValue v, query::evaluate_expr_with_subqueries(ctx, filter, values));
  const auto* b = v.get_if<SqlValue::Boolean>();
  return b != nullptr && b->value;
}

ExecutorResult<std::vector<HeapEntry>> execute_heap_scan(const query::ExecutionContext& ctx,
                                                         const catalog::TableMetadata& table,
                                                         const KnnContext& knn, std::size_t position) {
  const bool subquery = knn.filter && query::contains_subquery(*knn.filter);
  const bool columnar = table.storage_options.storage_type == catalog::StorageType::Columnar;
  query::RowIteratorPtr rows;
  if (columnar) {
    // Read whole; the scan filters the rows itself, unless the filter holds
    // a subquery, which needs the statement's context.
    QUIVEL_TRY_ASSIGN(auto all, columnar_heap_rows(ctx, table, knn, position));
    rows = query::VecIterator::borrowing(table.columns, std::move(all));
  } else {
    QUIVEL_TRY_ASSIGN(rows, query::open_table_scan(ctx.txn, table));
    // A subquery in the filter runs queries of its own in the transaction:
    // the table is read whole before the first of them, as the pipeline's
    // filter does.
    if (subquery) {
      QUIVEL_TRY_ASSIGN(auto all, query::drain_rows(std::move(rows)));
      rows = std::make_unique<query::VecIterator>(table.columns, std::move(all));
    }
  }
  const bool filter_here = knn.filter && (!columnar || subquery);
  BoundedHeap heap(knn.pattern.k, knn.pattern.descending);
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto row, rows->next_row());
    if (!row) break;
    if (filter_here) {
      QUIVEL_TRY_ASSIGN(const bool keep, evaluate_filter(ctx, *knn.filter, row->values));
      if (!keep) continue;
    }
    QUIVEL_TRY_ASSIGN(const double score, score_row(row->values, position, knn.pattern));
    if (heap.admits(score)) heap.push(HeapEntry{std::move(row->values), row->row_id, score});
  }
  return std::move(heap).take();
}

}  // namespace quivel_sql::knn
