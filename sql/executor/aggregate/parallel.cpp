#include "sql/executor/aggregate/parallel.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/executor/aggregate/schema.h"
#include "sql/executor/group_key.h"
#include "sql/executor/query/iterators.h"
#include "sql/executor/query/reused_row_iterator.h"
#include "sql/storage/codec.h"

namespace quivel_sql::aggregate {

namespace {

std::mutex hooks_mu;
ParallelAggregateHooks installed_hooks;

ParallelAggregateHooks current_hooks() {
  std::lock_guard lock(hooks_mu);
  return installed_hooks;
}

std::uint64_t row_bytes(const Row& row) {
  std::uint64_t sum = 0;
  for (const auto& v : row.values) sum = saturating_add(sum, v.estimated_bytes());
  return sum;
}

ExecutorResult<std::vector<Row>> complete_rows(RowIteratorPtr input, const TypedExpr* having,
                                               std::span<const TypedExpr> group_keys,
                                               std::span<const AggregateExpr> aggregates, const Schema& output_schema,
                                               std::optional<MemoryPolicy> memory) {
  return execute_single_aggregate_rows(std::move(input), having, group_keys, aggregates, output_schema,
                                       std::move(memory), kMaxGroups);
}

bool resource_exhausted(const ExecutorError& e) { return e.is<ExecutorError::ResourceExhausted>(); }

// One chunk's outcome: its partial rows, or the error that ended it.
using ChunkResult = std::optional<ExecutorResult<std::vector<Row>>>;

// What every worker reads; only the two counters are written.
struct SharedRun {
  SharedRun(std::span<const TypedExpr> keys, std::span<const AggregateExpr> calls, const Schema& partial,
            std::optional<std::uint64_t> byte_limit, std::int64_t timestamp)
      : group_keys(keys), aggregates(calls), partial_schema(partial), limit(byte_limit), statement_timestamp(timestamp) {}

  std::span<const TypedExpr> group_keys;
  std::span<const AggregateExpr> aggregates;
  const Schema& partial_schema;
  std::optional<std::uint64_t> limit;
  std::int64_t statement_timestamp;
  std::atomic<std::uint64_t> groups{0};
  std::atomic<std::uint64_t> bytes{0};
  ParallelAggregateHooks hooks;
};

AggregateOptions partial_options(SharedRun& run) {
  AggregateOptions options;
  options.mode = AggregateMode::Partial;
  options.group_limit = kMaxGroups;
  options.shared_group_counter = &run.groups;
  return options;
}

// One chunk's partial rows, their bytes counted against the shared limit.
ExecutorResult<std::vector<Row>> partial_rows(SharedRun& run, AggregateIterator& iterator) {
  QUIVEL_TRY_ASSIGN(auto partial, collect_iterator_rows(iterator));
  for (const Row& row : partial) {
    const std::uint64_t bytes = row_bytes(row);
    const std::uint64_t before = run.bytes.fetch_add(bytes, std::memory_order_seq_cst);
    if (!run.limit) continue;
    const std::uint64_t sum = saturating_add(before, bytes);
    if (sum > *run.limit) {
      return std::unexpected(ExecutorError::ResourceExhausted{
          fmt::format("parallel aggregate memory limit exceeded: {} bytes (limit {})", sum, *run.limit)});
    }
  }
  return partial;
}

ExecutorResult<std::vector<Row>> aggregate_chunk(SharedRun& run, std::vector<std::span<const Row>> rows) {
  AggregateIterator iterator(std::move(rows), AggregateNode{run.group_keys, run.aggregates, nullptr, std::nullopt},
                             run.partial_schema, partial_options(run));
  return partial_rows(run, iterator);
}

// Rows `first` .. `first + count - 1` of stored rows read in parts, decoded
// one at a time into one row whose buffers the next reuses: the fold reads
// each where it was decoded.
class EncodedRowsIterator final : public query::ReusedRowIterator {
 public:
  EncodedRowsIterator(std::span<const EncodedRows> parts, std::size_t first, std::size_t count,
                      const Schema& columns)
      : parts_(parts), next_(first), left_(count), columns_(&columns) {
    while (part_ < parts_.size() && next_ >= parts_[part_].size()) next_ -= parts_[part_++].size();
  }

  const Schema& schema() const override { return *columns_; }

 private:
  ExecutorResult<bool> read_into(Row& row) override {
    if (left_ == 0) return false;
    while (next_ == parts_[part_].size()) {
      ++part_;
      next_ = 0;
    }
    auto decoded = RowCodec::decode_into(parts_[part_].row(next_), row.values);
    if (!decoded) return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
    ++next_;
    --left_;
    return true;
  }

  std::span<const EncodedRows> parts_;
  std::size_t part_ = 0;
  std::size_t next_;  // within the part
  std::size_t left_;
  const Schema* columns_;
};

// `work(k)` for k = 0 .. n-1, each on the pool under the statement's
// context at `timestamp`, as quivel_core::run_parts runs them; `stop` is
// called as one throws, so that the others may give up early.
void run_on_threads(std::size_t n, const ParallelAggregateHooks& hooks, std::int64_t timestamp,
                    absl::FunctionRef<void(std::size_t)> work, std::function<void()> stop) {
  quivel_core::PartHooks part_hooks;
  part_hooks.spawning = hooks.spawning;
  part_hooks.enter = [timestamp](absl::FunctionRef<void()> part) {
    const auto entered = evaluator::context::begin_statement_at(timestamp);
    part();
  };
  part_hooks.stop = std::move(stop);
  quivel_core::run_parts(n, work, part_hooks);
}

// The input is read into blocks, so that reading millions of rows never
// moves the rows already read, as one growing vector would each time it
// doubles; a chunk is the runs of the blocks its rows lie in.
using ReadRows = BlockVector<Row>;
using Runs = std::vector<std::span<const Row>>;

// Rows first .. first+count-1 of `runs`, as the parts of the runs they lie
// in.
Runs runs_between(const Runs& runs, std::size_t first, std::size_t count) {
  Runs out;
  for (const std::span<const Row> run : runs) {
    if (count == 0) break;
    if (first >= run.size()) {
      first -= run.size();
      continue;
    }
    const std::size_t n = std::min(count, run.size() - first);
    out.push_back(run.subspan(first, n));
    first = 0;
    count -= n;
  }
  return out;
}

// `chunk(run, first, count)` for each of n contiguous chunks of `total`
// rows, each on a worker of the pool.
template <class Chunk>
std::vector<ChunkResult> run_workers(SharedRun& run, std::size_t total, std::size_t n, Chunk chunk) {
  std::vector<ChunkResult> results(n);
  run_on_threads(
      n, run.hooks, run.statement_timestamp,
      [&](std::size_t k) {
        const std::size_t first = chunk_start(k, n, total);
        const std::size_t count = chunk_start(k + 1, n, total) - first;
        if (run.hooks.worker_started) run.hooks.worker_started(k, first, count);
        results[k] = chunk(run, first, count);
      },
      [&] {
        // Past the limit, every other worker fails at its next new group;
        // their results are not read once one worker threw. Half the
        // range, so that their increments cannot wrap it back below.
        run.groups.store(std::numeric_limits<std::uint64_t>::max() / 2, std::memory_order_seq_cst);
      });
  return results;
}

// The chunks' partial rows, read where the workers left them, in chunk
// order, so that states merge in input order whichever worker finished
// first; the first failed chunk decides.
ExecutorResult<std::vector<Row>> merge_chunks(const std::vector<ChunkResult>& results, const TypedExpr* having,
                                              std::span<const TypedExpr> group_keys,
                                              std::span<const AggregateExpr> aggregates,
                                              const Schema& output_schema) {
  Runs partial;
  for (const auto& result : results) {
    if (!result) {
      return std::unexpected(
          invalid_aggregate_state("parallel aggregate", "partition worker failed to report result: no result sent"));
    }
    if (!*result) return std::unexpected(result->error());
    partial.emplace_back(**result);
  }
  AggregateOptions options;
  options.mode = AggregateMode::Merge;
  options.group_limit = kMaxGroups;
  AggregateIterator merge(std::move(partial), AggregateNode{group_keys, aggregates, having, std::nullopt},
                          output_schema, std::move(options));
  return collect_iterator_rows(merge);
}

// A Complete aggregation on the calling thread over rows read in place.
ExecutorResult<std::vector<Row>> complete_over(Runs rows, const TypedExpr* having,
                                               std::span<const TypedExpr> group_keys,
                                               std::span<const AggregateExpr> aggregates, const Schema& output_schema,
                                               std::optional<MemoryPolicy> memory) {
  AggregateOptions options;
  options.mode = AggregateMode::Complete;
  options.memory = std::move(memory);
  options.group_limit = kMaxGroups;
  AggregateIterator iterator(std::move(rows), AggregateNode{group_keys, aggregates, having, std::nullopt},
                             output_schema, std::move(options));
  return collect_iterator_rows(iterator);
}

// The parallel run over `total` rows in memory, which stay where they are
// until it returns: `chunk(run, first, count)` folds one chunk into
// partial rows on a worker, `serial(memory)` aggregates every row on the
// calling thread. `charged` bytes of the rows count against the memory
// limit already. The serial road also redoes a run that ran out of groups
// or memory; that is needed only under a memory policy or with more rows
// than the group limit.
template <class Chunk, class Serial>
ExecutorResult<std::vector<Row>> aggregate_on_workers(std::size_t total, const TypedExpr* having,
                                                      std::span<const TypedExpr> group_keys,
                                                      std::span<const AggregateExpr> aggregates,
                                                      const Schema& output_schema, std::optional<MemoryPolicy> memory,
                                                      std::uint64_t charged, std::size_t worker_count, Chunk chunk,
                                                      Serial serial) {
  if (worker_count < 2 || total < kParallelAggregateMinRows || !parallel_aggregate_eligible(aggregates, false)) {
    return serial(std::move(memory));
  }
  const bool rerun_possible = memory.has_value() || total > kMaxGroups;
  const std::optional<std::uint64_t> limit = memory ? memory->limit : std::nullopt;
  const Schema partial_schema = build_partial_aggregate_schema(group_keys, aggregates);
  SharedRun run(group_keys, aggregates, partial_schema, limit, evaluator::context::current_statement_timestamp());
  run.bytes.store(limit ? charged : 0);
  run.hooks = current_hooks();
  std::vector<ChunkResult> results = run_workers(run, total, std::min(total, worker_count), chunk);
  auto merged = merge_chunks(results, having, group_keys, aggregates, output_schema);
  results.clear();
  if (merged || !resource_exhausted(merged.error())) return merged;
  if (!rerun_possible) {
    return std::unexpected(ExecutorError::ResourceExhausted{
        fmt::format("parallel aggregate exceeded group limit {}; no fallback rows retained", kMaxGroups)});
  }
  if (run.hooks.rerun) run.hooks.rerun();
  return serial(std::move(memory));
}

ExecutorResult<std::vector<Row>> aggregate_in_memory(const Runs& rows, std::size_t total, const TypedExpr* having,
                                                     std::span<const TypedExpr> group_keys,
                                                     std::span<const AggregateExpr> aggregates,
                                                     const Schema& output_schema, std::optional<MemoryPolicy> memory,
                                                     std::uint64_t charged, std::size_t worker_count) {
  // The workers leave their chunk's rows alone: the rows were allocated on
  // the calling thread, and freeing them from other threads makes every
  // worker queue on the allocator's lock for that thread's memory, which
  // cost more than the aggregation itself.
  return aggregate_on_workers(
      total, having, group_keys, aggregates, output_schema, std::move(memory), charged, worker_count,
      [&](SharedRun& run, std::size_t first, std::size_t count) {
        return aggregate_chunk(run, runs_between(rows, first, count));
      },
      [&](std::optional<MemoryPolicy> policy) {
        return complete_over(rows, having, group_keys, aggregates, output_schema, std::move(policy));
      });
}

// `fold(run, k)` over stretches k = 0 .. count-1 on up to `worker_count`
// workers, each taking the next stretch left, and the stretches' partial
// rows merged in stretch order. Once a stretch failed the run fails: the
// stretches not yet taken are left, and they all lie past it, so the
// merge meets its failure first.
template <class Fold>
ExecutorResult<std::vector<Row>> fold_stretches_in_turn(std::size_t count, const TypedExpr* having,
                                                        std::span<const TypedExpr> group_keys,
                                                        std::span<const AggregateExpr> aggregates,
                                                        const Schema& output_schema, std::size_t worker_count,
                                                        Fold fold) {
  const Schema partial_schema = build_partial_aggregate_schema(group_keys, aggregates);
  SharedRun run(group_keys, aggregates, partial_schema, std::nullopt, evaluator::context::current_statement_timestamp());
  run.hooks = current_hooks();
  std::vector<ChunkResult> results(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  run_on_threads(
      std::min(count, worker_count), run.hooks, run.statement_timestamp,
      [&](std::size_t worker) {
        if (run.hooks.worker_started) run.hooks.worker_started(worker, 0, 0);
        for (std::size_t k = next.fetch_add(1); k < count && !failed.load(); k = next.fetch_add(1)) {
          results[k] = fold(run, k);
          if (!*results[k]) failed.store(true);
        }
      },
      [&] {
        failed.store(true);
        run.groups.store(std::numeric_limits<std::uint64_t>::max() / 2, std::memory_order_seq_cst);
      });
  return merge_chunks(results, having, group_keys, aggregates, output_schema);
}

}  // namespace

std::size_t chunk_start(std::size_t k, std::size_t n, std::size_t total) {
  return static_cast<std::size_t>(static_cast<unsigned __int128>(k) * total / n);
}

void run_chunks_on_threads(std::size_t n, std::size_t total,
                           absl::FunctionRef<void(std::size_t chunk, std::size_t first, std::size_t count)> work) {
  const std::int64_t timestamp = evaluator::context::current_statement_timestamp();
  run_on_threads(n, ParallelAggregateHooks{}, timestamp, [&](std::size_t k) {
    const std::size_t first = chunk_start(k, n, total);
    work(k, first, chunk_start(k + 1, n, total) - first);
  }, nullptr);
}

bool parallel_aggregate_eligible(std::span<const AggregateExpr> aggregates, bool has_grouping_sets) {
  return !has_grouping_sets && std::all_of(aggregates.begin(), aggregates.end(), is_splittable);
}

bool cut_free(std::span<const AggregateExpr> aggregates) {
  return std::all_of(aggregates.begin(), aggregates.end(), [](const AggregateExpr& call) {
    if (std::holds_alternative<aggregate_function::Count>(call.function)) return true;
    const bool whole = call.result_type.is_any_of<ResolvedType::Integer, ResolvedType::BigInt>();
    return whole && (std::holds_alternative<aggregate_function::Sum>(call.function) ||
                     std::holds_alternative<aggregate_function::Min>(call.function) ||
                     std::holds_alternative<aggregate_function::Max>(call.function));
  });
}

void set_parallel_aggregate_hooks(ParallelAggregateHooks hooks) {
  std::lock_guard lock(hooks_mu);
  installed_hooks = std::move(hooks);
}

RowResult ChainRowIterator::next_row() {
  if (next_ < head_.size()) return std::move(head_[next_++]);
  return rest_->next_row();
}

ExecutorResult<std::vector<Row>> execute_parallel_aggregate_rows_with_policy(
    RowIteratorPtr input, const TypedExpr* having, std::span<const TypedExpr> group_keys,
    std::span<const AggregateExpr> aggregates, const Schema& output_schema, std::optional<MemoryPolicy> memory,
    std::size_t worker_count) {
  if (worker_count < 2) {
    return complete_rows(std::move(input), having, group_keys, aggregates, output_schema, std::move(memory));
  }

  // Read the input; under a limit, past half of it the rest streams
  // through the single-threaded aggregation instead. Without one, an input
  // that holds its rows in a list already hands it over whole.
  const std::optional<std::uint64_t> limit = memory ? memory->limit : std::nullopt;
  if (!limit) {
    if (const std::optional<std::vector<Row>> held = input->take_rest()) {
      return aggregate_in_memory(Runs{std::span<const Row>(*held)}, held->size(), having, group_keys, aggregates,
                                 output_schema, std::nullopt, 0, worker_count);
    }
  }
  const Schema input_schema = input->schema();
  const std::uint64_t budget = limit ? std::max<std::uint64_t>(1, *limit / 2) : 0;
  std::uint64_t materialised_bytes = 0;
  ReadRows rows;
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto row, input->next_row());
    if (!row) break;
    if (limit) materialised_bytes = saturating_add(materialised_bytes, row_bytes(*row));
    rows.emplace_back(std::move(*row));
    if (limit && materialised_bytes > budget) {
      auto chained = std::make_unique<ChainRowIterator>(std::move(rows).take_all(), std::move(input), input_schema);
      return complete_rows(std::move(chained), having, group_keys, aggregates, output_schema, std::move(memory));
    }
  }
  const std::vector<std::span<Row>> blocks = rows.spans(0, rows.size());
  return aggregate_in_memory(Runs(blocks.begin(), blocks.end()), rows.size(), having, group_keys, aggregates,
                             output_schema, std::move(memory), materialised_bytes, worker_count);
}

ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_encoded(
    const EncodedRows& rows, const Schema& columns, const TypedExpr* having, std::span<const TypedExpr> group_keys,
    std::span<const AggregateExpr> aggregates, const Schema& output_schema, std::size_t worker_count,
    const TypedExpr* predicate) {
  return execute_parallel_aggregate_over_encoded(std::span<const EncodedRows>(&rows, 1), columns, having, group_keys,
                                                 aggregates, output_schema, worker_count, predicate);
}

ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_encoded(
    std::span<const EncodedRows> parts, const Schema& columns, const TypedExpr* having,
    std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates, const Schema& output_schema,
    std::size_t worker_count, const TypedExpr* predicate) {
  std::size_t total = 0;
  for (const EncodedRows& part : parts) total += part.size();
  // Rows first .. first+count-1, decoded and filtered as the scan and the
  // filter over it give them; each worker's filter evaluates the
  // predicate's constant parts for itself.
  const auto read = [&](std::size_t first, std::size_t count) -> RowIteratorPtr {
    RowIteratorPtr decoded = std::make_unique<EncodedRowsIterator>(parts, first, count, columns);
    if (predicate == nullptr) return decoded;
    return std::make_unique<query::FilterIterator>(*predicate, std::move(decoded));
  };
  // Each worker decodes into buffers of its own thread and frees them
  // there.
  return execute_parallel_aggregate_over_chunks(total, read, having, group_keys, aggregates, output_schema,
                                                worker_count);
}

ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_chunks(
    std::size_t total, absl::FunctionRef<RowIteratorPtr(std::size_t first, std::size_t count)> read,
    const TypedExpr* having, std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates,
    const Schema& output_schema, std::size_t worker_count) {
  return aggregate_on_workers(
      total, having, group_keys, aggregates, output_schema, std::nullopt, 0, worker_count,
      [&](SharedRun& run, std::size_t first, std::size_t count) -> ExecutorResult<std::vector<Row>> {
        AggregateIterator iterator(read(first, count),
                                   AggregateNode{run.group_keys, run.aggregates, nullptr, std::nullopt},
                                   run.partial_schema, partial_options(run));
        return partial_rows(run, iterator);
      },
      [&](std::optional<MemoryPolicy> policy) {
        return complete_rows(read(0, total), having, group_keys, aggregates, output_schema, std::move(policy));
      });
}

ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_folds(
    std::size_t total, absl::FunctionRef<ExecutorResult<std::vector<Row>>(std::size_t first, std::size_t count)> fold,
    const TypedExpr* having, std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates,
    const Schema& output_schema, std::size_t worker_count) {
  const std::size_t n = parallel_aggregate_eligible(aggregates, false) ? chunk_count(total, worker_count) : 1;
  const Schema partial_schema = build_partial_aggregate_schema(group_keys, aggregates);
  SharedRun run(group_keys, aggregates, partial_schema, std::nullopt, evaluator::context::current_statement_timestamp());
  run.hooks = current_hooks();
  std::vector<ChunkResult> results;
  if (n > 1) {
    results = run_workers(run, total, n,
                          [&](SharedRun&, std::size_t first, std::size_t count) { return fold(first, count); });
  } else {
    results.emplace_back(fold(0, total));
  }
  return merge_chunks(results, having, group_keys, aggregates, output_schema);
}

ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_stretches(
    std::size_t count, absl::FunctionRef<RowIteratorPtr(std::size_t k)> read, const TypedExpr* having,
    std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates, const Schema& output_schema,
    std::size_t worker_count) {
  return fold_stretches_in_turn(
      count, having, group_keys, aggregates, output_schema, worker_count,
      [&](SharedRun& run, std::size_t k) -> ExecutorResult<std::vector<Row>> {
        AggregateIterator iterator(read(k), AggregateNode{run.group_keys, run.aggregates, nullptr, std::nullopt},
                                   run.partial_schema, partial_options(run));
        return partial_rows(run, iterator);
      });
}

ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_stretch_folds(
    std::size_t count, absl::FunctionRef<ExecutorResult<std::vector<Row>>(std::size_t k)> fold,
    const TypedExpr* having, std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates,
    const Schema& output_schema, std::size_t worker_count) {
  return fold_stretches_in_turn(count, having, group_keys, aggregates, output_schema, worker_count,
                                [&](SharedRun&, std::size_t k) { return fold(k); });
}

ExecutorResult<std::vector<Row>> execute_parallel_aggregate_over_rows(
    std::span<const Row> rows, const TypedExpr* having, std::span<const TypedExpr> group_keys,
    std::span<const AggregateExpr> aggregates, const Schema& output_schema, std::optional<MemoryPolicy> memory,
    std::size_t worker_count) {
  return aggregate_in_memory(Runs{rows}, rows.size(), having, group_keys, aggregates, output_schema,
                             std::move(memory), 0, worker_count);
}

}  // namespace quivel_sql::aggregate
