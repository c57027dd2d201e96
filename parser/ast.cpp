/*
 * Creates the nodes of the SQL syntax tree and owns their memory. A node's kind decides which
 * payload it is built with, and the arena's factory functions then fill that payload in. Nodes are
 * constructed one after another in raw blocks and destroyed together with the arena, so the
 * pointers between them carry no ownership and must not outlive it. Once a statement is built, a
 * separate walk gives nodes without a source position that of their parent.
 */
#include "parser/ast.h"

#include <algorithm>
#include <new>
#include <utility>

#include "parser/fault.h"
#include "parser/small_stack.h"

namespace quivel_parser {

namespace {

// Indexed by the enumeration's numeric value, so the macro list must keep the enumeration's order.
constexpr const char* kNodeKindNames[] = {
#define QUIVEL_NAME(name) #name,
    QUIVEL_NODE_KINDS(QUIVEL_NAME)
#undef QUIVEL_NAME
};
constexpr const char* kBinaryOperatorNames[] = {
#define QUIVEL_NAME(name) #name,
    QUIVEL_BINARY_OPERATORS(QUIVEL_NAME)
#undef QUIVEL_NAME
};
constexpr const char* kUnaryOperatorNames[] = {
#define QUIVEL_NAME(name) #name,
    QUIVEL_UNARY_OPERATORS(QUIVEL_NAME)
#undef QUIVEL_NAME
};
// Adding or removing a name stops the build until the number is changed. A new node kind also
// needs a look at payload_for and fill_missing_spans, whose default branches accept it silently.
static_assert(std::size(kNodeKindNames) == 109);
static_assert(std::size(kBinaryOperatorNames) == 32);
static_assert(std::size(kUnaryOperatorNames) == 5);

// The array's length is deduced, so the bound always fits the table passed in. A value outside it
// is an internal fault, not a read past the end.
template <std::size_t N>
const char* name_in(const char* const (&names)[N], std::size_t index) {
  if (index >= N) internal_fault("enumeration value out of range");
  return names[index];
}

// Picks the payload a new node starts with. Kinds not named here get an empty child list, so a
// kind with fields of its own needs a case.
NodePayload payload_for(NodeKind kind) {
  using K = NodeKind;
  switch (kind) {
    case K::nkBegin:
    case K::nkSetTransaction:
      return TransactionFields{};
    case K::nkIdentifier:
    case K::nkStringLit:
    case K::nkIntervalLit:
      return TextFields{};
    case K::nkIntLit:
      return IntFields{};
    case K::nkFloatLit:
      return FloatFields{};
    case K::nkBoolLit:
      return BoolFields{};
    case K::nkBinaryOp:
      return BinaryFields{};
    case K::nkUnaryOp:
      return UnaryFields{};
    case K::nkCase:
      return CaseFields{};
    case K::nkCaseWhen:
      return CaseWhenFields{};
    case K::nkWindowFrame:
      return FrameFields{};
    case K::nkWindowFrameBound:
      return FrameBoundFields{};
    case K::nkAlias:
      return AliasFields{};
    case K::nkFromJoin:
    case K::nkJoin:
      return JoinFields{};
    case K::nkSetOperation:
      return SetOperationFields{};
    case K::nkColumnDef:
      return ColumnDefFields{};
    default:
      return NodeList{};
  }
}

// Stands in for the details of nodes that have none. It is shared between them and therefore
// constant.
const NodeDetails kNoDetails;

}  // namespace

const char* node_kind_name(NodeKind kind) { return name_in(kNodeKindNames, static_cast<std::size_t>(kind)); }
const char* binary_operator_name(BinaryOperator op) {
  return name_in(kBinaryOperatorNames, static_cast<std::size_t>(op));
}
const char* unary_operator_name(UnaryOperator op) { return name_in(kUnaryOperatorNames, static_cast<std::size_t>(op)); }

SqlNode::SqlNode(NodeKind k, Span s) : span(s), kind(k), payload_(payload_for(k)) {}

// Allocates on first use, so even a mere read through a non-const node creates the details. The
// const overload allocates nothing.
NodeDetails& SqlNode::details() {
  if (!details_) details_ = std::make_unique<NodeDetails>();
  return *details_;
}

const NodeDetails& SqlNode::details() const { return details_ ? *details_ : kNoDetails; }

SqlNode* SqlNode::first_child() const {
  const NodeList& list = children();
  // Calling front on an empty list would be undefined, so this stops with the node's kind in the
  // message.
  if (list.empty()) internal_fault(std::string("first child of an empty child list of ") + node_kind_name(kind));
  return list.front();
}

void SqlNode::wrong_field(const char* field) const {
  internal_fault(std::string("field '") + field + "' is not accessible for type 'SqlNode' using 'kind = " +
                 node_kind_name(kind) + "'");
}

// The blocks are raw bytes, so each node's destructor has to be called by hand to release its
// payload and details. Blocks fill in order and only the last one used can be partly full: with a
// first block of 4 and later ones of 8, 14 nodes are destroyed as 4, 8 and 2.
NodeArena::~NodeArena() {
  std::size_t left = size_;
  const auto destroy = [&left](std::byte* block, std::size_t capacity) {
    SqlNode* nodes = reinterpret_cast<SqlNode*>(block);
    const std::size_t count = std::min(left, capacity);
    for (std::size_t i = 0; i < count; ++i) nodes[i].~SqlNode();
    left -= count;
  };
  destroy(first_block_, kFirstBlockNodes);
  for (const std::unique_ptr<std::byte[]>& block : blocks_) destroy(block.get(), kBlockNodes);
}

// An array of std::byte from plain new has only the default alignment, so a node needing more
// could not be placed in it.
static_assert(alignof(SqlNode) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

void NodeArena::start_block() {
  // The memory is left uninitialized, as nodes are constructed in place. When the vector of blocks
  // grows only its pointers move, so node addresses handed out earlier stay valid.
  blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kBlockNodes * sizeof(SqlNode)));
  next_ = reinterpret_cast<SqlNode*>(blocks_.back().get());
  end_ = next_ + kBlockNodes;
}

SqlNode* NodeArena::node(NodeKind kind, Span span) {
  if (next_ == end_) start_block();
  // The counters advance only after construction. If the constructor throws, the slot is not
  // counted and the destructor leaves it alone.
  SqlNode* n = new (next_) SqlNode(kind, span);
  ++next_;
  ++size_;
  return n;
}

// The forms without a span leave the position to fill_missing_spans.
SqlNode* NodeArena::node(NodeKind kind) { return node(kind, Span{}); }

SqlNode* NodeArena::unary(UnaryOperator op, SqlNode* operand) { return unary(op, operand, Span{}); }

SqlNode* NodeArena::binary(BinaryOperator op, SqlNode* left, SqlNode* right) { return binary(op, left, right, Span{}); }

SqlNode* NodeArena::ident(std::string text, Span span) {
  SqlNode* n = node(NodeKind::nkIdentifier, span);
  n->str_val() = std::move(text);
  return n;
}

SqlNode* NodeArena::int_lit(std::int64_t value, Span span) {
  SqlNode* n = node(NodeKind::nkIntLit, span);
  n->int_val() = value;
  return n;
}

SqlNode* NodeArena::float_lit(double value, Span span) {
  SqlNode* n = node(NodeKind::nkFloatLit, span);
  n->float_val() = value;
  return n;
}

SqlNode* NodeArena::string_lit(std::string text, Span span) {
  SqlNode* n = node(NodeKind::nkStringLit, span);
  n->str_val() = std::move(text);
  return n;
}

SqlNode* NodeArena::interval_lit(std::string text, Span span) {
  SqlNode* n = node(NodeKind::nkIntervalLit, span);
  n->str_val() = std::move(text);
  return n;
}

SqlNode* NodeArena::bool_lit(bool value, Span span) {
  SqlNode* n = node(NodeKind::nkBoolLit, span);
  n->bool_val() = value;
  return n;
}

SqlNode* NodeArena::unary(UnaryOperator op, SqlNode* operand, Span span) {
  SqlNode* n = node(NodeKind::nkUnaryOp, span);
  n->unary() = UnaryFields{op, operand};
  return n;
}

SqlNode* NodeArena::binary(BinaryOperator op, SqlNode* left, SqlNode* right, Span span) {
  SqlNode* n = node(NodeKind::nkBinaryOp, span);
  n->binary() = BinaryFields{op, left, right};
  return n;
}

SqlNode* NodeArena::join(JoinKind kind, SqlNode* left, SqlNode* right, SqlNode* condition,
                         std::vector<std::string> using_columns, Span span) {
  // Always builds nkJoin; nkFromJoin has the same fields but is not made here.
  SqlNode* n = node(NodeKind::nkJoin, span);
  JoinFields& j = n->join();
  j.kind = kind;
  j.left = left;
  j.right = right;
  j.condition = condition;
  j.using_columns = std::move(using_columns);
  return n;
}

void fill_missing_spans(SqlNode* statement) {
  if (!statement) return;
  // Pre-order, children in their listed order: a node takes its span
  // before any descendant looks at it, exactly as a recursive walk would,
  // which matters for a node shared by two parents.
  SmallStack<std::pair<SqlNode*, const SqlNode*>, 64> stack;
  // The root is entered as its own parent, so a root without a position keeps its empty span.
  stack.push({statement, statement});
  while (!stack.empty()) {
    const auto [node, parent] = stack.pop();
    // The parent was popped earlier and has its final span by now. A node reached through a second
    // parent already has a span and keeps it, unless the first parent had none to give.
    if (node->span.start.empty()) node->span = parent->span;

    // Last child first, so that the children come off in their order.
    const auto push = [&stack, node](SqlNode* child) {
      // Optional parts, such as the operand or ELSE of a CASE, may be null and are left out.
      if (child) stack.push({child, node});
    };
    const auto push_list = [&push](const NodeList& list) {
      for (auto it = list.rbegin(); it != list.rend(); ++it) push(*it);
    };
    using K = NodeKind;
    switch (node->kind) {
      // For a + b the right side is pushed first, so a and everything below it is handled before
      // b.
      case K::nkBinaryOp:
        push(node->binary().right);
        push(node->binary().left);
        break;
      case K::nkUnaryOp:
        push(node->unary().operand);
        break;
      case K::nkSetOperation:
        push(node->set_operation().right);
        break;
      case K::nkCase: {
        const CaseFields& c = node->case_fields();
        // Pushed in reverse, so the operand comes off first, then the branches in order, then the
        // ELSE result.
        push(c.else_result);
        push_list(c.branches);
        push(c.operand);
        break;
      }
      case K::nkCaseWhen:
        push(node->case_when().then);
        push(node->case_when().when);
        break;
      case K::nkWindowFrame:
        push(node->frame().end);
        push(node->frame().start);
        break;
      case K::nkAlias:
        push(node->alias().expr);
        break;
      case K::nkFromJoin:
      case K::nkJoin:
        push(node->join().condition);
        push(node->join().right);
        push(node->join().left);
        break;
      case K::nkColumnDef: {
        const ColumnDefFields& c = node->column_def();
        push_list(c.constraints);
        push(c.type);
        break;
      }
      default:
        // Leaf kinds such as literals and identifiers hold no child list, so the list is asked for
        // only when there is one.
        if (node->has_children()) push_list(node->children());
        break;
    }
  }
}

}  // namespace quivel_parser
