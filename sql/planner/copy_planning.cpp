// COPY between a table and a file or a standard stream, and COPY (query)
// TO. The planner settles only what it can know without touching a file:
// the path, the directions that cannot work, the table and its listed
// columns, and the plan of a query source. Options, formats and the files
// themselves are the executor's, which reports what is wrong with them.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/planner.h"

namespace quivel_sql {

namespace lp = logical_plan;

PlannerResult<LogicalPlan> Planner::plan_copy(const ast::CopyStatement& copy) const {
  const ast::Location at = copy.span.start;
  // A standard stream is "-", as the executor takes it.
  const std::string path = std::visit(quivel_core::Overloaded{
                                          [](const ast::copy_target::File& f) { return f.path; },
                                          [](const ast::copy_target::Stdin&) { return std::string("-"); },
                                          [](const ast::copy_target::Stdout&) { return std::string("-"); },
                                      },
                                      copy.target);
  // Refused before any lookup: no table makes these directions work.
  if (std::holds_alternative<ast::copy_target::Stdout>(copy.target) && copy.direction == ast::CopyDirection::From) {
    return std::unexpected(PlannerError::unsupported_feature("COPY FROM STDOUT", "COPY TO STDOUT", at.line, at.column));
  }
  if (std::holds_alternative<ast::copy_target::Stdin>(copy.target) && copy.direction == ast::CopyDirection::To) {
    return std::unexpected(PlannerError::unsupported_feature("COPY TO STDIN", "COPY FROM STDIN", at.line, at.column));
  }

  if (const auto* source = std::get_if<ast::copy_source::Table>(&copy.source)) {
    // Any namespace, and views too: the executor decides what it can read
    // or write.
    const catalog::TableMetadata* table = catalog_.get_table(source->name);
    if (table == nullptr) {
      return std::unexpected(PlannerError::TableNotFound{source->name, SourcePosition{at.line, at.column}});
    }
    // The list is checked here and not carried: the executor maps the
    // columns of the file itself.
    for (const std::string& column : source->columns) {
      if (table->get_column(column) == nullptr) {
        return std::unexpected(PlannerError::invalid_expression("COPY column does not exist"));
      }
    }
    return lp::Copy{source->name, path, copy.direction, copy.options, std::nullopt};
  }

  const auto& source = std::get<ast::copy_source::Query>(copy.source);
  if (copy.direction == ast::CopyDirection::From) {
    return std::unexpected(
        PlannerError::unsupported_feature("COPY query source for FROM", "COPY table", at.line, at.column));
  }
  QUIVEL_TRY_ASSIGN(PlannedRelation planned, plan_query_body_relation(*source.query, CteMap{}));
  return lp::Copy{"", path, ast::CopyDirection::To, copy.options, PlanBox(std::move(planned.plan))};
}

}  // namespace quivel_sql
