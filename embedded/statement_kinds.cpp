/*
 * Classifies a parsed statement by the alternative its variant holds, so callers can decide about
 * journaling, catalog staleness and routing without running it. Each test is one visit whose named
 * lambdas give the answers and whose generic lambda takes the remaining kinds; a kind added to the
 * variant therefore compiles without a word and gets the generic answer. The journal and catalog
 * tests first pass through effective_kind, while routing_access looks at the outermost kind.
 */
#include "embedded/statement_kinds.h"

#include <variant>

#include "core/variant_util.h"

namespace quivel_embedded {

namespace ast = quivel_sql::ast;
namespace sk = quivel_sql::ast::statement_kind;
using quivel_sql::TableAccess;

// Walks down nested Explain nodes and returns a reference into the argument's own tree, so the
// result lives no longer than that tree. EXPLAIN ANALYZE EXPLAIN ANALYZE INSERT takes two steps
// and yields the Insert.
const quivel_sql::StatementKind& effective_kind(const quivel_sql::StatementKind& kind) {
  const quivel_sql::StatementKind* k = &kind;
  while (const auto* explain = std::get_if<sk::Explain>(k)) {
    // A plain EXPLAIN stops the walk even below an ANALYZE: EXPLAIN ANALYZE EXPLAIN INSERT yields
    // the inner Explain, which is_journaled and changes_catalog both answer with false.
    if (!explain->analyze) break;
    k = &explain->statement->kind;
  }
  return *k;
}

// ALTER TABLE is the one kind for which both this and changes_catalog hold. COPY counts in either
// direction, since its direction is not looked at here.
bool is_journaled(const quivel_sql::StatementKind& kind) {
  return std::visit(quivel_core::Overloaded{
                        [](const ast::AlterTable&) { return true; },
                        [](const ast::Truncate&) { return true; },
                        [](const ast::Insert&) { return true; },
                        [](const ast::Update&) { return true; },
                        [](const ast::Delete&) { return true; },
                        [](const ast::Merge&) { return true; },
                        [](const ast::CopyStatement&) { return true; },
                        [](const auto&) { return false; },
                    },
                    effective_kind(kind));
}

bool changes_catalog(const quivel_sql::StatementKind& kind) {
  return std::visit(quivel_core::Overloaded{
                        [](const ast::CreateTable&) { return true; },
                        [](const ast::DropTable&) { return true; },
                        [](const ast::CreateView&) { return true; },
                        [](const ast::DropView&) { return true; },
                        [](const ast::AlterTable&) { return true; },
                        [](const ast::CreateIndex&) { return true; },
                        [](const ast::DropIndex&) { return true; },
                        [](const ast::CreateSequence&) { return true; },
                        [](const ast::AlterSequence&) { return true; },
                        [](const ast::DropSequence&) { return true; },
                        [](const auto&) { return false; },
                    },
                    effective_kind(kind));
}

// Because EXPLAIN is not looked through, EXPLAIN ANALYZE INSERT has no access class here although
// is_journaled answers true for it.
std::optional<TableAccess> routing_access(const quivel_sql::StatementKind& kind) {
  using R = std::optional<TableAccess>;
  // Every lambda names R as its return type because std::visit needs one type from all of them;
  // left to deduction, TableAccess and nullopt would differ and not compile.
  return std::visit(quivel_core::Overloaded{
                        [](const ast::Select&) -> R { return TableAccess::Read; },
                        [](const ast::Values&) -> R { return TableAccess::Read; },
                        [](const ast::Insert&) -> R { return TableAccess::Write; },
                        [](const ast::Update&) -> R { return TableAccess::Write; },
                        [](const ast::Delete&) -> R { return TableAccess::Write; },
                        [](const ast::Merge&) -> R { return TableAccess::Write; },
                        [](const ast::CreateTable&) -> R { return TableAccess::Create; },
                        [](const ast::DropTable&) -> R { return TableAccess::Drop; },
                        [](const ast::CreateView&) -> R { return TableAccess::Alter; },
                        [](const ast::DropView&) -> R { return TableAccess::Alter; },
                        [](const ast::AlterTable&) -> R { return TableAccess::Alter; },
                        [](const ast::Truncate&) -> R { return TableAccess::Alter; },
                        [](const ast::CreateIndex&) -> R { return TableAccess::Alter; },
                        [](const ast::DropIndex&) -> R { return TableAccess::Alter; },
                        [](const ast::CreateSequence&) -> R { return TableAccess::Alter; },
                        [](const ast::AlterSequence&) -> R { return TableAccess::Alter; },
                        [](const ast::DropSequence&) -> R { return TableAccess::Alter; },
                        [](const sk::Pragma&) -> R { return TableAccess::Alter; },
                        [](const ast::CopyStatement& c) -> R {
                          // COPY is the one kind whose class depends on its contents: FROM puts
                          // rows into the table, the other direction reads them.
                          return c.direction == ast::CopyDirection::From ? TableAccess::Write : TableAccess::Read;
                        },
                        [](const auto&) -> R { return std::nullopt; },
                    },
                    kind);
}

}  // namespace quivel_embedded
