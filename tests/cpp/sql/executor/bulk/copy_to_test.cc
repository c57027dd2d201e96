// COPY table TO and COPY (query) TO as the executor runs them, in a
// script's transaction and on the auto-commit road, on both stores: the
// bytes written, the order of the checks, and what a failure leaves.

#include "sql/executor/bulk/copy_to.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../dml_script.h"
#include "scratch_dir.h"
#include "sql/storage/codec.h"
#include "sql/storage/key.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CopyToStatement : public DmlScript {
 protected:
  // Plans the statement by itself against an empty catalog overlay and executes it outside a
  // script. A planning error is returned as an outcome holding just the error, so tests read
  // failures the same way on both roads.
  StatementOutcome auto_commit(std::string_view sql) {
    auto plan = plan_alone(sql, catalog::CatalogOverlay{});
    if (!plan) return StatementOutcome{plan.error(), {}, {}, {}};
    return outcome_of(executor().execute(std::move(*plan)));
  }
  std::uint32_t table_id(std::string_view name) {
    const auto* table = shared_->catalog.get_table(name);
    // EXPECT_NE does not stop the test, so a missing table is reported here and the function
    // returns 0 without dereferencing the null pointer.
    EXPECT_NE(table, nullptr) << name;
    return table ? table->table_id : 0;
  }

  ScratchDir dir_;
};

TEST_P(CopyToStatement, BothRoadsWriteTheSameBytes) {
  run_ok("CREATE TABLE t (id INTEGER, name TEXT)");
  run_ok("INSERT INTO t VALUES (1, 'a,b'), (2, NULL), (3, 'c')");
  // The deleted row must be absent from the file and from the count of affected rows.
  run_ok("DELETE FROM t WHERE id = 2");
  const std::string script_out = dir_.file("s.csv");
  const std::string auto_out = dir_.file("a.csv");
  EXPECT_EQ(affected("COPY t TO '" + script_out + "' (HEADER true)"), 2u);
  const auto exported = auto_commit("COPY t TO '" + auto_out + "' (HEADER true)");
  ASSERT_TRUE(exported.ok()) << exported.error;
  EXPECT_EQ(exported.affected, 2u);
  // The count of 2 leaves the header line out. The value holding the separator is quoted, and the
  // plain one is not.
  EXPECT_EQ(read_file(script_out), "id,name\n1,\"a,b\"\n3,c\n");
  EXPECT_EQ(read_file(auto_out), read_file(script_out));

  const std::string query_out = dir_.file("q.csv");
  const auto queried = auto_commit("COPY (SELECT name, id FROM t ORDER BY id DESC) TO '" + query_out + "'");
  ASSERT_TRUE(queried.ok()) << queried.error;
  EXPECT_EQ(queried.affected, 2u);
  // Without the HEADER option the file starts with the first row. Columns follow the select list
  // and rows follow ORDER BY, so id 3 comes first and its id is the second field.
  EXPECT_EQ(read_file(query_out), "c,3\n\"a,b\",1\n");
}

TEST_P(CopyToStatement, RowsComeInRowIdOrderWithTheirStoredValues) {
  run_ok("CREATE TABLE t (id INTEGER, v TEXT)");
  const std::uint32_t id = table_id("t");
  // A row stored with fewer values than the table has columns, as rows
  // written before an ADD COLUMN are; and rows written out of order.
  store_.put(KeyEncoder::row_key(id, 9), RowCodec::encode({SqlValue::integer(9), SqlValue::text("nine")}));
  // Row 2 is put after row 9 and has one value for a table of two columns.
  store_.put(KeyEncoder::row_key(id, 2), RowCodec::encode({SqlValue::integer(2)}));
  // This key carries the next table id, so it lies just outside the range of t. The value 100 in
  // the file would mean the scan ran past the end of its table.
  store_.put(KeyEncoder::row_key(id + 1, 1), RowCodec::encode({SqlValue::integer(100)}));
  const std::string out = dir_.file("t.csv");
  EXPECT_EQ(affected("COPY t TO '" + out + "'"), 2u);
  // The short row is written with the values it has: the line is "2", with no comma for the
  // missing column.
  EXPECT_EQ(read_file(out), "2\n9,nine\n");
}

TEST_P(CopyToStatement, DamagedEntriesEndTheExportAndLeaveNoFile) {
  run_ok("CREATE TABLE t (id INTEGER)");
  run_ok("INSERT INTO t VALUES (1)");
  const std::uint32_t id = table_id("t");
  const std::string out = dir_.write("t.csv", "before");
  // The key has the table's prefix but is not a row key, so the scan meets it and fails on the key
  // itself, though its value is well formed.
  store_.put(KeyEncoder::table_prefix(id) + "short", RowCodec::encode({SqlValue::integer(2)}));
  EXPECT_EQ(error_of("COPY t TO '" + out + "'"), "storage error: invalid key format");
  // Removed so that the next failure can come only from the damaged value stored below.
  store_.del(KeyEncoder::table_prefix(id) + "short");
  store_.put(KeyEncoder::row_key(id, 50), "\xFF\xFF");
  EXPECT_TRUE(error_of("COPY t TO '" + out + "'").starts_with("storage error: "));
  // No FORMAT is given, so the file name's extension picks Parquet. This destination did not exist
  // before, and the listing below shows that the failed export did not create it.
  EXPECT_TRUE(error_of("COPY t TO '" + dir_.file("t.parquet") + "'").starts_with("storage error: "));
  EXPECT_EQ(read_file(out), "before");
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"t.csv"});
}

// Rows enough for several windows of the workers' chunks on any machine:
// the file holds every line in row order (a query's rows too), and the first damaged entry
// fails the export with its own text, leaving the old file and nothing
// else.
TEST_P(CopyToStatement, ExportsOfManyChunksKeepTheOrderAndTheFirstFailure) {
  constexpr int kRows = 300'000;
  run_ok("CREATE TABLE t (id BIGINT, s TEXT)");
  // Three inserts of 100,000 rows each. generate_series includes both ends, so the first covers 0
  // to 99,999 and the next starts at 100,000.
  for (int first = 0; first < kRows; first += 100'000) {
    run_ok(fmt::format("INSERT INTO t SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE 'r,' || CAST(i AS TEXT) END "
                       "FROM generate_series({}, {}) AS g(i)",
                       first, first + 99'999));
  }
  std::string expected = "id,s\n";
  for (int i = 0; i < kRows; ++i) expected += i % 7 == 0 ? fmt::format("{},\n", i) : fmt::format("{},\"r,{}\"\n", i, i);
  const std::string csv = dir_.file("t.csv");
  EXPECT_EQ(affected("COPY t TO '" + csv + "' (HEADER true)"), static_cast<std::uint64_t>(kRows));
  // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both texts, each of them
  // megabytes long.
  EXPECT_TRUE(read_file(csv) == expected);
  const std::string query_csv = dir_.file("q.csv");
  EXPECT_EQ(affected("COPY (SELECT * FROM t) TO '" + query_csv + "' (HEADER true)"), static_cast<std::uint64_t>(kRows));
  EXPECT_TRUE(read_file(query_csv) == expected);
  // Removed so that the listing at the end of the test holds just the two destinations that must
  // survive.
  std::filesystem::remove(query_csv);

  const std::uint32_t id = table_id("t");
  const std::string parquet = dir_.write("t.parquet", "before");
  // A key that is no row's sorts after every row: the scan fails once
  // every row is rendered. A row before it that does not decode fails
  // first.
  store_.put(KeyEncoder::table_prefix(id) + "short", RowCodec::encode({SqlValue::integer(2)}));
  for (const std::string& out : {csv, parquet}) {
    EXPECT_EQ(error_of("COPY t TO '" + out + "'"), "storage error: invalid key format") << out;
  }
  // The bad key from above is still in the store. The error changes all the same, because the
  // entry that comes first in key order is the one reported, even if another worker's chunk or the
  // scan fails too.
  store_.put(KeyEncoder::row_key(id, 250'000), "\xFF\xFF");
  for (const std::string& out : {csv, parquet}) {
    EXPECT_EQ(error_of("COPY t TO '" + out + "'"), "storage error: corrupted data: missing null bitmap") << out;
  }
  EXPECT_TRUE(read_file(csv) == expected);
  EXPECT_EQ(read_file(parquet), "before");
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"t.csv", "t.parquet"}));
}

TEST_P(CopyToStatement, RefusalsComeBeforeAnythingIsWritten) {
  run_ok("CREATE TABLE t (id INTEGER, d DATE); CREATE VIEW v AS SELECT id FROM t");
  // The date is NULL, so the Parquet refusals below must come from the column's type and not from
  // a value.
  run_ok("INSERT INTO t VALUES (1, NULL)");
  const std::string out = dir_.file("x.csv");
  struct Case {
    std::string sql;
    std::string error;
  };
  // The cases cover an unknown format, a missing table, Parquet to STDOUT, a column type Parquet
  // export does not take, and a view named as a table. The q.parquet case names no format and gets
  // Parquet from its extension.
  const std::vector<Case> cases = {
      {"COPY t TO '" + out + "' (FORMAT json)",
       "unsupported format: COPY FORMAT JSON; supported formats are CSV and PARQUET"},
      {"COPY (SELECT 1 AS a) TO '" + out + "' (FORMAT xml)",
       "unsupported format: COPY FORMAT XML; supported formats are CSV and PARQUET"},
      {"COPY missing TO '" + out + "'", "plan: error[QUIVEL-C001]: table 'missing' not found at line 1, column 1"},
      {"COPY t TO STDOUT (FORMAT parquet)", "unsupported format: COPY TO STDOUT currently supports CSV only"},
      {"COPY (SELECT id FROM t) TO STDOUT (FORMAT parquet)",
       "unsupported format: COPY TO STDOUT currently supports CSV only"},
      {"COPY t TO '" + out + "' (FORMAT parquet)", "unsupported format: COPY TO Parquet does not support d columns"},
      {"COPY (SELECT d FROM t) TO '" + dir_.file("q.parquet") + "'",
       "unsupported format: COPY TO Parquet does not support d columns"},
      {"COPY v TO '" + out + "'", "invalid operation: COPY TO - cannot copy from view 'v': use COPY (SELECT ...) TO"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.sql), c.error) << c.sql;
    // The same statement must be refused with the same text on both roads.
    EXPECT_EQ(auto_commit(c.sql).error, c.error) << c.sql;
  }
  EXPECT_EQ(error_of("COPY t TO '" + out + "'", TxnMode::ReadOnly), "read-only transaction: cannot execute COPY");
  // One listing after all the cases is enough: an export file or leftover from any of them would
  // still be here.
  EXPECT_TRUE(dir_.names().empty());
}

TEST_P(CopyToStatement, AScriptsExportSeesItsOwnWrites) {
  run_ok("CREATE TABLE t (id INTEGER)");
  const std::string out = dir_.file("t.csv");
  const std::string query_out = dir_.file("q.csv");
  // All three statements go in as one script, so the exports run while the inserted rows are still
  // part of its own transaction. Reading only committed data would give an empty file and a count
  // of 0.
  const auto outcomes = script("INSERT INTO t VALUES (5), (6); COPY t TO '" + out +
                               "'; COPY (SELECT count(*) AS n FROM t) TO '" + query_out + "' (HEADER true)");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1].affected, 2u);
  EXPECT_EQ(read_file(out), "5\n6\n");
  EXPECT_EQ(read_file(query_out), "n\n2\n");
}

TEST(CopyToQuerySource, ASourceWithoutRowsIsRefused) {
  logical_plan::Copy plan{"", "out.csv", ast::CopyDirection::To, {}, std::nullopt};
  // Called directly with a result that holds a row count in place of rows, so the refusal can be
  // tested without SQL that would produce one.
  const auto refused = bulk::export_query_source(ExecutionResult(ExecutionResult::RowsAffected{1}), plan,
                                                 bulk::CopyFormat::Csv);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid operation: COPY TO - query source did not return rows");
}

// A value that does not fit its column is found only while the file is
// being built; the destination keeps its bytes and no temporary file stays.
TEST(CopyToQueryResult, AValueMismatchLeavesTheDestinationAsItWas) {
  ScratchDir dir;
  const std::string out = dir.write("out.parquet", "previous export");
  QueryResult result;
  result.columns = {{"n", ResolvedType::BigInt{}}};
  // The column is declared BigInt. The first row fits and the second holds an Integer, so the
  // failure depends on the type of the stored value and not on its size.
  result.rows = {{SqlValue::bigint(1)}, {SqlValue::integer(2)}};
  const auto exported = bulk::execute_copy_query_to(result, out, bulk::CopyFormat::Parquet, false, {});
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), "bulk load error: bigint value mismatch");
  EXPECT_EQ(read_file(out), "previous export");
  // Counts the directory's entries: one is the destination, and a second would be a leftover
  // temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Runs each TEST_P above once per storage backend. The two plain TESTs use no store and run once.
INSTANTIATE_TEST_SUITE_P(Backends, CopyToStatement, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
