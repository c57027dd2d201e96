// The full-text index bridge on its own: settling and checking a
// definition, the terms of a row, and the entries a row adds and removes,
// over one KV transaction of each store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../catalog/catalog_test_util.h"
#include "sql/executor/fts_bridge.h"
#include "sql/fts/token.h"
#include "sql/storage/key.h"

namespace quivel_sql {
namespace {

namespace ct = catalog::testing;
using catalog::IndexMetadata;
using Options = std::vector<IndexMetadata::Option>;

constexpr std::uint32_t kIndexId = 7;

// An FTS index over position `column` of a row, with these options.
IndexMetadata fts_index(Options options, std::size_t column = 1) {
  IndexMetadata index = IndexMetadata::create(kIndexId, "docs_fts", "docs", {"body"});
  // Position 1 is the body because row() puts the integer id at 0. Reading position 0 would hand
  // the bridge an integer, which it refuses as not TEXT.
  index.column_indices = {column};
  index.method = ast::IndexMethod::Fts;
  return std::move(index).with_options(std::move(options));
}

IndexMetadata simple_index() { return fts_index({{"fts_format_version", "1"}}); }

// A row (id, body) with `body` as its indexed value.
std::vector<SqlValue> row(SqlValue body) { return {SqlValue::integer(1), std::move(body)}; }

std::string message(const ExecutorError& e) { return e.message(); }

// prepare settles the definition in place: a missing version is appended as "1", a given "1" is
// kept, and the other values here are refused, quoted as written. With only config given, the
// options become config, then fts_format_version.
TEST(FtsBridgePrepare, SettlesTheFormatVersion) {
  const std::string refused = "invalid operation: CREATE INDEX USING FTS - unsupported FTS index format version ";
  struct Case {
    Options given;
    Options settled;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, {{"fts_format_version", "1"}}, ""},
      {{{"config", "english"}}, {{"config", "english"}, {"fts_format_version", "1"}}, ""},
      {{{"fts_format_version", "1"}}, {{"fts_format_version", "1"}}, ""},
      {{{"fts_format_version", "2"}}, {}, refused + "'2'"},
      {{{"fts_format_version", ""}}, {}, refused + "''"},
      {{{"fts_format_version", " 1"}}, {}, refused + "' 1'"},
      // The key is compared exactly: another spelling is some other option.
      {{{"FTS_FORMAT_VERSION", "2"}}, {{"FTS_FORMAT_VERSION", "2"}, {"fts_format_version", "1"}}, ""},
  };
  for (const Case& c : cases) {
    IndexMetadata index = fts_index(c.given);
    auto prepared = FtsBridge::prepare(index);
    if (c.error.empty()) {
      ASSERT_TRUE(prepared) << prepared.error().message();
      // Compared as an ordered list, so the appended version has to come after the options given,
      // which keep their order and spelling.
      EXPECT_EQ(index.options, c.settled);
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(message(prepared.error()), c.error);
    }
  }
}

// validate does not ask for a format version: the CONFIG/English index passes without one, so that
// check is left to prepare and to the calls that maintain entries. The same case shows the key and
// the configuration's name matched without case.
TEST(FtsBridgeValidate, OneNonUniqueTextColumnAndAKnownConfiguration) {
  const std::string column =
      "invalid operation: CREATE INDEX USING FTS - FTS indexes require one non-unique TEXT column";
  struct Case {
    IndexMetadata index;
    ResolvedType type;
    std::string error;
  };
  // Each variant changes one thing in an otherwise accepted index, so the shared column message
  // can only come from that change.
  IndexMetadata unique = simple_index();
  unique.unique = true;
  IndexMetadata two = simple_index();
  two.column_indices = {1, 2};
  IndexMetadata none = simple_index();
  none.column_indices = {};
  const std::vector<Case> cases = {
      {simple_index(), ResolvedType::Text{}, ""},
      {fts_index({{"CONFIG", "English"}}), ResolvedType::Text{}, ""},
      {unique, ResolvedType::Text{}, column},
      {two, ResolvedType::Text{}, column},
      {none, ResolvedType::Text{}, column},
      {simple_index(), ResolvedType::Integer{}, column},
      {simple_index(), ResolvedType::Json{}, column},
      {fts_index({{"config", "german"}}), ResolvedType::Text{},
       "invalid operation: FTS index maintenance - unsupported text search configuration 'german'"},
      // The column is checked before the configuration.
      {fts_index({{"config", "german"}}), ResolvedType::Blob{}, column},
  };
  for (const Case& c : cases) {
    auto valid = FtsBridge::validate(c.index, c.type);
    EXPECT_EQ(valid ? "" : message(valid.error()), c.error) << c.index.debug_text();
  }
}

// config picks an option without judging or folding its value: of English and simple the first is
// returned, capital included. The key must match in full apart from case, so configuration is
// passed over.
TEST(FtsBridgeConfig, FirstConfigOptionWithoutCaseElseSimple) {
  EXPECT_EQ(fts_bridge::config({}), "simple");
  EXPECT_EQ(fts_bridge::config({{"fts_format_version", "1"}}), "simple");
  EXPECT_EQ(fts_bridge::config({{"CoNfIg", "english"}}), "english");
  EXPECT_EQ(fts_bridge::config({{"config", "English"}, {"config", "simple"}}), "English");
  EXPECT_EQ(fts_bridge::config({{"configuration", "english"}}), "simple");
}

// Terms are normalised before duplicates are dropped. Under english, Cats and cat both become cat,
// so four words give three terms; under simple cat and cats stay apart and there are four.
TEST(FtsBridgeRowTerms, DistinctTermsInByteOrder) {
  using Terms = std::vector<std::string>;
  struct Case {
    Options options;
    SqlValue value;
    Terms terms;
  };
  const Options english = {{"config", "english"}, {"fts_format_version", "1"}};
  const Options simple = {{"fts_format_version", "1"}};
  const std::vector<Case> cases = {
      {simple, SqlValue(), {}},
      {simple, SqlValue::text(""), {}},
      {simple, SqlValue::text("  ,;  "), {}},
      {simple, SqlValue::text("Cat cat CAT"), {"cat"}},
      {simple, SqlValue::text("zebra Apple mango apple"), {"apple", "mango", "zebra"}},
      // Byte order, not letter order: é (0xC3 0xA9) after every ASCII letter.
      {simple, SqlValue::text("été Zoo alpha"), {"alpha", "zoo", "été"}},
      {english, SqlValue::text("Cats cat running dogs"), {"cat", "dog", "runn"}},
      {simple, SqlValue::text("Cats cat running dogs"), {"cat", "cats", "dogs", "running"}},
  };
  for (const Case& c : cases) {
    auto terms = fts_bridge::row_terms(fts_index(c.options), row(c.value));
    ASSERT_TRUE(terms) << c.value.debug_text() << ": " << terms.error().message();
    EXPECT_EQ(*terms, c.terms) << c.value.debug_text();
  }
}

// The version is checked ahead of the value, and a wrong type is refused, not converted to text.
// The configuration is checked here too, so an index that skipped validate gets no terms under an
// unknown name.
TEST(FtsBridgeRowTerms, Refusals) {
  const std::string maintenance = "invalid operation: FTS index maintenance - ";
  struct Case {
    IndexMetadata index;
    SqlValue value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fts_index({}), SqlValue::text("a"), maintenance + "unsupported or missing FTS index format version"},
      {fts_index({{"fts_format_version", "2"}}), SqlValue::text("a"),
       maintenance + "unsupported or missing FTS index format version"},
      // Even a NULL, which has no terms, needs a layout this build writes.
      {fts_index({{"config", "english"}}), SqlValue(), maintenance + "unsupported or missing FTS index format version"},
      {simple_index(), SqlValue::integer(3), maintenance + "expected TEXT, found Integer"},
      {simple_index(), SqlValue::blob("a"), maintenance + "expected TEXT, found Blob"},
      {simple_index(), SqlValue::text(std::string(fts::kMaxDocumentBytes + 1, 'a')),
       maintenance + "document exceeds 1048576 bytes"},
      {fts_index({{"config", "german"}, {"fts_format_version", "1"}}), SqlValue::text("a"),
       maintenance + "unsupported text search configuration 'german'"},
  };
  for (const Case& c : cases) {
    auto terms = fts_bridge::row_terms(c.index, row(c.value));
    ASSERT_FALSE(terms) << c.index.debug_text();
    EXPECT_EQ(message(terms.error()), c.error);
  }
}

// A test changes entries through in_txn, which commits, then compares stored() with the keys that
// keys_of works out from the expected terms. gtest builds a new fixture for every test, so each
// constructs its own store_.
class FtsBridgeEntries : public ::testing::TestWithParam<ct::Backend> {
 protected:
  // The entry keys a row of these terms holds.
  static std::vector<std::string> keys_of(std::uint64_t row_id, const std::vector<std::string>& terms) {
    std::vector<std::string> out;
    // The row id is part of the key, so a term held by two rows has two entries. Keys come out in
    // the order of terms, so a caller comparing them unsorted must pass the terms sorted.
    for (const auto& term : terms) out.push_back(*KeyEncoder::index_key(kIndexId, SqlValue::text(term), row_id));
    return out;
  }
  std::vector<std::string> stored() { return store_.keys(KeyEncoder::index_prefix(kIndexId)); }
  // Runs `work` in one committed transaction.
  template <class Work>
  void in_txn(Work work) {
    // The commit is made on kv itself once work returns. An ASSERT that fails inside a lambda
    // leaves only that lambda, so the commit still runs after it.
    auto kv = store_.kv().begin(quivel_core::TxnMode::ReadWrite);
    HnswEntryMap hnsw;
    BorrowedSqlTxn txn(kv, hnsw, true);
    work(txn);
    ASSERT_TRUE(kv.commit_self());
  }

  ct::TestStore store_{GetParam()};
};

TEST_P(FtsBridgeEntries, InsertAndDeleteOneEntryPerDistinctTerm) {
  const IndexMetadata index = simple_index();
  in_txn([&](SqlTxn& txn) {
    ASSERT_TRUE(FtsBridge::on_insert(txn, index, 5, row(SqlValue::text("the Cat saw the cat"))));
    ASSERT_TRUE(FtsBridge::on_insert(txn, index, 2, row(SqlValue::text("a cat"))));
    // No terms, no entries.
    ASSERT_TRUE(FtsBridge::on_insert(txn, index, 3, row(SqlValue())));
    ASSERT_TRUE(FtsBridge::on_insert(txn, index, 4, row(SqlValue::text(""))));
  });
  std::vector<std::string> expected = keys_of(5, {"cat", "saw", "the"});
  for (auto& k : keys_of(2, {"a", "cat"})) expected.push_back(k);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored(), expected);

  in_txn([&](SqlTxn& txn) {
    // Removing a row of no terms removes nothing.
    ASSERT_TRUE(FtsBridge::on_delete(txn, index, 2, row(SqlValue())));
    // Deletion works out the terms again from the values it is given, so another case and word
    // order reach the same three entries. Row 2 also holds cat, and its entry must stay.
    ASSERT_TRUE(FtsBridge::on_delete(txn, index, 5, row(SqlValue::text("THE SAW CAT"))));
  });
  EXPECT_EQ(stored(), keys_of(2, {"a", "cat"}));
}

// The batch call is held against the single-row one: insert all, delete each, insert each, and
// expect the same keys. The NULL row 4 sits between rows with terms, where it must neither add an
// entry nor stop the rest.
TEST_P(FtsBridgeEntries, ManyRowsAtOnceWriteWhatEachWould) {
  const IndexMetadata index = fts_index({{"config", "english"}, {"fts_format_version", "1"}});
  const std::vector<TableRow> rows = {
      {9, row(SqlValue::text("dogs chasing cats"))},
      {1, row(SqlValue::text("cat"))},
      {4, row(SqlValue())},
      {6, row(SqlValue::text("Dog dog"))},
  };
  in_txn([&](SqlTxn& txn) { ASSERT_TRUE(FtsBridge::on_insert_rows(txn, index, rows)); });
  const std::vector<std::string> batch = stored();
  in_txn([&](SqlTxn& txn) {
    for (const TableRow& r : rows) ASSERT_TRUE(FtsBridge::on_delete(txn, index, r.row_id, r.values));
  });
  // The store has to be empty here, or keys left from the batch could hide entries the single
  // inserts failed to write.
  EXPECT_EQ(stored(), std::vector<std::string>{});
  in_txn([&](SqlTxn& txn) {
    for (const TableRow& r : rows) ASSERT_TRUE(FtsBridge::on_insert(txn, index, r.row_id, r.values));
  });
  EXPECT_EQ(stored(), batch);
  // Under english, chasing becomes chas and "Dog dog" folds to one term, so the batch holds five
  // entries: three for row 9 and one each for rows 1 and 6.
  std::vector<std::string> expected = keys_of(9, {"cat", "chas", "dog"});
  for (auto& k : keys_of(1, {"cat"})) expected.push_back(k);
  for (auto& k : keys_of(6, {"dog"})) expected.push_back(k);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(batch, expected);
}

// in_txn commits although both calls are refused, so the empty store shows that neither left a
// write in the transaction, not that a rollback removed one.
TEST_P(FtsBridgeEntries, RefusedRowsWriteNothing) {
  in_txn([&](SqlTxn& txn) {
    auto refused = FtsBridge::on_insert(txn, simple_index(), 1, row(SqlValue::integer(1)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(message(refused.error()), "invalid operation: FTS index maintenance - expected TEXT, found Integer");
    auto old_layout = FtsBridge::on_delete(txn, fts_index({}), 1, row(SqlValue::text("a")));
    ASSERT_FALSE(old_layout);
  });
  EXPECT_EQ(stored(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Backends, FtsBridgeEntries, ::testing::ValuesIn(ct::all_backends()), ct::backend_name);

}  // namespace
}  // namespace quivel_sql
