#pragma once

// The embedded vector store: float32 vectors, each with a metric and opaque
// metadata, under caller-chosen keys of the key-value store, and exact
// similarity search by scoring every stored vector. It lives inside an
// owned embedded transaction: every read and write is one leased step on
// the transaction's session, so a transaction sees its own uncommitted
// vectors and nothing reaches the store before it commits. No index is
// kept; the key list record names the keys that hold vectors.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/kv/owned.h"
#include "core/vector/metric.h"
#include "embedded/error.h"

namespace quivel_embedded {

// The key list in memory: the keys in the order they were first added, and
// the same keys as a set for membership. Copied whole by savepoints.
class VectorKeyIndex {
 public:
  // Takes a decoded list as it is: a key listed twice stays listed twice.
  static VectorKeyIndex from_keys(std::vector<std::string> keys);

  const std::vector<std::string>& keys() const { return keys_; }
  bool contains(std::string_view key) const { return set_.contains(key); }
  // Appends a key the list does not hold; false when it holds it already.
  bool add(std::string_view key);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::vector<std::string> keys_;
  std::unordered_set<std::string, Hash, std::equal_to<>> set_;
};

// What one transaction keeps of the store: the key list once an upsert
// loaded it, whether a key was added (the list is written at commit only
// then) and whether any vector was written (the database's vector cache is
// emptied after the commit only then). Savepoints copy it whole.
struct VectorState {
  std::optional<VectorKeyIndex> vector_key_index;
  bool vectors_written = false;
  bool vector_index_dirty = false;
};

// One hit of a search: the key, a copy of the entry's metadata and its score
// (larger is nearer for every metric).
struct SearchResult {
  std::string key;
  std::string metadata;
  float score = 0.0f;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

namespace vector_store {

// Stores or replaces the entry under `key`, whatever metric it had, and
// adds the key to the list. Before anything is written it refuses an empty
// vector ("vector cannot be empty"), a key, metadata or vector too long for
// its u32 field, and a key that names an engine record: the key list's own
// key, a key beginning with a byte below 0x20 (the binary keyspaces of rows,
// indexes and journals) or with "__catalog__/" or "hnsw:".
Result<void> upsert_vector(const quivel_core::OwnedTransactionSession& session, VectorState& state,
                           std::string_view key, std::string_view metadata, std::span<const float> vector,
                           quivel_core::Metric metric);

// None when the key holds no value; "unsupported metric: {requested}" when
// the entry was stored under another metric.
Result<std::optional<std::vector<float>>> get_vector(const quivel_core::OwnedTransactionSession& session,
                                                     std::string_view key, quivel_core::Metric metric);

// One element per key, in the given order; the first error fails the call.
Result<std::vector<std::optional<std::vector<float>>>> get_vectors(
    const quivel_core::OwnedTransactionSession& session, std::span<const std::string> keys,
    quivel_core::Metric metric);

// The best `k` entries, best first: greater score first under the IEEE
// total order, except that a NaN score ranks after every number; equal
// scores by bytewise key, a prefix first. Candidates are `filter_keys` as
// given when present, else the key list. Keys without a value are skipped;
// an entry of another metric or dimension fails the search.
Result<std::vector<SearchResult>> search_similar(const quivel_core::OwnedTransactionSession& session,
                                                 const VectorState& state, std::span<const float> query,
                                                 quivel_core::Metric metric, std::size_t k,
                                                 std::optional<std::span<const std::string>> filter_keys);

// The key list record commit writes, or none when no key was added.
Result<std::optional<std::string>> key_list_to_commit(const VectorState& state);

}  // namespace vector_store

}  // namespace quivel_embedded
