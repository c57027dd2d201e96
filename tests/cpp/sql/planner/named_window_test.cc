/*
 * Checks how references to named windows are replaced by complete window definitions. SQL text is
 * parsed, passed through resolve_named_windows, and the OVER clause of the first window call is
 * compared, as text, with the same window written out in full and parsed the same way. Refused
 * queries are checked by their whole error message. Further tests cover what happens to the rest
 * of the SELECT, the separation between an outer block and its subqueries, and direct use of
 * NamedWindowResolver.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/ast/debug.h"
#include "sql/planner/named_window.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using typing::parse_select;
namespace ek = ast::expr_kind;

// All the refusals share this prefix, so the cases list just the part that differs and the whole
// message is still compared.
const std::string kInvalid = "error[QUIVEL-T007]: invalid expression: ";

std::string window_text(const ast::WindowSpec& spec) {
  ast::DebugWriter w;
  // Has to be set before the window is written. The resolved window and the one written out come
  // from different SQL strings, so their source positions differ even when the windows are equal.
  w.without_spans();
  debug(w, spec);
  return w.take();
}

// The OVER clause of the first window call of `expr`, searched through
// operands and arguments; null when there is none.
const ast::WindowSpec* first_over(const ast::Expr& expr) {
  // The result points into the tree passed in and is valid only as long as that tree lives. A
  // call's own OVER is taken before its arguments are searched.
  if (const auto* c = std::get_if<ek::FunctionCall>(&expr.kind)) {
    if (c->over) return &*c->over;
    for (const auto& a : c->args) {
      if (const auto* found = first_over(a)) return found;
    }
    return nullptr;
  }
  if (const auto* b = std::get_if<ek::BinaryOp>(&expr.kind)) {
    // The left operand is searched first, so "first" means first in reading order.
    if (const auto* found = first_over(*b->left)) return found;
    return first_over(*b->right);
  }
  if (const auto* c = std::get_if<ek::Case>(&expr.kind)) {
    // A CASE is searched through its WHEN conditions. If they hold no window, the tests below do
    // not apply to a CASE and null is returned.
    for (const auto& branch : c->branches) {
      if (const auto* found = first_over(branch.when)) return found;
    }
  }
  if (const auto* c = std::get_if<ek::Cast>(&expr.kind)) return first_over(*c->expr);
  // Looks into the operand before IN and not into the subquery, whose windows belong to a block of
  // its own.
  if (const auto* i = std::get_if<ek::InSubquery>(&expr.kind)) return first_over(*i->expr);
  return nullptr;
}

// Returns a reference into the select, which must outlive it. An index out of range or an item
// that is not an expression throws and fails the test.
const ast::Expr& item(const ast::Select& select, std::size_t i) {
  return std::get<ast::select_item::Expr>(select.projection.at(i)).expr;
}

// The window of the first call of `sql`'s first select item after
// resolution, against that of `expected`'s written out; or the error.
struct Resolution {
  // After a refusal window is empty and error holds the message; after a success error is empty. A
  // missing OVER gives the text "no window", so it cannot be mistaken for either.
  std::string window;
  std::string error;
};

Resolution resolve_first(std::string_view sql) {
  auto resolved = named_window::resolve_named_windows(parse_select(sql));
  if (!resolved) return {"", resolved.error().message()};
  // The pointer leads into resolved, so the text has to be made before this function returns.
  const ast::WindowSpec* over = first_over(item(*resolved, 0));
  return {over ? window_text(*over) : "no window", ""};
}

// Parses the expected window with the same parser and prints it with the same writer, so the
// comparison does not depend on a hand-written debug text. The argument goes inside the
// parentheses of OVER (...).
std::string written(std::string_view over) {
  const ast::Select select = parse_select("SELECT sum(x) OVER (" + std::string(over) + ") FROM t");
  return window_text(*first_over(item(select, 0)));
}

TEST(NamedWindowTest, Resolves) {
  struct Case {
    std::string sql;
    std::string over;  // the same window written out
  };
  // A reference adds its own clauses to those of its base, and bases may be chained. In the w3
  // case PARTITION BY a, s comes from w1, ORDER BY b DESC from w2, nothing new from w3, and the
  // frame from the call. The frame may also come from the base while the call adds the ORDER BY.
  const std::vector<Case> cases = {
      {"SELECT sum(x) OVER w FROM t WINDOW w AS (PARTITION BY a ORDER BY b)", "PARTITION BY a ORDER BY b"},
      // Names match without regard to case: the front end folds unquoted
      // names, a quoted one keeps its letters.
      {"SELECT sum(x) OVER w FROM t WINDOW \"W\" AS (PARTITION BY a)", "PARTITION BY a"},
      {"SELECT sum(x) OVER \"Wide\" FROM t WINDOW wide AS (PARTITION BY a)", "PARTITION BY a"},
      {"SELECT sum(x) OVER (w ROWS UNBOUNDED PRECEDING) FROM t WINDOW w AS (PARTITION BY a ORDER BY b)",
       "PARTITION BY a ORDER BY b ROWS UNBOUNDED PRECEDING"},
      {"SELECT sum(x) OVER (w ORDER BY b) FROM t WINDOW w AS (PARTITION BY a ROWS UNBOUNDED PRECEDING)",
       "PARTITION BY a ORDER BY b ROWS UNBOUNDED PRECEDING"},
      {"SELECT sum(x) OVER w2 FROM t WINDOW w1 AS (PARTITION BY a), w2 AS (w1 ORDER BY b)",
       "PARTITION BY a ORDER BY b"},
      {"SELECT sum(x) OVER (w3 ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t "
       "WINDOW w1 AS (PARTITION BY a, s), w2 AS (w1 ORDER BY b DESC), w3 AS (w2)",
       "PARTITION BY a, s ORDER BY b DESC ROWS BETWEEN 1 PRECEDING AND CURRENT ROW"},
      // Wherever the call stands in the expression.
      {"SELECT CASE WHEN row_number() OVER w = 1 THEN 1 END FROM t WINDOW w AS (ORDER BY a)", "ORDER BY a"},
      {"SELECT upper(s) || CAST(rank() OVER w AS TEXT) FROM t WINDOW w AS (ORDER BY a)", "ORDER BY a"},
      {"SELECT row_number() OVER w IN (SELECT k FROM u) FROM t WINDOW w AS (ORDER BY a)", "ORDER BY a"},
      // A window's own expressions are resolved too.
      {"SELECT sum(x) OVER (ORDER BY sum(a) OVER w) FROM t WINDOW w AS (PARTITION BY b)",
       "ORDER BY sum(a) OVER (PARTITION BY b)"},
  };
  for (const auto& c : cases) {
    const Resolution got = resolve_first(c.sql);
    // Checked first so that an unexpected refusal shows its message, and not merely an empty
    // window.
    EXPECT_EQ(got.error, "") << c.sql;
    EXPECT_EQ(got.window, written(c.over)) << c.sql;
  }
}

TEST(NamedWindowTest, Refusals) {
  struct Case {
    std::string sql;
    std::string message;
  };
  // A cycle is reported under the first definition's name as written, so "A" gives 'A', and a
  // window based on itself counts as a cycle. Adding ORDER BY to a base that has one is refused
  // even if the base also sets the partition, and so is a second frame.
  const std::vector<Case> cases = {
      {"SELECT sum(x) OVER w FROM t", "named window 'w' is not defined"},
      {"SELECT sum(x) OVER (w ORDER BY a) FROM t WINDOW v AS (PARTITION BY a)", "named window 'w' is not defined"},
      // Checked before any window is resolved.
      {"SELECT 1 FROM t WINDOW w AS (nosuch), \"W\" AS (ORDER BY b)", "named window 'W' is defined more than once"},
      {"SELECT 1 FROM t WINDOW a AS (b), b AS (a)", "named window inheritance cycle involving 'a'"},
      {"SELECT 1 FROM t WINDOW a AS (a)", "named window inheritance cycle involving 'a'"},
      {"SELECT 1 FROM t WINDOW \"A\" AS (b), b AS (a)", "named window inheritance cycle involving 'A'"},
      // Every definition is resolved, used or not.
      {"SELECT 1 FROM t WINDOW a AS (b)", "named window 'b' is not defined"},
      {"SELECT 1 FROM t WINDOW a AS (PARTITION BY a), c AS (a PARTITION BY b)",
       "named window 'a' cannot be overridden with PARTITION BY"},
      {"SELECT sum(x) OVER (w PARTITION BY s) FROM t WINDOW w AS (PARTITION BY a ORDER BY b)",
       "named window 'w' cannot be overridden with PARTITION BY"},
      {"SELECT sum(x) OVER (w ORDER BY s) FROM t WINDOW w AS (PARTITION BY a ORDER BY b)",
       "named window 'w' already defines ORDER BY"},
      {"SELECT sum(x) OVER (w ORDER BY b ROWS CURRENT ROW) FROM t WINDOW w AS (PARTITION BY a ROWS UNBOUNDED "
       "PRECEDING)",
       "named window 'w' already defines a frame"},
      // Messages name the base as the referencing window writes it.
      {"SELECT sum(x) OVER (\"W\" PARTITION BY s) FROM t WINDOW w AS (PARTITION BY a)",
       "named window 'W' cannot be overridden with PARTITION BY"},
      // Every walked clause.
      {"SELECT a FROM t WHERE sum(x) OVER nosuch > 0", "named window 'nosuch' is not defined"},
      {"SELECT a FROM t GROUP BY rank() OVER nosuch", "named window 'nosuch' is not defined"},
      {"SELECT a FROM t GROUP BY a HAVING rank() OVER nosuch > 0", "named window 'nosuch' is not defined"},
      {"SELECT a FROM t QUALIFY rank() OVER nosuch = 1", "named window 'nosuch' is not defined"},
      {"SELECT a FROM t ORDER BY rank() OVER nosuch", "named window 'nosuch' is not defined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_first(c.sql).error, kInvalid + c.message) << c.sql;
  }
}

TEST(NamedWindowTest, ClauseEmptiedAndEverythingElseKept) {
  // Uses w in three clauses, once with a frame added, and fills many other clauses, so that a part
  // lost in rebuilding the SELECT would be noticed.
  const ast::Select select = parse_select(
      "SELECT DISTINCT a, rank() OVER w FROM t WHERE b > 0 GROUP BY a, b HAVING a > 0 WINDOW w AS (ORDER BY a) "
      "QUALIFY rank() OVER w = 1 ORDER BY rank() OVER (w ROWS UNBOUNDED PRECEDING) LIMIT 3");
  auto resolved = named_window::resolve_named_windows(select);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_TRUE(resolved->windows.empty());
  EXPECT_TRUE(resolved->distinct);
  EXPECT_EQ(resolved->limit, select.limit);
  EXPECT_EQ(resolved->selection, select.selection);
  EXPECT_EQ(resolved->group_by, select.group_by);
  EXPECT_EQ(resolved->span, select.span);
  // QUALIFY and ORDER BY are resolved like the select list. The first takes w as it is, and the
  // second adds its frame to w's ORDER BY a.
  EXPECT_EQ(window_text(*first_over(*resolved->qualify)), written("ORDER BY a"));
  EXPECT_EQ(window_text(*first_over(resolved->order_by.at(0).expr)), written("ORDER BY a ROWS UNBOUNDED PRECEDING"));
  // The input is left alone, and resolving again changes nothing.
  EXPECT_EQ(select.windows.size(), 1u);
  auto again = named_window::resolve_named_windows(*resolved);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The definitions are gone after the first pass, so a reference left behind would fail as
  // undefined here.
  EXPECT_EQ(*again, *resolved);
}

TEST(NamedWindowTest, SubqueriesResolveTheirOwn) {
  // The outer block's w is not the subquery's: its reference stays, and
  // fails when the subquery's block is resolved.
  const ast::Select select =
      parse_select("SELECT (SELECT sum(x) OVER w FROM t) FROM t WINDOW w AS (ORDER BY a)");
  auto resolved = named_window::resolve_named_windows(select);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  const auto& sub = std::get<ek::ScalarSubquery>(item(*resolved, 0).kind);
  const auto& inner = std::get<ast::Select>(sub.subquery->kind);
  // Guards the next line, which dereferences the pointer.
  ASSERT_NE(first_over(item(inner, 0)), nullptr);
  EXPECT_EQ(first_over(item(inner, 0))->base, std::optional<std::string>("w"));
  // Resolved by itself, the inner SELECT has no WINDOW clause, so w is undefined even though the
  // outer block defined it.
  auto failed = named_window::resolve_named_windows(inner);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), kInvalid + "named window 'w' is not defined");
}

TEST(NamedWindowTest, ResolverAnswersByKey) {
  const ast::Select select =
      parse_select("SELECT 1 FROM t WINDOW \"Base\" AS (PARTITION BY a), top AS (base ORDER BY b)");
  // The definitions stay alive in select for as long as the resolver is used.
  auto resolver = named_window::NamedWindowResolver::create(select.windows);
  ASSERT_TRUE(resolver.has_value()) << resolver.error().message();
  // The key, the definition's name and the reference to its base each differ in case from what
  // they refer to: "TOP" finds top, whose base finds "Base".
  auto top = resolver->resolve_definition("TOP");
  ASSERT_TRUE(top.has_value()) << top.error().message();
  EXPECT_EQ(window_text(*top), written("PARTITION BY a ORDER BY b"));
  // A second answer comes from what the first resolved.
  auto again = resolver->resolve_definition("top");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(window_text(*again), window_text(*top));
  auto missing = resolver->resolve_definition("other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), kInvalid + "named window 'other' is not defined");
}

}  // namespace
}  // namespace quivel_sql
