/*
 * Builds expression nodes, renders trees as text and gathers the columns they read. Rendering and
 * gathering are recursive visits: a node handles its own part and hands the same output string or
 * name set to its children, so one buffer collects the whole tree in field order. The enum
 * spellings come from the switches at the top and go into the rendering unchanged. The builders
 * consume their receiver, moving the tree built so far under a new parent node.
 */
#include "dataframe/expr.h"

#include "core/internal_fault.h"
#include "dataframe/expr_debug.h"

namespace quivel_dataframe {

// The switch has no default label, so a compiler can warn when a new enumerator has no case. The
// returned views point at string literals and stay valid for the whole run.
std::string_view operator_name(Operator op) {
  switch (op) {
    case Operator::Add: return "Add";
    case Operator::Sub: return "Sub";
    case Operator::Mul: return "Mul";
    case Operator::Div: return "Div";
    case Operator::Eq: return "Eq";
    case Operator::Neq: return "Neq";
    case Operator::Gt: return "Gt";
    case Operator::Lt: return "Lt";
    case Operator::Ge: return "Ge";
    case Operator::Le: return "Le";
    case Operator::And: return "And";
    case Operator::Or: return "Or";
  }
  // Reached only when `op` holds a value that is no enumerator, for instance after a cast from an
  // integer. Nothing is returned after this call, so it must not come back.
  quivel_core::internal_fault("expression operator out of range");
}

std::string_view unary_operator_name(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::Not: return "Not";
  }
  quivel_core::internal_fault("unary operator out of range");
}

std::string_view agg_func_name(AggFunc func) {
  switch (func) {
    case AggFunc::Sum: return "Sum";
    case AggFunc::Mean: return "Mean";
    case AggFunc::Count: return "Count";
    case AggFunc::Min: return "Min";
    case AggFunc::Max: return "Max";
  }
  quivel_core::internal_fault("aggregate function out of range");
}

// Only Replace carries an argument, written as a quoted text in parentheses rather than as a
// record with field names.
void ConcatStrNullBehavior::append_debug(std::string& out) const {
  std::visit(quivel_core::Overloaded{
                 [&](const Propagate&) { out += "Propagate"; },
                 [&](const Ignore&) { out += "Ignore"; },
                 [&](const Replace& r) {
                   out += "Replace(";
                   debug::text(out, r.replacement);
                   out += ')';
                 },
             },
             v_);
}

// Callable only on an rvalue, such as a temporary or a std::move'd expression, and the receiver is
// left moved-from. To go on using an expression, call clone() first and build on the copy. The
// node converts to Expr through the implicit constructor.
Expr Expr::eq(Expr other) && { return BinaryOp{std::move(*this), Operator::Eq, std::move(other)}; }

// Chained calls nest to the left: a.and_(b).and_(c) gives an And whose left child is the And of a
// and b, and whose right child is c.
Expr Expr::and_(Expr other) && { return BinaryOp{std::move(*this), Operator::And, std::move(other)}; }

// Copies the name, so the view need only last for the call. Aliasing an alias wraps it once more
// instead of replacing the earlier name.
Expr Expr::alias(std::string_view name) && { return Alias{std::move(*this), std::string(name)}; }

std::string Expr::debug() const {
  std::string out;
  append_debug(out);
  return out;
}

// Appends to whatever `out` already holds and never clears it; the recursion depends on that. The
// spellings and the order of the fields are part of the visible form, so reordering statements in
// a handler changes the result.
void Expr::append_debug(std::string& out) const {
  std::visit(quivel_core::Overloaded{
                 [&](const Column& e) {
                   out += "Column(";
                   debug::text(out, e.name);
                   out += ')';
                 },
                 [&](const Literal& e) {
                   out += "Literal(";
                   e.value.append_debug(out);
                   out += ')';
                 },
                 [&](const BinaryOp& e) {
                   debug::Record r(out, "BinaryOp");
                   // field() returns `out` itself, not a separate buffer, so the child must be
                   // written completely before the next field() call adds its comma and name.
                   e.left->append_debug(r.field("left"));
                   r.field("op") += operator_name(e.op);
                   e.right->append_debug(r.field("right"));
                   r.finish();
                 },
                 [&](const UnaryOp& e) {
                   // The operator comes first here, unlike in BinaryOp: negating column a gives
                   // UnaryOp { op: Not, expr: Column("a") }.
                   debug::Record r(out, "UnaryOp");
                   r.field("op") += unary_operator_name(e.op);
                   e.expr->append_debug(r.field("expr"));
                   r.finish();
                 },
                 [&](const Agg& e) {
                   debug::Record r(out, "Agg");
                   r.field("func") += agg_func_name(e.func);
                   e.expr->append_debug(r.field("expr"));
                   r.finish();
                 },
                 [&](const Function& e) {
                   debug::Record r(out, "Function");
                   e.input->append_debug(r.field("input"));
                   e.function.append_debug(r.field("function"));
                   r.finish();
                 },
                 [&](const ConcatStr& e) {
                   debug::Record r(out, "ConcatStr");
                   // `list` is another name for `out`. Record separates only fields, so the
                   // brackets and the commas between elements are written by hand: inputs a and b
                   // give inputs: [Column("a"), Column("b")], and no inputs give inputs: [].
                   std::string& list = r.field("inputs");
                   list += '[';
                   for (std::size_t i = 0; i < e.inputs.size(); ++i) {
                     if (i) list += ", ";
                     e.inputs[i].append_debug(list);
                   }
                   list += ']';
                   debug::text(r.field("separator"), e.separator);
                   e.null_behavior.append_debug(r.field("null_behavior"));
                   r.finish();
                 },
                 [&](const Alias& e) {
                   debug::Record r(out, "Alias");
                   e.expr->append_debug(r.field("expr"));
                   debug::text(r.field("name"), e.name);
                   r.finish();
                 },
                 [&](const Wildcard&) { out += "Wildcard"; },
             },
             v_);
}

// Adds to `names` without clearing it, so one set can gather the columns of several expressions,
// and a column read twice appears once.
void collect_referenced_columns(const Expr& expr, std::unordered_set<std::string>& names) {
  std::visit(quivel_core::Overloaded{
                 [&](const Expr::Column& e) { names.insert(e.name); },
                 [&](const Expr::Literal&) {},
                 [&](const Expr::BinaryOp& e) {
                   collect_referenced_columns(*e.left, names);
                   collect_referenced_columns(*e.right, names);
                 },
                 [&](const Expr::UnaryOp& e) { collect_referenced_columns(*e.expr, names); },
                 [&](const Expr::Agg& e) { collect_referenced_columns(*e.expr, names); },
                 [&](const Expr::Function& e) { collect_referenced_columns(*e.input, names); },
                 [&](const Expr::ConcatStr& e) {
                   for (const Expr& input : e.inputs) collect_referenced_columns(input, names);
                 },
                 [&](const Expr::Alias& e) { collect_referenced_columns(*e.expr, names); },
                 [&](const Expr::Wildcard&) {},
             },
             expr.variant());
}

}  // namespace quivel_dataframe
