#include "embedded/statement_loop.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "embedded/database.h"
#include "sql/catalog/overlay.h"
#include "sql/evaluator/plan_time.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/unified_error.h"

namespace quivel_embedded {

Result<void> run_statements(Database& db, std::span<const quivel_sql::Statement> statements,
                            quivel_sql::BorrowedSqlTransaction& txn, quivel_sql::Executor& executor,
                            const std::function<void(quivel_sql::ExecutionResult)>& on_result,
                            StatementScope* scope, const PlanReuse* reuse) {
  const auto& shared = db.shared_catalog();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const quivel_sql::Statement* statement = &statements[i];
    std::optional<quivel_sql::LogicalPlan> plan;
    // A kept INSERT's plan runs where it is kept: the transaction's cache
    // holds it until the statement is done.
    const quivel_sql::LogicalPlan* lent = nullptr;
    // The spliced text's statements, where the template's tree could not
    // be bound to the values (the least INTEGER, say): planned afresh.
    std::optional<std::vector<quivel_sql::Statement>> spliced;
    {
      // Planning and the routing record read the same view under one hold
      // of the read lock; execution takes the catalog lock it needs itself.
      std::shared_lock lock(shared->lock);
      quivel_sql::catalog::TxnCatalogView view(shared->catalog, txn.overlay());
      const bool plain = reuse != nullptr && !reuse->plain.empty();
      const bool keeps = reuse != nullptr && statements.size() == 1 && txn.overlay().empty();
      if (keeps) {
        lent = plain ? reuse->kept.lend(shared->catalog.generation(), reuse->plain)
                     : reuse->kept.lend(shared->catalog.generation(), reuse->values);
      }
      KeptPlan::Values values = reuse != nullptr ? reuse->values : KeptPlan::Values{};
      if (lent == nullptr && plain) {
        // The template's statement has placeholders: it is planned with
        // the values rendered and bound as the text would have been.
        const std::vector<std::string> rendered = quivel_sql::params::render_plain(reuse->plain);
        if (const auto* bound = reuse->parsed->bind(rendered)) {
          if (bound->size() != 1) quivel_core::internal_fault("plain values bind into more than one statement");
          statement = &bound->front();
          values = reuse->parsed->bound_values();
        } else {
          auto text = quivel_sql::params::bind_rendered_params(reuse->text, rendered);
          if (!text) quivel_core::internal_fault("plain values do not splice into a text they bound into before");
          auto parsed = quivel_sql::Parser::parse_sql(*text);
          if (!parsed) return fail(quivel_sql::SqlError::from(std::move(parsed).error()));
          if (parsed->size() != 1) quivel_core::internal_fault("plain values splice into more than one statement");
          spliced.emplace(std::move(*parsed));
          statement = &spliced->front();
        }
      }
      const bool kept_road = keeps && !spliced;
      if (lent == nullptr) {
        auto planned = kept_road
                           ? reuse->kept.plan(view, shared->catalog.generation(), *statement, values)
                           : quivel_sql::Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(*statement);
        if (!planned) return fail(quivel_sql::SqlError::from(std::move(planned).error()));
        plan.emplace(std::move(*planned));
      }
      db.record_routing(view, *statement, lent != nullptr ? *lent : *plan, i,
                        kept_road ? reuse->kept.routing() : nullptr);
    }
    if (scope != nullptr) {
      if (auto entered = scope->enter(*statement); !entered) return entered;
    }
    auto executed = lent != nullptr ? executor.execute_kept_in_txn(*lent, txn, reuse->kept.insert_target())
                                    : executor.execute_in_txn(std::move(*plan), txn);
    if (scope != nullptr) {
      if (auto left = scope->leave(executed.has_value()); !left) return left;
    }
    if (!executed) return fail(quivel_sql::SqlError::from(std::move(executed).error()));
    on_result(std::move(*executed));
  }
  return {};
}

}  // namespace quivel_embedded
