#pragma once

// The parser's syntax tree: one node record for every construct. The
// grammar builds nodes, fill_missing_spans completes their spans, and the
// document writers read them.
//
// Nodes live in the NodeArena of one parse and point at each other with
// plain pointers: a node may be shared by two parents, and the whole tree
// goes at once with its arena, so no destruction ever recurses.
//
// Each kind carries one of the payloads below; reading the field of
// another kind's payload is an internal fault, as is any other broken
// invariant of the tree.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "parser/span.h"

namespace quivel_parser {

#define QUIVEL_NODE_KINDS(X)                                                                                      \
  X(nkSelect) X(nkExplain) X(nkValues) X(nkWithClause) X(nkCommonTableExpr) X(nkCteColumnList) X(nkInsert)        \
  X(nkUpdate) X(nkDelete) X(nkMerge) X(nkMergeWhen) X(nkReturningClause) X(nkOnConflict) X(nkCopy)               \
  X(nkCreateTable) X(nkDropTable) X(nkCreateView) X(nkDropView) X(nkAlterTable) X(nkAlterAddColumn)             \
  X(nkAlterDropColumn) X(nkAlterRenameColumn) X(nkAlterRenameTable) X(nkAlterColumn) X(nkAlterSetDataType)       \
  X(nkAlterSetDefault) X(nkAlterDropDefault) X(nkAlterSetNotNull) X(nkAlterDropNotNull) X(nkTruncate)            \
  X(nkCreateIndex) X(nkCreateContinuousAggregate) X(nkDropIndex) X(nkCreateSequence) X(nkAlterSequence)          \
  X(nkDropSequence) X(nkPragma) X(nkBegin) X(nkSetTransaction) X(nkCommit) X(nkRollback) X(nkSavepoint)          \
  X(nkRollbackToSavepoint) X(nkReleaseSavepoint) X(nkStatementList) X(nkIdentifier) X(nkStringLit)               \
  X(nkIntervalLit) X(nkIntLit) X(nkFloatLit) X(nkBoolLit) X(nkNull) X(nkParameter) X(nkStar) X(nkQualifiedStar) \
  X(nkColumnRef) X(nkBinaryOp) X(nkUnaryOp) X(nkRowConstructor) X(nkTruthPredicate) X(nkIsDistinctFrom)          \
  X(nkCase) X(nkCaseWhen) X(nkFunctionCall) X(nkWindowSpec) X(nkWindowClause) X(nkNamedWindow)                   \
  X(nkQualifyClause) X(nkDistinctOnClause) X(nkAggFilterClause) X(nkWithinGroupClause) X(nkWindowFrame)          \
  X(nkWindowFrameBound) X(nkPartitionByClause) X(nkCast) X(nkTryCast) X(nkAlias) X(nkFromClause) X(nkFromTable)  \
  X(nkFromJoin) X(nkFromDerived) X(nkFromFunction) X(nkWhereClause) X(nkOrderByClause) X(nkOrderByExpr)          \
  X(nkGroupByClause) X(nkRollup) X(nkCube) X(nkGroupingSets) X(nkGroupingSet) X(nkHavingClause)                  \
  X(nkLimitClause) X(nkOffsetClause) X(nkSetOperation) X(nkJoin) X(nkUsingClause) X(nkColumnDef) X(nkTypeName)   \
  X(nkDataTypeVector) X(nkConstraint) X(nkExprList) X(nkColumnList) X(nkWithOptions) X(nkIndexOption)            \
  X(nkVectorLiteral) X(nkScalarSubquery) X(nkInSubquery) X(nkExists) X(nkQuantified)

enum class NodeKind : std::uint8_t {
#define QUIVEL_ENUMERATOR(name) name,
  QUIVEL_NODE_KINDS(QUIVEL_ENUMERATOR)
#undef QUIVEL_ENUMERATOR
};

#define QUIVEL_BINARY_OPERATORS(X)                                                                                 \
  X(opEq) X(opNeq) X(opLt) X(opLe) X(opGt) X(opGe) X(opAdd) X(opSub) X(opMul) X(opDiv) X(opMod) X(opStringConcat) \
  X(opAnd) X(opOr) X(opLike) X(opNotLike) X(opILike) X(opNotILike) X(opGlob) X(opNotGlob) X(opSimilarTo)          \
  X(opNotSimilarTo) X(opIn) X(opNotIn) X(opBetween) X(opNotBetween) X(opIs) X(opBitAnd) X(opBitOr) X(opBitXor)     \
  X(opShiftLeft) X(opShiftRight)

#define QUIVEL_UNARY_OPERATORS(X) X(opNot) X(opNeg) X(opIsNull) X(opIsNotNull) X(opBitNot)

enum class BinaryOperator : std::uint8_t {
#define QUIVEL_ENUMERATOR(name) name,
  QUIVEL_BINARY_OPERATORS(QUIVEL_ENUMERATOR)
#undef QUIVEL_ENUMERATOR
};

enum class UnaryOperator : std::uint8_t {
#define QUIVEL_ENUMERATOR(name) name,
  QUIVEL_UNARY_OPERATORS(QUIVEL_ENUMERATOR)
#undef QUIVEL_ENUMERATOR
};

inline constexpr int kNodeKindCount = static_cast<int>(NodeKind::nkQuantified) + 1;

// Identifiers as messages name them, such as "nkCreateContinuousAggregate".
const char* node_kind_name(NodeKind kind);
const char* binary_operator_name(BinaryOperator op);
const char* unary_operator_name(UnaryOperator op);

enum class FrameUnit : std::uint8_t { Rows = 0, Range = 1 };
enum class FrameBoundKind : std::uint8_t {
  UnboundedPreceding = 0,
  Preceding = 1,
  CurrentRow = 2,
  Following = 3,
  UnboundedFollowing = 4,
};
enum class JoinKind : std::uint8_t { Inner, Left, Right, Full, Cross };
enum class SetOperator : std::uint8_t { Union = 0, Intersect = 1, Except = 2 };

struct SqlNode;
using NodeList = std::vector<SqlNode*>;

// The kind-dependent payloads.
struct TransactionFields {
  std::string isolation_level;  // empty: not given
  std::string access_mode;
};
struct TextFields {
  std::string value;
};
struct IntFields {
  std::int64_t value = 0;
};
struct FloatFields {
  double value = 0;
};
struct BoolFields {
  bool value = false;
};
struct BinaryFields {
  BinaryOperator op = BinaryOperator::opEq;
  SqlNode* left = nullptr;
  SqlNode* right = nullptr;
};
struct UnaryFields {
  UnaryOperator op = UnaryOperator::opNot;
  SqlNode* operand = nullptr;
};
struct CaseFields {
  SqlNode* operand = nullptr;
  NodeList branches;
  SqlNode* else_result = nullptr;
};
struct CaseWhenFields {
  SqlNode* when = nullptr;
  SqlNode* then = nullptr;
};
struct FrameFields {
  FrameUnit unit = FrameUnit::Rows;
  SqlNode* start = nullptr;
  SqlNode* end = nullptr;
};
struct FrameBoundFields {
  FrameBoundKind kind = FrameBoundKind::UnboundedPreceding;
  std::uint64_t offset = 0;
};
struct AliasFields {
  SqlNode* expr = nullptr;
  std::string name;
  std::vector<std::string> columns;
};
struct JoinFields {
  JoinKind kind = JoinKind::Inner;
  SqlNode* left = nullptr;
  SqlNode* right = nullptr;
  SqlNode* condition = nullptr;
  std::vector<std::string> using_columns;
  bool natural = false;
};
struct SetOperationFields {
  SetOperator op = SetOperator::Union;
  bool all = false;
  SqlNode* right = nullptr;
};
struct ColumnDefFields {
  std::string name;
  SqlNode* type = nullptr;
  NodeList constraints;
};

using NodePayload = std::variant<NodeList, TransactionFields, TextFields, IntFields, FloatFields, BoolFields,
                                 BinaryFields, UnaryFields, CaseFields, CaseWhenFields, FrameFields, FrameBoundFields,
                                 AliasFields, JoinFields, SetOperationFields, ColumnDefFields>;

// The texts and lists that only DDL, DML and utility nodes use; kept out
// of line so that expression nodes stay small.
// A COPY option as written, name and value upper-cased.
struct NameValue {
  std::string name;
  std::string value;
};

// One sequence option clause as written. Numbers keep their text (a sign
// and the digits) and are range-checked when the document is written.
struct SequenceOption {
  enum class Kind : std::uint8_t {
    Start,
    Increment,
    MinValue,
    MaxValue,
    Cache,
    Cycle,
    NoCycle,
    NoMinValue,
    NoMaxValue,
    Restart,         // RESTART [WITH] n
    RestartDefault,  // RESTART without a number
    OwnedByNone,
    OwnedBy,         // value: "table.column"
  };
  Kind kind;
  std::string value;
};

struct NodeDetails {
  std::string format;           // EXPLAIN format
  std::string tag;              // constraint kind, MERGE match kind
  std::string constraint_name;
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  std::string on_delete;
  std::string on_update;
  std::string detail;           // actions, identity generation, COPY file path
  std::string direction;        // COPY
  std::string target;           // COPY
  std::vector<NameValue> options;  // COPY
  std::vector<SequenceOption> seq_options;
};

struct SqlNode {
  SqlNode(NodeKind kind, Span span);

  Span span;
  const NodeKind kind;

  bool distinct = false;
  bool star = false;
  bool negated = false;
  bool lateral = false;
  bool with_ordinality = false;
  bool recursive = false;
  bool analyze = false;
  bool with_ties = false;
  bool deferrable = false;
  bool initially_deferred = false;
  bool quantifier_all = false;
  // DDL flags. Real flags rather than marker children, so a table named
  // "TEMPORARY" or "IF EXISTS" stays a name.
  bool temporary = false;
  bool if_exists = false;
  bool if_not_exists = false;
  std::int8_t ascending = -1;    // -1 not given, 1 ASC, 0 DESC
  std::int8_t nulls_first = -1;  // -1 not given, 1 NULLS FIRST, 0 NULLS LAST
  std::int64_t param_index = 0;  // of a `?` parameter, from 1
  SqlNode* condition = nullptr;  // CHECK expression; MERGE WHEN ... AND condition; never span-filled

  // Created on first use; an untouched node reads empty details.
  NodeDetails& details();
  const NodeDetails& details() const;

  // Checked access to the kind-dependent fields, named as messages name them.
  NodeList& children() { return payload<NodeList>("children"); }
  const NodeList& children() const { return payload<NodeList>("children"); }
  bool has_children() const { return std::holds_alternative<NodeList>(payload_); }
  std::string& isolation_level() { return payload<TransactionFields>("isolationLevel").isolation_level; }
  std::string& access_mode() { return payload<TransactionFields>("accessMode").access_mode; }
  const std::string& isolation_level() const { return payload<TransactionFields>("isolationLevel").isolation_level; }
  const std::string& access_mode() const { return payload<TransactionFields>("accessMode").access_mode; }
  std::string& str_val() { return payload<TextFields>("strVal").value; }
  const std::string& str_val() const { return payload<TextFields>("strVal").value; }
  std::int64_t& int_val() { return payload<IntFields>("intVal").value; }
  std::int64_t int_val() const { return payload<IntFields>("intVal").value; }
  double& float_val() { return payload<FloatFields>("floatVal").value; }
  double float_val() const { return payload<FloatFields>("floatVal").value; }
  bool& bool_val() { return payload<BoolFields>("boolVal").value; }
  bool bool_val() const { return payload<BoolFields>("boolVal").value; }
  BinaryFields& binary(const char* field = "binOp") { return payload<BinaryFields>(field); }
  const BinaryFields& binary(const char* field = "binOp") const { return payload<BinaryFields>(field); }
  UnaryFields& unary(const char* field = "unOp") { return payload<UnaryFields>(field); }
  const UnaryFields& unary(const char* field = "unOp") const { return payload<UnaryFields>(field); }
  CaseFields& case_fields(const char* field = "caseBranches") { return payload<CaseFields>(field); }
  const CaseFields& case_fields(const char* field = "caseBranches") const { return payload<CaseFields>(field); }
  CaseWhenFields& case_when(const char* field = "caseWhen") { return payload<CaseWhenFields>(field); }
  const CaseWhenFields& case_when(const char* field = "caseWhen") const { return payload<CaseWhenFields>(field); }
  FrameFields& frame(const char* field = "frameUnit") { return payload<FrameFields>(field); }
  const FrameFields& frame(const char* field = "frameUnit") const { return payload<FrameFields>(field); }
  FrameBoundFields& frame_bound(const char* field = "frameBoundKind") { return payload<FrameBoundFields>(field); }
  const FrameBoundFields& frame_bound(const char* field = "frameBoundKind") const {
    return payload<FrameBoundFields>(field);
  }
  AliasFields& alias(const char* field = "aliasExpr") { return payload<AliasFields>(field); }
  const AliasFields& alias(const char* field = "aliasExpr") const { return payload<AliasFields>(field); }
  JoinFields& join(const char* field = "joinKind") { return payload<JoinFields>(field); }
  const JoinFields& join(const char* field = "joinKind") const { return payload<JoinFields>(field); }
  SetOperationFields& set_operation(const char* field = "setOp") { return payload<SetOperationFields>(field); }
  const SetOperationFields& set_operation(const char* field = "setOp") const {
    return payload<SetOperationFields>(field);
  }
  ColumnDefFields& column_def(const char* field = "colName") { return payload<ColumnDefFields>(field); }
  const ColumnDefFields& column_def(const char* field = "colName") const { return payload<ColumnDefFields>(field); }

  // The first child; an internal fault when there is none.
  SqlNode* first_child() const;

 private:
  template <class T>
  T& payload(const char* field) {
    if (T* p = std::get_if<T>(&payload_)) return *p;
    wrong_field(field);
  }
  template <class T>
  const T& payload(const char* field) const {
    if (const T* p = std::get_if<T>(&payload_)) return *p;
    wrong_field(field);
  }
  [[noreturn]] void wrong_field(const char* field) const;

  NodePayload payload_;
  std::unique_ptr<NodeDetails> details_;
};

// Owns every node of one parse. Nodes are placed in blocks, the first
// inside the arena itself, so that an ordinary statement's nodes take no
// allocation of their own and a long script's one per block.
class NodeArena {
 public:
  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena();

  SqlNode* node(NodeKind kind, Span span);
  // With the empty span, which fill_missing_spans completes later; these
  // take no Span, so none sits in the frame of a caller that may be deep
  // in a nested construct.
  SqlNode* node(NodeKind kind);
  SqlNode* unary(UnaryOperator op, SqlNode* operand);
  SqlNode* binary(BinaryOperator op, SqlNode* left, SqlNode* right);
  SqlNode* ident(std::string text, Span span);
  SqlNode* int_lit(std::int64_t value, Span span);
  SqlNode* float_lit(double value, Span span);
  SqlNode* string_lit(std::string text, Span span);
  SqlNode* interval_lit(std::string text, Span span);
  SqlNode* bool_lit(bool value, Span span);
  SqlNode* null_lit(Span span) { return node(NodeKind::nkNull, span); }
  SqlNode* star(Span span) { return node(NodeKind::nkStar, span); }
  SqlNode* unary(UnaryOperator op, SqlNode* operand, Span span);
  SqlNode* binary(BinaryOperator op, SqlNode* left, SqlNode* right, Span span);
  SqlNode* join(JoinKind kind, SqlNode* left, SqlNode* right, SqlNode* condition,
                std::vector<std::string> using_columns, Span span);

  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kFirstBlockNodes = 16;
  static constexpr std::size_t kBlockNodes = 128;

  void start_block();

  alignas(SqlNode) std::byte first_block_[kFirstBlockNodes * sizeof(SqlNode)];
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  // The free slots of the newest block.
  SqlNode* next_ = reinterpret_cast<SqlNode*>(first_block_);
  SqlNode* end_ = next_ + kFirstBlockNodes;
  std::size_t size_ = 0;
};

// Gives every node whose start is empty the span of its nearest ancestor
// that has one, walking from `statement` down; `condition` links are not
// followed. Iterative, so any depth is safe.
void fill_missing_spans(SqlNode* statement);

}  // namespace quivel_parser
