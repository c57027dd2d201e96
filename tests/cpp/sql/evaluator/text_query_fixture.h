#pragma once

// Text functions and predicates run as a person runs them: `SELECT <expr>`
// through the front end, the planner and the query pipeline, on both
// stores. Outcomes read as in evaluator_fixture.h: the value's debug text,
// or "error: " and the message.

#include <string>
#include <string_view>
#include <vector>

#include "../executor/query_fixture.h"
#include "evaluator_fixture.h"

namespace quivel_sql::evaluator::testing {

class TextQueryFixture : public query::testing::QueryFixture {
 protected:
  std::string value_of(std::string_view expr) {
    const query::testing::Outcome o = run("SELECT " + std::string(expr));
    if (!o.error.empty()) return "error: " + o.error;
    if (o.rows.size() != 1 || o.rows[0].size() != 1) return "not one value";
    return o.rows[0][0].debug_text();
  }

  void expect_values(const std::vector<SqlCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(value_of(c.expr), c.want) << c.expr;
  }
};

inline std::string text_value(std::string_view s) {
  std::string out = "Text(\"";
  out += s;
  out += "\")";
  return out;
}

}  // namespace quivel_sql::evaluator::testing
