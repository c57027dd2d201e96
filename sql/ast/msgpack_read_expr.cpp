// Expressions and what they hold: kinds, literals, operators, CASE
// branches, window specifications and ORDER BY items, all by the engine's
// rules.

#include "sql/ast/msgpack_engine.h"

namespace quivel_sql::ast::msgpack {

Decoded<Expr> read_expr(Node&& node) { return read_record<Expr>(std::move(node), Description{{"struct Expr"}}); }

}  // namespace quivel_sql::ast::msgpack
