// The catalog listings: DESCRIBE, SHOW TABLES, SHOW INDEXES and the four
// information-schema relations. Each is read from the catalog view while
// the statement is planned and becomes literal rows, so that a listing
// shows what this transaction has created or dropped so far, and running
// it touches no catalog. Tables come in catalog, namespace and name order
// as bytes, whatever order the catalog keeps them in, so a listing reads
// the same on every run.

#include "sql/planner/metadata_relations.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "core/variant_util.h"
#include "sql/planner/planner.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
using RT = ResolvedType;

// Builds each listing as a Values plan: a relation name is mapped to a Listing, which then selects
// both the rows and the schema. DESCRIBE looks up a single table and returns early, while the
// other listings walk the sorted tables and append rows per table, index, index column or
// constraint. Cells are matched to columns by position alone, so the rows built in metadata_values
// must keep the order, count and types given in schema_of. A new listing therefore needs a name, a
// schema and a case that builds its rows.
enum class Listing : std::uint8_t { Describe, ShowTables, ShowIndexes, Tables, Columns, Indexes, TableConstraints };

// Exact, case-sensitive match over a short fixed table: "show_tables" is found, "SHOW_TABLES"
// gives nullopt.
std::optional<Listing> listing_named(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Listing>, 7> kNames = {{
      {"describe", Listing::Describe},
      {"show_tables", Listing::ShowTables},
      {"show_indexes", Listing::ShowIndexes},
      {"information_schema.tables", Listing::Tables},
      {"information_schema.columns", Listing::Columns},
      {"information_schema.indexes", Listing::Indexes},
      {"information_schema.table_constraints", Listing::TableConstraints},
  }};
  for (const auto& [n, listing] : kNames) {
    if (n == name) return listing;
  }
  return std::nullopt;
}

// The column order here is a contract with metadata_values, which writes its cells in the same
// sequence. Moving a column means moving its cell too.
std::vector<catalog::ColumnMetadata> schema_of(Listing listing) {
  const RT text = RT::Text{};
  const RT bigint = RT::BigInt{};
  const RT boolean = RT::Boolean{};
  // Wraps the braced list in a span, since metadata_schema takes one. The list's storage lasts
  // only until the call's full expression ends, so the span must not be kept beyond it.
  auto schema = [](std::initializer_list<planner::MetadataColumn> columns) {
    return planner::metadata_schema(std::span(columns.begin(), columns.size()));
  };
  switch (listing) {
    case Listing::Describe:
      return schema({{"column_name", text},
                     {"column_type", text},
                     {"null", text},
                     {"key", text},
                     {"default", text},
                     {"extra", text}});
    case Listing::ShowTables:
      return schema({{"table_name", text}});
    case Listing::ShowIndexes:
      return schema({{"table_name", text}, {"index_name", text}, {"is_unique", boolean}, {"index_type", text}});
    case Listing::Tables:
      return schema({{"table_catalog", text}, {"table_schema", text}, {"table_name", text}, {"table_type", text}});
    case Listing::Columns:
      return schema({{"table_catalog", text},
                     {"table_schema", text},
                     {"table_name", text},
                     {"column_name", text},
                     {"ordinal_position", bigint},
                     {"column_default", text},
                     {"is_nullable", text},
                     {"data_type", text}});
    case Listing::Indexes:
      return schema({{"table_catalog", text},
                     {"table_schema", text},
                     {"table_name", text},
                     {"index_name", text},
                     {"is_unique", boolean},
                     {"index_type", text},
                     {"ordinal_position", bigint},
                     {"column_name", text}});
    case Listing::TableConstraints:
      return schema({{"constraint_catalog", text},
                     {"constraint_schema", text},
                     {"constraint_name", text},
                     {"table_name", text},
                     {"constraint_type", text}});
  }
  // Every named Listing returns from the switch above, so this is reached only by a value outside
  // the enum. The switch has no default, which lets a compiler warn when a new listing has no
  // schema.
  quivel_core::internal_fault("internal error: entered unreachable code: validated metadata surface");
}

// ---- cells: literals without a position ----

TypedExpr cell(ast::Literal value, ResolvedType type) {
  return TypedExpr{typed_expr::Literal{std::move(value)}, std::move(type), ast::Span{}};
}
TypedExpr text_cell(std::string text) { return cell(ast::literal::String{std::move(text)}, RT::Text{}); }
// The NULL is typed as text, so it fits the text columns whose cells may be missing.
TypedExpr null_cell() { return cell(ast::literal::Null{}, RT::Text{}); }
// Number literals hold their digits as text, so 3 becomes the literal "3" with type BigInt.
TypedExpr integer_cell(std::uint64_t value) { return cell(ast::literal::Number{std::to_string(value)}, RT::BigInt{}); }
TypedExpr boolean_cell(bool value) { return cell(ast::literal::Boolean{value}, RT::Boolean{}); }
// A missing text becomes NULL, while an empty string stays an empty string; the two are different
// cells to a reader of the listing.
TypedExpr optional_text_cell(std::optional<std::string> text) {
  return text ? text_cell(std::move(*text)) : null_cell();
}

// ---- the fixed texts ----

std::string_view table_type_text(catalog::TableType type) {
  switch (type) {
    case catalog::TableType::Managed:
      return "BASE TABLE";
    case catalog::TableType::External:
      return "FOREIGN TABLE";
    case catalog::TableType::Temporary:
      return "LOCAL TEMPORARY";
    case catalog::TableType::View:
      return "VIEW";
  }
  // Each named table type has returned by now; this covers a value outside the enum.
  return "BASE TABLE";
}

// An index with no recorded method is listed as BTREE, the same text as one that names BTree
// explicitly.
std::string_view index_type_text(const std::optional<ast::IndexMethod>& method) {
  if (!method) return "BTREE";
  switch (*method) {
    case ast::IndexMethod::BTree:
      return "BTREE";
    case ast::IndexMethod::Hnsw:
      return "HNSW";
    case ast::IndexMethod::Fts:
      return "FTS";
  }
  return "BTREE";
}

// Indexed by the variant's active alternative, so the texts must stay in the order in which
// ast::TableConstraint declares its alternatives. A fifth alternative needs a fifth text, or the
// index would run past the array.
std::string_view constraint_type_text(const ast::TableConstraint& constraint) {
  static constexpr std::array<std::string_view, 4> kTexts = {"PRIMARY KEY", "UNIQUE", "CHECK", "FOREIGN KEY"};
  return kTexts[constraint.index()];
}

// The lambda spells out its reference return type. With a deduced type it would return a copy, and
// the function would hand back a reference to a dead temporary. The result is valid only as long
// as the constraint itself.
const std::optional<std::string>& constraint_name(const ast::TableConstraint& constraint) {
  return std::visit([](const auto& c) -> const std::optional<std::string>& { return c.name; }, constraint);
}

// Looks at not_null alone; the primary_key flag plays no part in this text.
std::string_view nullable_text(const catalog::ColumnMetadata& column) { return column.not_null ? "NO" : "YES"; }

// The order of the tests gives the primary key precedence: a column flagged both primary and
// unique shows PRI. A column with neither shows an empty string, not NULL.
std::string_view key_text(const catalog::ColumnMetadata& column) {
  if (column.primary_key) return "PRI";
  if (column.unique) return "UNI";
  return "";
}

// In quotes, each quote inside doubled: the text as SQL would spell it.
std::string quoted(std::string_view prefix, std::string_view text) {
  // The prefix is copied as it is and stays outside the quotes: "INTERVAL " with 1 day gives
  // INTERVAL '1 day', and an empty prefix with it's gives 'it''s'.
  std::string out(prefix);
  // Counts the two outer quotes but not the doubled ones, so text with quotes inside may still
  // make the string grow.
  out.reserve(prefix.size() + text.size() + 2);
  out += '\'';
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// ---- the table list ----

// Every table the view shows, by (catalog, namespace, name) as bytes;
// std::string compares its bytes unsigned, and a prefix first.
std::vector<catalog::TableMetadata> sorted_tables(const catalog::Catalog& catalog) {
  std::vector<catalog::TableMetadata> tables = catalog.list_tables();
  // Name decides only within one namespace: (c, a, z) comes before (c, b, a). The sort is stable,
  // so entries equal in all three parts keep the order in which the catalog returned them.
  std::ranges::stable_sort(tables, [](const catalog::TableMetadata& a, const catalog::TableMetadata& b) {
    return std::tie(a.catalog_name, a.namespace_name, a.name) < std::tie(b.catalog_name, b.namespace_name, b.name);
  });
  return tables;
}

// Sorts pointers by index name, so the metadata itself is neither copied nor moved. A table
// without indexes is expected to add no rows, and the callers simply loop over the result.
std::vector<const catalog::IndexMetadata*> sorted_indexes(const catalog::Catalog& catalog, std::string_view table) {
  std::vector<const catalog::IndexMetadata*> indexes = catalog.get_indexes_for_table(table);
  std::ranges::stable_sort(indexes, [](const catalog::IndexMetadata* a, const catalog::IndexMetadata* b) {
    return a->name < b->name;
  });
  return indexes;
}

}  // namespace

// Rows carry no column names, so keeping the order of the pairs is what ties each cell to its
// heading.
std::vector<catalog::ColumnMetadata> planner::metadata_schema(std::span<const MetadataColumn> columns) {
  std::vector<catalog::ColumnMetadata> schema;
  schema.reserve(columns.size());
  for (const auto& [name, type] : columns) schema.push_back(catalog::ColumnMetadata::create(name, type));
  return schema;
}

// No default and a non-literal default both return nullopt, which the listings show as a NULL
// cell. An explicit DEFAULT NULL returns the four-letter text NULL instead, so the two cases can
// be told apart.
std::optional<std::string> planner::metadata_default(const ast::OptionalBox<ast::Expr>& default_value) {
  if (!default_value) return std::nullopt;
  const auto* literal = std::get_if<ast::expr_kind::Literal>(&default_value->kind);
  if (literal == nullptr) return std::nullopt;
  // Every branch must return std::string for the visit to compile, hence the explicit conversions.
  // Numbers keep their stored digits without quotes, while strings and intervals go through
  // quoted.
  return std::visit(quivel_core::Overloaded{
                        [](const ast::literal::Number& n) { return n.value; },
                        [](const ast::literal::String& s) { return quoted("", s.value); },
                        [](const ast::literal::Boolean& b) { return std::string(b.value ? "TRUE" : "FALSE"); },
                        [](const ast::literal::Null&) { return std::string("NULL"); },
                        [](const ast::literal::Interval& i) { return quoted("INTERVAL ", i.value); },
                    },
                    literal->literal);
}

// The table argument matters to two listings: DESCRIBE requires it and SHOW INDEXES uses it as a
// filter. The others ignore it. The line and column serve only to place a table-not-found error.
PlannerResult<LogicalPlan> Planner::metadata_values(std::string_view relation, std::optional<std::string_view> table,
                                                    std::uint64_t line, std::uint64_t column) const {
  const std::optional<Listing> listing = listing_named(relation);
  // An unknown relation name is treated as a fault in the program, not as a user error, so callers
  // must pass only names that listing_named knows.
  if (!listing) quivel_core::internal_fault("internal error: entered unreachable code: validated metadata surface");
  auto not_found = [&](std::string_view name) {
    return std::unexpected(PlannerError::TableNotFound{std::string(name), SourcePosition{line, column}});
  };

  std::vector<lp::Row> rows;
  if (*listing == Listing::Describe) {
    // One table by name in any namespace; the whole catalog is not needed.
    if (!table) return std::unexpected(PlannerError::InvalidPragma{"describe", "DESCRIBE requires a table name"});
    const catalog::TableMetadata* described = catalog_.get_table(*table);
    if (described == nullptr) return not_found(*table);
    rows.reserve(described->columns.size());
    // One row per column in the table's own order, with six cells matching the Describe schema.
    // The last one, extra, is always empty text.
    for (const auto& c : described->columns) {
      rows.push_back(lp::Row{text_cell(c.name), text_cell(c.data_type.to_string()),
                             text_cell(std::string(nullable_text(c))), text_cell(std::string(key_text(c))),
                             optional_text_cell(planner::metadata_default(c.default_value)), text_cell("")});
    }
    return lp::Values{std::move(rows), schema_of(*listing)};
  }
  // Without this check a misspelled table would look the same as one with no indexes, since both
  // would give zero rows. Now the first is an error and the second an empty listing.
  if (*listing == Listing::ShowIndexes && table && !catalog_.table_exists(*table)) return not_found(*table);

  const std::vector<catalog::TableMetadata> tables = sorted_tables(catalog_);
  for (const catalog::TableMetadata& t : tables) {
    switch (*listing) {
      // DESCRIBE has already returned above; the case is here so that the switch names every
      // listing.
      case Listing::Describe:
        break;
      case Listing::ShowTables:
        rows.push_back(lp::Row{text_cell(t.name)});
        break;
      case Listing::ShowIndexes:
        // This break leaves the switch, not the loop, so the walk goes on to the next table.
        if (table && t.name != *table) break;
        for (const catalog::IndexMetadata* index : sorted_indexes(catalog_, t.name)) {
          rows.push_back(lp::Row{text_cell(t.name), text_cell(index->name), boolean_cell(index->unique),
                                 text_cell(std::string(index_type_text(index->method)))});
        }
        break;
      case Listing::Tables:
        rows.push_back(lp::Row{text_cell(t.catalog_name), text_cell(t.namespace_name), text_cell(t.name),
                               text_cell(std::string(table_type_text(t.table_type)))});
        break;
      case Listing::Columns:
        // Positions count from 1 while the vector counts from 0: the first column has i = 0 and is
        // listed as 1.
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
          const catalog::ColumnMetadata& c = t.columns[i];
          rows.push_back(lp::Row{text_cell(t.catalog_name), text_cell(t.namespace_name), text_cell(t.name),
                                 text_cell(c.name), integer_cell(i + 1),
                                 optional_text_cell(planner::metadata_default(c.default_value)),
                                 text_cell(std::string(nullable_text(c))), text_cell(c.data_type.to_string())});
        }
        break;
      case Listing::Indexes:
        // One row per indexed column, not per index: an index on (a, b) gives two rows that differ
        // only in position, 1 and 2, and in column name. The catalog and namespace cells come from
        // the index's metadata, the table name from the table.
        for (const catalog::IndexMetadata* index : sorted_indexes(catalog_, t.name)) {
          for (std::size_t i = 0; i < index->columns.size(); ++i) {
            rows.push_back(lp::Row{text_cell(index->catalog_name), text_cell(index->namespace_name), text_cell(t.name),
                                   text_cell(index->name), boolean_cell(index->unique),
                                   text_cell(std::string(index_type_text(index->method))), integer_cell(i + 1),
                                   text_cell(index->columns[i])});
          }
        }
        break;
      case Listing::TableConstraints:
        // An unnamed constraint is named by its place among all of the
        // table's constraints, named ones counted too.
        for (std::size_t i = 0; i < t.constraints.size(); ++i) {
          const ast::TableConstraint& constraint = t.constraints[i];
          const std::optional<std::string>& name = constraint_name(constraint);
          // The number in a made-up name starts at 0, unlike the ordinal positions above. For
          // table t with an unnamed CHECK, a key named pk and an unnamed UNIQUE, in that order,
          // the names are t_constraint_0, pk and t_constraint_2.
          rows.push_back(lp::Row{text_cell(t.catalog_name), text_cell(t.namespace_name),
                                 text_cell(name ? *name : fmt::format("{}_constraint_{}", t.name, i)),
                                 text_cell(t.name), text_cell(std::string(constraint_type_text(constraint)))});
        }
        break;
    }
  }
  // The schema comes from the listing and not from the rows, so an empty catalog still gives a
  // relation with its full set of columns.
  return lp::Values{std::move(rows), schema_of(*listing)};
}

}  // namespace quivel_sql
