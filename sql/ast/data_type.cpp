/*
 * Turns metrics and column types into text: the type name is looked up by variant index, and debug
 * output is passed on to the active alternative.
 */
#include "sql/ast/data_type.h"

namespace quivel_sql::ast {

std::string_view vector_metric_name(VectorMetric m) {
  switch (m) {
    case VectorMetric::Cosine:
      return "Cosine";
    case VectorMetric::L2:
      return "L2";
    case VectorMetric::Inner:
      return "Inner";
  }
  return "Cosine";
}

std::string_view data_type_name(const DataType& t) { return VariantInfo<DataType>::names[t.index()]; }

void debug(DebugWriter& w, const DataType& t) {
  std::visit([&](const auto& alt) { debug(w, alt); }, t.variant());
}

}  // namespace quivel_sql::ast
