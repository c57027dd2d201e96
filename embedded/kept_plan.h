#pragma once

// KeptPlan: the plan of one SELECT, or of one INSERT ... VALUES that takes
// values, that is run again and again with other values (a prepared
// statement, a text a transaction repeats), kept from
// one execution to the next so that it is planned once. Its bound values
// are literals of the kept tree (params::ParsedTemplate); each run binds
// its own into the kept plan, at the literal nodes planning made of them.
//
// The kept plan is used only where planning the bound tree would give the
// same plan but for those literals and the positions after them, which no
// execution reads:
//   - the catalog is in the generation the plan was made in, and the
//     transaction has changed nothing of it (its overlay is empty);
//   - every value has the form it had: the same kind of literal, of the
//     same type, with a minus ahead or not;
//   - planning found each value as exactly one literal node, in a plan of
//     the kinds planner::literals_at walks (or an INSERT whose every row
//     value is a literal of its column's type; a SELECT without values
//     binds nothing, and its plan may be of any kind), and evaluated
//     nothing but literals at plan time (a LIMIT read from the clock would
//     differ).
// Anything else is planned afresh, and kept in its place when it can be.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "embedded/cluster_state.h"
#include "sql/ast/statement.h"
#include "sql/catalog/catalog.h"
#include "sql/executor/insert_target.h"
#include "sql/parser/params.h"
#include "sql/planner/logical_plan.h"
#include "sql/types/planner_error.h"
#include "sql/types/resolved_type.h"

namespace quivel_embedded {

class KeptPlan {
 public:
  // The values one binding put into the statement, in placeholder order
  // (ParsedTemplate::bound_values).
  using Values = std::span<const quivel_sql::ast::Expr* const>;

  // The plan of `statement` with `values` bound, read through `catalog`,
  // which is in `generation` and sees no change of the transaction's own:
  // the kept plan with the values bound into it when it is valid for
  // them, else planned now (and kept when it can be).
  quivel_sql::PlannerResult<quivel_sql::LogicalPlan> plan(const quivel_sql::catalog::Catalog& catalog,
                                                          std::uint64_t generation,
                                                          const quivel_sql::Statement& statement, Values values);

  // The kept plan of an INSERT with `values` bound into it, lent rather
  // than copied (Executor::execute_kept_in_txn runs it in place), when it
  // is valid for them in `generation`; null otherwise, for plan() to give.
  const quivel_sql::LogicalPlan* lend(std::uint64_t generation, Values values);
  // The same for values a loop binds as they are: each must render as a
  // literal of the form and type its slot was kept for. Each node holds its value as that literal reads
  // (typed_expr::Literal::held); it keeps the text and the position of the
  // last binding of text, which no execution reads.
  const quivel_sql::LogicalPlan* lend(std::uint64_t generation, std::span<const quivel_sql::params::PlainParam> values);
  // Whether an INSERT's plan is kept: its text was bound into once, so
  // any values of the kept forms bind into it again.
  bool keeps_insert() const;
  // Whether a plan is kept that `values` can be bound into in
  // `generation`.
  bool holds(std::uint64_t generation, Values values) const;

  // The routing request last worked out from the kept plan, for the plan
  // the last call of plan() gave when that is the kept one; none
  // otherwise. Every plan bound from the kept one names the same tables
  // the same way, so the request stays the plan's until the plan is
  // dropped with it (Database::record_routing checks the rest).
  std::optional<KeptRouting>* routing() { return served_kept_ ? &routing_ : nullptr; }
  // Where a kept INSERT's table and indexes were last found, for the
  // executor to use again while the catalog stays in that generation.
  quivel_sql::InsertTarget* insert_target() { return &insert_target_; }

 private:
  // The form of one value, and the literal node planning made of it.
  struct Slot {
    bool negative = false;
    std::size_t kind = 0;  // the ast::Literal alternative
    quivel_sql::ResolvedType type;
    quivel_sql::TypedExpr* node = nullptr;

    // Whether a value of this form binds into the slot.
    bool takes(const quivel_sql::ast::Literal& literal, bool negative_value) const;
  };

  void keep(const quivel_sql::LogicalPlan& plan, std::uint64_t generation, Values values);
  // Puts `values` into the kept plan's literal nodes; holds() said they fit.
  void bind(Values values);

  // Behind a pointer: the slots point into it, and a KeptPlan moves.
  std::unique_ptr<quivel_sql::LogicalPlan> plan_;
  std::uint64_t generation_ = 0;
  std::vector<Slot> slots_;
  bool served_kept_ = false;
  std::optional<KeptRouting> routing_;
  quivel_sql::InsertTarget insert_target_;
};

// What a statement loop needs to run one statement on its kept plan. With
// `plain` values the statement is the template itself: it is bound from
// `parsed` (which bound its text before) only when the kept plan does not
// take them, and spliced into `text` and parsed where the tree cannot tell
// what the spliced text parses to.
struct PlanReuse {
  KeptPlan& kept;
  KeptPlan::Values values;
  std::span<const quivel_sql::params::PlainParam> plain = {};
  quivel_sql::params::ParsedTemplate* parsed = nullptr;
  std::string_view text = {};
};

}  // namespace quivel_embedded
