/*
 * Turns range-change records into store keys and binary values and back, and collects
 * before-images for transactions that have none. Encoding adds up the exact size, then writes the
 * header and the payload list; decoding reads the same fields in the same order and stops at the
 * first error. The size functions, writers and readers therefore have to change together.
 * BeforeImageTransaction sits in front of another transaction and, when needed, keeps two maps
 * filled by its writes, from which the pending-write lists are made.
 */
#include "core/kv/change_journal.h"

#include "core/kv/memory.h"
#include "core/try.h"

namespace quivel_core {

namespace {

// Most significant byte first, so that comparing keys as bytes orders them as numbers. 258 becomes
// six zero bytes, then 01 02. With the low byte first, 256 (00 01 ...) would sort ahead of 1 (01
// 00 ...).
void append_u64_be(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The payload as its stored form reads it.
RangeChangePayloadView payload_view(const RangeChangePayload& p) {
  // The view borrows the strings of `p` and must not outlive it. The literal kinds 0 to 3 have to
  // match the order of the variant's alternatives.
  return std::visit(
      Overloaded{
          [](const RangeChangePayload::RowPut& r) { return RangeChangePayloadView{0, 0, r.row_key, r.value}; },
          [](const RangeChangePayload::RowDelete& r) { return RangeChangePayloadView{1, 0, r.row_key, r.value}; },
          [](const RangeChangePayload::IndexPut& r) {
            // For index entries the index key goes first and the row key second; read_payload
            // fills the fields in that same order.
            return RangeChangePayloadView{2, r.index_id, r.index_key, r.row_key};
          },
          [](const RangeChangePayload::IndexDelete& r) {
            return RangeChangePayloadView{3, r.index_id, r.index_key, r.row_key};
          },
      },
      p.variant());
}

// Kinds 2 and 3 carry an index id. The size function and the writer both ask here, so they agree
// on when those four bytes are present.
bool is_index_kind(std::uint32_t kind) { return kind >= 2; }

RecordResult<RangeChangePayload> read_payload(BinaryReader& in) {
  auto kind = in.variant(4);
  if (!kind) return std::unexpected(kind.error());
  std::uint32_t index_id = 0;
  // The id stands between the kind and the strings, and is absent for rows; reading it for kind 0
  // or 1 would consume part of the first string's length.
  if (*kind >= 2) {
    auto id = in.u32();
    if (!id) return std::unexpected(id.error());
    index_id = *id;
  }
  auto first = in.bytes();
  if (!first) return std::unexpected(first.error());
  auto second = in.bytes();
  if (!second) return std::unexpected(second.error());
  // These numbers are stored, so reordering the alternatives of RangeChangePayload would make
  // existing records decode as another kind of change. The default arm stands for kind 3.
  switch (*kind) {
    case 0: return RangeChangePayload::RowPut{std::move(*first), std::move(*second)};
    case 1: return RangeChangePayload::RowDelete{std::move(*first), std::move(*second)};
    case 2: return RangeChangePayload::IndexPut{index_id, std::move(*first), std::move(*second)};
    default: return RangeChangePayload::IndexDelete{index_id, std::move(*first), std::move(*second)};
  }
}

// The payload list, which ends the bytes.
RecordResult<std::vector<RangeChangePayload>> read_payloads(BinaryReader& in) {
  auto count = in.length();
  if (!count) return std::unexpected(count.error());
  std::vector<RangeChangePayload> payloads;
  // The count is read before any payload has been, so the reservation goes through a cap instead
  // of taking the number as it is.
  payloads.reserve(BinaryReader::capped_reserve(*count, sizeof(RangeChangePayload)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto p = read_payload(in);
    if (!p) return std::unexpected(p.error());
    payloads.push_back(std::move(*p));
  }
  // Bytes left over after the last payload are an error, so nothing can be stored behind the list.
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return payloads;
}

}  // namespace

std::string range_change_key(const RangeChangeRecord& record) {
  std::string key;
  // The 18 is two 8-byte numbers and two zero bytes. A 3-byte journal id and a 64-digit identity
  // give 21 + 3 + 18 + 64 = 106 bytes.
  key.reserve(kRangeChangePrefix.size() + record.journal_id.size() + 18 + record.replay_identity.size());
  key.append(kRangeChangePrefix);
  key.append(record.journal_id);
  // The zero byte ends the id, so a scan for journal "a" does not run into journal "ab". This
  // relies on ids that contain no zero byte themselves.
  key.push_back('\0');
  append_u64_be(key, record.generation);
  append_u64_be(key, record.epoch);
  key.push_back('\0');
  key.append(record.replay_identity);
  return key;
}

// This prefix begins with kRangeChangePrefix, so a scan of that shorter prefix alone meets epoch
// keys as well as records.
std::string range_change_epoch_key(std::string_view journal_id) {
  std::string key(kRangeChangeEpochPrefix);
  key.append(journal_id);
  return key;
}

std::size_t range_change_payload_size(std::uint32_t kind, std::size_t first_size, std::size_t second_size) {
  // The 20 is a 4-byte kind and two 8-byte string lengths. An index entry with a 5-byte key and a
  // 7-byte row key takes 20 + 12 + 4 = 36 bytes.
  return 20 + first_size + second_size + (is_index_kind(kind) ? 4 : 0);
}

void write_range_change_payload(const RangeChangePayloadView& payload, BinaryWriter& out) {
  out.variant(payload.kind);
  if (is_index_kind(payload.kind)) out.u32(payload.index_id);
  out.bytes(payload.first);
  out.bytes(payload.second);
}

std::size_t range_change_payloads_size(const std::vector<RangeChangePayload>& payloads) {
  // Starts with the 8-byte count, which an empty list has too.
  std::size_t n = 8;
  for (const auto& p : payloads) {
    const RangeChangePayloadView v = payload_view(p);
    n += range_change_payload_size(v.kind, v.first.size(), v.second.size());
  }
  return n;
}

void write_range_change_payloads(const std::vector<RangeChangePayload>& payloads, BinaryWriter& out) {
  out.length(payloads.size());
  for (const auto& p : payloads) write_range_change_payload(payload_view(p), out);
}

std::size_t range_change_header_size(const RangeChangeRecord& record) {
  // The 33 is two 8-byte string lengths, generation and epoch at 8 each, and the 1-byte option
  // tag; a previous epoch adds 8 more.
  return 33 + record.journal_id.size() + record.replay_identity.size() + (record.previous_epoch ? 8 : 0);
}

void write_range_change_header(const RangeChangeRecord& record, BinaryWriter& out) {
  out.bytes(record.journal_id);
  out.u64(record.generation);
  out.u64(record.epoch);
  // The tag is written even without a previous epoch, since the reader learns from it whether
  // eight more bytes follow.
  out.option_tag(record.previous_epoch.has_value());
  if (record.previous_epoch) out.u64(*record.previous_epoch);
  out.bytes(record.replay_identity);
}

std::string encode_range_change_record(const RangeChangeRecord& record) {
  BinaryWriter out(range_change_header_size(record) + range_change_payloads_size(record.payloads));
  write_range_change_header(record, out);
  write_range_change_payloads(record.payloads, out);
  return out.take();
}

RecordResult<RangeChangeRecord> decode_range_change_record(std::string_view bytes) {
  BinaryReader in(bytes);
  RangeChangeRecord r;
  auto journal_id = in.string();
  if (!journal_id) return std::unexpected(journal_id.error());
  r.journal_id = std::move(*journal_id);
  auto generation = in.u64();
  if (!generation) return std::unexpected(generation.error());
  r.generation = *generation;
  auto epoch = in.u64();
  if (!epoch) return std::unexpected(epoch.error());
  r.epoch = *epoch;
  auto has_previous = in.option_tag();
  if (!has_previous) return std::unexpected(has_previous.error());
  if (*has_previous) {
    auto previous = in.u64();
    if (!previous) return std::unexpected(previous.error());
    r.previous_epoch = *previous;
  }
  auto identity = in.string();
  if (!identity) return std::unexpected(identity.error());
  r.replay_identity = std::move(*identity);
  // Has to come last, because read_payloads insists on reaching the end of the input.
  auto payloads = read_payloads(in);
  if (!payloads) return std::unexpected(payloads.error());
  r.payloads = std::move(*payloads);
  return r;
}

RecordResult<std::vector<RangeChangePayload>> decode_range_change_payloads(std::string_view bytes) {
  BinaryReader in(bytes);
  return read_payloads(in);
}

namespace change_journal {

// Writes just the record; the journal's epoch key is not touched here. The key is passed to put as
// a copy because it is also the return value.
Result<std::string> stage_range_change(KVTransaction& txn, const RangeChangeRecord& record) {
  std::string key = range_change_key(record);
  if (auto r = txn.put(key, encode_range_change_record(record)); !r) return std::unexpected(r.error());
  return key;
}

}  // namespace change_journal

// ---- before-images for transactions that keep none ----

BeforeImageTransaction::BeforeImageTransaction(KVTransaction& inner) : inner_(&inner) {
  // Asked once, here, and the answer decides the path of all later calls. A probe that fails
  // counts as keeping no images, so the wrapper then records its own. `inner` is held by pointer
  // and must outlive the wrapper.
  auto probe = inner.journal_pending_writes();
  inner_keeps_images_ = probe && probe->has_value();
}

// A `value` of nullopt means delete. If a key holds "a", is put to "b" and then deleted, its
// before-image stays "a" while writes_ ends with nullopt, so the list shows one change from "a" to
// nothing.
Result<void> BeforeImageTransaction::write(std::string key, std::optional<std::string> value) {
  if (!inner_keeps_images_ && !before_images_.contains(key)) {
    // Must run before the write below, which replaces what is read here. A key that did not exist
    // is stored as nullopt, which still marks it as read. A failed read stops the write.
    auto before = inner_->get(key);
    if (!before) return std::unexpected(before.error());
    before_images_.emplace(key, std::move(*before));
  }
  if (inner_keeps_images_) {
    return value ? inner_->put(std::move(key), std::move(*value)) : inner_->del(std::move(key));
  }
  // Key and value are copied here because writes_ takes the originals afterwards, and only once
  // the inner write has succeeded.
  auto r = value ? inner_->put(key, *value) : inner_->del(key);
  if (!r) return r;
  writes_.insert_or_assign(std::move(key), std::move(value));
  return {};
}

Result<void> BeforeImageTransaction::put(std::string key, std::string value) {
  return write(std::move(key), std::move(value));
}

Result<void> BeforeImageTransaction::del(std::string key) { return write(std::move(key), std::nullopt); }

Result<PendingWrites> BeforeImageTransaction::journal_pending_writes() {
  if (inner_keeps_images_) return inner_->journal_pending_writes();
  // Each key in writes_ has an entry in before_images_, since write() adds the image first.
  return list_pending_writes(writes_, before_images_);
}

Result<bool> BeforeImageTransaction::visit_pending_writes_in(const KeyStretch& stretch, PendingWriteVisitor visit) {
  if (inner_keeps_images_) return inner_->visit_pending_writes_in(stretch, visit);
  // Narrows the writes to the stretch before visiting, and looks up their old values in the full
  // image map.
  QUIVEL_TRY(visit_listed_writes(writes_in(writes_, stretch), before_images_, visit));
  return true;
}

}  // namespace quivel_core
