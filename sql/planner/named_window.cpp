/*
 * Replaces references to entries of a WINDOW clause with the complete windows they stand for.
 * resolve_named_windows loads the clause into a NamedWindowResolver, merges its definitions, then
 * sends a copy of the block through InPlace. The two classes recurse into each other: InPlace asks
 * the resolver for a base window, and the resolver runs InPlace over that base's own definition.
 * They share the resolver's tables, where resolved_ keeps finished windows and resolving_ holds
 * the names whose merge is still under way. The first error ends the walk and discards the copy,
 * so the caller's tree is never left half rewritten.
 */
#include "sql/planner/named_window.h"

#include <fmt/format.h>

#include <utility>

#include "core/try.h"
#include "core/variant_util.h"
#include "parser/ascii.h"

namespace quivel_sql::named_window {

namespace {

namespace ek = ast::expr_kind;
using Result = PlannerResult<void>;

std::string key_of(std::string_view name) { return quivel_parser::ascii_lower(name); }

// Resolution works on copies in place: the caller's tree is copied once
// and every OVER clause in it is completed where it stands.
class InPlace {
 public:
  explicit InPlace(NamedWindowResolver& resolver) : resolver_(resolver) {}

  // Merges the base into `spec`, then completes calls nested in its keys. With w AS (PARTITION BY
  // a), OVER (w ORDER BY b) becomes PARTITION BY a ORDER BY b with no base.
  Result spec(ast::WindowSpec& spec) {
    if (spec.base) {
      // `base` is this call's own copy and is already complete through its whole chain of bases,
      // so its parts can be moved out below without emptying the entry in resolved_.
      QUIVEL_TRY_ASSIGN(ast::WindowSpec base, resolver_.resolve_definition(*spec.base));
      // Refers into spec.base, so it must not be used after the reset at the end of this block.
      const std::string& name = *spec.base;
      // Refused even when the base has no PARTITION BY, unlike ORDER BY and the frame, which clash
      // only when both sides give one.
      if (!spec.partition_by.empty()) {
        return invalid(fmt::format("named window '{}' cannot be overridden with PARTITION BY", name));
      }
      if (!spec.order_by.empty() && !base.order_by.empty()) {
        return invalid(fmt::format("named window '{}' already defines ORDER BY", name));
      }
      if (spec.frame && base.frame) return invalid(fmt::format("named window '{}' already defines a frame", name));
      spec.partition_by = std::move(base.partition_by);
      if (spec.order_by.empty()) spec.order_by = std::move(base.order_by);
      if (!spec.frame) spec.frame = std::move(base.frame);
      spec.base.reset();
    }
    // Runs after the merge and so covers inherited keys as well; those were completed with the
    // base and pass through unchanged.
    QUIVEL_TRY(all(spec.partition_by));
    return keys(spec.order_by);
  }

  Result all(std::vector<ast::Expr>& list) {
    for (auto& e : list) QUIVEL_TRY(expr(e));
    return {};
  }
  Result keys(std::vector<ast::OrderByExpr>& list) {
    for (auto& item : list) QUIVEL_TRY(expr(item.expr));
    return {};
  }
  Result optional(std::optional<ast::ExprBox>& box) {
    if (box) return expr(**box);
    return {};
  }

  // Completes the OVER clauses below `e`, changing nodes where they stand. The generic alternative
  // at the end accepts whatever kind has no lambda of its own, so a new kind that holds
  // expressions compiles without one but its operands are not entered.
  Result expr(ast::Expr& e) {
    return std::visit(quivel_core::Overloaded{
                          [&](ek::FunctionCall& c) -> Result {
                            QUIVEL_TRY(all(c.args));
                            QUIVEL_TRY(keys(c.order_by));
                            QUIVEL_TRY(keys(c.within_group));
                            QUIVEL_TRY(optional(c.filter));
                            if (c.over) return spec(*c.over);
                            return {};
                          },
                          [&](ek::BinaryOp& n) -> Result {
                            QUIVEL_TRY(expr(*n.left));
                            return expr(*n.right);
                          },
                          [&](ek::IsDistinctFrom& n) -> Result {
                            QUIVEL_TRY(expr(*n.left));
                            return expr(*n.right);
                          },
                          [&](ek::UnaryOp& n) { return expr(*n.operand); },
                          [&](ek::IsNull& n) { return expr(*n.expr); },
                          [&](ek::TruthPredicate& n) { return expr(*n.expr); },
                          [&](ek::Cast& n) { return expr(*n.expr); },
                          [&](ek::TryCast& n) { return expr(*n.expr); },
                          [&](ek::Case& n) -> Result {
                            QUIVEL_TRY(optional(n.operand));
                            for (auto& b : n.branches) {
                              QUIVEL_TRY(expr(b.when));
                              QUIVEL_TRY(expr(b.then));
                            }
                            return optional(n.else_expr);
                          },
                          [&](ek::Between& n) -> Result {
                            QUIVEL_TRY(expr(*n.expr));
                            QUIVEL_TRY(expr(*n.low));
                            return expr(*n.high);
                          },
                          [&](ek::Like& n) -> Result {
                            QUIVEL_TRY(expr(*n.expr));
                            QUIVEL_TRY(expr(*n.pattern));
                            return optional(n.escape);
                          },
                          [&](ek::InList& n) -> Result {
                            QUIVEL_TRY(expr(*n.expr));
                            return all(n.list);
                          },
                          [&](ek::Row& n) { return all(n.items); },
                          // The tested side only: the subquery resolves its own.
                          [&](ek::InSubquery& n) { return expr(*n.expr); },
                          [&](ek::Quantified& n) { return expr(*n.expr); },
                          [](auto&) -> Result { return {}; },
                      },
                      e.kind);
  }

 private:
  // Borrowed, so the resolver has to outlive the walk.
  NamedWindowResolver& resolver_;
};

}  // namespace

// Copies the definitions, so the resolver does not depend on `windows` afterwards. Keys decide
// what counts as a duplicate: W and w clash.
PlannerResult<NamedWindowResolver> NamedWindowResolver::create(const std::vector<ast::NamedWindow>& windows) {
  NamedWindowResolver resolver;
  resolver.order_.reserve(windows.size());
  for (const auto& window : windows) {
    std::string key = key_of(window.name);
    // The key is passed as an lvalue and stays intact for the push_back below.
    if (!resolver.definitions_.try_emplace(key, window).second) {
      return invalid(fmt::format("named window '{}' is defined more than once", window.name));
    }
    resolver.order_.push_back(std::move(key));
  }
  return resolver;
}

// Passes the name as written rather than the key, so that messages quote the user's spelling.
PlannerResult<void> NamedWindowResolver::resolve_all() {
  for (const auto& key : order_) QUIVEL_TRY(resolve_definition(definitions_.at(key).name));
  return {};
}

// The cache is consulted first, then the definitions, then the cycle guard. For a AS (b), b AS
// (a), resolving a enters a, then b, then a again; the third insert finds the key present and
// reports the cycle instead of recursing forever.
PlannerResult<ast::WindowSpec> NamedWindowResolver::resolve_definition(std::string_view name) {
  std::string key = key_of(name);
  if (const auto cached = resolved_.find(key); cached != resolved_.end()) return cached->second;
  const auto definition = definitions_.find(key);
  if (definition == definitions_.end()) return invalid(fmt::format("named window '{}' is not defined", name));
  if (!resolving_.insert(key).second) {
    return invalid(fmt::format("named window inheritance cycle involving '{}'", definition->second.name));
  }
  // May come back to resolve_definition for a base and add entries to resolved_, so no iterator
  // into that map is held across the call. definitions_ does not change after create, which keeps
  // `definition` valid.
  auto spec = resolve_spec(definition->second.spec);
  // Erased before the error check: a key left behind by a failed merge would make a later request
  // for the same name look like a cycle.
  resolving_.erase(key);
  if (!spec) return std::unexpected(std::move(spec).error());
  resolved_.insert_or_assign(std::move(key), *spec);
  return std::move(*spec);
}

PlannerResult<ast::WindowSpec> NamedWindowResolver::resolve_spec(const ast::WindowSpec& window) {
  ast::WindowSpec copy = window;
  QUIVEL_TRY(InPlace(*this).spec(copy));
  return copy;
}

PlannerResult<ast::Expr> NamedWindowResolver::resolve_expr(const ast::Expr& expr) {
  ast::Expr copy = expr;
  QUIVEL_TRY(InPlace(*this).expr(copy));
  return copy;
}

PlannerResult<ast::Select> resolve_named_windows(const ast::Select& select) {
  QUIVEL_TRY_ASSIGN(NamedWindowResolver resolver, NamedWindowResolver::create(select.windows));
  // Comes before the walk, so a faulty definition is reported even if no OVER clause uses it, and
  // ahead of errors in the block's expressions.
  QUIVEL_TRY(resolver.resolve_all());

  ast::Select resolved = select;
  InPlace walk(resolver);
  for (auto& item : resolved.projection) {
    if (auto* e = std::get_if<ast::select_item::Expr>(&item)) QUIVEL_TRY(walk.expr(e->expr));
  }
  if (resolved.selection) QUIVEL_TRY(walk.expr(*resolved.selection));
  if (resolved.group_by) {
    for (auto& item : *resolved.group_by) {
      for (ast::Expr& e : ast::group_by_exprs_mut(item)) QUIVEL_TRY(walk.expr(e));
    }
  }
  if (resolved.having) QUIVEL_TRY(walk.expr(*resolved.having));
  if (resolved.qualify) QUIVEL_TRY(walk.expr(*resolved.qualify));
  QUIVEL_TRY(walk.keys(resolved.order_by));
  // No expression walked above names a window any more, and the resolver holds its own copies, so
  // the clause can go.
  resolved.windows.clear();
  return resolved;
}

}  // namespace quivel_sql::named_window
