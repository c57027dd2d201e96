/*
 * Checks which HAVING conditions a grouped block accepts: columns must be keys or sit inside
 * aggregates, GROUPING arguments must be keys, and aggregates must be among those collected.
 * validate() runs a whole statement through Block::grouped, which collects HAVING's own aggregates
 * before it validates. validate_against() types a separate condition over the same scopes and
 * checks it against one statement's keys and aggregates, so an aggregate can be missing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grouped_block_fixture.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql {
namespace {

using grouped::Block;

const std::string kInvalid = "error[QUIVEL-T007]: invalid expression: ";
const std::string kColumn = "column in HAVING must be in GROUP BY or be aggregated";
const std::string kGrouping = "arguments to GROUPING must be grouping expressions of the query";
const std::string kAggregate = "aggregate in HAVING must appear in plan";

// HAVING validated as the planner validates it, after the aggregates of
// the SELECT list, HAVING and ORDER BY have been collected; "" is success.
std::string validate(std::string_view sql) {
  // An error from any step comes back here, so an empty result also means that the projection,
  // HAVING and ORDER BY were rewritten onto the aggregate row.
  Block b;
  auto got = b.grouped(sql);
  return got ? std::string() : got.error().message();
}

TEST(HavingValidationTest, WholeBlocks) {
  struct Case {
    std::string sql;
    std::string message;
  };
  // kAggregate does not occur in this table, because a call in HAVING has already been collected
  // by the time it is validated. One bad column anywhere is enough to refuse the condition, such
  // as b in the ELSE of a CASE whose other parts are fine. GROUPING(a + 1) fails although a is a
  // key, since the whole argument has to be one.
  const std::vector<Case> cases = {
      {"SELECT a FROM t GROUP BY a HAVING a > 1", ""},
      {"SELECT b FROM t GROUP BY b HAVING a > 1", kColumn},
      {"SELECT b FROM t GROUP BY b HAVING CAST(a AS TEXT) = 'x'", kColumn},
      // By input position alone, whichever way the column is written.
      {"SELECT a FROM t GROUP BY t.a HAVING a > 1", ""},
      {"SELECT a FROM t GROUP BY a HAVING t.a > 1", ""},
      {"SELECT 1 FROM t HAVING count(*) > 1", ""},
      {"SELECT sum(a) FROM t HAVING sum(a) > 1", ""},
      {"SELECT count(*) FROM t HAVING a > 1", kColumn},
      {"SELECT a FROM t GROUP BY a HAVING sum(b) > 1 AND upper(s) = 'x'", kColumn},
      {"SELECT a FROM t GROUP BY a HAVING CASE WHEN count(*) > 1 THEN a ELSE b END > 0", kColumn},
      {"SELECT a FROM t GROUP BY a HAVING a BETWEEN 1 AND b", kColumn},
      {"SELECT a FROM t GROUP BY a, s HAVING s LIKE 'x%' AND a IN (1, 2)", ""},
      {"SELECT a FROM t GROUP BY ROLLUP(a) HAVING GROUPING(a) = 0", ""},
      {"SELECT a FROM t GROUP BY ROLLUP(a) HAVING GROUPING(b) = 0", kGrouping},
      {"SELECT a FROM t GROUP BY ROLLUP(a) HAVING GROUPING(a + 1) = 0", kGrouping},
      {"SELECT count(*) FROM t HAVING GROUPING(a) = 0", kGrouping},
      {"SELECT stddev_samp(x) FROM t GROUP BY a HAVING STDDEV(x) > 0", ""},
      {"SELECT sum(x) FROM t GROUP BY a HAVING Sum(x) > 0", ""},
      {"SELECT a FROM t GROUP BY a HAVING 1 = 1", ""},
      // The subquery is its own block; the tested side is this block's.
      {"SELECT b FROM t GROUP BY b HAVING EXISTS (SELECT 1 FROM u WHERE u.k = 1)", ""},
      {"SELECT a FROM t GROUP BY a HAVING a IN (SELECT k FROM u)", ""},
      {"SELECT b FROM t GROUP BY b HAVING a IN (SELECT k FROM u)", kColumn},
      {"SELECT b FROM t GROUP BY b HAVING a = ANY (SELECT k FROM u)", kColumn},
      {"SELECT b FROM t GROUP BY b HAVING count(*) = ANY (SELECT k FROM u)", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate(c.sql), c.message.empty() ? "" : kInvalid + c.message) << c.sql;
  }
}

// HAVING against the aggregates of the SELECT list alone, so that its own
// calls may be missing: `select` gives the keys and the aggregates,
// `having` is typed over the same FROM list.
std::string validate_against(std::string_view select, std::string_view having) {
  Block b;
  // Has to run before b.type() below, because it loads the scopes in which the condition is typed.
  // Sharing them gives a column the same input position in both, and keys are matched by that
  // position.
  auto block = b.grouped(select);
  // The prefixes here and below keep setup errors apart from the validator's, so neither can pass
  // for an expected message.
  if (!block) return "select: " + block.error().message();
  const auto parsed = Parser::parse_sql("SELECT 1 FROM t HAVING " + std::string(having));
  if (!parsed) return "test: parse";
  auto typed = b.type(*std::get<ast::Select>(parsed->front().kind).having);
  if (!typed) return "typing: " + typed.error().message();
  // The condition's own aggregates are not collected first, so each must match one from the SELECT
  // statement.
  auto checked = TypeChecker::validate_having_expr(*typed, block->grouping.keys, block->collected.aggregates);
  return checked ? std::string() : checked.error().message();
}

TEST(HavingValidationTest, AggregatesMustBeCollected) {
  struct Case {
    std::string select;
    std::string having;
    std::string message;
  };
  // Aggregates match by meaning and not by spelling: variance finds var_samp, min_by finds
  // arg_min, and 0.50 equals 0.5. DISTINCT and the separator are part of the match, while the
  // ordering inside sum is not. A condition with FILTER finds no match here, even for the same
  // call. The separator errors carry no "typing: " prefix, so they come from the validator.
  const std::vector<Case> cases = {
      {"SELECT sum(b) FROM t GROUP BY a", "sum(b) > 1", ""},
      {"SELECT sum(b) FROM t GROUP BY a", "max(b) > 1", kAggregate},
      {"SELECT sum(b) FROM t GROUP BY a", "sum(DISTINCT b) > 1", kAggregate},
      {"SELECT count(*) FROM t", "count(*) > 1", ""},
      {"SELECT count(b) FROM t", "count(*) > 1", kAggregate},
      {"SELECT sum(b) FILTER (WHERE b > 0) FROM t", "sum(b) > 1", kAggregate},
      {"SELECT sum(b) FILTER (WHERE b > 0) FROM t", "sum(b) FILTER (WHERE b > 0) > 1", kAggregate},
      {"SELECT var_samp(x) FROM t", "variance(x) > 0", ""},
      {"SELECT arg_min(a, b) FROM t", "min_by(a, b) > 0", ""},
      {"SELECT string_agg(s, ',') FROM t", "string_agg(s, ';') <> ''", kAggregate},
      {"SELECT string_agg(s, ',') FROM t", "string_agg(s, ',') <> ''", ""},
      {"SELECT string_agg(s, ',') FROM t", "string_agg(s, s) <> ''", "STRING_AGG separator must be a string literal"},
      {"SELECT group_concat(s) FROM t", "group_concat(s, s) <> ''", "GROUP_CONCAT separator must be a string literal"},
      {"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x) FROM t",
       "percentile_cont(0.50) WITHIN GROUP (ORDER BY x) > 0", ""},
      {"SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY x) FROM t",
       "percentile_cont(0.25) WITHIN GROUP (ORDER BY x) > 0", kAggregate},
      // The array aggregates keep their ordering, so it tells calls apart.
      {"SELECT array_agg(g ORDER BY a) FROM t", "array_agg(g ORDER BY b) IS NOT NULL", kAggregate},
      {"SELECT sum(a ORDER BY a) FROM t", "sum(a ORDER BY b) > 0", ""},
      // An aggregate's arguments are not looked at.
      {"SELECT max(b) FROM t GROUP BY a", "max(b) > 1 AND a > 0", ""},
  };
  for (const auto& c : cases) {
    // The message is compared whole, so an accepted condition has to give an empty string.
    EXPECT_EQ(validate_against(c.select, c.having), c.message.empty() ? "" : kInvalid + c.message)
        << c.select << " / " << c.having;
  }
}

}  // namespace
}  // namespace quivel_sql
