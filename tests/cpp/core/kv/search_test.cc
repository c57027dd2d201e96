/*
 * Exercises the key search over a key-value store from two sides. The parameterized suite loads
 * keys into a real backend, runs glob and regex requests through a transaction, and checks the
 * matching entries, the number of candidates examined, the resume key and the exact error text.
 * The cursor suite replaces the transaction with a scripted one that records how its cursor was
 * opened and closed, and that can fail or cancel at a chosen position. Both build their requests
 * with the same small helpers and then tighten single fields, so a case differs from a valid
 * request only where it says so.
 */
#include "core/kv/search.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/kv/any.h"
#include "core/kv/owned.h"
#include "kv_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;
using namespace std::string_literals;

enum class Backend { Memory };

// Every backend the search runs on is one case here.
AnyKV open_store(Backend backend) {
  switch (backend) {
    case Backend::Memory:
      return memory_store();
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new backend is not handled here.
  std::abort();
}

KeySearchRequest request(KeySearchKind kind, std::string pattern, std::size_t limit = 100) {
  // The fields are filled by position. The nullopt is start_after, 1000 is the scan budget and 1
  // << 20 is max_bytes; the last two cannot be swapped, since 1048576 is above the largest
  // accepted scan budget of 1000000.
  return KeySearchRequest{kind, std::move(pattern), std::nullopt, limit, 1000, 1 << 20};
}
KeySearchRequest glob(std::string pattern, std::size_t limit = 100) {
  return request(KeySearchKind::Glob, std::move(pattern), limit);
}
KeySearchRequest regex(std::string pattern, std::size_t limit = 100) {
  return request(KeySearchKind::Regex, std::move(pattern), limit);
}

// Keeps the page's order, so comparing the result with a list checks the sort order as well as the
// set of keys.
std::vector<std::string> keys_of(const KeySearchPage& page) {
  std::vector<std::string> keys;
  for (const auto& e : page.entries) keys.push_back(e.key);
  return keys;
}

using Keys = std::vector<std::string>;

// SetUp opens a store for each test, and the exact scanned counts below depend on a test seeing
// only the keys it put itself.
class KeySearchTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { kv_.emplace(open_store(GetParam())); }

  // Writes all keys with one shared value in a single committed transaction. A failed ASSERT here
  // returns from this helper only; the calling test records the failure but keeps running.
  void put_all(const Keys& keys, const std::string& value = "v") {
    auto t = kv_->begin(TxnMode::ReadWrite);
    for (const auto& k : keys) ASSERT_TRUE(t.put(k, value));
    ASSERT_TRUE(t.commit_self());
  }

  OwnedKVTransactionPtr begin(TxnMode mode = TxnMode::ReadOnly) { return kv_->begin_owned_kv_transaction(mode); }

  // One search on a fresh read-only transaction.
  Result<KeySearchPage> search(const KeySearchRequest& r) {
    auto t = begin();
    auto page = search_keys(*t, r);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. The commit comes after the search has returned, so it also has to succeed when the
    // search itself failed.
    EXPECT_TRUE(t->commit());
    return page;
  }

  std::optional<AnyKV> kv_;
};

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::Memory:
      return "Memory";
  }
  return "Unknown";
}

// Without an instantiation googletest would not run the TEST_P bodies at all. The name function
// supplies the suffix of each test name, which must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Backends, KeySearchTest, ::testing::Values(Backend::Memory), backend_name);

TEST_P(KeySearchTest, GlobPrefixBoundsTheScanAndWholeKeysMustMatch) {
  put_all({"a", "user:1", "user:12", "user:2", "user:x1", "userx", "z"});
  auto page = search(glob("user:*1"));
  ASSERT_TRUE(page) << page.error();
  // "user:12" lies in the scanned range but ends in 2, so it is examined and rejected. "userx" is
  // outside the range, because its fifth byte is "x" and not ":".
  EXPECT_EQ(keys_of(*page), (Keys{"user:1", "user:x1"}));
  EXPECT_EQ(page->entries[0].value, "v");
  EXPECT_EQ(page->scanned, 4u);  // the four "user:" keys only
  EXPECT_EQ(page->next_start_after, std::nullopt);
}

TEST_P(KeySearchTest, QuestionMarkMatchesExactlyOneByteOfAnyValue) {
  // The literals are split after \xff because a hex escape takes every hex digit that follows, and
  // "c" is one. The s suffix keeps the zero byte in "a\0c"; a plain C string would end there.
  put_all({"abc", "a\xff"s "c", "a\nc", "a\0c"s, "ac", "abbc", "abcd", "xbc"});
  auto page = search(glob("a?c"));
  ASSERT_TRUE(page) << page.error();
  // Keys sort by unsigned byte value: 0x00, 0x0a, "b", then 0xff. "ac" has no byte for the
  // question mark, and "abbc" has one too many.
  EXPECT_EQ(keys_of(*page), (Keys{"a\0c"s, "a\nc", "abc", "a\xff"s "c"}));
}

TEST_P(KeySearchTest, EscapedStarIsLiteralAndPartOfThePrefix) {
  put_all({"x", "x*", "x*1", "x+", "xa"});
  // The raw string reads as "x", an escaped star, then a wildcard star. Only the last one ends the
  // literal prefix, so "x+" and "xa" are not even examined.
  KeySearchRequest r = glob(R"(x\**)");
  auto prepared = PreparedKeySearch::create(r);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->prefix(), "x*");
  auto page = search(r);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(keys_of(*page), (Keys{"x*", "x*1"}));
  EXPECT_EQ(page->scanned, 2u);
  EXPECT_EQ(error_text(search(glob(R"(x*\)"))), "invalid parameter pattern: glob ends with an escape byte");
}

TEST_P(KeySearchTest, PagesResumeAfterNextStartAfter) {
  put_all({"a", "k1", "k2", "k3", "m"});
  for (auto first : {glob("k*", 2), regex("^k", 2)}) {
    auto page1 = search(first);
    ASSERT_TRUE(page1) << page1.error();
    EXPECT_EQ(keys_of(*page1), (Keys{"k1", "k2"}));
    // The resume key is the last key returned and is exclusive: the next page starts just after
    // "k2". It is set because the page reached its limit, while the second page runs out of keys
    // first and leaves it empty.
    EXPECT_EQ(page1->next_start_after, "k2");

    KeySearchRequest next = first;
    next.start_after = page1->next_start_after;
    auto page2 = search(next);
    ASSERT_TRUE(page2) << page2.error();
    EXPECT_EQ(keys_of(*page2), (Keys{"k3"}));
    EXPECT_EQ(page2->next_start_after, std::nullopt);
  }
}

// A start_after below the glob's prefix must not hide the prefix's keys.
TEST_P(KeySearchTest, StartAfterBelowThePrefixStartsAtThePrefix) {
  put_all({"a", "b", "user:1", "user:2", "v"});
  KeySearchRequest r = glob("user:*");
  r.start_after = "a";
  auto page = search(r);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(keys_of(*page), (Keys{"user:1", "user:2"}));
  EXPECT_EQ(page->scanned, 2u);
  // From the last key of the prefix, and then from a key beyond the whole prefix range, the result
  // is an empty page and not an error.
  r.start_after = "user:2";
  page = search(r);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->entries.empty());
  r.start_after = "zzz";
  page = search(r);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->entries.empty());
}

TEST_P(KeySearchTest, InvalidRequestsAreRefusedBeforeAnyCursorOpens) {
  put_all({"a"});
  // Starts from a request that is valid in every field and applies one change, so the expected
  // error can only come from that change.
  auto with = [](std::function<void(KeySearchRequest&)> change) {
    KeySearchRequest r = glob("*");
    change(r);
    return r;
  };
  const std::pair<KeySearchRequest, std::string> cases[] = {
      {with([](auto& r) { r.limit = 0; }), "invalid parameter limit: must be between 1 and 10000"},
      {with([](auto& r) { r.limit = 10001; }), "invalid parameter limit: must be between 1 and 10000"},
      {with([](auto& r) { r.scan_budget = 0; }), "invalid parameter scan_budget: must be between 1 and 1000000"},
      {with([](auto& r) { r.scan_budget = 1000001; }),
       "invalid parameter scan_budget: must be between 1 and 1000000"},
      {with([](auto& r) { r.max_bytes = 0; }), "invalid parameter max_bytes: must be between 1 and 104857600"},
      {with([](auto& r) { r.max_bytes = 104857601; }),
       "invalid parameter max_bytes: must be between 1 and 104857600"},
      {with([](auto& r) { r.pattern = std::string(4097, 'a'); }),
       "invalid parameter pattern: must be at most 4096 bytes"},
      // Checked in order: the pattern's length comes first.
      {with([](auto& r) {
         r.pattern = std::string(4097, '\\');
         r.limit = 0;
       }),
       "invalid parameter pattern: must be at most 4096 bytes"},
      {with([](auto& r) {
         // The pattern is malformed too, yet the max_bytes error is expected: the numeric limits
         // are checked before the glob is parsed.
         r.pattern = "\\";
         r.max_bytes = 0;
       }),
       "invalid parameter max_bytes: must be between 1 and 104857600"},
      {with([](auto& r) { r.pattern = "ab\\"; }), "invalid parameter pattern: glob ends with an escape byte"},
  };
  auto t = begin();
  // A cursor held open makes any attempt to open another fail with "transaction is closed".
  auto holder = t->scan_prefix("");
  ASSERT_TRUE(holder);
  for (const auto& [r, text] : cases) EXPECT_EQ(error_text(search_keys(*t, r)), text);
  auto bad_regex = search_keys(*t, regex("(a"));
  ASSERT_FALSE(bad_regex);
  EXPECT_TRUE(bad_regex.error().is<Error::InvalidParameter>());
  // Only the start of the message is compared; the text after it is left open.
  EXPECT_TRUE(bad_regex.error().message().starts_with("invalid parameter pattern: missing )")) << bad_regex.error();
  // The compiled program is bounded: a short pattern cannot claim unbounded memory.
  std::string huge;
  while (huge.size() + 7 <= kKeySearchMaxPatternBytes) huge += ".{1000}";
  // Each repeat adds seven bytes and the loop stops within the length limit, so the refusal comes
  // from compiling the pattern and not from the length check.
  EXPECT_EQ(error_text(search_keys(*t, regex(huge))), "invalid parameter pattern: pattern too large - compile failed");
  // A valid request does reach the cursor and fails on the one held open. This shows that the
  // errors above were returned before an open was attempted.
  EXPECT_EQ(error_text(search_keys(*t, glob("*"))), "transaction is closed");
}

TEST_P(KeySearchTest, LongestPatternAndWidestBudgetsAreAccepted) {
  put_all({std::string(4096, 'k')});
  // The upper limits are inclusive: each value here is the largest accepted one, and one more is
  // refused in the test above. The pattern has no wildcard, so it matches just the key equal to
  // it.
  KeySearchRequest r = glob(std::string(4096, 'k'), 10000);
  r.scan_budget = 1000000;
  r.max_bytes = 104857600;
  auto page = search(r);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->entries.size(), 1u);
}

TEST_P(KeySearchTest, ScanBudgetCountsExaminedCandidates) {
  put_all({"a", "b", "c"});
  struct Case {
    KeySearchRequest request;
    std::size_t budget;
    std::string outcome;  // error text, or the keys joined by ","
  };
  // Flattens a result into one string for comparison; a trailing "+" means that the page carries a
  // resume key.
  auto joined = [](const Result<KeySearchPage>& p) {
    if (!p) return p.error().message();
    std::string out;
    for (const auto& e : p->entries) out += (out.empty() ? "" : ",") + e.key;
    return out + (p->next_start_after ? "+" : "");
  };
  // With keys a, b, c and a budget of 3, the third candidate uses up the budget before the cursor
  // has reported its end, so the search fails; a budget of 4 leaves room to see the end. A page
  // filled by the last allowed candidate still succeeds, and "q*" passes with a budget of 1
  // because it examines nothing. Candidates that do not match are charged as well, as "zzz" shows.
  const Case cases[] = {
      // Exactly as many keys as the budget: the search cannot tell it was done.
      {glob("*"), 3, "search scan budget exceeded: limit=3"},
      {glob("*"), 4, "a,b,c"},
      {glob("*"), 2, "search scan budget exceeded: limit=2"},
      {regex("zzz"), 2, "search scan budget exceeded: limit=2"},
      // The page fills on the budget's last candidate.
      {glob("*", 2), 2, "a,b+"},
      // One key in the prefix's range and a budget of one.
      {glob("a*"), 1, "search scan budget exceeded: limit=1"},
      {glob("a*"), 2, "a"},
      {glob("q*"), 1, ""},
  };
  for (const auto& c : cases) {
    KeySearchRequest r = c.request;
    r.scan_budget = c.budget;
    EXPECT_EQ(joined(search(r)), c.outcome) << r.pattern << " budget " << c.budget;
  }
}

// Sizes: key "k1" (2 bytes) with value "vv" (2 bytes) and a 1000-byte value under "big".
TEST_P(KeySearchTest, ByteBudgetIsStrictAndCountsWhatIsRead) {
  put_all({"k1"}, "vv");
  put_all({"big"}, std::string(1000, 'x'));
  struct Case {
    KeySearchRequest request;
    std::size_t max_bytes;
    std::string outcome;
  };
  // "big" costs 3 + 1000 = 1003 bytes and "k1" costs 2 + 2 = 4. The glob's prefix skips "big", so
  // it needs 4. A regex reads the whole store, so "^k" needs 1003 + 4 = 1007, and a pattern
  // without matches already fails at 1002 on the first key.
  const Case cases[] = {
      {glob("k*"), 4, "1"},  // exactly max_bytes passes
      {glob("k*"), 3, "search response size exceeded: limit=3, requested=4"},
      // A full page repeats its last key as next_start_after: 2 + 2 + 2.
      {glob("k*", 1), 6, "1"},
      {glob("k*", 1), 5, "search response size exceeded: limit=5, requested=6"},
      // Values of candidates that do not match count too.
      {regex("^k"), 1007, "1"},
      {regex("^k"), 1006, "search response size exceeded: limit=1006, requested=1007"},
      {regex("nothing"), 1002, "search response size exceeded: limit=1002, requested=1003"},
  };
  for (const auto& c : cases) {
    KeySearchRequest r = c.request;
    r.max_bytes = c.max_bytes;
    auto page = search(r);
    EXPECT_EQ(page ? std::to_string(page->entries.size()) : page.error().message(), c.outcome)
        << r.pattern << " max_bytes " << c.max_bytes;
  }
}

TEST_P(KeySearchTest, SeesPendingWritesOfItsTransaction) {
  put_all({"a", "b", "c"});
  // The search must run on this same transaction, since the writes are uncommitted; the fixture's
  // search helper would open another one and not see them.
  auto t = begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t->del("b"));
  ASSERT_TRUE(t->put("bb", "new"));
  ASSERT_TRUE(t->put("c", "changed"));
  auto page = search_keys(*t, glob("*"));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->entries,
            (std::vector<KeySearchEntry>{{"a", "v"}, {"bb", "new"}, {"c", "changed"}}));
  // This backend's cursor skips deleted keys altogether.
  EXPECT_EQ(page->scanned, 3u);
  ASSERT_TRUE(t->rollback());
}

// The cursor is closed on success and on failure: writes are accepted again.
TEST_P(KeySearchTest, SearchReleasesItsCursor) {
  put_all({"a", "b", "c"});
  auto t = begin(TxnMode::ReadWrite);
  ASSERT_TRUE(search_keys(*t, glob("*")));
  EXPECT_TRUE(t->put("d", "1"));
  KeySearchRequest tight = glob("*");
  // Four keys are visible by now, the pending "d" included, so this search stops partway with keys
  // left to read. The put that follows shows the cursor was released on that path too.
  tight.scan_budget = 1;
  EXPECT_EQ(error_text(search_keys(*t, tight)), "search scan budget exceeded: limit=1");
  EXPECT_TRUE(t->put("e", "1"));
  CancellationToken token;
  token.cancel();
  EXPECT_EQ(error_text(search_keys_with_cancellation(*t, glob("*"), token)), "key search cancelled");
  EXPECT_TRUE(t->put("f", "1"));
  EXPECT_TRUE(t->commit());
}

TEST_P(KeySearchTest, TokenSetBeforeTheCallCancels) {
  put_all({"a"});
  auto t = begin();
  CancellationToken token;
  // The same token passes first while unset, so the failures below can only be due to the flag.
  auto fresh = search_keys_with_cancellation(*t, glob("*"), token);
  ASSERT_TRUE(fresh) << fresh.error();
  CancellationToken shared = token;  // copies share one flag
  shared.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(error_text(search_keys_with_cancellation(*t, glob("*"), token)), "key search cancelled");
  // Even an empty range is not searched once cancelled.
  EXPECT_EQ(error_text(search_keys_with_cancellation(*t, glob("nothing*"), token)), "key search cancelled");
}

TEST_P(KeySearchTest, RegexIsByteOrientedAndUnanchored) {
  put_all({"abc", "a\xff"s "c", "a\nc", "\xc3\xa9t\xc3\xa9"s, "xabcx"});
  // Expected keys are listed in byte order, which puts "a\nc" before "abc". The accented letter is
  // the two bytes c3 a9, so "^.t" finds a9 where it wants "t", while "^..t" steps over both bytes.
  // The key with 0xff is not valid UTF-8 and still matches.
  const std::pair<std::string, Keys> cases[] = {
      {"b", {"abc", "xabcx"}},
      {"^a.c$", {"abc", "a\xff"s "c"}},  // "." is one byte, not a newline
      {"(?s)^a.c$", {"a\nc", "abc", "a\xff"s "c"}},
      {R"(\xff)", {"a\xff"s "c"}},
      {"^\xc3\xa9"s, {"\xc3\xa9t\xc3\xa9"s}},  // UTF-8 text in the pattern matches its bytes
      {"^.t", {}},                             // a two-byte character is two "."
      {"^..t", {"\xc3\xa9t\xc3\xa9"s}},
  };
  for (const auto& [pattern, expected] : cases) {
    auto page = search(regex(pattern));
    ASSERT_TRUE(page) << pattern << ": " << page.error();
    EXPECT_EQ(keys_of(*page), expected) << pattern;
  }
}

// A backtracking engine would need exponential time per key here.
TEST_P(KeySearchTest, PathologicalRegexOverLongKeysFinishes) {
  constexpr int kKeys = 10000;
  const std::string run(10000, 'a');
  // Commits the keys in batches of 1000, so no single transaction holds all of the roughly 100
  // million key bytes.
  for (int batch = 0; batch < kKeys; batch += 1000) {
    auto t = kv_->begin(TxnMode::ReadWrite);
    for (int i = batch; i < batch + 1000; ++i) ASSERT_TRUE(t.put(fmt_key(i) + run, ""));
    ASSERT_TRUE(t.commit_self());
  }
  // The one key that can match. All the others hold a long run of "a" without the final "b", which
  // is the costly case for a matcher that retries every way of splitting the run.
  put_all({"zz" + run + "b"}, "");
  KeySearchRequest r = regex("(a*)*b", kKeySearchMaxLimit);
  // The helper's defaults would end this search early: 1 << 20 bytes cover only about a hundred of
  // these keys, and 1000 candidates a tenth of them.
  r.scan_budget = kKeySearchMaxScanBudget;
  r.max_bytes = kKeySearchMaxBytes;
  auto page = search(r);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(keys_of(*page), (Keys{"zz" + run + "b"}));
  EXPECT_EQ(page->scanned, static_cast<std::uint64_t>(kKeys + 1));

  // The leading star leaves no literal prefix, so the glob also has to examine every key, and its
  // many stars pose the same splitting problem.
  KeySearchRequest g = glob("*a*a*a*a*a*a*a*a*b", kKeySearchMaxLimit);
  g.scan_budget = kKeySearchMaxScanBudget;
  g.max_bytes = kKeySearchMaxBytes;
  page = search(g);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(keys_of(*page), (Keys{"zz" + run + "b"}));
}

// A transaction whose cursor plays a fixed script: for the cursor failures and
// the mid-search cancellation that a real store cannot be made to produce.
struct Script {
  std::vector<KVPair> entries;
  std::string opened;  // how the cursor was opened
  // Zero-based position at which next_entry fails; unset means it does not. A value equal to the
  // number of entries fails in place of the normal end.
  std::optional<std::size_t> fail_at;
  bool close_fails = false;
  bool closed = false;
  // Runs at the start of each next_entry call with the position about to be read, including the
  // call that reports the end.
  std::function<void(std::size_t)> on_next;
};

class ScriptedCursor final : public OwnedKVScan {
 public:
  // Keeps a reference, so the Script must outlive the cursor. What the cursor records stays
  // readable after the search has destroyed it.
  explicit ScriptedCursor(Script& s) : s_(s) {}
  Result<std::optional<KVPair>> next_entry() override {
    if (s_.on_next) s_.on_next(pos_);
    // An unset fail_at does not compare equal to a position. The position is not advanced, so a
    // repeated call would fail in the same way.
    if (s_.fail_at == pos_) return fail(Error::InvalidFormat{"scripted"});
    if (pos_ == s_.entries.size()) return std::optional<KVPair>();
    return s_.entries[pos_++];
  }
  Result<void> close() override {
    // Recorded before the scripted failure, so a test can tell that close was called even when it
    // returned an error.
    s_.closed = true;
    if (s_.close_fails) return fail(Error::TxnClosed{});
    return {};
  }

 private:
  Script& s_;
  std::size_t pos_ = 0;
};

// A transaction whose scans all hand out the scripted cursor and note which kind of scan was asked
// for and with which bounds. The remaining methods return fixed results; writes are refused as
// read-only, in keeping with mode().
class ScriptedTxn final : public OwnedKVTransaction {
 public:
  explicit ScriptedTxn(Script& s) : s_(s) {}
  std::uint64_t id() const override { return 1; }
  TxnMode mode() const override { return TxnMode::ReadOnly; }
  Result<std::optional<std::string>> get(std::string_view) override { return std::optional<std::string>(); }
  Result<void> put(std::string, std::string) override { return fail(Error::TxnReadOnly{}); }
  Result<void> del(std::string) override { return fail(Error::TxnReadOnly{}); }
  Result<std::uint64_t> create_savepoint() override { return fail(Error::TxnClosed{}); }
  Result<void> rollback_to_savepoint(std::uint64_t) override { return fail(Error::TxnClosed{}); }
  Result<void> release_savepoint(std::uint64_t) override { return fail(Error::TxnClosed{}); }
  Result<OwnedKVScanPtr> scan_prefix(std::string_view prefix) override { return open("prefix " + std::string(prefix)); }
  Result<OwnedKVScanPtr> scan_range(std::string_view start, std::string_view end) override {
    return open("range " + std::string(start) + " " + std::string(end));
  }
  Result<OwnedKVScanPtr> scan_from(std::string_view start) override { return open("from " + std::string(start)); }
  Result<PendingWrites> journal_pending_writes() override { return PendingWrites(); }
  Result<void> commit() override { return {}; }
  Result<void> rollback() override { return {}; }

 private:
  Result<OwnedKVScanPtr> open(std::string how) {
    s_.opened = std::move(how);
    return std::make_unique<ScriptedCursor>(s_);
  }
  Script& s_;
};

TEST(KeySearchCursorTest, CursorBoundsFollowPrefixAndStartAfter) {
  struct Case {
    KeySearchRequest request;
    std::optional<std::string> start_after;
    std::string opened;
  };
  // Appending a zero byte gives the smallest key above start_after, which turns the exclusive
  // bound into an inclusive start. The end is the prefix with its last byte raised by one: ":"
  // (0x3a) becomes ";" (0x3b). A prefix of 0xff bytes cannot be raised, so that scan has no end
  // bound. A regex gets no prefix, even when it starts with a literal.
  const Case cases[] = {
      {glob("user:*"), std::nullopt, "prefix user:"},
      {glob("*x"), std::nullopt, "prefix "},
      {regex("^user:"), std::nullopt, "prefix "},
      {glob("user:*"), "user:5", "range user:5\0"s " user;"},
      {glob("user:*"), "a", "range user: user;"},  // never below the prefix
      {glob("user:*"), "zzz", "range user; user;"},  // past it: an empty range
      {glob("*x"), "k", "from k\0"s},
      {regex("^user:"), "k", "from k\0"s},
      {glob("\xff\xff*"s), "\xff\xff\x01"s, "from \xff\xff\x01\0"s},  // no prefix successor
  };
  for (const auto& c : cases) {
    Script s;
    ScriptedTxn t(s);
    KeySearchRequest r = c.request;
    r.start_after = c.start_after;
    ASSERT_TRUE(search_keys(t, r));
    EXPECT_EQ(s.opened, c.opened) << r.pattern;
    EXPECT_TRUE(s.closed);
  }
}

TEST(KeySearchCursorTest, CancellationIsSeenAfterEachExaminedCandidate) {
  Script s;
  s.entries = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
  CancellationToken token;
  std::size_t asked = 0;
  s.on_next = [&](std::size_t pos) {
    asked = pos + 1;
    // Sets the token while the third entry is being fetched. The search must then stop without
    // asking for the fourth, which leaves asked at 3.
    if (pos == 2) token.cancel();
  };
  ScriptedTxn t(s);
  EXPECT_EQ(error_text(search_keys_with_cancellation(t, glob("*"), token)), "key search cancelled");
  EXPECT_EQ(asked, 3u);  // stopped right after the candidate during which it was set
  EXPECT_TRUE(s.closed);
}

TEST(KeySearchCursorTest, SearchErrorsWinOverCloseErrors) {
  struct Case {
    std::optional<std::size_t> fail_at;
    bool close_fails;
    std::size_t scan_budget;
    std::string outcome;
  };
  // A close error is reported only when the search itself succeeded; then it turns a complete page
  // into a failure. With fail_at 1, "a" has been read before the error, and no partial page is
  // returned.
  const Case cases[] = {
      {std::nullopt, false, 10, "2"},
      {1, false, 10, "invalid format: scripted"},
      {1, true, 10, "invalid format: scripted"},
      {std::nullopt, true, 10, "transaction is closed"},
      {std::nullopt, true, 1, "search scan budget exceeded: limit=1"},
  };
  for (const auto& c : cases) {
    Script s;
    s.entries = {{"a", "1"}, {"b", "2"}};
    s.fail_at = c.fail_at;
    s.close_fails = c.close_fails;
    ScriptedTxn t(s);
    KeySearchRequest r = glob("*");
    r.scan_budget = c.scan_budget;
    auto page = search_keys(t, r);
    EXPECT_EQ(page ? std::to_string(page->entries.size()) : page.error().message(), c.outcome);
    // Holds for every row: the cursor is closed after a full scan, a read error and an exceeded
    // budget alike.
    EXPECT_TRUE(s.closed);
  }
}

}  // namespace
}  // namespace quivel_core
