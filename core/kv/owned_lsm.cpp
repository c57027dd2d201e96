/*
 * Runs a transaction over the LSM store at one fixed read sequence. The shared state takes and
 * registers that sequence at construction, and the transaction keeps its own copy of it. Point
 * reads, cursor walks, emptiness checks, write images and the commit all pass this copy to the
 * store, so they agree on one snapshot.
 */
#include "core/kv/owned_lsm.h"

#include "core/lsm/committed_walk.h"
#include "core/try.h"

namespace quivel_core {

namespace {

// The stored side of an owned LSM cursor. The walk holds the view it
// opened on, which its transaction's registered read sequence keeps
// complete for that sequence.
class LsmStoredSource final : public OwnedStoredSource {
 public:
  explicit LsmStoredSource(CommittedWalkPtr walk) : walk_(std::move(walk)) {}

  Result<std::optional<OwnedCursorEntry>> next() override {
    SSTableEntryView entry;
    QUIVEL_TRY_ASSIGN(const bool more, walk_->next_view(entry));
    if (!more) return std::optional<OwnedCursorEntry>();
    // Key and value are copied into strings the entry owns. An entry without a value stays
    // nullopt, distinct from a present but empty one.
    return std::optional<OwnedCursorEntry>(
        OwnedCursorEntry{std::string(entry.key), entry.value ? std::optional<std::string>(*entry.value) : std::nullopt});
  }

 private:
  CommittedWalkPtr walk_;
};

}  // namespace

OwnedLsmShared::OwnedLsmShared(std::shared_ptr<LsmKV> s, TxnMode mode) : store(std::move(s)) {
  state.txn_id = store->next_txn_id();
  state.mode = mode;
  read_seq = store->begin_read();
  registered = true;
}

OwnedLsmShared::~OwnedLsmShared() { end_snapshot(); }

// May run more than once, since the destructor calls it too: the flag, cleared first, pairs the
// one begin_read with a single end_read.
void OwnedLsmShared::end_snapshot() {
  if (!registered) return;
  registered = false;
  store->end_read(read_seq);
}

OwnedLsmTransaction::OwnedLsmTransaction(std::shared_ptr<LsmKV> store, TxnMode mode)
    : OwnedLsmTransaction(std::make_shared<OwnedLsmShared>(std::move(store), mode)) {}

// The base gets a copy of the pointer, not a move, because the members after it still read through
// `shared`.
OwnedLsmTransaction::OwnedLsmTransaction(std::shared_ptr<OwnedLsmShared> shared)
    : OwnedTransactionCore(shared), store_(shared->store), read_seq_(shared->read_seq) {}

Result<std::optional<std::string>> OwnedLsmTransaction::read_stored(std::string_view key, bool& record) {
  QUIVEL_TRY_ASSIGN(auto found, store_->get_visible_at(key, read_seq_));
  // Recorded whatever it found: a key created after the read sequence is a
  // conflict as much as one changed.
  record = true;
  // No entry gives nullopt, yet the key has already been marked for recording.
  if (!found) return std::optional<std::string>();
  return std::move(found->value);
}

Result<OwnedStoredSourcePtr> OwnedLsmTransaction::open_source(const ScanBounds& bounds) {
  return OwnedStoredSourcePtr(std::make_unique<LsmStoredSource>(open_committed_walk(*store_, bounds, read_seq_)));
}

bool OwnedLsmTransaction::source_surely_empty(std::string_view start, std::string_view end,
                                              std::optional<std::string>& stored_to) {
  return committed_walk_surely_empty(*store_, ScanBounds::for_range(start, end), read_seq_, &stored_to);
}

Result<void> OwnedLsmTransaction::visit_images(WriteRun writes, PendingWriteVisitor visit) {
  return store_->visit_with_images(read_seq_, writes, visit);
}

Result<void> OwnedLsmTransaction::commit_writes(ReadSet reads, ReadRanges stretches, WriteSet writes,
                                               CommitSequencers sequencers) {
  // The write set and sequencers are moved into the store, so they are spent even if the commit
  // fails.
  return store_->commit_write_set(read_seq_, reads, stretches, std::move(writes), std::move(sequencers), id(),
                                  committed_hnsw_writes());
}

}  // namespace quivel_core
