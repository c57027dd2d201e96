#pragma once

// Plans as text, so that a test compares the shape of an optimised plan
// with the plan it expects in one assertion. A scan's column list is
// written sorted, since the optimiser fixes which names a scan reads and
// not the order in which it lists newly required ones.

#include <algorithm>
#include <string>
#include <vector>

#include "core/variant_util.h"
#include "dataframe/lazy/logical_plan.h"

namespace quivel_dataframe::testing {

inline std::string names_text(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
  return out + "]";
}

inline std::string exprs_text(const std::vector<Expr>& exprs) {
  std::string out;
  for (const Expr& e : exprs) out += (out.empty() ? "" : ", ") + e.debug();
  return out;
}

template <class Scan>
std::string scan_text(const char* kind, const Scan& scan) {
  return std::string(kind) + "(" + scan.path + "; " + (scan.predicate ? scan.predicate->debug() : "-") + "; " +
         (scan.projection ? names_text(*scan.projection) : "*") + ")";
}

inline std::string plan_text(const LogicalPlan& plan) {
  using P = LogicalPlan;
  return std::visit(
      quivel_core::Overloaded{
          [](const P::DataFrameScan& n) { return "frame(" + std::to_string(n.frame.schema()->num_fields()) + ")"; },
          [](const P::CsvScan& n) { return scan_text("csv", n); },
          [](const P::ParquetScan& n) { return scan_text("parquet", n); },
          [](const P::Concat& n) {
            std::string out = std::string("concat") + (n.schema ? "!" : "?") + "(";
            for (std::size_t i = 0; i < n.inputs.size(); ++i) out += (i ? ", " : "") + plan_text(n.inputs[i]);
            return out + ")";
          },
          [](const P::Projection& n) {
            return std::string(n.kind == ProjectionKind::Select ? "select" : "with_columns") + "[" +
                   exprs_text(n.exprs) + "] <- " + plan_text(*n.input);
          },
          [](const P::Filter& n) { return "filter[" + n.predicate.debug() + "] <- " + plan_text(*n.input); },
          [](const P::Join& n) { return "join(" + plan_text(*n.left) + ", " + plan_text(*n.right) + ")"; },
          [&](const auto& n) { return std::string(plan.label()) + " <- " + plan_text(*n.input); },
      },
      plan.variant());
}

}  // namespace quivel_dataframe::testing
