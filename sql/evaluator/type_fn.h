#pragma once

// The type functions: typeof and pg_typeof name a value's kind, quote
// writes a value as SQL literal text.

#include <span>

#include "sql/evaluator/registry.h"

namespace quivel_sql::evaluator::type_fn {

std::span<const ScalarBinding> bindings();

// The value's kind in lower case: "integer", "text", "null", ...
ExecutorResult<SqlValue> type_of(std::span<SqlValue> values);
// The PostgreSQL name of the kind: "real", "bytea", "unknown" for NULL, ...
ExecutorResult<SqlValue> pg_type_of(std::span<SqlValue> values);
// Numbers, booleans (1 and 0) and decimals bare, texts and JSON in single
// quotes with inner quotes doubled, blobs as X'..'; temporal, vector and
// nested values as their kind's name in quotes.
ExecutorResult<SqlValue> quote(std::span<SqlValue> values);

}  // namespace quivel_sql::evaluator::type_fn
