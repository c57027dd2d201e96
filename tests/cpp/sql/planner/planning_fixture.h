#pragma once

// Planning real SQL in tests: tables are made through a persistent catalog
// over an in-memory store and planned through a transaction's view of it,
// as a script's statements are.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../catalog/catalog_test_util.h"
#include "sql/catalog/metadata.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/evaluator/plan_time.h"
#include "sql/parser/parser.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner.h"

namespace quivel_sql::planning {

struct Planning {
  catalog::testing::TestStore store{catalog::testing::Backend::Memory};
  catalog::PersistentCatalog shared = catalog::PersistentCatalog::create(store.kv());
  catalog::CatalogOverlay overlay;
  catalog::TxnCatalogView view{shared, overlay};
  Planner planner{view, quivel_sql::evaluator::plan_time_evaluation()};

  // A table of the given columns in catalog and namespace "default".
  void table(std::string name, std::vector<std::pair<std::string, ResolvedType>> columns) {
    std::vector<catalog::ColumnMetadata> cols;
    for (auto& [n, t] : columns) cols.push_back(catalog::ColumnMetadata::create(std::move(n), std::move(t)));
    auto made = shared.create_table(catalog::TableMetadata::create(std::move(name), std::move(cols)));
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }

  // The one statement of `sql`, planned.
  PlannerResult<LogicalPlan> plan(std::string_view sql) {
    auto parsed = Parser::parse_sql(sql);
    EXPECT_TRUE(parsed.has_value() && parsed->size() == 1) << sql;
    if (!parsed || parsed->size() != 1) return std::unexpected(PlannerError::invalid_expression("test: parse"));
    return planner.plan(parsed->front());
  }
  // The plan's EXPLAIN text, or the error's message.
  std::string explain(std::string_view sql) {
    auto planned = plan(sql);
    return planned ? planned->explain_text() : planned.error().message();
  }
};

}  // namespace quivel_sql::planning
