// Arbitrary bytes into the reader of the syntax tree's JSON form, the text a
// view's definition is stored in: every input reads to a tree or to one
// error with a message, never to a crash. A tree read must survive the trip
// a stored view makes: written, read again to an equal tree, and written
// again to the same bytes, by the text writer and the value-tree writer
// alike. The form has no NaN, so equality is exact.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/text_format.h"
#include "sql/ast/ast.h"
#include "sql/ast/json_form.h"
#include "sql/parser/parser.h"
#include "tests/fuzz/driver.h"

namespace {

namespace form = quivel_sql::ast::json;

[[noreturn]] void broken(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "json form fuzz: %.*s\n  input (%zu bytes): %s\n", static_cast<int>(what.size()), what.data(),
               input.size(), quivel_core::debug_quote(input.substr(0, 200)).c_str());
  std::abort();
}

// The one refusal a writer may give: the tree is deeper than the form
// allows, so nothing is stored that could not be read back.
bool refused_for_depth(const quivel_core::json::Error& e) { return e.message == "recursion limit exceeded"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = form::Statement::from_str(input);
  if (!first) {
    if (first.error().message.empty()) broken("an error without a message", input);
    // Only trees are worth mutating further.
    return -1;
  }

  std::string written;
  auto w = form::Statement::write(*first, written);
  // Both writers are one writer with two targets: they refuse alike.
  auto value = quivel_sql::ast::json_value::Statement::write(*first);
  if (!w) {
    if (!refused_for_depth(w.error())) broken("the text writer refused a tree read: " + w.error().to_string(), input);
    if (value) broken("the value writer took a tree the text writer refused", input);
    if (!refused_for_depth(value.error())) {
      broken("the value writer refused a tree read: " + value.error().to_string(), input);
    }
    return 0;
  }
  if (!value) broken("the value writer refused a tree the text writer took: " + value.error().to_string(), input);
  if (quivel_core::json::to_string(*value) != written) broken("the value tree prints other text", input);

  auto second = form::Statement::from_str(written);
  if (!second) broken("the written text does not read: " + second.error().to_string(), input);
  if (!(*second == *first)) broken("the written text reads as another tree", input);
  std::string again;
  if (auto w2 = form::Statement::write(*second, again); !w2) {
    broken("the tree read back does not write: " + w2.error().to_string(), input);
  }
  if (again != written) broken("writing is not stable", input);
  return 0;
}

namespace quivel_fuzz {

// Texts written from every statement family the form stores, so that
// mutations start from well-formed trees of each kind.
std::vector<std::string> seed_inputs() {
  const char* sqls[] = {
      // Queries.
      "SELECT a, count(*) FILTER (WHERE b > 0) OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 1 PRECEDING AND "
      "CURRENT ROW) FROM t AS x JOIN u USING (a) LEFT JOIN v ON v.id = x.id WHERE a IN (SELECT 1) AND b LIKE 'x%' "
      "GROUP BY ROLLUP (a) HAVING count(*) > 1 ORDER BY 1 DESC NULLS LAST LIMIT 3 OFFSET 1",
      "SELECT CASE WHEN a IS NULL THEN CAST(b AS DECIMAL(10, 2)) WHEN a > 0 THEN -a ELSE [1.0, 2.0] END, ?, (1, 2), "
      "a IS DISTINCT FROM b, a >= ALL (SELECT 1), EXISTS (SELECT 2), INTERVAL '1 day', TRUE, NULL, 'it''s', "
      "a -> 'k', a[1:2], a BETWEEN 1 AND 2, 9223372036854775807, 0.000001, 2.5",
      "WITH RECURSIVE r (n) AS (VALUES (1) UNION ALL SELECT n + 1 FROM r WHERE n < 3) SELECT DISTINCT ON (n) n, "
      "(SELECT max(x) FROM s WHERE s.n = r.n) FROM r NATURAL FULL JOIN w, LATERAL (SELECT r.n) l "
      "WINDOW w1 AS (PARTITION BY n) ORDER BY n FETCH FIRST 3 ROWS WITH TIES",
      "SELECT * FROM generate_series(1, 10) WITH ORDINALITY AS g (v, i) UNION SELECT x.*, 1 FROM (VALUES (1), (2)) "
      "x (a) INTERSECT SELECT string_agg(a, ',' ORDER BY a DESC) FROM t EXCEPT ALL SELECT percentile_cont(0.5) "
      "WITHIN GROUP (ORDER BY a) FROM t",
      "SELECT a, sum(c) FROM t GROUP BY GROUPING SETS ((a, b), (a), ()) QUALIFY row_number() OVER (ORDER BY a) = 1",
      "VALUES (1, 'a'), (2, 'b') ORDER BY 1",
      // Data changes.
      "INSERT INTO t (a, b) VALUES (1, 'x'), (?, NULL) ON CONFLICT (a) DO UPDATE SET b = 2 WHERE t.b > 0 "
      "RETURNING *",
      "INSERT INTO t SELECT * FROM s WHERE s.a > 1 ON CONFLICT DO NOTHING",
      "UPDATE t SET a = 1, b = (SELECT max(b) FROM s) FROM s WHERE t.id = s.id RETURNING t.a, t.b AS c",
      "DELETE FROM t USING s NATURAL JOIN u WHERE t.id = s.id RETURNING *",
      "MERGE INTO t AS x USING (SELECT * FROM a) AS y ON x.id = y.id WHEN MATCHED AND y.deleted THEN DELETE "
      "WHEN MATCHED THEN UPDATE SET v = y.v WHEN NOT MATCHED THEN INSERT (id, v) VALUES (y.id, y.v)",
      "COPY t (a, b) FROM 'data.csv' WITH (FORMAT csv, HEADER)",
      "COPY t TO STDOUT",
      // Definitions.
      "CREATE TABLE IF NOT EXISTS t (id BIGINT GENERATED ALWAYS AS IDENTITY (START WITH 1 INCREMENT BY 1), "
      "v VECTOR(3), n TEXT NOT NULL DEFAULT 'x', p INT REFERENCES p (id) ON DELETE CASCADE DEFERRABLE, "
      "m MAP<TEXT, INT>, s STRUCT<x INT, y TEXT>, a ARRAY<INT>, c INT CHECK (c > 0) UNIQUE, "
      "CONSTRAINT pk PRIMARY KEY (id), FOREIGN KEY (p, c) REFERENCES q (x, y)) WITH (compression = zstd)",
      "CREATE TEMP TABLE t (a SERIAL, b DECIMAL(10, 2), c TIMESTAMP, d JSON, e BLOB, f BOOLEAN, g DOUBLE)",
      "CREATE INDEX IF NOT EXISTS i ON items (embedding) USING hnsw WITH (m = 16, metric = cosine)",
      "CREATE INDEX i ON t (a)",
      "CREATE SEQUENCE IF NOT EXISTS s START WITH -5 INCREMENT BY 2 MINVALUE 1 MAXVALUE 1000 CACHE 20 CYCLE "
      "OWNED BY t.id",
      "ALTER SEQUENCE s RESTART WITH 7 NO CYCLE",
      "DROP SEQUENCE IF EXISTS s",
      "CREATE VIEW v AS SELECT a FROM t WHERE b = 1",
      "ALTER TABLE t ADD COLUMN IF NOT EXISTS c BIGINT",
      "ALTER TABLE t ALTER COLUMN c SET DEFAULT 1 + x",
      "DROP TABLE IF EXISTS t",
      "DROP INDEX i",
      "TRUNCATE t",
      // The rest.
      "EXPLAIN ANALYZE (FORMAT JSON) SELECT a FROM t WHERE b = 1",
      "EXPLAIN INSERT INTO t VALUES (1)",
      "PRAGMA cache_size = 100",
      "PRAGMA memory_limit = '1GB'",
      "PRAGMA table_list",
      "BEGIN ISOLATION LEVEL SERIALIZABLE, READ ONLY",
      "BEGIN",
      "SET TRANSACTION ISOLATION LEVEL READ COMMITTED, READ WRITE",
      "COMMIT",
      "ROLLBACK",
      "SAVEPOINT sp1",
      "ROLLBACK TO SAVEPOINT sp1",
      "RELEASE SAVEPOINT sp1",
  };
  // A chain deep enough to bring the trip near the form's depth limit.
  std::string chain = "SELECT * FROM t WHERE a = 0";
  for (int i = 1; i < 40; ++i) chain += " AND a = " + std::to_string(i);

  std::vector<std::string> seeds;
  auto add = [&](std::string_view sql) {
    // A seed lost says so, since nothing else would show the family untried.
    auto statements = quivel_sql::Parser::parse_sql(sql);
    if (!statements) {
      std::fprintf(stderr, "json form fuzz: seed not parsed: %.*s\n", static_cast<int>(sql.size()), sql.data());
      return;
    }
    for (const quivel_sql::Statement& s : *statements) {
      std::string text;
      if (auto w = form::Statement::write(s, text); !w) {
        std::fprintf(stderr, "json form fuzz: seed not written: %s\n", w.error().to_string().c_str());
        continue;
      }
      seeds.push_back(std::move(text));
    }
  };
  for (const char* sql : sqls) add(sql);
  add(chain);
  return seeds;
}

std::string_view insert_alphabet() {
  return "{}[],:\"\\0123456789-.eE \ntruefalsenull"
         "variantkindspanstartendlinecolumnnameexprleftrightargsalias";
}

}  // namespace quivel_fuzz
