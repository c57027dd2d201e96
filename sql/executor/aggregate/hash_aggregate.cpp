/*
 * Folds input rows into numbered groups and turns each group into one output row. The first pull
 * goes through ensure_built to build_hash_table, which sends each row to add_row; that finds or
 * makes the row's group and passes its number to update_group or merge_group, and emit_rows
 * finally fills rows_. The group number ties everything together: it indexes the key bytes, the
 * stored key values, the accumulator columns and the grouping-set masks, so all of them must grow
 * in step. GroupIndex maps key bytes to that number, and add_row hands it the bytes through the
 * scratch buffer key_bytes_.
 */
#include "sql/executor/aggregate/hash_aggregate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "core/hash_table.h"
#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/group_key.h"

namespace quivel_sql::aggregate {

namespace {

namespace af = aggregate_function;

// The kinds that keep every input, whose growth is charged row by row.
bool charged_per_row(const AggregateFunction& f) {
  // A kind that is not listed here is charged only the flat kAccumulatorBytes per group, in
  // make_group.
  return std::holds_alternative<af::GroupConcat>(f) || std::holds_alternative<af::StringAgg>(f) ||
         std::holds_alternative<af::JsonGroupArray>(f) || std::holds_alternative<af::JsonGroupObject>(f) ||
         std::holds_alternative<af::JsonbAgg>(f) || std::holds_alternative<af::JsonbObjectAgg>(f) ||
         std::holds_alternative<af::PercentileDisc>(f) || std::holds_alternative<af::PercentileCont>(f) ||
         std::holds_alternative<af::QuantileCont>(f) || std::holds_alternative<af::Median>(f) ||
         std::holds_alternative<af::Mode>(f);
}

// A grouping set's index in front of its key bytes, so that equal key
// values of different sets stay different groups.
void append_set_index(std::size_t index, std::string& out) {
  // The index takes a fixed four bytes, lowest first, so the key bytes start at the same offset in
  // every set: index 1 becomes 01 00 00 00 and index 258 becomes 02 01 00 00.
  const auto n = static_cast<std::uint32_t>(index);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

// Every grouping set's rows are told apart by the set's mask; key j is
// left out of a set when bit K-1-j is set.
bool key_left_out(std::uint64_t mask, std::size_t key, std::size_t key_count) {
  // With three keys and mask 0b001, key 2 maps to bit 0 and is left out, while key 0 maps to bit 2
  // and stays. The test against 64 keeps the shift defined when there are more than 64 keys; the
  // keys in front of the last 64 then count as grouped.
  const std::size_t bit = key_count - 1 - key;
  return bit < 64 && ((mask >> bit) & 1U) != 0;
}

// True without any keys too, so a grouping set over no keys still gets its row from
// create_empty_input_groups.
bool all_keys_left_out(std::uint64_t mask, std::size_t key_count) {
  for (std::size_t j = 0; j < key_count; ++j) {
    if (!key_left_out(mask, j, key_count)) return false;
  }
  return true;
}

ExecutorError too_many_groups(std::uint64_t limit) {
  return ExecutorError::ResourceExhausted{fmt::format("GROUP BY result exceeds memory limit (max groups: {})", limit)};
}

// Per aggregate, the bytes of a fresh group's accumulators.
constexpr std::uint64_t kAccumulatorBytes = 32;

// What a key left out of a grouping set reads.
const SqlValue kNull;

// The column a plain reference reads: such keys and arguments are read in
// place instead of being evaluated into a copy.
std::optional<std::size_t> column_of(const TypedExpr& expr) {
  // Only a bare reference qualifies; a column inside a larger expression gives nullopt and goes
  // through the evaluator.
  if (const auto* ref = std::get_if<typed_expr::ColumnRef>(&expr.kind)) return ref->column_index;
  return std::nullopt;
}

// The sum saturates, so very large values cannot wrap it round to a small charge that would pass
// the memory limit.
std::uint64_t values_bytes(std::span<const SqlValue* const> values) {
  std::uint64_t sum = 0;
  for (const SqlValue* v : values) sum = saturating_add(sum, v->estimated_bytes());
  return sum;
}

// Key bytes are kept in blocks of this size; a longer key has a block of
// its own.
constexpr std::size_t kKeyBlockBytes = 64 * 1024;

// Differs between processes, as abseil's own hash does: without it a user
// who knows the mix could write keys that all land in one slot, each new
// group then probing past all before it.
const std::uint64_t kShortKeySeed = absl::Hash<std::uint64_t>{}(0x9e3779b97f4a7c15ULL);

}  // namespace

// The equality functor holds the address of this object's own keys_, which is why the index cannot
// be copied: a copy's table would compare against the keys of the other object.
GroupIndex::GroupIndex() : slots_(0, SlotHash{}, SlotEq{&keys_}) {}

// Most keys are one or two whole numbers of 5 or 9 bytes: up to 16 bytes
// are read as two overlapping words and mixed by one wide multiply, about a
// sixth of the general hash's work. The table takes its probe position
// and its in-group tag from different bits, so every bit must be mixed.
std::uint32_t GroupIndex::hash_of(std::string_view bytes) {
  // Equal bytes must give equal hashes, but different bytes may share one: SlotEq compares the
  // bytes after the hashes match, so a collision costs time and not correctness.
  const std::size_t n = bytes.size();
  if (n > 16) return static_cast<std::uint32_t>(absl::Hash<std::string_view>{}(bytes));
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // Two reads cover every byte because they may overlap: a 9-byte key is read as bytes 0-7 and
  // 1-8, a 5-byte key further down as bytes 0-3 and 1-4. An 8-byte key gives the same word twice.
  if (n >= 8) {
    std::memcpy(&a, bytes.data(), 8);
    std::memcpy(&b, bytes.data() + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, bytes.data(), 4);
    std::memcpy(&hi, bytes.data() + n - 4, 4);
    a = lo;
    b = hi;
  } else if (n > 0) {
    // One to three bytes are covered by the first, middle and last: a 2-byte key reads bytes 0, 1
    // and 1. The one-byte key x and the two-byte key xx therefore give the same word, and the
    // length added to the second factor below tells them apart.
    a = static_cast<unsigned char>(bytes[0]) | (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[n / 2])) << 8) |
        (static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[n - 1])) << 16);
  }
  const unsigned __int128 m = static_cast<unsigned __int128>(a ^ kShortKeySeed) *
                              (b ^ (0xbf58476d1ce4e5b9ULL + n));
  // Low bits of a product depend only on low bits of its factors, so the high half is folded in,
  // and then the upper 32 bits into the lower, before the result is cut to 32 bits.
  const std::uint64_t h = static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Slots store the number in 32 bits; stopping here keeps a larger one from being cut down to the
// number of another group.
std::uint32_t GroupIndex::group_number(std::size_t group) {
  if (group > std::numeric_limits<std::uint32_t>::max()) quivel_core::internal_fault("group number past u32");
  return static_cast<std::uint32_t>(group);
}

// Both insertion paths call this before they touch the table. Which helper runs depends on
// erased_, since an erased slot may still take up room in the table although it no longer counts
// as an entry.
void GroupIndex::make_room() {
  if (erased_) {
    quivel_core::make_room_for_insert_after_erasures(slots_);
  } else {
    quivel_core::make_room_for_insert(slots_);
  }
}

// What may run out of memory comes before the slot is taken.
void GroupIndex::insert(std::string_view bytes, std::uint32_t hash, std::size_t group) {
  // Group g's bytes are looked up at keys_[g], so the next number must equal the current length; a
  // gap or a repeat would pair a slot with the wrong bytes.
  if (group != keys_.size()) quivel_core::internal_fault("group recorded out of order");
  const Slot slot{group_number(group), hash};
  make_room();
  // The stored view points into a block owned by the index, not at the caller's bytes, which
  // usually sit in a buffer overwritten for the next row.
  keys_.emplace_back(keep(bytes));
  slots_.insert(slot);
}

// With three groups recorded, fresh must be 3. Known bytes return their group and false and leave
// 3 unused; new bytes take slot 3, have their copy stored at keys_[3], and return 3 and true.
std::pair<std::size_t, bool> GroupIndex::find_or_insert(std::string_view bytes, std::uint32_t hash,
                                                        std::size_t fresh) {
  if (fresh != keys_.size()) quivel_core::internal_fault("group recorded out of order");
  const Slot slot{group_number(fresh), hash};
  make_room();
  bool inserted = false;
  // The callback runs only when no slot matches, so the inserted flag is what tells a new group
  // from a found one.
  const auto it = slots_.lazy_emplace(Probe{bytes, hash}, [&](const auto& construct) {
    inserted = true;
    construct(slot);
  });
  if (inserted) {
    // The new slot's group has no bytes yet, which nothing reads before
    // they are kept; bytes that find no memory take the slot away again.
    try {
      keys_.emplace_back(keep(bytes));
    } catch (...) {
      // Erasing by iterator compares no keys, which matters because this slot's group has no entry
      // in keys_ yet.
      slots_.erase(it);
      erased_ = true;
      throw;
    }
  }
  return {it->group, inserted};
}

void GroupIndex::erase(std::string_view bytes, std::uint32_t hash) {
  // The slot goes first, since finding it compares bytes through keys_. Popping the last entry is
  // right only for the group recorded last; for an earlier one, the remaining slots would no
  // longer match their positions. The copied bytes stay in their block until clear.
  if (slots_.erase(Probe{bytes, hash}) == 1) {
    keys_.pop_back();
    erased_ = true;
  }
}

std::string_view GroupIndex::keep(std::string_view bytes) {
  // Empty bytes, the key of an aggregate without keys, need no storage, and returning here keeps
  // memcpy away from a possibly null pointer.
  if (bytes.empty()) return {};
  // What is left of the old block is given up. With 6 bytes free, a 9-byte key opens a new
  // 65536-byte block and leaves 65527 free; a 100000-byte key gets a block of exactly that size
  // and leaves 0. Earlier blocks stay where they are, so views into them remain valid.
  if (bytes.size() > block_free_) {
    const std::size_t size = std::max(bytes.size(), kKeyBlockBytes);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = blocks_.back().get();
    block_free_ = size;
  }
  char* to = next_;
  std::memcpy(to, bytes.data(), bytes.size());
  next_ += bytes.size();
  block_free_ -= bytes.size();
  return {to, bytes.size()};
}

void GroupIndex::clear() {
  // A new table replaces the old one so that its storage is released as well, and it needs the
  // pointer to keys_ again. The table goes before the views it reads, and the views before the
  // blocks they point into.
  slots_ = absl::flat_hash_set<Slot, SlotHash, SlotEq>(0, SlotHash{}, SlotEq{&keys_});
  erased_ = false;
  keys_.clear();
  blocks_.clear();
  next_ = nullptr;
  block_free_ = 0;
}

ExecutorResult<bool> predicate_holds(const SqlValue& value) {
  if (value.is_null()) return false;
  if (const auto* b = value.get_if<SqlValue::Boolean>()) return b->value;
  return std::unexpected(type_mismatch("Boolean", value.type_name()));
}

// Argument order is part of the contract: the main argument comes first, and update_group charges
// only the first value. On an error, out keeps whatever was evaluated before it, so callers must
// not read it then.
ExecutorResult<void> evaluate_aggregate_values(const AggregateExpr& call, std::span<const SqlValue> row,
                                               std::int64_t statement_timestamp, std::vector<SqlValue>& out,
                                               evaluator::ConstantValues* constants) {
  out.clear();
  const evaluator::EvalContext ctx{row, statement_timestamp, constants};
  if (call.arg) {
    QUIVEL_TRY_ASSIGN(auto v, evaluator::evaluate(*call.arg, ctx));
    out.push_back(std::move(v));
  }
  for (const auto& extra : call.extra_args) {
    QUIVEL_TRY_ASSIGN(auto v, evaluator::evaluate(extra, ctx));
    out.push_back(std::move(v));
  }
  return {};
}

ExecutorResult<std::vector<SqlValue>> evaluate_aggregate_values(const AggregateExpr& call,
                                                                std::span<const SqlValue> row,
                                                                std::int64_t statement_timestamp) {
  std::vector<SqlValue> out;
  QUIVEL_TRY(evaluate_aggregate_values(call, row, statement_timestamp, out));
  return out;
}

AggregateIterator::AggregateIterator(std::vector<std::span<const Row>> rows, AggregateNode node,
                                     Schema output_schema, AggregateOptions options)
    : AggregateIterator(RowIteratorPtr(), node, std::move(output_schema), std::move(options)) {
  // The delegated constructor got a null input, and build_hash_table takes that null as the sign
  // to read borrowed_ instead.
  borrowed_ = std::move(rows);
}

AggregateIterator::AggregateIterator(RowIteratorPtr input, AggregateNode node, Schema output_schema,
                                     AggregateOptions options)
    : input_(std::move(input)), node_(node), schema_(std::move(output_schema)), options_(std::move(options)) {
  // These are sized once, and key_refs_ may point into keys_, so keys_ must not be resized while a
  // row is being processed.
  keys_.resize(node_.group_keys.size());
  key_refs_.resize(node_.group_keys.size());
  set_key_refs_.resize(node_.group_keys.size());
  for (const auto& key : node_.group_keys) key_columns_.push_back(column_of(key));
  if (options_.memory) tracker_.emplace(*options_.memory);
  state_counts_.reserve(node_.aggregates.size());
  feeds_.reserve(node_.aggregates.size());
  for (const auto& call : node_.aggregates) {
    // In Merge mode this is how many values merge_group takes from each input row for the
    // aggregate; emit_rows then writes a single result for it, and the count only affects how much
    // it reserves.
    state_counts_.push_back(options_.mode == AggregateMode::Complete ? 1 : aggregate_state_types(call).size());
    const std::optional<std::size_t> arg = call.arg && call.extra_args.empty() ? column_of(*call.arg) : std::nullopt;
    // The absent column is the largest size_t, so the one comparison with the row's size in
    // update_group rejects it along with any column past the row's end.
    feeds_.push_back(CallFeed{&call, arg.value_or(kNoColumn), !call.arg && call.extra_args.empty(),
                              tracker_.has_value() && charged_per_row(call.function)});
  }
  columns_ = create_accumulator_columns(node_.aggregates, options_.mode);
  // Merging reads key values and states straight from the row and evaluates no key, argument,
  // FILTER or sort key, so there are no constants to collect.
  if (options_.mode == AggregateMode::Merge) return;
  for (const auto& key : node_.group_keys) constants_.add(key);
  for (const auto& call : node_.aggregates) {
    if (call.arg) constants_.add(*call.arg);
    for (const auto& extra : call.extra_args) constants_.add(extra);
    if (call.filter) constants_.add(*call.filter);
    for (const auto& key : call.order_by) constants_.add(key.expr);
  }
}

ExecutorResult<void> AggregateIterator::ensure_built() {
  // The failure is checked first because a failed build leaves built_ false and has used up some
  // of its input; running it again would fold the remaining rows into half-filled groups.
  if (failure_) return std::unexpected(*failure_);
  if (built_) return {};
  auto built = build_hash_table();
  if (!built) {
    failure_ = built.error();
    return built;
  }
  built_ = true;
  return {};
}

RowResult AggregateIterator::next_row() {
  QUIVEL_TRY(ensure_built());
  if (next_ == rows_.size()) return std::nullopt;
  // Each row is moved out once, and next_ also tells take_rest which rows are already gone.
  return std::move(rows_[next_++]);
}

std::optional<std::vector<Row>> AggregateIterator::take_rest() {
  // The error is dropped here but stays in failure_, so a caller that gets nullopt must call
  // next_row to learn it, as collect_iterator_rows does.
  if (!ensure_built()) return std::nullopt;
  return query::take_rows_from(rows_, next_);
}

// Without a memory policy there is no tracker and charging does nothing. Nothing in this class
// gives bytes back, so the output rows are charged on top of the groups they came from.
ExecutorResult<void> AggregateIterator::charge_bytes(std::uint64_t bytes) {
  if (!tracker_) return {};
  auto added = tracker_->add_bytes(bytes);
  if (!added) return std::unexpected(map_core_memory_error(std::move(added).error()));
  return {};
}

ExecutorResult<void> AggregateIterator::charge(std::span<const SqlValue> values) {
  if (!tracker_) return {};
  auto added = add_values(*tracker_, values);
  if (!added) return std::unexpected(map_core_memory_error(std::move(added).error()));
  return {};
}

ExecutorResult<void> AggregateIterator::charge(std::span<const SqlValue* const> values) {
  if (!tracker_) return {};
  return charge_bytes(values_bytes(values));
}

ExecutorResult<void> AggregateIterator::build_hash_table() {
  // Read once per build, so every row, and HAVING later on, sees the same statement time.
  statement_timestamp_ = evaluator::context::current_statement_timestamp();
  if (input_) {
    // Every row is folded where the input holds it and then refused, so
    // that a source reading into reused buffers lends them to the next row
    // and no row is moved out. A row handed back anyway was folded already.
    const auto fold = [this](const Row& row) -> ExecutorResult<bool> {
      QUIVEL_TRY(add_row(row.values));
      return false;
    };
    for (;;) {
      QUIVEL_TRY_ASSIGN(auto row, input_->next_row_if(fold));
      if (!row) break;
    }
  } else {
    for (const std::span<const Row> run : borrowed_) {
      for (const Row& row : run) QUIVEL_TRY(add_row(row.values));
    }
  }
  // Groups are made as rows arrive, so a count of zero is how an empty input is recognised. This
  // must come before emit_rows, which only turns existing groups into rows.
  if (group_count_ == 0) QUIVEL_TRY(create_empty_input_groups());
  return emit_rows();
}

// Resolves the row's keys to pointers, then finds its group or groups. The pointers lead into the
// row itself or into keys_, so they hold only for this call; make_group copies the values that
// have to last.
ExecutorResult<void> AggregateIterator::add_row(std::span<const SqlValue> values) {
  const std::size_t key_count = node_.group_keys.size();
  const bool merging = options_.mode == AggregateMode::Merge;
  if (merging) {
    if (values.size() < key_count) {
      return std::unexpected(invalid_aggregate_state("aggregate", "partial state row is missing group key values"));
    }
    for (std::size_t j = 0; j < key_count; ++j) key_refs_[j] = &values[j];
  } else {
    const evaluator::EvalContext ctx{values, statement_timestamp_, &constants_};
    for (std::size_t j = 0; j < key_count; ++j) {
      // A reference past the end of the row is not read in place but left to the evaluator.
      if (key_columns_[j] && *key_columns_[j] < values.size()) {
        key_refs_[j] = &values[*key_columns_[j]];
        continue;
      }
      QUIVEL_TRY_ASSIGN(keys_[j], evaluator::evaluate(node_.group_keys[j], ctx));
      key_refs_[j] = &keys_[j];
    }
  }

  if (!node_.grouping_sets) {
    // Keys with a slot skip encoding and hashing once their group is known. The first such key
    // still takes the full path below, which keeps the index the authority on which group it
    // belongs to.
    const std::size_t slot = small_key_slot();
    if (slot != kNoSlot && small_key_groups_[slot] != kNoGroup) {
      const std::size_t group = small_key_groups_[slot];
      return merging ? merge_group(group, values) : update_group(group, values);
    }
    key_bytes_.clear();
    for (const SqlValue* v : key_refs_) QUIVEL_TRY(encode_group_value(*v, key_bytes_));
    QUIVEL_TRY_ASSIGN(const std::size_t group, find_or_create(key_refs_, std::nullopt));
    // The bound keeps a group number equal to the kNoGroup marker out of the cache, where it would
    // read as not yet asked.
    if (slot != kNoSlot && group < kNoGroup) small_key_groups_[slot] = static_cast<std::uint32_t>(group);
    return merging ? merge_group(group, values) : update_group(group, values);
  }
  // One entry per grouping set: the row feeds one group of each.
  const auto& sets = *node_.grouping_sets;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    // With keys a and b and masks 0b00, 0b01 and 0b11, one row feeds the groups (a, b), (a, NULL)
    // and (NULL, NULL), each under the index of its own set.
    for (std::size_t j = 0; j < key_count; ++j) {
      set_key_refs_[j] = key_left_out(sets[i], j, key_count) ? &kNull : key_refs_[j];
    }
    key_bytes_.clear();
    append_set_index(i, key_bytes_);
    for (const SqlValue* v : set_key_refs_) QUIVEL_TRY(encode_group_value(*v, key_bytes_));
    QUIVEL_TRY_ASSIGN(const std::size_t group, find_or_create(set_key_refs_, sets[i]));
    QUIVEL_TRY(merging ? merge_group(group, values) : update_group(group, values));
  }
  return {};
}

// INTEGER 7 gets slot 7, BIGINT 7 gets 1024 + 7 = 1031, and the keyless group gets 2048, hence the
// 2049 entries. Negative values, values from 1024 up, other types and multiple keys get kNoSlot.
// The array is allocated only when a key first qualifies.
std::size_t AggregateIterator::small_key_slot() {
  std::size_t slot = kNoSlot;
  if (key_refs_.empty()) {
    slot = 2 * kSmallKeys;
  } else if (key_refs_.size() == 1) {
    const SqlValue& v = *key_refs_.front();
    const auto small = [](std::int64_t n) { return n >= 0 && n < static_cast<std::int64_t>(kSmallKeys); };
    if (const auto* i = v.get_if<SqlValue::Integer>(); i != nullptr && small(i->value)) {
      slot = static_cast<std::size_t>(i->value);
    } else if (const auto* b = v.get_if<SqlValue::BigInt>(); b != nullptr && small(b->value)) {
      slot = kSmallKeys + static_cast<std::size_t>(b->value);
    }
  }
  if (slot != kNoSlot && small_key_groups_.empty()) small_key_groups_.assign(2 * kSmallKeys + 1, kNoGroup);
  return slot;
}

ExecutorResult<std::size_t> AggregateIterator::find_or_create(std::span<const SqlValue* const> values,
                                                              std::optional<std::uint64_t> grouping_id) {
  const std::uint32_t hash = GroupIndex::hash_of(key_bytes_);
  // group_count_ serves as the next number, which holds only while the index and the groups grow
  // together. The index entry is made first here, so when make_group reports an error it must be
  // taken back, or the bytes would lead to a group without accumulators.
  const auto [group, fresh] = index_.find_or_insert(key_bytes_, hash, group_count_);
  if (!fresh) return group;
  auto made = make_group(values, grouping_id, true);
  if (!made) index_.erase(key_bytes_, hash);
  return made;
}

ExecutorResult<std::size_t> AggregateIterator::create_group(std::string_view key_bytes, std::uint32_t hash,
                                                            std::span<const SqlValue* const> values,
                                                            std::optional<std::uint64_t> grouping_id,
                                                            bool count_against_limit) {
  // Here the group is made before its index entry, the reverse of find_or_create; this suits
  // create_empty_input_groups, which knows that no entry for these bytes exists.
  QUIVEL_TRY_ASSIGN(const std::size_t group, make_group(values, grouping_id, count_against_limit));
  index_.insert(key_bytes, hash, group);
  return group;
}

// Limit and memory checks come before anything is appended, so a refused group leaves the values,
// columns and masks at equal lengths.
ExecutorResult<std::size_t> AggregateIterator::make_group(std::span<const SqlValue* const> values,
                                                          std::optional<std::uint64_t> grouping_id,
                                                          bool count_against_limit) {
  if (count_against_limit) {
    // The shared count keeps its increment even when the check fails.
    const std::uint64_t n = options_.shared_group_counter != nullptr
                                ? options_.shared_group_counter->fetch_add(1, std::memory_order_seq_cst) + 1
                                : static_cast<std::uint64_t>(group_count_) + 1;
    if (n > options_.group_limit) return std::unexpected(too_many_groups(options_.group_limit));
    if (tracker_) QUIVEL_TRY(charge(values));
  }
  // Applies also to groups exempt from the limit: with three aggregates, each group adds 96 bytes.
  if (tracker_) QUIVEL_TRY(charge_bytes(kAccumulatorBytes * node_.aggregates.size()));
  for (const SqlValue* v : values) group_values_.emplace_back(*v);
  for (const auto& column : columns_) column->add_group();
  if (grouping_id) grouping_ids_.push_back(*grouping_id);
  // The old count becomes the new group's number, so it must rise only after every per-group store
  // has its entry.
  return group_count_++;
}

ExecutorResult<void> AggregateIterator::update_group(std::size_t group, std::span<const SqlValue> row) {
  const evaluator::EvalContext ctx{row, statement_timestamp_, &constants_};
  for (std::size_t j = 0; j < feeds_.size(); ++j) {
    const CallFeed& feed = feeds_[j];
    const AggregateExpr& call = *feed.call;
    // The filter runs before the arguments, so a dropped row neither evaluates them, with whatever
    // errors they might raise, nor charges memory.
    if (call.filter) {
      QUIVEL_TRY_ASSIGN(const SqlValue keep, evaluator::evaluate(*call.filter, ctx));
      QUIVEL_TRY_ASSIGN(const bool holds, predicate_holds(keep));
      if (!holds) continue;
    }
    // Stays empty for a call without arguments. Otherwise it views either the row or args_, which
    // the next call needing evaluation overwrites.
    std::span<const SqlValue> args;
    if (feed.arg_column < row.size()) {
      args = row.subspan(feed.arg_column, 1);
    } else if (!feed.without_args) {
      QUIVEL_TRY(evaluate_aggregate_values(call, row, statement_timestamp_, args_, &constants_));
      args = args_;
    }
    if (feed.charged_per_row && !args.empty()) QUIVEL_TRY(charge(args.first(1)));
    AccumulatorColumn& column = *columns_[j];
    if (call.order_by.empty()) {
      QUIVEL_TRY(column.update_values(group, args));
      continue;
    }
    sort_keys_.clear();
    for (const auto& key : call.order_by) {
      QUIVEL_TRY_ASSIGN(auto v, evaluator::evaluate(key.expr, ctx));
      sort_keys_.push_back(std::move(v));
    }
    QUIVEL_TRY(column.update_ordered_values(group, args, sort_keys_));
  }
  return {};
}

// With two keys and state counts 1 and 2, a row must hold five values, and offset goes 2, 3, 5.
// Four values fail at the second aggregate, and six fail as one trailing value. The subtraction
// cannot wrap: add_row has checked the keys, and each step advances only by what is there.
ExecutorResult<void> AggregateIterator::merge_group(std::size_t group, std::span<const SqlValue> row) {
  std::size_t offset = node_.group_keys.size();
  for (std::size_t j = 0; j < node_.aggregates.size(); ++j) {
    const std::size_t n = state_counts_[j];
    if (row.size() - offset < n) {
      return std::unexpected(
          invalid_aggregate_state("aggregate", fmt::format("partial state row is missing state values for aggregate {}", j)));
    }
    QUIVEL_TRY(columns_[j]->merge(group, row.subspan(offset, n)));
    offset += n;
  }
  if (offset < row.size()) {
    return std::unexpected(invalid_aggregate_state(
        "aggregate", fmt::format("partial state row has {} trailing value(s)", row.size() - offset)));
  }
  return {};
}

// Over no input, GROUP BY with keys gives no rows, while a grouping set that leaves out every key
// gives one: of masks 0b00, 0b01 and 0b11 over two keys, only the last does. These groups do not
// count against the group limit.
ExecutorResult<void> AggregateIterator::create_empty_input_groups() {
  const std::size_t key_count = node_.group_keys.size();
  if (!node_.grouping_sets) {
    // A plain aggregate yields its one row also over no input.
    if (key_count == 0) QUIVEL_TRY(create_group({}, GroupIndex::hash_of({}), {}, std::nullopt, false));
    return {};
  }
  const std::vector<const SqlValue*> nulls(key_count, &kNull);
  const auto& sets = *node_.grouping_sets;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (!all_keys_left_out(sets[i], key_count)) continue;
    std::string key_bytes;
    append_set_index(i, key_bytes);
    key_bytes.append(key_count, '\0');
    QUIVEL_TRY(create_group(key_bytes, GroupIndex::hash_of(key_bytes), nulls, sets[i], false));
  }
  return {};
}

ExecutorResult<void> AggregateIterator::emit_rows() {
  const bool partial = options_.mode == AggregateMode::Partial;
  // A partial state is not yet a result, so HAVING has to wait for the mode that finalizes.
  const TypedExpr* having = partial ? nullptr : node_.having;
  const std::size_t key_count = node_.group_keys.size();
  const std::size_t call_count = node_.aggregates.size();
  // Two keys, three aggregates and grouping sets in Complete mode make 2 + 1 + 3 = 6 values per
  // row.
  std::size_t width = key_count + (node_.grouping_sets ? 1 : 0);
  for (const std::size_t n : state_counts_) width += n;
  rows_.reserve(group_count_);
  for (std::size_t g = 0; g < group_count_; ++g) {
    std::vector<SqlValue> values;
    values.reserve(width);
    // Moving empties the stored key values, so a group can be emitted only once.
    for (std::size_t j = 0; j < key_count; ++j) values.push_back(std::move(group_values_[g * key_count + j]));
    for (std::size_t j = 0; j < call_count; ++j) {
      const AccumulatorColumn& column = *columns_[j];
      if (partial) {
        QUIVEL_TRY_ASSIGN(auto state, column.state(g));
        for (auto& v : state) values.push_back(std::move(v));
      } else {
        QUIVEL_TRY_ASSIGN(auto v, column.finalize(g));
        values.push_back(std::move(v));
      }
    }
    // The mask goes in before HAVING is evaluated, since HAVING may read it as the last column of
    // the output row.
    if (node_.grouping_sets) values.push_back(SqlValue::bigint(static_cast<std::int64_t>(grouping_ids_[g])));
    // Charged ahead of HAVING, so rows that it drops count against the memory limit as well.
    if (tracker_) QUIVEL_TRY(charge(values));
    if (having != nullptr) {
      QUIVEL_TRY_ASSIGN(const SqlValue keep,
                        evaluator::evaluate(*having, evaluator::EvalContext{values, statement_timestamp_}));
      QUIVEL_TRY_ASSIGN(const bool holds, predicate_holds(keep));
      if (!holds) continue;
    }
    // Rows carry their group number, so the numbers have gaps where HAVING dropped a group.
    rows_.emplace_back(g, std::move(values));
  }
  // The rows hold everything that is served; the accumulators can go.
  index_.clear();
  small_key_groups_.clear();
  group_values_.clear();
  for (const auto& column : columns_) column->clear();
  grouping_ids_.clear();
  return {};
}

ExecutorResult<std::vector<Row>> collect_iterator_rows(AggregateIterator& iterator) {
  // After a failed build this is empty, and the first next_row in the loop below returns the
  // stored error.
  if (auto rest = iterator.take_rest()) return std::move(*rest);
  std::vector<Row> rows;
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto row, iterator.next_row());
    if (!row) return rows;
    rows.push_back(std::move(*row));
  }
}

ExecutorResult<std::vector<Row>> execute_single_aggregate_rows(RowIteratorPtr input, const TypedExpr* having,
                                                               std::span<const TypedExpr> group_keys,
                                                               std::span<const AggregateExpr> aggregates,
                                                               Schema output_schema, std::optional<MemoryPolicy> memory,
                                                               std::uint64_t group_limit) {
  AggregateOptions options;
  options.mode = AggregateMode::Complete;
  options.memory = std::move(memory);
  options.group_limit = group_limit;
  // The node only borrows the keys, aggregates and HAVING expression; that suffices because all
  // rows are collected before the iterator goes out of scope.
  AggregateIterator iterator(std::move(input), AggregateNode{group_keys, aggregates, having, std::nullopt},
                             std::move(output_schema), std::move(options));
  return collect_iterator_rows(iterator);
}

}  // namespace quivel_sql::aggregate
