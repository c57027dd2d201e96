/*
 * Takes each write on its way to the inner transaction, keeps the value its key had before, and
 * turns the kept values into a list of changes when the journal asks for it. Both sides share one
 * JournalImages, so every put and del must take its image before the write goes through.
 */
#include "embedded/journal_images.h"

#include <utility>

namespace quivel_embedded {

namespace {

// Rows (0x01) and secondary-index entries (0x02): the keys the journal records.
bool journaled_key(std::string_view key) { return !key.empty() && (key[0] == '\x01' || key[0] == '\x02'); }

}  // namespace

quivel_core::Result<void> JournalImages::record(quivel_core::KVTransaction& txn, std::string_view key) {
  if (!journaled_key(key)) return {};
  const auto at = before_.lower_bound(key);
  // The first image stays: a key going from a to b to c is listed once, from a to c.
  if (at != before_.end() && at->first == key) return {};
  auto before = txn.get(key);
  if (!before) return std::unexpected(std::move(before).error());
  before_.emplace_hint(at, std::string(key), std::move(*before));
  return {};
}

quivel_core::Result<std::vector<quivel_core::PendingWrite>> JournalImages::pending(
    quivel_core::KVTransaction& txn) const {
  std::vector<quivel_core::PendingWrite> out;
  for (const auto& [key, before] : before_) {
    auto after = txn.get(key);
    if (!after) return std::unexpected(std::move(after).error());
    // A key that was absent, then put and deleted again, compares equal and is left out.
    if (*after != before) out.push_back(quivel_core::PendingWrite{key, before, std::move(*after)});
  }
  return out;
}

quivel_core::Result<void> ImagingTransaction::put(std::string key, std::string value) {
  if (auto recorded = images_->record(*inner_, key); !recorded) return recorded;
  return inner_->put(std::move(key), std::move(value));
}

quivel_core::Result<void> ImagingTransaction::del(std::string key) {
  if (auto recorded = images_->record(*inner_, key); !recorded) return recorded;
  return inner_->del(std::move(key));
}

quivel_core::Result<quivel_core::PendingWrites> ImagingTransaction::journal_pending_writes() {
  auto own = inner_->journal_pending_writes();
  // An error or a list of the inner transaction's own goes back as it is; the images serve only
  // when it answers none.
  if (!own || own->has_value()) return own;
  auto listed = images_->pending(*inner_);
  if (!listed) return std::unexpected(std::move(listed).error());
  return quivel_core::PendingWrites(std::move(*listed));
}

}  // namespace quivel_embedded
