/*
 * Runs one page of a key search over a transaction's cursor. The request is validated and its
 * pattern compiled before a cursor is opened; the cursor is then bounded by the glob's literal
 * prefix and the resume key, and candidates are read from it one by one. The loop ends when the
 * page fills, the keys run out, a budget is exceeded or the caller cancels. An exceeded budget or
 * a cancellation is an error, and the entries gathered so far are dropped with it.
 */
#include "core/kv/search.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <limits>
#include <utility>

#include "core/bytes.h"
#include "core/kv/owned.h"
#include "core/try.h"

namespace quivel_core {

namespace {

// Compiled program and matching caches together; a pattern that needs more
// fails to compile instead of growing without bound.
constexpr std::int64_t kRegexMaxMem = std::int64_t{8} << 20;

// Stops at the largest size instead of wrapping, since a wrapped sum would look small and pass the
// max_bytes tests. Comparing with kMax - b keeps the test itself from overflowing.
std::size_t add_saturating(std::size_t a, std::size_t b) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  return a > kMax - b ? kMax : a + b;
}

Error range_error(const char* parameter, std::size_t max) {
  return Error::InvalidParameter{parameter, fmt::format("must be between 1 and {}", max)};
}

// Zero is refused too: with a limit of 0 the test for a full page in collect_page could not come
// true.
bool in_range(std::size_t value, std::size_t max) { return value >= 1 && value <= max; }

// Tells three outcomes apart: an error, an empty optional at the end of the scan, and a candidate,
// whose own value may be absent for a deletion.
Result<std::optional<KeySearchCandidate>> next_candidate(OwnedKVScan& cursor) {
  QUIVEL_TRY_ASSIGN(auto entry, cursor.next_entry());
  if (!entry) return std::optional<KeySearchCandidate>();
  return KeySearchCandidate{std::move(entry->key), std::move(entry->value)};
}

// The cursor covers exactly the keys that can match and follow start_after:
// from the first key above start_after (but not below the prefix) up to the
// prefix's end, so it never reads a key the pattern rules out.
Result<OwnedKVScanPtr> open_cursor(OwnedKVTransaction& txn, const std::string& prefix,
                                   const std::optional<std::string>& start_after) {
  if (!start_after) return txn.scan_prefix(prefix);
  std::string start = *start_after;
  // The key with a zero byte added is the smallest string above it, so "k7" itself is skipped
  // while "k70" is still found.
  start.push_back('\0');
  if (start < prefix) start = prefix;
  std::optional<std::string> end = prefix_successor(prefix);
  if (!end) return txn.scan_from(start);
  // A resume key past the prefix's range, such as "z" for the prefix "a", would give a start above
  // the end; clamping makes the range empty instead.
  if (start > *end) start = *end;
  return txn.scan_range(start, *end);
}

Result<KeySearchPage> collect_page(OwnedKVScan& cursor, const PreparedKeySearch& search,
                                   const KeySearchRequest& request, const CancellationToken* cancel) {
  auto cancelled = [cancel] { return cancel != nullptr && cancel->is_cancelled(); };
  KeySearchPage page;
  page.entries.reserve(request.limit);
  if (cancelled()) return fail(Error::KeySearchCancelled{});
  const std::string& prefix = search.prefix();
  std::size_t scanned_bytes = 0;
  std::size_t response_bytes = 0;
  for (;;) {
    // Checked before asking for a candidate: a range of exactly scan_budget
    // keys still fails, since the search cannot tell it was complete.
    if (page.scanned == request.scan_budget) return fail(Error::SearchScanBudgetExceeded{request.scan_budget});
    QUIVEL_TRY_ASSIGN(auto candidate, next_candidate(cursor));
    if (!candidate) break;
    // Keys ascend, so the first key past the prefix ends the search.
    if (!prefix.empty() && !starts_with(candidate->key, prefix)) break;
    scanned_bytes = add_saturating(scanned_bytes, candidate->key.size());
    // A deleted key yields no entry, yet its key bytes and its place in the scan budget are
    // charged, so a long run of deletions is bounded as well.
    if (!candidate->value) {
      if (scanned_bytes > request.max_bytes) {
        return fail(Error::SearchResponseTooLarge{request.max_bytes, scanned_bytes});
      }
    } else {
      scanned_bytes = add_saturating(scanned_bytes, candidate->value->size());
      if (scanned_bytes > request.max_bytes) {
        return fail(Error::SearchResponseTooLarge{request.max_bytes, scanned_bytes});
      }
      if (search.matches(candidate->key)) {
        response_bytes = add_saturating(response_bytes, candidate->key.size());
        response_bytes = add_saturating(response_bytes, candidate->value->size());
        // The last entry's key is sent once more, as next_start_after.
        const bool fills = page.entries.size() + 1 == request.limit;
        // Response bytes do not exceed the scanned bytes just tested, so this can fail only
        // through the repeated key. With limit 1, max_bytes 95, a 10-byte key and an 80-byte
        // value, 90 scanned bytes pass but 100 projected bytes fail.
        std::size_t projected = fills ? add_saturating(response_bytes, candidate->key.size()) : response_bytes;
        if (projected > request.max_bytes) return fail(Error::SearchResponseTooLarge{request.max_bytes, projected});
        page.entries.push_back(KeySearchEntry{std::move(candidate->key), std::move(*candidate->value)});
        if (fills) {
          // Returning here skips the increment at the loop's foot, so this candidate is counted
          // now. It also comes before the budget test: a page filled by the last key the budget
          // allows succeeds. The cursor isn't asked for more, so the page that follows may turn
          // out empty.
          ++page.scanned;
          page.next_start_after = page.entries.back().key;
          return page;
        }
      }
    }
    ++page.scanned;
    if (cancelled()) return fail(Error::KeySearchCancelled{});
  }
  return page;
}

Result<KeySearchPage> run_search(OwnedKVTransaction& txn, const KeySearchRequest& request,
                                 const CancellationToken* cancel) {
  QUIVEL_TRY_ASSIGN(auto search, PreparedKeySearch::create(request));
  QUIVEL_TRY_ASSIGN(auto cursor, open_cursor(txn, search.prefix(), request.start_after));
  auto page = collect_page(*cursor, search, request, cancel);
  // Closed whether or not the page succeeded. The search's own error is reported first, and a
  // failed close turns a good page into an error.
  auto closed = cursor->close();
  if (!page) return page;
  if (!closed) return fail(closed.error());
  return page;
}

}  // namespace

// Defined here, where re2::RE2 is a complete type: the header only declares it, and destroying the
// unique_ptr's regex needs its definition.
PreparedKeySearch::PreparedKeySearch(PreparedKeySearch&&) noexcept = default;
PreparedKeySearch& PreparedKeySearch::operator=(PreparedKeySearch&&) noexcept = default;
PreparedKeySearch::~PreparedKeySearch() = default;

Result<PreparedKeySearch> PreparedKeySearch::create(const KeySearchRequest& request) {
  if (request.pattern.size() > kKeySearchMaxPatternBytes) {
    return fail(Error::InvalidParameter{"pattern", fmt::format("must be at most {} bytes", kKeySearchMaxPatternBytes)});
  }
  if (!in_range(request.limit, kKeySearchMaxLimit)) return fail(range_error("limit", kKeySearchMaxLimit));
  if (!in_range(request.scan_budget, kKeySearchMaxScanBudget)) {
    return fail(range_error("scan_budget", kKeySearchMaxScanBudget));
  }
  if (!in_range(request.max_bytes, kKeySearchMaxBytes)) return fail(range_error("max_bytes", kKeySearchMaxBytes));

  PreparedKeySearch search;
  if (request.kind == KeySearchKind::Glob) {
    QUIVEL_TRY_ASSIGN(auto glob, GlobMatcher::compile(request.pattern));
    // Taken before the matcher is moved from on the next line.
    search.prefix_ = glob.literal_prefix();
    search.glob_.emplace(std::move(glob));
    return search;
  }
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);  // one byte, one character
  options.set_max_mem(kRegexMaxMem);
  options.set_log_errors(false);
  options.set_never_capture(true);  // only whether it matches is asked
  auto regex = std::make_unique<re2::RE2>(re2::StringPiece(request.pattern.data(), request.pattern.size()), options);
  // RE2 reports a bad or too large pattern through ok() rather than by throwing, so it must be
  // asked before the regex is used. The prefix stays empty on this path, so even "^user:" does not
  // narrow the scan.
  if (!regex->ok()) return fail(Error::InvalidParameter{"pattern", regex->error()});
  search.regex_ = std::move(regex);
  return search;
}

// create sets exactly one of the two matchers, so without a glob there is a regex. PartialMatch is
// unanchored: "b" matches the key "abc", and a pattern needs ^ and $ to cover the whole key.
bool PreparedKeySearch::matches(std::string_view key) const {
  if (glob_) return glob_->matches(key);
  return re2::RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), *regex_);
}

Result<KeySearchPage> search_keys(OwnedKVTransaction& txn, const KeySearchRequest& request) {
  return run_search(txn, request, nullptr);
}

Result<KeySearchPage> search_keys_with_cancellation(OwnedKVTransaction& txn, const KeySearchRequest& request,
                                                    const CancellationToken& cancel) {
  return run_search(txn, request, &cancel);
}

}  // namespace quivel_core
