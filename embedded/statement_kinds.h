#pragma once

// The statement-kind tests of the embedded roads: which statements stage
// range-change records, which change the catalog (so cached table
// information goes stale), and how a statement reaches the routing record.

#include <optional>

#include "sql/ast/statement.h"
#include "sql/planner/routing.h"

namespace quivel_embedded {

// The statement that actually runs: EXPLAIN ANALYZE is looked through (to
// any depth), a plain EXPLAIN is itself.
const quivel_sql::StatementKind& effective_kind(const quivel_sql::StatementKind& kind);

// ALTER TABLE, TRUNCATE, INSERT, UPDATE, DELETE, MERGE and COPY, through EXPLAIN ANALYZE.
bool is_journaled(const quivel_sql::StatementKind& kind);

// CREATE and DROP of tables, views, indexes and sequences, ALTER TABLE and
// ALTER SEQUENCE, through EXPLAIN ANALYZE. TRUNCATE changes rows only.
bool changes_catalog(const quivel_sql::StatementKind& kind);

// The access class a statement's table references are routed with, by its
// own kind: none for EXPLAIN, CREATE CONTINUOUS AGGREGATE and transaction
// control, which are not routed.
std::optional<quivel_sql::TableAccess> routing_access(const quivel_sql::StatementKind& kind);

}  // namespace quivel_embedded
