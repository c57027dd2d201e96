/*
 * Tests how the planner turns a SELECT or RETURNING list into projected columns, how those columns
 * are named and typed for the next block, and how subqueries in expressions are planned and
 * detected. Small helpers parse SQL into select items, describe a row as columns plus scopes, and
 * flatten the results into strings that can be compared as lists. The first fixtures pass
 * hand-made scopes straight to the projection builders, so hidden columns, offsets and depths are
 * chosen by the test. Later ones register tables and plan whole blocks, checking that real
 * planning reaches the same results. The last group only parses and asks whether a subquery is
 * present.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "planning_fixture.h"
#include "sql/planner/planner.h"
#include "typing_fixture.h"

namespace quivel_sql {
namespace {

using RT = ResolvedType;
namespace te = typed_expr;

catalog::ColumnMetadata col(std::string name, RT type = RT::Integer{}) {
  return catalog::ColumnMetadata::create(name, std::move(type));
}

// The offset is the row position of the relation's first column, so column i of the scope is row
// position offset + i. Depth 0 marks the block's own relations and a higher depth an enclosing
// block. Hidden columns are given by name, and a lone star skips them only at positions this scope
// covers.
ScopedTable scope_of(std::string name, std::vector<catalog::ColumnMetadata> columns, std::uint64_t offset,
                     std::uint64_t depth = 0, std::vector<std::string> hidden = {}) {
  ScopedTable scope = ScopedTable::create(catalog::TableMetadata::create(std::move(name), std::move(columns)), offset);
  scope.depth = depth;
  for (auto& h : hidden) scope.hidden_columns.insert(std::move(h));
  return scope;
}

// "t.a#3" for a column reference, the kind's debug text for anything else.
std::string shape(const TypedExpr& expr) {
  if (const auto* ref = std::get_if<te::ColumnRef>(&expr.kind)) {
    return ref->table + "." + ref->column + "#" + std::to_string(ref->column_index);
  }
  return debug_text(expr.kind);
}

std::vector<std::string> shapes(const std::vector<ProjectedColumn>& columns) {
  std::vector<std::string> out;
  // The alias suffix appears only when an alias is set, so "b.y#3" and "b.y#3 AS y" stay distinct
  // even though both columns would be called y.
  for (const auto& c : columns) out.push_back(shape(c.expr) + (c.alias ? " AS " + *c.alias : ""));
  return out;
}

// The projected columns of a `Columns` projection; an `All` fails the test.
std::vector<ProjectedColumn> columns_of(const Projection& p) {
  const auto* columns = std::get_if<projection::Columns>(&p);
  // EXPECT is used because gtest's fatal ASSERT macros work only in functions returning void. On a
  // mismatch the empty vector lets the caller go on, so callers check the size or use at() before
  // they read an element.
  EXPECT_NE(columns, nullptr) << "expected Columns";
  return columns ? columns->columns : std::vector<ProjectedColumn>{};
}

std::vector<std::string> all_of(const Projection& p) {
  const auto* all = std::get_if<projection::All>(&p);
  EXPECT_NE(all, nullptr) << "expected All";
  return all ? all->columns : std::vector<std::string>{};
}

std::vector<std::string> names_of(const std::vector<catalog::ColumnMetadata>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

std::vector<std::string> types_of(const std::vector<catalog::ColumnMetadata>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.data_type.to_string());
  return out;
}

// The items of `SELECT ... FROM t`; the block is kept so spans can be read.
struct Items {
  ast::Select select;
  // The span points into this object's own select list, so the Items must outlive each use of it.
  // A temporary passed directly to a build call lives until the end of that full expression, which
  // is long enough.
  std::span<const ast::SelectItem> items() const { return select.projection; }
  ast::Span span(std::size_t i) const {
    // Each kind of select item carries its own span, hence the visit. The index counts items as
    // written, not expanded columns: in "b.*, o.*" item 1 is o.*, though its first column is
    // projected column 2.
    return std::visit([](const auto& item) { return item.span; }, select.projection.at(i));
  }
};
Items items_of(std::string_view sql) { return Items{typing::parse_select(sql)}; }

std::string at_text(ast::Span span) {
  return "line " + std::to_string(span.start.line) + ", column " + std::to_string(span.start.column);
}

// A block's own row over two tables joined USING (id), b's id hidden, with
// an enclosing relation o past the row: what a query block hands in.
struct JoinedScopes {
  // The two id columns have different types, INTEGER from a and BIGINT from b, so a test that
  // picks the wrong one sees it in the type as well as in the index.
  std::vector<catalog::ColumnMetadata> input{col("id"), col("x", RT::Text{}), col("id", RT::BigInt{}),
                                             col("y", RT::Double{})};
  // Offsets follow the input row: a covers positions 0 and 1, b covers 2 and 3, and o starts at 4,
  // just past the four input columns. Since o also hides an "id", the tests can show that its
  // hiding does not reach into the block's own row.
  std::vector<ScopedTable> scopes{
      scope_of("a", {col("id"), col("x", RT::Text{})}, 0),
      scope_of("b", {col("id", RT::BigInt{}), col("y", RT::Double{})}, 2, 0, {"id"}),
      scope_of("o", {col("q"), col("id")}, 4, 1, {"id"}),
  };
};

class PlanBlockProjectionWildcardTest : public ::testing::Test {
 protected:
  planning::Planning f;
  // gtest builds a new fixture object for each test, so a test may change these scopes without
  // affecting another one.
  JoinedScopes j;
  CteMap ctes;

  PlannerResult<Projection> build(const Items& items) {
    return f.planner.build_projection_with_scope(items.items(), j.input, j.scopes, ctes);
  }
};

// A star that is the whole list gives an All holding names, not column references. Of the
// positions id, x, id, y the third is b's hidden id, which leaves id, x, y.
TEST_F(PlanBlockProjectionWildcardTest, LoneStarPassesVisibleColumnsThroughByName) {
  const auto items = items_of("SELECT * FROM t");
  auto built = build(items);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(all_of(*built), (std::vector<std::string>{"id", "x", "y"}));
}

TEST_F(PlanBlockProjectionWildcardTest, VisibleColumnsHideByPositionNotByName) {
  // Position 0 is a's id, which a does not hide; position 2 is b's, which b
  // hides. Position 4 lies under no scope and is always listed; o hides
  // "id" but covers only positions past the row.
  std::vector<catalog::ColumnMetadata> input = j.input;
  // The row grows to five columns and o moves to offset 5, so that no scope covers position 4.
  // Traced: 0 is kept, 1 is kept, 2 is hidden by b, 3 is kept and 4 is kept, giving id, x, y, id.
  input.push_back(col("id"));
  j.scopes[2].column_offset = 5;
  EXPECT_EQ(planner::visible_wildcard_columns(input, j.scopes), (std::vector<std::string>{"id", "x", "y", "id"}));

  // A scope's coverage ends at its last column: b covers 0 and 1, so the
  // id at 2 is listed.
  std::vector<ScopedTable> narrow{scope_of("b", {col("k"), col("id")}, 0, 0, {"id"})};
  // Position 1 is b's hidden id and is dropped. Position 2 has the same name but lies one past b's
  // two columns, so it stays.
  const std::vector<catalog::ColumnMetadata> wide{col("k"), col("id"), col("id")};
  EXPECT_EQ(planner::visible_wildcard_columns(wide, narrow), (std::vector<std::string>{"k", "id"}));

  // With no input columns there is nothing to list, whatever the scopes say. With no scopes
  // nothing is hidden, so both id columns appear.
  EXPECT_TRUE(planner::visible_wildcard_columns({}, j.scopes).empty());
  EXPECT_EQ(planner::visible_wildcard_columns(j.input, {}), (std::vector<std::string>{"id", "x", "id", "y"}));
}

// As soon as the star has company, the list becomes explicit column references, and hiding no
// longer applies. Four columns from a and b plus the literal make five; the lone star over the
// same scopes lists three.
TEST_F(PlanBlockProjectionWildcardTest, StarAmongItemsExpandsTheBlocksOwnRelationsWithHiddenColumns) {
  const auto items = items_of("SELECT *, 1 AS one FROM t");
  auto built = build(items);
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto columns = columns_of(*built);
  // This check must be fatal, because columns[4] and the loop below index without a bounds check.
  ASSERT_EQ(columns.size(), 5u);
  // The enclosing relation o (depth 1) is not expanded; b's hidden id is.
  EXPECT_EQ(shapes(columns).at(0), "a.id#0");
  EXPECT_EQ(shapes(columns).at(1), "a.x#1");
  EXPECT_EQ(shapes(columns).at(2), "b.id#2");
  EXPECT_EQ(shapes(columns).at(3), "b.y#3");
  EXPECT_TRUE(columns[4].alias == std::optional<std::string>("one"));
  const std::vector<std::string> types{"INTEGER", "TEXT", "BIGINT", "DOUBLE"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(columns[i].expr.resolved_type.to_string(), types[i]) << i;
    // Each expanded column takes the span of the star that produced it, so an error about the
    // column can point at the place in the query where the star stands.
    EXPECT_EQ(columns[i].expr.span, items.span(0)) << i;
    EXPECT_FALSE(columns[i].alias.has_value()) << i;
  }
}

// Expansions are neither merged nor stripped of duplicates: the second star repeats the same four
// references with the same input indexes.
TEST_F(PlanBlockProjectionWildcardTest, TwoStarsAreTwoExpansions) {
  auto built = build(items_of("SELECT *, * FROM t"));
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(shapes(columns_of(*built)), (std::vector<std::string>{"a.id#0", "a.x#1", "b.id#2", "b.y#3", "a.id#0",
                                                                  "a.x#1", "b.id#2", "b.y#3"}));
}

// Naming a relation reaches any scope, whatever its depth, and ignores hiding. The indexes are
// offset plus position, so o.* gives 4 + 0 for q and 4 + 1 for id, both beyond the block's own
// four columns.
TEST_F(PlanBlockProjectionWildcardTest, QualifiedStarExpandsOneRelationAtAnyDepth) {
  const auto items = items_of("SELECT b.*, o.* FROM t");
  auto built = build(items);
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto columns = columns_of(*built);
  // b.* keeps its hidden id; o.* names the enclosing row past the block's.
  EXPECT_EQ(shapes(columns), (std::vector<std::string>{"b.id#2", "b.y#3", "o.q#4", "o.id#5"}));
  EXPECT_EQ(columns.at(0).expr.span, items.span(0));
  EXPECT_EQ(columns.at(2).expr.span, items.span(1));
  EXPECT_EQ(columns.at(1).expr.resolved_type.to_string(), "DOUBLE");
}

TEST_F(PlanBlockProjectionWildcardTest, QualifiedStarOfNoRelationFails) {
  // In the second list zz.* comes before the unknown column nope, and the wildcard error is the
  // one reported. In the third the quoted name keeps its capital A and does not match relation a,
  // so relation names are compared with case.
  for (const std::string_view sql : {"SELECT zz.* FROM t", "SELECT 1, zz.*, nope FROM t", "SELECT \"A\".* FROM t"}) {
    auto built = build(items_of(sql));
    ASSERT_FALSE(built.has_value()) << sql;
    const std::string table = sql.find("\"A\"") != std::string_view::npos ? "A" : "zz";
    EXPECT_EQ(built.error().message(),
              "error[QUIVEL-T007]: invalid expression: table '" + table + "' is not available for wildcard projection")
        << sql;
  }
}

TEST_F(PlanBlockProjectionWildcardTest, QualifiedStarOfRepeatedNameIsAmbiguous) {
  // A subquery over t AS x inside a block that has an x of its own.
  j.scopes = {scope_of("x", {col("a")}, 0), scope_of("y", {col("b")}, 1), scope_of("x", {col("c")}, 2, 1)};
  const auto items = items_of("SELECT 1, x.* FROM t");
  auto built = f.planner.build_projection_with_scope(items.items(), j.input, j.scopes, ctes);
  ASSERT_FALSE(built.has_value());
  const auto* e = built.error().get_if<PlannerError::AmbiguousColumn>();
  ASSERT_NE(e, nullptr) << built.error();
  EXPECT_EQ(e->column_name, "x");
  EXPECT_EQ(e->tables, (std::vector<std::string>{"x", "x"}));
  // The x.* is item 1, so the reported position must be the start of that item and not of the
  // list.
  EXPECT_EQ(built.error().message(),
            "error[QUIVEL-C004]: ambiguous column 'x' found in tables: [\"x\", \"x\"] at " + at_text(items.span(1)));
}

TEST_F(PlanBlockProjectionWildcardTest, ExpressionItemsSeeEveryScopeAndKeepTheirAliases) {
  // The name q exists only in the enclosing relation o, so it resolves to 4 + 0. The name y is b's
  // second column, so it resolves to 2 + 1 = 3. An alias equal to the column's own name is still
  // recorded.
  const auto items = items_of("SELECT q + 1 AS r, x, y AS y FROM t");
  auto built = build(items);
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto columns = columns_of(*built);
  ASSERT_EQ(columns.size(), 3u);
  const auto* sum = std::get_if<te::BinaryOp>(&columns[0].expr.kind);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(shape(*sum->left), "o.q#4");
  EXPECT_EQ(columns[0].alias, std::optional<std::string>("r"));
  EXPECT_EQ(shapes(columns).at(1), "a.x#1");
  EXPECT_EQ(shapes(columns).at(2), "b.y#3 AS y");

  // A typing error comes back as the type checker made it.
  auto failed = build(items_of("SELECT x, nope FROM t"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().get_if<PlannerError::ColumnNotFound>(), nullptr) << failed.error();
}

// DISTINCT needs expressions to compare, so the lone star cannot stay a list of names here. Each
// visible column becomes a reference under the fixed table name "__literal__". The index is the
// position in the input row, not in the output: with b's id at 2 left out, y is still #3.
TEST_F(PlanBlockProjectionWildcardTest, DistinctLoneStarBecomesReferencesToVisibleInputPositions) {
  const auto items = items_of("SELECT DISTINCT * FROM t");
  auto built = f.planner.build_projected_columns_for_distinct_with_scope(items.items(), j.input, j.scopes, ctes);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(shapes(*built), (std::vector<std::string>{"__literal__.id#0", "__literal__.x#1", "__literal__.y#3"}));
  const std::vector<std::string> types{"INTEGER", "TEXT", "DOUBLE"};
  for (std::size_t i = 0; i < built->size(); ++i) {
    EXPECT_EQ((*built)[i].expr.resolved_type.to_string(), types[i]) << i;
    // Unlike a star among other items, these references carry a default span and not the star's.
    EXPECT_EQ((*built)[i].expr.span, ast::Span{}) << i;
    EXPECT_FALSE((*built)[i].alias.has_value()) << i;
  }
}

// Any list other than a lone star gives the same columns as the ordinary projection, including
// real table names and b's hidden id, and fails with the same kind of error.
TEST_F(PlanBlockProjectionWildcardTest, DistinctOtherListsAreTheProjectionsColumns) {
  const auto items = items_of("SELECT DISTINCT b.*, x AS n FROM t");
  auto built = f.planner.build_projected_columns_for_distinct_with_scope(items.items(), j.input, j.scopes, ctes);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(shapes(*built), (std::vector<std::string>{"b.id#2", "b.y#3", "a.x#1 AS n"}));

  auto failed =
      f.planner.build_projected_columns_for_distinct_with_scope(items_of("SELECT DISTINCT zz.* FROM t").items(),
                                                                j.input, j.scopes, ctes);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().get_if<PlannerError::InvalidExpression>(), nullptr);
}

// ---- output columns ----

TEST(PlanBlockProjectionSchemaTest, ColumnsAreNamedByAliasColumnCoalesceOrPosition) {
  planning::Planning f;
  const std::vector<catalog::ColumnMetadata> input{col("id"), col("x", RT::Text{}), col("id"), col("z")};
  const std::vector<ScopedTable> scopes{scope_of("l", {col("id"), col("x", RT::Text{})}, 0),
                                        scope_of("r", {col("id"), col("z")}, 2)};
  const auto items = items_of(
      "SELECT x AS total, l.x, coalesce(l.id, r.id), coalesce(l.id, r.z), coalesce(l.id, 1), 2, x, x, "
      "l.id + 1 FROM t");
  auto built = f.planner.build_projection_with_scope(items.items(), input, scopes, CteMap{});
  ASSERT_TRUE(built.has_value()) << built.error();
  // The three coalesce calls differ on purpose: l.id with r.id share a name and give "id", l.id
  // with r.z do not and give col_3, and a literal argument gives col_4. The two plain x items both
  // keep their name, since output names need not be unique.
  const auto schema = planner::projection_schema(*built, input);
  EXPECT_EQ(names_of(schema),
            (std::vector<std::string>{"total", "x", "id", "col_3", "col_4", "col_5", "x", "x", "col_8"}));
  EXPECT_EQ(types_of(schema), (std::vector<std::string>{"TEXT", "TEXT", "INTEGER", "INTEGER", "INTEGER", "INTEGER",
                                                        "TEXT", "TEXT", "INTEGER"}));
  for (const auto& c : schema) {
    // Constraints and defaults belong to stored columns, so an output column reports none, even
    // when it is a bare reference.
    EXPECT_FALSE(c.not_null || c.primary_key || c.unique || c.default_value.has_value()) << c.name;
  }
}

// Builds the expressions by hand to reach shapes that are awkward to write in SQL, such as an
// empty argument list or an upper-case function name. Three arguments from different tables still
// give "k", as only the column names must agree.
TEST(PlanBlockProjectionSchemaTest, CoalesceNamingIsExactAndIgnoresQualifiers) {
  auto ref = [](std::string table, std::string column, std::uint64_t index) {
    return TypedExpr{te::ColumnRef{std::move(table), std::move(column), index}, RT::Integer{}, ast::Span{}};
  };
  auto call = [](std::string name, std::vector<TypedExpr> args) {
    te::FunctionCall c;
    c.name = std::move(name);
    c.args = std::move(args);
    return TypedExpr{std::move(c), RT::Integer{}, ast::Span{}};
  };
  projection::Columns p;
  p.columns.push_back({call("coalesce", {ref("l", "k", 0), ref("m", "k", 5), ref("", "k", 9)}), {}});
  // The function name is matched exactly, so the upper-case spelling falls back to its position,
  // col_1. The call without arguments below has no name to share and becomes col_2.
  p.columns.push_back({call("COALESCE", {ref("l", "k", 0), ref("r", "k", 1)}), {}});
  p.columns.push_back({call("coalesce", {}), {}});
  p.columns.push_back({call("coalesce", {ref("l", "k", 0)}), {}});
  p.columns.push_back({call("ifnull", {ref("l", "k", 0), ref("r", "k", 1)}), {}});
  // This alias is present but empty, which differs from the {} used above for no alias. It wins
  // over the column name k, so the output name is the empty string.
  p.columns.push_back({ref("l", "k", 0), std::string()});
  p.columns.push_back({call("coalesce", {ref("l", "k", 0)}), std::string("named")});
  EXPECT_EQ(names_of(planner::projection_schema(p, {})),
            (std::vector<std::string>{"k", "col_1", "col_2", "k", "col_4", "", "named"}));
}

// An All stores names only, so types come from the input. Equal lengths are matched by position;
// otherwise each name is looked up, and a name without a match gets type NULL. For example "x"
// alone against columns a and b is NULL, while "p", "q" against the same two takes INTEGER and
// TEXT.
TEST(PlanBlockProjectionSchemaTest, AllIsTypedByPositionByNameOrNull) {
  const std::vector<catalog::ColumnMetadata> input{col("a"), col("b", RT::Text{})};
  struct Case {
    std::vector<std::string> names;
    std::vector<catalog::ColumnMetadata> input;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases{
      {{"b"}, input, {"TEXT"}},
      {{"x"}, input, {"NULL"}},
      {{"b", "a", "b"}, input, {"TEXT", "INTEGER", "TEXT"}},
      // Same length: by position, so repeated names keep their own types
      // and the listed names are not looked at.
      {{"a", "a"}, {col("a"), col("a", RT::Text{})}, {"INTEGER", "TEXT"}},
      {{"p", "q"}, input, {"INTEGER", "TEXT"}},
      // By name, the first match wins.
      {{"a"}, {col("a", RT::Double{}), col("a", RT::Text{})}, {"DOUBLE"}},
      {{"a", "b"}, {}, {"NULL", "NULL"}},
      {{}, input, {}},
  };
  for (const auto& c : cases) {
    const auto schema = planner::projection_schema(projection::All{c.names}, c.input);
    EXPECT_EQ(names_of(schema), c.names);
    // The first name labels a failure; the guard is needed because front() on the empty list of
    // the last case would be undefined.
    EXPECT_EQ(types_of(schema), c.types) << (c.names.empty() ? "" : c.names.front());
  }
}

// ---- RETURNING ----

class PlanBlockProjectionReturningTest : public ::testing::Test {
 protected:
  planning::Planning f;
  catalog::TableMetadata target = catalog::TableMetadata::create("t", {col("a"), col("b", RT::Text{})});

  // The list is wrapped in a SELECT only to get it parsed. The planner receives the items and the
  // target table, so the FROM clause here plays no part in the result.
  PlannerResult<Projection> returning(std::string_view items) {
    const auto parsed = items_of("SELECT " + std::string(items) + " FROM t");
    return f.planner.build_projection(target, parsed.items());
  }
};

TEST_F(PlanBlockProjectionReturningTest, LoneStarIsEveryColumnInTableOrder) {
  auto built = returning("*");
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(all_of(*built), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PlanBlockProjectionReturningTest, WildcardsAmongItemsAndExpressions) {
  // Four items become six columns: two from t.*, then bb, the sum, and two from the star. That is
  // why columns[5] carries the span of item 3.
  const auto items = items_of("SELECT t.*, b AS bb, a + 1, * FROM t");
  auto built = f.planner.build_projection(target, items.items());
  ASSERT_TRUE(built.has_value()) << built.error();
  const auto columns = columns_of(*built);
  ASSERT_EQ(columns.size(), 6u);
  EXPECT_EQ(shapes(columns).at(0), "t.a#0");
  EXPECT_EQ(shapes(columns).at(1), "t.b#1");
  EXPECT_EQ(shapes(columns).at(2), "t.b#1 AS bb");
  EXPECT_NE(std::get_if<te::BinaryOp>(&columns[3].expr.kind), nullptr);
  EXPECT_EQ(shapes(columns).at(4), "t.a#0");
  EXPECT_EQ(shapes(columns).at(5), "t.b#1");
  EXPECT_EQ(columns[0].expr.span, items.span(0));
  EXPECT_EQ(columns[5].expr.span, items.span(3));
  EXPECT_EQ(columns[1].expr.resolved_type.to_string(), "TEXT");
  // The sum is item 2 but projected column 3, and it is named col_3: positions are counted after
  // the wildcards are expanded.
  EXPECT_EQ(names_of(planner::projection_schema(*built, target.columns)),
            (std::vector<std::string>{"a", "b", "bb", "col_3", "a", "b"}));
}

TEST_F(PlanBlockProjectionReturningTest, QualifiedStarMustNameTheTarget) {
  // RETURNING knows one relation, the target t. Any other name fails, and so does the quoted "T",
  // since case counts here too.
  for (const std::string_view items : {"u.*", "a, u.*", "\"T\".*"}) {
    auto built = returning(items);
    ASSERT_FALSE(built.has_value()) << items;
    const std::string table = items.find("\"T\"") != std::string_view::npos ? "T" : "u";
    EXPECT_EQ(built.error().message(),
              "error[QUIVEL-T007]: invalid expression: table '" + table + "' is not available for wildcard projection");
  }
  auto unknown = returning("c");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().get_if<PlannerError::ColumnNotFound>(), nullptr) << unknown.error();
}

TEST_F(PlanBlockProjectionReturningTest, SubqueriesArePlannedWithoutTheTargetRow) {
  auto scalar = returning("(SELECT 1)");
  ASSERT_TRUE(scalar.has_value()) << scalar.error();
  const auto columns = columns_of(*scalar);
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_NE(std::get_if<te::ScalarSubquery>(&columns[0].expr.kind), nullptr);
  EXPECT_EQ(columns[0].expr.resolved_type.to_string(), "INTEGER");

  // The target's columns are not outer columns of a RETURNING subquery.
  auto correlated = returning("(SELECT a)");
  ASSERT_FALSE(correlated.has_value());
  EXPECT_NE(correlated.error().get_if<PlannerError::ColumnNotFound>(), nullptr) << correlated.error();

  // The subquery's output columns reach the one-column check.
  auto wide = returning("(SELECT 1, 2)");
  ASSERT_FALSE(wide.has_value());
  const auto* mismatch = wide.error().get_if<PlannerError::TypeMismatch>();
  ASSERT_NE(mismatch, nullptr) << wide.error();
  EXPECT_EQ(mismatch->found, "2 columns");
}

// ---- the subquery callback ----

class PlanBlockProjectionSubqueryTest : public ::testing::Test {
 protected:
  planning::Planning f;
  // One relation at offset 0, acting as the outer row for the subqueries below: a is at position 0
  // and b at 1.
  std::vector<ScopedTable> scopes{scope_of("t", {col("a"), col("b", RT::Text{})}, 0)};

  static ast::Expr expr_of(std::string_view sql) {
    auto items = typing::select_items(sql);
    if (items.empty()) {
      ADD_FAILURE() << "no item: " << sql;
      return ast::Expr{};
    }
    return std::move(items.front());
  }
};

TEST_F(PlanBlockProjectionSubqueryTest, NonQueryStatementIsRefusedAtItsStart) {
  ast::Expr expr = expr_of("SELECT (SELECT 1) FROM t");
  auto* sub = std::get_if<ast::expr_kind::ScalarSubquery>(&expr.kind);
  ASSERT_NE(sub, nullptr);
  sub->subquery->kind = ast::statement_kind::Commit{};
  sub->subquery->span = ast::Span{{3, 5}, {3, 11}};
  auto typed = f.planner.infer_expr_with_scope(expr, scopes, CteMap{});
  ASSERT_FALSE(typed.has_value());
  const auto* e = typed.error().get_if<PlannerError::UnsupportedFeature>();
  ASSERT_NE(e, nullptr) << typed.error();
  EXPECT_EQ(e->feature, "non-query subquery");
  EXPECT_EQ(e->expected_in, "a future version");
  // The position is kept in the error's field, while the message text below does not include it,
  // so both are checked.
  EXPECT_EQ(e->pos, (SourcePosition{3, 5}));
  EXPECT_EQ(typed.error().message(),
            "error[QUIVEL-F001]: feature 'non-query subquery' is not supported in this version. Expected in a future "
            "version");
}

TEST_F(PlanBlockProjectionSubqueryTest, SelectSubqueryCorrelatesThroughTheScopes) {
  // The subquery has no row of its own, so t.b sits at position 1 of the
  // outer row it reads after it.
  auto typed = f.planner.infer_expr_with_scope(expr_of("SELECT (SELECT t.b) FROM t"), scopes, CteMap{});
  ASSERT_TRUE(typed.has_value()) << typed.error();
  const auto* sub = std::get_if<te::ScalarSubquery>(&typed->kind);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(typed->resolved_type.to_string(), "TEXT");
  EXPECT_NE(sub->plan->debug_text().find("ColumnRef { table: \"t\", column: \"b\", column_index: 1 }"),
            std::string::npos)
      << sub->plan->debug_text();

  // EXISTS needs no single column; the planned output still decides a
  // scalar's width.
  EXPECT_TRUE(f.planner.infer_expr_with_scope(expr_of("SELECT EXISTS (SELECT 1, t.a) FROM t"), scopes, CteMap{}));
  auto wide = f.planner.infer_expr_with_scope(expr_of("SELECT (SELECT 1, t.a) FROM t"), scopes, CteMap{});
  ASSERT_FALSE(wide.has_value());
  EXPECT_NE(wide.error().get_if<PlannerError::TypeMismatch>(), nullptr) << wide.error();
}

TEST_F(PlanBlockProjectionSubqueryTest, ValuesSubqueryIsPlannedAsAValuesRelation) {
  ast::Expr expr = expr_of("SELECT (VALUES (1)) FROM t");
  const auto* sub = std::get_if<ast::expr_kind::ScalarSubquery>(&expr.kind);
  ASSERT_NE(sub, nullptr);
  const auto* values = std::get_if<ast::Values>(&sub->subquery->kind);
  ASSERT_NE(values, nullptr);
  // Plans the same VALUES directly with the same scopes to get the expected outcome, so the test
  // does not fix the plan's text. What it demands is agreement: the same error message if direct
  // planning fails, the same plan text if it succeeds.
  auto direct = f.planner.plan_values_relation(*values, scopes, CteMap{});
  auto typed = f.planner.infer_expr_with_scope(expr, scopes, CteMap{});
  if (!direct) {
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().message(), direct.error().message());
    return;
  }
  ASSERT_TRUE(typed.has_value()) << typed.error();
  const auto* planned = std::get_if<te::ScalarSubquery>(&typed->kind);
  ASSERT_NE(planned, nullptr);
  EXPECT_EQ(planned->plan->debug_text(), direct->plan.debug_text());
}

// ---- whole blocks ----

class PlanBlockProjectionSqlTest : public ::testing::Test {
 protected:
  planning::Planning f;

  // Runs before each test on a new planner fixture. Here both id columns are INTEGER, unlike the
  // hand-made scopes above.
  void SetUp() override {
    f.table("a", {{"id", RT::Integer{}}, {"x", RT::Text{}}});
    f.table("b", {{"id", RT::Integer{}}, {"y", RT::Double{}}});
    f.table("t", {{"p", RT::Integer{}}, {"q", RT::Text{}}});
    f.table("u", {{"r", RT::Integer{}}});
  }

  PlannerResult<PlannedRelation> relation(std::string_view sql) {
    return f.planner.plan_select_relation(typing::parse_select(sql), {}, CteMap{});
  }
  std::vector<std::string> output_names(std::string_view sql) {
    auto planned = relation(sql);
    EXPECT_TRUE(planned.has_value()) << sql << ": " << (planned ? "" : planned.error().message());
    // The placeholder name makes the caller's comparison fail as well, and avoids reading the
    // output of a plan that does not exist.
    return planned ? names_of(planned->output_columns) : std::vector<std::string>{"<error>"};
  }
};

TEST_F(PlanBlockProjectionSqlTest, OutputNamesOfASelectWithoutFrom) {
  EXPECT_EQ(output_names("SELECT 1, 2"), (std::vector<std::string>{"col_0", "col_1"}));
  EXPECT_EQ(output_names("SELECT 1 AS one, 'x' AS one"), (std::vector<std::string>{"one", "one"}));
}

// a JOIN b USING (id) as join planning shapes it: b's id hidden, a's id
// coalesced with it.
TEST_F(PlanBlockProjectionSqlTest, WildcardsOverAUsingJoinShape) {
  const ast::Select from_a = typing::parse_select("SELECT * FROM a");
  const ast::Select from_b = typing::parse_select("SELECT * FROM b");
  // Each query must supply a FROM item before from[0] is read.
  ASSERT_EQ(from_a.from.size() + from_b.from.size(), 2u);
  auto left = f.planner.plan_from_item(from_a.from[0], 0, {}, {}, CteMap{});
  // The second argument is the row offset: a has two columns, so b starts at position 2. This must
  // agree with the order in which the two sides are combined below.
  auto right = f.planner.plan_from_item(from_b.from[0], 2, {}, {}, CteMap{});
  ASSERT_TRUE(left.has_value() && right.has_value());
  // Both plans are moved into the join, so left and right must not be read afterwards. No ON
  // condition is given; the USING column alone causes b's id to be hidden.
  const PlannedRelation joined = planner::combine_join_relation(
      std::move(*left), std::move(*right), logical_plan::JoinType::Inner, std::nullopt, std::vector<std::string>{"id"});

  struct Case {
    std::string_view sql;
    std::vector<std::string> names;
    std::vector<std::string> shapes;  // empty: not compared
  };
  const std::vector<Case> cases{
      {"SELECT * FROM j", {"id", "x", "y"}, {}},
      {"SELECT *, 1 FROM j", {"id", "x", "id", "y", "col_4"}, {"a.id#0", "a.x#1", "b.id#2", "b.y#3"}},
      {"SELECT b.* FROM j", {"id", "y"}, {"b.id#2", "b.y#3"}},
      {"SELECT id, a.id AS left_id, b.id FROM j", {"id", "left_id", "id"}, {}},
  };
  for (const auto& c : cases) {
    const auto items = items_of(c.sql);
    auto built = f.planner.build_projection_with_scope(items.items(), joined.output_columns, joined.scopes, CteMap{});
    ASSERT_TRUE(built.has_value()) << c.sql << ": " << built.error();
    EXPECT_EQ(names_of(planner::projection_schema(*built, joined.output_columns)), c.names) << c.sql;
    // The lone star has no shapes to compare, as it yields an All, and columns_of would fail the
    // test on it.
    if (c.shapes.empty()) continue;
    auto listed = shapes(columns_of(*built));
    // Keeps only the expanded part, for example four of the five columns of "*, 1", since the
    // literal has debug text and no reference shape. If the list were too short, resize would add
    // empty strings and the comparison would still fail.
    listed.resize(c.shapes.size());
    EXPECT_EQ(listed, c.shapes) << c.sql;
  }

  // DISTINCT *: each listed column addressed at its own input position.
  const auto items = items_of("SELECT DISTINCT * FROM j");
  auto distinct = f.planner.build_projected_columns_for_distinct_with_scope(items.items(), joined.output_columns,
                                                                            joined.scopes, CteMap{});
  ASSERT_TRUE(distinct.has_value()) << distinct.error();
  EXPECT_EQ(shapes(*distinct), (std::vector<std::string>{"__literal__.id#0", "__literal__.x#1", "__literal__.y#3"}));
  EXPECT_EQ((*distinct)[2].expr.resolved_type.to_string(), "DOUBLE");
}

TEST_F(PlanBlockProjectionSqlTest, WildcardsOverAUsingJoin) {
  // Planning a USING join must succeed; a refusal is a fault, not a reason to skip.
  auto probe = relation("SELECT * FROM a JOIN b USING (id)");
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_EQ(output_names("SELECT * FROM a JOIN b USING (id)"), (std::vector<std::string>{"id", "x", "y"}));
  EXPECT_EQ(output_names("SELECT *, 1 FROM a JOIN b USING (id)"),
            (std::vector<std::string>{"id", "x", "id", "y", "col_4"}));
  EXPECT_EQ(output_names("SELECT b.* FROM a JOIN b USING (id)"), (std::vector<std::string>{"id", "y"}));
  // The merged column is a coalesce over both sides and keeps the name.
  EXPECT_EQ(output_names("SELECT id, a.id AS left_id FROM a JOIN b USING (id)"),
            (std::vector<std::string>{"id", "left_id"}));
}

TEST_F(PlanBlockProjectionSqlTest, StarInsideALateralSubqueryListsItsOwnRelationsOnly) {
  // The inner star gives only u's r, then one. The outer star then lists t's p and q followed by
  // the two columns of s. In the second query t.* inside s repeats p and q, so they appear twice.
  EXPECT_EQ(output_names("SELECT * FROM t, LATERAL (SELECT *, 1 AS one FROM u) s"),
            (std::vector<std::string>{"p", "q", "r", "one"}));
  // t.* may still name the enclosing table.
  EXPECT_EQ(output_names("SELECT * FROM t, LATERAL (SELECT t.*, u.* FROM u) s"),
            (std::vector<std::string>{"p", "q", "p", "q", "r"}));
}

TEST_F(PlanBlockProjectionSqlTest, WildcardErrors) {
  // x is a column of a, not a relation, so x.* finds nothing to expand.
  auto missing = relation("SELECT x.* FROM a");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "error[QUIVEL-T007]: invalid expression: table 'x' is not available for wildcard projection");

  // Both blocks call their table x, so the qualified star matches the inner and the outer one.
  // EXISTS does not use the columns, yet its select list is still planned and the error comes out.
  auto ambiguous = relation("SELECT EXISTS (SELECT x.* FROM t AS x) FROM u AS x");
  ASSERT_FALSE(ambiguous.has_value());
  const auto* e = ambiguous.error().get_if<PlannerError::AmbiguousColumn>();
  ASSERT_NE(e, nullptr) << ambiguous.error();
  EXPECT_EQ(e->tables, (std::vector<std::string>{"x", "x"}));
}

TEST_F(PlanBlockProjectionSqlTest, CorrelatedScalarSubqueryInTheSelectList) {
  auto planned = relation("SELECT (SELECT r FROM u WHERE u.r = t.p) AS first_r FROM t");
  ASSERT_TRUE(planned.has_value()) << planned.error();
  EXPECT_EQ(names_of(planned->output_columns), (std::vector<std::string>{"first_r"}));
  EXPECT_EQ(types_of(planned->output_columns), (std::vector<std::string>{"INTEGER"}));
  // Inside the subquery t.p follows u's one column.
  EXPECT_NE(planned->plan.debug_text().find("ColumnRef { table: \"t\", column: \"p\", column_index: 1 }"),
            std::string::npos);
}


// ---- subquery detection ----

std::optional<ast::StatementKind> statement_of(std::string_view sql) {
  auto parsed = Parser::parse_sql(sql);
  // The parser returns a list of statements, and exactly one is wanted. The failure is recorded
  // here, and callers must check the optional before using it.
  if (!parsed || parsed->size() != 1) {
    ADD_FAILURE() << "does not parse as one statement: " << sql;
    return std::nullopt;
  }
  return std::move(parsed->front().kind);
}

bool select_has_subquery(std::string_view sql) {
  auto kind = statement_of(sql);
  const auto* select = kind ? std::get_if<ast::Select>(&*kind) : nullptr;
  if (select == nullptr) {
    // Recording a failure matters for the negative tests: returning false alone would satisfy
    // their EXPECT_FALSE, and a query that does not parse would pass unnoticed.
    ADD_FAILURE() << "not a SELECT: " << sql;
    return false;
  }
  return planner::select_contains_subquery(*select);
}

bool values_has_subquery(std::string_view sql) {
  auto kind = statement_of(sql);
  const auto* values = kind ? std::get_if<ast::Values>(&*kind) : nullptr;
  if (values == nullptr) {
    ADD_FAILURE() << "not a VALUES: " << sql;
    return false;
  }
  return planner::values_contains_subquery(*values);
}

// Each query places its subquery in a different part of a SELECT, so a part that stops being
// searched shows up as one named failure. Table functions count as well: generate_series(1, 3)
// gives true although it contains no nested query. Set operations and WITH are followed into each
// branch and body, such as the third SELECT of the UNION ALL and EXCEPT chain.
TEST(PlanBlockSubqueryTest, SelectClausesThatCount) {
  for (const std::string_view sql : {
           "SELECT a + (SELECT 1) FROM t",
           "SELECT 1 FROM t WHERE x IN (SELECT y FROM u)",
           "SELECT EXISTS (SELECT 1)",
           "SELECT 1 FROM t WHERE x > ANY (SELECT y FROM u)",
           "SELECT count(*) FILTER (WHERE x IN (SELECT y FROM u)) FROM t",
           "SELECT sum(x) OVER (PARTITION BY (SELECT 1)) FROM t",
           "SELECT sum(x) OVER (ORDER BY (SELECT 1) ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
           "SELECT string_agg(s, ',' ORDER BY (SELECT 1)) FROM t",
           "SELECT CASE WHEN (SELECT true) THEN 1 END",
           "SELECT CASE a WHEN 1 THEN 2 ELSE (SELECT 3) END FROM t",
           "SELECT CAST((SELECT 1) AS BIGINT)",
           "SELECT a FROM t WHERE a BETWEEN 1 AND (SELECT 2)",
           "SELECT s LIKE 'a' ESCAPE (SELECT 'x') FROM t",
           "SELECT a IN (1, (SELECT 2)) FROM t",
           "SELECT (SELECT 1) IS NULL",
           "SELECT a, *, t.*, NOT EXISTS (SELECT 1) FROM t",
           "SELECT * FROM (SELECT 1) AS d",
           "SELECT * FROM generate_series(1, 3)",
           "SELECT * FROM t JOIN u ON t.a IN (SELECT 1)",
           "SELECT * FROM t JOIN (SELECT 1) AS d ON true",
           "SELECT * FROM t, generate_series(1, 2) AS g",
           "SELECT a FROM t GROUP BY a, (SELECT 1)",
           "SELECT a FROM t GROUP BY ROLLUP (a, (SELECT 1))",
           "SELECT a FROM t GROUP BY CUBE ((SELECT 1))",
           "SELECT a FROM t GROUP BY GROUPING SETS ((a), ((SELECT 1)))",
           "SELECT a FROM t GROUP BY a HAVING count(*) > (SELECT 1)",
           "SELECT 1 UNION SELECT (SELECT 2)",
           "SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3 FROM (SELECT 4) AS d",
           "SELECT 1 UNION VALUES ((SELECT 2))",
           "SELECT a FROM t ORDER BY (SELECT 1)",
           "SELECT a FROM t LIMIT (SELECT 1)",
           "SELECT a FROM t LIMIT 1 OFFSET (SELECT 1)",
           "WITH c AS (SELECT (SELECT 1)) SELECT 1",
           "WITH c AS (SELECT 1), d AS (SELECT * FROM (SELECT 2) AS x) SELECT 1",
           "WITH c AS (VALUES ((SELECT 1))) SELECT 1",
       }) {
    EXPECT_TRUE(select_has_subquery(sql)) << sql;
  }
}

// An IN with a plain list is not a subquery, and neither is a WITH entry in itself: "WITH c AS
// (SELECT 1)" counts only if its body contains one.
TEST(PlanBlockSubqueryTest, SelectsWithoutOne) {
  for (const std::string_view sql : {
           "SELECT x IN (1, 2) FROM t",
           "SELECT *, t.* FROM t",
           "SELECT count(*) FILTER (WHERE a > 1), sum(a) OVER (PARTITION BY b ORDER BY a) FROM t",
           "SELECT * FROM t JOIN u ON t.a = u.a",
           "SELECT * FROM t JOIN u USING (a) LEFT JOIN v ON u.b = v.b",
           "SELECT a FROM t WHERE a > 1 GROUP BY ROLLUP (a) HAVING count(*) > 1 ORDER BY a LIMIT 1 OFFSET 2",
           "SELECT 1 UNION SELECT 2",
           "WITH c AS (SELECT 1) SELECT * FROM c",
           // Clauses the test does not look at.
           "SELECT DISTINCT ON ((SELECT 1)) a FROM t",
           "SELECT a FROM t QUALIFY (SELECT true)",
           "SELECT sum(a) OVER w FROM t WINDOW w AS (PARTITION BY (SELECT 1))",
       }) {
    EXPECT_FALSE(select_has_subquery(sql)) << sql;
  }
}

// A derived table or table function counts by itself, while a named table does not, even with
// column aliases. A join counts if either side or its ON condition does.
TEST(PlanBlockSubqueryTest, FromItems) {
  struct Case {
    std::string_view sql;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{
           {"SELECT * FROM t", false},
           {"SELECT * FROM t AS x (p, q)", false},
           {"SELECT * FROM (SELECT 1) AS d", true},
           {"SELECT * FROM LATERAL (SELECT 1) AS d", true},
           {"SELECT * FROM unnest(1)", true},
           {"SELECT * FROM t JOIN u ON t.a = u.a", false},
           {"SELECT * FROM t JOIN u ON EXISTS (SELECT 1)", true},
           {"SELECT * FROM t CROSS JOIN (VALUES (1)) AS v", true},
           {"SELECT * FROM t NATURAL JOIN u JOIN v USING (a)", false},
       }) {
    auto kind = statement_of(c.sql);
    const auto* select = kind ? std::get_if<ast::Select>(&*kind) : nullptr;
    ASSERT_NE(select, nullptr) << c.sql;
    // A chain of joins parses as one FROM item, so the check on front() covers the whole chain, as
    // in the NATURAL JOIN followed by a JOIN.
    ASSERT_EQ(select->from.size(), 1u) << c.sql;
    EXPECT_EQ(planner::from_item_contains_subquery(select->from.front()), c.expected) << c.sql;
  }
}

// A VALUES statement is searched through its rows, set operation branches, ORDER BY, LIMIT, OFFSET
// and WITH bodies. The second row of "VALUES (1), (2 + (SELECT 2))" shows that the search goes
// past the first row and into operands.
TEST(PlanBlockSubqueryTest, ValuesParts) {
  for (const std::string_view sql : {
           "VALUES (1, (SELECT 1))",
           "VALUES (1), (2 + (SELECT 2))",
           "VALUES (1) UNION SELECT (SELECT 1)",
           "VALUES (1) UNION VALUES (EXISTS (SELECT 1))",
           "VALUES (1) ORDER BY (SELECT 1)",
           "VALUES (1) LIMIT (SELECT 1)",
           "VALUES (1) OFFSET (SELECT 1)",
           "WITH c AS (SELECT (SELECT 1)) VALUES (1)",
       }) {
    EXPECT_TRUE(values_has_subquery(sql)) << sql;
  }
  for (const std::string_view sql : {"VALUES (1), (2)", "VALUES (1 IN (1, 2)) UNION SELECT 1 ORDER BY 1 LIMIT 1"}) {
    EXPECT_FALSE(values_has_subquery(sql)) << sql;
  }
}

}  // namespace
}  // namespace quivel_sql
