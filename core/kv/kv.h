#pragma once

// The store-neutral face of a key-value transaction. Every layer above the
// storage core reads and writes through KVTransaction, whichever backend
// serves it. Keys and values are byte strings ordered bytewise.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quivel_core {

enum class TxnMode : std::uint8_t { ReadOnly = 0, ReadWrite = 1 };

struct KVPair {
  std::string key;
  std::string value;
  friend bool operator==(const KVPair&, const KVPair&) = default;
};

// Pending writes of a transaction: key to value, or to nullopt for a deletion.
using WriteSet = std::map<std::string, std::optional<std::string>, std::less<>>;

// One pending write with the value the transaction saw before its first
// write of the key, for the range-change journal.
struct PendingWrite {
  std::string key;
  std::optional<std::string> before;
  std::optional<std::string> after;
  friend bool operator==(const PendingWrite&, const PendingWrite&) = default;
};

// nullopt: the transaction keeps no before-images, and the caller works the
// changes out by comparing snapshots. An empty list is a different answer.
using PendingWrites = std::optional<std::vector<PendingWrite>>;

// The result of a scan: (key, value) pairs in ascending key order, each key once.
class KVScan {
 public:
  virtual ~KVScan() = default;
  virtual std::optional<KVPair> next() = 0;

  // Skips n pairs and returns the one after them.
  std::optional<KVPair> nth(std::size_t n);
  std::vector<KVPair> collect();
};

using KVScanPtr = std::unique_ptr<KVScan>;

// A scan over pairs gathered up front.
class VectorScan final : public KVScan {
 public:
  explicit VectorScan(std::vector<KVPair> pairs) : pairs_(std::move(pairs)) {}
  std::optional<KVPair> next() override;

 private:
  std::vector<KVPair> pairs_;
  std::size_t pos_ = 0;
};

class KVTransaction {
 public:
  virtual ~KVTransaction() = default;

  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  virtual Result<void> put(std::string key, std::string value) = 0;
  virtual Result<void> del(std::string key) = 0;
  // Every key that starts with `prefix`.
  virtual Result<KVScanPtr> scan_prefix(std::string_view prefix) = 0;
  // Every key in [start, end).
  virtual Result<KVScanPtr> scan_range(std::string_view start, std::string_view end) = 0;
  // Commit and rollback end the transaction whatever they return.
  virtual Result<void> commit_self() = 0;
  virtual Result<void> rollback_self() = 0;
  virtual Result<PendingWrites> journal_pending_writes() = 0;
};

}  // namespace quivel_core
