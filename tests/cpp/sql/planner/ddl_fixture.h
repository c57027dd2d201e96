#pragma once

// Tables for DDL and listing tests, made the way a script makes them: the
// CREATE TABLE is planned and the plan's table put into the catalog.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "planning_fixture.h"
#include "sql/catalog/metadata.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::planning {

struct DdlPlanning : Planning {
  // The table of a planned CREATE TABLE, not yet in the catalog.
  catalog::TableMetadata planned_table(std::string_view sql) {
    auto planned = plan(sql);
    EXPECT_TRUE(planned.has_value()) << sql << ": " << planned.error().message();
    const auto* create = planned ? planned->get_if<logical_plan::CreateTable>() : nullptr;
    EXPECT_NE(create, nullptr) << sql;
    return create != nullptr ? create->table : catalog::TableMetadata{};
  }

  // The plan's one-line debug text, or the error's message.
  std::string outcome(std::string_view sql) {
    auto planned = plan(sql);
    return planned ? planned->debug_text() : planned.error().message();
  }

  // Plans `sql` and commits its table to the shared catalog, in the
  // namespace given.
  void create(std::string_view sql, std::string namespace_name = "default") {
    catalog::TableMetadata table = planned_table(sql);
    table.namespace_name = std::move(namespace_name);
    auto made = shared.create_table(std::move(table));
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }

  void index(std::string name, std::string table, std::vector<std::string> columns,
             std::string namespace_name = "default") {
    catalog::IndexMetadata i = catalog::IndexMetadata::create(0, std::move(name), std::move(table), std::move(columns));
    i.namespace_name = std::move(namespace_name);
    auto made = shared.create_index(std::move(i));
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }
};

}  // namespace quivel_sql::planning
