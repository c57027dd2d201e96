/*
 * Checks how a column reference resolves to a relation, a position and a type, or to an exact
 * error. Small builders put scope lists together by hand, so offsets, depths, hidden names and
 * merged join columns can be combined freely. The case table sets such a list on a fresh fixture,
 * types one reference and compares a compact text of the outcome. Lookup goes from the smallest
 * depth outward, and a name found in several relations of one depth is an error, not a choice. The
 * last test moves whole scopes and checks that merged positions move with them.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/planner/scoped_table.h"
#include "sql/planner/type_checker.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using catalog::ColumnMetadata;
using catalog::TableMetadata;
using typing::column_of;
using typing::Typing;
using Scopes = std::vector<ScopedTable>;

// The offset is the position of the relation's first column in the combined row, and a column's
// index is that offset plus its place in the relation: y is second in b at offset 2, so it is 3.
// Depth 0 is the query's own block, and larger depths lie further out.
ScopedTable scope(std::string name, std::vector<ColumnMetadata> columns, std::uint64_t offset,
                  std::uint64_t depth = 0) {
  ScopedTable s = ScopedTable::create(TableMetadata::create(std::move(name), std::move(columns)), offset);
  s.depth = depth;
  return s;
}

ColumnMetadata integer(std::string name) { return column_of(std::move(name), ResolvedType::Integer{}); }

// a(id INTEGER, x TEXT) at 0 and b(id BIGINT, y INTEGER) at 2, as FROM a, b
// would give; the two ids differ in type so the resolving side shows.
ScopedTable scope_a() { return scope("a", {integer("id"), column_of("x", ResolvedType::Text{})}, 0); }
ScopedTable scope_b() { return scope("b", {column_of("id", ResolvedType::BigInt{}), integer("y")}, 2); }

// a JOIN b USING (id): b's id is hidden and a's merges b's position.
Scopes merged_join() {
  Scopes s{scope_a(), scope_b()};
  // Merged positions are absolute, not relative to a: 2 is b's id.
  s[0].merged_columns["id"] = {2};
  // Without this an unqualified id would be found in both relations and be ambiguous. Hiding has
  // no effect on b.id.
  s[1].hidden_columns.insert("id");
  return s;
}

// A correlated subquery's own u(a, k) at depth 0, then the enclosing
// block's t(a, s) after u's two columns at depth 1.
Scopes correlated() {
  // The outer relation starts at 2 because the combined row holds u's two columns first.
  return {scope("u", {integer("a"), integer("k")}, 0),
          scope("t", {integer("a"), column_of("s", ResolvedType::Text{})}, 2, 1)};
}

// c0 ... c39, with "dup" at 5 and again at 30: the index path.
ScopedTable wide(std::uint64_t offset) {
  std::vector<ColumnMetadata> columns;
  for (std::size_t i = 0; i < 40; ++i) columns.push_back(integer("c" + std::to_string(i)));
  // The two dup columns differ in type, so the result tells which one was found: at offset 10 the
  // first gives index 15 and TEXT.
  columns[5] = column_of("dup", ResolvedType::Text{});
  columns[30] = integer("dup");
  return scope("w", std::move(columns), offset);
}

// A compact text of a resolved reference: table.column@index TYPE, or the
// call with its arguments; otherwise the error's display text.
std::string describe(const TypedExpr& e) {
  // Prints the absolute index, so a wrong offset shows up even when table and column are right.
  if (const auto* ref = std::get_if<typed_expr::ColumnRef>(&e.kind)) {
    return ref->table + "." + ref->column + "@" + std::to_string(ref->column_index) + " " + e.resolved_type.to_string();
  }
  if (const auto* call = std::get_if<typed_expr::FunctionCall>(&e.kind)) {
    std::string out = call->name + "(";
    // Recurses into the arguments, which spells out a merged column as coalesce over its
    // positions.
    for (std::size_t i = 0; i < call->args.size(); ++i) out += (i ? ", " : "") + describe(call->args[i]);
    return out + ") " + e.resolved_type.to_string();
  }
  return "kind " + std::to_string(e.kind.index());
}

// Success and failure end up in one string, so a single expected text serves both kinds of case.
std::string outcome(const PlannerResult<TypedExpr>& r) {
  return r ? describe(*r) : r.error().message();
}

struct Case {
  std::string_view name;
  // A function rather than a ready list, so a case can build its scopes and then hide or merge
  // names in them.
  std::function<Scopes()> scopes;
  std::string_view ref;  // typed as the first item of SELECT <ref> FROM t
  // Error columns count from SELECT, so a bare reference sits at column 8; in -(id) two characters
  // come before the name, which gives 10.
  std::string_view want;
};

const std::vector<Case>& cases() {
  // Built once on the first call. The string_view members stay valid because they point at string
  // literals.
  static const std::vector<Case> all = {
      // One depth, FROM a, b.
      {"unqualified in two relations is ambiguous, in scope order", [] { return Scopes{scope_a(), scope_b()}; },
       "id", R"(error[QUIVEL-C004]: ambiguous column 'id' found in tables: ["a", "b"] at line 1, column 8)"},
      {"scope order, not name order", [] { return Scopes{scope_b(), scope_a()}; }, "id",
       R"(error[QUIVEL-C004]: ambiguous column 'id' found in tables: ["b", "a"] at line 1, column 8)"},
      {"only the relations that have the name are listed",
       [] { return Scopes{scope_a(), scope("c", {integer("z")}, 4), scope_b()}; }, "id",
       R"(error[QUIVEL-C004]: ambiguous column 'id' found in tables: ["a", "b"] at line 1, column 8)"},
      {"unique unqualified name", [] { return Scopes{scope_a(), scope_b()}; }, "y", "b.y@3 INTEGER"},
      {"qualified picks its relation", [] { return Scopes{scope_a(), scope_b()}; }, "b.id", "b.id@2 BIGINT"},
      {"the error sits at the reference", [] { return Scopes{scope_a(), scope_b()}; }, "-(id)",
       R"(error[QUIVEL-C004]: ambiguous column 'id' found in tables: ["a", "b"] at line 1, column 10)"},

      // Hidden and merged join columns.
      {"hidden b.id leaves a's",
       [] {
         Scopes s{scope_a(), scope_b()};
         // Hiding alone, with no merged entry on a, gives a plain reference and no coalesce.
         s[1].hidden_columns.insert("id");
         return s;
       },
       "id", "a.id@0 INTEGER"},
      {"merged id is a coalesce over a's positions, typed as a's column", merged_join, "id",
       "coalesce(a.id@0 INTEGER, a.id@2 INTEGER) INTEGER"},
      {"qualified merged column is a plain reference", merged_join, "a.id", "a.id@0 INTEGER"},
      {"qualified reference ignores hidden names", merged_join, "b.id", "b.id@2 BIGINT"},
      {"qualified a.id ignores a's hidden id",
       [] {
         Scopes s{scope_a(), scope_b()};
         // The name is hidden in the relation that the reference itself names, and it still
         // resolves.
         s[0].hidden_columns.insert("id");
         return s;
       },
       "a.id", "a.id@0 INTEGER"},
      {"several merged positions, in list order",
       [] {
         Scopes s{scope_a(), scope_b(), scope("c", {integer("id")}, 4)};
         // a's own position 0 goes first, then the list as written, so the order is 0, 4, 2 and
         // the positions are not sorted.
         s[0].merged_columns["id"] = {4, 2};
         s[1].hidden_columns.insert("id");
         s[2].hidden_columns.insert("id");
         return s;
       },
       "id", "coalesce(a.id@0 INTEGER, a.id@4 INTEGER, a.id@2 INTEGER) INTEGER"},
      {"merged entries are per name",
       [] {
         Scopes s = merged_join();
         // Position 9 belongs to neither relation, which shows that merged positions are taken
         // from the list as given. The entry for id stays in place and does not affect x.
         s[0].merged_columns["x"] = {9};
         return s;
       },
       "x", "coalesce(a.x@1 TEXT, a.x@9 TEXT) TEXT"},
      {"a name hidden everywhere is not found", [] {
         Scopes s{scope_a(), scope_b()};
         // With both ids hidden, the error names the first relation, a, although a does have a
         // column of that name.
         s[0].hidden_columns.insert("id");
         s[1].hidden_columns.insert("id");
         return s;
       },
       "id", "error[QUIVEL-C003]: column 'id' not found in table 'a' at line 1, column 8"},

      // Not found.
      {"unqualified miss names the first scope", [] { return Scopes{scope_a(), scope_b()}; }, "nosuch",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 'a' at line 1, column 8"},
      {"... of the smallest depth, wherever it stands in the list",
       [] { return Scopes{scope("o", {integer("q")}, 4, 1), scope_b(), scope_a()}; }, "nosuch",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 'b' at line 1, column 8"},
      {"empty scope list, unqualified", [] { return Scopes{}; }, "x",
       "error[QUIVEL-C003]: column 'x' not found in table 'unknown' at line 1, column 8"},
      {"empty scope list, qualified", [] { return Scopes{}; }, "t.x",
       "error[QUIVEL-C001]: table 't' not found at line 1, column 8"},
      {"a column-less relation is named", [] { return Scopes{scope("__empty__", {}, 0)}; }, "x",
       "error[QUIVEL-C003]: column 'x' not found in table '__empty__' at line 1, column 8"},
      {"unknown qualifier", [] { return Scopes{scope_a()}; }, "z.x",
       "error[QUIVEL-C001]: table 'z' not found at line 1, column 8"},
      {"qualified miss does not look outward",
       [] { return Scopes{scope_a(), scope("a", {integer("nosuch")}, 2, 1)}; }, "a.nosuch",
       "error[QUIVEL-C003]: column 'nosuch' not found in table 'a' at line 1, column 8"},
      {"names compare byte for byte", [] { return Scopes{scope("m", {integer("Id")}, 0)}; }, "\"Id\"",
       "m.Id@0 INTEGER"},
      {"an unquoted name is folded before it gets here", [] { return Scopes{scope("m", {integer("Id")}, 0)}; }, "Id",
       "error[QUIVEL-C003]: column 'id' not found in table 'm' at line 1, column 8"},
      {"qualifiers compare byte for byte", [] { return Scopes{scope("M", {integer("id")}, 0)}; }, "\"m\".id",
       "error[QUIVEL-C001]: table 'm' not found at line 1, column 8"},

      // FROM t, t: two relations carry the qualifier.
      {"two scopes named t", [] { return Scopes{scope("t", {integer("x")}, 0), scope("t", {integer("x")}, 1)}; },
       "t.x", R"(error[QUIVEL-C004]: ambiguous column 'x' found in tables: ["t", "t"] at line 1, column 8)"},
      {"... even without the column",
       [] { return Scopes{scope("t", {integer("a")}, 0), scope("t", {integer("a")}, 1)}; }, "t.x",
       R"(error[QUIVEL-C004]: ambiguous column 'x' found in tables: ["t", "t"] at line 1, column 8)"},
      {"... counted per depth",
       [] { return Scopes{scope("t", {integer("a")}, 0), scope("t", {integer("x")}, 1, 1)}; }, "t.x",
       "error[QUIVEL-C003]: column 'x' not found in table 't' at line 1, column 8"},

      // Correlated.
      {"inner name wins", correlated, "a", "u.a@0 INTEGER"},
      {"outer-only name resolves past the inner width", correlated, "s", "t.s@3 TEXT"},
      {"qualified outer reference", correlated, "t.a", "t.a@2 INTEGER"},
      {"an inner ambiguity is not resolved outward",
       [] { return Scopes{scope_a(), scope_b(), scope("o", {integer("id")}, 4, 1)}; }, "id",
       R"(error[QUIVEL-C004]: ambiguous column 'id' found in tables: ["a", "b"] at line 1, column 8)"},
      {"an outer ambiguity is one",
       [] { return Scopes{scope("u", {integer("k")}, 0), scope_a().shifted(1, 1), scope_b().shifted(1, 1)}; }, "id",
       R"(error[QUIVEL-C004]: ambiguous column 'id' found in tables: ["a", "b"] at line 1, column 8)"},
      {"depths are visited in ascending order, not list order",
       [] {
         // The list runs from the outermost scope inward. u at depth 0 has no a, so p at depth 1
         // answers before o at depth 2 is looked at.
         return Scopes{scope("o", {integer("a")}, 9, 2), scope("p", {integer("a")}, 5, 1),
                       scope("u", {integer("k")}, 0)};
       },
       "a", "p.a@5 INTEGER"},
      {"a name hidden inner is looked for outward",
       [] {
         Scopes s{scope("u", {integer("a")}, 0), scope("t", {integer("a")}, 1, 1)};
         // A hidden name counts as absent at its depth, so the search goes on to depth 1 instead
         // of failing.
         s[0].hidden_columns.insert("a");
         return s;
       },
       "a", "t.a@1 INTEGER"},

      // Relations as the statement planner names them.
      {"a derived relation's duplicate names resolve to the first",
       [] { return Scopes{scope("d", {integer("v"), column_of("v", ResolvedType::Text{})}, 3)}; }, "v",
       "d.v@3 INTEGER"},
      {"... qualified too",
       [] { return Scopes{scope("d", {integer("v"), column_of("v", ResolvedType::Text{})}, 3)}; }, "d.v",
       "d.v@3 INTEGER"},
      {"an aliased relation is qualified by its alias", [] { return Scopes{scope("x", {integer("a")}, 0)}; }, "x.a",
       "x.a@0 INTEGER"},
      {"... and only by it", [] { return Scopes{scope("x", {integer("a")}, 0)}; }, "t.a",
       "error[QUIVEL-C001]: table 't' not found at line 1, column 8"},
      {"a struct column is no qualifier",
       [] {
         // The part before the dot is read as a relation name, so the column s is not tried and
         // the error is about a table.
         return Scopes{scope("r", {column_of("s", ResolvedType::Struct{{{"f", ResolvedType::Integer{}}}})}, 0)};
       },
       "s.f", "error[QUIVEL-C001]: table 's' not found at line 1, column 8"},

      // A relation wider than 32 columns resolves through its name index.
      {"wide relation, first of duplicate names", [] { return Scopes{wide(10)}; }, "dup", "w.dup@15 TEXT"},
      {"wide relation, qualified", [] { return Scopes{wide(10)}; }, "w.c39", "w.c39@49 INTEGER"},
      {"wide relation, missing", [] { return Scopes{wide(10)}; }, "c40",
       "error[QUIVEL-C003]: column 'c40' not found in table 'w' at line 1, column 8"},
      {"wide relations take part in ambiguity", [] { return Scopes{wide(0), scope("e", {integer("c7")}, 40)}; }, "c7",
       R"(error[QUIVEL-C004]: ambiguous column 'c7' found in tables: ["w", "e"] at line 1, column 8)"},
  };
  return all;
}

TEST(ColumnResolutionTest, ReferencesResolveOrFailExactly) {
  // Makes sure the wide relation really carries an index; without one the wide cases would pass
  // while testing the ordinary lookup.
  ASSERT_NE(wide(0).name_index, nullptr);
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + std::string(c.ref));
    Typing t;
    // Replaces the fixture's own scopes, so the t in the statement's FROM plays no part in the
    // lookup.
    t.scopes = c.scopes();
    const auto r = t.type(c.ref);
    EXPECT_EQ(outcome(r), c.want);
    if (r) {
      // Every node of the result spans the reference.
      EXPECT_EQ(r->span.start, (ast::Location{1, 8}));
      // A merged column turns into a call that the query does not contain, so its arguments have
      // no text of their own and take the reference's span.
      if (const auto* call = std::get_if<typed_expr::FunctionCall>(&r->kind)) {
        for (const auto& arg : call->args) EXPECT_EQ(arg.span, r->span);
        // The generated coalesce has to look like a plain call, with no DISTINCT, star, FILTER,
        // OVER or ORDER BY set.
        EXPECT_FALSE(call->distinct || call->star || call->filter || call->over || !call->order_by.empty());
      }
    }
  }
}

// The merged scope of a join, copied as an outer scope of a subquery whose
// own input is five columns wide.
TEST(ColumnResolutionTest, MergedColumnMovedOutwardCoalescesOverMovedPositions) {
  // These five columns take positions 0 to 4, so the outer scopes have to start at 5.
  Scopes scopes{scope("q", {integer("c0"), integer("c1"), integer("c2"), integer("c3"), integer("c4")}, 0)};
  // The shift adds 5 to the offset and 1 to the depth. It has to move the merged positions as
  // well: a.id goes from 0 to 5 and its merged partner from 2 to 7. If the partner stayed at 2,
  // the coalesce would read q's c2.
  for (const ScopedTable& s : merged_join()) scopes.push_back(s.shifted(5, 1));

  Typing t;
  t.scopes = scopes;
  EXPECT_EQ(outcome(t.type("id")), "coalesce(a.id@5 INTEGER, a.id@7 INTEGER) INTEGER");
  EXPECT_EQ(outcome(t.type("b.id")), "b.id@7 BIGINT");
  // y was at 3 in the join and is now at 3 + 5.
  EXPECT_EQ(outcome(t.type("y")), "b.y@8 INTEGER");
  EXPECT_EQ(outcome(t.type("c4")), "q.c4@4 INTEGER");

  // A move down, as a LATERAL item's view of earlier FROM items needs.
  Scopes later = merged_join();
  // Setting the offset directly leaves merged positions behind, so the next line corrects them by
  // hand: 2 + 3 gives 5.
  for (ScopedTable& s : later) s.column_offset += 3;
  later[0].merged_columns["id"] = {5};
  Typing lateral;
  // A negative shift undoes that move, taking a's offset from 3 to 0 and the merged position from
  // 5 to 2. The depth change of 0 keeps the scopes in the same block.
  for (const ScopedTable& s : later) lateral.scopes.push_back(s.shifted(-3, 0));
  EXPECT_EQ(outcome(lateral.type("id")), "coalesce(a.id@0 INTEGER, a.id@2 INTEGER) INTEGER");

  // The copies moved; the join's own scopes did not.
  Typing inner;
  inner.scopes = merged_join();
  EXPECT_EQ(outcome(inner.type("id")), "coalesce(a.id@0 INTEGER, a.id@2 INTEGER) INTEGER");
}

}  // namespace
}  // namespace quivel_sql
