/*
 * Checks how CREATE, DROP and ALTER TABLE are turned into plans, mostly by reading the catalog
 * record that a planned CREATE TABLE carries. Each test plans SQL text against the fixture's
 * catalog, and some change or build on the parsed tree where SQL alone cannot reach a state.
 * Planning does not register a table, so the same name can be planned repeatedly; tests that need
 * an existing table add it through the fixture first. Two helpers take the CREATE plan out of a
 * result and shorten its constraints to strings that show kind, columns and order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ddl_fixture.h"
#include "sql/parser/parser.h"
#include "sql/planner/table_ddl.h"

namespace quivel_sql {
namespace {

namespace lp = logical_plan;
namespace tc = ast::table_constraint;
using RT = ResolvedType;
using Names = std::vector<std::string>;
using planning::DdlPlanning;

// The pointer leads into the given result and is valid only while that result lives. It is null
// both for a failed plan and for a plan of another kind.
const lp::CreateTable* create_of(const PlannerResult<LogicalPlan>& planned) {
  return planned ? planned->get_if<lp::CreateTable>() : nullptr;
}

// The kind of each constraint with its columns, "Unique(a)", in order.
std::vector<std::string> constraint_shapes(const std::vector<ast::TableConstraint>& constraints) {
  std::vector<std::string> out;
  for (const auto& c : constraints) {
    // The variant's active index picks the name, so the text shows which kind of constraint is
    // held without a branch for each kind.
    std::string shape(ast::VariantInfo<ast::TableConstraint>::names[c.index()]);
    const Names* columns = std::visit(
        [](const auto& k) -> const Names* {
          // Decided at compile time for each kind. A kind without a columns member, such as a
          // check, gives null and is written with empty brackets, as in Check().
          if constexpr (requires { k.columns; }) {
            return &k.columns;
          } else {
            return nullptr;
          }
        },
        c);
    shape += "(";
    // The null test must come before size() is read. With columns a and b the loop adds a, then a
    // comma and b, and the bracket added below makes it (a,b).
    for (std::size_t i = 0; columns != nullptr && i < columns->size(); ++i) shape += (i ? "," : "") + (*columns)[i];
    out.push_back(shape + ")");
  }
  return out;
}

TEST(PlanDdlTableTest, ColumnsKeysAndUniqueConstraints) {
  DdlPlanning p;
  auto planned = p.plan("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT UNIQUE, b TEXT CONSTRAINT b_u UNIQUE NOT NULL)");
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  const auto* create = create_of(planned);
  ASSERT_NE(create, nullptr);
  const catalog::TableMetadata& t = create->table;
  EXPECT_EQ(t.name, "t");
  EXPECT_EQ(t.primary_key, (Names{"id"}));
  ASSERT_EQ(t.columns.size(), 3u);
  // A column-level primary key sets not_null on its own but leaves the unique flag alone, which
  // follows just the UNIQUE clause.
  EXPECT_TRUE(t.columns[0].not_null && t.columns[0].primary_key && !t.columns[0].unique);
  EXPECT_TRUE(t.columns[1].unique && !t.columns[1].not_null && !t.columns[1].primary_key);
  EXPECT_TRUE(t.columns[2].unique && t.columns[2].not_null);
  EXPECT_EQ(t.columns[1].data_type, RT(RT::Text{}));
  // A primary key written on a column is kept in primary_key and on the column, and does not
  // appear among the constraints. UNIQUE clauses do, in column order.
  EXPECT_EQ(constraint_shapes(t.constraints), (std::vector<std::string>{"Unique(a)", "Unique(b)"}));
  EXPECT_EQ(std::get<tc::Unique>(t.constraints[0]).name, std::nullopt);
  EXPECT_EQ(std::get<tc::Unique>(t.constraints[1]).name, "b_u");

  // The rest of the record is a fresh managed table of the engine's own.
  EXPECT_EQ(t.table_id, 0u);
  EXPECT_EQ(t.catalog_name, "default");
  EXPECT_EQ(t.namespace_name, "default");
  EXPECT_EQ(t.table_type, catalog::TableType::Managed);
  EXPECT_EQ(t.data_source_format, catalog::DataSourceFormat::Quivel);
  EXPECT_EQ(t.storage_options, catalog::StorageOptions{});
  EXPECT_TRUE(t.properties.empty());
  EXPECT_FALSE(create->if_not_exists);
  EXPECT_TRUE(create->with_options.empty());
}

// The primary key, wherever it is written, and the refusals of a second
// key and of a repeated column name.
TEST(PlanDdlTableTest, PrimaryKeys) {
  struct Case {
    const char* sql;
    // An empty value together with a null error means that the table is planned but has no key.
    std::optional<Names> key;  // when planned
    const char* error;         // otherwise
  };
  // In the last case both faults are present, a repeated column and a second key, and the repeated
  // column is the one reported. A second key is refused even when it names the same column as the
  // first.
  const Case cases[] = {
      {"CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER)", Names{"a"}, nullptr},
      {"CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (a, b))", Names{"a", "b"}, nullptr},
      {"CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (a), UNIQUE (b))", Names{"a"}, nullptr},
      // A key after another table constraint is the key all the same.
      {"CREATE TABLE t (a INTEGER, b INTEGER, UNIQUE (b), PRIMARY KEY (a))", Names{"a"}, nullptr},
      {"CREATE TABLE t (a INTEGER, b INTEGER, CHECK (a > 0), UNIQUE (b), PRIMARY KEY (b))", Names{"b"}, nullptr},
      {"CREATE TABLE t (a INTEGER UNIQUE, b INTEGER NOT NULL)", std::nullopt, nullptr},
      // Two keys never merge into one composite key.
      {"CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER PRIMARY KEY)", std::nullopt,
       "error[QUIVEL-T007]: invalid expression: multiple primary keys for table 't' are not allowed"},
      {"CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER, PRIMARY KEY (b))", std::nullopt,
       "error[QUIVEL-T007]: invalid expression: multiple primary keys for table 't' are not allowed"},
      {"CREATE TABLE t (a INTEGER, b INTEGER, PRIMARY KEY (a), PRIMARY KEY (b))", std::nullopt,
       "error[QUIVEL-T007]: invalid expression: multiple primary keys for table 't' are not allowed"},
      {"CREATE TABLE t (a INTEGER PRIMARY KEY, PRIMARY KEY (a))", std::nullopt,
       "error[QUIVEL-T007]: invalid expression: multiple primary keys for table 't' are not allowed"},
      {"CREATE TABLE t (a INTEGER, b TEXT, a TEXT)", std::nullopt,
       "error[QUIVEL-T007]: invalid expression: column 'a' specified more than once"},
      {"CREATE TABLE t (a INTEGER PRIMARY KEY, a INTEGER PRIMARY KEY)", std::nullopt,
       "error[QUIVEL-T007]: invalid expression: column 'a' specified more than once"},
  };
  for (const Case& c : cases) {
    DdlPlanning p;
    auto planned = p.plan(c.sql);
    // ASSERT_FALSE has to come first, because the message may be read only from a failed result.
    // The loop then moves on, as there is no table to inspect.
    if (c.error != nullptr) {
      ASSERT_FALSE(planned.has_value()) << c.sql;
      EXPECT_EQ(planned.error().message(), c.error) << c.sql;
      continue;
    }
    ASSERT_TRUE(planned.has_value()) << c.sql << ": " << planned.error().message();
    const catalog::TableMetadata& t = create_of(planned)->table;
    // Without a key the record must hold no list at all, which is not the same as an empty list.
    EXPECT_EQ(t.primary_key, c.key) << c.sql;
    // Exactly the key's columns are key columns, and none of them is nullable.
    for (const auto& column : t.columns) {
      // The lookup runs only if a key is expected; otherwise the column must not be marked as a
      // key column.
      const bool in_key = c.key && std::ranges::find(*c.key, column.name) != c.key->end();
      EXPECT_EQ(column.primary_key, in_key) << c.sql << " " << column.name;
      if (in_key) {
        EXPECT_TRUE(column.not_null) << c.sql << " " << column.name;
      }
    }
  }
}

// Table-level constraints come first in the order written, then those of the columns, column by
// column. So the checks on columns a and b land after pos, although they stand earlier in the
// statement. A key written at table level does appear in this list, unlike one written on a
// column.
TEST(PlanDdlTableTest, ConstraintsInTableThenColumnOrder) {
  DdlPlanning p;
  auto planned = p.plan(
      "CREATE TABLE t (a INTEGER CHECK (a > 0) UNIQUE, b INTEGER CONSTRAINT b_fk REFERENCES p (x) ON DELETE CASCADE, "
      "PRIMARY KEY (a), FOREIGN KEY (b) REFERENCES q (y), CONSTRAINT pos CHECK (b > a))");
  ASSERT_TRUE(planned.has_value()) << planned.error().message();
  const catalog::TableMetadata& t = create_of(planned)->table;
  EXPECT_EQ(constraint_shapes(t.constraints), (std::vector<std::string>{"PrimaryKey(a)", "ForeignKey(b)", "Check()",
                                                                        "Check()", "Unique(a)", "ForeignKey(b)"}));
  // Two checks have the same shape in the list, so the name tells them apart: index 2 is the
  // table-level pos and index 3 is the unnamed one from column a.
  EXPECT_EQ(std::get<tc::Check>(t.constraints[2]).name, "pos");
  const auto& column_check = std::get<tc::Check>(t.constraints[3]);
  EXPECT_EQ(column_check.name, std::nullopt);
  const auto* compared = std::get_if<ast::expr_kind::BinaryOp>(&column_check.expression->kind);
  ASSERT_NE(compared, nullptr) << "the column's CHECK keeps its expression";
  EXPECT_EQ(compared->op, ast::BinaryOp::Gt);
  EXPECT_EQ(std::get<ast::expr_kind::ColumnRef>(compared->left->kind).column, "a");
  // Index 5 is the reference written on column b, pointing to p. The table-level one at index 1
  // has the same shape but points to q.
  const auto& fk = std::get<tc::ForeignKey>(t.constraints[5]);
  EXPECT_EQ(fk.name, "b_fk");
  EXPECT_EQ(fk.referenced_table, "p");
  EXPECT_EQ(fk.referenced_columns, (Names{"x"}));
  EXPECT_EQ(fk.on_delete, ast::ReferentialAction::Cascade);
  // No ON UPDATE is written, so the action is NoAction and is not taken over from ON DELETE.
  EXPECT_EQ(fk.on_update, ast::ReferentialAction::NoAction);
  EXPECT_EQ(t.primary_key, (Names{"a"}));
}

TEST(PlanDdlTableTest, DeferrableForeignKeysAreRefused) {
  const std::string refusal =
      "error[QUIVEL-F001]: feature 'DEFERRABLE constraints' is not supported in this version. Expected in a future "
      "version";
  DdlPlanning p;
  for (const char* sql : {"CREATE TABLE t (b INTEGER REFERENCES p (x) DEFERRABLE)",
                          "CREATE TABLE t (b INTEGER REFERENCES p (x) DEFERRABLE INITIALLY DEFERRED)",
                          "CREATE TABLE t (b INTEGER, FOREIGN KEY (b) REFERENCES p (x) DEFERRABLE)"}) {
    auto planned = p.plan(sql);
    ASSERT_FALSE(planned.has_value()) << sql;
    EXPECT_EQ(planned.error().message(), refusal) << sql;
    // The error points to the start of the statement, not to the DEFERRABLE clause inside it.
    EXPECT_EQ(planned.error().position(), (SourcePosition{1, 1})) << sql;
  }
  // The parser reads INITIALLY DEFERRED as DEFERRABLE too; the flag alone
  // is kept.
  auto parsed = Parser::parse_sql("CREATE TABLE t (b INTEGER REFERENCES p (x) INITIALLY DEFERRED)");
  ASSERT_TRUE(parsed.has_value());
  // Must be a reference, so that the change on the next line reaches the statement that is planned
  // afterwards.
  auto& column = std::get<ast::CreateTable>(parsed->front().kind).columns.at(0);
  // Clears the flag that leads to the refusal while leaving initially_deferred set, a pair of
  // values that the SQL text above does not give.
  std::get<ast::column_constraint::References>(column.constraints.at(0)).deferrable = false;
  auto deferred = p.planner.plan(parsed->front());
  ASSERT_TRUE(deferred.has_value()) << deferred.error().message();
  const auto& fk = std::get<tc::ForeignKey>(create_of(deferred)->table.constraints.at(0));
  EXPECT_TRUE(fk.initially_deferred);
  EXPECT_FALSE(fk.deferrable);
}

TEST(PlanDdlTableTest, GeneratedSequences) {
  DdlPlanning p;
  // The sequence name is a fixed prefix, the table, two underscores and the column, so column id
  // of t gives __quivel_auto__t__id. SERIAL and BIGSERIAL differ in the column type, INTEGER and
  // BIGINT.
  const catalog::TableMetadata serial = p.planned_table("CREATE TABLE t (id SERIAL, big BIGSERIAL, n INTEGER)");
  ASSERT_EQ(serial.columns.size(), 3u);
  EXPECT_EQ(serial.columns[0].generated_sequence, "__quivel_auto__t__id");
  EXPECT_EQ(serial.columns[0].generated_sequence_options, std::nullopt);
  EXPECT_EQ(serial.columns[0].data_type, RT(RT::Integer{}));
  EXPECT_EQ(serial.columns[1].generated_sequence, "__quivel_auto__t__big");
  EXPECT_EQ(serial.columns[1].data_type, RT(RT::BigInt{}));
  // The plain INTEGER column gets no sequence, so one is not attached merely because its
  // neighbours have them.
  EXPECT_EQ(serial.columns[2].generated_sequence, std::nullopt);

  // Outside a table the sequence is named for "pending".
  auto parsed = Parser::parse_sql("CREATE TABLE t (id SERIAL)");
  ASSERT_TRUE(parsed.has_value());
  const auto& def = std::get<ast::CreateTable>(parsed->front().kind).columns.at(0);
  EXPECT_EQ(planner::column_metadata_from_def(def).generated_sequence, "__quivel_auto__pending__id");

  // ALWAYS and BY DEFAULT give the same column.
  const catalog::TableMetadata always =
      p.planned_table("CREATE TABLE t (id BIGINT GENERATED ALWAYS AS IDENTITY (START WITH 5 INCREMENT BY 2))");
  const catalog::TableMetadata by_default =
      p.planned_table("CREATE TABLE t (id BIGINT GENERATED BY DEFAULT AS IDENTITY (START WITH 5 INCREMENT BY 2))");
  ASSERT_EQ(always.columns.size(), 1u);
  EXPECT_EQ(always.columns[0].generated_sequence, "__quivel_auto__t__id");
  // Fatal, because the next lines read through the optional. Unlike a SERIAL column, an identity
  // column with written options carries them in its record.
  ASSERT_TRUE(always.columns[0].generated_sequence_options.has_value());
  EXPECT_EQ(always.columns[0].generated_sequence_options->start, 5);
  EXPECT_EQ(always.columns[0].generated_sequence_options->increment, 2);
  // Compares the complete columns, so any trace of the difference between the two forms would fail
  // here.
  EXPECT_EQ(always.columns, by_default.columns);
}

TEST(PlanDdlTableTest, ColumnClausesWithoutChecks) {
  DdlPlanning p;
  // Repeated and overlapping clauses pass; the last DEFAULT wins.
  const catalog::TableMetadata t =
      p.planned_table("CREATE TABLE t (a INTEGER NOT NULL NOT NULL DEFAULT 1 DEFAULT 2, b TEXT PRIMARY KEY UNIQUE)");
  ASSERT_EQ(t.columns.size(), 2u);
  EXPECT_TRUE(t.columns[0].not_null);
  ASSERT_TRUE(t.columns[0].default_value.has_value());
  // The value is compared as a number literal with its text, so the default is kept as an
  // expression and not evaluated.
  EXPECT_EQ(std::get<ast::expr_kind::Literal>(t.columns[0].default_value->kind).literal,
            ast::Literal(ast::literal::Number{"2"}));
  EXPECT_TRUE(t.columns[1].primary_key && t.columns[1].unique && t.columns[1].not_null);
  // Being both key and unique sets both flags on b, yet the list holds just the unique constraint.
  EXPECT_EQ(constraint_shapes(t.constraints), (std::vector<std::string>{"Unique(b)"}));
}

TEST(PlanDdlTableTest, TableKindOptionsAndExistence) {
  DdlPlanning p;
  EXPECT_EQ(p.planned_table("CREATE TEMPORARY TABLE tt (a INTEGER)").table_type, catalog::TableType::Temporary);

  auto with = p.plan("CREATE TABLE w (a INTEGER) WITH (storage = 'columnar', no_such_option = 7)");
  ASSERT_TRUE(with.has_value()) << with.error().message();
  const auto* create = create_of(with);
  // Options are passed on as pairs of text in the order written, so the number 7 arrives as a
  // string. An unknown option name is no error at this stage.
  EXPECT_EQ(create->with_options,
            (std::vector<std::pair<std::string, std::string>>{{"storage", "columnar"}, {"no_such_option", "7"}}));
  EXPECT_EQ(create->table.storage_options, catalog::StorageOptions{}) << "the executor applies the options";

  p.create("CREATE TABLE t (a INTEGER)");
  // The table lives in namespace sales, yet a CREATE TABLE of the same plain name is refused
  // below. The check for an existing name therefore looks beyond the default namespace.
  p.create("CREATE TABLE elsewhere (a INTEGER)", "sales");
  for (const char* name : {"t", "elsewhere"}) {
    auto again = p.plan(std::string("CREATE TABLE ") + name + " (b TEXT)");
    ASSERT_FALSE(again.has_value()) << name;
    EXPECT_EQ(again.error().message(), std::string("error[QUIVEL-C002]: table '") + name + "' already exists");
    auto if_not_exists = p.plan(std::string("CREATE TABLE IF NOT EXISTS ") + name + " (b TEXT)");
    ASSERT_TRUE(if_not_exists.has_value()) << if_not_exists.error().message();
    // With IF NOT EXISTS a plan is made even though the table is there. The flag has to travel
    // with it, as nothing else in the checked plan tells that an existing table is acceptable.
    EXPECT_TRUE(create_of(if_not_exists)->if_not_exists);
  }
}

// DROP and ALTER TABLE check the table only without IF EXISTS, and only
// in catalog and namespace "default".
TEST(PlanDdlTableTest, DropAndAlter) {
  struct Case {
    const char* sql;
    const char* plan_or_error;
  };
  // The table elsewhere exists in sales, but a DROP without IF EXISTS does not find it, while
  // CREATE TABLE in the test above does. With IF EXISTS the lookup is skipped, so both a missing
  // table and one in sales give a plan that carries the flag.
  const Case cases[] = {
      {"DROP TABLE t", "DropTable { name: \"t\", if_exists: false }"},
      {"DROP TABLE IF EXISTS nope", "DropTable { name: \"nope\", if_exists: true }"},
      {"DROP TABLE IF EXISTS elsewhere", "DropTable { name: \"elsewhere\", if_exists: true }"},
      {"DROP TABLE nope", "error[QUIVEL-C001]: table 'nope' not found at line 1, column 1"},
      {"DROP TABLE elsewhere", "error[QUIVEL-C001]: table 'elsewhere' not found at line 1, column 1"},
      {"ALTER TABLE elsewhere ADD COLUMN c INTEGER",
       "error[QUIVEL-C001]: table 'elsewhere' not found at line 1, column 1"},
      {"ALTER TABLE nope RENAME TO other", "error[QUIVEL-C001]: table 'nope' not found at line 1, column 1"},
      // The action reaches the executor unchecked.
      {"ALTER TABLE t RENAME COLUMN nope TO x",
       "AlterTable { name: \"t\", if_exists: false, action: RenameColumn { old_name: \"nope\", new_name: \"x\" } }"},
      {"ALTER TABLE IF EXISTS elsewhere DROP COLUMN a",
       "AlterTable { name: \"elsewhere\", if_exists: true, action: DropColumn { if_exists: false, name: \"a\" } }"},
  };
  DdlPlanning p;
  p.create("CREATE TABLE t (a INTEGER)");
  p.create("CREATE TABLE elsewhere (a INTEGER)", "sales");
  // The outcome is one string for both results, the plan's text or the error message, so a single
  // comparison covers success and failure.
  for (const Case& c : cases) EXPECT_EQ(p.outcome(c.sql), c.plan_or_error) << c.sql;

  auto add = p.plan("ALTER TABLE t ADD COLUMN id SERIAL NOT NULL");
  ASSERT_TRUE(add.has_value()) << add.error().message();
  const auto* alter = add->get_if<lp::AlterTable>();
  ASSERT_NE(alter, nullptr);
  const auto* added = std::get_if<ast::alter_table_action::AddColumn>(&alter->action);
  ASSERT_NE(added, nullptr);
  // The action still holds the parsed column definition, and its catalog form is made from it in a
  // separate step. That step does not know the table, so the sequence is named for pending instead
  // of t.
  const catalog::ColumnMetadata column = planner::column_metadata_from_def(added->column);
  EXPECT_EQ(column.generated_sequence, "__quivel_auto__pending__id");
  EXPECT_TRUE(column.not_null);
}

// A key written after the columns must mark its column just as one written on the column does: a
// is listed as not nullable with PRI, and b stays nullable with an empty mark.
TEST(PlanDdlTableTest, DescribeShowsATableLevelKey) {
  DdlPlanning p;
  p.create("CREATE TABLE t (a INTEGER, b TEXT, PRIMARY KEY (a))");
  auto described = p.plan("DESCRIBE t");
  ASSERT_TRUE(described.has_value()) << described.error().message();
  const auto* values = described->get_if<lp::Values>();
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->rows.size(), 2u);
  // Assumes a string literal and throws on anything else, so a NULL cell would fail the test
  // instead of passing as an empty text.
  auto text = [](const TypedExpr& e) { return std::get<ast::literal::String>(std::get<typed_expr::Literal>(e.kind).value).value; };
  // In a DESCRIBE row, index 2 is the null column and index 3 the key column.
  EXPECT_EQ(text(values->rows[0][2]), "NO");
  EXPECT_EQ(text(values->rows[0][3]), "PRI");
  EXPECT_EQ(text(values->rows[1][2]), "YES");
  EXPECT_EQ(text(values->rows[1][3]), "");
}

}  // namespace
}  // namespace quivel_sql
