/*
 * Checks one continuous aggregate statement and returns the first breach it finds, or an empty
 * success. The entry point tests the statement's kind and child count, then a depth-first walk
 * tests each node it reaches on its own: null, cycle, depth, span and shape, in that order. Only
 * after the walk has passed are the name, the query's clauses and the two options read by
 * position, and those later checks dereference children without null tests because the walk has
 * ruled nulls out. Shape checks look at one node and its direct parts and never recurse; the walk
 * does the descending, and its ancestor path is the only state kept between nodes.
 */
#include "parser/staged_validation.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace quivel_parser {

namespace {

using K = NodeKind;

// Order matters as well as spelling: option i of the statement is compared with entry i here. The
// array's size is also the required option count, so adding a key changes both, while the message
// about exactly 2 options has to be edited by hand.
constexpr std::array<std::string_view, 2> kExpectedOptions = {"retention", "refresh_interval"};

// Failures built here carry a message but no source position, unlike the record writers, which
// pass a span start along.
std::unexpected<ParseError> staged_validation_error(std::string_view message) {
  return parse_failure(std::string(message));
}

// Lines and columns count from 1, and an end may equal its start. The end column is compared only
// when both ends share a line: 3:10 to 4:1 passes, 3:10 to 3:10 passes, 3:10 to 3:9 fails.
bool valid_span(const Span& span) {
  const Location& s = span.start;
  const Location& e = span.end;
  if (s.line < 1 || s.column < 1 || e.line < 1 || e.column < 1) return false;
  if (e.line < s.line) return false;
  return e.line != s.line || e.column >= s.column;
}

// Null counts as "not this kind", which lets the shape checks test a child before the walk has
// reached it and refused a null.
bool is(const SqlNode* node, NodeKind kind) { return node != nullptr && node->kind == kind; }

// The operators whose right operand may be a list of patterns; check_shape uses this to refuse an
// empty list.
bool is_pattern_operator(BinaryOperator op) {
  using B = BinaryOperator;
  switch (op) {
    case B::opLike:
    case B::opNotLike:
    case B::opILike:
    case B::opNotILike:
    case B::opGlob:
    case B::opNotGlob:
    case B::opSimilarTo:
    case B::opNotSimilarTo:
      return true;
    default:
      return false;
  }
}

// Counts slots, not usable nodes: a null child is included in the count and is refused later, when
// the walk visits it.
Parsed<void> require_children(const SqlNode& node, std::size_t count, std::string_view message) {
  if (node.children().size() != count) return staged_validation_error(message);
  return {};
}

// [base name] [PARTITION BY] [ORDER BY] [frame], each at most once, in this order.
Parsed<void> check_window_spec(const SqlNode& window) {
  // Each flag records a clause already seen. A clause is refused if its own flag or that of a
  // later clause is set, which enforces both order and uniqueness: after ORDER BY, a PARTITION BY
  // finds order true and fails. A specification without children passes.
  bool base = false;
  bool partition = false;
  bool order = false;
  bool frame = false;
  for (const SqlNode* clause : window.children()) {
    if (is(clause, K::nkIdentifier)) {
      if (base || partition || order || frame) return staged_validation_error("invalid base in window specification");
      base = true;
    } else if (is(clause, K::nkPartitionByClause)) {
      if (partition || order || frame || clause->children().empty()) {
        return staged_validation_error("invalid PARTITION BY in window specification");
      }
      partition = true;
    } else if (is(clause, K::nkOrderByClause)) {
      if (order || frame || clause->children().empty()) {
        return staged_validation_error("invalid ORDER BY in window specification");
      }
      order = true;
    } else if (is(clause, K::nkWindowFrame)) {
      // Only the presence of both bounds is tested here; that they are bound nodes is checked when
      // the walk reaches the frame itself.
      if (frame || clause->frame().start == nullptr || clause->frame().end == nullptr) {
        return staged_validation_error("invalid frame in window specification");
      }
      frame = true;
    } else {
      // A null clause also ends up here, since is() matches it to no kind.
      return staged_validation_error("invalid child in window specification");
    }
  }
  return {};
}

// Child 0 is exempt from both loops; everything after it is an argument or a trailing clause.
Parsed<void> check_function_call(const SqlNode& call) {
  const NodeList& children = call.children();
  if (children.empty()) return staged_validation_error("function call must have at least 1 child");
  // The bound leaves out the last child, the one place a window specification may stand. With 4
  // children, indexes 1 and 2 are tested and index 3 may hold it.
  for (std::size_t i = 1; i + 1 < children.size(); ++i) {
    if (is(children[i], K::nkWindowSpec)) {
      return staged_validation_error("window specification must be the last function-call child");
    }
  }
  for (std::size_t i = 1; i < children.size(); ++i) {
    if (is(children[i], K::nkAggFilterClause) || is(children[i], K::nkWithinGroupClause) ||
        is(children[i], K::nkOrderByClause)) {
      return staged_validation_error(
          "staged continuous aggregate query cannot contain aggregate FILTER, WITHIN GROUP, or aggregate ORDER BY");
    }
  }
  return {};
}

// The shape the engine's reader relies on, one node at a time; the walk
// reaches the sub-nodes.
Parsed<void> check_shape(const SqlNode& node) {
  // Kinds without a case have no shape rule of their own and pass, though the walk still checks
  // their span and descends into them. A kind that needs a fixed layout must be given a case here.
  switch (node.kind) {
    case K::nkQualifiedStar:
      return require_children(node, 1, "qualified wildcard must have exactly 1 child");
    case K::nkColumnRef:
      return require_children(node, 2, "column reference must have exactly 2 children");
    case K::nkBinaryOp: {
      const BinaryFields& b = node.binary();
      if (b.left == nullptr || b.right == nullptr) {
        return staged_validation_error("binary expression operands must not be nil");
      }
      // Both bounds of a BETWEEN travel as one expression list in the right operand, so x BETWEEN
      // 1 AND 5 needs a list of exactly two.
      if (b.op == BinaryOperator::opBetween || b.op == BinaryOperator::opNotBetween) {
        if (!is(b.right, K::nkExprList) || b.right->children().size() != 2) {
          return staged_validation_error("BETWEEN bounds must have exactly 2 children");
        }
      } else if (is_pattern_operator(b.op) && is(b.right, K::nkExprList) && b.right->children().empty()) {
        return staged_validation_error("pattern expression list must not be empty");
      }
      return {};
    }
    case K::nkCase: {
      const CaseFields& c = node.case_fields();
      if (c.branches.empty()) return staged_validation_error("CASE expression must have at least 1 branch");
      // Testing the kind here keeps any other node out of the branch list. The nkCaseWhen case
      // below repeats the operand test for a branch the walk reaches by any route.
      for (const SqlNode* branch : c.branches) {
        if (!is(branch, K::nkCaseWhen) || branch->case_when().when == nullptr || branch->case_when().then == nullptr) {
          return staged_validation_error("CASE branch must contain WHEN and THEN expressions");
        }
      }
      return {};
    }
    case K::nkCaseWhen:
      if (node.case_when().when == nullptr || node.case_when().then == nullptr) {
        return staged_validation_error("CASE branch must contain WHEN and THEN expressions");
      }
      return {};
    case K::nkFunctionCall:
      return check_function_call(node);
    case K::nkWindowSpec:
      return check_window_spec(node);
    case K::nkWindowClause:
      if (node.children().empty()) return staged_validation_error("WINDOW clause must contain a definition");
      for (const SqlNode* named : node.children()) {
        if (!is(named, K::nkNamedWindow)) {
          return staged_validation_error("WINDOW clause contains an invalid definition");
        }
      }
      return {};
    case K::nkNamedWindow:
      QP_TRY(require_children(node, 2, "named window must have exactly 2 children"));
      if (!is(node.children()[0], K::nkIdentifier) || !is(node.children()[1], K::nkWindowSpec)) {
        return staged_validation_error("named window must contain a name and specification");
      }
      return {};
    case K::nkQualifyClause:
      return require_children(node, 1, "QUALIFY clause must have exactly 1 child");
    case K::nkWindowFrame:
      if (!is(node.frame().start, K::nkWindowFrameBound) || !is(node.frame().end, K::nkWindowFrameBound)) {
        return staged_validation_error("window frame must contain two bounds");
      }
      return {};
    case K::nkWindowFrameBound: {
      // The offset is a plain count here; only n PRECEDING and n FOLLOWING carry one.
      const FrameBoundFields& b = node.frame_bound();
      // For the remaining bound kinds a stray offset is an error rather than ignored: offset 3
      // fails, offset 0 passes.
      const bool offset_kind = b.kind == FrameBoundKind::Preceding || b.kind == FrameBoundKind::Following;
      if (!offset_kind && b.offset != 0) return staged_validation_error("non-offset window frame bound has an offset");
      return {};
    }
    case K::nkCast:
    case K::nkTryCast:
      return require_children(node, 2, "cast expression must have exactly 2 children");
    case K::nkAlias:
      // The column list is refused only when the alias wraps a plain identifier. An alias around
      // another expression, such as a derived table, keeps its list and passes.
      if (!node.alias().columns.empty() && is(node.alias().expr, K::nkIdentifier)) {
        return staged_validation_error("staged continuous aggregate query cannot contain a table alias column list");
      }
      return {};
    case K::nkFromDerived:
      QP_TRY(require_children(node, 1, "subquery must have exactly 1 child"));
      if (node.lateral) return staged_validation_error("staged continuous aggregate query cannot contain LATERAL");
      return {};
    case K::nkScalarSubquery:
    case K::nkExists:
      return require_children(node, 1, "subquery must have exactly 1 child");
    case K::nkFromFunction:
      return staged_validation_error("staged continuous aggregate query cannot contain a FROM table function");
    case K::nkWhereClause:
      return require_children(node, 1, "WHERE clause must have exactly 1 child");
    case K::nkHavingClause:
      return require_children(node, 1, "HAVING clause must have exactly 1 child");
    case K::nkSetOperation:
      // Only the right input is tested because it is the only operand read from this node, here
      // and in the walk.
      if (!is(node.set_operation().right, K::nkSelect)) {
        return staged_validation_error("set-operation right input must be nkSelect");
      }
      return {};
    case K::nkVectorLiteral:
      for (const SqlNode* element : node.children()) {
        if (!is(element, K::nkFloatLit)) return staged_validation_error("vector literal children must be nkFloatLit");
      }
      return {};
    case K::nkInSubquery:
      return require_children(node, 2, "IN subquery must have exactly 2 children");
    case K::nkQuantified:
      return require_children(node, 3, "quantified expression must have exactly 3 children");
    default:
      return {};
  }
}

// The whole tree under a statement. Depth is bounded, so recursion is too;
// the path holds the ancestors of the node in hand, which is all a cycle
// check needs.
class StagedTreeWalk {
 public:
  // `depth` is 1 for the statement itself, and a node at depth d is stored in path_[d - 1]. A null
  // is an error here; optional fields must come through visit_present instead.
  Parsed<void> visit(const SqlNode* node, int depth) {
    if (node == nullptr) return staged_validation_error("staged MessagePack tree contains a nil node");
    // Only the slots above this node are compared, because deeper ones may still hold nodes from a
    // sibling branch already finished. A node shared by two siblings therefore passes, while A to
    // B and back to A is caught at depth 3, where path_[0] is A.
    const int ancestors = std::min(depth - 1, kStagedTreeDepthLimit);
    for (int i = 0; i < ancestors; ++i) {
      if (path_[static_cast<std::size_t>(i)] == node) {
        return staged_validation_error("staged MessagePack tree contains a cycle");
      }
    }
    // Must come before the store below: depth 128 fills the last slot, index 127, and depth 129
    // would write past the array. The message spells out the limit, so it has to change along with
    // the constant.
    if (depth > kStagedTreeDepthLimit) {
      return staged_validation_error("maximum staged AST nesting depth of 128 exceeded");
    }
    if (!valid_span(node->span)) return staged_validation_error("staged MessagePack tree contains an invalid span");
    // The shape is settled before descending, so visit_sub_nodes can rely on it, and the node
    // joins the path before its children are visited so that they can be compared with it.
    QP_TRY(check_shape(*node));
    path_[static_cast<std::size_t>(depth - 1)] = node;
    return visit_sub_nodes(*node, depth + 1);
  }

 private:
  Parsed<void> visit_all(const NodeList& nodes, int depth) {
    for (const SqlNode* n : nodes) QP_TRY(visit(n, depth));
    return {};
  }
  // For fields that may legitimately be absent: a CASE operand, an ELSE result, a join condition.
  Parsed<void> visit_present(const SqlNode* node, int depth) {
    if (node == nullptr) return {};
    return visit(node, depth);
  }

  Parsed<void> visit_sub_nodes(const SqlNode& node, int depth) {
    // Kinds that keep sub-nodes in a field record of their own need a case here, since the default
    // looks only at children(). A new kind of that sort without a case would have its sub-nodes
    // left unchecked.
    switch (node.kind) {
      case K::nkIdentifier:
      case K::nkStringLit:
      case K::nkIntervalLit:
      case K::nkIntLit:
      case K::nkFloatLit:
      case K::nkBoolLit:
      case K::nkNull:
      case K::nkParameter:
      case K::nkStar:
      case K::nkWindowFrameBound:
        return {};
      case K::nkBinaryOp:
        QP_TRY(visit(node.binary().left, depth));
        return visit(node.binary().right, depth);
      case K::nkUnaryOp:
        return visit(node.unary().operand, depth);
      case K::nkSetOperation:
        return visit(node.set_operation().right, depth);
      case K::nkCase: {
        const CaseFields& c = node.case_fields();
        QP_TRY(visit_present(c.operand, depth));
        QP_TRY(visit_all(c.branches, depth));
        return visit_present(c.else_result, depth);
      }
      case K::nkCaseWhen:
        QP_TRY(visit(node.case_when().when, depth));
        return visit(node.case_when().then, depth);
      case K::nkWindowFrame:
        QP_TRY(visit(node.frame().start, depth));
        return visit(node.frame().end, depth);
      case K::nkAlias:
        return visit(node.alias().expr, depth);
      case K::nkFromJoin:
      case K::nkJoin:
        QP_TRY(visit(node.join().left, depth));
        QP_TRY(visit(node.join().right, depth));
        return visit_present(node.join().condition, depth);
      case K::nkColumnDef:
        QP_TRY(visit(node.column_def().type, depth));
        return visit_all(node.column_def().constraints, depth);
      default:
        // SELECT and its clauses, function calls, window specifications and option lists all take
        // this route, which is what guarantees non-null entries to the checks that follow the
        // walk.
        return visit_all(node.children(), depth);
    }
  }

  std::array<const SqlNode*, kStagedTreeDepthLimit> path_{};
};

// Looks at the direct clauses of the query it is given and does not descend into subqueries. Runs
// after the walk, so `clause` is not null.
Parsed<void> check_query_features(const SqlNode& query) {
  for (const SqlNode* clause : query.children()) {
    switch (clause->kind) {
      case K::nkWindowClause:
        return staged_validation_error("staged continuous aggregate query cannot contain WINDOW");
      case K::nkQualifyClause:
        return staged_validation_error("staged continuous aggregate query cannot contain QUALIFY");
      case K::nkDistinctOnClause:
        return staged_validation_error("staged continuous aggregate query cannot contain DISTINCT ON");
      case K::nkLimitClause:
        // A plain LIMIT passes; only the WITH TIES form is refused.
        if (clause->with_ties) {
          return staged_validation_error("staged continuous aggregate query cannot contain FETCH ... WITH TIES");
        }
        break;
      default:
        break;
    }
  }
  return {};
}

// The tests run from the outside in: option kind, child count, then the kinds of key and value,
// since str_val() is read only once those kinds are known.
Parsed<void> check_option(const SqlNode* option, std::string_view expected_key) {
  if (!is(option, K::nkIndexOption)) {
    return staged_validation_error("continuous aggregate option must be nkIndexOption");
  }
  QP_TRY(require_children(*option, 2, "continuous aggregate option must have exactly 2 children"));
  const SqlNode* key = option->children()[0];
  const SqlNode* value = option->children()[1];
  if (!is(key, K::nkIdentifier)) return staged_validation_error("continuous aggregate option key must be nkIdentifier");
  if (!is(value, K::nkStringLit)) {
    return staged_validation_error("continuous aggregate option value must be nkStringLit");
  }
  // Byte for byte: the engine reads the keys as they stand.
  if (key->str_val() != expected_key) return staged_validation_error("expected option " + std::string(expected_key));
  // Only emptiness is tested; whether the text is a usable interval is not decided here.
  if (value->str_val().empty()) return staged_validation_error("continuous aggregate option value must not be empty");
  return {};
}

}  // namespace

Parsed<void> validate_continuous_aggregate(const SqlNode* statement) {
  if (statement == nullptr) return staged_validation_error("continuous aggregate statement must not be nil");
  if (statement->kind != K::nkCreateContinuousAggregate) {
    return staged_validation_error("expected nkCreateContinuousAggregate statement");
  }
  // The fixed count makes the reads of children 0, 1 and 2 below valid.
  QP_TRY(require_children(*statement, 3, "continuous aggregate statement must have exactly 3 children"));
  StagedTreeWalk walk;
  // The statement takes up depth 1, leaving 127 levels beneath it. Because the walk comes first, a
  // broken node anywhere in the tree is reported ahead of a wrong name, query or option.
  QP_TRY(walk.visit(statement, 1));

  const NodeList& children = statement->children();
  if (!is(children[0], K::nkIdentifier) || children[0]->str_val().empty()) {
    return staged_validation_error("continuous aggregate name must be nkIdentifier");
  }
  if (!is(children[1], K::nkSelect)) return staged_validation_error("continuous aggregate query must be nkSelect");
  QP_TRY(check_query_features(*children[1]));
  const SqlNode* options = children[2];
  if (!is(options, K::nkWithOptions)) {
    return staged_validation_error("continuous aggregate options must be nkWithOptions");
  }
  // Keeps the loop below inside the child list, as it indexes children by the position of the
  // expected key.
  QP_TRY(require_children(*options, kExpectedOptions.size(), "continuous aggregate must have exactly 2 options"));
  for (std::size_t i = 0; i < kExpectedOptions.size(); ++i) {
    QP_TRY(check_option(options->children()[i], kExpectedOptions[i]));
  }
  return {};
}

}  // namespace quivel_parser
