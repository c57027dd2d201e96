#include "parser/ast.h"

#include <utility>

#include "parser/fault.h"

namespace quivel_parser {

namespace {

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
static_assert(std::size(kNodeKindNames) == 109);
static_assert(std::size(kBinaryOperatorNames) == 32);
static_assert(std::size(kUnaryOperatorNames) == 5);

template <std::size_t N>
const char* name_in(const char* const (&names)[N], std::size_t index) {
  if (index >= N) internal_fault("enumeration value out of range");
  return names[index];
}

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

const NodeDetails kNoDetails;

}  // namespace

const char* node_kind_name(NodeKind kind) { return name_in(kNodeKindNames, static_cast<std::size_t>(kind)); }
const char* binary_operator_name(BinaryOperator op) {
  return name_in(kBinaryOperatorNames, static_cast<std::size_t>(op));
}
const char* unary_operator_name(UnaryOperator op) { return name_in(kUnaryOperatorNames, static_cast<std::size_t>(op)); }

SqlNode::SqlNode(NodeKind k, Span s) : span(s), kind(k), payload_(payload_for(k)) {}

NodeDetails& SqlNode::details() {
  if (!details_) details_ = std::make_unique<NodeDetails>();
  return *details_;
}

const NodeDetails& SqlNode::details() const { return details_ ? *details_ : kNoDetails; }

SqlNode* SqlNode::first_child() const {
  const NodeList& list = children();
  if (list.empty()) internal_fault(std::string("first child of an empty child list of ") + node_kind_name(kind));
  return list.front();
}

void SqlNode::wrong_field(const char* field) const {
  internal_fault(std::string("field '") + field + "' is not accessible for type 'SqlNode' using 'kind = " +
                 node_kind_name(kind) + "'");
}

SqlNode* NodeArena::node(NodeKind kind, Span span) { return &nodes_.emplace_back(kind, span); }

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
  std::vector<std::pair<SqlNode*, const SqlNode*>> stack{{statement, statement}};
  std::vector<SqlNode*> next;
  while (!stack.empty()) {
    auto [node, parent] = stack.back();
    stack.pop_back();
    if (node->span.start.empty()) node->span = parent->span;

    next.clear();
    using K = NodeKind;
    switch (node->kind) {
      case K::nkBinaryOp:
        next = {node->binary().left, node->binary().right};
        break;
      case K::nkUnaryOp:
        next = {node->unary().operand};
        break;
      case K::nkSetOperation:
        next = {node->set_operation().right};
        break;
      case K::nkCase: {
        const CaseFields& c = node->case_fields();
        next.push_back(c.operand);
        next.insert(next.end(), c.branches.begin(), c.branches.end());
        next.push_back(c.else_result);
        break;
      }
      case K::nkCaseWhen:
        next = {node->case_when().when, node->case_when().then};
        break;
      case K::nkWindowFrame:
        next = {node->frame().start, node->frame().end};
        break;
      case K::nkAlias:
        next = {node->alias().expr};
        break;
      case K::nkFromJoin:
      case K::nkJoin:
        next = {node->join().left, node->join().right, node->join().condition};
        break;
      case K::nkColumnDef: {
        const ColumnDefFields& c = node->column_def();
        next.push_back(c.type);
        next.insert(next.end(), c.constraints.begin(), c.constraints.end());
        break;
      }
      default:
        if (node->has_children()) next = node->children();
        break;
    }
    for (auto it = next.rbegin(); it != next.rend(); ++it) {
      if (*it) stack.emplace_back(*it, node);
    }
  }
}

}  // namespace quivel_parser
