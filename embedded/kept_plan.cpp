#include "embedded/kept_plan.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "sql/evaluator/literal.h"
#include "sql/evaluator/plan_time.h"
#include "sql/planner/plan_literals.h"
#include "sql/planner/planner.h"
#include "sql/planner/type_checker.h"

namespace quivel_embedded {

namespace {

namespace te = quivel_sql::typed_expr;
using quivel_sql::ast::Expr;

// The literal a bound value is: itself, or the digits behind its minus.
struct ValueForm {
  const Expr* literal = nullptr;
  bool negative = false;
};

std::optional<ValueForm> form_of(const Expr& value) {
  namespace ek = quivel_sql::ast::expr_kind;
  if (std::holds_alternative<ek::Literal>(value.kind)) return ValueForm{&value, false};
  const auto* minus = std::get_if<ek::UnaryOp>(&value.kind);
  if (minus == nullptr || minus->op != quivel_sql::ast::UnaryOp::Minus) return std::nullopt;
  if (!std::holds_alternative<ek::Literal>(minus->operand->kind)) return std::nullopt;
  return ValueForm{&*minus->operand, true};
}

const quivel_sql::ast::Literal& literal_value(const ValueForm& form) {
  return std::get<quivel_sql::ast::expr_kind::Literal>(form.literal->kind).literal;
}

// The engine's plan-time evaluation, noting whether it was asked for
// anything but a literal: such a value is fixed in the plan and may
// differ at the next execution (it may read the clock).
class WatchedEvaluation final : public quivel_sql::PlanTimeEvaluation {
 public:
  std::expected<Value, std::string> evaluate_constant(const quivel_sql::TypedExpr& expr) const override {
    const quivel_sql::TypedExpr* operand = &expr;
    if (const auto* minus = std::get_if<te::UnaryOp>(&expr.kind)) operand = &*minus->operand;
    if (!std::holds_alternative<te::Literal>(operand->kind)) varied = true;
    return quivel_sql::evaluator::plan_time_evaluation().evaluate_constant(expr);
  }
  mutable bool varied = false;
};

// The literal nodes of a plain INSERT ... VALUES at `spans`, one node for
// each: none unless every value of every row is a literal planned as
// written (of its column's type, so that no coercion was derived from it),
// with no ON CONFLICT and no RETURNING, and each span names exactly one of
// them. Nothing else of such a plan depends on the values.
std::optional<std::vector<quivel_sql::TypedExpr*>> insert_literals_at(quivel_sql::LogicalPlan& plan,
                                                                      std::span<const quivel_sql::ast::Span> spans) {
  auto* insert = std::get_if<quivel_sql::logical_plan::Insert>(&plan.variant());
  if (insert == nullptr || insert->conflict || insert->returning) return std::nullopt;
  for (const auto& row : insert->values) {
    for (const auto& value : row) {
      if (!std::holds_alternative<te::Literal>(value.kind)) return std::nullopt;
    }
  }
  std::vector<quivel_sql::TypedExpr*> found;
  found.reserve(spans.size());
  for (const quivel_sql::ast::Span& span : spans) {
    quivel_sql::TypedExpr* at = nullptr;
    for (auto& row : insert->values) {
      for (auto& value : row) {
        if (value.span != span) continue;
        if (at != nullptr) return std::nullopt;
        at = &value;
      }
    }
    if (at == nullptr) return std::nullopt;
    found.push_back(at);
  }
  return found;
}

// Whether the plan of `statement` may be kept for `values`. An INSERT is
// kept only where it takes values: a text without them seldom repeats, and
// a long VALUES list would be copied for nothing. A negative value is a
// minus over its literal, which planning an INSERT row may fold.
bool may_keep(const quivel_sql::Statement& statement, KeptPlan::Values values) {
  if (std::holds_alternative<quivel_sql::ast::Select>(statement.kind)) return true;
  if (!std::holds_alternative<quivel_sql::ast::Insert>(statement.kind) || values.empty()) return false;
  return std::ranges::all_of(values, [](const Expr* value) {
    const auto form = form_of(*value);
    return form && !form->negative;
  });
}

}  // namespace

bool KeptPlan::Slot::takes(const quivel_sql::ast::Literal& literal, bool negative_value) const {
  if (negative_value != negative || literal.index() != kind) return false;
  // Every other kind of literal has the one type of its kind; a number's
  // type depends on its digits.
  return !std::holds_alternative<quivel_sql::ast::literal::Number>(literal) || quivel_sql::literal_type(literal) == type;
}

bool KeptPlan::holds(std::uint64_t generation, Values values) const {
  if (!plan_ || generation != generation_ || values.size() != slots_.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto form = form_of(*values[i]);
    if (!form || !slots_[i].takes(literal_value(*form), form->negative)) return false;
  }
  return true;
}

quivel_sql::PlannerResult<quivel_sql::LogicalPlan> KeptPlan::plan(const quivel_sql::catalog::Catalog& catalog,
                                                                  std::uint64_t generation,
                                                                  const quivel_sql::Statement& statement,
                                                                  Values values) {
  served_kept_ = false;
  if (holds(generation, values)) {
    bind(values);
    return *plan_;
  }
  plan_.reset();
  slots_.clear();
  routing_.reset();
  insert_target_ = {};
  const WatchedEvaluation evaluation;
  auto planned = quivel_sql::Planner(catalog, evaluation).plan(statement);
  if (planned && !evaluation.varied && may_keep(statement, values)) {
    keep(*planned, generation, values);
  }
  return planned;
}

const quivel_sql::LogicalPlan* KeptPlan::lend(std::uint64_t generation, Values values) {
  served_kept_ = false;
  // A kept SELECT is left to plan(), which asks holds() itself.
  if (!plan_ || plan_->get_if<quivel_sql::logical_plan::Insert>() == nullptr || !holds(generation, values)) {
    return nullptr;
  }
  bind(values);
  return plan_.get();
}

const quivel_sql::LogicalPlan* KeptPlan::lend(std::uint64_t generation,
                                              std::span<const quivel_sql::params::PlainParam> values) {
  served_kept_ = false;
  if (!keeps_insert() || generation != generation_ || values.size() != slots_.size()) return nullptr;
  // Each value goes into its node as the value its literal would read as:
  // a slot's type is its literal's own, which tells the kind too. A
  // negative number goes in as its minus would evaluate: the minus keeps
  // its literal's type, so planning it gives the plan of the slot's kind
  // but for a minus node, whose value is this one. (Were those refused, a
  // load of numbers of either sign would be planned afresh at each change
  // of sign.) A refusal part-way leaves some nodes bound anew, which is no
  // harm: every use of the kept plan binds all of them first.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Slot& slot = slots_[i];
    namespace literal = quivel_sql::evaluator::literal;
    std::optional<quivel_sql::SqlValue> value;
    if (!slot.negative) {
      value = literal::plain_literal_value(values[i], slot.type);
      if (!value) value = literal::plain_negated_value(values[i], slot.type);
    }
    if (!value) return nullptr;
    std::get<te::Literal>(slot.node->kind).held = std::move(*value);
  }
  served_kept_ = true;
  return plan_.get();
}

bool KeptPlan::keeps_insert() const {
  return plan_ && plan_->get_if<quivel_sql::logical_plan::Insert>() != nullptr;
}

void KeptPlan::bind(Values values) {
  served_kept_ = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Expr& literal = *form_of(*values[i])->literal;
    quivel_sql::TypedExpr& node = *slots_[i].node;
    auto& bound = std::get<te::Literal>(node.kind);
    bound.value = std::get<quivel_sql::ast::expr_kind::Literal>(literal.kind).literal;
    bound.held.reset();
    node.span = literal.span;
  }
}

void KeptPlan::keep(const quivel_sql::LogicalPlan& plan, std::uint64_t generation, Values values) {
  std::vector<Slot> slots;
  std::vector<quivel_sql::ast::Span> spans;
  slots.reserve(values.size());
  spans.reserve(values.size());
  for (const Expr* value : values) {
    const auto form = form_of(*value);
    if (!form) return;
    const auto& literal = literal_value(*form);
    slots.push_back(Slot{form->negative, literal.index(), quivel_sql::literal_type(literal), nullptr});
    spans.push_back(form->literal->span);
  }
  plan_ = std::make_unique<quivel_sql::LogicalPlan>(plan);
  // A SELECT that takes no values binds nothing into its plan, so no node
  // need stand for one: a plan of any kind is kept for it.
  std::optional<std::vector<quivel_sql::TypedExpr*>> nodes;
  if (std::holds_alternative<quivel_sql::logical_plan::Insert>(plan_->variant())) {
    nodes = insert_literals_at(*plan_, spans);
  } else if (values.empty()) {
    nodes.emplace();
  } else {
    nodes = quivel_sql::planner::literals_at(*plan_, spans);
  }
  bool found = nodes.has_value();
  for (std::size_t i = 0; found && i < slots.size(); ++i) {
    quivel_sql::TypedExpr& node = *(*nodes)[i];
    // A literal planning retyped (or made anew at that place) is not the
    // value's alone.
    found = node.resolved_type == slots[i].type &&
            std::get<te::Literal>(node.kind).value == literal_value(*form_of(*values[i]));
    slots[i].node = &node;
  }
  if (!found) {
    plan_.reset();
    return;
  }
  generation_ = generation;
  slots_ = std::move(slots);
  served_kept_ = true;
}

}  // namespace quivel_embedded
