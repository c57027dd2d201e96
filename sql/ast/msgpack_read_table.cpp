// CREATE TABLE and ALTER TABLE: column definitions and their constraints,
// table constraints (a table's stored ones as well) and the actions of
// ALTER TABLE.

#include "sql/ast/msgpack_engine.h"

namespace quivel_sql::ast::msgpack {

QUIVEL_MSGPACK_READ_HERE(TableConstraint);
QUIVEL_MSGPACK_READ_VARIANT_HERE(StatementKind, CreateTable);
QUIVEL_MSGPACK_READ_VARIANT_HERE(StatementKind, AlterTable);

}  // namespace quivel_sql::ast::msgpack
