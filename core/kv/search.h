#pragma once

// Key search: one bounded page of the keys a session-owned transaction sees
// that match a glob or a byte-oriented regular expression. The search runs
// through the transaction's cursor, so it sees its pending writes and its
// snapshot, and it is the same on every backend.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/kv/glob.h"

namespace re2 {
class RE2;
}

namespace quivel_core {

class OwnedKVTransaction;

enum class KeySearchKind : std::uint8_t { Glob = 0, Regex = 1 };

inline constexpr std::size_t kKeySearchMaxPatternBytes = 4096;
inline constexpr std::size_t kKeySearchMaxLimit = 10000;
inline constexpr std::size_t kKeySearchMaxScanBudget = 1000000;
inline constexpr std::size_t kKeySearchMaxBytes = 104857600;

struct KeySearchRequest {
  KeySearchKind kind = KeySearchKind::Glob;
  std::string pattern;
  // Resume strictly after this key: the previous page's next_start_after.
  std::optional<std::string> start_after;
  std::size_t limit = 0;        // entries per page, 1 to kKeySearchMaxLimit
  std::size_t scan_budget = 0;  // candidate keys examined, 1 to kKeySearchMaxScanBudget
  std::size_t max_bytes = 0;    // byte budget, 1 to kKeySearchMaxBytes
};

struct KeySearchEntry {
  std::string key;
  std::string value;
  friend bool operator==(const KeySearchEntry&, const KeySearchEntry&) = default;
};

// A key as a cursor hands it to the search: without value when the newest
// version the transaction sees is a deletion.
struct KeySearchCandidate {
  std::string key;
  std::optional<std::string> value;
};

struct KeySearchPage {
  std::vector<KeySearchEntry> entries;  // ascending key order
  // Present only when the page is full: pass it as start_after for the next page.
  std::optional<std::string> next_start_after;
  std::uint64_t scanned = 0;  // candidate keys examined
};

// A flag that any thread may raise to stop a running search. Copies share
// the flag.
class CancellationToken {
 public:
  CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  void cancel() const { flag_->store(true, std::memory_order_release); }
  bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A validated request: the literal prefix that bounds the scan and the
// matcher applied to whole keys. Regular expressions are compiled in byte
// (Latin-1) mode under a memory limit, so matching is linear in the key
// length whatever the pattern.
class PreparedKeySearch {
 public:
  static Result<PreparedKeySearch> create(const KeySearchRequest& request);

  PreparedKeySearch(PreparedKeySearch&&) noexcept;
  PreparedKeySearch& operator=(PreparedKeySearch&&) noexcept;
  ~PreparedKeySearch();

  // Empty for a regular expression.
  const std::string& prefix() const { return prefix_; }
  bool matches(std::string_view key) const;

 private:
  PreparedKeySearch() = default;

  std::string prefix_;
  std::optional<GlobMatcher> glob_;
  std::unique_ptr<re2::RE2> regex_;
};

// Never cancelled.
Result<KeySearchPage> search_keys(OwnedKVTransaction& txn, const KeySearchRequest& request);
Result<KeySearchPage> search_keys_with_cancellation(OwnedKVTransaction& txn, const KeySearchRequest& request,
                                                    const CancellationToken& cancel);

}  // namespace quivel_core
