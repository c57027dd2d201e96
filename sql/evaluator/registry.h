#pragma once

// The scalar function registry: one entry per row of the signature table,
// each bound directly to its implementation. Built once per process on
// first use and read without locks afterwards, by every thread.
//
// The implementations live in their families; each family lists its
// functions in one binding table, and the registry attaches them to the
// rows by name. A row that no family binds resolves to
// registry::unsupported.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "sql/evaluator/context.h"
#include "sql/types/executor_error.h"
#include "sql/planner/typed_expr.h"
#include "sql/scalar/signature.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator {

// Given the evaluated arguments in call order; it may move out of them.
using EagerFunction = ExecutorResult<SqlValue> (*)(std::span<SqlValue> args);
// Given the argument expressions; it evaluates only those it needs.
using LazyFunction = ExecutorResult<SqlValue> (*)(std::span<const TypedExpr> args, const EvalContext& ctx);

// One function of a family's binding table, under its row's name.
struct ScalarBinding {
  std::string_view name;
  EagerFunction eval;
  LazyFunction lazy_eval = nullptr;
};

struct ScalarFunction {
  // The row the entry was built from; evaluation does not read it.
  const scalar::ScalarSignature* signature;
  EagerFunction eval;
  // Used instead of `eval` when present.
  LazyFunction lazy_eval;
};

class ScalarFunctionRegistry {
 public:
  ~ScalarFunctionRegistry();
  ScalarFunctionRegistry(const ScalarFunctionRegistry&) = delete;
  ScalarFunctionRegistry& operator=(const ScalarFunctionRegistry&) = delete;

  // The process-wide registry, built on the first call.
  static const ScalarFunctionRegistry& instance();

  // By name, ASCII letters compared without case; a name already in lower
  // case is looked up without a copy.
  const ScalarFunction* find(std::string_view name) const;
  // One entry per distinct name, in table order.
  std::span<const ScalarFunction> entries() const { return entries_; }

 private:
  struct Index;
  ScalarFunctionRegistry();

  std::vector<ScalarFunction> entries_;
  std::unique_ptr<const Index> index_;
};

namespace registry {

// A row without an implementation: "unregistered scalar with {} argument(s)".
ExecutorResult<SqlValue> unsupported(std::span<SqlValue> args);

// The system and sequence functions: the executor answers a statement that
// is exactly one such call; met anywhere else, the call is refused rather
// than passed off as NULL.
std::span<const ScalarBinding> system_bindings();

}  // namespace registry

}  // namespace quivel_sql::evaluator
