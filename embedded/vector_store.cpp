// Scores are fixed to the bit: f32 arithmetic with sums in element order,
// compiled without contracting a multiply and an add into one fused
// operation, which would round differently.

#include "embedded/vector_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "embedded/leased_step.h"
#include "embedded/vector_entry.h"
#include "sql/catalog/keys.h"

namespace quivel_embedded {

// The set gets its own copies of the strings, and must get them before the list is moved away.
// With repeated keys the set is smaller than the list.
VectorKeyIndex VectorKeyIndex::from_keys(std::vector<std::string> keys) {
  VectorKeyIndex index;
  index.set_.reserve(keys.size());
  index.set_.insert(keys.begin(), keys.end());
  index.keys_ = std::move(keys);
  return index;
}

// The set answers membership without scanning the list, and both change together so that they keep
// naming the same keys.
bool VectorKeyIndex::add(std::string_view key) {
  if (set_.contains(key)) return false;
  keys_.emplace_back(key);
  set_.emplace(key);
  return true;
}

namespace vector_store {

namespace {

using quivel_core::Metric;
using quivel_core::OwnedKVTransaction;
using quivel_core::OwnedTransactionSession;
using CoreError = quivel_core::Error;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Keys of records the engine itself keeps in the shared key space.
bool reserved_key(std::string_view key) {
  // The cast matters where char is signed: a first byte of 0x80 or more, as in non-ASCII UTF-8,
  // would be negative and so count as below 0x20. An empty key has no first byte and is not
  // reserved.
  return key == kVectorIndexKey || (!key.empty() && static_cast<unsigned char>(key.front()) < 0x20) ||
         key.starts_with(quivel_sql::catalog::kCatalogKeyspace) || key.starts_with("hnsw:");
}

// The order of the checks decides which error is reported: an empty vector under a reserved key is
// refused as empty.
std::optional<CoreError> refusal(std::string_view key, std::string_view metadata, std::size_t elements) {
  if (elements == 0) return CoreError::InvalidFormat{"vector cannot be empty"};
  if (key.size() > kU32Max) return CoreError::InvalidParameter{"key", "longer than 4294967295 bytes"};
  if (metadata.size() > kU32Max) return CoreError::InvalidParameter{"metadata", "longer than 4294967295 bytes"};
  if (elements > kU32Max) return CoreError::InvalidParameter{"vector", "more than 4294967295 elements"};
  if (reserved_key(key)) return CoreError::InvalidParameter{"key", "reserved for engine records"};
  return std::nullopt;
}

std::unexpected<CoreError> other_metric(Metric requested) {
  return fail(CoreError::UnsupportedMetric{std::string(quivel_core::metric_name(requested))});
}

// The stored key list as the transaction sees it; empty when none is stored.
Result<std::vector<std::string>> read_key_list(OwnedKVTransaction& txn) {
  auto stored = txn.get(kVectorIndexKey);
  // Two levels are unpacked here: the outer result tells whether the read failed, the inner
  // optional whether the key has a value.
  if (!stored) return fail(std::move(stored).error());
  if (!*stored) return std::vector<std::string>{};
  auto keys = decode_index(**stored);
  if (!keys) return fail(std::move(keys).error());
  return std::move(*keys);
}

// A missing key is an empty result, while a damaged entry or one of another metric is an error.
Result<std::optional<std::vector<float>>> read_vector(OwnedKVTransaction& txn, std::string_view key, Metric metric) {
  auto stored = txn.get(key);
  if (!stored) return fail(std::move(stored).error());
  if (!*stored) return std::optional<std::vector<float>>();
  auto decoded = decode_vector_entry(**stored);
  if (!decoded) return fail(std::move(decoded).error());
  if (decoded->metric != metric) return other_metric(metric);
  return std::optional<std::vector<float>>(std::move(decoded->vector));
}

float squared_norm(std::span<const float> v) {
  // Sums start at -0 because adding it changes no number, not even -0. Starting at +0 would turn a
  // sum of -0 terms into +0, which ranks differently.
  float sum = -0.0f;
  for (float x : v) sum += x * x;
  return sum;
}

// Larger is nearer for every metric.
float score(Metric metric, std::span<const float> q, float query_norm, const VectorEntryView& s) {
  // The loops run over the query's length and read the entry without a bounds check, so the caller
  // must have found both dimensions equal.
  const std::size_t n = q.size();
  switch (metric) {
    case Metric::Cosine: {
      float dot = -0.0f;
      float ns = -0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        const float si = s.element(i);
        dot += q[i] * si;
        ns += si * si;
      }
      // A zero vector has no direction, and dividing by its norm would give NaN. The comparison
      // also holds for -0, so it scores 0.
      if (query_norm == 0.0f || n == 0 || ns == 0.0f) return 0.0f;
      // For q = (3, 4) and s = (6, 8) the dot product is 50 and ns is 100, giving 50 / (10 * 5) =
      // 1.
      return dot / (std::sqrt(ns) * query_norm);
    }
    case Metric::L2: {
      float sum = -0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        const float d = q[i] - s.element(i);
        sum += d * d;
      }
      // Negated so that a smaller distance scores higher: (0, 0) against (3, 4) gives -5.
      return -std::sqrt(sum);
    }
    case Metric::InnerProduct: {
      float dot = -0.0f;
      for (std::size_t i = 0; i < n; ++i) dot += q[i] * s.element(i);
      return dot;
    }
  }
  return 0.0f;
}

// A score's place in the ranking, larger first: the IEEE total order of
// the numbers (-0 below +0), and every NaN below all of them, so a damaged
// vector never becomes the top hit.
std::uint32_t rank(float score) {
  // No number maps to 0: even negative infinity ranks at 0x007FFFFF.
  if (std::isnan(score)) return 0;
  const auto bits = std::bit_cast<std::uint32_t>(score);
  // Negative numbers have all bits flipped, since their raw bits grow as they get smaller; the
  // others get the top bit, which puts them above. So -1 becomes 0x407FFFFF, -0 0x7FFFFFFF, +0
  // 0x80000000 and 1 0xBF800000.
  return (bits >> 31) != 0 ? ~bits : bits | 0x80000000u;
}

// Comparing integer ranks gives the sorts a strict order even with NaN scores, which comparing the
// floats would not.
bool better(const SearchResult& a, const SearchResult& b) {
  const std::uint32_t ra = rank(a.score);
  const std::uint32_t rb = rank(b.score);
  if (ra != rb) return ra > rb;
  return a.key < b.key;  // bytewise, a prefix first
}

}  // namespace

Result<void> upsert_vector(const OwnedTransactionSession& session, VectorState& state, std::string_view key,
                           std::string_view metadata, std::span<const float> vector, Metric metric) {
  // Must come before encoding, which narrows both lengths to 32 bits without checking them.
  if (auto refused = refusal(key, metadata, vector.size())) return fail(std::move(*refused));
  std::string entry = encode_vector_entry(metric, metadata, vector);
  auto written = run_leased_step(session, [&](OwnedKVTransaction& txn) -> Result<void> {
    if (auto put = txn.put(std::string(key), std::move(entry)); !put) return fail(std::move(put).error());
    return {};
  });
  if (!written) return written;
  // The entry stands in the transaction even if the key list fails to load.
  state.vectors_written = true;
  // The list is loaded by the first upsert and then kept in the state. The entry just put cannot
  // have overwritten its record, because that key is reserved.
  if (!state.vector_key_index) {
    auto keys = run_leased_step(session, read_key_list);
    if (!keys) return fail(std::move(keys).error());
    state.vector_key_index = VectorKeyIndex::from_keys(std::move(*keys));
  }
  // Replacing a vector under a listed key leaves the list as it is, so it causes no rewrite at
  // commit.
  if (state.vector_key_index->add(key)) state.vector_index_dirty = true;
  return {};
}

Result<std::optional<std::vector<float>>> get_vector(const OwnedTransactionSession& session, std::string_view key,
                                                     Metric metric) {
  return run_leased_step(session, [&](OwnedKVTransaction& txn) { return read_vector(txn, key, metric); });
}

Result<std::vector<std::optional<std::vector<float>>>> get_vectors(const OwnedTransactionSession& session,
                                                                   std::span<const std::string> keys,
                                                                   Metric metric) {
  using Vectors = std::vector<std::optional<std::vector<float>>>;
  // One leased step covers all keys. A key given twice is read twice and fills two elements.
  return run_leased_step(session, [&](OwnedKVTransaction& txn) -> Result<Vectors> {
    Vectors out;
    out.reserve(keys.size());
    for (const std::string& key : keys) {
      auto vector = read_vector(txn, key, metric);
      if (!vector) return fail(std::move(vector).error());
      out.push_back(std::move(*vector));
    }
    return out;
  });
}

Result<std::vector<SearchResult>> search_similar(const OwnedTransactionSession& session, const VectorState& state,
                                                 std::span<const float> query, Metric metric, std::size_t k,
                                                 std::optional<std::span<const std::string>> filter_keys) {
  // Returns before anything is read, so a k of 0 reports no metric, dimension or storage error.
  if (k == 0) return std::vector<SearchResult>{};
  const float query_norm = std::sqrt(squared_norm(query));

  // Owns the strings when the list has to be read here; candidates only points at them, so this
  // must live until scoring ends.
  std::vector<std::string> loaded;
  std::span<const std::string> candidates;
  if (filter_keys) {
    candidates = *filter_keys;
  } else if (state.vector_key_index) {
    // The state's list comes before the stored record because it also holds keys this transaction
    // added, which the record lacks until commit.
    candidates = state.vector_key_index->keys();
  } else {
    // The state is const here, so a list loaded for a search is not kept for the next one.
    auto keys = run_leased_step(session, read_key_list);
    if (!keys) return fail(std::move(keys).error());
    loaded = std::move(*keys);
    candidates = loaded;
  }

  auto scored = run_leased_step(session, [&](OwnedKVTransaction& txn) -> Result<std::vector<SearchResult>> {
    std::vector<SearchResult> results;
    results.reserve(candidates.size());
    for (const std::string& key : candidates) {
      auto stored = txn.get(key);
      if (!stored) return fail(std::move(stored).error());
      if (!*stored) continue;
      auto entry = read_vector_entry(**stored);
      if (!entry) return fail(std::move(entry).error());
      if (entry->metric != metric) return other_metric(metric);
      // This check is what allows score to read the entry by the query's length.
      if (entry->count != query.size()) return fail(CoreError::DimensionMismatch{entry->count, query.size()});
      // The metadata is copied because the view points into the stored value, which is gone after
      // this iteration.
      results.push_back(SearchResult{key, std::string(entry->metadata), score(metric, query, query_norm, *entry)});
    }
    return results;
  });
  if (!scored) return scored;

  std::vector<SearchResult>& results = *scored;
  // Selecting the best k first means that only those are sorted: of 1000 hits with k = 10, ten.
  // When k is at least the number of hits, the cut would not lie inside the vector and is skipped.
  if (results.size() > k) {
    const auto cut = results.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(results.begin(), cut, results.end(), better);
    results.erase(cut, results.end());
  }
  // The selection leaves the kept hits in no particular order. Two hits compare equal only when
  // the same key was a candidate twice.
  std::stable_sort(results.begin(), results.end(), better);
  return scored;
}

Result<std::optional<std::string>> key_list_to_commit(const VectorState& state) {
  if (!state.vector_index_dirty) return std::optional<std::string>();
  static const std::vector<std::string> kNoKeys;
  // upsert_vector sets the dirty flag only with a loaded list. The static empty list lets both
  // branches yield a reference, so the keys are not copied.
  auto encoded = encode_index(state.vector_key_index ? state.vector_key_index->keys() : kNoKeys);
  if (!encoded) return fail(std::move(encoded).error());
  return std::optional<std::string>(std::move(*encoded));
}

}  // namespace vector_store

}  // namespace quivel_embedded
