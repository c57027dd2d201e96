#include "sql/planner/explain.h"

#include <utility>

namespace quivel_sql {

namespace lp = logical_plan;
namespace json = quivel_core::json;

std::vector<const LogicalPlan*> LogicalPlan::explain_children() const {
  using Children = std::vector<const LogicalPlan*>;
  return std::visit(
      quivel_core::Overloaded{
          [](const lp::Explain& p) -> Children { return {&*p.input}; },
          [](const lp::Filter& p) -> Children { return {&*p.input}; },
          [](const lp::Project& p) -> Children { return {&*p.input}; },
          [](const lp::Aggregate& p) -> Children { return {&*p.input}; },
          [](const lp::Window& p) -> Children { return {&*p.input}; },
          [](const lp::Sort& p) -> Children { return {&*p.input}; },
          [](const lp::DistinctOn& p) -> Children { return {&*p.input}; },
          [](const lp::Limit& p) -> Children { return {&*p.input}; },
          [](const lp::Join& p) -> Children { return {&*p.left, &*p.right}; },
          [](const lp::LateralJoin& p) -> Children { return {&*p.left, &*p.right}; },
          [](const lp::SetOperation& p) -> Children { return {&*p.left, &*p.right}; },
          [](const lp::RecursiveCte& p) -> Children { return {&*p.anchor, &*p.recursive_term}; },
          [](const lp::InsertSelect& p) -> Children { return {&*p.source}; },
          // A Copy's query shows only through the Copy's table.
          [](const auto&) -> Children { return {}; },
      },
      v_);
}

std::string LogicalPlan::explain_text() const {
  std::string out;
  explain::write_tree(*this, 0, out);
  return out;
}

json::Value LogicalPlan::explain_node() const {
  json::Object node;
  node.reserve(3);
  node.push_back({"node", json::Value::string(std::string(node_name()))});
  const auto table = table_name();
  node.push_back({"table", table ? json::Value::string(std::string(*table)) : json::Value::null()});
  json::Array children;
  for (const LogicalPlan* child : explain_children()) children.push_back(child->explain_node());
  node.push_back({"children", json::Value::array(std::move(children))});
  return json::Value::object(std::move(node));
}

namespace explain {

void write_tree(const LogicalPlan& plan, std::size_t level, std::string& out) {
  out.append(2 * level, ' ');
  out += plan.node_name();
  if (const auto table = plan.table_name()) {
    out += " table=";
    out += *table;
  }
  out += '\n';
  for (const LogicalPlan* child : plan.explain_children()) write_tree(*child, level + 1, out);
}

}  // namespace explain

}  // namespace quivel_sql
