// Arbitrary bytes into the reader of a table's stored constraint list, the
// text the catalog reads back for every table when a database opens: every
// input reads to a list or to one error with a message, never to a crash.
// A list read must survive the trip a stored table makes: written, read
// again to an equal list, and written again to the same bytes. The form has
// no NaN, so equality is exact.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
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
  std::fprintf(stderr, "constraint list fuzz: %.*s\n  input (%zu bytes): %s\n", static_cast<int>(what.size()),
               what.data(), input.size(), quivel_core::debug_quote(input.substr(0, 200)).c_str());
  std::abort();
}

// The one refusal the writer may give: the list is deeper than the form
// allows, so nothing is stored that could not be read back.
bool refused_for_depth(const quivel_core::json::Error& e) { return e.message == "recursion limit exceeded"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = form::TableConstraint::read_stored_list(input);
  if (!first) {
    if (first.error().message.empty()) broken("an error without a message", input);
    // Only lists are worth mutating further.
    return -1;
  }

  std::string written;
  if (auto w = form::TableConstraint::write_list(*first, written); !w) {
    if (!refused_for_depth(w.error())) broken("the writer refused a list read: " + w.error().to_string(), input);
    return 0;
  }

  auto second = form::TableConstraint::read_stored_list(written);
  if (!second) broken("the written text does not read: " + second.error().to_string(), input);
  if (!(*second == *first)) broken("the written text reads as another list", input);
  std::string again;
  if (auto w2 = form::TableConstraint::write_list(*second, again); !w2) {
    broken("the list read back does not write: " + w2.error().to_string(), input);
  }
  if (again != written) broken("writing is not stable", input);
  return 0;
}

namespace quivel_fuzz {

// Lists written from the table constraints of parsed CREATE TABLE
// statements, so that mutations start from every kind of constraint with
// names, actions and expressions of some depth.
std::vector<std::string> seed_inputs() {
  const char* sqls[] = {
      "CREATE TABLE t (id INT, PRIMARY KEY (id))",
      "CREATE TABLE t (a INT, b TEXT, CONSTRAINT t_pk PRIMARY KEY (a, b), UNIQUE (b), CONSTRAINT t_u UNIQUE (a, b))",
      "CREATE TABLE t (a INT, b INT, CHECK (a > 0 AND b BETWEEN 1 AND 10), CONSTRAINT t_b CHECK (b IS NOT NULL))",
      "CREATE TABLE t (a INT, CHECK (a IN (SELECT x FROM s WHERE s.y = 1)), "
      "CHECK (EXISTS (SELECT 1 FROM s WHERE s.x = a) OR a IS NULL))",
      "CREATE TABLE t (a INT, b TEXT, CHECK (CASE WHEN a < 0 THEN -a ELSE a END < 100 AND b LIKE 'x%' "
      "AND length(b) <= CAST(a AS BIGINT)))",
      "CREATE TABLE t (p INT, q INT, FOREIGN KEY (p) REFERENCES u (id) ON DELETE CASCADE ON UPDATE SET NULL, "
      "CONSTRAINT t_fk FOREIGN KEY (p, q) REFERENCES v (x, y) ON DELETE RESTRICT ON UPDATE NO ACTION DEFERRABLE "
      "INITIALLY DEFERRED)",
      "CREATE TABLE t (id BIGINT, parent BIGINT, name TEXT, n INT DEFAULT 1, CONSTRAINT t_pk PRIMARY KEY (id), "
      "CONSTRAINT t_name UNIQUE (name), CONSTRAINT t_n CHECK (n > 0 AND n <> (SELECT max(n) FROM t)), "
      "CONSTRAINT t_parent FOREIGN KEY (parent) REFERENCES t (id) ON DELETE SET NULL ON UPDATE CASCADE)",
  };
  // A check deep enough to bring the trip near the form's depth limit.
  std::string chain = "CREATE TABLE t (a INT, CHECK (a = 0";
  for (int i = 1; i < 40; ++i) chain += " AND a = " + std::to_string(i);
  chain += "))";

  std::vector<std::string> seeds;
  auto add = [&](std::string_view sql) {
    // A seed lost says so, since nothing else would show the kind untried.
    auto statements = quivel_sql::Parser::parse_sql(sql);
    if (!statements) {
      std::fprintf(stderr, "constraint list fuzz: seed not parsed: %.*s\n", static_cast<int>(sql.size()), sql.data());
      return;
    }
    for (const quivel_sql::Statement& s : *statements) {
      const auto* create = std::get_if<quivel_sql::ast::CreateTable>(&s.kind);
      if (create == nullptr) {
        std::fprintf(stderr, "constraint list fuzz: seed is no CREATE TABLE: %.*s\n", static_cast<int>(sql.size()),
                     sql.data());
        continue;
      }
      std::string text;
      if (auto w = form::TableConstraint::write_list(create->constraints, text); !w) {
        std::fprintf(stderr, "constraint list fuzz: seed not written: %s\n", w.error().to_string().c_str());
        continue;
      }
      seeds.push_back(std::move(text));
    }
  };
  for (const char* sql : sqls) add(sql);
  add(chain);
  // The list a table without constraints stores.
  seeds.emplace_back("[]");
  return seeds;
}

std::string_view insert_alphabet() {
  return "{}[],:\"\\0123456789-.eE \ntruefalsenull"
         "variantPrimaryKeyUniqueCheckForeignKeyNoActionRestrictCascadeSetNull"
         "namecolumnsexpressionreferenced_tablereferenced_columnson_deleteon_updatedeferrableinitially_deferredspan";
}

}  // namespace quivel_fuzz
