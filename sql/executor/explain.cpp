/*
 * Turns a plan, and whatever figures the caller measured for it, into a result of one column and
 * one row. explain_result chooses one of two builders by the format, and the string it returns
 * becomes the single cell. The builders only read the plan and nothing here runs it. A figure that
 * was not given leaves no line in the text report, while the JSON metrics keep the key with a null
 * value.
 */
#include "sql/executor/explain.h"

#include <fmt/format.h>

#include <utility>

#include "core/json/json.h"
#include "sql/planner/knn_optimizer.h"

namespace quivel_sql {

namespace {

namespace json = quivel_core::json;

// Presence decides, not the value: a given 0 is written as the number 0, and only a missing figure
// becomes null.
json::Value optional_number(std::optional<std::uint64_t> v) {
  return v ? json::Value::number(*v) : json::Value::null();
}

std::string text_report(const LogicalPlan& plan, const std::optional<std::string>& access_path,
                        std::optional<std::uint64_t> elapsed_ns, std::optional<std::uint64_t> rows) {
  std::string out;
  if (access_path) {
    out += *access_path;
    out += '\n';
  }
  // The figures below are appended with no separator of their own, so the plan's text has to end
  // its last line itself. With elapsed 1200 and no rows returned, the lines after the plan are
  // elapsed_ns=1200 and rows=0.
  out += plan.explain_text();
  if (elapsed_ns) out += fmt::format("elapsed_ns={}\n", *elapsed_ns);
  if (rows) out += fmt::format("rows={}\n", *rows);
  return out;
}

std::string json_report(const LogicalPlan& plan, std::optional<std::string> access_path, bool analyze,
                        std::optional<std::uint64_t> elapsed_ns, std::optional<std::uint64_t> rows) {
  json::Value node = plan.explain_node();
  // The node is copied here because the document below needs the same tree again as logical_plan,
  // where it is moved. Moving it here would leave that second use with an emptied value.
  json::Object physical{{"engine", json::Value::string("logical-direct")}, {"root", node}};
  if (access_path) physical.push_back({"selected_path", json::Value::string(std::move(*access_path))});
  json::Object fragment{{"id", json::Value::number(std::uint64_t{0})},
                        {"placement", json::Value::string("local")},
                        {"root", json::Value::string(std::string(plan.node_name()))}};
  json::Object distributed{{"mode", json::Value::string("single-node")},
                           {"fragments", json::Value::array({json::Value::object(std::move(fragment))})}};
  // The detection runs on the plan as it is passed in, so "applied" tells whether the pattern
  // matches this plan. It is worked out apart from access_path, which the caller supplies.
  json::Object rule{{"name", json::Value::string("knn_pattern_detection")},
                    {"status", json::Value::string("integrated")},
                    {"applied", json::Value::boolean(knn_optimizer::detect_knn_pattern(plan).has_value())}};
  json::Object metrics{{"elapsed_ns", optional_number(elapsed_ns)}, {"rows", optional_number(rows)}};
  json::Object document{{"schema", json::Value::string("quivel.explain")},
                        {"version", json::Value::number(std::uint64_t{1})},
                        {"analyze", json::Value::boolean(analyze)},
                        {"logical_plan", std::move(node)},
                        {"physical_plan", json::Value::object(std::move(physical))},
                        {"distributed_plan", json::Value::object(std::move(distributed))},
                        {"optimizer_rules", json::Value::array({json::Value::object(std::move(rule))})},
                        {"metrics", json::Value::object(std::move(metrics))}};
  return json::to_string(json::Value::object(std::move(document)));
}

}  // namespace

QueryResult explain_result(const LogicalPlan& plan, std::optional<std::string> access_path, bool analyze,
                           ast::ExplainFormat format, std::optional<std::uint64_t> elapsed_ns,
                           std::optional<std::uint64_t> rows) {
  const bool text = format == ast::ExplainFormat::Text;
  // Only the chosen branch is evaluated, so moving access_path into the JSON builder cannot affect
  // the text one. The text report does not take the analyze flag: there an analyzed run shows only
  // through its figures.
  std::string report = text ? text_report(plan, access_path, elapsed_ns, rows)
                            : json_report(plan, std::move(access_path), analyze, elapsed_ns, rows);
  QueryResult result;
  result.columns.push_back(
      ColumnInfo{std::string(text ? kExplainTextColumn : kExplainJsonColumn), ResolvedType::Text{}});
  result.rows.push_back({SqlValue::text(std::move(report))});
  return result;
}

}  // namespace quivel_sql
