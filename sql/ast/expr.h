/*
 * Models an expression as a source span beside a variant of records, one record per kind of
 * expression. Since an Expr cannot contain itself by value, children sit in boxes or vectors, and
 * subqueries in a StatementBox. Forward declarations break the cycle between expressions,
 * statements and ORDER BY items, which fixes the order of the declarations: records first, then
 * Expr, then the types that hold an Expr by value. Enumerators and variant alternatives each have
 * a name array in the same order, and records have tables of member pointers.
 */
#pragma once

// The scalar expressions of the syntax tree. Expressions and statements
// nest in each other (subqueries hold whole statements); every node owns its
// children, so a copy is a copy of the whole subtree.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/box.h"
#include "sql/ast/data_type.h"
#include "sql/ast/deep_box.h"
#include "sql/ast/fields.h"
#include "sql/ast/optional_box.h"
#include "sql/ast/span.h"

namespace quivel_sql::ast {

// Box and std::vector members can be declared while these types are incomplete. Code that copies,
// compares or destroys the records needs the full definitions, OrderByExpr and Statement included.
struct Expr;
struct OrderByExpr;  // with the queries
struct Statement;

using ExprBox = quivel_core::Box<Expr>;

}  // namespace quivel_sql::ast

// Has to come before anything instantiates Box<Statement>, or the general template would be used
// first and the program would be ill-formed. The namespace is closed around it because a
// specialisation must be declared in a scope enclosing its template. The using line brings in
// construction from a value; copy and move are generated from the base. ExprBox needs no such
// specialisation, since Expr's own special members bound the depth.
template <>
class quivel_core::Box<quivel_sql::ast::Statement> : public quivel_sql::ast::DeepBox<quivel_sql::ast::Statement> {
 public:
  using DeepBox::DeepBox;
};

namespace quivel_sql::ast {

using StatementBox = quivel_core::Box<Statement>;

enum class BinaryOp : std::uint8_t {
  Add, Sub, Mul, Div, Mod, Eq, Neq, Lt, Gt, LtEq, GtEq, And, Or,
  StringConcat, BitAnd, BitOr, BitXor, ShiftLeft, ShiftRight,
};
enum class UnaryOp : std::uint8_t { Not, Minus, BitNot };
enum class Quantifier : std::uint8_t { Any, All };
enum class PatternMatchKind : std::uint8_t { Like, ILike, Glob, SimilarTo };
enum class TruthValue : std::uint8_t { True, False, Unknown };
enum class WindowFrameUnits : std::uint8_t { Rows, Range };

template <> struct EnumInfo<BinaryOp> {
  // Same order as the enumerators: Eq has the value 5 and "Eq" is names[5]. Inserting an operator
  // into one list alone would shift each later name. Too many strings fail to compile, but too few
  // leave empty names at the end.
  static constexpr std::array<std::string_view, 19> names = {
      "Add", "Sub", "Mul", "Div", "Mod", "Eq", "Neq", "Lt", "Gt", "LtEq", "GtEq", "And", "Or",
      "StringConcat", "BitAnd", "BitOr", "BitXor", "ShiftLeft", "ShiftRight"};
};
template <> struct EnumInfo<UnaryOp> {
  static constexpr std::array<std::string_view, 3> names = {"Not", "Minus", "BitNot"};
};
template <> struct EnumInfo<Quantifier> {
  static constexpr std::array<std::string_view, 2> names = {"Any", "All"};
};
template <> struct EnumInfo<PatternMatchKind> {
  static constexpr std::array<std::string_view, 4> names = {"Like", "ILike", "Glob", "SimilarTo"};
};
template <> struct EnumInfo<TruthValue> {
  static constexpr std::array<std::string_view, 3> names = {"True", "False", "Unknown"};
};
template <> struct EnumInfo<WindowFrameUnits> {
  static constexpr std::array<std::string_view, 2> names = {"Rows", "Range"};
};

// Literal constants; numbers stay as their text, the evaluator converts them.
namespace literal {
// Equality compares the text, so 1.0 and 1.00 are different literals.
struct Number { std::string value; friend bool operator==(const Number&, const Number&) = default; };
struct String { std::string value; friend bool operator==(const String&, const String&) = default; };
struct Boolean { bool value = false; friend bool operator==(const Boolean&, const Boolean&) = default; };
// Two of these compare equal, unlike NULL = NULL in SQL: the operator compares trees, not values.
struct Null { friend bool operator==(const Null&, const Null&) = default; };
struct Interval { std::string value; friend bool operator==(const Interval&, const Interval&) = default; };
}  // namespace literal

using Literal = std::variant<literal::Number, literal::String, literal::Boolean, literal::Null, literal::Interval>;
template <> struct VariantInfo<Literal> {
  static constexpr std::string_view name = "Literal";
  // The alternatives wrap a bare value or nothing, not named fields, so they are rendered by the
  // overloads at the end of this header and have no field tables here.
  static constexpr Tagging tagging = Tagging::Adjacent;
  static constexpr std::array<std::string_view, 5> names = {"Number", "String", "Boolean", "Null", "Interval"};
};

namespace frame_bound {
struct UnboundedPreceding { friend bool operator==(const UnboundedPreceding&, const UnboundedPreceding&) = default; };
// The offset is a plain unsigned number, not an expression, so a negative or computed offset
// cannot be expressed.
struct Preceding { std::uint64_t value = 0; friend bool operator==(const Preceding&, const Preceding&) = default; };
struct CurrentRow { friend bool operator==(const CurrentRow&, const CurrentRow&) = default; };
struct Following { std::uint64_t value = 0; friend bool operator==(const Following&, const Following&) = default; };
struct UnboundedFollowing { friend bool operator==(const UnboundedFollowing&, const UnboundedFollowing&) = default; };
}  // namespace frame_bound

using WindowFrameBound = std::variant<frame_bound::UnboundedPreceding, frame_bound::Preceding,
                                      frame_bound::CurrentRow, frame_bound::Following,
                                      frame_bound::UnboundedFollowing>;
template <> struct VariantInfo<WindowFrameBound> {
  static constexpr std::string_view name = "WindowFrameBound";
  static constexpr Tagging tagging = Tagging::Adjacent;
  static constexpr std::array<std::string_view, 5> names = {"UnboundedPreceding", "Preceding", "CurrentRow",
                                                            "Following", "UnboundedFollowing"};
};

struct WindowFrame {
  WindowFrameUnits units = WindowFrameUnits::Rows;
  // Both bounds default to the first alternative, UnboundedPreceding, so code that builds a frame
  // has to set the end as well. The order of the two bounds is not checked by the type.
  WindowFrameBound start_bound;
  WindowFrameBound end_bound;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// OVER () is a spec with all four members empty. It still makes the call a window call, which is
// why FunctionCall keeps the spec as an optional and does not judge by its contents.
struct WindowSpec {
  std::optional<std::string> base;
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> frame;
  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

// Only declared at this point: it holds two Expr by value and so must wait until Expr is complete,
// while Case needs no more than a vector of it.
struct CaseWhen;

// The variants of ExprKind, one record each, in declaration order.
namespace expr_kind {
// Record names in this namespace hide the enums and unions of the same name outside it, so those
// are written with ast::, here and in BinaryOp, UnaryOp and Quantified.
struct Literal { ast::Literal literal;  QUIVEL_AST_EQ(Literal) };
struct ColumnRef { std::optional<std::string> table; std::string column;  QUIVEL_AST_EQ(ColumnRef) };
struct BinaryOp { ExprBox left; ast::BinaryOp op; ExprBox right;  QUIVEL_AST_EQ(BinaryOp) };
struct UnaryOp { ast::UnaryOp op; ExprBox operand;  QUIVEL_AST_EQ(UnaryOp) };
// With an operand, as in CASE x WHEN 1 THEN ..., each when is a value to compare with it; without
// one, each when is a condition of its own. An absent else_expr means no ELSE was given.
struct Case { std::optional<ExprBox> operand; std::vector<CaseWhen> branches; std::optional<ExprBox> else_expr;  QUIVEL_AST_EQ(Case) };
struct FunctionCall {
  std::string name;
  std::vector<Expr> args;
  bool distinct = false;
  // Tells count(*) from count(), which an empty args list alone could not.
  bool star = false;
  // The ordering inside the call's parentheses, as in string_agg(a, b ORDER BY c); the one written
  // after WITHIN GROUP has its own list, so the two are never mixed up.
  std::vector<OrderByExpr> order_by;
  std::vector<OrderByExpr> within_group;
  std::optional<ExprBox> filter;
  OptionalBox<WindowSpec> over;
 QUIVEL_AST_EQ(FunctionCall) };
struct Cast { ExprBox expr; DataType target_type;  QUIVEL_AST_EQ(Cast) };
// The same members as Cast; only the active alternative tells the two apart, so code that handles
// one usually has to name the other too.
struct TryCast { ExprBox expr; DataType target_type;  QUIVEL_AST_EQ(TryCast) };
// Kept as one node so that expr occurs once; a rewrite into two comparisons would have to copy it.
struct Between { ExprBox expr; ExprBox low; ExprBox high; bool negated = false;  QUIVEL_AST_EQ(Between) };
struct Like {
  ExprBox expr;
  ExprBox pattern;
  std::optional<ExprBox> escape;
  bool negated = false;
  // Selects the matching rules, while negated covers the NOT form of each: a NOT ILIKE b is ILike
  // with negated set.
  PatternMatchKind kind = PatternMatchKind::Like;
 QUIVEL_AST_EQ(Like) };
// A flag, not a UnaryOp Not around the node, so a NOT IN (1) and NOT (a IN (1)) can be told apart
// in the tree.
struct InList { ExprBox expr; std::vector<Expr> list; bool negated = false;  QUIVEL_AST_EQ(InList) };
struct IsNull { ExprBox expr; bool negated = false;  QUIVEL_AST_EQ(IsNull) };
struct Row { std::vector<Expr> items;  QUIVEL_AST_EQ(Row) };
// a IS NOT TRUE is True with negated set and must not be turned into False: for a NULL operand IS
// NOT TRUE holds, but IS FALSE does not.
struct TruthPredicate { ExprBox expr; TruthValue value = TruthValue::True; bool negated = false;  QUIVEL_AST_EQ(TruthPredicate) };
struct IsDistinctFrom { ExprBox left; ExprBox right; bool negated = false;  QUIVEL_AST_EQ(IsDistinctFrom) };
// The elements are already doubles, unlike Number, so the way they were written, such as 1 or 1.0,
// is not kept.
struct VectorLiteral { std::vector<double> values;  QUIVEL_AST_EQ(VectorLiteral) };
struct ScalarSubquery { StatementBox subquery;  QUIVEL_AST_EQ(ScalarSubquery) };
struct InSubquery { ExprBox expr; StatementBox subquery; bool negated = false;  QUIVEL_AST_EQ(InSubquery) };
struct Exists { StatementBox subquery; bool negated = false;  QUIVEL_AST_EQ(Exists) };
// a = ANY (SELECT ...) has op Eq and quantifier Any. The type admits every BinaryOp here, Add
// included, so code reading it cannot assume a comparison.
struct Quantified { ExprBox expr; ast::BinaryOp op; Quantifier quantifier; StatementBox subquery;  QUIVEL_AST_EQ(Quantified) };
struct Parameter { std::uint64_t index = 0;  QUIVEL_AST_EQ(Parameter) };
}  // namespace expr_kind

using ExprKind =
    std::variant<expr_kind::Literal, expr_kind::ColumnRef, expr_kind::BinaryOp, expr_kind::UnaryOp, expr_kind::Case,
                 expr_kind::FunctionCall, expr_kind::Cast, expr_kind::TryCast, expr_kind::Between, expr_kind::Like,
                 expr_kind::InList, expr_kind::IsNull, expr_kind::Row, expr_kind::TruthPredicate,
                 expr_kind::IsDistinctFrom, expr_kind::VectorLiteral, expr_kind::ScalarSubquery,
                 expr_kind::InSubquery, expr_kind::Exists, expr_kind::Quantified, expr_kind::Parameter>;

template <> struct VariantInfo<ExprKind> {
  static constexpr std::string_view name = "ExprKind";
  // In the order of the alternatives of ExprKind, as the enum names are: a new kind goes at the
  // same position in both.
  static constexpr std::array<std::string_view, 21> names = {
      "Literal", "ColumnRef", "BinaryOp", "UnaryOp", "Case", "FunctionCall", "Cast", "TryCast", "Between", "Like",
      "InList", "IsNull", "Row", "TruthPredicate", "IsDistinctFrom", "VectorLiteral", "ScalarSubquery",
      "InSubquery", "Exists", "Quantified", "Parameter"};
};

// Copied, compared and released within a bounded native stack at any depth
// (deep_box.h); otherwise a plain pair of its kind and span.
struct Expr {
  ExprKind kind;
  Span span;

  // Yields the first alternative at both levels: a Literal holding a Number with empty text, not
  // an empty expression.
  Expr() = default;
  // A kind moved in is moved once, not into a parameter and again.
  Expr(const ExprKind& k, Span s);
  Expr(ExprKind&& k, Span s);
  Expr(const Expr& other);
  // Takes over the child pointers without walking the subtree, so the default is enough at any
  // depth. Being noexcept, it also lets a growing std::vector<Expr> move its elements, where it
  // would otherwise copy whole subtrees. It has to be spelled out because the declared destructor
  // suppresses the implicit one.
  Expr(Expr&& other) noexcept = default;
  Expr& operator=(const Expr& other);
  // Not defaulted like the move constructor: the target may already own a deep tree, which has to
  // be released without recursing once per level.
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();
  // A defaulted comparison would recurse once per level of nesting; this one keeps to the bounded
  // stack.
  friend bool operator==(const Expr& a, const Expr& b);
};

struct CaseWhen {
  Expr when;
  Expr then;
  friend bool operator==(const CaseWhen&, const CaseWhen&) = default;
};

// ---- field tables ----

template <> struct RecordInfo<Expr> {
  static constexpr std::string_view name = "Expr";
  static constexpr auto fields = std::tuple{required("kind", &Expr::kind), required("span", &Expr::span)};
};
template <> struct RecordInfo<CaseWhen> {
  static constexpr std::string_view name = "CaseWhen";
  static constexpr auto fields = std::tuple{required("when", &CaseWhen::when), required("then", &CaseWhen::then)};
};
template <> struct RecordInfo<WindowFrame> {
  static constexpr std::string_view name = "WindowFrame";
  static constexpr auto fields =
      std::tuple{required("units", &WindowFrame::units), required("start_bound", &WindowFrame::start_bound),
                 required("end_bound", &WindowFrame::end_bound)};
};
template <> struct RecordInfo<WindowSpec> {
  static constexpr std::string_view name = "WindowSpec";
  // All four are defaulted, in line with OVER (), which sets none of them.
  static constexpr auto fields =
      std::tuple{defaulted("base", &WindowSpec::base), defaulted("partition_by", &WindowSpec::partition_by),
                 defaulted("order_by", &WindowSpec::order_by), defaulted("frame", &WindowSpec::frame)};
};

// Type is a bare name from expr_kind, so #Type gives the name directly and expr_kind::Type picks
// the record even where an enum or union outside shares the name. The alias T serves the member
// pointers in the field list.
#define QUIVEL_EXPR_RECORD(Type, ...)                                \
  template <> struct RecordInfo<expr_kind::Type> {                   \
    using T = expr_kind::Type;                                       \
    static constexpr std::string_view name = #Type;                  \
    static constexpr auto fields = std::tuple{__VA_ARGS__};          \
  }

QUIVEL_EXPR_RECORD(Literal, required("literal", &T::literal));
QUIVEL_EXPR_RECORD(ColumnRef, optional("table", &T::table), required("column", &T::column));
QUIVEL_EXPR_RECORD(BinaryOp, required("left", &T::left), required("op", &T::op), required("right", &T::right));
QUIVEL_EXPR_RECORD(UnaryOp, required("op", &T::op), required("operand", &T::operand));
QUIVEL_EXPR_RECORD(Case, optional("operand", &T::operand), required("branches", &T::branches),
                   optional("else_expr", &T::else_expr));
// A field added to this record needs its entry here as well; nothing in the struct itself adds it
// to the table.
QUIVEL_EXPR_RECORD(FunctionCall, required("name", &T::name), required("args", &T::args),
                   required("distinct", &T::distinct), required("star", &T::star),
                   defaulted("order_by", &T::order_by), defaulted("within_group", &T::within_group),
                   defaulted("filter", &T::filter), defaulted("over", &T::over));
QUIVEL_EXPR_RECORD(Cast, required("expr", &T::expr), required("target_type", &T::target_type));
QUIVEL_EXPR_RECORD(TryCast, required("expr", &T::expr), required("target_type", &T::target_type));
QUIVEL_EXPR_RECORD(Between, required("expr", &T::expr), required("low", &T::low), required("high", &T::high),
                   required("negated", &T::negated));
// The in-class initialiser does not decide the marker: negated and kind both have one, yet negated
// is required and kind is defaulted.
QUIVEL_EXPR_RECORD(Like, required("expr", &T::expr), required("pattern", &T::pattern),
                   optional("escape", &T::escape), required("negated", &T::negated), defaulted("kind", &T::kind));
QUIVEL_EXPR_RECORD(InList, required("expr", &T::expr), required("list", &T::list), required("negated", &T::negated));
QUIVEL_EXPR_RECORD(IsNull, required("expr", &T::expr), required("negated", &T::negated));
QUIVEL_EXPR_RECORD(Row, required("items", &T::items));
QUIVEL_EXPR_RECORD(TruthPredicate, required("expr", &T::expr), required("value", &T::value),
                   required("negated", &T::negated));
QUIVEL_EXPR_RECORD(IsDistinctFrom, required("left", &T::left), required("right", &T::right),
                   required("negated", &T::negated));
QUIVEL_EXPR_RECORD(VectorLiteral, required("values", &T::values));
QUIVEL_EXPR_RECORD(ScalarSubquery, required("subquery", &T::subquery));
QUIVEL_EXPR_RECORD(InSubquery, required("expr", &T::expr), required("subquery", &T::subquery),
                   required("negated", &T::negated));
QUIVEL_EXPR_RECORD(Exists, required("subquery", &T::subquery), required("negated", &T::negated));
QUIVEL_EXPR_RECORD(Quantified, required("expr", &T::expr), required("op", &T::op),
                   required("quantifier", &T::quantifier), required("subquery", &T::subquery));
QUIVEL_EXPR_RECORD(Parameter, required("index", &T::index));

#undef QUIVEL_EXPR_RECORD

// ---- debug rendering of the adjacently tagged unions: Name(payload) ----

void debug(DebugWriter& w, const literal::Number& v);
// Templates such as debug_optional, declared before these overloads, find them by
// argument-dependent lookup through the DebugWriter argument. They must therefore stay in its
// namespace: moved into another one, the lookup could miss them.
void debug(DebugWriter& w, const literal::String& v);
void debug(DebugWriter& w, const literal::Boolean& v);
void debug(DebugWriter& w, const literal::Null& v);
void debug(DebugWriter& w, const literal::Interval& v);
void debug(DebugWriter& w, const frame_bound::UnboundedPreceding& v);
void debug(DebugWriter& w, const frame_bound::Preceding& v);
void debug(DebugWriter& w, const frame_bound::CurrentRow& v);
void debug(DebugWriter& w, const frame_bound::Following& v);
void debug(DebugWriter& w, const frame_bound::UnboundedFollowing& v);

}  // namespace quivel_sql::ast

namespace quivel_sql {
using ast::Expr;
}  // namespace quivel_sql
