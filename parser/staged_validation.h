#pragma once

// The structural contract a continuous aggregate must meet before it is
// encoded: a bounded, acyclic tree with valid spans and the node shapes the
// engine's reader expects, two options in order, and no query feature a
// continuous aggregate cannot carry.

#include "parser/ast.h"
#include "parser/parse_error.h"

namespace quivel_parser {

inline constexpr int kStagedTreeDepthLimit = 128;

// `statement` may be null, which fails like every other broken contract.
Parsed<void> validate_continuous_aggregate(const SqlNode* statement);
inline Parsed<void> validate_continuous_aggregate(const SqlNode& statement) {
  return validate_continuous_aggregate(&statement);
}

}  // namespace quivel_parser
