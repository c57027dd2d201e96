/*
 * Provides the default bodies behind the transaction and scan interfaces, and helpers that slice,
 * size and copy write sets. The scan helpers step next, and the transaction defaults are built
 * from get, put, del and the range scans, so a backend overrides them only where it can do better.
 * run_sequencers lets commit-time writers read pending writes ahead of committed values;
 * run_sequencer_now reuses it on an empty set and replays the result through a callback. A failure
 * is passed up at once, and writes already made are not undone here.
 */
#include "core/kv/kv.h"

#include <malloc.h>

#include "core/kv/packed_value.h"
#include "core/try.h"

namespace quivel_core {

namespace {

// Bytes freed at once past which return_freed_memory asks.
constexpr std::size_t kTrimFloor = std::size_t{32} << 20;

}  // namespace

std::size_t freed_bytes_of(const WriteSet& writes) {
  const std::size_t entries = writes.size() * sizeof(WriteSet::value_type);
  // held_bytes counts at least the entry for each write, so a full walk could only raise a figure
  // already past the floor.
  if (entries >= kTrimFloor) return entries;
  std::size_t held = 0;
  for (const auto& [key, value] : writes) held += held_bytes(key, value);
  return held;
}

WriteRun writes_in(const WriteSet& writes, const KeyStretch& stretch) {
  const auto first = stretch.from.empty() ? writes.begin() : writes.lower_bound(stretch.from);
  // Both ends use lower_bound, which leaves out a write at `to` itself. `to` must not sort below
  // `from`, or the run's end would come before its start.
  const auto last = stretch.to ? writes.lower_bound(*stretch.to) : writes.end();
  return WriteRun(first, last);
}

std::vector<std::string> cuts_of(const WriteSet& writes, std::size_t parts) {
  std::vector<std::string> cuts;
  // With at least as many writes as parts, the targets below strictly increase and stay under
  // size(), so the cuts are distinct and `at` can be dereferenced.
  if (parts < 2 || writes.size() < parts) return cuts;
  cuts.reserve(parts - 1);
  auto at = writes.begin();
  std::size_t index = 0;
  for (std::size_t k = 1; k < parts; ++k) {
    // Ten writes in 4 parts are cut at indexes 2, 5 and 7, which gives runs of 2, 3, 2 and 3
    // writes.
    const std::size_t target = writes.size() * k / parts;
    for (; index < target; ++index) ++at;
    cuts.push_back(at->first.str());
  }
  return cuts;
}

Result<std::vector<PendingWrite>> copied_pending_writes(std::size_t expected, PendingWriteWalk walk) {
  // Absent stays nullopt and is kept apart from a value that is present but empty.
  auto copy = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
  std::vector<PendingWrite> out;
  out.reserve(expected);
  QUIVEL_TRY(walk([&](std::string_view key, std::optional<std::string_view> before,
                      std::optional<std::string_view> after) -> Result<void> {
    out.push_back(PendingWrite{std::string(key), copy(before), copy(after)});
    return {};
  }));
  return out;
}

void return_freed_memory(std::size_t freed) {
  if (freed >= kTrimFloor) malloc_trim(0);
}

Result<std::optional<KVView>> KVScan::next_view() {
  QUIVEL_TRY_ASSIGN(std::optional<KVPair> pair, next());
  if (!pair) return std::optional<KVView>();
  // The views must point into the member, as the local pair is gone once this returns.
  held_ = std::move(*pair);
  return std::optional<KVView>(KVView{held_.key, held_.value});
}

// nth(0) is the same as next(). A scan that ends while skipping gives nullopt, not an error.
Result<std::optional<KVPair>> KVScan::nth(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    QUIVEL_TRY_ASSIGN(auto skipped, next());
    if (!skipped) return std::optional<KVPair>();
  }
  return next();
}

Result<std::vector<KVPair>> KVScan::collect() {
  std::vector<KVPair> out;
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto pair, next());
    if (!pair) return out;
    out.push_back(std::move(*pair));
  }
}

Result<std::optional<KVPair>> VectorScan::next() {
  if (pos_ >= pairs_.size()) return std::optional<KVPair>();
  // The pair is moved out, so each can be handed out only once.
  return std::optional<KVPair>(std::move(pairs_[pos_++]));
}

Result<void> run_sequencers(std::vector<CommitSequencer>& sequencers, WriteSet& writes,
                            const std::function<Result<std::optional<std::string>>(std::string_view)>& committed,
                            bool keeps_packed) {
  const CommitTimeReader read = [&](std::string_view key) -> Result<std::optional<std::string>> {
    if (const auto* packed = writes.packed_value(key)) {
      std::string bytes;
      (*packed)->unpack(bytes);
      return bytes;
    }
    // A key found here is answered from the pending set even when the write is a deletion, which
    // reads as none and does not fall through to the committed value.
    if (auto it = writes.find(key); it != writes.end()) return it->second.to_optional();
    return committed(key);
  };
  // An error stops the loop and leaves in `writes` whatever the earlier sequencers added.
  for (CommitSequencer& sequencer : sequencers) QUIVEL_TRY(sequencer(read, writes));
  if (!keeps_packed) writes.unpack_values();
  return {};
}

Result<void> run_sequencer_now(
    const CommitSequencer& sequencer, const std::function<Result<std::optional<std::string>>(std::string_view)>& get,
    const std::function<Result<void>(std::string key, std::optional<std::string> value)>& write) {
  std::vector<CommitSequencer> one{sequencer};
  WriteSet writes;
  // The set starts empty, so the transaction's own earlier writes are seen through `get`, and only
  // what the sequencer adds is replayed below. Leaving keeps_packed false means the values are
  // unpacked by then.
  QUIVEL_TRY(run_sequencers(one, writes, get));
  for (auto& [key, value] : writes) QUIVEL_TRY(write(key.str(), value.take_optional()));
  return {};
}

Result<bool> KVTransaction::read_first(std::string_view start, std::string_view end,
                                       absl::FunctionRef<void(const KVView& pair, bool more)> read) {
  QUIVEL_TRY_ASSIGN(KVScanPtr scan, scan_range(start, end));
  // The first pair is taken as an owned copy, because stepping the scan for the second would end
  // the life of a view of the first.
  QUIVEL_TRY_ASSIGN(std::optional<KVPair> first, scan->next());
  if (!first) return false;
  // The scan reads on to tell whether more follow, as the scan a caller
  // would otherwise go on with reads the same pair.
  QUIVEL_TRY_ASSIGN(std::optional<KVView> second, scan->next_view());
  read(KVView{first->key, first->value}, second.has_value());
  return true;
}

Result<void> KVTransaction::visit_range_keys(std::string_view start, std::string_view end,
                                             absl::FunctionRef<bool(std::string_view key)> visit) {
  QUIVEL_TRY_ASSIGN(KVScanPtr scan, scan_range_keys(start, end));
  for (;;) {
    QUIVEL_TRY_ASSIGN(const std::optional<KVView> next, scan->next_view());
    if (!next || !visit(next->key)) return {};
  }
}

Result<void> KVTransaction::write_run(std::span<KVWrite> writes) {
  for (KVWrite& write : writes) {
    // The strings are moved out of the caller's span, so its entries are not to be reused, even
    // after a failure partway.
    QUIVEL_TRY(write.value ? put(std::move(write.key), std::move(*write.value)) : del(std::move(write.key)));
  }
  return {};
}

Result<void> KVTransaction::write_prepared_run(std::span<PreparedWrite> writes) {
  for (PreparedWrite& write : writes) {
    // put takes a std::string, so the prepared value is copied back out of its write-set form.
    QUIVEL_TRY(write.value ? put(std::move(write.key), std::string(*write.value)) : del(std::move(write.key)));
  }
  return {};
}

Result<void> KVTransaction::rewrite(std::string key, Rewrite next) {
  // get only views the key, which is moved away in the last step. The value is held in a local, so
  // the view given to `next` lasts through the call.
  QUIVEL_TRY_ASSIGN(const std::optional<std::string> value, get(key));
  std::optional<std::string> made = next(value ? std::optional<std::string_view>(*value) : std::nullopt);
  // None means no write at all here; it does not delete the key.
  if (!made) return {};
  return put(std::move(key), std::move(*made));
}

Result<std::optional<HeldValue>> KVTransactionBase::get_held(std::string_view key) {
  QUIVEL_TRY_ASSIGN(std::optional<std::string> value, get(key));
  if (!value) return std::nullopt;
  return HeldValue(std::move(*value));
}

Result<void> KVTransactionBase::sequence_at_commit(CommitSequencer sequencer) {
  // The lambdas capture `this`, which is sound because the sequencer runs to its end before this
  // call returns.
  return run_sequencer_now(
      sequencer, [this](std::string_view key) { return get(key); },
      [this](std::string key, std::optional<std::string> value) {
        return value ? put(std::move(key), std::move(*value)) : del(std::move(key));
      });
}

}  // namespace quivel_core
