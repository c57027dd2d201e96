#pragma once

// Before-images for the range-change journal of an owned transaction whose
// KV transaction keeps none (it answers none when asked for its pending
// writes). The first write of each row or index key through the wrapper
// reads the key's value as the transaction saw it before; when the journal
// is staged, the changes are those keys whose value now differs. Comparing
// with the value the transaction holds at that moment keeps the list right
// after a rollback to a savepoint, which undoes writes the images saw.

#include <absl/container/btree_map.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/kv/kv.h"

namespace quivel_embedded {

class JournalImages {
 public:
  // The key's value in `txn` before the transaction's first write of it.
  quivel_core::Result<void> record(quivel_core::KVTransaction& txn, std::string_view key);
  // Every recorded key whose value in `txn` now differs from its image.
  quivel_core::Result<std::vector<quivel_core::PendingWrite>> pending(quivel_core::KVTransaction& txn) const;

 private:
  // Keys come mostly in ascending runs (a statement's rows, an index's
  // entries), which a B-tree takes without a node per key.
  absl::btree_map<std::string, std::optional<std::string>, std::less<>> before_;
};

// A KV transaction that records before-images into `images` as it writes,
// and lists its pending writes from them.
class ImagingTransaction final : public quivel_core::KVTransaction {
 public:
  ImagingTransaction(quivel_core::KVTransaction& inner, JournalImages& images) : inner_(&inner), images_(&images) {}

  quivel_core::Result<std::optional<std::string>> get(std::string_view key) override { return inner_->get(key); }
  quivel_core::Result<void> put(std::string key, std::string value) override;
  quivel_core::Result<void> del(std::string key) override;
  quivel_core::Result<quivel_core::KVScanPtr> scan_prefix(std::string_view prefix) override {
    return inner_->scan_prefix(prefix);
  }
  quivel_core::Result<quivel_core::KVScanPtr> scan_range(std::string_view start, std::string_view end) override {
    return inner_->scan_range(start, end);
  }
  quivel_core::Result<bool> read_first(
      std::string_view start, std::string_view end,
      absl::FunctionRef<void(const quivel_core::KVView& pair, bool more)> read) override {
    return inner_->read_first(start, end, read);
  }
  quivel_core::Result<void> commit_self() override { return inner_->commit_self(); }
  quivel_core::Result<void> rollback_self() override { return inner_->rollback_self(); }
  quivel_core::Result<quivel_core::PendingWrites> journal_pending_writes() override;
  // The inner transaction's walk where it has one; the images are listed.
  quivel_core::Result<bool> visit_pending_writes(quivel_core::PendingWriteVisitor visit) override {
    return inner_->visit_pending_writes(visit);
  }
  quivel_core::Result<void> sequence_at_commit(quivel_core::CommitSequencer sequencer) override {
    return inner_->sequence_at_commit(std::move(sequencer));
  }

 private:
  quivel_core::KVTransaction* inner_;
  JournalImages* images_;
};

}  // namespace quivel_embedded
