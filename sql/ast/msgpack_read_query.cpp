// Queries and what they hold: query blocks and VALUES, whether a statement
// of their own or nested in a set operation, a common table expression, a
// derived table or an INSERT; WITH clauses; SELECT and FROM items.

#include "sql/ast/msgpack_engine.h"

namespace quivel_sql::ast::msgpack {

QUIVEL_MSGPACK_READ_HERE(Select);
QUIVEL_MSGPACK_READ_HERE(QueryBody);
QUIVEL_MSGPACK_READ_HERE(WithClause);
QUIVEL_MSGPACK_READ_HERE(SelectItem);
QUIVEL_MSGPACK_READ_HERE(FromItem);
QUIVEL_MSGPACK_READ_VARIANT_HERE(StatementKind, Select);
QUIVEL_MSGPACK_READ_VARIANT_HERE(StatementKind, Values);

}  // namespace quivel_sql::ast::msgpack
