/*
 * Evaluates a scalar call by its name. The part before the first colon is matched against a fixed
 * table of internal names, and a hit goes to truth or row, with the rest of the name carrying the
 * row width and flags. Other names go whole to the function registry, where a lazy entry gets the
 * unevaluated expressions and an eager one their values. Row logic itself is left to the predicate
 * module; the code here decodes the name and picks the operation.
 */
#include "sql/evaluator/function_call.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/predicate.h"
#include "sql/evaluator/registry.h"
#include "sql/types/internal_names.h"

namespace quivel_sql::evaluator::function_call {

namespace {

using Op = ast::BinaryOp;

// The order matters: evaluate_function_call sends every kind up to TruthUnknown to truth and the
// others to row, so a new truth kind must stand before RowEq.
enum class Internal {
  TruthTrue,
  TruthFalse,
  TruthUnknown,
  RowEq,
  RowNeq,
  RowLt,
  RowLtEq,
  RowGt,
  RowGtEq,
  RowDistinct,
  RowBetween,
  RowIn,
};

struct InternalName {
  std::string_view base;
  Internal kind;
};

constexpr std::array<InternalName, 12> kInternalNames = {{
    {"__quivel_truth_true", Internal::TruthTrue},
    {"__quivel_truth_false", Internal::TruthFalse},
    {"__quivel_truth_unknown", Internal::TruthUnknown},
    {"__quivel_row_eq", Internal::RowEq},
    {"__quivel_row_neq", Internal::RowNeq},
    {"__quivel_row_lt", Internal::RowLt},
    {"__quivel_row_lteq", Internal::RowLtEq},
    {"__quivel_row_gt", Internal::RowGt},
    {"__quivel_row_gteq", Internal::RowGtEq},
    {"__quivel_row_distinct", Internal::RowDistinct},
    {"__quivel_row_between", Internal::RowBetween},
    {"__quivel_row_in", Internal::RowIn},
}};

// Exact and case-sensitive. The internal names are 15 to 22 bytes long, so
// most function names leave at the length test.
std::optional<Internal> internal_kind(std::string_view base) {
  // An internal name outside these lengths would never be found, so the bounds must follow the
  // table when it changes.
  if (base.size() < 15 || base.size() > 22 || !base.starts_with(kInternalCallPrefix)) return std::nullopt;
  for (const auto& n : kInternalNames) {
    if (n.base == base) return n.kind;
  }
  return std::nullopt;
}

std::unexpected<ExecutorError> unsupported(std::string_view text) {
  return fail(EvaluationError::UnsupportedFunction{std::string(text)});
}

// IS [NOT] TRUE, FALSE, UNKNOWN: never NULL.
ExecutorResult<SqlValue> truth(Internal kind, std::string_view base, std::string_view suffix,
                               const std::vector<SqlValue>& values) {
  if (values.size() != 1) return unsupported(base);
  const SqlValue& v = values.front();
  bool result = false;
  if (v.is_null()) {
    // NULL is unknown, and is neither true nor false. IS NOT TRUE on NULL therefore starts as
    // false here and becomes true through the "1" suffix below.
    result = kind == Internal::TruthUnknown;
  } else if (const auto* b = v.get_if<SqlValue::Boolean>()) {
    result = kind == Internal::TruthTrue ? b->value : kind == Internal::TruthFalse ? !b->value : false;
  } else {
    return value_mismatch("Boolean", v);
  }
  // The suffix is read last, so a value of the wrong type is reported ahead of a bad suffix.
  if (suffix == "1") return SqlValue::boolean(!result);
  if (suffix == "0") return SqlValue::boolean(result);
  return unsupported(base);
}

// Decimal digits after an optional "+", at least 1, within 64 bits.
std::optional<std::uint64_t> row_width(std::string_view text) {
  // "+3" and "3" both give 3; "", "+", "0" and "3a" give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t width = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The builtins return true on overflow, so a width too large for 64 bits is refused and can't
    // wrap round to a small, plausible one.
    if (__builtin_mul_overflow(width, std::uint64_t{10}, &width) ||
        __builtin_add_overflow(width, static_cast<std::uint64_t>(c - '0'), &width)) {
      return std::nullopt;
    }
  }
  if (width == 0) return std::nullopt;
  return width;
}

ExecutorResult<SqlValue> row(Internal kind, std::string_view name, std::string_view suffix,
                             const std::vector<SqlValue>& values) {
  // For "__quivel_row_in:2:1" the suffix is "2:1": width 2, flag "1". Without a colon `find` gives
  // npos, and substr then takes the whole suffix as the width.
  const std::size_t colon = suffix.find(':');
  const auto width = row_width(suffix.substr(0, colon));
  if (!width) return std::unexpected(predicate::malformed(name));
  const auto comparison = [&](Op op) { return predicate::compare_rows(values, *width, op); };
  switch (kind) {
    case Internal::RowEq: return comparison(Op::Eq);
    case Internal::RowNeq: return comparison(Op::Neq);
    case Internal::RowLt: return comparison(Op::Lt);
    case Internal::RowLtEq: return comparison(Op::LtEq);
    case Internal::RowGt: return comparison(Op::Gt);
    case Internal::RowGtEq: return comparison(Op::GtEq);
    // The remaining kinds, distinct, between and in, also need a flag, which is read below. The
    // comparisons above ignore whatever follows the width.
    default: break;
  }
  std::string_view flag_text;
  if (colon != std::string_view::npos) {
    flag_text = suffix.substr(colon + 1);
    // Text after a further colon is dropped, so "2:1:x" still has the flag "1". With no colon at
    // all parse_flag gets an empty text.
    flag_text = flag_text.substr(0, flag_text.find(':'));
  }
  const auto flag = predicate::parse_flag(flag_text, name);
  if (!flag) return std::unexpected(flag.error());
  if (kind == Internal::RowDistinct) return predicate::evaluate_distinct(values, *width, *flag);
  if (kind == Internal::RowBetween) return predicate::evaluate_between(values, *width, *flag);
  return predicate::evaluate_in(values, *width, *flag);
}

}  // namespace

ExecutorResult<std::vector<SqlValue>> evaluate_arguments(std::span<const TypedExpr> args, const EvalContext& ctx) {
  std::vector<SqlValue> values;
  values.reserve(args.size());
  for (const TypedExpr& arg : args) {
    auto v = evaluate(arg, ctx);
    if (!v) return std::unexpected(std::move(v).error());
    values.push_back(std::move(*v));
  }
  return values;
}

ExecutorResult<SqlValue> evaluate_function_call(std::string_view name, std::span<const TypedExpr> args, bool distinct,
                                                bool star, const EvalContext& ctx) {
  const std::size_t colon = name.find(':');
  const std::string_view base = name.substr(0, colon);
  // Internal names are settled before `distinct` and `star` are looked at, and their arguments are
  // evaluated before the suffix is checked.
  if (const auto kind = internal_kind(base)) {
    const std::string_view suffix = colon == std::string_view::npos ? std::string_view{} : name.substr(colon + 1);
    auto values = evaluate_arguments(args, ctx);
    if (!values) return std::unexpected(std::move(values).error());
    if (*kind <= Internal::TruthUnknown) return truth(*kind, base, suffix, *values);
    return row(*kind, name, suffix, *values);
  }
  // unsupported copies the text into the error, so the formatted temporary may end with this
  // statement.
  if (distinct || star) return unsupported(fmt::format("{} with modifiers", name));
  const ScalarFunction* entry = ScalarFunctionRegistry::instance().find(name);
  // The lookup comes before evaluation, so an unknown function is reported even when one of its
  // arguments would fail.
  if (entry == nullptr) return unsupported(name);
  // A lazy function decides itself which arguments to evaluate, so they must not be evaluated here
  // first.
  if (entry->lazy_eval != nullptr) return entry->lazy_eval(args, ctx);
  auto values = evaluate_arguments(args, ctx);
  if (!values) return std::unexpected(std::move(values).error());
  return entry->eval(*values);
}

}  // namespace quivel_sql::evaluator::function_call
