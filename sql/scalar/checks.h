#pragma once

// The argument checks and result rules that the rows of the scalar
// function table name. The type checker runs them after the row's arity
// has passed, so each relies on its row's argument count; errors point at
// the start of the offending argument.

#include <expected>
#include <span>
#include <string>

#include "sql/ast/span.h"
#include "sql/types/planner_error.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::scalar {

// What a check or rule sees of one typed argument: its type, where it
// starts in the text, and its text when it is a string literal (field
// names, metrics, subscripts). The planner makes one for each argument of
// the call it types, so the table knows nothing of its expression trees.
struct Argument {
  const ResolvedType& resolved_type;
  ast::Location start;
  const std::string* string_literal = nullptr;
};

using CheckResult = PlannerResult<void>;
using TypeResult = PlannerResult<ResolvedType>;

using ArgumentCheck = CheckResult (*)(std::span<const Argument> args);
// A result rule over the argument types, or over the typed arguments when
// it must see literal values.
using TypesRule = TypeResult (*)(std::span<const ResolvedType> types);
using ArgsRule = TypeResult (*)(std::span<const Argument> args);

// ---- argument checks ----

// Type classes: every argument (or the first only) must be of the class;
// NULL belongs to each.
CheckResult check_text(std::span<const Argument> args);
CheckResult check_text_or_blob(std::span<const Argument> args);
CheckResult check_numeric(std::span<const Argument> args);
CheckResult check_integer(std::span<const Argument> args);
CheckResult check_bigint(std::span<const Argument> args);
CheckResult check_temporal_input(std::span<const Argument> args);
CheckResult check_timestamp(std::span<const Argument> args);
CheckResult check_json_input(std::span<const Argument> args);
CheckResult check_vector_one(std::span<const Argument> args);

// Type classes by argument position.
CheckResult check_datetime(std::span<const Argument> args);
CheckResult check_text_timestamp(std::span<const Argument> args);
CheckResult check_timestamp_text(std::span<const Argument> args);
CheckResult check_numeric_or_text_substr(std::span<const Argument> args);
CheckResult check_text_numeric(std::span<const Argument> args);
CheckResult check_pad(std::span<const Argument> args);
CheckResult check_text_text_numeric(std::span<const Argument> args);
CheckResult check_blob_text(std::span<const Argument> args);
CheckResult check_json_path(std::span<const Argument> args);
CheckResult check_json_selector(std::span<const Argument> args);
CheckResult check_array_text_tail(std::span<const Argument> args);

CheckResult check_no_args(std::span<const Argument> args);
CheckResult check_any(std::span<const Argument> args);
CheckResult check_to_timestamp(std::span<const Argument> args);
CheckResult check_age(std::span<const Argument> args);
CheckResult check_temporal_interval(std::span<const Argument> args);
// Non-NULL arguments are all numeric or all of the first one's type.
CheckResult check_compatible(std::span<const Argument> args);
CheckResult check_iif(std::span<const Argument> args);
CheckResult check_json_object(std::span<const Argument> args);
CheckResult check_json_update(std::span<const Argument> args);
CheckResult check_jsonb_update(std::span<const Argument> args);
CheckResult check_struct_pack(std::span<const Argument> args);
// A literal metric is tested here; any other is tested when evaluated.
CheckResult check_vector_triplet(std::span<const Argument> args);

CheckResult check_array_first(std::span<const Argument> args);
CheckResult check_array_append(std::span<const Argument> args);
CheckResult check_array_prepend(std::span<const Argument> args);
CheckResult check_array_pair(std::span<const Argument> args);
CheckResult check_array_replace(std::span<const Argument> args);
CheckResult check_array_slice(std::span<const Argument> args);
CheckResult check_map(std::span<const Argument> args);
CheckResult check_subscript(std::span<const Argument> args);

// ---- result rules over types ----

TypeResult return_array_value(std::span<const ResolvedType> types);
TypeResult return_array_append(std::span<const ResolvedType> types);
TypeResult return_array_prepend(std::span<const ResolvedType> types);
TypeResult return_array_cat(std::span<const ResolvedType> types);
TypeResult return_array_first(std::span<const ResolvedType> types);
TypeResult return_integer_array(std::span<const ResolvedType> types);
TypeResult return_text_array(std::span<const ResolvedType> types);
TypeResult return_map(std::span<const ResolvedType> types);
TypeResult return_arg0_numeric(std::span<const ResolvedType> types);
TypeResult return_arg0(std::span<const ResolvedType> types);
TypeResult return_numeric(std::span<const ResolvedType> types);
TypeResult return_first_non_null(std::span<const ResolvedType> types);
// The type of a call that returns one of its non-NULL arguments: numeric
// arguments widen as return_numeric does, so the type holds every value
// the call can return; otherwise the first non-NULL type.
TypeResult return_common_non_null(std::span<const ResolvedType> types);

// ---- result rules over arguments ----

TypeResult return_struct(std::span<const Argument> args);
TypeResult return_subscript(std::span<const Argument> args);

}  // namespace quivel_sql::scalar
