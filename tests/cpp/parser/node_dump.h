#pragma once

// A compact text of a parser node tree for grammar tests:
//   (BinaryOp opAdd (IntLit 1) (Identifier "x"))
// Kinds without their "nk" prefix; payload fields first, then the common
// fields that differ from a new node's (distinct, negated, asc=1, tag="..."
// and so on), then the child nodes in order, nil for an absent one. With
// `spans`, each node ends with @line:col-line:col.

#include <string>

#include "parser/ast.h"

namespace quivel_parser::testing {

std::string dump(const SqlNode* node, bool spans = false);
std::string dump(const NodeList& nodes, bool spans = false);

}  // namespace quivel_parser::testing
