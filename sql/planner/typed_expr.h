#pragma once

// Typed expressions: syntax-tree expressions after name resolution and type
// checking, the expressions of the logical plan. They are plain owned trees
// that copy deeply and define no equality: the type checker and the planner
// decide whether two expressions are the same by their key texts
// (expr_key.h), which hold every field of every node.
//
// Subquery kinds hold whole plans, so code that builds, copies or destroys
// typed expressions includes sql/planner/logical_plan.h, where the plan is
// complete.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/box.h"
#include "sql/ast/ast.h"
#include "sql/ast/debug.h"
#include "sql/ast/fields.h"
#include "sql/ast/optional_box.h"
#include "sql/storage/value.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql {

class LogicalPlan;
struct TypedExpr;
struct TypedCaseWhen;
struct SortExpr;

using TypedExprBox = quivel_core::Box<TypedExpr>;
using PlanBox = quivel_core::Box<LogicalPlan>;

// The window of a window call. A reference to a named window has been
// replaced by that window's definition before typing, so no name is kept.
struct TypedWindowSpec {
  std::vector<TypedExpr> partition_by;
  std::vector<SortExpr> order_by;
  std::optional<ast::WindowFrame> frame;
};

// The kinds of TypedExprKind, one record each, in declaration order.
namespace typed_expr {
struct Literal {
  ast::Literal value;
  // The value a kept plan bound here as it is (a repeated INSERT's plain
  // parameter), which evaluation returns without reading `value`: that
  // then still holds the text an earlier binding put here. Planning never
  // sets it.
  std::optional<SqlValue> held = std::nullopt;
};
// Evaluation reads the value by column_index alone; the names only name and
// display it. Its text holds no span, so references to one column written at
// different places are the same expression.
struct ColumnRef {
  std::string table;
  std::string column;
  std::uint64_t column_index = 0;
};
struct BinaryOp {
  TypedExprBox left;
  ast::BinaryOp op;
  TypedExprBox right;
};
struct UnaryOp {
  ast::UnaryOp op;
  TypedExprBox operand;
};
// `operand` is present for the simple form only.
struct Case {
  std::optional<TypedExprBox> operand;
  std::vector<TypedCaseWhen> branches;
  std::optional<TypedExprBox> else_expr;
};
// Scalar, aggregate and window calls alike, until the planner moves the
// aggregate and window calls into their plan nodes; `over` marks a window
// call. Calls the type checker makes up carry names beginning "__quivel_".
// The window is boxed: most calls have none, and every typed expression is
// as large as this, its largest kind.
struct FunctionCall {
  std::string name;
  std::vector<TypedExpr> args;
  bool distinct = false;
  bool star = false;
  std::optional<TypedExprBox> filter;
  std::vector<SortExpr> order_by;
  ast::OptionalBox<TypedWindowSpec> over;
};
struct Cast {
  TypedExprBox expr;
  ResolvedType target_type;
};
struct TryCast {
  TypedExprBox expr;
  ResolvedType target_type;
};
struct Between {
  TypedExprBox expr;
  TypedExprBox low;
  TypedExprBox high;
  bool negated = false;
};
struct Like {
  TypedExprBox expr;
  TypedExprBox pattern;
  std::optional<TypedExprBox> escape;
  bool negated = false;
  ast::PatternMatchKind kind = ast::PatternMatchKind::Like;
};
struct InList {
  TypedExprBox expr;
  std::vector<TypedExpr> list;
  bool negated = false;
};
struct IsNull {
  TypedExprBox expr;
  bool negated = false;
};
struct VectorLiteral {
  std::vector<double> values;
};
// `reusable` on the four subquery kinds: the type checker found no
// reference to an enclosing row and no volatile call anywhere in the
// subquery, so every run of it in one statement gives the same rows. It
// describes the plan rather than adding to it, so no text shows it.
struct ScalarSubquery {
  PlanBox plan;
  bool reusable = false;
};
struct InSubquery {
  TypedExprBox expr;
  PlanBox subquery;
  bool negated = false;
  bool reusable = false;
};
struct Exists {
  PlanBox subquery;
  bool negated = false;
  bool reusable = false;
};
struct Quantified {
  TypedExprBox expr;
  ast::BinaryOp op;
  ast::Quantifier quantifier;
  PlanBox subquery;
  bool reusable = false;
};
}  // namespace typed_expr

using TypedExprKind =
    std::variant<typed_expr::Literal, typed_expr::ColumnRef, typed_expr::BinaryOp, typed_expr::UnaryOp,
                 typed_expr::Case, typed_expr::FunctionCall, typed_expr::Cast, typed_expr::TryCast,
                 typed_expr::Between, typed_expr::Like, typed_expr::InList, typed_expr::IsNull,
                 typed_expr::VectorLiteral, typed_expr::ScalarSubquery, typed_expr::InSubquery, typed_expr::Exists,
                 typed_expr::Quantified>;

struct TypedExpr {
  TypedExprKind kind;
  ResolvedType resolved_type;
  ast::Span span;

  // The builders check nothing: the caller has decided the conversion or
  // the operator's typing. The result carries the span given, not the
  // operand's, and the operands keep their own types and spans.
  static TypedExpr cast(TypedExpr expr, const ResolvedType& target_type, ast::Span span);
  static TypedExpr try_cast(TypedExpr expr, const ResolvedType& target_type, ast::Span span);
  static TypedExpr binary_op(TypedExpr left, ast::BinaryOp op, TypedExpr right, ResolvedType result_type,
                             ast::Span span);

  std::string debug_text() const;
};

// In the simple form of CASE, `when` is the value compared with the operand.
struct TypedCaseWhen {
  TypedExpr when;
  TypedExpr then;
};

struct SortExpr {
  TypedExpr expr;
  bool asc = true;
  bool nulls_first = false;
};

struct ProjectedColumn {
  TypedExpr expr;
  std::optional<std::string> alias;
};

namespace projection {
// The input's columns passed through, by name.
struct All {
  std::vector<std::string> columns;
};
struct Columns {
  std::vector<ProjectedColumn> columns;
};
}  // namespace projection

using Projection = std::variant<projection::All, projection::Columns>;

// One SET item of UPDATE, MERGE or ON CONFLICT DO UPDATE.
struct TypedAssignment {
  std::string column;
  std::uint64_t column_index = 0;
  TypedExpr value;
};

// The debug text of an expression's kind alone, as messages show it.
std::string debug_text(const TypedExprKind& kind);

// ---- debug rendering ----

void debug(ast::DebugWriter& w, const ResolvedType& t);
void debug(ast::DebugWriter& w, const LogicalPlan& plan);

namespace typed_expr {
// The kinds that carry one unnamed value: Name(value).
void debug(ast::DebugWriter& w, const Literal& v);
void debug(ast::DebugWriter& w, const VectorLiteral& v);
void debug(ast::DebugWriter& w, const ScalarSubquery& v);
}  // namespace typed_expr

namespace projection {
void debug(ast::DebugWriter& w, const All& v);
void debug(ast::DebugWriter& w, const Columns& v);
}  // namespace projection

}  // namespace quivel_sql

namespace quivel_sql::ast {

#define QUIVEL_TYPED_RECORD(Type, Name, ...)                 \
  template <> struct RecordInfo<Type> {                      \
    using T = Type;                                          \
    static constexpr std::string_view name = Name;           \
    static constexpr auto fields = std::tuple{__VA_ARGS__};  \
  }

QUIVEL_TYPED_RECORD(quivel_sql::TypedExpr, "TypedExpr", required("kind", &T::kind),
                    required("resolved_type", &T::resolved_type), required("span", &T::span));
QUIVEL_TYPED_RECORD(quivel_sql::TypedCaseWhen, "TypedCaseWhen", required("when", &T::when),
                    required("then", &T::then));
QUIVEL_TYPED_RECORD(quivel_sql::SortExpr, "SortExpr", required("expr", &T::expr), required("asc", &T::asc),
                    required("nulls_first", &T::nulls_first));
QUIVEL_TYPED_RECORD(quivel_sql::TypedWindowSpec, "TypedWindowSpec", required("partition_by", &T::partition_by),
                    required("order_by", &T::order_by), optional("frame", &T::frame));
QUIVEL_TYPED_RECORD(quivel_sql::ProjectedColumn, "ProjectedColumn", required("expr", &T::expr),
                    optional("alias", &T::alias));
QUIVEL_TYPED_RECORD(quivel_sql::TypedAssignment, "TypedAssignment", required("column", &T::column),
                    required("column_index", &T::column_index), required("value", &T::value));

QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::ColumnRef, "ColumnRef", required("table", &T::table),
                    required("column", &T::column), required("column_index", &T::column_index));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::BinaryOp, "BinaryOp", required("left", &T::left),
                    required("op", &T::op), required("right", &T::right));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::UnaryOp, "UnaryOp", required("op", &T::op),
                    required("operand", &T::operand));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::Case, "Case", optional("operand", &T::operand),
                    required("branches", &T::branches), optional("else_expr", &T::else_expr));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::FunctionCall, "FunctionCall", required("name", &T::name),
                    required("args", &T::args), required("distinct", &T::distinct), required("star", &T::star),
                    optional("filter", &T::filter), required("order_by", &T::order_by),
                    optional("over", &T::over));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::Cast, "Cast", required("expr", &T::expr),
                    required("target_type", &T::target_type));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::TryCast, "TryCast", required("expr", &T::expr),
                    required("target_type", &T::target_type));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::Between, "Between", required("expr", &T::expr),
                    required("low", &T::low), required("high", &T::high), required("negated", &T::negated));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::Like, "Like", required("expr", &T::expr),
                    required("pattern", &T::pattern), optional("escape", &T::escape),
                    required("negated", &T::negated), required("kind", &T::kind));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::InList, "InList", required("expr", &T::expr),
                    required("list", &T::list), required("negated", &T::negated));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::IsNull, "IsNull", required("expr", &T::expr),
                    required("negated", &T::negated));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::InSubquery, "InSubquery", required("expr", &T::expr),
                    required("subquery", &T::subquery), required("negated", &T::negated));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::Exists, "Exists", required("subquery", &T::subquery),
                    required("negated", &T::negated));
QUIVEL_TYPED_RECORD(quivel_sql::typed_expr::Quantified, "Quantified", required("expr", &T::expr),
                    required("op", &T::op), required("quantifier", &T::quantifier),
                    required("subquery", &T::subquery));

#undef QUIVEL_TYPED_RECORD

template <> struct VariantInfo<quivel_sql::TypedExprKind> {
  static constexpr std::string_view name = "TypedExprKind";
  static constexpr std::array<std::string_view, 17> names = {
      "Literal", "ColumnRef",     "BinaryOp",       "UnaryOp",    "Case",   "FunctionCall",
      "Cast",    "TryCast",       "Between",        "Like",       "InList", "IsNull",
      "VectorLiteral", "ScalarSubquery", "InSubquery", "Exists", "Quantified"};
};
template <> struct VariantInfo<quivel_sql::Projection> {
  static constexpr std::string_view name = "Projection";
  static constexpr std::array<std::string_view, 2> names = {"All", "Columns"};
};

}  // namespace quivel_sql::ast
