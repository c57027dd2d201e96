#pragma once

// GROUP BY, grouping sets and plain aggregates: the pull operator of every
// Aggregate node. It blocks: the first pull reads the whole input, groups
// the rows in a hash table on the group-key bytes of their key values,
// feeds each group's accumulators and turns every group into one row;
// later pulls hand those rows out. No output order is promised.
//
// The same operator folds rows into results (Complete), rows into partial
// states (Partial, one chunk of a parallel aggregation) and partial states
// into results (Merge). A partial-state row holds the group's key values
// followed by every aggregate's state values in aggregate order.

#include <absl/container/flat_hash_set.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/evaluator/constant_values.h"
#include "sql/executor/aggregate/accumulator.h"
#include "sql/executor/aggregate/factory.h"
#include "sql/types/executor_error.h"
#include "sql/executor/memory.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::aggregate {

using query::RowIterator;
using query::RowIteratorPtr;
using query::RowResult;
using query::Schema;

// The most groups one aggregation may build.
inline constexpr std::uint64_t kMaxGroups = 1'000'000;

// What one Aggregate node asks, borrowed from the plan, which outlives
// every operator built over it.
struct AggregateNode {
  std::span<const TypedExpr> group_keys;
  std::span<const AggregateExpr> aggregates;
  // Over the output row: the key values, the results, the grouping id.
  const TypedExpr* having = nullptr;
  // One mask per grouping set, in the planner's order: bit K-1-j set means
  // key j is not grouped in that set.
  std::optional<std::span<const std::uint64_t>> grouping_sets;
};

struct AggregateOptions {
  AggregateMode mode = AggregateMode::Complete;
  // Counted only when given; past its limit the build fails, since
  // grouping cannot spill.
  std::optional<MemoryPolicy> memory;
  std::uint64_t group_limit = kMaxGroups;
  // Shared by the chunks of one parallel aggregation, so that the limit
  // counts their groups together; it outlives the operator.
  std::atomic<std::uint64_t>* shared_group_counter = nullptr;
};

// Group numbers by their key bytes. Every group's bytes are copied once
// into blocks that never move, and the table keeps only the group's number
// beside its hash, reading the bytes through the group's view when hashes
// match: making a group allocates nothing of its own, the table grows
// without hashing any key again, and its slots are small enough that a
// million groups' table stays in the processor's cache. A group that runs
// out of memory as it is recorded is not recorded, and the index stays
// whole (core/hash_table.h).
class GroupIndex {
 public:
  GroupIndex();
  GroupIndex(const GroupIndex&) = delete;
  GroupIndex& operator=(const GroupIndex&) = delete;

  static std::uint32_t hash_of(std::string_view bytes);
  // Records `group` as the group of `bytes`, which has none yet; groups
  // are recorded in the order of their numbers.
  void insert(std::string_view bytes, std::uint32_t hash, std::size_t group);
  // The group of `bytes` and false, or else `fresh`, the next group
  // number, recorded as its group and true: one probe of the table either
  // way, where a find and then an insert would probe twice for every new
  // group.
  std::pair<std::size_t, bool> find_or_insert(std::string_view bytes, std::uint32_t hash, std::size_t fresh);
  // Forgets the group of `bytes`, the last one recorded, by find_or_insert
  // for a group that could not be made after all.
  void erase(std::string_view bytes, std::uint32_t hash);
  void clear();

 private:
  struct Slot {
    std::uint32_t group;
    std::uint32_t hash;
  };
  struct Probe {
    std::string_view bytes;
    std::uint32_t hash;
  };
  struct SlotHash {
    using is_transparent = void;
    std::size_t operator()(const Slot& s) const { return s.hash; }
    std::size_t operator()(const Probe& p) const { return p.hash; }
  };
  struct SlotEq {
    using is_transparent = void;
    const BlockVector<std::string_view>* keys;
    bool operator()(const Slot& a, const Slot& b) const { return a.group == b.group; }
    bool operator()(const Slot& a, const Probe& p) const {
      return a.hash == p.hash && (*keys)[a.group] == p.bytes;
    }
    bool operator()(const Probe& p, const Slot& a) const { return (*this)(a, p); }
  };

  std::string_view keep(std::string_view bytes);
  static std::uint32_t group_number(std::size_t group);
  // Before an insert, so that the table never grows in place.
  void make_room();

  // Group g's bytes at g.
  BlockVector<std::string_view> keys_;
  absl::flat_hash_set<Slot, SlotHash, SlotEq> slots_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // the first free byte of the last block
  std::size_t block_free_ = 0;
  // Whether a slot was erased since the table was made or cleared, which
  // may have left a tombstone in it.
  bool erased_ = false;
};

class AggregateIterator final : public RowIterator {
 public:
  AggregateIterator(RowIteratorPtr input, AggregateNode node, Schema output_schema, AggregateOptions options);
  // Over rows the caller keeps, read in place run after run: they outlive
  // the operator and stay as they are.
  AggregateIterator(std::vector<std::span<const Row>> rows, AggregateNode node, Schema output_schema,
                    AggregateOptions options);

  // The first pull builds the groups; a failed build is returned again by
  // every later pull.
  RowResult next_row() override;
  // The rows not yet served, whole, once the groups are built; none when
  // the build failed, which the next pull then returns.
  std::optional<std::vector<Row>> take_rest() override;
  const Schema& schema() const override { return schema_; }

 private:
  // Builds the groups on the first call; a failed build is kept and
  // returned again by every later call.
  ExecutorResult<void> ensure_built();
  ExecutorResult<void> build_hash_table();
  // One input row into its group or groups.
  ExecutorResult<void> add_row(std::span<const SqlValue> values);
  // Where the group of the row's keys (key_refs_) is remembered in
  // small_key_groups_, for keys that have such a place.
  // kNoSlot for a key that has none (a sentinel, not an optional: this
  // runs once a row, and an optional returned through memory stalled it).
  std::size_t small_key_slot();
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  // The number of the group of `key_bytes_`, made when it is new.
  ExecutorResult<std::size_t> find_or_create(std::span<const SqlValue* const> values,
                                             std::optional<std::uint64_t> grouping_id);
  ExecutorResult<std::size_t> create_group(std::string_view key_bytes, std::uint32_t hash,
                                           std::span<const SqlValue* const> values,
                                           std::optional<std::uint64_t> grouping_id, bool count_against_limit);
  // The next group's values and accumulators, without its index entry.
  ExecutorResult<std::size_t> make_group(std::span<const SqlValue* const> values,
                                         std::optional<std::uint64_t> grouping_id, bool count_against_limit);
  ExecutorResult<void> update_group(std::size_t group, std::span<const SqlValue> row);
  ExecutorResult<void> merge_group(std::size_t group, std::span<const SqlValue> row);
  // The groups an empty input still yields.
  ExecutorResult<void> create_empty_input_groups();
  ExecutorResult<void> emit_rows();
  ExecutorResult<void> charge(std::span<const SqlValue> values);
  ExecutorResult<void> charge(std::span<const SqlValue* const> values);
  ExecutorResult<void> charge_bytes(std::uint64_t bytes);

  RowIteratorPtr input_;  // null when the rows are borrowed
  std::vector<std::span<const Row>> borrowed_;
  AggregateNode node_;
  Schema schema_;
  AggregateOptions options_;
  std::optional<MemoryTracker> tracker_;
  std::int64_t statement_timestamp_ = 0;
  // The constant parts of the keys, arguments, FILTERs and sort keys the
  // rows are evaluated under, each evaluated at its first use.
  evaluator::ConstantValues constants_;
  // How each row feeds one aggregate, worked out once for every row.
  struct CallFeed {
    const AggregateExpr* call;
    // The input column of the call's only argument when that is a plain
    // column reference, read in place; kNoColumn otherwise.
    std::size_t arg_column;
    // No argument at all (count(*)).
    bool without_args;
    // Whether each row's first argument counts against the memory limit.
    bool charged_per_row;
  };
  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

  // Per aggregate: the number of values it outputs (its state values
  // outside Complete mode).
  std::vector<std::size_t> state_counts_;
  std::vector<CallFeed> feeds_;
  // The input column of each key that is a plain column reference: read
  // in place, never copied.
  std::vector<std::optional<std::size_t>> key_columns_;

  // Groups by their key bytes, numbered in the order they were made. Group
  // g keeps its K key values at g*K of group_values_, its accumulators at g
  // of every aggregate's column and, with grouping sets, its grouping-set
  // mask at g of grouping_ids_.
  GroupIndex index_;
  std::size_t group_count_ = 0;
  BlockVector<SqlValue> group_values_;
  std::vector<std::unique_ptr<AccumulatorColumn>> columns_;
  std::vector<std::uint64_t> grouping_ids_;
  // The groups of the keys met most, found without encoding the keys: the
  // one group of an aggregate without keys, and under one key the groups
  // of small non-negative INTEGER and BIGINT values, by value. The index
  // stays the record of every group; this only remembers what it
  // answered, kNoGroup where it has not been asked.
  static constexpr std::size_t kSmallKeys = 1024;
  static constexpr std::uint32_t kNoGroup = static_cast<std::uint32_t>(-1);
  std::vector<std::uint32_t> small_key_groups_;  // INTEGER's, BIGINT's, the keyless one
  // Scratch kept across rows.
  std::vector<SqlValue> keys_;  // the keys that had to be evaluated
  std::vector<const SqlValue*> key_refs_;
  std::vector<const SqlValue*> set_key_refs_;
  std::string key_bytes_;
  std::vector<SqlValue> args_;
  std::vector<SqlValue> sort_keys_;

  bool built_ = false;
  std::optional<ExecutorError> failure_;
  std::vector<Row> rows_;
  std::size_t next_ = 0;
};

// Every row of `iterator`, in order, or its first error.
ExecutorResult<std::vector<Row>> collect_iterator_rows(AggregateIterator& iterator);

// The rows of a Complete aggregation without grouping sets and without a
// shared group counter.
ExecutorResult<std::vector<Row>> execute_single_aggregate_rows(RowIteratorPtr input, const TypedExpr* having,
                                                               std::span<const TypedExpr> group_keys,
                                                               std::span<const AggregateExpr> aggregates,
                                                               Schema output_schema, std::optional<MemoryPolicy> memory,
                                                               std::uint64_t group_limit);

// The call's argument values over one row: `arg` when present, then the
// extra arguments, into `out` (cleared first).
ExecutorResult<void> evaluate_aggregate_values(const AggregateExpr& call, std::span<const SqlValue> row,
                                               std::int64_t statement_timestamp, std::vector<SqlValue>& out,
                                               evaluator::ConstantValues* constants = nullptr);
ExecutorResult<std::vector<SqlValue>> evaluate_aggregate_values(const AggregateExpr& call,
                                                                std::span<const SqlValue> row,
                                                                std::int64_t statement_timestamp);

// A FILTER or HAVING value: true keeps, NULL and false drop, and any other
// value is the Boolean type mismatch.
ExecutorResult<bool> predicate_holds(const SqlValue& value);

}  // namespace quivel_sql::aggregate
