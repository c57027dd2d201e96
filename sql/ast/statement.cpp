#include "sql/ast/statement.h"

namespace quivel_sql::ast {

void debug(DebugWriter& w, const PragmaValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    w.begin_tuple("Int");
    w.integer(*i);
  } else {
    w.begin_tuple("Text");
    w.text(std::get<std::string>(v));
  }
  w.end_tuple();
}

bool requires_write(const StatementKind& kind) {
  const StatementKind* k = &kind;
  // EXPLAIN only runs its statement with ANALYZE.
  while (const auto* explain = std::get_if<statement_kind::Explain>(k)) {
    if (!explain->analyze) return false;
    k = &explain->statement->kind;
  }
  if (std::holds_alternative<Select>(*k) || std::holds_alternative<Values>(*k)) return false;
  if (const auto* pragma = std::get_if<statement_kind::Pragma>(k)) {
    return pragma->name != "describe" && pragma->name != "show_tables" && pragma->name != "show_indexes";
  }
  return true;
}

}  // namespace quivel_sql::ast
