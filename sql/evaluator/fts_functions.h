#pragma once

// The full-text functions of SQL: to_tsvector, to_tsquery, plainto_tsquery,
// websearch_to_tsquery, ts_rank and ts_headline. A tsvector and a query
// have no SQL type of their own: both are TEXT in their text forms, and
// every function that consumes one parses the text again. The work is the
// full-text engine's; these bindings unpack the arguments and put the
// function's name on the engine's messages.
//
// Arguments are unpacked strictly in order: the first NULL makes the result
// NULL before any later argument or the configuration is looked at. Left
// out, the configuration is "simple"; ts_rank has none and always reads its
// query under "simple".

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/evaluator/registry.h"

namespace quivel_sql::evaluator::fts {

std::span<const ScalarBinding> bindings();

// "invalid argument for {function}: {message}", the name as given.
std::unexpected<ExecutorError> invalid(std::string_view function, std::string message);

// NULL gives no text; TEXT its string; anything else is refused with
// "expected TEXT, found {}" and the value's kind.
ExecutorResult<std::optional<std::string_view>> text(std::string_view function, const SqlValue& value);

// The shared body of the three query builders: the query's canonical text.
// Neither flag is to_tsquery's operator syntax.
ExecutorResult<SqlValue> query_value(std::string_view function, std::span<SqlValue> args, bool web_search,
                                     bool plain);

ExecutorResult<SqlValue> eval_to_tsvector(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_to_tsquery(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_plainto_tsquery(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_websearch_to_tsquery(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_ts_rank(std::span<SqlValue> args);
ExecutorResult<SqlValue> eval_ts_headline(std::span<SqlValue> args);

}  // namespace quivel_sql::evaluator::fts
