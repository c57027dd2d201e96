// Loading a source's rows into a row table: fresh row ids, the table's
// NOT NULL, key, UNIQUE, CHECK and FOREIGN KEY rules, index entries, and
// what a failure leaves for the caller to roll back. The source is a
// reader of prepared batches, so each test says exactly what arrives,
// or a Parquet file, whose columns the loader may read whole.

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/json/from_string.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../dml_script.h"
#include "core/lsm/temp_dir.h"
#include "core/columnar/key_layout.h"
#include "sql/executor/bulk/bulk_load_columnar.h"
#include "sql/executor/bulk/bulk_load_row.h"
#include "sql/executor/bulk/csv_reader.h"
#include "sql/executor/bulk/parquet_reader.h"
#include "sql/storage/key.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;
using bulk::RowBatch;

// Hands out its rows in batches of at most `batch` (and of what the loader
// asks for), and counts the calls.
class PreparedReader final : public bulk::BulkReader {
 public:
  PreparedReader(RowBatch rows, std::size_t batch) : rows_(std::move(rows)), batch_(batch) {}

  const std::vector<bulk::CopyField>& schema() const override { return schema_; }
  ExecutorResult<std::optional<RowBatch>> next_batch(std::size_t max_rows) override {
    ++calls_;
    if (failure_at_ && calls_ == *failure_at_) return std::unexpected(ExecutorError::BulkLoad{"source broke"});
    if (calls_ <= empty_batches_) return RowBatch{};
    if (next_ == rows_.size()) return std::nullopt;
    const std::size_t n = std::min({max_rows, batch_, rows_.size() - next_});
    RowBatch out(rows_.begin() + next_, rows_.begin() + next_ + n);
    next_ += n;
    return out;
  }

  std::size_t calls() const { return calls_; }
  void fail_at_call(std::size_t call) { failure_at_ = call; }
  // The first `n` calls hand out no rows, but a batch all the same.
  void start_with_empty_batches(std::size_t n) { empty_batches_ = n; }

 private:
  std::vector<bulk::CopyField> schema_;
  RowBatch rows_;
  std::size_t batch_;
  std::size_t next_ = 0;
  std::size_t calls_ = 0;
  std::optional<std::size_t> failure_at_;
  std::size_t empty_batches_ = 0;
};

std::vector<SqlValue> row(std::int32_t id, std::optional<std::string> text) {
  return {SqlValue::integer(id), text ? SqlValue::text(*text) : SqlValue()};
}

class BulkLoadRow : public DmlScript {
 protected:
  // Loads into `table` in a transaction of its own, committed when the load
  // succeeds; the row count, or the error's text.
  std::string load(std::string_view table, bulk::BulkReader& reader) {
    auto kv = store_.kv().begin(TxnMode::ReadWrite);
    catalog::CatalogOverlay overlay;
    std::string outcome;
    {
      BorrowedSqlTransaction txn(kv, overlay, TxnMode::ReadWrite);
      BorrowedSqlTxn sql = txn.txn();
      std::shared_lock lock(shared_->lock);
      const catalog::TxnCatalogView view(shared_->catalog, overlay);
      const catalog::TableMetadata* target = view.get_table(table);
      EXPECT_NE(target, nullptr);
      if (!target) return "no table";
      auto loaded = target->storage_options.storage_type == catalog::StorageType::Columnar
                        ? bulk::bulk_load_columnar(sql, view, *target, reader, columnar_window_rows_)
                        : bulk::bulk_load_row(sql, view, *target, reader, window_rows_);
      outcome = loaded ? std::to_string(*loaded) : loaded.error().message();
    }
    if (outcome.empty() || !std::isdigit(static_cast<unsigned char>(outcome[0]))) {
      EXPECT_TRUE(kv.rollback_self());
    } else {
      auto committed = kv.commit_self();
      EXPECT_TRUE(committed) << committed.error().message();
    }
    return outcome;
  }
  std::string load(std::string_view table, RowBatch rows, std::size_t batch = 1024) {
    PreparedReader reader(std::move(rows), batch);
    return load(table, reader);
  }
  // The loads' windows, small where a test makes a few of them.
  std::size_t window_rows_ = bulk::kLoadWindowRows;
  std::size_t columnar_window_rows_ = bulk::kColumnarWindowRows;

  std::vector<std::uint64_t> row_ids(std::string_view table) {
    std::vector<std::uint64_t> ids;
    const auto* meta = shared_->catalog.get_table(table);
    for (const auto& pair : store_.scan(KeyEncoder::table_prefix(meta->table_id))) {
      ids.push_back(KeyEncoder::decode_row_key(pair.key)->second);
    }
    return ids;
  }
};

TEST_P(BulkLoadRow, RowIdsContinueFromTheTableCounter) {
  run_ok("CREATE TABLE t (id INTEGER, s TEXT)");
  EXPECT_EQ(load("t", {row(1, "a"), row(2, "b"), row(3, std::nullopt)}), "3");
  EXPECT_EQ(row_ids("t"), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(load("t", {row(4, "d")}), "1");
  EXPECT_EQ(row_ids("t"), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(select("SELECT id, s FROM t"), (Rows{"1|a", "2|b", "3|NULL", "4|d"}));
}

TEST_P(BulkLoadRow, AnEmptySourceStoresNothingAndTakesNoRowId) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT UNIQUE)");
  PreparedReader empty({}, 1024);
  EXPECT_EQ(load("t", empty), "0");
  EXPECT_EQ(empty.calls(), 1u);
  EXPECT_EQ(load("t", {row(1, "a")}), "1");
  EXPECT_EQ(row_ids("t"), (std::vector<std::uint64_t>{1}));
}

TEST_P(BulkLoadRow, BatchesOfTheLoaderSizeWithEmptyBatchesSkipped) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)");
  RowBatch rows;
  for (int i = 0; i < 1500; ++i) rows.push_back(row(i, std::to_string(i)));
  PreparedReader reader(rows, 5000);
  reader.start_with_empty_batches(2);
  EXPECT_EQ(load("t", reader), "1500");
  EXPECT_EQ(reader.calls(), 5u);  // empty, empty, 1024, 476, end
  EXPECT_EQ(index_keys("__pk_t"), 1500u);
  EXPECT_EQ(select("SELECT count(*) FROM t"), Rows{"1500"});
}

TEST_P(BulkLoadRow, RefusalsAndWhatTheyName) {
  run_ok("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT NOT NULL, u INTEGER UNIQUE, CHECK (id < 100))");
  run_ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  run_ok("INSERT INTO p VALUES (1)");
  run_ok("CREATE TABLE c (id INTEGER, p_id INTEGER REFERENCES p (id))");
  const auto t_row = [](std::int32_t id, std::optional<std::string> s, std::optional<std::int32_t> u) {
    return std::vector<SqlValue>{SqlValue::integer(id), s ? SqlValue::text(*s) : SqlValue(),
                                 u ? SqlValue::integer(*u) : SqlValue()};
  };
  struct Case {
    std::string table;
    RowBatch rows;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"t", {t_row(1, "a", 1), {SqlValue::integer(2), SqlValue::text("b")}},
       "bulk load error: row has 2 columns, expected 3"},
      {"t", {t_row(1, "a", 1), t_row(2, std::nullopt, 2)},
       "constraint violation: NOT NULL constraint violated on column: s"},
      {"t", {t_row(1, "a", 1), t_row(1, "b", 2)},
       "constraint violation: PRIMARY KEY constraint violated on columns: [\"id\"], value: None"},
      {"t", {t_row(1, "a", 7), t_row(2, "b", 7)},
       "constraint violation: UNIQUE constraint violated on index: __uq_t_1, columns: [\"u\"], value: None"},
      {"t", {t_row(1, "a", 1), t_row(100, "b", 2)}, "constraint violation: CHECK constraint violated: CHECK"},
      {"c", {{SqlValue::integer(1), SqlValue::integer(1)}, {SqlValue::integer(2), SqlValue::integer(9)}},
       "constraint violation: FOREIGN KEY constraint violated: c(p_id)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load(c.table, c.rows), c.error) << c.error;
    EXPECT_EQ(select("SELECT count(*) FROM " + c.table), Rows{"0"}) << c.error;
  }
  // A failure ends the load at once: nothing after it is asked for.
  PreparedReader broken({t_row(1, "a", 1)}, 1);
  broken.fail_at_call(2);
  EXPECT_EQ(load("t", broken), "bulk load error: source broke");
  EXPECT_EQ(broken.calls(), 2u);
}

TEST_P(BulkLoadRow, NullKeysStayOutOfUniqueIndexes) {
  run_ok("CREATE TABLE t (id INTEGER, u INTEGER UNIQUE)");
  EXPECT_EQ(load("t", {{SqlValue::integer(1), SqlValue()}, {SqlValue::integer(2), SqlValue()}}), "2");
  EXPECT_EQ(index_keys("__uq_t_0"), 0u);
}

// A row may reference one loaded before it, in the same batch or an
// earlier one, found through the table's own key index.
TEST_P(BulkLoadRow, SelfReferencesFindEarlierRowsOfTheLoad) {
  run_ok("CREATE TABLE tree (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES tree (id))");
  RowBatch rows;
  rows.push_back({SqlValue::integer(0), SqlValue()});
  for (int i = 1; i < 1500; ++i) rows.push_back({SqlValue::integer(i), SqlValue::integer(i == 1400 ? 3 : i - 1)});
  EXPECT_EQ(load("tree", rows, 700), "1500");
  EXPECT_EQ(select("SELECT parent FROM tree WHERE id = 1400"), Rows{"3"});
  EXPECT_EQ(load("tree", {{SqlValue::integer(5000), SqlValue::integer(5001)}}),
            "constraint violation: FOREIGN KEY constraint violated: tree(parent)");
}

// ---- Parquet files, whose columns a table without indexes loads whole ----

// A reader's batches alone: the load it feeds takes the rows batch by
// batch, as a table with indexes does.
class BatchesOnly final : public bulk::BulkReader {
 public:
  explicit BatchesOnly(bulk::BulkReader& inner) : inner_(inner) {}
  const std::vector<bulk::CopyField>& schema() const override { return inner_.schema(); }
  ExecutorResult<std::optional<RowBatch>> next_batch(std::size_t max_rows) override {
    return inner_.next_batch(max_rows);
  }

 private:
  bulk::BulkReader& inner_;
};

// Rows of every type whose values all load, each column with its own
// NULLs; `missing` leaves the "must" column NULL at that row.
std::shared_ptr<arrow::Table> varied_table(std::int64_t rows, std::optional<std::int64_t> missing = std::nullopt) {
  arrow::Int32Builder i32;
  arrow::Int64Builder i64;
  arrow::Int32Builder widened;
  arrow::DoubleBuilder f64;
  arrow::FloatBuilder f32;
  arrow::BooleanBuilder flag;
  arrow::StringBuilder text;
  arrow::BinaryBuilder blob;
  arrow::Date32Builder day;
  arrow::TimestampBuilder at(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
  arrow::Int32Builder must;
  for (std::int64_t r = 0; r < rows; ++r) {
    const auto null_every = [&](std::int64_t k) { return r % k == k - 1; };
    EXPECT_TRUE((null_every(7) ? i32.AppendNull() : i32.Append(static_cast<std::int32_t>(r * 31 - 5000))).ok());
    EXPECT_TRUE((null_every(11) ? i64.AppendNull() : i64.Append(r * 1'000'003 - (std::int64_t{1} << 40))).ok());
    EXPECT_TRUE((null_every(13) ? widened.AppendNull() : widened.Append(static_cast<std::int32_t>(-r))).ok());
    EXPECT_TRUE((null_every(5) ? f64.AppendNull() : f64.Append(static_cast<double>(r) / 7.0)).ok());
    EXPECT_TRUE((null_every(17) ? f32.AppendNull() : f32.Append(static_cast<float>(r) * 0.25f)).ok());
    EXPECT_TRUE((null_every(3) ? flag.AppendNull() : flag.Append(r % 2 == 0)).ok());
    const std::string words(static_cast<std::size_t>(r % 40), static_cast<char>('a' + r % 26));
    EXPECT_TRUE((null_every(9) ? text.AppendNull() : text.Append(words + std::to_string(r))).ok());
    EXPECT_TRUE((null_every(19) ? blob.AppendNull() : blob.Append(std::string(static_cast<std::size_t>(r % 5), '\0'))).ok());
    EXPECT_TRUE((null_every(23) ? day.AppendNull() : day.Append(static_cast<std::int32_t>(r % 40000 - 20000))).ok());
    EXPECT_TRUE((null_every(29) ? at.AppendNull() : at.Append(r * 1'000'000)).ok());
    EXPECT_TRUE((r == missing ? must.AppendNull() : must.Append(static_cast<std::int32_t>(r))).ok());
  }
  arrow::FieldVector fields{arrow::field("i", arrow::int32()),    arrow::field("b", arrow::int64()),
                            arrow::field("w", arrow::int32()),    arrow::field("d", arrow::float64()),
                            arrow::field("f", arrow::float32()),  arrow::field("ok", arrow::boolean()),
                            arrow::field("s", arrow::utf8()),     arrow::field("bin", arrow::binary()),
                            arrow::field("day", arrow::date32()),
                            arrow::field("ts", arrow::timestamp(arrow::TimeUnit::MICRO)),
                            arrow::field("must", arrow::int32())};
  arrow::ArrayVector arrays(fields.size());
  EXPECT_TRUE(i32.Finish(&arrays[0]).ok() && i64.Finish(&arrays[1]).ok() && widened.Finish(&arrays[2]).ok());
  EXPECT_TRUE(f64.Finish(&arrays[3]).ok() && f32.Finish(&arrays[4]).ok() && flag.Finish(&arrays[5]).ok());
  EXPECT_TRUE(text.Finish(&arrays[6]).ok() && blob.Finish(&arrays[7]).ok() && day.Finish(&arrays[8]).ok());
  EXPECT_TRUE(at.Finish(&arrays[9]).ok() && must.Finish(&arrays[10]).ok());
  return arrow::Table::Make(arrow::schema(fields), arrays);
}

constexpr std::string_view kVariedColumns =
    "(i INTEGER, b BIGINT, w BIGINT, d DOUBLE, f REAL, ok BOOLEAN, s TEXT, bin BLOB, day DATE, ts TIMESTAMP, "
    "must INTEGER NOT NULL)";

// With `small_pages`, pages of a few kilobytes without dictionaries, so
// that a column chunk's bytes lie in the order of its rows.
void write_parquet(const std::filesystem::path& path, const arrow::Table& table, std::int64_t row_group_rows,
                   bool small_pages = false) {
  auto out = arrow::io::FileOutputStream::Open(path.string());
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  parquet::WriterProperties::Builder builder;
  if (small_pages) builder.disable_dictionary()->data_pagesize(16 << 10);
  const auto properties = builder.build();
  ASSERT_TRUE(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), *out, row_group_rows, properties).ok());
  ASSERT_TRUE((*out)->Close().ok());
}

// Windows of 8,192 rows, which the files' row groups of 3,000 (or of a
// window's rows) cut across, and batches of 1,024.
constexpr std::size_t kWindow = 8192;

class BulkLoadParquet : public BulkLoadRow {
 protected:
  BulkLoadParquet() {
    window_rows_ = kWindow;
    columnar_window_rows_ = kWindow;
  }
  std::unique_ptr<bulk::ParquetReader> reader(std::string_view table) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto opened = bulk::ParquetReader::open(bulk::SourceFile(fd), shared_->catalog.get_table(table)->columns);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }
  // The outcome of the file loaded into `columns` by the column road and
  // into `batches` batch by batch.
  std::pair<std::string, std::string> load_both(std::string_view columns, std::string_view batches) {
    auto whole = reader(columns);
    EXPECT_TRUE(whole->reads_columns());
    const std::string by_columns = load(columns, *whole);
    auto inner = reader(batches);
    BatchesOnly batched(*inner);
    return {by_columns, load(batches, batched)};
  }
  // The table's stored rows, ids and bytes as the store holds them.
  std::vector<std::pair<std::uint64_t, std::string>> stored(std::string_view table) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    const auto* meta = shared_->catalog.get_table(table);
    for (const auto& pair : store_.scan(KeyEncoder::table_prefix(meta->table_id))) {
      out.emplace_back(KeyEncoder::decode_row_key(pair.key)->second, pair.value);
    }
    return out;
  }

  quivel_core::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "load.parquet";
};

TEST_P(BulkLoadParquet, ColumnsLoadTheRowsAndBytesTheBatchesLoad) {
  constexpr std::int64_t kRows = 20'000;
  write_parquet(path_, *varied_table(kRows), 3'000);
  run_ok(std::string("CREATE TABLE a ") + std::string(kVariedColumns));
  run_ok(std::string("CREATE TABLE b ") + std::string(kVariedColumns));
  // The tables' counters stand apart, so that the same ids come of both.
  run_ok("INSERT INTO a (must) VALUES (0); INSERT INTO b (must) VALUES (0)");
  EXPECT_EQ(load_both("a", "b"), std::make_pair(std::to_string(kRows), std::to_string(kRows)));
  const auto rows = stored("a");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows) + 1);
  EXPECT_EQ(rows.back().first, static_cast<std::uint64_t>(kRows) + 1);
  EXPECT_TRUE(rows == stored("b"));
  EXPECT_EQ(select("SELECT i, b, w, ok, s FROM a WHERE must = 19998"),
            Rows{"NULL|-1079513567782|-19998|true|eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee19998"})
      << "a row of the last window";
}

// Bytes damaged in a column chunk: in its first page past the header, or
// from halfway through over some of its small pages and their headers.
void damage_page(const std::filesystem::path& path, int row_group, int column, bool halfway = false) {
  std::int64_t at = 0;
  {
    auto file = parquet::ParquetFileReader::OpenFile(path.string());
    const auto chunk = file->metadata()->RowGroup(row_group)->ColumnChunk(column);
    at = chunk->data_page_offset() + (halfway ? chunk->total_compressed_size() / 2 : 64);
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::size_t length = halfway ? 64 << 10 : 4096;
  ASSERT_LT(static_cast<std::size_t>(at) + length, bytes.size());
  std::fill_n(bytes.begin() + at, length, static_cast<char>(0xFF));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_P(BulkLoadParquet, TheFailureIsTheOneTheBatchesMeetFirst) {
  run_ok(std::string("CREATE TABLE a ") + std::string(kVariedColumns));
  run_ok(std::string("CREATE TABLE b ") + std::string(kVariedColumns));
  const std::string null_violation = "constraint violation: NOT NULL constraint violated on column: must";
  const std::string unreadable = "bulk load error: failed to read parquet batch: ";
  struct Case {
    std::optional<std::int64_t> missing;
    bool damaged;
    std::string error;
  };
  // The texts' first page of the third row group (rows from 6,000) lies
  // in the first window: damaged, that window fails to read, while the
  // batches meet a NULL of an earlier row group first.
  const std::vector<Case> cases = {
      {17'000, false, null_violation},
      {std::nullopt, true, unreadable},
      {5'000, true, null_violation},
  };
  for (const Case& c : cases) {
    write_parquet(path_, *varied_table(20'000, c.missing), 3'000);
    if (c.damaged) damage_page(path_, 2, 6);
    const auto [by_columns, by_batches] = load_both("a", "b");
    EXPECT_EQ(by_columns, by_batches);
    EXPECT_TRUE(by_columns.starts_with(c.error)) << by_columns;
    EXPECT_TRUE(stored("a").empty());
  }
}

// The values of every record of a columnar table's segments, in key order.
std::vector<std::string> columnar_records(catalog::testing::TestStore& store, std::uint32_t table_id) {
  namespace layout = quivel_core::columnar::key_layout;
  std::vector<std::string> out;
  for (const std::uint8_t family :
       {layout::kSegmentFamily, layout::kSegmentIndexFamily, layout::kStatisticsFamily, layout::kRowGroupStatsFamily}) {
    for (const auto& pair : store.scan(layout::table_prefix(family, table_id))) out.push_back(pair.value);
  }
  return out;
}

TEST_P(BulkLoadParquet, ColumnarTablesStoreTheSegmentsTheBatchesStore) {
  const std::string columns(kVariedColumns);
  write_parquet(path_, *varied_table(20'000), 3'000);
  // Row groups of the file's batches, and of pieces of each batch.
  for (const std::string groups : {"1000000", "1000"}) {
    run_ok("DROP TABLE IF EXISTS ca; DROP TABLE IF EXISTS cb");
    const std::string with = " WITH (storage = 'columnar', row_group_size = " + groups + ")";
    run_ok("CREATE TABLE ca " + columns + with);
    run_ok("CREATE TABLE cb " + columns + with);
    EXPECT_EQ(load_both("ca", "cb"), std::make_pair(std::string("20000"), std::string("20000")));
    const auto records = columnar_records(store_, shared_->catalog.get_table("ca")->table_id);
    EXPECT_EQ(records.size(), 4u) << groups;
    EXPECT_TRUE(records == columnar_records(store_, shared_->catalog.get_table("cb")->table_id)) << groups;
  }
  EXPECT_EQ(select("SELECT count(*), sum(must) FROM ca"), (Rows{"20000|199990000"}));
  // A window that fails to read, its row group the second, damaged
  // halfway through its texts' small pages: the batches read on from the rows the
  // windows before held (a key read twice would fail), and meet the
  // failure, or a NULL before it.
  std::string keyed = columns;
  keyed.replace(keyed.find("must INTEGER NOT NULL"), std::string_view("must INTEGER NOT NULL").size(),
                "must INTEGER PRIMARY KEY");
  struct Case {
    std::optional<std::int64_t> missing;
    std::string error;
  };
  for (const Case& c : {Case{std::nullopt, "bulk load error: failed to read parquet batch: "},
                        Case{9'000, "constraint violation: NOT NULL constraint violated on column: must"}}) {
    write_parquet(path_, *varied_table(20'000, c.missing), kWindow, true);
    damage_page(path_, 1, 6, true);
    run_ok("DROP TABLE ca; DROP TABLE cb");
    run_ok("CREATE TABLE ca " + keyed + " WITH (storage = 'columnar')");
    run_ok("CREATE TABLE cb " + keyed + " WITH (storage = 'columnar')");
    const auto [by_columns, by_batches] = load_both("ca", "cb");
    EXPECT_EQ(by_columns, by_batches);
    EXPECT_TRUE(by_columns.starts_with(c.error)) << by_columns;
    EXPECT_TRUE(columnar_records(store_, shared_->catalog.get_table("ca")->table_id).empty());
  }
}

TEST_P(BulkLoadParquet, ColumnsWhoseValuesMayFailAreReadInBatches) {
  write_parquet(path_, *arrow::Table::Make(arrow::schema({arrow::field("j", arrow::utf8())}),
                                           {*arrow::json::ArrayFromJSONString(arrow::utf8(), R"(["{}", "{oops"])")}),
                1024);
  run_ok("CREATE TABLE j (j JSON)");
  auto json = reader("j");
  EXPECT_FALSE(json->reads_columns());
  EXPECT_TRUE(load("j", *json).starts_with("bulk load error: invalid JSON: "));
}

// ---- CSV files, whose rows the workers that read them encode ----

class BulkLoadCsv : public BulkLoadParquet {
 protected:
  // Blocks of a few kilobytes, so that a file of some thousand rows is
  // read in windows of many.
  std::unique_ptr<bulk::CsvReader> csv_reader(std::string_view table) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto opened = bulk::CsvReader::open(bulk::SourceFile(fd), shared_->catalog.get_table(table)->columns, true, 4096);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }
  std::pair<std::string, std::string> load_csv(std::string_view text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
    auto prepared = csv_reader("a");
    EXPECT_TRUE(prepared->prepares_rows());
    const std::string by_rows = load("a", *prepared);
    auto inner = csv_reader("b");
    BatchesOnly batched(*inner);
    return {by_rows, load("b", batched)};
  }
  void SetUp() override {
    BulkLoadParquet::SetUp();
    run_ok("CREATE TABLE a (id INTEGER NOT NULL, s TEXT, x DOUBLE)");
    run_ok("CREATE TABLE b (id INTEGER NOT NULL, s TEXT, x DOUBLE)");
  }
};

// Rows of texts quoted across lines and blocks, a NULL id at `missing`
// and a field that is no number at `bad`.
std::string csv_rows(int rows, int missing = -1, int bad = -1) {
  std::string out = "id,s,x\n";
  for (int r = 0; r < rows; ++r) {
    const std::string id = r == missing ? "NULL" : std::to_string(r);
    const std::string s = r % 3 == 0 ? "\"line " + std::to_string(r) + ",\nnext \"\"quoted\"\"\"" : "t" + std::to_string(r);
    const std::string x = r == bad ? "x1" : r % 5 == 0 ? "null" : std::to_string(r) + ".5";
    out += id + "," + s + "," + x + (r % 2 ? "\r\n" : "\n");
  }
  return out;
}

TEST_P(BulkLoadCsv, PreparedRowsStoreTheBytesTheBatchesStore) {
  run_ok("INSERT INTO a (id) VALUES (0); INSERT INTO b (id) VALUES (0)");
  constexpr int kRows = 20'000;
  EXPECT_EQ(load_csv(csv_rows(kRows)), std::make_pair(std::to_string(kRows), std::to_string(kRows)));
  const auto rows = stored("a");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows) + 1);
  EXPECT_TRUE(rows == stored("b"));
  EXPECT_EQ(select("SELECT s, x FROM a WHERE id = 19999"), (Rows{"t19999|Double(19999.5)"}));
  EXPECT_EQ(select("SELECT s FROM a WHERE id = 19998"), (Rows{"line 19998,\nnext \"quoted\""}));
}

TEST_P(BulkLoadCsv, FailuresComeInTheBatchesOrder) {
  const std::string null_violation = "constraint violation: NOT NULL constraint violated on column: id";
  const std::string unparsed = "bulk load error: failed to parse value 'x1' as Double";
  struct Case {
    int missing;
    int bad;
    std::string error;
  };
  // Batches of 1,024 rows: a failure of the source in the batch of a NULL
  // comes first, one in a later batch comes after it; windows of 8,192.
  const std::vector<Case> cases = {
      {17'100, -1, null_violation},
      {-1, 17'100, unparsed},
      {17'100, 17'300, unparsed},
      {17'100, 17'500, null_violation},
      {1'000, 19'000, null_violation},
      {8'191, 8'192, null_violation},
      {8'200, 8'192, unparsed},
  };
  for (const Case& c : cases) {
    const auto [by_rows, by_batches] = load_csv(csv_rows(20'000, c.missing, c.bad));
    EXPECT_EQ(by_rows, by_batches) << c.missing << " " << c.bad;
    EXPECT_TRUE(by_rows.starts_with(c.error)) << by_rows;
    EXPECT_TRUE(stored("a").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BulkLoadCsv, ::testing::ValuesIn(all_backends()), backend_name);

INSTANTIATE_TEST_SUITE_P(Backends, BulkLoadParquet, ::testing::ValuesIn(all_backends()), backend_name);

INSTANTIATE_TEST_SUITE_P(Backends, BulkLoadRow, ::testing::ValuesIn(all_backends()), backend_name);

}  // namespace
}  // namespace quivel_sql::testing
