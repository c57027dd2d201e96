/*
 * Open watches form a per-thread stack linked through outer_; a note walks it from the innermost
 * outward, and does nothing when none is open.
 */
#include "sql/planner/subquery_watch.h"

#include <algorithm>

namespace quivel_sql::planner {

namespace {

// The innermost open watch; each links to the one it opened inside.
thread_local SubqueryWatch* innermost = nullptr;

}  // namespace

SubqueryWatch::SubqueryWatch(std::span<const ScopedTable> enclosing) : outer_(innermost) {
  enclosing_.reserve(enclosing.size());
  for (const auto& scope : enclosing) enclosing_.push_back(scope.table);
  // Comes last: if the reserve above throws, no destructor runs to unlink this watch.
  innermost = this;
}

SubqueryWatch::~SubqueryWatch() { innermost = outer_; }

void SubqueryWatch::note_reference(const ScopedTable& scope) {
  // Equality of owner, not of address or contents: neither control block orders before the other.
  const auto same_owner = [&](const std::shared_ptr<const catalog::TableMetadata>& table) {
    return !table.owner_before(scope.table) && !scope.table.owner_before(table);
  };
  for (SubqueryWatch* w = innermost; w != nullptr; w = w->outer_) {
    // No early stop: a reference two subqueries deep to the outermost table marks both watches if
    // both list it.
    if (std::ranges::any_of(w->enclosing_, same_owner)) w->reads_enclosing_ = true;
  }
}

void SubqueryWatch::note_volatile_call() {
  for (SubqueryWatch* w = innermost; w != nullptr; w = w->outer_) w->volatile_call_ = true;
}

void SubqueryWatch::note_definition_read() {
  for (SubqueryWatch* w = innermost; w != nullptr; w = w->outer_) w->outside_definition_ = true;
}

}  // namespace quivel_sql::planner
