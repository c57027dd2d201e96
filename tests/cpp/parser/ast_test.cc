/*
 * Builds syntax trees by hand in a NodeArena and checks what the parser relies on: how missing
 * source positions are filled in, where nodes live and what they start with. fill_missing_spans
 * runs on a finished tree and hands each child without a position that of its nearest ancestor, so
 * the tests link the nodes first, call it once and then read the spans back. The nodes belong to
 * the arena and are linked by plain pointers, which is why one node can hang under two parents.
 * SmallStack, a stack with a few places built in, is tested here on its own.
 */
#include "parser/ast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/fault.h"
#include "parser/node_dump.h"
#include "parser/small_stack.h"

namespace quivel_parser {
namespace {

using testing::dump;

// Two different spans, neither of them empty, so a filled node shows which ancestor its span came
// from.
const Span kStatement{{1, 1}, {1, 20}};
const Span kOwn{{1, 5}, {1, 6}};

TEST(AstTest, ChildrenWithoutSpansTakeTheNearestAncestorsSpan) {
  NodeArena arena;
  SqlNode* statement = arena.node(NodeKind::nkSelect, kStatement);
  SqlNode* list = arena.node(NodeKind::nkExprList, Span{});
  SqlNode* grandchild = arena.ident("a", Span{});
  SqlNode* own = arena.ident("b", kOwn);
  SqlNode* under_own = arena.node(NodeKind::nkExprList, Span{});
  // `own` now names the sum, which has a span, with `under_own` as its right operand. That operand
  // must therefore get kOwn, and not the statement's span from further up.
  own = arena.binary(BinaryOperator::opAdd, own, under_own, kOwn);
  list->children() = {grandchild, own};
  statement->children().push_back(list);
  fill_missing_spans(statement);
  EXPECT_EQ(list->span, kStatement);
  EXPECT_EQ(grandchild->span, kStatement);
  EXPECT_EQ(own->span, kOwn);
  EXPECT_EQ(under_own->span, kOwn);
}

TEST(AstTest, OnlyTheStartDecidesAndConditionsAreNotFilled) {
  NodeArena arena;
  SqlNode* statement = arena.node(NodeKind::nkMerge, kStatement);
  // A start without an end. It counts as a span already set, so it is left as it is and not
  // completed from the parent.
  const Span half{{1, 1}, {0, 0}};
  SqlNode* when = arena.node(NodeKind::nkMergeWhen, half);
  SqlNode* condition = arena.ident("c", Span{});
  // Linked through its own field and not through children(), so the filling does not reach it and
  // its span stays empty.
  when->condition = condition;
  statement->children().push_back(when);
  fill_missing_spans(statement);
  EXPECT_EQ(when->span, half);
  EXPECT_EQ(condition->span, Span{});
}

// A node shared by two parents takes its span from the first parent the
// walk reaches, as a recursive pre-order walk would.
TEST(AstTest, ASharedNodeTakesTheSpanOfTheParentVisitedFirst) {
  NodeArena arena;
  SqlNode* statement = arena.node(NodeKind::nkSelect, kStatement);
  SqlNode* shared = arena.ident("x", Span{});
  SqlNode* first = arena.node(NodeKind::nkFunctionCall, kOwn);
  SqlNode* second = arena.node(NodeKind::nkFunctionCall, Span{{2, 1}, {2, 3}});
  // Both parents list the same node. Once the first has given it a span it no longer counts as
  // missing one, so the second changes nothing.
  first->children().push_back(shared);
  second->children().push_back(shared);
  statement->children() = {first, second};
  fill_missing_spans(statement);
  EXPECT_EQ(shared->span, kOwn);
}

TEST(AstTest, SpanFillingOfAVeryDeepTreeDoesNotRecurse) {
  NodeArena arena;
  SqlNode* statement = arena.node(NodeKind::nkSelect, kStatement);
  SqlNode* node = arena.int_lit(1, Span{});
  // Each round puts the tree so far on the left, giving a chain a million levels deep. A walk with
  // one call frame per level would be likely to run out of stack here.
  for (int i = 0; i < 1'000'000; ++i) node = arena.binary(BinaryOperator::opAdd, node, arena.int_lit(1, Span{}), Span{});
  statement->children().push_back(node);
  fill_missing_spans(statement);
  SqlNode* leftmost = node;
  while (leftmost->kind == NodeKind::nkBinaryOp) leftmost = leftmost->binary().left;
  EXPECT_EQ(leftmost->span, kStatement);
}

TEST(AstTest, ArenaNodesStayWhereTheyWereMadeAcrossBlocks) {
  // Far more nodes than the arena's first block holds, each with a text
  // too long to sit inside its string, so a node moved or destroyed twice
  // shows.
  NodeArena arena;
  std::vector<SqlNode*> nodes;
  for (int i = 0; i < 1000; ++i) nodes.push_back(arena.ident("identifier number " + std::to_string(i), kOwn));
  EXPECT_EQ(arena.size(), 1000u);
  // Read back only after all nodes exist, so every pointer has lived through the later growth of
  // the arena.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(nodes[i]->str_val(), "identifier number " + std::to_string(i));
    EXPECT_EQ(nodes[i]->kind, NodeKind::nkIdentifier);
  }
}

TEST(SmallStackTest, SpillsPastItsPlaceAndComesBackInOrder) {
  // The stack has 4 places of its own, so 3, 4 and 5 lie around the point where it spills, and 100
  // goes far past it.
  for (const std::size_t count : {0u, 1u, 3u, 4u, 5u, 100u}) {
    SmallStack<int, 4> stack;
    for (std::size_t i = 0; i < count; ++i) stack.push(static_cast<int>(i));
    EXPECT_EQ(stack.size(), count);
    stack.truncate(count / 2);
    EXPECT_EQ(stack.size(), count / 2);
    // With count = 5, truncating leaves 0 and 1, which come back as 1, then 0. Testing before the
    // decrement keeps the unsigned index from wrapping when nothing is left.
    for (std::size_t i = count / 2; i-- > 0;) EXPECT_EQ(stack.pop(), static_cast<int>(i)) << count;
    EXPECT_TRUE(stack.empty());
    stack.push(7);  // usable again after a spill
    EXPECT_EQ(stack.pop(), 7);
  }
}

TEST(AstTest, ConstructorsStartFromTheDefaults) {
  NodeArena arena;
  // Each constructor has to leave the shared fields at the same defaults, whatever kind of node it
  // makes.
  for (SqlNode* n : {arena.node(NodeKind::nkSelect, kOwn), arena.ident("a", kOwn), arena.int_lit(7, kOwn),
                     arena.float_lit(1.5, kOwn), arena.string_lit("s", kOwn), arena.interval_lit("1 day", kOwn),
                     arena.bool_lit(true, kOwn), arena.null_lit(kOwn), arena.star(kOwn)}) {
    EXPECT_EQ(n->ascending, -1);
    EXPECT_EQ(n->nulls_first, -1);
    EXPECT_EQ(n->param_index, 0);
    EXPECT_EQ(n->condition, nullptr);
    EXPECT_EQ(n->span, kOwn);
  }
  // The null condition is printed as nil, and the column list follows as using.
  EXPECT_EQ(dump(arena.join(JoinKind::Left, arena.ident("a", kOwn), arena.ident("b", kOwn), nullptr, {"id"}, kOwn)),
            "(Join Left (Identifier \"a\") (Identifier \"b\") nil using=[id])");
  EXPECT_EQ(dump(arena.unary(UnaryOperator::opNeg, arena.int_lit(2, kOwn), kOwn)), "(UnaryOp opNeg (IntLit 2))");
}

TEST(AstTest, ReadingAnotherKindsFieldIsAnInternalFault) {
  NodeArena arena;
  // Null operands are enough, since only the node's kind decides which fields may be read.
  SqlNode* op = arena.binary(BinaryOperator::opAdd, nullptr, nullptr, kOwn);
  try {
    (void)op->children();
    FAIL() << "no fault";
  } catch (const InternalFault& f) {
    // The message carries both the field asked for and the node's actual kind.
    EXPECT_STREQ(f.what(), "field 'children' is not accessible for type 'SqlNode' using 'kind = nkBinaryOp'");
  }
  SqlNode* list = arena.node(NodeKind::nkExprList, kOwn);
  EXPECT_THROW((void)list->str_val(), InternalFault);
  EXPECT_THROW((void)list->first_child(), InternalFault);
}

TEST(AstTest, Names) {
  EXPECT_STREQ(node_kind_name(NodeKind::nkCreateContinuousAggregate), "nkCreateContinuousAggregate");
  EXPECT_STREQ(node_kind_name(NodeKind::nkSelect), "nkSelect");
  EXPECT_STREQ(node_kind_name(NodeKind::nkQuantified), "nkQuantified");
  // Pins the number of kinds, so adding or removing one fails here until this line is changed as
  // well.
  EXPECT_EQ(kNodeKindCount, 109);
  EXPECT_STREQ(binary_operator_name(BinaryOperator::opShiftRight), "opShiftRight");
  EXPECT_STREQ(unary_operator_name(UnaryOperator::opBitNot), "opBitNot");
}

}  // namespace
}  // namespace quivel_parser
