/*
 * Types the GROUP BY items of a block and, when one of them is more than a plain expression, works
 * out the grouping sets they stand for. Plain lists take a short road in expand_group_by_items
 * that only types the keys. Otherwise an Expansion takes the items in written order, gives each
 * new key the next position and crosses the item's sets with those gathered so far. Its finish
 * step runs once, after the last item, and turns member bits into the inverted masks.
 */
#include "sql/planner/grouping_sets.h"

#include <fmt/format.h>

#include <string>

#include "core/hash_table.h"
#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/containment.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::planner {

namespace {

namespace gb = ast::group_by_item;

std::unexpected<PlannerError> too_many_sets() {
  return invalid(fmt::format("too many grouping sets (max {})", kMaxGroupingSets));
}

// A grouping set while the items are combined: bit p is set when key p is
// in the set. Keys past the last bit cannot be recorded, but their block
// fails the key limit once every item has been typed.
using Members = std::uint64_t;

// keys_[p] is the key whose text positions_ maps to p, so both must grow together. current_ holds
// the sets of the items added so far and is never empty, as each kind of item yields at least one
// set or an error.
class Expansion {
 public:
  Expansion(const TypeChecker& checker, const ScopeContext& ctx) : checker_(checker), ctx_(ctx) {}

  // Crosses the sets: GROUP BY a, ROLLUP(b, c) combines {a} with {b, c}, {b} and {} into {a, b,
  // c}, {a, b} and {a}.
  PlannerResult<void> add_item(const ast::GroupByItem& item) {
    QUIVEL_TRY_ASSIGN(std::vector<Members> sets, item_sets(item));
    std::vector<Members> product;
    product.reserve(std::min(current_.size() * sets.size(), kMaxGroupingSets));
    for (const Members a : current_) {
      for (const Members b : sets) {
        // Tested before the push, so exactly kMaxGroupingSets sets are still accepted.
        if (product.size() == kMaxGroupingSets) return too_many_sets();
        product.push_back(a | b);
      }
    }
    current_ = std::move(product);
    return {};
  }

  // Callable on an rvalue only, because it moves keys_ out and leaves the object spent.
  PlannerResult<ExpandedGroupBy> finish() && {
    const std::size_t k = keys_.size();
    // Must come before the shifts: at 64 keys the shift that builds `all` would be undefined.
    if (k > kMaxGroupingColumns) return invalid(fmt::format("too many grouping columns (max {})", kMaxGroupingColumns));
    const Members all = k == 0 ? 0 : (Members{1} << k) - 1;
    std::vector<std::uint64_t> masks;
    masks.reserve(current_.size());
    // Bit order is reversed as well as inverted. With three keys and the set {0, 2}, `set` is 101
    // in binary and the mask starts at 111; p = 0 clears bit 2, p = 2 clears bit 0, and 010
    // remains: only key 1 is absent.
    for (const Members set : current_) {
      std::uint64_t mask = all;
      // Branch-free: the member bits of a CUBE's sets follow a counter, so
      // a test per bit would be mispredicted half the time.
      for (std::size_t p = 0; p < k; ++p) mask &= ~(((set >> p) & 1U) << (k - 1 - p));
      masks.push_back(mask);
    }
    return ExpandedGroupBy{std::move(keys_), std::move(masks)};
  }

 private:
  PlannerResult<std::size_t> position_of(const ast::Expr& expr) {
    QUIVEL_TRY_ASSIGN(TypedExpr key, type_group_key_with_scope(checker_, expr, ctx_));
    // The size is read before the push, so a new key gets the index it is about to occupy. A
    // repeated key finds its first entry, and the new typed copy is dropped.
    const auto [it, added] = positions_.try_emplace(expr_key(key), keys_.size());
    if (added) keys_.push_back(std::move(key));
    return it->second;
  }

  // Shifting a 64-bit value by 64 or more is undefined, hence the 0.
  static Members bit(std::size_t position) { return position < 64 ? Members{1} << position : 0; }

  // An empty list gives 0, the grand total set; a key listed twice sets the same bit twice.
  PlannerResult<Members> members_of(const std::vector<ast::Expr>& exprs) {
    Members set = 0;
    for (const auto& e : exprs) {
      QUIVEL_TRY_ASSIGN(const std::size_t p, position_of(e));
      set |= bit(p);
    }
    return set;
  }

  PlannerResult<std::vector<Members>> item_sets(const ast::GroupByItem& item) {
    return std::visit(quivel_core::Overloaded{
                          [&](const gb::Expr& e) -> PlannerResult<std::vector<Members>> {
                            QUIVEL_TRY_ASSIGN(const std::size_t p, position_of(e.expr));
                            return std::vector<Members>{bit(p)};
                          },
                          // The prefixes, longest first.
                          [&](const gb::Rollup& r) -> PlannerResult<std::vector<Members>> {
                            if (r.exprs.empty()) return invalid("ROLLUP requires at least one expression");
                            std::vector<Members> prefixes(r.exprs.size() + 1, 0);
                            for (std::size_t j = 0; j < r.exprs.size(); ++j) {
                              QUIVEL_TRY_ASSIGN(const std::size_t p, position_of(r.exprs[j]));
                              // Expression j belongs to each prefix longer than j. For ROLLUP(a,
                              // b), a goes into prefixes 0 and 1 and b into prefix 0, leaving {a,
                              // b}, {a} and {}.
                              for (std::size_t s = 0; s < r.exprs.size() - j; ++s) prefixes[s] |= bit(p);
                            }
                            return prefixes;
                          },
                          // Counting down from the full set, the first expression the
                          // most significant bit of the counter: the sets of e_j..e_n are
                          // those of e_j+1..e_n with e_j added, then without it.
                          [&](const gb::Cube& c) -> PlannerResult<std::vector<Members>> {
                            const std::size_t n = c.exprs.size();
                            if (n == 0) return invalid("CUBE requires at least one expression");
                            // 12 expressions already make 4096 sets, the whole allowance. Stopping
                            // here also bounds the allocation below.
                            if (n > kMaxCubeExpressions) return too_many_sets();
                            std::vector<Members> positions;
                            positions.reserve(n);
                            // Typed in written order first, since the doubling loop runs backwards
                            // and would number the keys in reverse.
                            for (const auto& e : c.exprs) {
                              QUIVEL_TRY_ASSIGN(const std::size_t p, position_of(e));
                              positions.push_back(bit(p));
                            }
                            std::vector<Members> sets(std::size_t{1} << n, 0);
                            std::size_t size = 1;  // the sets of no expression: the empty one
                            for (std::size_t j = n; j-- > 0; size *= 2) {
                              // The copy without e_j must be taken before e_j is added. CUBE(a, b)
                              // goes from {} to {b}, {} and then to {a, b}, {a}, {b}, {}.
                              for (std::size_t i = 0; i < size; ++i) {
                                sets[size + i] = sets[i];
                                sets[i] |= positions[j];
                              }
                            }
                            return sets;
                          },
                          [&](const gb::GroupingSets& g) -> PlannerResult<std::vector<Members>> {
                            if (g.sets.empty()) return invalid("GROUPING SETS requires at least one grouping set");
                            std::vector<Members> sets;
                            sets.reserve(g.sets.size());
                            for (const auto& listed : g.sets) {
                              QUIVEL_TRY_ASSIGN(const Members set, members_of(listed));
                              sets.push_back(set);
                            }
                            return sets;
                          },
                      },
                      item);
  }

  const TypeChecker& checker_;
  const ScopeContext& ctx_;
  std::vector<TypedExpr> keys_;
  quivel_core::FlatHashMap<std::string, std::size_t> positions_;
  // Starts with one empty set, the neutral element of the product; with no set at all every
  // product would be empty.
  std::vector<Members> current_{Members{0}};
};

}  // namespace

PlannerResult<TypedExpr> type_group_key_with_scope(const TypeChecker& checker, const ast::Expr& expr,
                                                   const ScopeContext& ctx) {
  QUIVEL_TRY_ASSIGN(TypedExpr typed, checker.infer_type_with_scope(expr, ctx));
  // Tested before the column check, so that an aggregate gets its own message.
  if (typed_expr_contains_aggregate(typed)) return invalid("GROUP BY cannot contain aggregate functions");
  if (!std::holds_alternative<typed_expr::ColumnRef>(typed.kind)) {
    return invalid("GROUP BY expressions must be column references");
  }
  return typed;
}

PlannerResult<ExpandedGroupBy> expand_group_by_items(const TypeChecker& checker, const ast::Select& select,
                                                     const ScopeContext& ctx) {
  if (!select.group_by) return ExpandedGroupBy{};
  const auto& items = *select.group_by;
  const bool plain =
      std::ranges::all_of(items, [](const ast::GroupByItem& i) { return std::holds_alternative<gb::Expr>(i); });
  if (plain) {
    // `grouping_sets` stays absent on this road, and neither the key limit nor the merging of
    // equal keys applies.
    ExpandedGroupBy out;
    out.keys.reserve(items.size());
    for (const auto& item : items) {
      QUIVEL_TRY_ASSIGN(TypedExpr key, type_group_key_with_scope(checker, std::get<gb::Expr>(item).expr, ctx));
      out.keys.push_back(std::move(key));
    }
    return out;
  }
  Expansion expansion(checker, ctx);
  for (const auto& item : items) QUIVEL_TRY(expansion.add_item(item));
  return std::move(expansion).finish();
}

}  // namespace quivel_sql::planner
