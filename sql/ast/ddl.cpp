#include "sql/ast/ddl.h"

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

}  // namespace quivel_sql::ast
