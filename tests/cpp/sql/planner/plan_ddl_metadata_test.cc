#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "ddl_fixture.h"
#include "sql/parser/parser.h"
#include "sql/planner/metadata_relations.h"
#include "sql/unified_error.h"

namespace quivel_sql {
namespace {

namespace lp = logical_plan;
using RT = ResolvedType;
using Rows = std::vector<std::vector<std::string>>;
using planning::DdlPlanning;

// Stands for a NULL cell and must differ from both the empty text and the text NULL. A column
// declared DEFAULT NULL lists the text NULL, while a column with no default lists a NULL cell.
constexpr std::string_view kNull = "<null>";

// A cell as a test reads it: a text as itself, a NULL cell as <null>,
// an integer as its digits, a boolean as true or false. Each cell must be
// a literal of its form's type and carry no position.
std::string cell_text(const TypedExpr& e) {
  EXPECT_EQ(e.span, ast::Span{});
  const auto* literal = std::get_if<typed_expr::Literal>(&e.kind);
  // The function returns a value, so a fatal ASSERT cannot be used here. The failure is recorded
  // and a placeholder returned, which lets the remaining cells be read.
  if (literal == nullptr) {
    ADD_FAILURE() << "not a literal: " << e.debug_text();
    return "?";
  }
  return std::visit(quivel_core::Overloaded{
                        [&](const ast::literal::String& s) {
                          EXPECT_EQ(e.resolved_type, RT(RT::Text{}));
                          return s.value;
                        },
                        [&](const ast::literal::Null&) {
                          // A NULL is accepted only with type TEXT, so a NULL in a BIGINT or
                          // BOOLEAN column of a listing would fail here.
                          EXPECT_EQ(e.resolved_type, RT(RT::Text{}));
                          return std::string(kNull);
                        },
                        [&](const ast::literal::Number& n) {
                          // The number literal holds its digits as a string, so they are compared
                          // as written, with no conversion.
                          EXPECT_EQ(e.resolved_type, RT(RT::BigInt{}));
                          return n.value;
                        },
                        [&](const ast::literal::Boolean& b) {
                          EXPECT_EQ(e.resolved_type, RT(RT::Boolean{}));
                          return std::string(b.value ? "true" : "false");
                        },
                        [](const ast::literal::Interval&) {
                          ADD_FAILURE() << "an interval cell";
                          return std::string("?");
                        },
                    },
                    literal->value);
}

// The reference points into the given result, so that result must outlive its use. A caller either
// keeps the result in a named variable or finishes reading within the same full expression.
const lp::Values& values_of(const PlannerResult<LogicalPlan>& planned) {
  // Static because it is returned by reference and has to outlive the call. It has no schema and
  // no rows, so after a failure the callers loop over nothing instead of reading a missing plan.
  static const lp::Values none;
  if (!planned) {
    ADD_FAILURE() << planned.error().message();
    return none;
  }
  const auto* values = planned->get_if<lp::Values>();
  if (values == nullptr) ADD_FAILURE() << "not a Values plan: " << planned->explain_text();
  return values != nullptr ? *values : none;
}

Rows rows_of(const lp::Values& values) {
  Rows rows;
  for (const auto& row : values.rows) {
    // Guards the link between rows and schema: a row with a cell too many or too few is reported
    // here even if its texts happen to match what a test expects.
    EXPECT_EQ(row.size(), values.schema.size());
    std::vector<std::string> cells;
    for (const auto& cell : row) cells.push_back(cell_text(cell));
    rows.push_back(std::move(cells));
  }
  return rows;
}

// "name TYPE" per column; every column must be nullable and plain.
std::vector<std::string> schema_of(const lp::Values& values) {
  std::vector<std::string> out;
  for (const auto& c : values.schema) {
    // Comparing with a column freshly built from the same name and type catches any other property
    // that was set, such as a key flag or a default, without naming those properties one by one.
    EXPECT_EQ(c, catalog::ColumnMetadata::create(c.name, c.data_type)) << c.name;
    out.push_back(c.name + " " + c.data_type.to_string());
  }
  return out;
}

// Adds short ways to read a listing to the fixture, whose planner and catalogs the tests also use
// directly. These calls go to the planner by relation name and skip the SQL parser.
struct Listings : DdlPlanning {
  PlannerResult<LogicalPlan> listing(std::string_view relation,
                                     std::optional<std::string_view> table = std::nullopt) {
    return planner.metadata_values(relation, table, 0, 0);
  }
  Rows rows(std::string_view relation, std::optional<std::string_view> table = std::nullopt) {
    // The planned result is a temporary that lives to the end of this expression. That is long
    // enough, since rows_of copies the cell texts into strings of its own.
    return rows_of(values_of(listing(relation, table)));
  }
  // One column of a listing, top to bottom.
  std::vector<std::string> column(std::string_view relation, std::size_t i) {
    std::vector<std::string> out;
    // The checked at() throws if a row is too short for the wanted column, where plain indexing
    // would read past the end.
    for (const auto& row : rows(relation)) out.push_back(row.at(i));
    return out;
  }
};

TEST(PlanDdlMetadataTest, SchemasOverAnEmptyCatalog) {
  const struct {
    std::string_view relation;
    std::vector<std::string> schema;
  } cases[] = {
      {"show_tables", {"table_name TEXT"}},
      {"show_indexes", {"table_name TEXT", "index_name TEXT", "is_unique BOOLEAN", "index_type TEXT"}},
      {"information_schema.tables", {"table_catalog TEXT", "table_schema TEXT", "table_name TEXT", "table_type TEXT"}},
      {"information_schema.columns",
       {"table_catalog TEXT", "table_schema TEXT", "table_name TEXT", "column_name TEXT", "ordinal_position BIGINT",
        "column_default TEXT", "is_nullable TEXT", "data_type TEXT"}},
      {"information_schema.indexes",
       {"table_catalog TEXT", "table_schema TEXT", "table_name TEXT", "index_name TEXT", "is_unique BOOLEAN",
        "index_type TEXT", "ordinal_position BIGINT", "column_name TEXT"}},
      {"information_schema.table_constraints",
       {"constraint_catalog TEXT", "constraint_schema TEXT", "constraint_name TEXT", "table_name TEXT",
        "constraint_type TEXT"}},
  };
  Listings l;
  for (const auto& c : cases) {
    // Kept in a variable because the reference taken on the next line points into it. Passing the
    // call directly would leave that reference dangling after the statement.
    const auto listed = l.listing(c.relation);
    const lp::Values& values = values_of(listed);
    EXPECT_EQ(schema_of(values), c.schema) << c.relation;
    EXPECT_TRUE(values.rows.empty()) << c.relation;
  }
  // A table without columns describes as the schema alone.
  l.create("CREATE TABLE t (a INTEGER)");
  // Built directly as catalog metadata, since the point is a column list with nothing in it. The
  // table t beside it does have a column, so an empty result also shows that the columns of other
  // tables stay out.
  catalog::TableMetadata bare = catalog::TableMetadata::create("bare", {});
  ASSERT_TRUE(l.shared.create_table(std::move(bare)).has_value());
  const auto listed = l.listing("describe", "bare");
  const lp::Values& described = values_of(listed);
  EXPECT_EQ(schema_of(described), (std::vector<std::string>{"column_name TEXT", "column_type TEXT", "null TEXT",
                                                            "key TEXT", "default TEXT", "extra TEXT"}));
  EXPECT_TRUE(described.rows.empty());
}

// Separates two ways to fail: a bad request that a user can make comes back as an error value,
// while a relation name the planner does not know is thrown as an internal fault.
TEST(PlanDdlMetadataTest, Failures) {
  Listings l;
  l.create("CREATE TABLE elsewhere (a INTEGER)", "sales");
  const struct {
    std::string_view relation;
    std::optional<std::string_view> table;
    std::string message;
  } cases[] = {
      {"describe", std::nullopt, "invalid PRAGMA 'describe': DESCRIBE requires a table name"},
      {"describe", "nope", "error[QUIVEL-C001]: table 'nope' not found at line 0, column 0"},
      {"show_indexes", "nope", "error[QUIVEL-C001]: table 'nope' not found at line 0, column 0"},
  };
  for (const auto& c : cases) {
    auto planned = l.listing(c.relation, c.table);
    // Stops the test before error() is read, which needs a result that really holds an error.
    ASSERT_FALSE(planned.has_value()) << c.relation;
    EXPECT_EQ(planned.error().message(), c.message) << c.relation;
  }
  EXPECT_EQ(SqlError::from(l.listing("describe").error()).code(), "QUIVEL-F002");
  // DESCRIBE and SHOW INDEXES find a table in any namespace.
  EXPECT_EQ(l.rows("describe", "elsewhere").size(), 1u);
  // The table is found but has no index, so the answer is an empty listing. A missing table gives
  // an error instead, as the cases above show.
  EXPECT_TRUE(l.rows("show_indexes", "elsewhere").empty());
  // With a position other than zero, the test can tell that the numbers passed in reach the error
  // and are not replaced by a fixed value.
  auto located = l.planner.metadata_values("describe", "nope", 3, 7);
  ASSERT_FALSE(located.has_value());
  EXPECT_EQ(located.error().position(), (SourcePosition{3, 7}));
  EXPECT_THROW((void)l.listing("information_schema.views"), quivel_core::InternalFault);
  EXPECT_THROW((void)l.listing("INFORMATION_SCHEMA.TABLES"), quivel_core::InternalFault);
}

// Rows are sorted by catalog, then namespace, then table name. The tables are created in another
// order, so the result cannot come from the order of creation.
TEST(PlanDdlMetadataTest, TablesInCatalogNamespaceAndNameOrder) {
  Listings l;
  // The quoted name keeps its upper case. It sorts ahead of the others because upper-case letters
  // compare lower than lower-case ones, giving B, a, ab, b_in_z.
  for (const char* name : {"ab", "\"B\"", "a", "b_in_z"}) {
    l.create(std::string("CREATE TABLE ") + name + " (x INTEGER)");
  }
  // The namespace outranks the table name: zz_first in aaa is listed before a_second in b,
  // although its own name sorts later.
  l.create("CREATE TABLE zz_first (x INTEGER)", "aaa");
  l.create("CREATE TABLE a_second (x INTEGER)", "b");
  catalog::TableMetadata remote = catalog::TableMetadata::create("zzz", {});
  // Only the catalog name is changed and the namespace stays default. Since cat sorts before
  // default, zzz becomes the first row in spite of its name.
  remote.catalog_name = "cat";
  ASSERT_TRUE(l.shared.create_table(std::move(remote)).has_value());

  EXPECT_EQ(l.rows("information_schema.tables"),
            (Rows{{"cat", "default", "zzz", "BASE TABLE"},
                  {"default", "aaa", "zz_first", "BASE TABLE"},
                  {"default", "b", "a_second", "BASE TABLE"},
                  {"default", "default", "B", "BASE TABLE"},
                  {"default", "default", "a", "BASE TABLE"},
                  {"default", "default", "ab", "BASE TABLE"},
                  {"default", "default", "b_in_z", "BASE TABLE"}}));
  // SHOW TABLES keeps the same three-part order while giving just the last part, so its names do
  // not look sorted when read alone.
  EXPECT_EQ(l.column("show_tables", 0),
            (std::vector<std::string>{"zzz", "zz_first", "a_second", "B", "a", "ab", "b_in_z"}));
}

TEST(PlanDdlMetadataTest, TableKinds) {
  Listings l;
  l.create("CREATE TABLE m (x INTEGER)");
  l.create("CREATE TEMPORARY TABLE tmp (x INTEGER)");
  // These two kinds are set on the metadata directly and stored in the catalog without planning a
  // statement.
  for (const auto& [name, type] : {std::pair{"ext", catalog::TableType::External}, std::pair{"v", catalog::TableType::View}}) {
    catalog::TableMetadata t = catalog::TableMetadata::create(name, {});
    t.table_type = type;
    ASSERT_TRUE(l.shared.create_table(std::move(t)).has_value());
  }
  // Column 3 is table_type. The rows follow the names ext, m, tmp, v, so the external table comes
  // first although it was created after m and tmp.
  EXPECT_EQ(l.column("information_schema.tables", 3),
            (std::vector<std::string>{"FOREIGN TABLE", "BASE TABLE", "LOCAL TEMPORARY", "VIEW"}));
}

TEST(PlanDdlMetadataTest, DescribeAndColumns) {
  Listings l;
  l.create(
      "CREATE TABLE t (id INTEGER PRIMARY KEY UNIQUE, n INTEGER DEFAULT 42, s TEXT NOT NULL DEFAULT 'it''s', "
      "b BOOLEAN DEFAULT TRUE, z TEXT DEFAULT NULL, sum INTEGER DEFAULT 1 + 1, f TEXT DEFAULT lower('X'), "
      "neg INTEGER DEFAULT -1, u TEXT UNIQUE, d DECIMAL(10,2))");
  // The key column shows one mark: id is both primary key and unique and gets PRI, while u is just
  // unique and gets UNI. A default has a text only when it is a plain literal, so 1 + 1,
  // lower('X') and -1 all list as NULL cells.
  EXPECT_EQ(l.rows("describe", "t"), (Rows{
                                         {"id", "INTEGER", "NO", "PRI", std::string(kNull), ""},
                                         {"n", "INTEGER", "YES", "", "42", ""},
                                         {"s", "TEXT", "NO", "", "'it''s'", ""},
                                         {"b", "BOOLEAN", "YES", "", "TRUE", ""},
                                         {"z", "TEXT", "YES", "", "NULL", ""},
                                         {"sum", "INTEGER", "YES", "", std::string(kNull), ""},
                                         {"f", "TEXT", "YES", "", std::string(kNull), ""},
                                         {"neg", "INTEGER", "YES", "", std::string(kNull), ""},
                                         {"u", "TEXT", "YES", "UNI", std::string(kNull), ""},
                                         {"d", "DECIMAL(10,2)", "YES", "", std::string(kNull), ""},
                                     }));
  const Rows columns = l.rows("information_schema.columns");
  // Must be fatal, because the checks below index up to columns[9].
  ASSERT_EQ(columns.size(), 10u);
  // Ordinal positions start at 1, so the column at index 0 has position 1 and the one at index 9
  // has position 10. The primary key makes id not nullable without a NOT NULL clause.
  EXPECT_EQ(columns[0], (std::vector<std::string>{"default", "default", "t", "id", "1", std::string(kNull), "NO",
                                                  "INTEGER"}));
  EXPECT_EQ(columns[2], (std::vector<std::string>{"default", "default", "t", "s", "3", "'it''s'", "NO", "TEXT"}));
  EXPECT_EQ(columns[9], (std::vector<std::string>{"default", "default", "t", "d", "10", std::string(kNull), "YES",
                                                  "DECIMAL(10,2)"}));
}

TEST(PlanDdlMetadataTest, DefaultTexts) {
  // Wraps a literal in an expression with an empty span, the form in which a column holds its
  // default.
  auto literal = [](ast::Literal value) { return std::optional<ast::Expr>(ast::Expr(ast::expr_kind::Literal{std::move(value)}, {})); };
  const struct {
    std::optional<ast::Expr> value;
    // An absent text means there is no default or it is not a literal, which must stay apart from
    // the text of an empty string, two quotes. A single quote as value becomes four: the opening
    // one, the doubled quote, and the closing one. Numbers keep their spelling, so 007.50 is not
    // shortened.
    std::optional<std::string> text;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {literal(ast::literal::Number{"007.50"}), "007.50"},
      {literal(ast::literal::String{""}), "''"},
      {literal(ast::literal::String{"'"}), "''''"},
      {literal(ast::literal::Boolean{false}), "FALSE"},
      {literal(ast::literal::Interval{"1 o'clock"}), "INTERVAL '1 o''clock'"},
      {ast::Expr(ast::expr_kind::ColumnRef{std::nullopt, "a"}, {}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(planner::metadata_default(c.value), c.text);
}

// Covers both index listings: SHOW INDEXES has one row for an index, while
// information_schema.indexes has one row for each column of an index.
TEST(PlanDdlMetadataTest, Indexes) {
  Listings l;
  l.create("CREATE TABLE t (a INTEGER, b INTEGER, c TEXT, v TEXT)");
  l.create("CREATE TABLE u (a INTEGER)");
  l.create("CREATE TABLE quiet (a INTEGER)");
  // The key order c, a, b differs from the table's a, b, c. The listing numbers columns by their
  // place in the index, so c has position 1, a has 2 and b has 3.
  l.index("t_abc", "t", {"c", "a", "b"});
  // The names are stored in the reverse of their sorted order, so the expected t_btree, t_fts,
  // t_hnsw shows that the listing sorts by index name within a table.
  for (const auto& [name, method] : {std::pair{"t_hnsw", ast::IndexMethod::Hnsw}, std::pair{"t_fts", ast::IndexMethod::Fts},
                                     std::pair{"t_btree", ast::IndexMethod::BTree}}) {
    catalog::IndexMetadata i = catalog::IndexMetadata::create(0, name, "t", {"v"});
    i.method = method;
    ASSERT_TRUE(l.shared.create_index(std::move(i)).has_value());
  }
  catalog::IndexMetadata unique = catalog::IndexMetadata::create(0, "u_a", "u", {"a"});
  // Just the unique flag is changed here. The method stays as create() set it and is listed as
  // BTREE.
  unique.unique = true;
  ASSERT_TRUE(l.shared.create_index(std::move(unique)).has_value());

  const Rows show = {{"t", "t_abc", "false", "BTREE"}, {"t", "t_btree", "false", "BTREE"},
                     {"t", "t_fts", "false", "FTS"},   {"t", "t_hnsw", "false", "HNSW"},
                     {"u", "u_a", "true", "BTREE"}};
  EXPECT_EQ(l.rows("show_indexes"), show);
  // show[4] is the row of u_a, the one index on u, so naming a table must leave the four rows of t
  // out.
  EXPECT_EQ(l.rows("show_indexes", "u"), (Rows{show[4]}));
  EXPECT_TRUE(l.rows("show_indexes", "quiet").empty());
  // The three columns of t_abc give three rows and the other four indexes give one each, seven in
  // total.
  EXPECT_EQ(l.rows("information_schema.indexes"),
            (Rows{{"default", "default", "t", "t_abc", "false", "BTREE", "1", "c"},
                  {"default", "default", "t", "t_abc", "false", "BTREE", "2", "a"},
                  {"default", "default", "t", "t_abc", "false", "BTREE", "3", "b"},
                  {"default", "default", "t", "t_btree", "false", "BTREE", "1", "v"},
                  {"default", "default", "t", "t_fts", "false", "FTS", "1", "v"},
                  {"default", "default", "t", "t_hnsw", "false", "HNSW", "1", "v"},
                  {"default", "default", "u", "u_a", "true", "BTREE", "1", "a"}}));
}

// A constraint without a name is listed as the table name, then _constraint_, then its position
// counted from 0 among all constraints. The named t_key takes position 0, so the UNIQUE after it
// is t_constraint_1. The REFERENCES clause of column b is written first but gets position 3,
// because column constraints follow the table-level ones.
TEST(PlanDdlMetadataTest, ConstraintNamesCountEveryConstraint) {
  Listings l;
  l.create(
      "CREATE TABLE t (a INTEGER, b INTEGER REFERENCES p (x), CONSTRAINT t_key PRIMARY KEY (a), UNIQUE (b), "
      "CHECK (a > 0))");
  EXPECT_EQ(l.rows("information_schema.table_constraints"),
            (Rows{{"default", "default", "t_key", "t", "PRIMARY KEY"},
                  {"default", "default", "t_constraint_1", "t", "UNIQUE"},
                  {"default", "default", "t_constraint_2", "t", "CHECK"},
                  {"default", "default", "t_constraint_3", "t", "FOREIGN KEY"}}));
}

// The listings read the catalog as the transaction sees it.
TEST(PlanDdlMetadataTest, TransactionView) {
  Listings l;
  l.create("CREATE TABLE kept (a INTEGER)");
  l.create("CREATE TABLE gone (a INTEGER)");
  // Planning gives the metadata without registering the table, so added becomes visible only
  // through the overlay on the next line.
  catalog::TableMetadata added = l.planned_table("CREATE TABLE added (a INTEGER)");
  l.overlay.add_table(catalog::TableFqn::from(added), added);
  l.overlay.drop_table(catalog::TableFqn::create("default", "default", "gone"));
  // The overlay's drop hides gone and its addition joins the sorted rows: added comes before kept
  // although it was added later.
  EXPECT_EQ(l.column("information_schema.tables", 2), (std::vector<std::string>{"added", "kept"}));

  // Planning the listing twice gives the same rows; nothing is kept between.
  EXPECT_EQ(l.rows("information_schema.columns"), l.rows("information_schema.columns"));
}

// In FROM the four names are listings before anything else of that name.
TEST(PlanDdlMetadataTest, InFrom) {
  Listings l;
  l.create("CREATE TABLE t (a INTEGER)");
  struct Case {
    const char* sql;
    const char* outcome;  // the EXPLAIN text or the error
  };
  // An alias with a column list renames by position, so n is the third column, table_name, and the
  // original name can no longer be used. Five names for four columns are refused. An unknown name
  // such as information_schema.views is treated as an ordinary missing table and gives an error
  // with a position, not the internal fault of a direct call.
  const Case cases[] = {
      {"SELECT table_name FROM information_schema.tables", "Project\n  Values\n"},
      {"SELECT * FROM INFORMATION_SCHEMA.COLUMNS", "Project\n  Values\n"},
      {"SELECT x.n FROM information_schema.tables AS x (c, s, n, k) WHERE x.n = 't'",
       "Project\n  Filter\n    Values\n"},
      {"SELECT table_name FROM information_schema.tables AS x (c, s, n, k)",
       "error[QUIVEL-C003]: column 'table_name' not found in table 'x' at line 1, column 8"},
      {"SELECT * FROM information_schema.tables AS x (a, b, c, d, e)",
       "error[QUIVEL-T012]: relation alias 'x' declares 5 column names but the relation has 4 columns at line 1, "
       "column 44"},
      {"SELECT * FROM information_schema.views", "error[QUIVEL-C001]: table 'information_schema.views' not found at "
                                                 "line 1, column 15"},
  };
  for (const Case& c : cases) EXPECT_EQ(l.explain(c.sql), c.outcome) << c.sql;

  // Nor is a common table expression of a listing's name.
  auto parsed = Parser::parse_sql("SELECT table_type FROM information_schema.tables");
  ASSERT_TRUE(parsed.has_value());
  // Plans a relation whose one column is z, to serve as the rival table expression. If it were
  // chosen over the listing, table_type would not be found in it.
  auto shadow = l.planner.plan_select_relation(std::get<ast::Select>(Parser::parse_sql("SELECT 1 AS z")->front().kind),
                                               {}, CteMap{});
  ASSERT_TRUE(shadow.has_value()) << shadow.error().message();
  CteMap ctes;
  // The planned relation is moved into shared, read-only ownership, so shadow must not be used
  // after this line.
  ctes.emplace("information_schema.tables", std::make_shared<const PlannedRelation>(std::move(*shadow)));
  auto beside_cte = l.planner.plan_select_relation(std::get<ast::Select>(parsed->front().kind), {}, ctes);
  ASSERT_TRUE(beside_cte.has_value()) << beside_cte.error().message();
  EXPECT_EQ(beside_cte->plan.explain_text(), "Project\n  Values\n");
  // The output column proves that the relation behind the Values node is the listing, since the
  // rival has a Values-free column z at most.
  EXPECT_EQ(beside_cte->output_columns.at(0).name, "table_type");

  // A table of a listing's name is never reached.
  ASSERT_TRUE(l.shared.create_table(catalog::TableMetadata::create("information_schema.tables", {})).has_value());
  auto planned = l.plan("SELECT * FROM information_schema.tables");
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  // The plan still reads from Values even though the catalog now holds a table under that exact
  // name.
  EXPECT_EQ(planned->explain_text(), "Project\n  Values\n");
}

// ---- PRAGMA ----

ast::Statement pragma(std::string name, std::optional<ast::PragmaValue> value) {
  return ast::Statement{ast::statement_kind::Pragma{std::move(name), std::move(value)}, ast::Span{}};
}

TEST(PlanDdlPragmaTest, SettingsAndTheirValues) {
  using V = std::optional<ast::PragmaValue>;
  // Names are lowered before they are matched and before they appear in a message. The limits
  // differ by setting: cache_size refuses 0, memory_limit accepts 0 but not -1, and io_stats
  // refuses any value, even an empty string. A text for memory_limit is passed on as it stands, so
  // a malformed size does not fail in planning.
  const struct {
    std::string name;
    V value;
    std::string plan_or_error;
  } cases[] = {
      {"CACHE_SIZE", std::int64_t{100}, "cache_size=100"},
      {"cache_size", std::nullopt, "cache_size"},
      {"cache_size", std::int64_t{0}, "invalid PRAGMA 'cache_size': cache_size must be a positive page count"},
      {"cache_size", std::int64_t{-5}, "invalid PRAGMA 'cache_size': cache_size must be a positive page count"},
      {"Cache_Size", std::string("8"), "invalid PRAGMA 'cache_size': cache_size requires an integer page count"},
      {"memory_limit", std::int64_t{0}, "memory_limit=0"},
      {"memory_limit", std::nullopt, "memory_limit"},
      {"memory_limit", std::string("not a size"), "memory_limit='not a size'"},
      {"MEMORY_LIMIT", std::int64_t{-1}, "invalid PRAGMA 'memory_limit': memory_limit cannot be negative"},
      {"io_stats", std::nullopt, "io_stats"},
      {"io_stats", std::int64_t{1}, "invalid PRAGMA 'io_stats': io_stats does not accept a value"},
      {"IO_STATS", std::string(""), "invalid PRAGMA 'io_stats': io_stats does not accept a value"},
      {"Foo", std::nullopt, "invalid PRAGMA 'foo': supported names are cache_size, memory_limit, and io_stats"},
      {"", std::int64_t{1}, "invalid PRAGMA '': supported names are cache_size, memory_limit, and io_stats"},
      // Only ASCII letters are lowered.
      {"CACHE_SIZ\xC3\x89", std::int64_t{1},
       "invalid PRAGMA 'cache_siz\xC3\x89': supported names are cache_size, memory_limit, and io_stats"},
      {"show_tables", std::int64_t{5}, "invalid PRAGMA 'show_tables': metadata targets must be table names"},
      {"DESCRIBE", std::int64_t{5}, "invalid PRAGMA 'describe': metadata targets must be table names"},
      {"describe", std::nullopt, "invalid PRAGMA 'describe': DESCRIBE requires a table name"},
      {"describe", std::string("nope"), "error[QUIVEL-C001]: table 'nope' not found at line 0, column 0"},
      {"show_indexes", std::string("nope"), "error[QUIVEL-C001]: table 'nope' not found at line 0, column 0"},
  };
  DdlPlanning p;
  for (const auto& c : cases) {
    auto planned = p.planner.plan(pragma(c.name, c.value));
    std::string outcome;
    if (!planned) {
      outcome = planned.error().message();
    } else if (const auto* setting = planned->get_if<lp::Pragma>()) {
      outcome = setting->name;
      // The value is an optional that holds either an integer or a string, so its presence is
      // tested before it is opened. Strings are written in quotes, which keeps the text 8 apart
      // from the number 8.
      if (const auto* n = setting->value ? std::get_if<std::int64_t>(&*setting->value) : nullptr) {
        outcome += "=" + std::to_string(*n);
      } else if (setting->value) {
        outcome += "='" + std::get<std::string>(*setting->value) + "'";
      }
    } else {
      // No case above expects a listing, so a plan that lands here shows its EXPLAIN text and
      // fails the comparison.
      outcome = planned->explain_text();
    }
    EXPECT_EQ(outcome, c.plan_or_error) << c.name;
  }
  auto refused = p.planner.plan(pragma("show_tables", std::int64_t{5}));
  ASSERT_FALSE(refused.has_value());
  const SqlError unified = SqlError::from(refused.error());
  EXPECT_EQ(unified.code(), "QUIVEL-F002");
  EXPECT_EQ(unified.message(), "invalid PRAGMA 'show_tables': metadata targets must be table names");
}

TEST(PlanDdlPragmaTest, ListingsFromSql) {
  DdlPlanning p;
  p.create("CREATE TABLE t (a INTEGER PRIMARY KEY)");
  p.create("CREATE TABLE u (b TEXT)");
  p.index("t_a", "t", {"a"});
  const struct {
    const char* sql;
    Rows rows;
  } cases[] = {
      {"SHOW TABLES", {{"t"}, {"u"}}},
      {"PRAGMA Show_Tables", {{"t"}, {"u"}}},
      {"PRAGMA show_tables = 'ignored'", {{"t"}, {"u"}}},
      {"SHOW INDEXES", {{"t", "t_a", "false", "BTREE"}}},
      {"SHOW INDEXES FROM u", {}},
      {"PRAGMA show_indexes = 't'", {{"t", "t_a", "false", "BTREE"}}},
      {"DESCRIBE u", {{"b", "TEXT", "YES", "", std::string(kNull), ""}}},
      {"PRAGMA describe = 't'", {{"a", "INTEGER", "NO", "PRI", std::string(kNull), ""}}},
  };
  // The plan is a temporary that lasts until the end of the expression, long enough for rows_of to
  // copy its texts.
  for (const auto& c : cases) EXPECT_EQ(rows_of(values_of(p.plan(c.sql))), c.rows) << c.sql;
  auto setting = p.plan("PRAGMA cache_size = 100");
  ASSERT_TRUE(setting.has_value()) << setting.error().message();
  // The parsed statement and the hand-built one must give the same plan, which ties the hand-built
  // statements of the test above to what real SQL produces.
  EXPECT_EQ(setting->debug_text(), p.planner.plan(pragma("cache_size", std::int64_t{100}))->debug_text());
}

}  // namespace
}  // namespace quivel_sql
