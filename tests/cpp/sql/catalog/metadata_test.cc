/*
 * Checks the plain data types of the catalog: the defaults that the create functions fill in, name
 * lookup, equality and hashing of full names, copying and the debug text. Nothing here needs a
 * store or a catalog. The tests pin down details that other code can come to rely on, such as the
 * first match winning among equal names, pointers that lead into the table itself, and the order
 * of fields in hashes and text.
 */
#include "sql/catalog/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quivel_sql::catalog {
namespace {

using T = ResolvedType;

ColumnMetadata col(std::string_view name, ResolvedType type = T::Integer{}) {
  return ColumnMetadata::create(name, std::move(type));
}

// Records what AbslHashValue feeds the hasher, in order.
struct RecordingHasher {
  // Works in place of Abseil's hash state, whose protocol passes the state by value through a
  // static combine and returns it. Each value is turned into a string, and the fold runs left to
  // right, so parts keeps the order of the arguments.
  std::vector<std::string> parts;
  template <class... Ts>
  static RecordingHasher combine(RecordingHasher h, const Ts&... values) {
    (h.parts.emplace_back(values), ...);
    return h;
  }
};

TEST(TableMetadataTest, CreateFillsTheDefaults) {
  const TableMetadata t = TableMetadata::create("orders", {col("id")});
  // Id 0 is just what create leaves; the caller sets the real id afterwards.
  EXPECT_EQ(t.table_id, 0u);
  EXPECT_EQ(t.name, "orders");
  EXPECT_EQ(t.catalog_name, "default");
  EXPECT_EQ(t.namespace_name, "default");
  EXPECT_EQ(t.table_type, TableType::Managed);
  EXPECT_EQ(t.data_source_format, DataSourceFormat::Quivel);
  ASSERT_EQ(t.columns.size(), 1u);
  EXPECT_FALSE(t.primary_key.has_value());
  EXPECT_TRUE(t.constraints.empty());
  EXPECT_EQ(t.storage_options.storage_type, StorageType::Row);
  EXPECT_EQ(t.storage_options.compression, Compression::Lz4);
  EXPECT_EQ(t.storage_options.row_group_size, 100000u);
  EXPECT_EQ(t.storage_options.row_id_mode, RowIdMode::Direct);
  EXPECT_FALSE(t.storage_location.has_value());
  EXPECT_FALSE(t.comment.has_value());
  EXPECT_TRUE(t.properties.empty());
}

// Without columns, lookups answer with null or nullopt and not with an error, even for an empty
// name.
TEST(TableMetadataTest, EmptyColumnListIsAccepted) {
  const TableMetadata t = TableMetadata::create("empty", {});
  EXPECT_TRUE(t.columns.empty());
  EXPECT_TRUE(t.column_names().empty());
  EXPECT_EQ(t.get_column("id"), nullptr);
  EXPECT_FALSE(t.get_column_index("").has_value());
}

TEST(ColumnMetadataTest, CreateLeavesFlagsFalseAndExtrasAbsent) {
  const ColumnMetadata c = ColumnMetadata::create("price", T::Decimal{10, 2});
  EXPECT_EQ(c.name, "price");
  EXPECT_EQ(c.data_type, ResolvedType(T::Decimal{10, 2}));
  EXPECT_FALSE(c.not_null);
  EXPECT_FALSE(c.primary_key);
  EXPECT_FALSE(c.unique);
  EXPECT_FALSE(c.default_value.has_value());
  EXPECT_FALSE(c.generated_sequence.has_value());
  EXPECT_FALSE(c.generated_sequence_options.has_value());
}

TEST(TableMetadataTest, LookupsAreExactAndTakeTheFirstMatch) {
  // Holds "id" twice and one column with an empty name, since neither create nor the lookups
  // reject such names. The first "id" is Integer and the second Text, so the type shows which one
  // was found.
  TableMetadata t = TableMetadata::create("t", {col("id"), col("name", T::Text{}), col("id", T::Text{}), col("")});
  struct Case {
    std::string_view name;
    std::optional<std::size_t> index;
  };
  const std::vector<Case> cases = {
      {"id", 0}, {"name", 1}, {"ID", std::nullopt}, {"Name", std::nullopt}, {"i", std::nullopt},
      {"idx", std::nullopt}, {"", 3}, {"name ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.get_column_index(c.name), c.index) << c.name;
    const ColumnMetadata* found = t.get_column(c.name);
    if (c.index) {
      // Compares addresses: the lookup returns a pointer into t.columns, not to a copy. Like any
      // pointer into a vector, it stops being valid when the vector reallocates.
      EXPECT_EQ(found, &t.columns[*c.index]) << c.name;
    } else {
      EXPECT_EQ(found, nullptr) << c.name;
    }
  }
  EXPECT_EQ(t.get_column("id")->data_type, ResolvedType(T::Integer{}));
  // The views refer to the table's own strings, so t has to outlive them. Duplicates and the empty
  // name are kept, in column order.
  EXPECT_EQ(t.column_names(), (std::vector<std::string_view>{"id", "name", "id", ""}));
}

TEST(IndexMetadataTest, CreateAndOptions) {
  IndexMetadata i = IndexMetadata::create(7, "idx", "docs", {"body"});
  EXPECT_EQ(i.index_id, 7u);
  EXPECT_EQ(i.catalog_name, "default");
  EXPECT_EQ(i.namespace_name, "default");
  EXPECT_EQ(i.table, "docs");
  EXPECT_EQ(i.columns, (std::vector<std::string>{"body"}));
  EXPECT_TRUE(i.column_indices.empty());
  EXPECT_FALSE(i.unique);
  EXPECT_FALSE(i.method.has_value());
  EXPECT_TRUE(i.options.empty());
  EXPECT_FALSE(i.get_option("fts_format_version").has_value());

  i.options = {{"old", "x"}};
  // with_options is called on an rvalue and replaces the whole list, so "old" is gone. Of the two
  // equal keys the first one answers, "2" and not "1", but both stay in the list, which makes
  // three entries.
  IndexMetadata with = std::move(i).with_options(
      {{"tokenizer", "simple"}, {"fts_format_version", "2"}, {"fts_format_version", "1"}});
  EXPECT_EQ(with.get_option("fts_format_version"), std::optional<std::string_view>("2"));
  EXPECT_EQ(with.get_option("tokenizer"), std::optional<std::string_view>("simple"));
  EXPECT_FALSE(with.get_option("old").has_value());
  EXPECT_FALSE(with.get_option("FTS_FORMAT_VERSION").has_value());
  EXPECT_EQ(with.options.size(), 3u);
  EXPECT_EQ(with.name, "idx");
}

TEST(FqnTest, EqualityAndHashCoverEveryField) {
  const TableFqn base = TableFqn::create("c", "n", "t");
  const std::vector<TableFqn> different = {
      TableFqn::create("c", "m", "t"), TableFqn::create("d", "n", "t"), TableFqn::create("c", "n", "u"),
      TableFqn::create("c", "nt", ""), TableFqn::create("cn", "", "t"),
  };
  EXPECT_EQ(base, TableFqn::create("c", "n", "t"));
  EXPECT_EQ(std::hash<TableFqn>{}(base), std::hash<TableFqn>{}(TableFqn::create("c", "n", "t")));
  std::unordered_set<TableFqn> set = {base};
  for (const auto& d : different) {
    EXPECT_NE(d, base);
    // Tested before its own insert, so each name must also differ from those added before it. The
    // set ends with the base and the five others, six in all.
    EXPECT_FALSE(set.contains(d)) << d.catalog << "." << d.namespace_name << "." << d.table;
    set.insert(d);
  }
  EXPECT_EQ(set.size(), different.size() + 1);

  // Unequal names may still share a hash value, so a test cannot demand different hashes. Looking
  // at what is fed to the hasher shows instead that each field takes part, in order.
  EXPECT_EQ(AbslHashValue(RecordingHasher{}, base).parts, (std::vector<std::string>{"c", "n", "t"}));
  EXPECT_EQ(AbslHashValue(RecordingHasher{}, IndexFqn::create("c", "n", "t", "i")).parts,
            (std::vector<std::string>{"c", "n", "t", "i"}));

  const IndexFqn index = IndexFqn::create("c", "n", "t", "i");
  EXPECT_NE(index, IndexFqn::create("c", "n", "t", "j"));
  EXPECT_NE(index, IndexFqn::create("c", "x", "t", "i"));
  std::unordered_set<IndexFqn> indexes = {index, IndexFqn::create("c", "n", "t", "j")};
  EXPECT_TRUE(indexes.contains(IndexFqn::create("c", "n", "t", "i")));
  EXPECT_EQ(indexes.size(), 2u);
}

TEST(FqnTest, BuiltFromMetadata) {
  TableMetadata t = TableMetadata::create("orders", {});
  t.catalog_name = "main";
  t.namespace_name = "sales";
  EXPECT_EQ(TableFqn::from(t), TableFqn::create("main", "sales", "orders"));

  IndexMetadata i = IndexMetadata::create(1, "orders_by_day", "orders", {"day"});
  // Only the namespace is set on the index. Its catalog stays "default" although the table above
  // is in "main", because from reads the index's own fields and does not look up the table.
  i.namespace_name = "sales";
  const IndexFqn fqn = IndexFqn::from(i);
  EXPECT_EQ(fqn.catalog, "default");
  EXPECT_EQ(fqn.namespace_name, "sales");
  EXPECT_EQ(fqn.table, "orders");
  EXPECT_EQ(fqn.index, "orders_by_day");
}

// Fills the parts that hold nested data: a default expression, sequence options, a CHECK
// expression and properties. Each call builds everything anew and gives an equal table, so a
// second call can serve as the expected value.
TableMetadata rich_table() {
  ColumnMetadata id = col("id", T::BigInt{});
  id.primary_key = true;
  id.not_null = true;
  id.generated_sequence = "orders_id_seq";
  ast::SequenceOptions seq;
  seq.start = 10;
  id.generated_sequence_options = seq;
  ColumnMetadata status = col("status", T::Text{});
  status.default_value = ast::Expr{ast::expr_kind::Literal{ast::literal::String{"new"}}, ast::Span{}};
  TableMetadata t = TableMetadata::create("orders", {id, status});
  t.table_id = 3;
  t.primary_key = std::vector<std::string>{"id"};
  t.constraints.push_back(ast::table_constraint::Check{
      "c", ast::Expr{ast::expr_kind::ColumnRef{std::nullopt, "status"}, ast::Span{}}, ast::Span{}});
  // Added as "b" then "a" on purpose: the debug text test expects them sorted by key.
  t.properties["b"] = "2";
  t.properties["a"] = "1";
  return t;
}

TEST(TableMetadataTest, CopiesAreDeep) {
  const TableMetadata source = rich_table();
  TableMetadata copy = source;
  EXPECT_EQ(copy, source);
  // The three edits below reach into the copy's nested parts: the default's literal, the sequence
  // options and the column reference inside the CHECK. If the copy shared one of these nodes with
  // source, source would change as well.
  std::get<ast::literal::String>(
      std::get<ast::expr_kind::Literal>(copy.columns[1].default_value->kind).literal)
      .value = "old";
  copy.columns[0].generated_sequence_options->start = 11;
  auto& check = std::get<ast::table_constraint::Check>(copy.constraints[0]);
  std::get<ast::expr_kind::ColumnRef>(check.expression->kind).column = "other";
  EXPECT_NE(copy, source);
  // source is compared with a newly built table, because comparing it with the edited copy could
  // not show whether source itself had stayed the same.
  EXPECT_EQ(source, rich_table());
}

TEST(MetadataDebugTest, NamesTypeAndFieldsInOrder) {
  EXPECT_EQ(StorageOptions{}.debug_text(),
            "StorageOptions { storage_type: Row, compression: Lz4, row_group_size: 100000, row_id_mode: Direct }");
  EXPECT_EQ(col("a", T::Decimal{10, 2}).debug_text(),
            "ColumnMetadata { name: \"a\", data_type: Decimal { precision: 10, scale: 2 }, not_null: false, "
            "primary_key: false, unique: false, default: None, generated_sequence: None, "
            "generated_sequence_options: None }");
  // Some values take a wrapped form in the text: an optional prints as Some(...) or None, and
  // options print as a list of pairs.
  IndexMetadata i = IndexMetadata::create(2, "i", "t", {"a"});
  i.column_indices = {0};
  i.method = ast::IndexMethod::Hnsw;
  i.options = {{"m", "16"}};
  EXPECT_EQ(i.debug_text(),
            "IndexMetadata { index_id: 2, name: \"i\", catalog_name: \"default\", namespace_name: \"default\", "
            "table: \"t\", columns: [\"a\"], column_indices: [0], unique: false, method: Some(Hnsw), "
            "options: [(\"m\", \"16\")] }");

  const std::string table = rich_table().debug_text();
  const std::vector<std::string_view> fields = {
      "TableMetadata { table_id: 3, ", "name: \"orders\"", "catalog_name:", "namespace_name:",
      "table_type: Managed", "data_source_format: Quivel", "columns: [ColumnMetadata { name: \"id\"",
      "primary_key: Some([\"id\"])", "constraints: [Check {", "storage_options: StorageOptions {",
      "storage_location: None", "comment: None", "properties: [(\"a\", \"1\"), (\"b\", \"2\")] }"};
  // Each search starts where the last match ended, so the pieces must occur in this order. A name
  // that occurs more than once, such as primary_key, which each column prints too, is matched at
  // its first place after the previous piece.
  std::size_t at = 0;
  for (const auto f : fields) {
    const std::size_t found = table.find(f, at);
    ASSERT_NE(found, std::string::npos) << f << " after " << at << " in " << table;
    at = found + f.size();
  }
  // The last piece includes the closing brace, so ending exactly at the text's size shows that
  // nothing follows the properties.
  EXPECT_EQ(at, table.size());
}

TEST(EnumTest, VariantNamesInOrder) {
  EXPECT_EQ(to_string(StorageType::Columnar), "Columnar");
  EXPECT_EQ(to_string(Compression::None), "None");
  EXPECT_EQ(to_string(Compression::Zstd), "Zstd");
  EXPECT_EQ(to_string(RowIdMode::None), "None");
  EXPECT_EQ(to_string(TableType::View), "View");
  EXPECT_EQ(to_string(TableType::Temporary), "Temporary");
  EXPECT_EQ(to_string(DataSourceFormat::Delta), "Delta");
  // Fixes the numeric value of a variant as well as its name, so putting a new variant in front of
  // External or Parquet fails here.
  EXPECT_EQ(static_cast<int>(TableType::External), 1);
  EXPECT_EQ(static_cast<int>(DataSourceFormat::Parquet), 1);
  // Checked at compile time: each of these enums must fit in a single byte, so a change of the
  // underlying type stops the build.
  static_assert(sizeof(StorageType) == 1 && sizeof(Compression) == 1 && sizeof(RowIdMode) == 1 &&
                sizeof(TableType) == 1 && sizeof(DataSourceFormat) == 1);
}

}  // namespace
}  // namespace quivel_sql::catalog
