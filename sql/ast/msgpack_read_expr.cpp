// Expressions and what they hold: kinds, literals, operators, CASE
// branches, window specifications and ORDER BY items, all by the engine's
// rules.

#include "sql/ast/msgpack_engine.h"

namespace quivel_sql::ast::msgpack {

Decoded<Step> start_expr(Reader& r, const Item& item, void* dest, Put<Expr> put, Mode mode) {
  return start_union_led_record<Expr>(r, item, dest, put, mode);
}

Decoded<Expr> read_expr(std::string_view bytes, Dialect dialect) { return read_value<Expr>(bytes, dialect); }

}  // namespace quivel_sql::ast::msgpack
