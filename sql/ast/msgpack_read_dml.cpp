// INSERT, UPDATE, DELETE, MERGE and COPY statements.

#include "sql/ast/msgpack_engine.h"

namespace quivel_sql::ast::msgpack {

QUIVEL_MSGPACK_READ_VARIANT_HERE(StatementKind, Insert);
QUIVEL_MSGPACK_READ_VARIANT_HERE(StatementKind, Update);
QUIVEL_MSGPACK_READ_VARIANT_HERE(StatementKind, Delete);
QUIVEL_MSGPACK_READ_VARIANT_HERE(StatementKind, Merge);
QUIVEL_MSGPACK_READ_VARIANT_HERE(StatementKind, CopyStatement);

}  // namespace quivel_sql::ast::msgpack
