// FTS_SEARCH on both roads and both stores: the rows it finds with their
// rank and headline, the index it chooses and the answers it gives with
// and without one, its refusals and its limits.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fts_roads.h"

namespace quivel_sql::testing {
namespace {

constexpr std::string_view kDocs =
    "CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT, n INTEGER);"
    "INSERT INTO docs VALUES (1, 'The cat chased the dog', 1), (2, 'A dog sleeps', 2),"
    " (3, 'Cats and dogs are friends', 3), (4, NULL, 4), (5, 'cat', 5), (6, 'dog cat', 6)";

std::string search(std::string_view table, std::string_view query, std::string_view config = "") {
  std::string sql = "SELECT row_id FROM FTS_SEARCH('" + std::string(table) + "', 'body', '" + std::string(query) + "'";
  if (!config.empty()) sql += ", '" + std::string(config) + "'";
  return sql + ")";
}

class FtsSearchRoads : public FtsRoads {
 protected:
  void make_docs() { run_ok(kDocs); }
  // Removes the entry of `term` and `row_id` from the index, so that a
  // search through the index no longer finds that row while a search
  // reading every row still does.
  void forget(std::string_view index_name, std::string_view term, std::uint64_t row_id) {
    store_.del(entry_key(index_name, term, row_id));
  }
  // The next two rows of `table` take the largest BIGINT as id and the
  // one past it.
  void ids_from_near_the_bigint_limit(std::string_view table) {
    std::uint32_t table_id = 0;
    {
      std::shared_lock lock(shared_->lock);
      table_id = shared_->catalog.get_table(table)->table_id;
    }
    std::string counter;
    append_u64_be(counter, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 1);
    store_.put(KeyEncoder::sequence_key(table_id), counter);
  }
};

TEST_P(FtsSearchRoads, RowsWithRankAndHeadlineInRowIdOrder) {
  make_docs();
  run_ok("CREATE INDEX docs_fts ON docs (body) USING fts WITH (config = 'english')");
  const std::string sql = "SELECT row_id, rank, headline FROM FTS_SEARCH('docs', 'body', 'cat & dog', 'english')";
  const Rows expected = {
      "1|Double(0.4)|The <b>cat</b> chased the <b>dog</b>",
      "3|Double(0.4)|<b>Cats</b> and <b>dogs</b> are friends",
      "6|Double(1.0)|<b>dog</b> <b>cat</b>",
  };
  EXPECT_EQ(rows_of(sql), expected);
  // Without the index every row is read, with the same answer.
  run_ok("DROP INDEX docs_fts");
  EXPECT_EQ(rows_of(sql), expected);
  EXPECT_EQ(rows_of("SELECT * FROM FTS_SEARCH('docs', 'body', 'sleeps')"),
            Rows{"2|A dog sleeps|Double(0.3333333333333333)|A dog <b>sleeps</b>"});
}

TEST_P(FtsSearchRoads, TheIndexAnswersAsReadingEveryRowDoes) {
  make_docs();
  run_ok("CREATE TABLE plain (id INTEGER PRIMARY KEY, body TEXT, n INTEGER); INSERT INTO plain SELECT * FROM docs");
  run_ok("CREATE INDEX docs_fts ON docs (body) USING fts");
  struct Case {
    std::string query;
    Rows rows;
  };
  const std::vector<Case> cases = {
      {"cat", {"1", "5", "6"}},
      {"cat & dog", {"1", "6"}},
      {"cat | friends", {"1", "3", "5", "6"}},
      {"cat <-> dog", {}},
      {"dog <-> cat", {"6"}},
      {"(cat | cats) & dogs", {"3"}},
      {"zebra", {}},
      {"zebra & cat", {}},
      {"zebra | sleeps", {"2"}},
      // A prefix or a negation is answered by reading every row.
      {"ca:*", {"1", "3", "5", "6"}},
      {"!cat", {"2", "3"}},
      {"dog & !cat", {"2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows_of(search("docs", c.query)), c.rows) << c.query;
    EXPECT_EQ(rows_of(search("plain", c.query)), c.rows) << c.query;
  }
}

TEST_P(FtsSearchRoads, TheIndexOfTheRequestedConfigurationIsChosen) {
  make_docs();
  run_ok("CREATE INDEX docs_en ON docs (body) USING fts WITH (config = 'english')");
  forget("docs_en", "cat", 5);
  // Three arguments search under "simple" and read every row.
  EXPECT_EQ(rows_of(search("docs", "cat")), (Rows{"1", "5", "6"}));
  // The english index serves any spelling of its name; its terms of row 5
  // are gone, so the rows come from it.
  EXPECT_EQ(rows_of(search("docs", "cat", "english")), (Rows{"1", "3", "6"}));
  EXPECT_EQ(rows_of(search("docs", "cat", "ENGLISH")), (Rows{"1", "3", "6"}));
  run_ok("CREATE INDEX docs_simple ON docs (body) USING fts");
  forget("docs_simple", "cat", 1);
  EXPECT_EQ(rows_of(search("docs", "cat")), (Rows{"5", "6"}));
  EXPECT_EQ(rows_of(search("docs", "cat", "Simple")), (Rows{"5", "6"}));
}

TEST_P(FtsSearchRoads, AnIndexOfAnotherLayoutFailsTheSearch) {
  make_docs();
  const std::string refused = "invalid operation: FTS_SEARCH - unsupported or missing FTS index format version";
  auto old = catalog::IndexMetadata::create(0, "old", "docs", {"body"});
  old.method = ast::IndexMethod::Fts;
  auto none = old;
  none.name = "none";
  register_index(std::move(old).with_options({{"config", "english"}, {"fts_format_version", "2"}}));
  // Not chosen under "simple": the search reads every row.
  EXPECT_EQ(rows_of(search("docs", "sleeps")), Rows{"2"});
  EXPECT_EQ(error_of(search("docs", "sleeps", "english")), refused);
  register_index(std::move(none));
  EXPECT_EQ(error_of(search("docs", "sleeps")), refused);
}

TEST_P(FtsSearchRoads, Refusals) {
  make_docs();
  const std::string search_error = "invalid operation: FTS_SEARCH - ";
  struct Case {
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"'nope', 'body', 'cat'", "table not found: nope"},
      {"'docs', 'Body', 'cat'", "column not found: Body"},
      {"'docs', 'n', 'cat'", search_error + "the searched column must be TEXT"},
      {"NULL, 'body', 'cat'", search_error + "expected TEXT, found Null"},
      {"'docs', NULL, 'cat'", search_error + "expected TEXT, found Null"},
      {"'docs', 'body', NULL", search_error + "expected TEXT, found Null"},
      {"'docs', 'body', 'cat', NULL", search_error + "expected TEXT, found Null"},
      {"'docs', 'body', ''", search_error + "TSQUERY is empty"},
      {"'docs', 'body', 'cat &'", search_error + "TSQUERY expects a term"},
      {"'docs', 'body', 'cat', 'german'", search_error + "unsupported text search configuration 'german'"},
      // The table before the column, the column before the query.
      {"'nope', 'x', ''", "table not found: nope"},
      {"'docs', 'x', ''", "column not found: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of("SELECT * FROM FTS_SEARCH(" + c.args + ")"), c.error) << c.args;
  }
}

TEST_P(FtsSearchRoads, ArgumentsFromTheRowsBefore) {
  make_docs();
  run_ok("CREATE INDEX docs_fts ON docs (body) USING fts");
  EXPECT_EQ(rows_of("SELECT q.w, f.row_id FROM (VALUES ('sleeps'), ('friends')) AS q (w),"
                    " FTS_SEARCH('docs', 'body', q.w) AS f"),
            (Rows{"sleeps|2", "friends|3"}));
}

TEST_P(FtsSearchRoads, RowsOfTheSameScriptAreFound) {
  make_docs();
  run_ok("CREATE INDEX docs_fts ON docs (body) USING fts");
  EXPECT_EQ(rows_of("INSERT INTO docs VALUES (7, 'zebra crossing', 7); UPDATE docs SET body = 'zebra' WHERE id = 2;"
                    "SELECT row_id FROM FTS_SEARCH('docs', 'body', 'zebra')"),
            (Rows{"2", "7"}));
}

TEST_P(FtsSearchRoads, RowIdsBeyondBigintAreRefusedWhenTheyMatch) {
  run_ok("CREATE TABLE t (body TEXT); CREATE INDEX t_fts ON t (body) USING fts");
  ids_from_near_the_bigint_limit("t");
  run_ok("INSERT INTO t VALUES ('cat'), ('dog')");
  EXPECT_EQ(rows_of("SELECT row_id FROM FTS_SEARCH('t', 'body', 'cat')"), Rows{"9223372036854775807"});
  EXPECT_EQ(error_of("SELECT row_id FROM FTS_SEARCH('t', 'body', 'dog')"),
            "invalid operation: FTS_SEARCH - row id exceeds BIGINT");
  run_ok("DROP INDEX t_fts");
  EXPECT_EQ(error_of("SELECT row_id FROM FTS_SEARCH('t', 'body', 'dog')"),
            "invalid operation: FTS_SEARCH - row id exceeds BIGINT");
}

// A batch of rows large enough to be matched in parts on the worker pool
// gives its rows in row-id order, and the failure of the first failing row
// in that order, whichever part meets it.
TEST_P(FtsSearchRoads, RowsAndTheFirstFailureComeInRowOrderAcrossParts) {
  run_ok("CREATE TABLE t (body TEXT)");
  run_ok("INSERT INTO t SELECT 'cat ' || CAST(n AS TEXT) FROM GENERATE_SERIES(1, 1500) AS g (n)");
  Rows all;
  for (int id = 1; id <= 1500; ++id) all.push_back(std::to_string(id));
  EXPECT_EQ(rows_of("SELECT row_id FROM FTS_SEARCH('t', 'body', 'cat')"), all);
  EXPECT_EQ(rows_of("SELECT row_id FROM FTS_SEARCH('t', 'body', '7 | 1499 | 3')"), (Rows{"3", "7", "1499"}));

  ids_from_near_the_bigint_limit("t");
  run_ok("INSERT INTO t VALUES ('cat'), ('cat')");  // the second's id exceeds BIGINT
  const std::string beyond = "invalid operation: FTS_SEARCH - row id exceeds BIGINT";
  EXPECT_EQ(error_of("SELECT row_id FROM FTS_SEARCH('t', 'body', 'cat')"), beyond);
  // A row too long to tokenize, early in the table, fails first.
  std::string words;
  for (int i = 0; i <= 65'536; ++i) words += "cat ";
  run_ok("UPDATE t SET body = '" + words + "' WHERE body = 'cat 200'");
  EXPECT_EQ(error_of("SELECT row_id FROM FTS_SEARCH('t', 'body', 'cat')"),
            "invalid operation: FTS_SEARCH - document exceeds 65536 tokens");
}

INSTANTIATE_TEST_SUITE_P(Roads, FtsSearchRoads, ::testing::ValuesIn(all_roads()), road_name);

// A hundred thousand rows: on the in-memory store alone, on both roads.
class FtsSearchLimit : public FtsRoads {};

TEST_P(FtsSearchLimit, AHundredThousandMatchesAndNoMore) {
  run_ok("CREATE TABLE big (body TEXT); CREATE INDEX big_fts ON big (body) USING fts");
  run_ok("INSERT INTO big SELECT 'x' FROM GENERATE_SERIES(1, 100000)");
  EXPECT_EQ(rows_of("SELECT count(*) FROM FTS_SEARCH('big', 'body', 'x')"), Rows{"100000"});
  run_ok("INSERT INTO big VALUES ('x')");
  const std::string exceeded = "invalid operation: FTS_SEARCH - result exceeds 100000 rows";
  EXPECT_EQ(error_of("SELECT count(*) FROM FTS_SEARCH('big', 'body', 'x')"), exceeded);
  run_ok("DROP INDEX big_fts");
  EXPECT_EQ(error_of("SELECT count(*) FROM FTS_SEARCH('big', 'body', 'x')"), exceeded);
}

INSTANTIATE_TEST_SUITE_P(Memory, FtsSearchLimit,
                         ::testing::Values(RoadParam{Backend::Memory, Road::Script},
                                           RoadParam{Backend::Memory, Road::AutoCommit}),
                         road_name);

}  // namespace
}  // namespace quivel_sql::testing
