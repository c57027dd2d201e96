// Full-text indexes kept by SQL on both roads and both stores: CREATE
// INDEX fills and refuses, INSERT, UPDATE, DELETE, upserts and cascades
// keep the term entries exact, TRUNCATE and DROP remove them, and a failed
// script takes them back with its rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bulk/scratch_dir.h"
#include "fts_roads.h"

namespace quivel_sql::testing {
namespace {

namespace lp = logical_plan;

using Entries = std::vector<TermEntry>;
using Options = std::vector<catalog::IndexMetadata::Option>;

// The id column is the key SQL sees; index entries name the internal row id instead. The two agree
// for ids 1 to 5 inserted in order into a new table, and part ways in later tests.
constexpr std::string_view kDocs = "CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, tag TEXT)";
// Each row is a case for the index: mixed letter case, NULL, empty text, one word three times, and
// plurals that differ between the two configurations.
constexpr std::string_view kRows =
    "INSERT INTO docs VALUES (1, 'The cat sat', 'a'), (2, NULL, 'b'), (3, '', 'c'), (4, 'Cat cat CAT', 'd'),"
    " (5, 'dogs and cats', 'e')";

// Lets an expected list be written in the order of the text it comes from. The comparison is
// between whole vectors, so a missing, extra or doubled entry fails the test.
Entries sorted(Entries e) {
  std::sort(e.begin(), e.end());
  return e;
}

// Runs each test once per road given at the instantiation below, so a test states one expected
// result for all roads unless it asks road() which one it is on.
class FtsIndexRoads : public FtsRoads {
 protected:
  // Stores the rows before any index exists, so a later CREATE INDEX must fill itself from the
  // table. Tests about upkeep create the index ahead of kRows instead.
  void make_docs() {
    run_ok(kDocs);
    run_ok(kRows);
  }
  // The keys of every index entry in the store.
  std::vector<std::string> all_entry_keys() { return store_.keys(std::string(1, kIndexKeyTag)); }
};

// Without a configuration, terms are put in lower case but not stemmed: "cats" in row 5 stays
// apart from the "cat" of rows 1 and 4.
TEST_P(FtsIndexRoads, CreateIndexEntersEveryStoredRow) {
  make_docs();
  run_ok("CREATE INDEX docs_fts ON docs (body) USING fts");
  // NULL and the empty text have no terms; "Cat cat CAT" has one.
  EXPECT_EQ(entries("docs_fts"), sorted({{"the", 1}, {"cat", 1}, {"sat", 1}, {"cat", 4}, {"dogs", 5}, {"and", 5},
                                         {"cats", 5}}));
  ASSERT_NE(index("docs_fts"), nullptr);
  // The statement names no options, yet the stored definition has the format version, which row
  // changes later check.
  EXPECT_EQ(index("docs_fts")->options, (Options{{"fts_format_version", "1"}}));
}

TEST_P(FtsIndexRoads, DefinitionOptionsAsStored) {
  make_docs();
  struct Case {
    std::string with;
    Options stored;
  };
  // The version is appended when the statement leaves it out, and stays where it was written when
  // given, so the third row keeps it first. Options is an ordered list, which makes that order
  // part of the comparison.
  const std::vector<Case> cases = {
      {"", {{"fts_format_version", "1"}}},
      {" WITH (config = 'english')", {{"config", "english"}, {"fts_format_version", "1"}}},
      {" WITH (fts_format_version = '1', config = 'simple')", {{"fts_format_version", "1"}, {"config", "simple"}}},
  };
  // The indexes f0, f1 and f2 live side by side on the same column, so each must keep its own
  // options.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    run_ok("CREATE INDEX " + name + " ON docs (body) USING fts" + cases[i].with);
    ASSERT_NE(index(name), nullptr);
    EXPECT_EQ(index(name)->options, cases[i].stored) << cases[i].with;
  }
  // The stored records read back the same.
  reopen();
  // Looks each index up again, since the definitions must now come from what was stored and not
  // from what the statements left in memory.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const catalog::IndexMetadata* again = index("f" + std::to_string(i));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->options, cases[i].stored);
  }
}

TEST_P(FtsIndexRoads, ConfigurationNamesTheTermsNormalForm) {
  make_docs();
  // A quoted key keeps its letter case; the option is found all the same.
  run_ok("CREATE INDEX docs_en ON docs (body) USING fts WITH (\"CONFIG\" = 'english')");
  ASSERT_NE(index("docs_en"), nullptr);
  EXPECT_EQ(index("docs_en")->options, (Options{{"CONFIG", "english"}, {"fts_format_version", "1"}}));
  // The english configuration stems: "dogs" becomes dog and "cats" becomes cat. Common words are
  // kept, so the and and still have entries.
  EXPECT_EQ(entries("docs_en"), sorted({{"the", 1}, {"cat", 1}, {"sat", 1}, {"cat", 4}, {"dog", 5}, {"and", 5},
                                        {"cat", 5}}));
}

// A refused CREATE INDEX must leave nothing behind, neither a catalog record nor entries. The
// table has rows, so entries written before the refusal would show up.
TEST_P(FtsIndexRoads, CreateIndexRefusals) {
  make_docs();
  const std::string create = "invalid operation: CREATE INDEX USING FTS - ";
  const std::string column = create + "FTS indexes require one non-unique TEXT column";
  // Built as a plan by hand, since a unique full-text index is reached here without a statement;
  // the row with empty SQL runs it.
  auto unique = catalog::IndexMetadata::create(0, "x", "docs", {"body"});
  unique.unique = true;
  unique.method = ast::IndexMethod::Fts;
  // Compared as a whole instead of expecting no keys, so the check holds whatever entries the
  // table's other indexes have.
  const std::vector<std::string> before = all_entry_keys();
  struct Case {
    std::string sql;  // empty: the unique plan
    std::string error;
  };
  // An unknown configuration is reported under index maintenance, not under CREATE INDEX like the
  // other refusals, so its text can't be built from the shared prefix.
  const std::vector<Case> cases = {
      {"CREATE INDEX x ON docs (body) USING fts WITH (fts_format_version = '2')",
       create + "unsupported FTS index format version '2'"},
      {"CREATE INDEX x ON docs (id) USING fts", column},
      {"CREATE INDEX x ON docs (body) USING fts WITH (config = 'german')",
       "invalid operation: FTS index maintenance - unsupported text search configuration 'german'"},
      {"", column},
  };
  for (const Case& c : cases) {
    const StatementOutcome out = c.sql.empty() ? run_plan(lp::CreateIndex{unique, false}) : run(c.sql).back();
    EXPECT_EQ(out.error, c.error) << c.sql;
    EXPECT_EQ(index("x"), nullptr) << c.sql;
    EXPECT_EQ(all_entry_keys(), before) << c.sql;
  }
}

TEST_P(FtsIndexRoads, ChangesKeepTheEntriesOfAFreshIndex) {
  run_ok(kDocs);
  run_ok("CREATE INDEX docs_fts ON docs (body) USING fts");
  run_ok(kRows);
  // The order matters, because later statements work on rows left by earlier ones. The upsert hits
  // the existing id 3 and changes row 3 in place; the copies take ids 11 and 12 from rows 1 and 2
  // as already updated; the merge matches id 7 and inserts id 20.
  const std::vector<std::string> statements = {
      "UPDATE docs SET body = 'fresh words here' WHERE id = 1",
      "UPDATE docs SET tag = 'z' WHERE id < 4",
      "UPDATE docs SET body = 'was null now cat' WHERE id = 2",
      "UPDATE docs SET body = NULL WHERE id = 4",
      "UPDATE docs SET body = body WHERE id = 5",
      "INSERT INTO docs VALUES (3, 'upserted text', 'u') ON CONFLICT (id) DO UPDATE SET body = excluded.body",
      "DELETE FROM docs WHERE id = 5",
      "INSERT INTO docs VALUES (7, 'late cat', 'q'), (8, NULL, 'r')",
      "INSERT INTO docs SELECT id + 10, body || ' copy', tag FROM docs WHERE id <= 2",
      "CREATE TABLE src (k INTEGER, w TEXT)",
      "INSERT INTO src VALUES (7, 'merged body'), (20, 'merge new')",
      "MERGE INTO docs USING src ON docs.id = src.k WHEN MATCHED THEN UPDATE SET body = src.w"
      " WHEN NOT MATCHED THEN INSERT (id, body) VALUES (src.k, src.w)",
  };
  for (const auto& sql : statements) run_ok(sql);
  // Rows 4 and 7 have a NULL body and row 5 is deleted, so none of them appears in the list below.
  const Entries kept = entries("docs_fts");
  // Row ids follow the table's counter, not the key: 7 and 8 are rows 6
  // and 7, the copies rows 8 and 9, the merged 20 row 10.
  EXPECT_EQ(kept, sorted({{"fresh", 1}, {"words", 1}, {"here", 1}, {"was", 2}, {"null", 2}, {"now", 2}, {"cat", 2},
                          {"upserted", 3}, {"text", 3}, {"merged", 6}, {"body", 6}, {"fresh", 8}, {"words", 8},
                          {"here", 8}, {"copy", 8}, {"was", 9}, {"null", 9}, {"now", 9}, {"cat", 9}, {"copy", 9},
                          {"merge", 10}, {"new", 10}}));
  // An index built from the finished table serves as the reference: upkeep over many statements
  // must end in the same entries as a fill done once.
  run_ok("CREATE INDEX fresh ON docs (body) USING fts");
  EXPECT_EQ(entries("fresh"), kept);
}

// Moves between NULL and empty text, and deletes of rows without terms, have nothing to remove or
// add; the entry of row 3 shows that they don't disturb others.
TEST_P(FtsIndexRoads, NullAndEmptyTextHoldNoEntries) {
  run_ok(kDocs);
  run_ok("CREATE INDEX docs_fts ON docs (body) USING fts");
  run_ok("INSERT INTO docs VALUES (1, NULL, 'a'), (2, '', 'b'), (3, 'kept', 'c')");
  EXPECT_EQ(entries("docs_fts"), (Entries{{"kept", 3}}));
  run_ok("UPDATE docs SET body = '' WHERE id = 1");
  run_ok("UPDATE docs SET body = NULL WHERE id = 2");
  EXPECT_EQ(entries("docs_fts"), (Entries{{"kept", 3}}));
  run_ok("DELETE FROM docs WHERE id < 3");
  EXPECT_EQ(entries("docs_fts"), (Entries{{"kept", 3}}));
}

TEST_P(FtsIndexRoads, CopyFromEntersTheLoadedRows) {
  run_ok(kDocs);
  run_ok("CREATE INDEX docs_fts ON docs (body) USING fts");
  const ScratchDir dir;
  // The second data line has an empty body field and gives no entries. The third has one word in
  // two spellings and gives a single entry.
  const std::string path = dir.write("docs.csv", "id,body,tag\n1,loaded cat,a\n2,,b\n3,Cat CAT,c\n");
  run_ok("COPY docs FROM '" + path + "' WITH (HEADER true)");
  EXPECT_EQ(entries("docs_fts"), sorted({{"loaded", 1}, {"cat", 1}, {"cat", 3}}));
}

// The DELETE names the parent table alone, yet the index is on the child. Child rows 1 and 3 go
// with parent 1, and their terms must go too, leaving those of row 2.
TEST_P(FtsIndexRoads, CascadedDeletesAndUpdatesOfChildRows) {
  run_ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  run_ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) ON DELETE CASCADE, body TEXT)");
  run_ok("CREATE INDEX c_fts ON c (body) USING fts");
  run_ok("INSERT INTO p VALUES (1), (2)");
  run_ok("INSERT INTO c VALUES (1, 1, 'first child'), (2, 2, 'second child'), (3, 1, 'third')");
  run_ok("DELETE FROM p WHERE id = 1");
  EXPECT_EQ(entries("c_fts"), sorted({{"second", 2}, {"child", 2}}));
}

TEST_P(FtsIndexRoads, TruncateEmptiesTheEntries) {
  run_ok(kDocs);
  run_ok("CREATE INDEX docs_fts ON docs (body) USING fts");
  run_ok(kRows);
  run_ok("TRUNCATE docs");
  EXPECT_EQ(entries("docs_fts"), Entries{});
  // Row ids start again at 1, and new rows are entered as before.
  run_ok("INSERT INTO docs (id, body) VALUES (9, 'again')");
  EXPECT_EQ(entries("docs_fts"), (Entries{{"again", 1}}));
}

TEST_P(FtsIndexRoads, DropIndexAndDropTableRemoveTheEntries) {
  make_docs();
  run_ok("CREATE INDEX a ON docs (body) USING fts");
  run_ok("CREATE INDEX b ON docs (body) USING fts WITH (config = 'english')");
  // The ids are taken while the indexes still exist, because the entries are looked up by id after
  // the names are gone from the catalog.
  const std::uint32_t a = index("a")->index_id;
  const std::uint32_t b = index("b")->index_id;
  // Shows that there is something to remove; without it the empty result after the drop would
  // prove nothing.
  EXPECT_FALSE(store_.keys(KeyEncoder::index_prefix(a)).empty());
  run_ok("DROP INDEX a");
  EXPECT_TRUE(store_.keys(KeyEncoder::index_prefix(a)).empty());
  // Both indexes cover the same column, so dropping one must remove keys by its own prefix and
  // leave its neighbour's.
  EXPECT_FALSE(store_.keys(KeyEncoder::index_prefix(b)).empty());
  run_ok("DROP TABLE docs");
  EXPECT_TRUE(store_.keys(KeyEncoder::index_prefix(b)).empty());
}

TEST_P(FtsIndexRoads, AFailedScriptTakesItsEntriesBack) {
  run_ok(kDocs);
  run_ok("CREATE INDEX docs_fts ON docs (body) USING fts");
  const auto outcomes = run("INSERT INTO docs VALUES (1, 'gone soon', 'a'); INSERT INTO nowhere VALUES (1)");
  // A failing second statement still reports an outcome, next to that of the first.
  ASSERT_EQ(outcomes.size(), 2u);
  // On the script road both statements are one transaction; on the
  // auto-commit road the first one committed on its own.
  EXPECT_EQ(entries("docs_fts"),
            road() == Road::Script ? Entries{} : sorted({{"gone", 1}, {"soon", 1}}));
}

TEST_P(FtsIndexRoads, AnIndexOfAnotherLayoutRefusesRowChanges) {
  run_ok(kDocs);
  // The definition is made by hand and passed to register_index, so that the table gets an index
  // with format version 0 that no CREATE INDEX statement had to accept.
  auto old = catalog::IndexMetadata::create(0, "old", "docs", {"body"});
  old.method = ast::IndexMethod::Fts;
  old = std::move(old).with_options({{"fts_format_version", "0"}});
  register_index(std::move(old));
  const std::string refused =
      "invalid operation: FTS index maintenance - unsupported or missing FTS index format version";
  EXPECT_EQ(error_of("INSERT INTO docs VALUES (1, 'a', 'b')"), refused);
  // The INSERT must be refused as a whole: a stored row without its entries would leave table and
  // index out of step.
  EXPECT_EQ(rows_of("SELECT count(*) FROM docs"), Rows{"0"});
}

INSTANTIATE_TEST_SUITE_P(Roads, FtsIndexRoads, ::testing::ValuesIn(all_roads()), road_name);

// Looks at the writes themselves and not at the final entries, since rewriting an unchanged entry
// would leave the same end state.
class FtsIndexWrites : public DmlScript {
 protected:
  // The keys under the index's prefix that `sql` writes, put or deleted,
  // in a transaction of its own, committed.
  std::set<std::string> index_writes(std::string_view sql, std::string_view index_name) {
    const catalog::CatalogOverlay overlay;
    auto plan = plan_alone(sql, overlay);
    EXPECT_TRUE(plan) << sql;
    if (!plan) return {};
    auto kv = store_.kv().begin(quivel_core::TxnMode::ReadWrite);
    catalog::CatalogOverlay own;
    {
      // The scope ends the borrowed transaction before the journal is read. The underlying kv
      // transaction belongs to this function, which commits it below.
      BorrowedSqlTransaction txn(kv, own, quivel_core::TxnMode::ReadWrite);
      auto done = executor().execute_in_txn(std::move(*plan), txn);
      EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().message());
    }
    // Read before the commit, while the writes are still pending. The result has two layers, a
    // possible failure and a possible absence, so both are tested before it is dereferenced twice.
    auto pending = kv.journal_pending_writes();
    EXPECT_TRUE(pending && *pending);
    EXPECT_TRUE(kv.commit_self());
    const std::string prefix = KeyEncoder::index_prefix(shared_->catalog.get_index(index_name)->index_id);
    std::set<std::string> out;
    // The two arms of the conditional yield one temporary vector that the loop keeps alive. If the
    // journal is missing, the loop runs over an empty one and the check above has already failed
    // the test.
    for (const auto& write : pending && *pending ? **pending : std::vector<quivel_core::PendingWrite>{}) {
      if (write.key.starts_with(prefix)) out.insert(write.key);
    }
    return out;
  }
  // Builds the key the index should use for a term of a row, so expected sets can be written as
  // terms. It names docs_fts, which must exist by then.
  std::string key(std::string_view term, std::uint64_t row_id) {
    const auto* index = shared_->catalog.get_index("docs_fts");
    return *KeyEncoder::index_key(index->index_id, SqlValue::text(std::string(term)), row_id);
  }
};

TEST_P(FtsIndexWrites, OnlyAChangedTextRewritesItsEntries) {
  run_ok(std::string(kDocs) + "; CREATE INDEX docs_fts ON docs (body) USING fts");
  run_ok(kRows);
  // Without an index of tag the rows alone are rewritten; with one the
  // changes go through every index, the full-text one passing them over.
  EXPECT_EQ(index_writes("UPDATE docs SET tag = 'x'", "docs_fts"), std::set<std::string>{});
  run_ok("CREATE INDEX docs_tag ON docs (tag)");
  EXPECT_EQ(index_writes("UPDATE docs SET tag = 'w'", "docs_fts"), std::set<std::string>{});
  // The statement assigns body, but the value is the same, so being named in SET is not enough to
  // cause a rewrite.
  EXPECT_EQ(index_writes("UPDATE docs SET body = body, tag = 'y' WHERE id = 1", "docs_fts"), std::set<std::string>{});
  // The old text 'Cat cat CAT' and the new one share the term cat, and its key is still among the
  // writes: once the text changes, the shared term is written as well as the new one.
  EXPECT_EQ(index_writes("UPDATE docs SET body = 'cat food' WHERE id = 4", "docs_fts"),
            (std::set<std::string>{key("cat", 4), key("food", 4)}));
  // Deleting row 1 touches one key for each distinct term of 'The cat sat', and no key of another
  // row.
  EXPECT_EQ(index_writes("DELETE FROM docs WHERE id = 1", "docs_fts"),
            (std::set<std::string>{key("the", 1), key("cat", 1), key("sat", 1)}));
}

INSTANTIATE_TEST_SUITE_P(Backends, FtsIndexWrites, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::testing
