/*
 * Pins the stored form of catalog metadata byte by byte and checks how it reads back. Records for
 * catalogs, namespaces, tables, indexes and column types are compared with hex literals and
 * decoded again. A table passes from TableMetadata through PersistedTableMeta and returns by
 * table_metadata_from, with constraints and column defaults carried as JSON properties. Later
 * tests cover the key strings, the name checks that keep those keys reversible, and the
 * translation of catalog errors into SQL errors. Several tests patch the shared example records at
 * fixed offsets, so a layout change moves those numbers too.
 */
#include "sql/catalog/records.h"

#include <gtest/gtest.h>

#include "catalog_test_util.h"
#include "core/binary_record.h"
#include "sql/catalog/json_properties.h"
#include "sql/catalog/keys.h"
#include "sql/unified_error.h"

namespace quivel_sql::catalog {
namespace {

using quivel_test::hex;
using quivel_test::unhex;
using testing::error_text;
using P = PersistedType;
using R = ResolvedType;

// A string is stored as an eight-byte little-endian length followed by its bytes, with no
// terminator: here 7 and then the seven letters of "default". The block stands for both the
// catalog name and the namespace name in the expected records.
const std::string kDefaultText = "07 00 00 00 00 00 00 00 64 65 66 61 75 6C 74";

// The index of the worked example: idx on t(a), position 0, BTree.
PersistedIndexMeta example_index() {
  // The catalog and namespace names are not set here, so they keep their "default" values, which
  // the expected bytes and the version 1 comparison both depend on.
  PersistedIndexMeta i;
  i.index_id = 1;
  i.name = "idx";
  i.table = "t";
  i.columns = {"a"};
  i.column_indices = {0};
  i.method = PersistedIndexType::BTree;
  return i;
}

// Offsets in this 71-byte form: index_id at 0, name at 4, table at 15, columns at 24, the
// column_indices count at 41 with its one eight-byte value at 49, the unique flag at 57, the
// method at 58 as a 01 byte plus a four-byte zero, and the options count at 63. Other tests patch
// or cut at 41, 57 and 71.
const std::string kExampleIndexV1 =
    "01 00 00 00"
    " 03 00 00 00 00 00 00 00 69 64 78"
    " 01 00 00 00 00 00 00 00 74"
    " 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 61"
    " 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
    " 00"
    " 01 00 00 00 00"
    " 00 00 00 00 00 00 00 00";

// Table 1 "t" with column id INTEGER NOT NULL, part of the primary key.
TableMetadata example_table() {
  // The primary key is recorded twice, as a flag on the column and as a name list on the table,
  // and the stored record holds both.
  ColumnMetadata id = ColumnMetadata::create("id", R::Integer{});
  id.not_null = true;
  id.primary_key = true;
  TableMetadata t = TableMetadata::create("t", {id});
  t.table_id = 1;
  t.primary_key = std::vector<std::string>{"id"};
  return t;
}

// Nineteen bytes: ten for the name "id", four for the type tag (0 is INTEGER), then single bytes
// for not_null and primary_key, both 01, and three more zero bytes. The zero at offset 17 is an
// option tag, which InvalidBytesFail patches.
const std::string kExampleColumn = "02 00 00 00 00 00 00 00 69 64 00 00 00 00 01 01 00 00 00";
// Four little-endian four-byte values: storage type 0, compression 1, the number 100000 (A0 86 01
// 00 is 0x000186A0) and row-id mode 1.
const std::string kDefaultStorage = "00 00 00 00 01 00 00 00 A0 86 01 00 01 00 00 00";
// Built from the strings above at start-up. Constants in one source file are initialized in the
// order they are defined, so those strings must stay above this one. Offsets used below: name text
// at 12, table type at 43, data source format at 47, column count at 51, the column at 59, primary
// key at 78, storage options at 97 and the property count at 115, for 123 bytes in total.
const std::string kExampleTable = "01 00 00 00 01 00 00 00 00 00 00 00 74 " + kDefaultText + " " + kDefaultText +
                                  " 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 " + kExampleColumn +
                                  " 01 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 69 64 " + kDefaultStorage +
                                  " 00 00 00 00 00 00 00 00 00 00";

std::string example_table_bytes() { return serialize_table_meta(PersistedTableMeta::from(example_table()).value()); }

TEST(CatalogRecordsTest, MetaRecordIsTwelveBytes) {
  // The three numbers are written in declaration order, four bytes each with the lowest byte
  // first.
  EXPECT_EQ(hex(serialize_catalog_state(CatalogState{2, 5, 3})), "02 00 00 00 05 00 00 00 03 00 00 00");
  // The thirteenth byte is ignored: a record decoder takes what it needs from the front and
  // tolerates a tail. One byte too few, as in the last check, is an end-of-file error.
  auto back = deserialize_catalog_state(unhex("02 00 00 00 05 00 00 00 03 00 00 00 FF"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (CatalogState{2, 5, 3}));
  EXPECT_EQ(error_text(deserialize_catalog_state(unhex("02 00 00 00 05 00 00 00 03 00 00"))),
            "serialize error: io error: unexpected end of file");
}

TEST(CatalogRecordsTest, CatalogAndNamespaceRecords) {
  const std::string bytes = serialize_catalog_meta(PersistedCatalogMeta{"default", {}, {}});
  // 17 is 8 bytes of length, 7 of text and one 00 tag for each of the two empty fields that follow
  // the name.
  EXPECT_EQ(bytes.size(), 17u);
  EXPECT_EQ(hex(bytes), kDefaultText + " 00 00");
  const PersistedNamespaceMeta ns{"n", "c", "note", "s3://root"};
  auto back = deserialize_namespace_meta(serialize_namespace_meta(ns) + "junk");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ns);
  auto catalog = deserialize_catalog_meta(serialize_catalog_meta(PersistedCatalogMeta{"c", "x", {}}));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->comment, "x");
}

TEST(CatalogRecordsTest, TypeTags) {
  struct Case {
    R type;
    std::string bytes;
  };
  // Listed in tag order from 0 to 17. The tag is a four-byte number and parameters follow it
  // directly: a vector adds its dimension and metric as four-byte values, a decimal adds two
  // single bytes, an array adds its element type and a map its key type and then its value type. A
  // struct adds an eight-byte field count, then a name and a type for each field.
  const Case cases[] = {
      {R::Integer{}, "00 00 00 00"},
      {R::BigInt{}, "01 00 00 00"},
      {R::Float{}, "02 00 00 00"},
      {R::Double{}, "03 00 00 00"},
      {R::Text{}, "04 00 00 00"},
      {R::Blob{}, "05 00 00 00"},
      {R::Boolean{}, "06 00 00 00"},
      {R::Timestamp{}, "07 00 00 00"},
      {R::Vector{3, ast::VectorMetric::L2}, "08 00 00 00 03 00 00 00 01 00 00 00"},
      {R::Vector{4, ast::VectorMetric::Inner}, "08 00 00 00 04 00 00 00 02 00 00 00"},
      {R::Null{}, "09 00 00 00"},
      {R::Date{}, "0A 00 00 00"},
      {R::Time{}, "0B 00 00 00"},
      {R::Interval{}, "0C 00 00 00"},
      {R::Decimal{10, 2}, "0D 00 00 00 0A 02"},
      {R::Json{}, "0E 00 00 00"},
      {R::array(R::Integer{}), "0F 00 00 00 00 00 00 00"},
      {R::map(R::Text{}, R::Double{}), "10 00 00 00 04 00 00 00 03 00 00 00"},
      {R::Struct{}, "11 00 00 00 00 00 00 00 00 00 00 00"},
      {R::Struct{{{"a", R::Integer{}}}}, "11 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 61 00 00 00 00"},
  };
  for (const auto& c : cases) {
    // Two forms are compared: the persisted value must survive the bytes, and resolved() must then
    // give back the type the case started from, vector metric and struct field names included.
    const P stored = P::from(c.type);
    quivel_core::BinaryWriter out;
    write_persisted_type(out, stored);
    EXPECT_EQ(hex(out.data()), c.bytes) << c.type.debug_text();
    quivel_core::BinaryReader in(out.data());
    auto back = read_persisted_type(in);
    ASSERT_TRUE(back) << c.type.debug_text();
    EXPECT_EQ(*back, stored);
    EXPECT_EQ(back->resolved(), c.type);
  }
}

TEST(CatalogRecordsTest, NestedTypesConvertBothWays) {
  // Array, map and struct are nested in one another here, so the conversion has to recurse through
  // each kind of container and keep the parameters of the innermost types.
  const R nested = R::Struct{{{"m", R::map(R::Text{}, R::array(R::Decimal{5, 1}))}, {"v", R::Vector{8, ast::VectorMetric::Cosine}}}};
  EXPECT_EQ(P::from(nested).resolved(), nested);
}

TEST(CatalogRecordsTest, TypeNestingIsBounded) {
  // Builds the bytes of an integer wrapped in the given number of arrays. An array adds only its
  // tag in front of its element, so two arrays give 0F 00 00 00 0F 00 00 00 00 00 00 00.
  auto nested_bytes = [](std::size_t arrays) {
    std::string bytes;
    for (std::size_t i = 0; i < arrays; ++i) bytes += unhex("0F 00 00 00");
    return bytes + unhex("00 00 00 00");
  };
  // The limit itself is still accepted, counted in arrays around the integer; one array more must
  // fail with RecursionLimit instead of recursing further.
  const std::string deepest = nested_bytes(kMaxPersistedTypeDepth);
  quivel_core::BinaryReader ok(deepest);
  EXPECT_TRUE(read_persisted_type(ok));
  const std::string too_deep = nested_bytes(kMaxPersistedTypeDepth + 1);
  quivel_core::BinaryReader bad(too_deep);
  auto r = read_persisted_type(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, quivel_core::BinaryRecordError::Kind::RecursionLimit);

  // Inside a table record the failure is reported, not retried as version 1.
  std::string table = example_table_bytes();
  // Offset 69 is the four-byte type tag of column id: the column starts at 59 and its name takes
  // ten bytes. The replacement is longer than four bytes, so the rest of the record moves back,
  // which does no harm because reading stops inside the type.
  table.replace(69, 4, too_deep);
  EXPECT_EQ(error_text(deserialize_table_meta(table)), "serialize error: recursion limit exceeded");
}

TEST(CatalogRecordsTest, IndexRecordAndItsVersionOnePrefix) {
  const std::string bytes = serialize_index_meta(example_index());
  // 101 is the 71-byte version 1 form plus two 15-byte strings, the catalog and namespace names.
  // Version 2 only appends to version 1, which is why the older form is an exact prefix.
  ASSERT_EQ(bytes.size(), 101u);
  EXPECT_EQ(hex(bytes), kExampleIndexV1 + " " + kDefaultText + " " + kDefaultText);
  EXPECT_EQ(hex(serialize_index_meta_v1(example_index())), kExampleIndexV1);

  // Cutting at 71 leaves a record that ends right before the catalog name. The reader accepts it
  // as version 1 and fills in "default" for both names, so it equals the example.
  auto v1 = deserialize_index_meta(bytes.substr(0, 71));
  ASSERT_TRUE(v1) << error_text(v1);
  EXPECT_EQ(*v1, example_index());
  EXPECT_EQ(v1->catalog_name, "default");
  EXPECT_EQ(v1->namespace_name, "default");

  PersistedIndexMeta scoped = example_index();
  scoped.catalog_name = "c";
  scoped.namespace_name = "n";
  scoped.unique = true;
  scoped.method = PersistedIndexType::Fts;
  // Options are an ordered list and not a map: the same key given twice must come back as two
  // entries, in this order.
  scoped.options = {{"fts_format_version", "2"}, {"fts_format_version", "3"}};
  // Two extra bytes after a full record are ignored, so a tail alone does not make the reader
  // treat the record as version 1.
  auto back = deserialize_index_meta(serialize_index_meta(scoped) + "\x01\x02");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, scoped);
}

TEST(CatalogRecordsTest, TableRecordWithItsColumnAndStorageOptions) {
  const std::string bytes = example_table_bytes();
  ASSERT_EQ(bytes.size(), 123u);
  EXPECT_EQ(hex(bytes), kExampleTable);
  // The substrings repeat part of the comparison above in order to fix the offsets: the column
  // occupies 59 to 77 and the storage options 97 to 112.
  EXPECT_EQ(hex(bytes.substr(59, 19)), kExampleColumn);
  EXPECT_EQ(hex(bytes.substr(97, 16)), kDefaultStorage);

  auto back = deserialize_table_meta(bytes + "trailing");
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, PersistedTableMeta::from(example_table()).value());
  // The record is moved from here, so the comparison with its expected value has to come first.
  auto table = table_metadata_from(std::move(*back));
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, example_table());
}

TEST(CatalogRecordsTest, EveryTableFieldRoundTrips) {
  TableMetadata t = example_table();
  t.catalog_name = "c";
  t.namespace_name = "n";
  t.table_type = TableType::External;
  t.data_source_format = DataSourceFormat::Delta;
  // These values differ from the ones in the example table, so a field that was dropped or
  // replaced by its default on the way would show up in the final comparison.
  t.storage_options = StorageOptions{StorageType::Columnar, Compression::Zstd, 4096, RowIdMode::None};
  t.storage_location = "s3://bucket/t";
  t.comment = "orders";
  t.properties = {{"b", "2"}, {"a", "1"}};
  ColumnMetadata serial = ColumnMetadata::create("n", R::BigInt{});
  serial.unique = true;
  serial.generated_sequence = "t_n_seq";
  serial.generated_sequence_options = ast::SequenceOptions{1, -2, {}, 99, 10, true, 5, true, "t.n"};
  // The default is an expression tree. It is not part of the column's own bytes but goes into the
  // column defaults property as JSON, keyed by the column name "n".
  serial.default_value = ast::Expr{ast::expr_kind::Parameter{1}, ast::Span{}};
  t.columns.push_back(serial);

  auto back = deserialize_table_meta(serialize_table_meta(PersistedTableMeta::from(t).value()));
  ASSERT_TRUE(back) << error_text(back);
  auto loaded = table_metadata_from(std::move(*back));
  ASSERT_TRUE(loaded);
  // The default comes back from its property, which the loaded table keeps.
  EXPECT_EQ(loaded->columns[1].default_value, t.columns[1].default_value);
  // Added to the expected table only after it was serialized. The loaded table carries the
  // property that persisting generated, so the original needs the same text before the two can be
  // equal.
  t.properties.emplace(std::string(kColumnDefaultsProperty),
                       R"({"n":{"kind":{"variant":"Parameter","index":1},"span":{"start":{"line":0,"column":0},)"
                       R"("end":{"line":0,"column":0}}}})");
  EXPECT_EQ(*loaded, t);
}

TEST(CatalogRecordsTest, PropertiesAreWrittenInKeyOrder) {
  TableMetadata a = example_table();
  a.properties = {{"x", "1"}, {"a", "2"}, {"m", "3"}};
  // Both tables hold the same three pairs, inserted in different orders. Equal bytes mean that the
  // record does not depend on insertion order.
  TableMetadata b = a;
  b.properties.clear();
  b.properties.emplace("m", "3");
  b.properties.emplace("a", "2");
  b.properties.emplace("x", "1");
  EXPECT_EQ(serialize_table_meta(PersistedTableMeta::from(a).value()), serialize_table_meta(PersistedTableMeta::from(b).value()));
}

TEST(CatalogRecordsTest, ConstraintsTravelOnlyInTheirProperty) {
  TableMetadata t = example_table();
  // The span is given distinct numbers so that a swap of line with column, or of start with end,
  // would change the JSON below.
  t.constraints.push_back(ast::table_constraint::PrimaryKey{std::nullopt, {"id"}, ast::Span{{1, 2}, {3, 4}}});
  const PersistedTableMeta stored = PersistedTableMeta::from(t).value();
  EXPECT_EQ(stored.properties.at(std::string(kConstraintsProperty)),
            R"([{"variant":"PrimaryKey","name":null,"columns":["id"],)"
            R"("span":{"start":{"line":1,"column":2},"end":{"line":3,"column":4}}}])");
  auto loaded = table_metadata_from(stored);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->constraints, t.constraints);

  // A stored empty list with blanks around it reads as no constraints.
  PersistedTableMeta with_property = PersistedTableMeta::from(example_table()).value();
  // emplace does not overwrite an existing key. It takes effect here because a table without
  // constraints gets no such property, as the last check of this test confirms.
  with_property.properties.emplace(std::string(kConstraintsProperty), " [] \n");
  auto empty = table_metadata_from(with_property);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->constraints.empty());
  // Reading the constraints does not consume the property: the loaded table keeps the raw entry
  // beside the parsed list.
  EXPECT_TRUE(empty->properties.contains(std::string(kConstraintsProperty)));
  EXPECT_TRUE(PersistedTableMeta::from(example_table()).value().properties.empty());
}

// Persisting rewrites both properties from the table: a loaded table's old
// text never brings back what was dropped since.
TEST(CatalogRecordsTest, StoredTreesAreRewrittenFromTheTable) {
  TableMetadata t = example_table();
  t.constraints.push_back(ast::table_constraint::Unique{std::nullopt, {"id"}, ast::Span{}});
  t.columns[0].default_value = ast::Expr{ast::expr_kind::Parameter{3}, ast::Span{}};
  auto loaded = table_metadata_from(PersistedTableMeta::from(t).value());
  ASSERT_TRUE(loaded);
  // At this point the loaded table still holds both JSON properties from the first save. Clearing
  // the parsed fields must be enough to make the next save leave those properties out.
  loaded->constraints.clear();
  loaded->columns[0].default_value.reset();
  const PersistedTableMeta again = PersistedTableMeta::from(*loaded).value();
  EXPECT_FALSE(again.properties.contains(std::string(kConstraintsProperty)));
  EXPECT_FALSE(again.properties.contains(std::string(kColumnDefaultsProperty)));
}

TEST(CatalogRecordsTest, StoredTreesThatDoNotReadFailTheLoadNamingTheTable) {
  struct Case {
    std::string_view property;
    std::string text;
    std::string error;
  };
  // An empty text is an error, unlike the blank-padded empty list accepted above. Columns count
  // from 1 within the JSON text: in the variant case the 0 is the 13th character. The missing
  // index is reported at column 60, the last character of that text, and not where the Parameter
  // node stands. An unknown or repeated column name gets a message of its own, without a position.
  const Case cases[] = {
      {kConstraintsProperty, "", "table 't': stored constraints do not read: EOF while parsing a value at line 1 column 0"},
      {kConstraintsProperty, "{}", "table 't': stored constraints do not read: invalid type: map, expected a sequence at line 1 column 0"},
      {kConstraintsProperty, "[]x", "table 't': stored constraints do not read: trailing characters at line 1 column 3"},
      {kConstraintsProperty, R"([{"variant":0,"columns":[],"span":[[0,0],[0,0]]}])",
       "table 't': stored constraints do not read: invalid type: integer `0`, expected variant identifier at line 1 column 13"},
      {kColumnDefaultsProperty, R"({"nope":{"kind":{"variant":"Parameter","index":1},"span":[[0,0],[0,0]]}})",
       "table 't': stored column defaults name no column 'nope'"},
      {kColumnDefaultsProperty,
       R"({"id":{"kind":{"variant":"Parameter","index":1},"span":[[0,0],[0,0]]},"id":{"kind":{"variant":"Parameter","index":2},"span":[[0,0],[0,0]]}})",
       "table 't': stored column defaults name column 'id' twice"},
      {kColumnDefaultsProperty, R"({"id":{"kind":{"variant":"Parameter"},"span":[[0,0],[0,0]]}})",
       "table 't': stored column defaults do not read: missing field `index` at line 1 column 60"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, because emplace would otherwise keep the text of an earlier
    // case that used the same property.
    PersistedTableMeta record = PersistedTableMeta::from(example_table()).value();
    record.properties.emplace(std::string(c.property), c.text);
    auto loaded = table_metadata_from(record);
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error().message(), "serialize error: " + c.error) << c.text;
  }
}

TEST(CatalogRecordsTest, VersionOneTableRecordReadsThroughTheFallback) {
  PersistedTableMeta t = PersistedTableMeta::from(example_table()).value();
  // The version 1 form goes to the same entry point as current records. What comes back has
  // default names, the Managed type, the Quivel format and no properties, while the columns are
  // read from the bytes.
  const std::string v1 = serialize_table_meta_v1(t);
  auto back = deserialize_table_meta(v1);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(back->name, "t");
  EXPECT_EQ(back->catalog_name, "default");
  EXPECT_EQ(back->namespace_name, "default");
  EXPECT_EQ(back->table_type, TableType::Managed);
  EXPECT_EQ(back->data_source_format, DataSourceFormat::Quivel);
  EXPECT_EQ(back->columns, t.columns);
  EXPECT_TRUE(back->properties.empty());
}

TEST(CatalogRecordsTest, InvalidBytesFail) {
  // Overwrites as many bytes as the replacement holds, so the record keeps its length and later
  // offsets stay valid. Patching one byte of a four-byte number is enough, because the lowest byte
  // comes first and the others are zero: 04 at 43 reads as 4.
  auto patched = [](std::string bytes, std::size_t at, std::string_view with) {
    const std::string replacement = unhex(with);
    bytes.replace(at, replacement.size(), replacement);
    return bytes;
  };
  const std::string table = example_table_bytes();
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // Most numeric cases use the first value past the valid range: 0x12 is 18 while type tags end at
  // 17. The exact texts also show that the fallback to version 1 does not replace the original
  // error.
  const Case cases[] = {
      {"table type 4", patched(table, 43, "04"), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"data source format 3", patched(table, 47, "03"),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"type tag 18", patched(table, 69, "12"), "invalid value: integer `18`, expected variant index 0 <= i < 18"},
      {"bool byte 2", patched(table, 73, "02"), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"option tag 2", patched(table, 76, "02"), "tag for enum is not valid, found 2"},
      {"storage type 2", patched(table, 97, "02"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"compression 3", patched(table, 101, "03"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"row-id mode 2", patched(table, 109, "02"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"name not UTF-8", patched(table, 12, "FF"), "string is not valid utf8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(deserialize_table_meta(c.bytes)), "serialize error: " + c.error) << c.name;
  }

  // A vector type of dimension 3 whose metric index is 3, one past the last valid index of 2.
  const std::string vector_l2 = "08 00 00 00 03 00 00 00 03 00 00 00";
  const std::string bytes = unhex(vector_l2);
  quivel_core::BinaryReader in(bytes);
  auto metric = read_persisted_type(in);
  ASSERT_FALSE(metric);
  EXPECT_EQ(metric.error().message, "invalid value: integer `3`, expected variant index 0 <= i < 3");

  EXPECT_EQ(error_text(deserialize_catalog_meta(unhex(kDefaultText + " 02"))),
            "serialize error: tag for enum is not valid, found 2");
  // Offset 57 is the unique flag: 57 bytes of id, names, columns and positions come before it.
  const std::string index = serialize_index_meta(example_index());
  EXPECT_EQ(error_text(deserialize_index_meta(patched(index, 57, "02"))),
            "serialize error: invalid u8 while decoding bool, expected 0 or 1, found 2");
}

TEST(CatalogRecordsTest, CorruptCountsEndInEndOfInput) {
  std::string index = serialize_index_meta(example_index());
  // The bytes read as 2^60 - 1 entries of eight bytes each, while only 52 bytes follow the count.
  // The reader must run out of input and report that, so the count cannot be trusted as a size to
  // allocate up front.
  index.replace(41, 8, unhex("FF FF FF FF FF FF FF 0F"));  // column_indices count
  EXPECT_EQ(error_text(deserialize_index_meta(index)), "serialize error: io error: unexpected end of file");
  std::string table = example_table_bytes();
  // The count is the last field, at 115 to 122 of 123 bytes, so no entry follows it. Only the
  // failure is checked here, not its text.
  table.replace(115, 8, unhex("FF FF FF FF FF FF FF 0F"));  // property count
  EXPECT_FALSE(deserialize_table_meta(table));
}

TEST(CatalogKeysTest, Layout) {
  EXPECT_EQ(catalog_key("c"), "__catalog__/catalogs/c");
  EXPECT_EQ(namespace_key("c", "n"), "__catalog__/namespaces/c/n");
  EXPECT_EQ(table_key("c", "n", "a/b"), "__catalog__/tables/c/n/a/b");
  EXPECT_EQ(index_key("c", "n", "t", "i"), "__catalog__/indexes/c/n/t/i");
  // The closing slash matters for prefix scans: without it the prefix for table t would also match
  // the indexes of a table named t2.
  EXPECT_EQ(table_indexes_prefix("c", "n", "t"), "__catalog__/indexes/c/n/t/");
  EXPECT_EQ(kMetaKey.size(), 16u);
  EXPECT_EQ(kCatalogsPrefix.size(), 21u);
  EXPECT_EQ(kNamespacesPrefix.size(), 23u);
  EXPECT_EQ(kTablesPrefix.size(), 19u);
  EXPECT_EQ(kIndexesPrefix.size(), 20u);
}

TEST(CatalogKeysTest, SuffixesSplitAtTheFirstSeparators) {
  // The key is a temporary that lives until the end of the full expression, so suffix and parts
  // are taken within one statement.
  auto slash_table = parse_table_key_suffix(*key_suffix(kTablesPrefix, table_key("c", "n", "a/b")));
  ASSERT_TRUE(slash_table);
  EXPECT_EQ(*slash_table, TableFqn::create("c", "n", "a/b"));
  // The first two slashes separate and the rest belongs to the last part. "c/x/y/t" therefore
  // reads as namespace x and table y/t, not as the x/y and t it was built from, which is why the
  // name checks refuse a slash in a namespace.
  auto slash_namespace = parse_table_key_suffix(*key_suffix(kTablesPrefix, table_key("c", "x/y", "t")));
  ASSERT_TRUE(slash_namespace);
  EXPECT_EQ(*slash_namespace, TableFqn::create("c", "x", "y/t"));

  auto idx = parse_index_key_suffix("c/n/t/i/j");
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, IndexFqn::create("c", "n", "t", "i/j"));
  auto ns = parse_namespace_key_suffix("c/n/m");
  ASSERT_TRUE(ns);
  EXPECT_EQ(*ns, (NamespaceName{"c", "n/m"}));

  // A table suffix needs three parts and none may be empty, so both missing separators and
  // doubled, leading or closing ones are refused.
  for (std::string_view bad : {"c/n", "c//t", "/n/t", "c/n/", "t", ""}) {
    EXPECT_EQ(error_text(parse_table_key_suffix(bad)), "invalid catalog key: " + std::string(bad));
  }
  EXPECT_EQ(error_text(parse_index_key_suffix("c/n/t")), "invalid catalog key: c/n/t");
  EXPECT_EQ(error_text(parse_namespace_key_suffix("c")), "invalid catalog key: c");
}

TEST(CatalogKeysTest, SuffixThatIsNotUtf8ShowsTheKeyBytes) {
  // The prefix matches, but FF can never occur in UTF-8. The message lists the whole key as
  // decimal numbers, the 19 prefix bytes and then 255, since the key cannot be shown as text.
  const std::string key = std::string(kTablesPrefix) + "\xFF";
  EXPECT_EQ(error_text(key_suffix(kTablesPrefix, key)),
            "invalid catalog key: [95, 95, 99, 97, 116, 97, 108, 111, 103, 95, 95, 47, 116, 97, 98, 108, 101, 115, "
            "47, 255]");
  EXPECT_EQ(error_text(key_suffix(kTablesPrefix, "__x")), "invalid catalog key: [95, 95, 120]");
  // A key equal to the prefix is not an error at this step: its suffix is empty, and the parsers
  // refuse that afterwards.
  EXPECT_EQ(*key_suffix(kTablesPrefix, kTablesPrefix), "");
}

TEST(CatalogKeysTest, NamesThatWouldNotSurviveAReloadAreRefused) {
  struct Case {
    IndexFqn key;
    std::string error;
  };
  // Table a/b with index i would give the suffix "c/n/a/b/i", which reads back as table a and
  // index b/i. The slash is refused in the table name for that reason, but only when an index is
  // involved.
  const Case cases[] = {
      {IndexFqn::create("a/b", "n", "t", "i"), "invalid catalog key: catalog name 'a/b' must not contain '/'"},
      {IndexFqn::create("c", "x/y", "t", "i"), "invalid catalog key: namespace name 'x/y' must not contain '/'"},
      {IndexFqn::create("", "n", "t", "i"), "invalid catalog key: catalog name must not be empty"},
      {IndexFqn::create("c", "n", "", "i"), "invalid catalog key: table name must not be empty"},
      {IndexFqn::create("c", "n", "a/b", "i"),
       "invalid catalog key: table name 'a/b' must not contain '/' when the table has an index ('i')"},
      {IndexFqn::create("c", "n", "t", ""), "invalid catalog key: index name must not be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(check_index_key_names(c.key)), c.error);
  // The last part of a key may contain slashes because parsing leaves it whole. That is the index
  // name in an index key and the table name in a table key.
  EXPECT_TRUE(check_index_key_names(IndexFqn::create("c", "n", "t", "i/j")));
  EXPECT_TRUE(check_table_key_names(TableFqn::create("c", "n", "a/b")));
  EXPECT_EQ(error_text(check_table_key_names(TableFqn::create("c", "x/y", "t"))),
            "invalid catalog key: namespace name 'x/y' must not contain '/'");
}

TEST(CatalogErrorTest, MessagesAndSqlErrors) {
  const CatalogError kv = CatalogError::kv(quivel_core::Error::TxnConflict{});
  const CatalogError serialize = CatalogError::serialize(quivel_core::BinaryRecordError::end_of_input());
  const CatalogError key = CatalogError::invalid_key("unsupported catalog version: 3");
  EXPECT_EQ(kv.message(), "kv error: transaction conflict");
  EXPECT_EQ(serialize.message(), "serialize error: io error: unexpected end of file");
  EXPECT_EQ(key.message(), "invalid catalog key: unsupported catalog version: 3");

  struct Case {
    CatalogError error;
    std::string code;
    SqlError::Kind kind;
    std::string message;
  };
  // A wrapped key-value error becomes a Storage error with its own code and loses the "kv error: "
  // prefix. Serialization and key errors share QUIVEL-C999 and keep their text behind "catalog
  // persistence error: ".
  const Case cases[] = {
      {kv, "QUIVEL-S001", SqlError::Kind::Storage, "transaction conflict"},
      {CatalogError::kv(quivel_core::Error::TxnClosed{}), "QUIVEL-S002", SqlError::Kind::Storage,
       "transaction is closed"},
      {CatalogError::kv(quivel_core::Error::TxnReadOnly{}), "QUIVEL-S003", SqlError::Kind::Storage,
       "transaction is read-only"},
      {CatalogError::kv(quivel_core::Error::KeyNotFound{}), "QUIVEL-S999", SqlError::Kind::Storage, "key not found"},
      {serialize, "QUIVEL-C999", SqlError::Kind::Catalog,
       "catalog persistence error: serialize error: io error: unexpected end of file"},
      {key, "QUIVEL-C999", SqlError::Kind::Catalog,
       "catalog persistence error: invalid catalog key: unsupported catalog version: 3"},
  };
  for (const auto& c : cases) {
    const SqlError e = SqlError::from(c.error);
    EXPECT_EQ(e.code(), c.code) << c.error.message();
    EXPECT_EQ(e.kind(), c.kind) << c.error.message();
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(SqlError::from(key).display(),
            "error[QUIVEL-C999]: catalog persistence error: invalid catalog key: unsupported catalog version: 3");
}

}  // namespace
}  // namespace quivel_sql::catalog
