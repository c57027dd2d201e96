#pragma once

// The range-change journal, storage side. Each committed batch of SQL row
// and index changes leaves one record in the store itself, written in the
// same transaction as the changes, so a record exists exactly when they
// commit. Records live under a prefix that starts with 0x00, ahead of the
// row (0x01) and index (0x02) keyspaces.
//
//   record key   0x00 "quivel/range-change/" journal_id 0x00 generation:u64be epoch:u64be 0x00 identity
//   epoch key    0x00 "quivel/range-change/epoch/" journal_id       -> last epoch, u64 big-endian
//
// Record values are binary records (little-endian); the numbers in keys are
// big-endian so that a journal's records sort by generation, then epoch.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/binary_record.h"
#include "core/error.h"
#include "core/kv/kv.h"
#include "core/variant_util.h"

namespace quivel_core {

inline constexpr std::string_view kRangeChangePrefix{"\0quivel/range-change/", 21};
inline constexpr std::string_view kRangeChangeEpochPrefix{"\0quivel/range-change/epoch/", 27};

// One change of a batch. The variant index is stored.
class RangeChangePayload {
 public:
  // The row now stored under `row_key`.
  struct RowPut {
    std::string row_key;
    std::string value;
    friend bool operator==(const RowPut&, const RowPut&) = default;
  };
  // The row stored under `row_key` before it was removed.
  struct RowDelete {
    std::string row_key;
    std::string value;
    friend bool operator==(const RowDelete&, const RowDelete&) = default;
  };
  // An index entry now present; `row_key` is the row it points to.
  struct IndexPut {
    std::uint32_t index_id = 0;
    std::string index_key;
    std::string row_key;
    friend bool operator==(const IndexPut&, const IndexPut&) = default;
  };
  struct IndexDelete {
    std::uint32_t index_id = 0;
    std::string index_key;
    std::string row_key;
    friend bool operator==(const IndexDelete&, const IndexDelete&) = default;
  };
  using Variant = std::variant<RowPut, RowDelete, IndexPut, IndexDelete>;

  template <AlternativeOf<Variant> V>
  RangeChangePayload(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  std::uint32_t index() const { return static_cast<std::uint32_t>(v_.index()); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }

  friend bool operator==(const RangeChangePayload&, const RangeChangePayload&) = default;

 private:
  Variant v_;
};

// One staged batch of row and index changes of one journal.
struct RangeChangeRecord {
  std::string journal_id;
  std::uint64_t generation = 0;
  std::uint64_t epoch = 0;
  std::optional<std::uint64_t> previous_epoch;
  std::string replay_identity;  // 64 lowercase hex digits
  std::vector<RangeChangePayload> payloads;  // ascending by changed key

  friend bool operator==(const RangeChangeRecord&, const RangeChangeRecord&) = default;
};

std::string range_change_key(const RangeChangeRecord& record);
std::string range_change_epoch_key(std::string_view journal_id);

// One payload over bytes kept elsewhere, as its stored form reads them: a
// batch is encoded straight from a transaction's writes through it, with
// no payload of its own made first.
struct RangeChangePayloadView {
  std::uint32_t kind = 0;  // the variant index
  std::uint32_t index_id = 0;  // of the index variants
  std::string_view first;
  std::string_view second;
};

// The payload list as a record value holds it: u64 count, then per payload
// the u32 variant index, the u32 index id of the index variants and the two
// byte strings.
void write_range_change_payloads(const std::vector<RangeChangePayload>& payloads, BinaryWriter& out);
std::size_t range_change_payloads_size(const std::vector<RangeChangePayload>& payloads);
// One payload of that list, and the bytes it takes there.
void write_range_change_payload(const RangeChangePayloadView& payload, BinaryWriter& out);
std::size_t range_change_payload_size(std::uint32_t kind, std::size_t first_size, std::size_t second_size);
// The payload list read back from its stored form, which it must fill.
RecordResult<std::vector<RangeChangePayload>> decode_range_change_payloads(std::string_view bytes);

// A record value is its header (everything but the payloads, which
// `record` need not hold) followed by the payload list.
std::size_t range_change_header_size(const RangeChangeRecord& record);
void write_range_change_header(const RangeChangeRecord& record, BinaryWriter& out);

std::string encode_range_change_record(const RangeChangeRecord& record);
RecordResult<RangeChangeRecord> decode_range_change_record(std::string_view bytes);

namespace change_journal {

// Puts the record under its key into `txn` and returns the key; the put's
// error unchanged otherwise. A second record with the same key replaces the first.
Result<std::string> stage_range_change(KVTransaction& txn, const RangeChangeRecord& record);

}  // namespace change_journal

// Gives a transaction that keeps no before-images of its own (it answers
// nullopt to journal_pending_writes) the before-image journal: the first
// write of each key through this wrapper reads the key through the inner
// transaction first. Only written keys are read, so the journal costs no
// scan and adds no reads beyond them. Every write of the transaction must
// pass through the wrapper for its list to be whole.
class BeforeImageTransaction final : public KVTransaction {
 public:
  explicit BeforeImageTransaction(KVTransaction& inner);

  Result<std::optional<std::string>> get(std::string_view key) override { return inner_->get(key); }
  Result<std::optional<HeldValue>> get_held(std::string_view key) override { return inner_->get_held(key); }
  Result<void> put(std::string key, std::string value) override;
  Result<void> del(std::string key) override;
  void keep_unpacked(std::string_view key) override { inner_->keep_unpacked(key); }
  Result<KVScanPtr> scan_prefix(std::string_view prefix) override { return inner_->scan_prefix(prefix); }
  Result<KVScanPtr> scan_range(std::string_view start, std::string_view end) override {
    return inner_->scan_range(start, end);
  }
  Result<KVScanPtr> scan_range_keys(std::string_view start, std::string_view end) override {
    return inner_->scan_range_keys(start, end);
  }
  Result<void> visit_range_keys(std::string_view start, std::string_view end,
                                absl::FunctionRef<bool(std::string_view key)> visit) override {
    return inner_->visit_range_keys(start, end, visit);
  }
  Result<bool> read_first(std::string_view start, std::string_view end,
                          absl::FunctionRef<void(const KVView& pair, bool more)> read) override {
    return inner_->read_first(start, end, read);
  }
  Result<void> commit_self() override { return inner_->commit_self(); }
  Result<void> rollback_self() override { return inner_->rollback_self(); }
  // Sequenced keys are the store's own counters, never journaled rows.
  Result<void> sequence_at_commit(CommitSequencer sequencer) override {
    return inner_->sequence_at_commit(std::move(sequencer));
  }
  // The inner transaction's list when it keeps one, else this wrapper's.
  Result<PendingWrites> journal_pending_writes() override;
  Result<bool> visit_pending_writes_in(const KeyStretch& stretch, PendingWriteVisitor visit) override;
  std::size_t pending_writes_hint() override {
    return inner_keeps_images_ ? inner_->pending_writes_hint() : writes_.size();
  }
  bool keeps_packed_values(std::size_t bytes) override { return inner_->keeps_packed_values(bytes); }
  std::optional<HnswKeysStamp> hnsw_keys_stamp() override { return inner_->hnsw_keys_stamp(); }
  std::optional<SnapshotStamp> snapshot_stamp() override { return inner_->snapshot_stamp(); }

 private:
  Result<void> write(std::string key, std::optional<std::string> value);

  KVTransaction* inner_;
  bool inner_keeps_images_;
  WriteSet before_images_;
  WriteSet writes_;
};

}  // namespace quivel_core
