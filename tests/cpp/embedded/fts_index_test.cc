// Full-text indexes as a user reaches them: SQL text through
// Database::execute_sql and through an explicit transaction, over every
// kind of open database, disk ones reopened.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedded/owned_transaction.h"
#include "embedded_fixture.h"
#include "sql/storage/key.h"

namespace quivel_embedded::testing {
namespace {

using Rows = std::vector<std::string>;

// There is no ORDER BY, so comparing the rows also holds the order in which FTS_SEARCH returns
// them.
constexpr std::string_view kSearch =
    "SELECT row_id, rank, headline FROM FTS_SEARCH('docs', 'body', 'cat & dog', 'english')";

class FtsIndexEndToEnd : public EmbeddedFixture {
 protected:
  // The index is created after the rows, so its first entries come from stored data, while later
  // INSERTs go through row-by-row upkeep. Row 2 has only one of the two searched words and row 4
  // has no text, so neither may match 'cat & dog'.
  void make_docs() {
    run("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT);"
        "INSERT INTO docs VALUES (1, 'The cat chased the dog'), (2, 'A dog sleeps'), (3, 'Cats and dogs'),"
        " (4, NULL);"
        "CREATE INDEX docs_fts ON docs (body) USING fts WITH (config = 'english')");
  }
  // Looks the id up in the catalog instead of assuming a number. EXPECT_NE does not end the
  // function, hence the second null check before the dereference.
  std::string index_prefix() {
    const auto* index = db_->shared_catalog()->catalog.get_index("docs_fts");
    EXPECT_NE(index, nullptr);
    return index ? quivel_sql::KeyEncoder::index_prefix(index->index_id) : "";
  }
  // Leaves the transaction open, so the caller decides between commit and rollback. A failed
  // statement is reported and gives no rows.
  Rows in_txn(OwnedEmbeddedTransaction& txn, std::string_view sql) {
    auto r = txn.execute_sql(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? row_texts(*r) : Rows{};
  }
};

// The expected ranks agree with matched words over all words: 2 of 5 in row 1 is 0.4, and 2 of 3
// in row 3 is 0.666. The headline keeps the stored spelling, so "Cats" is marked though the query
// says cat.
TEST_P(FtsIndexEndToEnd, SearchFindsRowsWithRankAndHeadline) {
  make_docs();
  const Rows expected = {
      "1|Double(0.4)|The <b>cat</b> chased the <b>dog</b>",
      "3|Double(0.6666666666666666)|<b>Cats</b> and <b>dogs</b>",
  };
  EXPECT_EQ(rows(kSearch), expected);
  reopen();
  EXPECT_EQ(rows(kSearch), expected);
  // Inserting after the reopen checks that the index is still kept up to date, not only readable.
  run("INSERT INTO docs VALUES (5, 'dog meets cat')");
  EXPECT_EQ(rows("SELECT row_id FROM FTS_SEARCH('docs', 'body', 'cat & dog', 'english')"), (Rows{"1", "3", "5"}));
}

TEST_P(FtsIndexEndToEnd, ARolledBackRowLeavesNoEntries) {
  make_docs();
  // The baseline for both later counts, taken before any transaction writes.
  const std::size_t entries = keys_under(index_prefix());
  {
    auto txn = db_->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite);
    ASSERT_TRUE(txn) << txn.error().message();
    in_txn(**txn, "INSERT INTO docs VALUES (9, 'zebra and cat and dog')");
    // The transaction finds its own uncommitted row. The row_id is 5 although the id column is 9:
    // it is the table's fifth row, and the primary key is not the row id.
    EXPECT_EQ(in_txn(**txn, "SELECT row_id FROM FTS_SEARCH('docs', 'body', 'zebra', 'english')"), Rows{"5"});
    ASSERT_TRUE((*txn)->rollback());
  }
  EXPECT_EQ(rows("SELECT row_id FROM FTS_SEARCH('docs', 'body', 'zebra', 'english')"), Rows{});
  // Counting raw keys catches an entry left behind even if a search would not show it.
  EXPECT_EQ(keys_under(index_prefix()), entries);
  {
    auto txn = db_->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite);
    ASSERT_TRUE(txn) << txn.error().message();
    in_txn(**txn, "INSERT INTO docs VALUES (9, 'zebra')");
    ASSERT_TRUE((*txn)->commit());
  }
  // The body has a single term, so one row adds exactly one key. The row below is again 5, the row
  // id the rolled back insert had.
  EXPECT_EQ(keys_under(index_prefix()), entries + 1);
  EXPECT_EQ(rows("SELECT row_id FROM FTS_SEARCH('docs', 'body', 'zebra', 'english')"), Rows{"5"});
}

// An index made over stored rows gathers each term's rows and writes them
// term by term; one kept row by row writes each row's entries as it comes.
// Both hold the same entries, byte for byte past the index's own id.
TEST_P(FtsIndexEndToEnd, AnIndexMadeOverStoredRowsHoldsWhatRowByRowUpkeepHolds) {
  run("CREATE TABLE made (id INTEGER PRIMARY KEY, body TEXT); CREATE TABLE kept (id INTEGER PRIMARY KEY, body TEXT);"
      "CREATE INDEX kept_fts ON kept (body) USING fts WITH (config = 'english')");
  const std::vector<std::string> bodies = {
      "'The cat chased the dog'", "NULL", "''", "'cats cats CATS running runs'", "'Über naïve 中文 x_y 42'",
      "'a'", "'dog, dog; dog!'", "'the end of the line'"};
  for (int round = 0; round < 40; ++round) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      // 7 and 8 share no factor, so each round gives eight different ids, out of order: round 0
      // yields 0, 7, 6, 5, 4, 3, 2, 1. Offsets stay below 100, so rounds cannot collide.
      const std::string id = std::to_string(round * 100 + static_cast<int>((i * 7 + round) % bodies.size()));
      for (const char* table : {"made", "kept"}) {
        // Both tables take the same rows in the same order, which leaves the way the index was
        // filled as the difference under test.
        run(std::string("INSERT INTO ") + table + " VALUES (" + id + ", " + bodies[(i + round) % bodies.size()] + ")");
      }
    }
  }
  // Must come before made_fts is created: kept_fts has to remove the entries of deleted rows,
  // while made_fts never sees those rows. A leftover entry would make the two lists differ.
  run("DELETE FROM made WHERE id % 3 = 0; DELETE FROM kept WHERE id % 3 = 0");
  run("CREATE INDEX made_fts ON made (body) USING fts WITH (config = 'english')");
  const auto entries = [&](std::string_view name) {
    const auto* index = db_->shared_catalog()->catalog.get_index(name);
    EXPECT_NE(index, nullptr);
    std::vector<std::string> out;
    if (index == nullptr) return out;
    const std::string prefix = quivel_sql::KeyEncoder::index_prefix(index->index_id);
    auto kv = db_->store().begin(quivel_core::TxnMode::ReadOnly);
    const auto pairs = (*kv.scan_prefix(prefix))->collect().value();
    for (const auto& pair : pairs) {
      // The key alone carries the entry, so comparing keys compares everything stored.
      EXPECT_EQ(pair.value, "");
      // The two indexes have different ids, so the prefix is cut off before comparing.
      out.push_back(pair.key.substr(prefix.size()));
    }
    return out;
  };
  const std::vector<std::string> made = entries("made_fts");
  EXPECT_GT(made.size(), 400u);  // not two empty indexes
  EXPECT_EQ(made, entries("kept_fts"));
}

INSTANTIATE_TEST_SUITE_P(Opens, FtsIndexEndToEnd, ::testing::ValuesIn(all_open_kinds()), open_kind_name);

}  // namespace
}  // namespace quivel_embedded::testing
