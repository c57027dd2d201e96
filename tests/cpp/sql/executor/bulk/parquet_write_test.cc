// Rows as the Arrow record batch of a Parquet export, and the file written
// from it: the schema, the values, the refusals and their order, and a
// temporary file that stays locked through the write.

#include "sql/executor/bulk/parquet_writer.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/json/from_string.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/try.h"
#include "scratch_dir.h"
#include "sql/executor/bulk/copy_output_file.h"

namespace quivel_sql::bulk {
namespace {

using RT = ResolvedType;
using V = SqlValue;
using testing::ScratchDir;

std::string message_of(const ExecutorResult<std::shared_ptr<arrow::RecordBatch>>& r) {
  return r ? "ok" : r.error().message();
}

std::shared_ptr<arrow::Array> array_of(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto array = arrow::json::ArrayFromJSONString(type, json);
  EXPECT_TRUE(array.ok()) << array.status().ToString();
  return *array;
}

struct ReadBack {
  std::shared_ptr<arrow::Table> table;
  std::shared_ptr<const arrow::KeyValueMetadata> metadata;
};

ReadBack read_parquet(const std::string& path) {
  ReadBack out;
  auto file = arrow::io::ReadableFile::Open(path);
  EXPECT_TRUE(file.ok()) << file.status().ToString();
  if (!file.ok()) return out;
  auto reader = parquet::arrow::OpenFile(*file, arrow::default_memory_pool());
  EXPECT_TRUE(reader.ok()) << reader.status().ToString();
  if (!reader.ok()) return out;
  const auto metadata = (*reader)->parquet_reader()->metadata();
  out.metadata = metadata->key_value_metadata();
  auto table = (*reader)->ReadTable();
  EXPECT_TRUE(table.ok()) << table.status().ToString();
  if (table.ok()) out.table = *table;
  return out;
}

TEST(ParquetWrite, BuildsNullableFieldsOfTheColumnTypes) {
  const std::vector<NamedType> columns = {{"id", RT::Integer{}}, {"name", RT::Text{}}};
  const RowBatch rows = {{V::integer(1), V::text("a")}, {V::integer(2), V::Null{}}};
  auto batch = parquet_batch_from_columns(columns, rows);
  ASSERT_TRUE(batch) << batch.error().message();
  const auto expected =
      arrow::schema({arrow::field("id", arrow::int32(), true), arrow::field("name", arrow::utf8(), true)});
  EXPECT_TRUE((*batch)->schema()->Equals(*expected, /*check_metadata=*/true)) << (*batch)->schema()->ToString();
  EXPECT_EQ((*batch)->schema()->metadata(), nullptr);
  EXPECT_EQ((*batch)->num_rows(), 2);
  const auto& ids = static_cast<const arrow::Int32Array&>(*(*batch)->column(0));
  const auto& names = static_cast<const arrow::StringArray&>(*(*batch)->column(1));
  EXPECT_EQ(ids.Value(0), 1);
  EXPECT_EQ(ids.Value(1), 2);
  EXPECT_EQ(names.GetString(0), "a");
  EXPECT_TRUE(names.IsNull(1));
  EXPECT_EQ(names.null_count(), 1);
}

TEST(ParquetWrite, TableColumnsAreNullableEvenWhenDeclaredNotNull) {
  auto column = catalog::ColumnMetadata::create("n", RT::BigInt{});
  column.not_null = true;
  auto batch = parquet_batch({column}, {{V::bigint(7)}});
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_TRUE((*batch)->schema()->field(0)->nullable());
  EXPECT_EQ((*batch)->schema()->field(0)->type()->id(), arrow::Type::INT64);
}

TEST(ParquetWrite, RefusesOtherColumnTypesBeforeAnyValue) {
  const std::vector<RT> refused = {RT::Date{}, RT::Timestamp{}, RT::Time{},  RT::Interval{},         RT::Decimal{10, 2},
                                   RT::Json{}, RT::Null{},      RT::array(RT::Integer{}), RT::Vector{3, {}}};
  for (const RT& type : refused) {
    // The bad value in the first column would be a mismatch; the type of
    // the second column is refused first, even with every value NULL.
    const std::vector<NamedType> columns = {{"i", RT::Integer{}}, {"d", type}};
    EXPECT_EQ(message_of(parquet_batch_from_columns(columns, {{V::text("no"), V::Null{}}})),
              "unsupported format: COPY TO Parquet does not support d columns")
        << type.debug_text();
  }
}

TEST(ParquetWrite, ValuesOfAnotherVariantAreMismatches) {
  struct Case {
    RT type;
    SqlValue value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {RT::Integer{}, V::bigint(1), "integer value mismatch"}, {RT::BigInt{}, V::integer(1), "bigint value mismatch"},
      {RT::Float{}, V::float64(1), "float value mismatch"},    {RT::Double{}, V::float32(1), "double value mismatch"},
      {RT::Text{}, V::blob("b"), "text value mismatch"},       {RT::Blob{}, V::text("t"), "blob value mismatch"},
      {RT::Boolean{}, V::integer(1), "boolean value mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(parquet_batch_from_columns({{"c", c.type}}, {{V::Null{}}, {c.value}})),
              "bulk load error: " + c.text);
  }
  // The first mismatch in column order wins over an earlier row's in a
  // later column.
  const std::vector<NamedType> two = {{"a", RT::Integer{}}, {"b", RT::Text{}}};
  EXPECT_EQ(message_of(parquet_batch_from_columns(two, {{V::integer(1), V::integer(5)}, {V::text("x"), V::text("y")}})),
            "bulk load error: integer value mismatch");
}

TEST(ParquetWrite, ShortRowsGiveNullsAndLongRowsLoseTheirTail) {
  const std::vector<NamedType> columns = {{"a", RT::Integer{}}, {"b", RT::Boolean{}}};
  const RowBatch rows = {{V::integer(1)}, {V::integer(2), V::boolean(true), V::text("x")}, {}};
  auto batch = parquet_batch_from_columns(columns, rows);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ((*batch)->num_columns(), 2);
  EXPECT_TRUE((*batch)->column(0)->Equals(*array_of(arrow::int32(), "[1, 2, null]")));
  EXPECT_TRUE((*batch)->column(1)->Equals(*array_of(arrow::boolean(), "[null, true, null]")));
}

class ParquetWriteFile : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(ParquetWriteFile, WritesEverySupportedTypeWithTheArrowSchema) {
  const std::vector<NamedType> columns = {{"i", RT::Integer{}}, {"b", RT::BigInt{}}, {"f", RT::Float{}},
                                          {"d", RT::Double{}},  {"t", RT::Text{}},   {"x", RT::Blob{}},
                                          {"o", RT::Boolean{}}};
  const RowBatch rows = {
      {V::integer(-1), V::bigint(std::numeric_limits<std::int64_t>::max()), V::float32(1.5f), V::float64(-0.25),
       V::text("héllo"), V::blob(std::string("\0\xFF", 2)), V::boolean(false)},
      {V::Null{}, V::Null{}, V::Null{}, V::Null{}, V::Null{}, V::Null{}, V::Null{}},
  };
  auto batch = parquet_batch_from_columns(columns, rows);
  ASSERT_TRUE(batch) << batch.error().message();
  const std::string path = dir_.file("all.parquet");
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const auto written = write_parquet_file(fd, **batch);
  ::close(fd);
  ASSERT_TRUE(written) << written.error().message();

  const ReadBack back = read_parquet(path);
  ASSERT_NE(back.table, nullptr);
  ASSERT_NE(back.metadata, nullptr);
  EXPECT_TRUE(back.metadata->Contains("ARROW:schema"));
  EXPECT_TRUE(back.table->schema()->Equals(*(*batch)->schema(), /*check_metadata=*/false))
      << back.table->schema()->ToString();
  auto expected = arrow::Table::FromRecordBatches({*batch});
  ASSERT_TRUE(expected.ok());
  EXPECT_TRUE(back.table->Equals(**expected)) << back.table->ToString();
}

TEST_F(ParquetWriteFile, NoRowsGiveTheSchemaAlone) {
  auto batch = parquet_batch({catalog::ColumnMetadata::create("id", RT::Integer{})}, {});
  ASSERT_TRUE(batch);
  const std::string path = dir_.file("empty.parquet");
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_parquet_file(fd, **batch));
  ::close(fd);
  const ReadBack back = read_parquet(path);
  ASSERT_NE(back.table, nullptr);
  EXPECT_EQ(back.table->num_rows(), 0);
  EXPECT_EQ(back.table->schema()->ToString(), "id: int32");
}

// The writer closes only its own descriptor: the export's file is still
// locked when the rename moves it, so no other export can take it for a
// leftover in between.
TEST_F(ParquetWriteFile, TheTemporaryFileStaysLockedUntilItIsPlaced) {
  const std::string destination = dir_.file("out.parquet");
  auto temp = create_copy_temp_file(destination);
  ASSERT_TRUE(temp) << temp.error().message();
  auto batch = parquet_batch_from_columns({{"v", RT::Text{}}}, {{V::text("x")}});
  ASSERT_TRUE(batch);
  ASSERT_TRUE(write_parquet_file(temp->fd(), **batch));

  const int other = ::open(temp->path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // Another export to the same name leaves the file alone.
  {
    auto rival = create_copy_temp_file(destination);
    ASSERT_TRUE(rival);
    EXPECT_NE(rival->path(), temp->path());
  }
  EXPECT_TRUE(std::filesystem::exists(temp->path()));

  ASSERT_TRUE(temp->place(destination));
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  const ReadBack back = read_parquet(destination);
  ASSERT_NE(back.table, nullptr);
  EXPECT_EQ(back.table->num_rows(), 1);
}


namespace streamed {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int create(const std::string& path) { return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644); }

// The file of all the rows in one batch, as the export wrote it before it
// streamed.
std::string written_whole(const std::string& path, const std::vector<NamedType>& columns, const RowBatch& rows) {
  auto batch = parquet_batch_from_columns(columns, rows);
  EXPECT_TRUE(batch) << batch.error().message();
  const int fd = create(path);
  EXPECT_GE(fd, 0);
  const auto written = write_parquet_file(fd, **batch);
  ::close(fd);
  EXPECT_TRUE(written) << written.error().message();
  return file_bytes(path);
}

// The same batch through Arrow's own writer on this thread alone, with the
// properties the export asks for: the file the export's writer, which
// encodes columns on the workers, must write byte for byte.
std::string written_by_arrow_alone(const std::string& path, const std::vector<NamedType>& columns,
                                   const RowBatch& rows) {
  auto batch = parquet_batch_from_columns(columns, rows);
  EXPECT_TRUE(batch) << batch.error().message();
  auto sink = arrow::io::FileOutputStream::Open(path);
  EXPECT_TRUE(sink.ok()) << sink.status().ToString();
  auto writer = parquet::arrow::FileWriter::Open(*(*batch)->schema(), arrow::default_memory_pool(), *sink,
                                                 parquet::default_writer_properties(),
                                                 parquet::ArrowWriterProperties::Builder().store_schema()->build());
  EXPECT_TRUE(writer.ok()) << writer.status().ToString();
  EXPECT_TRUE((*writer)->WriteRecordBatch(**batch).ok());
  EXPECT_TRUE((*writer)->Close().ok());
  EXPECT_TRUE((*sink)->Close().ok());
  return file_bytes(path);
}

// How the streamed export is handed the rows: one at a time, whole, or
// as slices built apart of kOddSlice rows, which row groups do not divide.
enum class Handed { OneByOne, Whole, Slices };
constexpr std::size_t kOddSlice = 100'000;

ExecutorResult<void> export_rows(int fd, const std::vector<NamedType>& columns, const RowBatch& rows, Handed handed) {
  QUIVEL_TRY_ASSIGN(ParquetExport exported, ParquetExport::open(fd, columns));
  switch (handed) {
    case Handed::OneByOne:
      for (const auto& row : rows) exported.add(std::vector<SqlValue>(row));
      break;
    case Handed::Whole:
      exported.add_all(rows);
      break;
    case Handed::Slices:
      for (std::size_t first = 0; first < rows.size(); first += kOddSlice) {
        auto builder = exported.slice_builder(kOddSlice);
        for (std::size_t r = first; r < std::min(rows.size(), first + kOddSlice); ++r) builder.add(rows[r]);
        exported.add_slice(builder.finish());
      }
      break;
  }
  return exported.finish();
}

// Rows of every kind, NULL-heavy, with texts unique enough that the
// dictionary of a row group outgrows its page and the writer falls back;
// `narrow` ones hold the BIGINT and the TEXT alone.
RowBatch generated_rows(std::size_t n, bool narrow = false) {
  RowBatch rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::int64_t>(i);
    if (narrow) {
      rows.push_back({V::bigint(k * 1'000'003), V::text(fmt::format("text-{}-{}", k * 7919 % 100'003, i % 3 == 0 ? "x" : "yy"))});
      continue;
    }
    rows.push_back({i % 7 == 0 ? V::Null{} : V::integer(static_cast<std::int32_t>(k % 1000)),
                    V::bigint(k * 1'000'003), i % 5 == 0 ? V::Null{} : V::float64(static_cast<double>(k) * 0.37),
                    V::text(fmt::format("text-{}-{}", k * 7919 % 100'003, i % 3 == 0 ? "x" : "yy")),
                    i % 11 == 0 ? V::Null{} : V::boolean(i % 3 == 0)});
  }
  return rows;
}

const std::vector<NamedType> kColumns = {{"i", RT::Integer{}}, {"b", RT::BigInt{}}, {"d", RT::Double{}},
                                         {"t", RT::Text{}}, {"o", RT::Boolean{}}};

}  // namespace streamed

// Row counts around the slices, and past a row group (the writer's is
// 1,048,576 rows) in two columns whose dictionaries outgrow their pages:
// the streamed export writes the file the batch of all the rows made, byte
// for byte, whether the rows come one at a time or whole.
TEST_F(ParquetWriteFile, StreamedExportsWriteTheFileOfOneBatch) {
  struct Case {
    std::size_t rows;
    std::vector<NamedType> columns;
  };
  const std::size_t slice = ParquetExport::kSliceRows;
  const std::vector<NamedType> two = {streamed::kColumns[1], streamed::kColumns[3]};
  for (const Case& c : {Case{0, streamed::kColumns}, Case{1, streamed::kColumns}, Case{slice - 1, streamed::kColumns},
                        Case{slice, streamed::kColumns}, Case{slice + 1, streamed::kColumns},
                        Case{ParquetExport::kRowGroupRows + slice + 3, two}}) {
    // Past a row group only the BIGINT and the TEXT, so that the sanitizer
    // builds, which hold the rows several times over, keep within bounds.
    const RowBatch rows = streamed::generated_rows(c.rows, c.columns.size() == 2);
    const std::string whole =
        streamed::written_whole(dir_.file(fmt::format("whole-{}.parquet", c.rows)), c.columns, rows);
    ASSERT_FALSE(whole.empty());
    EXPECT_TRUE(streamed::written_by_arrow_alone(dir_.file(fmt::format("alone-{}.parquet", c.rows)), c.columns,
                                                 rows) == whole)
        << c.rows << " rows";
    using streamed::Handed;
    for (const Handed handed : {Handed::OneByOne, Handed::Whole, Handed::Slices}) {
      const std::string path = dir_.file(fmt::format("streamed-{}-{}.parquet", c.rows, static_cast<int>(handed)));
      const int fd = streamed::create(path);
      ASSERT_GE(fd, 0);
      const auto done = streamed::export_rows(fd, c.columns, rows, handed);
      ::close(fd);
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_TRUE(streamed::file_bytes(path) == whole) << c.rows << " rows, handed " << static_cast<int>(handed);
    }
  }
}

// Failures as over all the rows at once: the first column with a mismatch
// wins over an earlier row's in a later column even slices apart, and a
// mismatch over a failure to write.
TEST_F(ParquetWriteFile, StreamedExportsFailAsTheWholeRows) {
  const std::vector<NamedType> two = {{"a", RT::Integer{}}, {"b", RT::Text{}}};
  RowBatch rows;
  for (std::size_t i = 0; i < 3 * ParquetExport::kSliceRows; ++i) rows.push_back({V::integer(1), V::text("t")});
  rows[5][1] = V::integer(5);
  rows[2 * ParquetExport::kSliceRows + 9][0] = V::text("x");
  const std::string path = dir_.file("mismatch.parquet");
  const int fd = streamed::create(path);
  ASSERT_GE(fd, 0);
  using streamed::Handed;
  for (const Handed handed : {Handed::OneByOne, Handed::Whole, Handed::Slices}) {
    const auto done = streamed::export_rows(fd, two, rows, handed);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "bulk load error: integer value mismatch");
  }
  ::close(fd);
  // A descriptor open for reading alone refuses the writes; a mismatch in a
  // later slice still comes first, and without one the write's failure.
  const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  const auto mismatched = streamed::export_rows(read_only, two, rows, Handed::OneByOne);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().message(), "bulk load error: integer value mismatch");
  rows[5][1] = V::text("t");
  rows[2 * ParquetExport::kSliceRows + 9][0] = V::integer(1);
  const auto unwritable = streamed::export_rows(read_only, two, rows, Handed::OneByOne);
  ::close(read_only);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().message().starts_with("bulk load error: ")) << unwritable.error().message();
  EXPECT_NE(unwritable.error().message(), "bulk load error: integer value mismatch");
}

}  // namespace
}  // namespace quivel_sql::bulk
