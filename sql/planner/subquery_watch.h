#pragma once

// Whether a subquery being planned reads its enclosing rows or calls
// something volatile. The type checker opens a watch over the scopes the
// subquery is planned against while it plans it; every column reference
// resolved meanwhile, at any depth of nesting, and every volatile call
// typed meanwhile reports to the open watches. A reference resolved to a
// relation of a watch's enclosing scopes, any volatile call, or any read of
// a common table expression (whose definition may have been planned before
// the watch opened) makes that subquery one that must run afresh wherever
// it is evaluated.
//
// The open watches are the planning thread's own; they nest as subqueries
// do and close in reverse order.

#include <memory>
#include <span>
#include <vector>

#include "sql/planner/scoped_table.h"

namespace quivel_sql::planner {

class [[nodiscard]] SubqueryWatch {
 public:
  explicit SubqueryWatch(std::span<const ScopedTable> enclosing);
  SubqueryWatch(const SubqueryWatch&) = delete;
  SubqueryWatch& operator=(const SubqueryWatch&) = delete;
  ~SubqueryWatch();

  // Nothing seen reads an enclosing row or is volatile.
  bool reusable() const { return !reads_enclosing_ && !volatile_call_ && !outside_definition_; }

  // A column reference resolved to `scope`.
  static void note_reference(const ScopedTable& scope);
  // A call of a volatile function typed.
  static void note_volatile_call();
  // A common table expression read: its definition may have been planned
  // before the watch opened, where nothing of it was seen.
  static void note_definition_read();

 private:
  // The relations of the enclosing scopes, known by the owner of their
  // metadata: a scope's copies for other depths and offsets share it, and
  // no other scope has it, even one over the same catalog record.
  std::vector<std::shared_ptr<const catalog::TableMetadata>> enclosing_;
  bool reads_enclosing_ = false;
  bool volatile_call_ = false;
  bool outside_definition_ = false;
  SubqueryWatch* outer_;
};

}  // namespace quivel_sql::planner
