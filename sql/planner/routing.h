#pragma once

// What a planned statement hands the embedded interface for its routing
// record: the tables the plan reads and writes, how, and from where in the
// statement, with the diagnostics found on the way.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast/statement.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql {

// The caller passes one value for the whole statement; the walk itself
// sets only Read.
enum class TableAccess : std::uint8_t { Read = 0, Write = 1, Create = 2, Drop = 3, Alter = 4 };

enum class TableReferenceSource : std::uint8_t {
  QueryScan = 1,
  DmlTarget = 2,
  DdlTarget = 3,
  IndexTarget = 4,
  SubqueryScan = 5,
};

struct TableReference {
  std::string table;  // as the plan holds it
  TableAccess access = TableAccess::Read;
  TableReferenceSource source = TableReferenceSource::QueryScan;
  friend bool operator==(const TableReference&, const TableReference&) = default;
};

struct PlanningDiagnostic {
  std::string_view code;
  std::string message;
  bool flagged = false;
};

struct RoutingInput {
  ast::StatementKind statement;
  std::vector<TableReference> table_references;  // in the order collected
  std::vector<PlanningDiagnostic> diagnostics;   // in the order raised
};

struct PlannedStatement {
  LogicalPlan plan;
  RoutingInput routing;
};

// The diagnostic of DROP INDEX, whose plan names no table.
inline constexpr std::string_view kDropIndexDiagnostic = "QUIVEL-PLAN-ROUTE-003";

// Collects the table references of a plan, depth first; it never fails.
// The joined source of UPDATE and DELETE, ON CONFLICT and RETURNING are not
// walked.
struct TableReferenceExtractor {
  static void extract_plan(const LogicalPlan& plan, TableAccess access, TableReferenceSource source,
                           std::vector<PlanningDiagnostic>& diagnostics, std::vector<TableReference>& references);
  // Walks an expression for subqueries, whose tables are read as SubqueryScan.
  static void extract_typed_expr(const TypedExpr& expr, std::vector<PlanningDiagnostic>& diagnostics,
                                 std::vector<TableReference>& references);
};

// Appends the reference unless an equal one is listed.
void push_table_reference(std::vector<TableReference>& references, std::string_view table, TableAccess access,
                          TableReferenceSource source);

}  // namespace quivel_sql
