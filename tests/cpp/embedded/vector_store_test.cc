// The embedded vector store on both stores, through owned transactions:
// entries and the key list as stored, refusals before any write, exact
// search with its scores and total order (NaN last, ties by bytewise key),
// and the key list's life across commit, read-only use and savepoints.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "embedded/database.h"
#include "embedded/leased_step.h"
#include "embedded/owned_transaction.h"
#include "embedded/vector_entry.h"
#include "embedded/vector_store.h"
#include "embedded_fixture.h"

namespace quivel_embedded::testing {
namespace {

using quivel_core::Metric;
using quivel_core::TxnMode;
using Vec = std::vector<float>;
using Keys = std::vector<std::string>;

// The least significant byte goes first, whatever the host's own byte order: 258 gives 02 01 00
// 00. Expected records are built from this, so the tests pin the stored layout itself and not
// merely that encoding and decoding agree.
std::string u32_bytes(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Works on the bit pattern, so no value is rounded or normalised: 1.5f is 0x3FC00000 and gives 00
// 00 C0 3F.
std::string f32_bytes(float f) { return u32_bytes(std::bit_cast<std::uint32_t>(f)); }

// Vectors holding NaN or -0.0f have to be compared as bits: float equality would call a NaN
// different from itself and would not notice -0.0f turning into 0.0f.
std::vector<std::uint32_t> bits_of(const Vec& v) {
  std::vector<std::uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

Keys keys_of(const std::vector<SearchResult>& results) {
  Keys out;
  for (const auto& r : results) out.push_back(r.key);
  return out;
}

// ---- the records, byte by byte ----

TEST(VectorStoreRecords, EntryLayoutAndDecodeTexts) {
  const std::string entry = encode_vector_entry(Metric::L2, "md", Vec{1.5f, -2.0f});
  // One metric byte, two u32 counts (both 2 here), the metadata, then the elements: 1 + 4 + 4 + 2
  // + 8 = 19 bytes, with no padding before the floats.
  EXPECT_EQ(entry, std::string("\x01", 1) + u32_bytes(2) + u32_bytes(2) + "md" + f32_bytes(1.5f) + f32_bytes(-2.0f));
  // Bytes after the elements are ignored; the elements sit unaligned.
  auto decoded = decode_vector_entry(entry + "tail");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->metric, Metric::L2);
  EXPECT_EQ(decoded->vector, (Vec{1.5f, -2.0f}));

  struct Case {
    std::string bytes;
    std::string message;
  };
  // The fixed part is 9 bytes: 8 are too short, while 9 get as far as the metric check. The metric
  // byte is read as unsigned, so 0xff is reported as 255 and not -1. In the last case 9 + 5 *
  // 4294967295 would come to 4 in 32-bit arithmetic and pass for a complete entry, so the needed
  // size has to be summed in something wider.
  const std::vector<Case> cases = {
      {"", "invalid format: vector entry too short"},
      {std::string(8, '\0'), "invalid format: vector entry too short"},
      {std::string("\x03", 1) + u32_bytes(0) + u32_bytes(0), "unsupported metric: unknown(3)"},
      {std::string("\xff", 1) + u32_bytes(1) + u32_bytes(0) + f32_bytes(1), "unsupported metric: unknown(255)"},
      {std::string("\x00", 1) + u32_bytes(2) + u32_bytes(1) + "m" + f32_bytes(1), "invalid format: vector entry truncated"},
      {std::string("\x02", 1) + u32_bytes(0) + u32_bytes(3) + "mm", "invalid format: vector entry truncated"},
      // Counts near u32 do not wrap the length check.
      {std::string("\x00", 1) + u32_bytes(0xFFFFFFFF) + u32_bytes(0xFFFFFFFF), "invalid format: vector entry truncated"},
  };
  for (const Case& c : cases) {
    auto r = decode_vector_entry(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(VectorStoreRecords, KeyListLayoutAndDecodeTexts) {
  // The list is unsorted and holds an empty key, a key with a zero byte and a repeat. The explicit
  // length 2 is needed because a string built from the bare literal would end at the zero byte.
  const Keys keys = {"b", "", std::string("\x00z", 2), "b"};
  auto encoded = encode_index(keys);
  ASSERT_TRUE(encoded);
  // A count, then each key as its length and bytes in the order given: 4 + 5 + 4 + 6 + 5 = 24
  // bytes. Neither sorting nor merging takes place.
  EXPECT_EQ(*encoded, u32_bytes(4) + u32_bytes(1) + "b" + u32_bytes(0) + u32_bytes(2) + std::string("\x00z", 2) +
                          u32_bytes(1) + "b");
  auto decoded = decode_index(*encoded + "ignored");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, keys);
  // A list holding a key twice keeps both.
  EXPECT_EQ(VectorKeyIndex::from_keys(*decoded).keys(), keys);
  // A stored count of zero is a valid empty list, unlike the zero-byte input below, which is an
  // error.
  EXPECT_EQ(decode_index(u32_bytes(0)).value(), Keys{});

  struct Case {
    std::string bytes;
    std::string message;
  };
  // Two messages tell where the bytes ran out. "index truncated" means that a key's length field
  // is incomplete, as with "xyz", 3 bytes where 4 are needed; "index key truncated" means that the
  // length was read but the key is shorter, 2 bytes of 5. The last case shows that a huge count is
  // not refused by itself: decoding goes on to the first key and fails there.
  const std::vector<Case> cases = {
      {"", "invalid format: index too short"},
      {"abc", "invalid format: index too short"},
      {u32_bytes(1), "invalid format: index truncated"},
      {u32_bytes(2) + u32_bytes(1) + "a" + "xyz", "invalid format: index truncated"},
      {u32_bytes(1) + u32_bytes(5) + "ab", "invalid format: index key truncated"},
      {u32_bytes(0xFFFFFFFF) + u32_bytes(0xFFFFFFFF), "invalid format: index key truncated"},
  };
  for (const Case& c : cases) {
    auto r = decode_index(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// ---- through owned transactions ----

class VectorStoreTest : public EmbeddedFixture {
 protected:
  // Uses EXPECT because gtest's fatal assertions can only stand in functions returning void. On
  // failure the message is recorded and the caller gets a null pointer.
  std::unique_ptr<OwnedEmbeddedTransaction> begin(TxnMode mode = TxnMode::ReadWrite) {
    auto txn = db_->begin_owned_embedded_transaction(mode);
    EXPECT_TRUE(txn) << txn.error().message();
    return txn ? std::move(*txn) : nullptr;
  }
  // A failed ASSERT here leaves only this helper; the calling test records the failure and runs
  // on.
  static void upsert(OwnedEmbeddedTransaction& txn, std::string_view key, const Vec& v, Metric metric = Metric::L2,
                     std::string_view metadata = "") {
    auto r = txn.upsert_vector(key, metadata, v, metric);
    ASSERT_TRUE(r) << key << ": " << r.error().message();
  }
  // No filter means every key in the key list, while a filter that is present but empty means no
  // candidates at all. A failed search is recorded and comes back as an empty result.
  static std::vector<SearchResult> search(OwnedEmbeddedTransaction& txn, const Vec& q, Metric metric, std::size_t k,
                                          std::optional<Keys> filter = std::nullopt) {
    std::optional<std::span<const std::string>> keys;
    // The span only borrows the strings; `filter` is a by-value parameter and so outlives the call
    // below.
    if (filter) keys = *filter;
    auto r = txn.search_similar(q, metric, k, keys);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : std::vector<SearchResult>{};
  }
  // Success gives an empty string, so comparing with an expected message also fails when the
  // search unexpectedly succeeds.
  static std::string search_error(OwnedEmbeddedTransaction& txn, const Vec& q, Metric metric, std::size_t k = 10) {
    auto r = txn.search_similar(q, metric, k, std::nullopt);
    return r ? std::string() : r.error().message();
  }
  // Writes straight to the key-value layer inside the same transaction, past the checks and the
  // key list of upsert_vector. Tests use it to plant values that are no entries, entries that no
  // list names, and a damaged list.
  static void put_raw(OwnedEmbeddedTransaction& txn, std::string key, std::string value) {
    auto r = run_leased_step(txn.session(), [&](quivel_core::OwnedKVTransaction& kv) -> Result<void> {
      if (auto put = kv.put(std::move(key), std::move(value)); !put) return fail(std::move(put).error());
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
  }
  // The committed key list, decoded; none when the store holds none.
  std::optional<Keys> stored_key_list() {
    // A fresh transaction on the underlying store sees only what was committed, not the list that
    // an open transaction holds in memory.
    auto txn = db_->store().begin(TxnMode::ReadOnly);
    auto value = txn.get(kVectorIndexKey);
    EXPECT_TRUE(value);
    // Two cases meet here: a failed read, which the line above has recorded as a failure, and a
    // key that is absent, which is a valid answer.
    if (!value || !*value) return std::nullopt;
    auto keys = decode_index(**value);
    EXPECT_TRUE(keys) << keys.error().message();
    return keys ? std::optional<Keys>(*keys) : std::nullopt;
  }
};

TEST_P(VectorStoreTest, StoresReadsAndReplacesEntries) {
  auto txn = begin();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each element is one that careless handling would alter: a negative zero, an infinity, a NaN
  // and the smallest subnormal, which flushing to zero would lose.
  const Vec odd = {-0.0f, std::numeric_limits<float>::infinity(), nan, 1e-45f};
  upsert(*txn, "odd", odd, Metric::InnerProduct, std::string("\x00meta", 5));
  upsert(*txn, "plain", {1, 2, 3}, Metric::Cosine);

  auto got = txn->get_vector("odd", Metric::InnerProduct);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(bits_of(**got), bits_of(odd));
  EXPECT_EQ(txn->get_vector("missing", Metric::L2).value(), std::nullopt);
  auto other = txn->get_vector("plain", Metric::L2);
  ASSERT_FALSE(other);
  // The message names the metric asked for, l2, and not the stored one, cosine.
  EXPECT_EQ(other.error().message(), "core error: unsupported metric: l2");

  // Results line up with the request: three keys give three slots, the missing one is empty in its
  // place and the repeated key is answered twice.
  const Keys asked = {"plain", "missing", "plain"};
  auto many = txn->get_vectors(asked, Metric::Cosine);
  ASSERT_TRUE(many) << many.error().message();
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[0], Vec({1, 2, 3}));
  EXPECT_EQ((*many)[1], std::nullopt);
  EXPECT_EQ((*many)[2], Vec({1, 2, 3}));
  EXPECT_EQ(txn->get_vectors(std::span<const std::string>(), Metric::L2).value().size(), 0u);
  // The first error fails the whole call.
  const Keys mixed = {"plain", "odd"};
  // "plain" alone would succeed under Cosine, but "odd" is stored as InnerProduct, and no partial
  // result is returned.
  auto failed = txn->get_vectors(mixed, Metric::Cosine);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "core error: unsupported metric: cosine");

  // A replacement takes the new metric and length, and the key stays listed once.
  upsert(*txn, "plain", {7}, Metric::L2, "new");
  EXPECT_EQ(txn->get_vector("plain", Metric::L2).value(), Vec({7}));
  ASSERT_TRUE(txn->vectors().vector_key_index);
  // Keys stand in the order of their first upsert; replacing "plain" neither moves it nor adds it
  // again.
  EXPECT_EQ(txn->vectors().vector_key_index->keys(), (Keys{"odd", "plain"}));
  auto hit = search(*txn, {7}, Metric::L2, 5, Keys{"plain"});
  ASSERT_EQ(hit.size(), 1u);
  // L2 scores are negated distances so that larger is better, hence an exact match gives the
  // negative of zero.
  EXPECT_EQ(hit[0], (SearchResult{"plain", "new", -0.0f}));
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(stored_key_list(), (Keys{"odd", "plain"}));
}

TEST_P(VectorStoreTest, GetOfValuesThatAreNoEntries) {
  auto txn = begin();
  // Eight bytes, one fewer than an entry's fixed part, so this fails on length; the longer text
  // below gets past that check and has its first letter taken for a metric, 97.
  put_raw(*txn, "short", "12345678");
  put_raw(*txn, "text", "a longer text value");  // 'a' is 0x61
  struct Case {
    std::string key;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"short", "core error: invalid format: vector entry too short"},
                                         {"text", "core error: unsupported metric: unknown(97)"}}) {
    auto r = txn->get_vector(c.key, Metric::L2);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A failed read leaves the transaction usable.
  upsert(*txn, "v", {1});
  ASSERT_TRUE(txn->commit());
}

TEST_P(VectorStoreTest, RefusesBeforeWritingAnything) {
  auto txn = begin();
  auto empty = txn->upsert_vector("k", "m", Vec{}, Metric::L2);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "core error: invalid format: vector cannot be empty");

  // Besides the list's own key, these are keys starting with a byte from 0x00 to 0x1f and keys
  // under the prefixes "__catalog__/" and "hnsw:", each prefix also tried with nothing after it.
  const Keys refused = {std::string(kVectorIndexKey), std::string("\x00quivel/x", 9), "\x01row", "\x1f",
                        "__catalog__/tables/t", "__catalog__/", "hnsw:meta:idx", "hnsw:"};
  for (const std::string& key : refused) {
    auto r = txn->upsert_vector(key, "", Vec{1}, Metric::L2);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(), "core error: invalid parameter key: reserved for engine records");
  }
  // The refusals come before any state changes: the list was not even loaded, and nothing is
  // marked for commit.
  EXPECT_FALSE(txn->vectors().vector_key_index);
  EXPECT_FALSE(txn->vectors().vectors_written);
  const Keys probe = {"k", "hnsw:meta:idx", "__catalog__/tables/t"};
  // Reading a reserved key is not refused, it simply finds nothing. That "k" is missing too shows
  // that the empty vector left no entry.
  auto probed = txn->get_vectors(probe, Metric::L2);
  ASSERT_TRUE(probed);
  for (const auto& v : *probed) EXPECT_EQ(v, std::nullopt);

  // Near misses are ordinary keys.
  const Keys accepted = {" leading space", "__catalog__", "hnsw", "HNSW:x", "__quivel_vector_index2", ""};
  for (const std::string& key : accepted) upsert(*txn, key, {1});
  ASSERT_TRUE(txn->commit());
  // The list keeps upsert order, not key order: the empty key, which would sort first, was written
  // last and stays last.
  EXPECT_EQ(stored_key_list(), accepted);
  EXPECT_FALSE(stored_key_list()->empty());
}

// Sizes beyond a u32 field are refused before anything is read or written;
// the bytes come from a mapping that reserves no memory.
TEST_P(VectorStoreTest, RefusesSizesBeyondTheirFields) {
  // Room for 2^32 + 1 floats: 17179869188 bytes. The key and metadata views below share the same
  // mapping.
  const std::size_t length = (std::size_t{1} << 32) * 4 + 4;
  void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) GTEST_SKIP() << "no address space for a 16 GiB mapping";
  char* bytes = static_cast<char*>(mapped);
  // Gives the huge key an ordinary first byte. Left at zero, it would start like the reserved keys
  // and could be refused for that and not for its length.
  bytes[0] = 'k';
  // One byte over the largest u32. Cut down to 32 bits this length would be 0.
  const std::string_view huge(bytes, (std::size_t{1} << 32));
  // Cut down to 32 bits, 2^32 + 1 would be 1 and look like a valid one-element vector, so the size
  // must be compared before it is narrowed.
  const std::span<const float> many(reinterpret_cast<const float*>(bytes), (std::size_t{1} << 32) + 1);
  auto txn = begin();
  struct Case {
    std::string_view key;
    std::string_view metadata;
    std::span<const float> vector;
    std::string message;
  };
  const Vec one = {1};
  const std::vector<Case> cases = {
      {huge, "", one, "core error: invalid parameter key: longer than 4294967295 bytes"},
      {"k", huge, one, "core error: invalid parameter metadata: longer than 4294967295 bytes"},
      {"k", "", many, "core error: invalid parameter vector: more than 4294967295 elements"},
  };
  for (const Case& c : cases) {
    auto r = txn->upsert_vector(c.key, c.metadata, c.vector, Metric::L2);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // `huge`, `many` and the cases dangle from here on; the checks below use none of them.
  munmap(mapped, length);
  EXPECT_FALSE(txn->vectors().vectors_written);
  EXPECT_EQ(txn->get_vector("k", Metric::L2).value(), std::nullopt);
}

TEST_P(VectorStoreTest, ScoresAreF32ArithmeticInElementOrder) {
  auto txn = begin();
  const Vec q = {1.0f, 2.0f, 0.1f};
  const Vec s = {3.0f, -4.0f, 0.7f};
  upsert(*txn, "c", s, Metric::Cosine, "mc");
  upsert(*txn, "l", s, Metric::L2);
  upsert(*txn, "i", s, Metric::InnerProduct);
  // The same sums by hand, term by term.
  const float dot = ((-0.0f + 1.0f * 3.0f) + 2.0f * -4.0f) + 0.1f * 0.7f;
  // The three sums come to about -4.93 for the dot product, 25.49 for the stored vector and 5.01
  // for the query. They start from -0.0f because adding that leaves every value as it is, while
  // starting from 0.0f would turn a sum of -0.0f into 0.0f.
  const float ns = ((-0.0f + 3.0f * 3.0f) + -4.0f * -4.0f) + 0.7f * 0.7f;
  const float nq = ((-0.0f + 1.0f * 1.0f) + 2.0f * 2.0f) + 0.1f * 0.1f;
  const float d0 = 1.0f - 3.0f;
  const float d1 = 2.0f - -4.0f;
  const float d2 = 0.1f - 0.7f;
  // The differences are -2, 6 and about -0.6, so the score is about -sqrt(40.36), or -6.35.
  const float l2 = -std::sqrt(((-0.0f + d0 * d0) + d1 * d1) + d2 * d2);
  // Two roots multiplied, not one root of the product: the two can round differently, and the
  // comparison below is exact. The result is about -0.436.
  const float cosine = dot / (std::sqrt(ns) * std::sqrt(nq));

  struct Case {
    Metric metric;
    std::string key;
    float score;
  };
  for (const Case& c : std::vector<Case>{{Metric::Cosine, "c", cosine}, {Metric::L2, "l", l2},
                                         {Metric::InnerProduct, "i", dot}}) {
    // The filter keeps the other two entries out; their metrics would make the search fail.
    const Keys only = {c.key};
    auto hits = search(*txn, q, c.metric, 1, only);
    ASSERT_EQ(hits.size(), 1u) << c.key;
    // Compared as bits, so a different order of summing or wider intermediate values would show in
    // the last place.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(hits[0].score), std::bit_cast<std::uint32_t>(c.score)) << c.key;
  }
  // A zero stored vector scores 0 under Cosine rather than NaN.
  upsert(*txn, "zero", {0, 0, 0}, Metric::Cosine);
  const Keys zero = {"zero"};
  EXPECT_EQ(search(*txn, q, Metric::Cosine, 1, zero).at(0).score, 0.0f);
}

TEST_P(VectorStoreTest, OrderIsTotalWithNaNLastAndTiesByBytewiseKey) {
  auto txn = begin();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The mended order: a damaged vector never becomes the top hit.
  upsert(*txn, "a", {nan, 0});
  upsert(*txn, "b", {1, 0});
  // "a" was written first and also sorts first by key, so only the rule that NaN ranks last can
  // put "b" ahead of it.
  EXPECT_EQ(keys_of(search(*txn, {1, 0}, Metric::L2, 10)), (Keys{"b", "a"}));
  EXPECT_EQ(keys_of(search(*txn, {1, 0}, Metric::L2, 1)), (Keys{"b"}));

  // InnerProduct with query [1] scores each entry by its one element.
  struct Entry {
    std::string key;
    float value;
  };
  // The values cover NaN of both signs, both infinities, both zeros and a four-way tie at 5.
  const std::vector<Entry> entries = {
      {"n2", nan},  {"n1", -nan},   {"ninf", -std::numeric_limits<float>::infinity()},
      {"mz", -0.0f}, {"pz", 0.0f},  {"ab", 5.0f},
      {"a", 5.0f},   {"\x80", 5.0f}, {"b", 5.0f},
      {"big", std::numeric_limits<float>::infinity()}, {"one", 1.0f}};
  // This also replaces the L2 entries "a" and "b" from above; left as they were, they would make
  // the searches below fail on their metric.
  for (const Entry& e : entries) upsert(*txn, e.key, {e.value}, Metric::InnerProduct);
  // The tie at 5 is settled by key with bytes taken as unsigned, which puts "\x80" after "b"; as
  // signed chars it would come first. 0.0f ranks above -0.0f, and the two NaNs follow negative
  // infinity in key order, whatever their signs.
  const Keys expected = {"big", "a", "ab", "b", "\x80", "one", "pz", "mz", "ninf", "n1", "n2"};
  std::vector<std::string> all;
  for (const Entry& e : entries) all.push_back(e.key);
  EXPECT_EQ(keys_of(search(*txn, {1}, Metric::InnerProduct, 100, all)), expected);
  // Selecting fewer keeps the best of the same order.
  for (std::size_t k : {1u, 3u, 4u, 8u, 10u}) {
    // The sizes cut at awkward places: 3 and 4 fall inside the tie at 5, 8 between -0.0f and
    // negative infinity, and 10 between the two NaNs. A selection that ignored the key while
    // choosing would fail at 3 or 4.
    EXPECT_EQ(keys_of(search(*txn, {1}, Metric::InnerProduct, k, all)), Keys(expected.begin(), expected.begin() + k))
        << k;
  }
}

TEST_P(VectorStoreTest, NearestFirstAndZeroQueriesInKeyOrder) {
  auto txn = begin();
  upsert(*txn, "far", {10, 0});
  upsert(*txn, "near", {1, 1});
  upsert(*txn, "mid", {3, 0});
  // Distances from (1, 0) are 1 for "near", 2 for "mid" and 9 for "far", so k = 2 drops the entry
  // written first.
  auto hits = search(*txn, {1, 0}, Metric::L2, 2);
  EXPECT_EQ(keys_of(hits), (Keys{"near", "mid"}));
  EXPECT_EQ(hits[0].score, -1.0f);

  // The L2 entries must go before the Cosine search below, which has no filter and would fail on
  // them.
  ASSERT_TRUE(txn->rollback());
  auto cos = begin();
  upsert(*cos, "y", {0, 1}, Metric::Cosine);
  upsert(*cos, "xx", {1, 0}, Metric::Cosine);
  upsert(*cos, "x", {-1, 0}, Metric::Cosine);
  // A zero query scores 0 against everything, so only the key decides. The entries were written in
  // reverse key order, and "x" comes before the longer "xx".
  auto zero = search(*cos, {0, 0}, Metric::Cosine, 10);
  EXPECT_EQ(keys_of(zero), (Keys{"x", "xx", "y"}));
  for (const auto& r : zero) EXPECT_EQ(std::bit_cast<std::uint32_t>(r.score), 0u);
}

TEST_P(VectorStoreTest, SearchRefusesOtherMetricsAndDimensions) {
  auto txn = begin();
  upsert(*txn, "l2", {1, 2}, Metric::L2);
  EXPECT_EQ(search_error(*txn, {1, 2}, Metric::Cosine), "core error: unsupported metric: cosine");
  // "expected" is the length of the stored vector, "got" that of the query.
  EXPECT_EQ(search_error(*txn, {1, 2, 3}, Metric::L2), "core error: dimension mismatch: expected 2, got 3");
  // The transaction stays usable and commits.
  EXPECT_EQ(search(*txn, {1, 2}, Metric::L2, 1).size(), 1u);
  ASSERT_TRUE(txn->commit());
}

TEST_P(VectorStoreTest, FilterKeysAreCandidatesAsGiven) {
  auto txn = begin();
  upsert(*txn, "a", {1});
  upsert(*txn, "b", {2});
  // An entry no upsert listed is found only when named.
  put_raw(*txn, "unlisted", encode_vector_entry(Metric::L2, "u", Vec{1}));
  // An empty filter is not treated as a missing one, which would have returned both listed
  // entries.
  EXPECT_TRUE(search(*txn, {1}, Metric::L2, 10, Keys{}).empty());
  EXPECT_EQ(keys_of(search(*txn, {1}, Metric::L2, 10)), (Keys{"a", "b"}));
  auto named = search(*txn, {1}, Metric::L2, 10, Keys{"b", "none", "unlisted", "b"});
  // "unlisted" is at distance 0 and leads; "b" is at distance 1 and appears twice because it was
  // named twice. The name without an entry is skipped without an error.
  EXPECT_EQ(keys_of(named), (Keys{"unlisted", "b", "b"}));
  EXPECT_EQ(named[0].metadata, "u");
}

TEST_P(VectorStoreTest, ZeroKAnswersWithoutTheSession) {
  auto txn = begin();
  upsert(*txn, "a", {1});
  ASSERT_TRUE(txn->rollback());
  // With k = 0 the answer comes before the closed transaction is looked at; the same search with k
  // = 1 fails on it below.
  auto none = txn->search_similar(Vec{1}, Metric::L2, 0, std::nullopt);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(search_error(*txn, {1}, Metric::L2, 1), "core error: transaction is closed");
  auto up = txn->upsert_vector("a", "", Vec{1}, Metric::L2);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "core error: transaction is closed");
}

TEST_P(VectorStoreTest, UpsertTwiceKeepsOneKeyAndMarksTheListOnce) {
  {
    auto txn = begin();
    upsert(*txn, "k", {1});
    upsert(*txn, "k", {2});
    EXPECT_EQ(txn->vectors().vector_key_index->keys(), Keys{"k"});
    // Set by the first upsert, which added the key; the second one replaced the entry and added
    // nothing to the list.
    EXPECT_TRUE(txn->vectors().vector_index_dirty);
    ASSERT_TRUE(txn->commit());
  }
  EXPECT_EQ(stored_key_list(), Keys{"k"});
  auto txn = begin();
  upsert(*txn, "k", {3}, Metric::Cosine);
  // Two separate flags: this one tells that an entry was written, the other that the list has
  // changed and must be stored at commit.
  EXPECT_TRUE(txn->vectors().vectors_written);
  EXPECT_FALSE(txn->vectors().vector_index_dirty);  // already listed: commit leaves the list alone
  upsert(*txn, "k2", {3}, Metric::Cosine);
  EXPECT_TRUE(txn->vectors().vector_index_dirty);
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(stored_key_list(), (Keys{"k", "k2"}));
}

TEST_P(VectorStoreTest, ReadingWritesNoKeyList) {
  auto txn = begin();
  // A store without a key list is searched as an empty one, not refused.
  EXPECT_TRUE(search(*txn, {1}, Metric::L2, 5).empty());
  EXPECT_EQ(txn->get_vector("a", Metric::L2).value(), std::nullopt);
  EXPECT_FALSE(txn->vectors().vector_key_index);  // a search does not keep the list
  ASSERT_TRUE(txn->commit());
  // Absent, not an empty list: the commit stored nothing under the list's key.
  EXPECT_EQ(stored_key_list(), std::nullopt);

  auto writer = begin();
  upsert(*writer, "a", {1});
  ASSERT_TRUE(writer->commit());
  // A read-only transaction searches what is committed and writes nothing.
  auto reader = begin(TxnMode::ReadOnly);
  EXPECT_EQ(keys_of(search(*reader, {1}, Metric::L2, 5)), Keys{"a"});
  auto refused = reader->upsert_vector("b", "", Vec{1}, Metric::L2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "core error: transaction is read-only");
  // The refused upsert left no mark, so the commit below has no list to write.
  EXPECT_FALSE(reader->vectors().vector_index_dirty);
  ASSERT_TRUE(reader->commit());
  EXPECT_EQ(stored_key_list(), Keys{"a"});
}

TEST_P(VectorStoreTest, CommittedKeysReachLaterTransactionsOnly) {
  auto txn = begin();
  upsert(*txn, "a", {1, 0}, Metric::L2, "ma");
  upsert(*txn, "b", {0, 1});
  auto other = begin();
  // The first transaction has written but not committed, so neither its list nor its entries are
  // visible here.
  EXPECT_TRUE(search(*other, {1, 0}, Metric::L2, 5).empty());
  ASSERT_TRUE(other->rollback());
  ASSERT_TRUE(txn->commit());
  // Both transactions are let go before the database they were begun on is reopened.
  txn.reset();
  other.reset();
  reopen();
  auto later = begin(TxnMode::ReadOnly);
  auto hits = search(*later, {1, 0}, Metric::L2, 5);
  EXPECT_EQ(keys_of(hits), (Keys{"a", "b"}));
  EXPECT_EQ(hits[0].metadata, "ma");
  EXPECT_EQ(later->get_vector("b", Metric::L2).value(), Vec({0, 1}));
}

TEST_P(VectorStoreTest, SavepointRollbackRestoresTheKeyList) {
  auto txn = begin();
  ASSERT_TRUE(txn->create_savepoint("before"));
  upsert(*txn, "a", {1});
  ASSERT_TRUE(txn->create_savepoint("s"));
  upsert(*txn, "b", {2});
  // Savepoint names match without regard to case: "S" finds the one created as "s".
  ASSERT_TRUE(txn->rollback_to_savepoint("S"));
  EXPECT_EQ(txn->vectors().vector_key_index->keys(), Keys{"a"});
  EXPECT_EQ(keys_of(search(*txn, {0}, Metric::L2, 5)), Keys{"a"});
  // Appended to the restored list, so the commit stores "a" and "c" with no trace of "b".
  upsert(*txn, "c", {3});
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(stored_key_list(), (Keys{"a", "c"}));

  // Back before the first upsert: no list, no flags, nothing written at commit.
  auto next = begin();
  ASSERT_TRUE(next->create_savepoint("before"));
  // This loads the committed list, "a" and "c", and adds "d". The rollback drops the loaded list
  // as a whole, not just the added key.
  upsert(*next, "d", {4});
  ASSERT_TRUE(next->rollback_to_savepoint("before"));
  EXPECT_FALSE(next->vectors().vector_key_index);
  EXPECT_FALSE(next->vectors().vector_index_dirty);
  EXPECT_FALSE(next->vectors().vectors_written);
  ASSERT_TRUE(next->commit());
  EXPECT_EQ(stored_key_list(), (Keys{"a", "c"}));
}

TEST_P(VectorStoreTest, DamagedKeyListFailsLoadsButKeepsTheEntry) {
  auto txn = begin();
  // Two bytes cannot hold the list's 4-byte count, so each load of the list fails.
  put_raw(*txn, std::string(kVectorIndexKey), "ab");
  EXPECT_EQ(search_error(*txn, {1}, Metric::L2), "core error: invalid format: index too short");
  auto up = txn->upsert_vector("a", "", Vec{1}, Metric::L2);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "core error: invalid format: index too short");
  EXPECT_FALSE(txn->vectors().vector_key_index);
  // The entry is there although its upsert reported an error: it is written before the list is
  // loaded, and the failed load does not undo it. A caller that wants neither has to roll back.
  EXPECT_EQ(txn->get_vector("a", Metric::L2).value(), Vec({1}));
}

// Runs each test above once per way of opening the database; without this line the TEST_P bodies
// would not run at all.
INSTANTIATE_TEST_SUITE_P(Stores, VectorStoreTest, ::testing::Values(OpenKind::New, OpenKind::Directory),
                         open_kind_name);

}  // namespace
}  // namespace quivel_embedded::testing
