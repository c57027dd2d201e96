#pragma once

// The built-in aggregates, one descriptor per name a query may write. The
// type checker's argument rules, the call builder's function kinds, the
// canonical names of signatures and the order-sensitive set all read this
// one table, so a name cannot be known to one of them and not another.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sql/planner/aggregate_expr.h"

namespace quivel_sql::planner {

// What the arguments of a portable aggregate may be, and what it gives.
enum class AggregateArguments : std::uint8_t { Numeric, Bitwise, Boolean, Any };
enum class AggregateResult : std::uint8_t { Double, BigInt, FirstArgument, Boolean };

struct AggregateDescriptor {
  // Lower-case, as matched.
  std::string_view name;
  // The name of the aggregate it is: a synonym names the one it stands for.
  std::string_view canonical;
  // The AggregateFunction alternative it builds, and the sample flag of
  // the variance, deviation and covariance kinds.
  std::size_t kind;
  bool sample;
  bool order_sensitive;
  // The portable aggregates are checked by their table row alone; the
  // others have rules of their own in the type checker and the builder.
  bool portable;
  std::uint8_t arguments;
  AggregateArguments rule;
  AggregateResult result;
};

std::span<const AggregateDescriptor> aggregate_descriptors();

// The descriptor of `name`, ASCII letters compared without case; null for
// a name that is no aggregate.
const AggregateDescriptor* find_aggregate(std::string_view name);

// The descriptor's kind with its sample flag, other payloads at their
// defaults.
AggregateFunction aggregate_function_of(const AggregateDescriptor& descriptor);

// The canonical name of a built kind.
std::string_view canonical_name_of(const AggregateFunction& function);

}  // namespace quivel_sql::planner
