#pragma once

// What nearly every unit of the SQL tests includes, parsed once for all of
// them: GoogleTest, fmt, the syntax tree, values, catalog and plans. Only
// headers that most units include anyway belong here, so that a unit sees
// little it would not have seen without it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json/json.h"
#include "sql/ast/ast.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/memory.h"
#include "sql/parser/parser.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/type_checker.h"
#include "sql/storage/value.h"
