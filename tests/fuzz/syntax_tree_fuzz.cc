// Arbitrary bytes through the pre-scan into the syntax-tree reader: every
// document the pre-scan lets through is read to a tree or to one decode
// error, never to a crash or an internal fault. A tree read is copied; the
// copy must equal it and render alike, however deep it nests.

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/msgpack/prescan.h"
#include "parser/quivel_sql_parser.h"
#include "sql/ast/debug.h"
#include "sql/ast/msgpack_read.h"
#include "tests/fuzz/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  if (quivel_core::msgpack::prescan(document)) return 0;
  auto statements = quivel_sql::ast::msgpack::read_statement_list(document);
  if (!statements) return 0;
  const std::vector<quivel_sql::Statement> copy = *statements;
  const std::string rendering = quivel_sql::ast::debug_string(*statements);
  if (quivel_sql::ast::debug_string(copy) != rendering) std::abort();
  // A NaN in a vector literal equals nothing, itself included.
  if (!(copy == *statements) && rendering.find("NaN") == std::string::npos) std::abort();
  return 0;
}

namespace quivel_fuzz {

// Documents of the parser library: every statement family, so mutations
// start from well-formed trees.
std::vector<std::string> seed_inputs() {
  const char* texts[] = {
      "COMMIT; ROLLBACK TO sp1; BEGIN ISOLATION LEVEL SERIALIZABLE, READ ONLY",
      "PRAGMA cache_size = 100; EXPLAIN ANALYZE (FORMAT JSON) SELECT 1",
      "SELECT a, count(*) FILTER (WHERE b > 0) OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 1 PRECEDING AND "
      "CURRENT ROW) FROM t AS x JOIN u USING (a) WHERE a IN (SELECT 1) AND b LIKE 'x%' GROUP BY ROLLUP (a) "
      "ORDER BY 1 LIMIT 3",
      "SELECT CASE WHEN a IS NULL THEN CAST(b AS DECIMAL(10, 2)) ELSE [1.0, 2.0] END, ?, (1, 2), "
      "a IS DISTINCT FROM b, a >= ALL (SELECT 1), EXISTS (SELECT 2), INTERVAL '1 day', TRUE, NULL",
      "INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET a = 2 RETURNING *",
      "UPDATE t SET a = 1 FROM s WHERE t.id = s.id; DELETE FROM t USING s WHERE t.id = s.id",
      "CREATE TABLE t (id BIGINT PRIMARY KEY, v VECTOR(3), n TEXT NOT NULL DEFAULT 'x')",
      "CREATE INDEX i ON t (v) USING hnsw WITH (m = 16); CREATE SEQUENCE s START 5; DROP TABLE IF EXISTS t",
  };
  // A chain deep enough that copies, comparisons and releases leave the
  // native stack for their lists.
  std::string chain = "SELECT * FROM t WHERE a = 0";
  for (int i = 1; i < 100; ++i) chain += " AND a = " + std::to_string(i);
  std::vector<std::string> seeds;
  std::vector<std::string_view> sqls(std::begin(texts), std::end(texts));
  sqls.push_back(chain);
  for (const std::string_view sql : sqls) {
    const ParseResult r = quivel_parse_sql(sql.data(), static_cast<std::int32_t>(sql.size()));
    if (r.status == QUIVEL_PARSE_OK) {
      seeds.emplace_back(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
    }
    quivel_free_buffer(r.payload);
    quivel_free_buffer(r.message);
  }
  return seeds;
}

std::string_view insert_alphabet() {
  return std::string_view("\x80\x81\x82\x90\x91\x92\xa0\xa7\xc0\xc2\xc3\xc4\xcc\xcd\xd0\xd9\xdc\xde\x00\x01\x10\x1c"
                          "variantkindspanstartendlinecolumn",
                          55);
}

}  // namespace quivel_fuzz
