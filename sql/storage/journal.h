#pragma once

// LocalRangeChangeJournal: turns the row and index changes of one read-write
// script or explicit transaction into one range-change record, staged into
// the same KV transaction just before it commits. The changes come from the
// transaction's own pending writes and their before-images, so staging
// costs in proportion to what the transaction wrote, never to the size of
// the database, and reads no key the transaction did not write.
//
// The record's epoch is taken when the transaction commits, under the
// store's commit lock, so concurrent writers of disjoint rows never
// conflict over the journal's epoch counter; their records still form one
// gapless chain of epochs in commit order.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/kv/change_journal.h"
#include "core/kv/kv.h"

namespace quivel_sql {

using quivel_core::RangeChangePayload;
using quivel_core::RangeChangeRecord;

// Secondary index id to the id of its table.
using IndexTables = std::map<std::uint32_t, std::uint32_t>;
// Keys of the row and index keyspaces to their values.
using KeyValueMap = std::map<std::string, std::string>;

// The journal scope of one script or explicit transaction, consumed by stage().
class LocalRangeChangeJournal {
 public:
  static constexpr std::string_view kJournalId = "local-default";
  static constexpr std::uint64_t kGeneration = 1;

  // `index_tables`: every secondary index of the catalog when the scope opens.
  explicit LocalRangeChangeJournal(IndexTables index_tables) : index_tables_(std::move(index_tables)) {}

  const std::string& journal_id() const { return journal_id_; }
  std::uint64_t generation() const { return generation_; }
  const IndexTables& index_tables() const { return index_tables_; }

  // Stages the record of the transaction's row and index changes, to be
  // written with the next epoch when the transaction commits; null (no key
  // read or written) when the rows and index entries end as they began. The
  // record's epoch and previous epoch are set once the commit has taken
  // them. A transaction that lists no pending writes is refused: wrap it in
  // quivel_core::BeforeImageTransaction.
  quivel_core::Result<std::shared_ptr<const RangeChangeRecord>> stage(quivel_core::KVTransaction& txn) &&;
  // Stages the same record without handing it back: its stored form is
  // encoded once, straight from the transaction's writes, which a bulk
  // statement's record would otherwise hold several times over. True when a
  // record is staged.
  quivel_core::Result<bool> stage_stored(quivel_core::KVTransaction& txn) &&;

  // The payloads that turn `before` into `after`, in ascending key order.
  static quivel_core::Result<std::vector<RangeChangePayload>> payload_between(const IndexTables& index_tables,
                                                                             const KeyValueMap& before,
                                                                             const KeyValueMap& after);

 private:
  std::string journal_id_{kJournalId};
  std::uint64_t generation_ = kGeneration;
  IndexTables index_tables_;
};

// The SHA-256 of the payload list in its stored form, as 64 lowercase hex digits.
std::string replay_identity(const std::vector<RangeChangePayload>& payloads);
// The same over the stored form itself.
std::string replay_identity_of(std::string_view stored_payloads);

}  // namespace quivel_sql
