#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan_body_fixture.h"
#include "sql/ast/json_form.h"
#include "sql/catalog/metadata.h"
#include "sql/parser/parser.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner.h"
#include "sql/planner/view_planning.h"

namespace quivel_sql {
namespace {

namespace lp = logical_plan;
using catalog::TableMetadata;
using Names = std::vector<std::string>;
using RT = ResolvedType;

std::string t007(std::string_view message) { return "error[QUIVEL-T007]: invalid expression: " + std::string(message); }

std::string property(const TableMetadata& t, std::string_view key) {
  const auto it = t.properties.find(std::string(key));
  return it == t.properties.end() ? std::string("<absent>") : it->second;
}

// Views are made as a script makes them: the CREATE VIEW is planned and
// the plan's table put into the catalog.
struct ViewPlanning : planning::BodyPlanning {
  ViewPlanning() {
    table("t", {{"a", RT::Integer{}}, {"b", RT::Text{}}});
    table("u", {{"k", RT::Integer{}}, {"v", RT::Text{}}});
  }

  // The view of a planned CREATE VIEW, not yet in the catalog.
  TableMetadata planned_view(std::string_view sql) {
    auto planned = plan(sql);
    EXPECT_TRUE(planned.has_value()) << sql << ": " << planned.error().message();
    const auto* create = planned ? planned->get_if<lp::CreateView>() : nullptr;
    EXPECT_NE(create, nullptr) << sql;
    return create != nullptr ? create->table : TableMetadata{};
  }

  void create_view(std::string_view sql) {
    auto made = shared.create_table(planned_view(sql));
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }

  // Puts `changed` in place of the catalog's relation of its name.
  void replace(TableMetadata changed) {
    ASSERT_TRUE(shared.drop_table(changed.name).has_value()) << changed.name;
    auto made = shared.create_table(std::move(changed));
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }

  // Stores `definition` as the view's query text, as a catalog edited by
  // hand or written by another version might hold it.
  void store_definition(std::string_view name, std::optional<std::string> definition) {
    TableMetadata v = *view.get_table(name);
    v.properties.erase(std::string(planner::kViewDefinitionProperty));
    if (definition) v.properties.emplace(planner::kViewDefinitionProperty, std::move(*definition));
    replace(std::move(v));
  }

  // The stored text of a statement, as CREATE VIEW writes it.
  std::string definition_of(std::string_view sql) {
    std::string text;
    EXPECT_TRUE(ast::json::Statement::write(statement(sql), text).has_value()) << sql;
    return text;
  }

  // A CREATE VIEW whose query is `query`: the parser takes only SELECT
  // queries there, other front ends may hand over any statement.
  PlannerResult<LogicalPlan> plan_create_over(std::string_view create, std::string_view query) {
    ast::Statement statement = this->statement(create);
    std::get<ast::CreateView>(statement.kind).query = this->statement(query);
    return planner.plan(statement);
  }

  // The output names of a SELECT and the name of its first scope.
  std::pair<Names, std::string> exposed(std::string_view sql) {
    const ast::Statement& s = statement(sql);
    const auto& select = std::get<ast::Select>(s.kind);
    auto from = planner.plan_from_items(select.from, {}, CteMap{});
    if (!from) {
      ADD_FAILURE() << sql << ": " << from.error().message();
      return {};
    }
    return {planning::names_of(from->output_columns), from->scopes.front().table->name};
  }
};

// ---- CREATE VIEW ----

TEST(PlanSourceViewTest, CreateViewRecordsColumnsDefinitionAndDependencies) {
  ViewPlanning p;
  const std::string_view sql = "CREATE VIEW v AS SELECT a, b FROM t";
  auto planned = p.plan(sql);
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  const auto* create = planned->get_if<lp::CreateView>();
  ASSERT_NE(create, nullptr) << planned->debug_text();
  EXPECT_FALSE(create->if_not_exists);
  const TableMetadata& v = create->table;
  EXPECT_EQ(v.name, "v");
  EXPECT_EQ(v.table_type, catalog::TableType::View);
  EXPECT_EQ(v.catalog_name, "default");
  EXPECT_EQ(v.namespace_name, "default");
  EXPECT_EQ(v.table_id, 0u);
  EXPECT_EQ(v.primary_key, std::nullopt);
  EXPECT_TRUE(v.constraints.empty());
  EXPECT_EQ(planning::names_of(v.columns), (Names{"a", "b"}));
  EXPECT_EQ(planning::types_of(v.columns), (Names{"INTEGER", "TEXT"}));
  EXPECT_EQ(v.properties.size(), 2u);
  EXPECT_EQ(property(v, planner::kViewDependenciesProperty), R"(["t"])");

  // The definition is the query statement itself, compact, and reads back
  // as the statement that was written.
  const std::string definition = property(v, planner::kViewDefinitionProperty);
  EXPECT_EQ(definition.find_first_of(" \n"), std::string::npos) << definition;
  auto read = ast::json::Statement::from_str(definition);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_TRUE(std::holds_alternative<ast::Select>(read->kind));
  const auto& parsed = std::get<ast::CreateView>(p.statement(sql).kind);
  EXPECT_EQ(*read, *parsed.query);
}

TEST(PlanSourceViewTest, CreateViewChecks) {
  struct Case {
    std::string_view sql;
    Names names;             // when planned
    std::string_view error;  // otherwise
  };
  const Case cases[] = {
      {"CREATE VIEW v (x, y) AS SELECT a, b FROM t", {"x", "y"}, ""},
      {"CREATE VIEW v AS SELECT a + 1, b AS c FROM t", {"col_0", "c"}, ""},
      {"CREATE VIEW v (x) AS SELECT a, b FROM t", {},
       "error[QUIVEL-T012]: relation alias 'v' declares 1 column names but the relation has 2 columns at line 1, "
       "column 1"},
      {"CREATE VIEW v (x, x) AS SELECT a, b FROM t", {},
       "error[QUIVEL-T007]: invalid expression: relation alias 'v' declares column 'x' more than once"},
      // The query is planned, so a view over what does not exist is refused.
      {"CREATE VIEW v AS SELECT * FROM nosuch", {}, "error[QUIVEL-C001]: table 'nosuch' not found at line 1, column 32"},
      {"CREATE VIEW v AS SELECT zz FROM t", {}, "error[QUIVEL-C003]: column 'zz' not found in table 't' at line 1, column 25"},
      // An existing relation is reported before anything else is looked at.
      {"CREATE VIEW t AS SELECT 1", {}, "error[QUIVEL-C002]: table 't' already exists"},
      {"CREATE VIEW t (x) AS SELECT * FROM nosuch", {}, "error[QUIVEL-C002]: table 't' already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ViewPlanning p;
    auto planned = p.plan(c.sql);
    if (!c.error.empty()) {
      ASSERT_FALSE(planned.has_value()) << planned->debug_text();
      EXPECT_EQ(planned.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    EXPECT_EQ(planning::names_of(planned->get_if<lp::CreateView>()->table.columns), c.names);
  }
}

TEST(PlanSourceViewTest, NonSelectDefinitionIsRefusedAtTheCreateView) {
  ViewPlanning p;
  auto planned = p.plan_create_over("  CREATE VIEW v AS SELECT 1", "VALUES (1)");
  ASSERT_FALSE(planned.has_value()) << planned->debug_text();
  EXPECT_EQ(planned.error().message(),
            "error[QUIVEL-F001]: feature 'non-SELECT view definition' is not supported in this version. Expected in a "
            "future version");
  EXPECT_EQ(planned.error().position(), (SourcePosition{1, 3}));
  // An existing name is reported first.
  EXPECT_EQ(p.plan_create_over("CREATE VIEW t AS SELECT 1", "VALUES (1)").error().message(),
            "error[QUIVEL-C002]: table 't' already exists");
}

TEST(PlanSourceViewTest, IfNotExistsHandsBackTheExistingRelationUnchecked) {
  ViewPlanning p;
  p.create_view("CREATE VIEW v AS SELECT a FROM t");
  const TableMetadata existing = *p.view.get_table("v");
  for (const std::string_view query : {"VALUES (1)", "SELECT * FROM nosuch"}) {
    SCOPED_TRACE(query);
    auto planned = p.plan_create_over("CREATE VIEW IF NOT EXISTS v (x, y, z) AS SELECT 1", query);
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    const auto* create = planned->get_if<lp::CreateView>();
    ASSERT_NE(create, nullptr);
    EXPECT_TRUE(create->if_not_exists);
    EXPECT_EQ(create->table, existing);
  }
  // A table of the name is taken too, and so is one of another namespace.
  TableMetadata elsewhere = TableMetadata::create("w", {catalog::ColumnMetadata::create("q", RT::Text{})});
  elsewhere.namespace_name = "other";
  ASSERT_TRUE(p.shared.create_table(elsewhere).has_value());
  for (const std::string_view name : {"t", "w"}) {
    SCOPED_TRACE(name);
    auto planned = p.plan("CREATE VIEW IF NOT EXISTS " + std::string(name) + " AS SELECT 1");
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    EXPECT_EQ(planned->get_if<lp::CreateView>()->table.table_type, p.view.get_table(name)->table_type);
    EXPECT_EQ(p.plan("CREATE VIEW " + std::string(name) + " AS SELECT 1").error().message(),
              "error[QUIVEL-C002]: table '" + std::string(name) + "' already exists");
  }
}

// ---- dependencies ----

TEST(PlanSourceViewTest, DependenciesAreTheRelationsReadOnceEachSortedByBytes) {
  struct Case {
    std::string_view query;
    Names dependencies;
  };
  const Case cases[] = {
      {"SELECT a, b FROM t", {"t"}},
      {"SELECT 1", {}},
      {"WITH c AS (SELECT * FROM t) SELECT * FROM c JOIN u ON c.a = u.k", {"t", "u"}},
      // A scalar subquery, an IN subquery and a derived table read t once.
      {"SELECT (SELECT max(a) FROM t) FROM (SELECT * FROM t) AS d WHERE d.a IN (SELECT a FROM t)", {"t"}},
      {"SELECT * FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.a = u.k)", {"t", "u"}},
      {"SELECT a FROM t UNION SELECT k FROM u", {"t", "u"}},
      {"SELECT * FROM u, t, \"B\", \"a\"", {"B", "a", "t", "u"}},
      {"SELECT * FROM unnest(ARRAY[1, 2])", {}},
      {"SELECT * FROM t, generate_series(1, t.a)", {"t"}},
      // A non-recursive body sees only the names defined before it, so a
      // later one is a relation; a recursive WITH puts all in scope first.
      {"WITH c1 AS (SELECT * FROM c2), c2 AS (SELECT 1 AS x) SELECT * FROM c1", {"c2"}},
      {"WITH RECURSIVE c1 AS (SELECT * FROM c2), c2 AS (SELECT 1 AS x) SELECT * FROM c1", {}},
      // A common table expression is in scope only inside its own query.
      {"SELECT * FROM (WITH c AS (SELECT 1 AS x) SELECT * FROM c) AS d, c", {"c"}},
      {"WITH c AS (SELECT 1 AS x) SELECT * FROM (SELECT * FROM c) AS d", {}},
      {"WITH c AS (SELECT 1 AS x) SELECT (SELECT x FROM c) FROM t", {"t"}},
      // A body does not see its own name unless the WITH is recursive.
      {"WITH t AS (SELECT * FROM t) SELECT * FROM t", {"t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ViewPlanning p;
    const auto& select = std::get<ast::Select>(p.statement(c.query).kind);
    auto dependencies = planner::view_dependencies(select);
    ASSERT_TRUE(dependencies.has_value()) << dependencies.error().message();
    EXPECT_EQ(*dependencies, c.dependencies);
  }
}

TEST(PlanSourceViewTest, DependencyListIsStoredAsACompactJsonArray) {
  ViewPlanning p;
  const TableMetadata v = p.planned_view("CREATE VIEW v AS SELECT * FROM u, t WHERE t.a IN (SELECT k FROM u)");
  EXPECT_EQ(property(v, planner::kViewDependenciesProperty), R"(["t","u"])");
  const TableMetadata none = p.planned_view("CREATE VIEW w AS SELECT * FROM generate_series(1, 3)");
  EXPECT_EQ(property(none, planner::kViewDependenciesProperty), "[]");
}

// ---- expansion ----

TEST(PlanSourceViewTest, ReferenceReplansTheStoredQueryUnderTheStoredColumns) {
  ViewPlanning p;
  p.create_view("CREATE VIEW v AS SELECT a, b FROM t");
  p.create_view("CREATE VIEW named (x, y) AS SELECT a, b FROM t");

  EXPECT_EQ(p.exposed("SELECT * FROM v"), (std::pair<Names, std::string>{{"a", "b"}, "v"}));
  EXPECT_EQ(p.exposed("SELECT * FROM v AS w (p, q)"), (std::pair<Names, std::string>{{"p", "q"}, "w"}));
  EXPECT_EQ(p.exposed("SELECT * FROM named"), (std::pair<Names, std::string>{{"x", "y"}, "named"}));

  // The view's query sits under a pass-through of its own output names,
  // whatever the view's columns are called.
  auto from = p.planner.plan_from_items(std::get<ast::Select>(p.statement("SELECT * FROM named").kind).from, {}, {});
  ASSERT_TRUE(from.has_value()) << from.error().message();
  const auto* project = from->plan.get_if<lp::Project>();
  ASSERT_NE(project, nullptr) << from->plan.debug_text();
  EXPECT_EQ(std::get<projection::All>(project->projection).columns, (Names{"a", "b"}));
  EXPECT_EQ(planning::shape(*project->input), "Scan t");
  EXPECT_EQ(planning::types_of(from->output_columns), (Names{"INTEGER", "TEXT"}));

  // Through the block: the stored names resolve, the view's name and alias
  // qualify, the underlying table's do not.
  EXPECT_EQ(planning::names_of(p.planned("SELECT x, named.y FROM named").output_columns), (Names{"x", "y"}));
  EXPECT_EQ(planning::names_of(p.planned("SELECT w.p FROM v AS w (p, q)").output_columns), (Names{"p"}));
  EXPECT_EQ(p.failure("SELECT t.a FROM v").message(), "error[QUIVEL-C001]: table 't' not found at line 1, column 8");
  EXPECT_EQ(p.failure("SELECT a FROM named").get_if<PlannerError::ColumnNotFound>()->column_name, "a");
  // At the FROM item, which the parser starts at the alias.
  EXPECT_EQ(p.failure("SELECT * FROM v AS w (p)").message(),
            "error[QUIVEL-T012]: relation alias 'w' declares 1 column names but the relation has 2 columns at " +
                planning::where("SELECT * FROM v AS w (p)", "w (p)"));
  EXPECT_EQ(p.failure("SELECT * FROM v AS w (p, p)").message(),
            t007("relation alias 'w' declares column 'p' more than once"));
}

TEST(PlanSourceViewTest, ViewsCompose) {
  ViewPlanning p;
  p.create_view("CREATE VIEW v AS SELECT a, b FROM t WHERE a > 0");
  // A view over a view, the same view twice, a view inside a correlated
  // subquery and beside a table function.
  p.create_view("CREATE VIEW twice AS SELECT v.a, w.b FROM v, v AS w");
  const struct {
    std::string_view sql;
    std::string_view shape;
  } cases[] = {
      {"SELECT * FROM twice", "Project(Project(Project(Join(Project(Filter(Scan t)), Project(Filter(Scan t))))))"},
      {"SELECT * FROM v JOIN v AS w ON v.a = w.a", "Project(Join(Project(Filter(Scan t)), Project(Filter(Scan t))))"},
      {"SELECT k FROM u WHERE EXISTS (SELECT 1 FROM v WHERE v.a = u.k)", "Filter(Scan u)"},
      {"SELECT * FROM v, generate_series(1, v.a)", "Project(LateralJoin(Project(Filter(Scan t)), TableFunction))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.outcome(c.sql), c.shape) << c.sql;
  }
}

// A view reads what it was defined on, whatever the referring query calls
// its own relations.
TEST(PlanSourceViewTest, ExpansionIgnoresTheReferringQuerysCommonTableExpressions) {
  ViewPlanning p;
  p.create_view("CREATE VIEW v AS SELECT a, b FROM t");
  EXPECT_EQ(p.outcome("WITH t AS (SELECT 99 AS a, 99 AS b) SELECT * FROM v"), "Project(Project(Scan t))");
  EXPECT_EQ(p.outcome("WITH t AS (SELECT 99 AS a, 'x' AS b) SELECT * FROM v"), "Project(Project(Scan t))");
  EXPECT_EQ(p.outcome("SELECT * FROM v"), "Project(Project(Scan t))");
  // Nor does the view's query see the referring block's relations: a
  // stored query naming one fails where a correlated subquery would not.
  p.store_definition("v", p.definition_of("SELECT a, b FROM t WHERE a = u.k"));
  EXPECT_EQ(p.outcome("SELECT * FROM u WHERE EXISTS (SELECT * FROM t WHERE a = u.k)"), "Filter(Scan u)");
  EXPECT_EQ(p.failure("SELECT * FROM u WHERE EXISTS (SELECT * FROM v)").message(),
            "error[QUIVEL-C001]: table 'u' not found at " +
                planning::where("SELECT a, b FROM t WHERE a = u.k", "u.k"));
  // A common table expression of the view's own name still shadows it.
  EXPECT_EQ(p.outcome("WITH v AS (SELECT 1 AS a) SELECT * FROM v"), "Project(Project(Scan __literal__))");
}

TEST(PlanSourceViewTest, StoredDefinitionThatCannotBeUsedFailsEveryQueryOverTheView) {
  ViewPlanning p;
  p.create_view("CREATE VIEW v AS SELECT a, b FROM t");
  const std::string bad = "{\"kind\":";
  const auto reader = ast::json::Statement::from_str(bad);
  ASSERT_FALSE(reader.has_value());
  const std::string invalid = t007("view 'v' definition is invalid: " + reader.error().to_string());

  const struct {
    std::optional<std::string> definition;
    std::string error;
  } cases[] = {
      {bad, invalid},
      {std::string("{}"), ""},
      {std::nullopt, t007("view 'v' has no stored definition")},
      {p.definition_of("VALUES (1, 'x')"), t007("view 'v' is not a SELECT")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition.value_or("<none>"));
    p.store_definition("v", c.definition);
    for (const std::string_view sql : {"SELECT * FROM v", "SELECT * FROM t WHERE a IN (SELECT a FROM v)",
                                       "SELECT * FROM (SELECT * FROM v) AS d"}) {
      const PlannerError e = p.failure(sql);
      if (c.error.empty()) {
        // Any reader message, under the view's name.
        EXPECT_TRUE(e.message().starts_with(t007("view 'v' definition is invalid: "))) << e.message();
      } else {
        EXPECT_EQ(e.message(), c.error) << sql;
      }
    }
    // The view stays in the catalog, and other queries are not touched.
    EXPECT_NE(p.view.get_table("v"), nullptr);
    EXPECT_EQ(p.outcome("SELECT * FROM t"), "Scan t");
  }
}

TEST(PlanSourceViewTest, ViewDefinedInTermsOfItselfFails) {
  ViewPlanning p;
  p.create_view("CREATE VIEW v AS SELECT a FROM t");
  p.store_definition("v", p.definition_of("SELECT a FROM v"));
  EXPECT_EQ(p.failure("SELECT * FROM v").message(), t007("view 'v' is defined in terms of itself"));

  // Through another view, and from inside a subquery: the first view met
  // again is named.
  p.create_view("CREATE VIEW w AS SELECT a FROM t");
  p.create_view("CREATE VIEW x AS SELECT a FROM w");
  p.store_definition("w", p.definition_of("SELECT a FROM t WHERE a IN (SELECT a FROM x)"));
  EXPECT_EQ(p.failure("SELECT * FROM w").message(), t007("view 'w' is defined in terms of itself"));
  EXPECT_EQ(p.failure("SELECT * FROM x").message(), t007("view 'x' is defined in terms of itself"));
  EXPECT_EQ(p.failure("SELECT (SELECT a FROM x WHERE a = 1)").message(), t007("view 'x' is defined in terms of itself"));
}

TEST(PlanSourceViewTest, ExpansionIsBoundedAt64NestedViews) {
  ViewPlanning p;
  p.create_view("CREATE VIEW v1 AS SELECT a, b FROM t");
  for (int i = 2; i <= 64; ++i) p.create_view(fmt::format("CREATE VIEW v{} AS SELECT * FROM v{}", i, i - 1));
  // v65 cannot be created from its query, since planning it expands the 64
  // below; its catalog record is written by hand.
  TableMetadata v65 = p.planned_view("CREATE VIEW v65 AS SELECT * FROM v63");
  v65.properties.insert_or_assign(std::string(planner::kViewDefinitionProperty), p.definition_of("SELECT * FROM v64"));
  ASSERT_TRUE(p.shared.create_table(std::move(v65)).has_value());
  const std::string too_deep = t007("views are nested more than 64 deep");
  EXPECT_EQ(p.failure("SELECT * FROM v65").message(), too_deep);
  EXPECT_EQ(p.plan("CREATE VIEW v66 AS SELECT * FROM v65").error().message(), too_deep);
  // 64 deep plans, on the same planner after the failures: the failed
  // expansions left nothing behind.
  const PlannedRelation deepest = p.planned("SELECT * FROM v64");
  EXPECT_EQ(planning::names_of(deepest.output_columns), (Names{"a", "b"}));
  const std::string shape = planning::shape(deepest.plan);
  std::size_t projects = 0;
  for (std::size_t at = shape.find("Project("); at != std::string::npos; at = shape.find("Project(", at + 1)) ++projects;
  // The referring block's, then per view its pass-through and its own
  // block's, but for v1, whose query is the projecting scan of t.
  EXPECT_EQ(projects, 128u) << shape;
  EXPECT_NE(shape.find("(Scan t)"), std::string::npos) << shape;
  EXPECT_EQ(planning::names_of(p.planned("SELECT * FROM v63").output_columns), (Names{"a", "b"}));
}

TEST(PlanSourceViewTest, StoredColumnsThatNoLongerFitFail) {
  ViewPlanning p;
  p.create_view("CREATE VIEW v AS SELECT * FROM t");
  p.create_view("CREATE VIEW w (x) AS SELECT a FROM t");
  const std::string v_changed = t007("view 'v' no longer matches its stored columns");
  const std::string w_changed = t007("view 'w' no longer matches its stored columns");

  // t gains a column: v's query is now wider than v, w's is unchanged.
  p.replace(TableMetadata::create("t", {catalog::ColumnMetadata::create("a", RT::Integer{}),
                                        catalog::ColumnMetadata::create("b", RT::Text{}),
                                        catalog::ColumnMetadata::create("c", RT::Double{})}));
  EXPECT_EQ(p.failure("SELECT * FROM v").message(), v_changed);
  EXPECT_EQ(planning::names_of(p.planned("SELECT * FROM w").output_columns), (Names{"x"}));

  // Same width, another type.
  p.replace(TableMetadata::create("t", {catalog::ColumnMetadata::create("a", RT::BigInt{}),
                                        catalog::ColumnMetadata::create("b", RT::Text{})}));
  EXPECT_EQ(p.failure("SELECT * FROM v").message(), v_changed);
  EXPECT_EQ(p.failure("SELECT x FROM w").message(), w_changed);

  // Narrower.
  p.replace(TableMetadata::create("t", {catalog::ColumnMetadata::create("a", RT::Integer{})}));
  EXPECT_EQ(p.failure("SELECT * FROM v").message(), v_changed);
  EXPECT_EQ(planning::names_of(p.planned("SELECT * FROM w").output_columns), (Names{"x"}));

  // Other names with the stored types fit: the stored names are shown.
  p.replace(TableMetadata::create("t", {catalog::ColumnMetadata::create("p", RT::Integer{}),
                                        catalog::ColumnMetadata::create("q", RT::Text{})}));
  EXPECT_EQ(planning::names_of(p.planned("SELECT * FROM v").output_columns), (Names{"a", "b"}));
}

TEST(PlanSourceViewTest, ViewWithoutStoredDefinitionIsReportedAtUse) {
  ViewPlanning p;
  TableMetadata bare = TableMetadata::create("bare", {catalog::ColumnMetadata::create("x", RT::Integer{})});
  bare.table_type = catalog::TableType::View;
  ASSERT_TRUE(p.shared.create_table(std::move(bare)).has_value());
  EXPECT_EQ(p.failure("SELECT * FROM t, bare").message(), t007("view 'bare' has no stored definition"));
}

}  // namespace
}  // namespace quivel_sql
