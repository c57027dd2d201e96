#include "sql/storage/journal.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include <limits>

#include "core/binary_record.h"
#include "core/internal_fault.h"
#include "core/row_key_range.h"
#include "core/try.h"
#include "sql/storage/key.h"

namespace quivel_sql {

using quivel_core::Error;
using quivel_core::fail;
using quivel_core::KVTransaction;
using quivel_core::Result;

namespace {

bool is_row_or_index_key(std::string_view key) {
  return !key.empty() && (key[0] == kRowKeyTag || key[0] == kIndexKeyTag);
}

// Gives the record the epoch after the stored one and writes it with the
// advanced counter.
Result<void> write_with_next_epoch(RangeChangeRecord& record, const std::string& epoch_key,
                                   const quivel_core::CommitTimeReader& read, quivel_core::WriteSet& writes) {
  QUIVEL_TRY_ASSIGN(std::optional<std::string> stored, read(epoch_key));
  if (!stored) {
    record.epoch = 1;
    record.previous_epoch = std::nullopt;
  } else {
    if (stored->size() != 8) return fail(Error::InvalidFormat{"invalid range-change epoch state"});
    const std::uint64_t previous = read_u64_be(*stored, 0);
    if (previous == std::numeric_limits<std::uint64_t>::max()) {
      return fail(Error::InvalidFormat{"range-change epoch overflow"});
    }
    record.epoch = previous + 1;
    record.previous_epoch = previous;
  }
  writes.insert_or_assign(quivel_core::range_change_key(record), quivel_core::encode_range_change_record(record));
  std::string counter;
  append_u64_be(counter, record.epoch);
  writes.insert_or_assign(epoch_key, std::move(counter));
  return {};
}

}  // namespace

std::string replay_identity(const std::vector<RangeChangePayload>& payloads) {
  quivel_core::BinaryWriter out(quivel_core::range_change_payloads_size(payloads));
  quivel_core::write_range_change_payloads(payloads, out);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(out.data().data()), out.data().size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(2 * SHA256_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return hex;
}

Result<std::vector<RangeChangePayload>> LocalRangeChangeJournal::payload_between(const IndexTables& index_tables,
                                                                                 const KeyValueMap& before,
                                                                                 const KeyValueMap& after) {
  std::vector<RangeChangePayload> out;
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    const std::string* key;
    const std::string* old_value = nullptr;
    const std::string* new_value = nullptr;
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      key = &b->first;
      old_value = &(b++)->second;
    } else if (b == before.end() || a->first < b->first) {
      key = &a->first;
      new_value = &(a++)->second;
    } else {
      key = &a->first;
      old_value = &(b++)->second;
      new_value = &(a++)->second;
    }
    if (old_value && new_value && *old_value == *new_value) continue;

    if (!is_row_or_index_key(*key)) {
      quivel_core::internal_fault("range-change journal met a key outside the row and index keyspaces");
    }
    if ((*key)[0] == kRowKeyTag) {
      if (auto decoded = quivel_core::CanonicalRowKey::decode(*key); !decoded) {
        return fail(Error::InvalidFormat{
            fmt::format("invalid SQL row key in journal: {}", quivel_core::message(decoded.error()))});
      }
      if (new_value) {
        out.push_back(RangeChangePayload::RowPut{*key, *new_value});
      } else {
        out.push_back(RangeChangePayload::RowDelete{*key, *old_value});
      }
      continue;
    }
    if (key->size() < kMinIndexEntryLength) {
      return fail(Error::InvalidFormat{"invalid SQL secondary-index key in journal"});
    }
    const std::uint32_t index_id = read_u32_be(*key, 1);
    auto table = index_tables.find(index_id);
    // An index created after the scope opened is not journaled.
    if (table == index_tables.end()) continue;
    std::string row_key(1, kRowKeyTag);
    append_u32_be(row_key, table->second);
    row_key.append(std::string_view(*key).substr(key->size() - 8));
    if (new_value) {
      out.push_back(RangeChangePayload::IndexPut{index_id, *key, std::move(row_key)});
    } else {
      out.push_back(RangeChangePayload::IndexDelete{index_id, *key, std::move(row_key)});
    }
  }
  return out;
}

Result<std::shared_ptr<const RangeChangeRecord>> LocalRangeChangeJournal::stage(KVTransaction& txn) && {
  QUIVEL_TRY_ASSIGN(quivel_core::PendingWrites pending, txn.journal_pending_writes());
  // Working the changes out any other way would mean copying and scanning
  // the whole row and index keyspace; the caller wraps such a transaction
  // so that it lists its writes instead.
  if (!pending) {
    return fail(Error::InvalidParameter{"transaction", "lists no pending writes for the range-change journal"});
  }
  KeyValueMap before;
  KeyValueMap after;
  for (quivel_core::PendingWrite& w : *pending) {
    if (!is_row_or_index_key(w.key)) continue;
    if (w.before) before.emplace(w.key, std::move(*w.before));
    if (w.after) after.emplace(std::move(w.key), std::move(*w.after));
  }
  // A bulk statement's writes are held several times over here; each copy
  // goes as soon as the next one is made.
  pending.reset();
  QUIVEL_TRY_ASSIGN(std::vector<RangeChangePayload> payloads, payload_between(index_tables_, before, after));
  before = KeyValueMap();
  after = KeyValueMap();
  if (payloads.empty()) return std::shared_ptr<const RangeChangeRecord>();

  auto record = std::make_shared<RangeChangeRecord>();
  record->journal_id = journal_id_;
  record->generation = generation_;
  record->replay_identity = replay_identity(payloads);
  record->payloads = std::move(payloads);
  QUIVEL_TRY(txn.sequence_at_commit(
      [record, epoch_key = quivel_core::range_change_epoch_key(journal_id_)](
          const quivel_core::CommitTimeReader& read, quivel_core::WriteSet& writes) {
        return write_with_next_epoch(*record, epoch_key, read, writes);
      }));
  return std::shared_ptr<const RangeChangeRecord>(std::move(record));
}

}  // namespace quivel_sql
