#pragma once

// The built-in scalar functions: one row per name with its argument
// count, argument check, result type and flags. The type checker types
// every scalar call through this table and the evaluator's registry
// attaches one routine per row name; aggregates, window functions and the
// GROUPING functions are typed elsewhere.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "sql/scalar/checks.h"
#include "sql/types/planner_error.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::scalar {

// How many arguments a function takes.
class Arity {
 public:
  struct Exact {
    std::size_t n;
  };
  // Both bounds included.
  struct Range {
    std::size_t min;
    std::size_t max;
  };
  struct AtLeast {
    std::size_t min;
  };
  using Variant = std::variant<Exact, Range, AtLeast>;

  template <quivel_core::AlternativeOf<Variant> V>
  constexpr Arity(V v) : v_(v) {}  // NOLINT: implicit from a case value

  const Variant& variant() const { return v_; }

  // `name` is the function as the call spells it; it only fills the message.
  PlannerResult<void> validate(std::string_view name, std::size_t count) const;

 private:
  Variant v_;
};

// A row's result type: fixed, or derived from the arguments.
class ScalarReturn {
 public:
  // A type without parameters, kept as its position among ResolvedType's
  // alternatives so that the table stays constant data.
  struct Fixed {
    std::uint8_t type_index;
    ResolvedType type() const;
  };
  // The rule sees the argument types from `first` on: iif's rule sees
  // only its two branches.
  struct FromTypes {
    TypesRule rule;
    std::size_t first = 0;
  };
  struct FromArgs {
    ArgsRule rule;
  };
  using Variant = std::variant<Fixed, FromTypes, FromArgs>;

  template <quivel_core::AlternativeOf<Variant> V>
  constexpr ScalarReturn(V v) : v_(v) {}  // NOLINT: implicit from a case value

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

struct ScalarSignature {
  std::string_view name;  // lower case
  Arity arity;
  ScalarReturn returns;
  ArgumentCheck check;
  // Stored per row; nothing reads them.
  std::array<bool, 6> flags;

  // Types a call of this row: the arity, then the check, then the result
  // rule; the first error ends it. `name` is the call's own spelling.
  TypeResult type_call(std::string_view name, std::span<const Argument> args) const;
};

inline constexpr std::size_t kScalarFunctionCount = 161;

extern const std::array<ScalarSignature, kScalarFunctionCount> SIGNATURES;

// The row of `name` with its ASCII letters lower-cased (nothing trimmed,
// other bytes compared as they are), or none.
const ScalarSignature* signature(std::string_view name);

}  // namespace quivel_sql::scalar
