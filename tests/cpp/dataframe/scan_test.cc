/*
 * Runs the CSV and Parquet readers on small files written on the spot and checks the batches, or
 * the error, that come back. Most tests go through operators::scan_source by way of two helpers
 * that pack a path, a predicate and a projection into a source; tests that set reader options call
 * the readers directly. Results are usually joined with combined so that whole columns can be
 * compared, while tests about batch cuts look at the batches one by one. The two largest tests
 * take their expected batches from a second route over the same file instead of from literal
 * values. The fixture owns the directory, so a path is good only within its own test.
 */
#include "dataframe/physical/scan_source.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>

#include <algorithm>
#include <limits>
#include <string>

#include "dataframe/io/csv_reader.h"
#include "dataframe/io/parquet_reader.h"
#include "eval_arrays.h"
#include "scan_files.h"

namespace quivel_dataframe {
namespace {

using testing::batch_of;
using testing::binary;
using testing::col;
using testing::combined;
using testing::expect_array;
using testing::int64s;
using testing::lit_i;
using testing::ScratchFiles;
using testing::utf8s;
using Names = std::vector<std::string>;
using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// The optionals come by value and are moved into the source, so a loop can pass the same predicate
// or projection again on its next turn. Leaving them out asks for all rows and all columns.
Result<Batches> scan_csv(const std::string& path, std::optional<Expr> predicate = std::nullopt,
                         std::optional<Names> projection = std::nullopt) {
  return operators::scan_source(ScanSource::Csv{path, std::move(predicate), std::move(projection)});
}

Result<Batches> scan_parquet(const std::string& path, std::optional<Expr> predicate = std::nullopt,
                             std::optional<Names> projection = std::nullopt) {
  return operators::scan_source(ScanSource::Parquet{path, std::move(predicate), std::move(projection)});
}

std::string names_of(const arrow::Schema& schema) {
  std::string out;
  // The separator depends on whether anything has been written yet, so fields a and c give "a,c"
  // with no comma at either end.
  for (const auto& field : schema.fields()) out += (out.empty() ? "" : ",") + field->name();
  return out;
}

// A CSV file of a header and `rows` records produced by `record(i)`.
template <class Record>
std::string csv_text(const std::string& header, int rows, Record record) {
  std::string out = header + "\n";
  for (int i = 0; i < rows; ++i) out += record(i) + "\n";
  return out;
}

class DataFrameScanTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each test gets its own directory and
  // two tests can both write a groups.parquet without meeting. The directory goes away with the
  // fixture, also after a failed assertion.
  ScratchFiles files_;
};

TEST_F(DataFrameScanTest, AHeaderOnlyFileYieldsNoBatch) {
  const std::string path = files_.text("h.csv", "a,b\n");
  // The result has to be an empty list of batches, not one batch of zero rows, both with and
  // without a projection. The projection names an existing column, so it cannot fail by itself.
  for (auto projection : {std::optional<Names>{}, std::optional<Names>{Names{"b"}}}) {
    auto out = scan_csv(path, std::nullopt, projection);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(out->empty());
  }
  // A file of zero bytes has not even a header, and still counts as a successful read without
  // batches.
  auto empty = scan_csv(files_.text("e.csv", ""));
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(DataFrameScanTest, ColumnTypesFollowTheSampledRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;  // one column, in record order
    std::shared_ptr<arrow::DataType> type;
  };
  // The cases show how types widen: an integer with a decimal gives Float64, but a boolean with an
  // integer falls back to text. For timestamps the longest fraction decides the unit, so one digit
  // needs milliseconds, while four and nine digits together need nanoseconds.
  const Case cases[] = {
      {"integers", {"1", "-20", ""}, arrow::int64()},
      {"an integer and a decimal", {"1", "2.5"}, arrow::float64()},
      {"decimals in exponent forms", {"1e3", ".5", "3."}, arrow::float64()},
      {"an integer and a word", {"1", "one"}, arrow::utf8()},
      {"both cases of true and false", {"TRUE", "false", "True"}, arrow::boolean()},
      {"a boolean and an integer", {"true", "1"}, arrow::utf8()},
      {"dates", {"2024-01-31", "1999-12-01"}, arrow::date32()},
      {"a date and a one-digit fraction", {"2024-01-31", "2024-02-01 10:11:12.5"},
       arrow::timestamp(arrow::TimeUnit::MILLI)},
      {"seconds", {"2024-02-01T10:11:12"}, arrow::timestamp(arrow::TimeUnit::SECOND)},
      {"micro and nanoseconds", {"2024-02-01 10:11:12.1234", "2024-02-01 10:11:12.123456789"},
       arrow::timestamp(arrow::TimeUnit::NANO)},
      {"only empty fields", {"", ""}, arrow::null()},
      {"an integer too large for 64 bits", {"99999999999999999999"}, arrow::utf8()},
      {"a quoted text opening with a quote", {R"("""x""")"}, arrow::utf8()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key column before it, so that an empty field is no empty line.
    std::string text = "k,v\n";
    for (const std::string& field : c.fields) text += "0," + field + "\n";
    // Each case writes t.csv anew; the output stream truncates an existing file, so no record of
    // the case before is left over.
    auto out = scan_csv(files_.text("t.csv", text));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // This has to stop the test, since calling front() on an empty vector is undefined. Even the
    // case of empty fields yields a batch, as the key column still gives it records.
    ASSERT_FALSE(out->empty());
    // Field 0 is the key column k, so the type under test is that of field 1.
    const auto& field = out->front()->schema()->field(1);
    EXPECT_TRUE(field->type()->Equals(*c.type)) << field->type()->ToString();
    EXPECT_TRUE(field->nullable());
  }
}

TEST_F(DataFrameScanTest, DecodedValuesAndNulls) {
  // The text mixes CRLF and LF line ends and has a quoted field that holds both a comma and a line
  // break, which must stay one value. The second record is six empty fields, which read as null in
  // every type, text included.
  const std::string path = files_.text(
      "v.csv", "i,f,b,s,d,t\r\n1,1.5,TRUE,x,2024-01-02,2024-01-02 03:04:05.5\r\n,,,,,\r\n-3,2,false,\"a,\nb\",,\n");
  auto out = scan_csv(path);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto batch = combined(*out);
  ASSERT_EQ(batch->num_rows(), 3);
  expect_array(batch->column(0), int64s({1, std::nullopt, -3}));
  expect_array(batch->column(1), testing::float64s({1.5, std::nullopt, 2.0}));
  expect_array(batch->column(2), testing::bools({true, std::nullopt, false}));
  expect_array(batch->column(3), utf8s({"x", std::nullopt, "a,\nb"}));
  // Dates are days since 1970-01-01: 2024-01-02 is day 19724. That day starts at 1704153600
  // seconds, and 03:04:05.5 adds 11045.5, which gives the 1704164645500 milliseconds expected
  // below.
  expect_array(batch->column(4), testing::date32s({19724, std::nullopt, std::nullopt}));
  expect_array(batch->column(5),
               testing::timestamps({1704164645500, std::nullopt, std::nullopt}, arrow::TimeUnit::MILLI));
}

TEST_F(DataFrameScanTest, ZonedTimestampsReadAsTheirUtcInstant) {
  // An offset is subtracted to reach UTC, so 04:04:05.5+01:00 is 03:04:05.5, half a second after
  // the first record. In a file of one column the blank last line is no record, so two values come
  // back and not a third null.
  auto out = scan_csv(files_.text("z.csv", "t\n2024-01-02T03:04:05Z\n2024-01-02 04:04:05.5+01:00\n\n"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto batch = combined(*out);
  EXPECT_TRUE(batch->schema()->field(0)->type()->Equals(*arrow::timestamp(arrow::TimeUnit::MILLI)));
  expect_array(batch->column(0), testing::timestamps({1704164645000, 1704164645500}, arrow::TimeUnit::MILLI));
  // Zoned and unzoned texts in one column cannot share a decoder.
  auto mixed = scan_csv(files_.text("m.csv", "t\n2024-01-02T03:04:05Z\n2024-01-02 03:04:05\n"));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_TRUE(mixed.error().is<DataFrameError::Arrow>()) << mixed.error().message();
}

TEST_F(DataFrameScanTest, TypesComeFromTheFirstHundredRecords) {
  // Empty in the sampled records: all null, the later value included.
  auto late_value = scan_csv(files_.text("n.csv", csv_text("k,v", 120, [](int i) {
    return std::to_string(i) + "," + (i == 110 ? "7" : "");
  })));
  // Index 110 is the 111th record, past the hundred that set the type. The column is then of the
  // null type, which has no room for a value, so the 7 is dropped without an error.
  ASSERT_TRUE(late_value.has_value()) << late_value.error().message();
  auto batch = combined(*late_value);
  EXPECT_EQ(batch->schema()->field(1)->type()->id(), arrow::Type::NA);
  EXPECT_EQ(batch->column(1)->null_count(), 120);

  // Integers in the sample, a decimal in record 150: the whole read fails.
  auto late_decimal = scan_csv(files_.text("d.csv", csv_text("v", 200, [](int i) {
    return i == 149 ? std::string("1.5") : std::to_string(i);
  })));
  // Unlike the null column above, an Int64 column has to parse each later text, so 1.5 cannot pass
  // unnoticed. Index 149 lies within the first batch of 1024 records, and no partial result is
  // returned.
  ASSERT_FALSE(late_decimal.has_value());
  EXPECT_TRUE(late_decimal.error().is<DataFrameError::Arrow>()) << late_decimal.error().message();
}

TEST_F(DataFrameScanTest, BatchesHoldAtMostOneThousandTwentyFourRecords) {
  auto out = scan_csv(files_.text("big.csv", csv_text("a", 2500, [](int i) { return std::to_string(i); })));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // 2500 records split as 1024 + 1024 + 452, so only the last batch is short. The joined column is
  // checked as well, to show that no record is lost or repeated at a cut.
  ASSERT_EQ(out->size(), 3U);
  EXPECT_EQ((*out)[0]->num_rows(), 1024);
  EXPECT_EQ((*out)[1]->num_rows(), 1024);
  EXPECT_EQ((*out)[2]->num_rows(), 452);
  expect_array(combined(*out)->column(0), testing::int64_range(0, 2500));
}

TEST_F(DataFrameScanTest, MalformedRecordsFailAsArrow) {
  auto short_record = scan_csv(files_.text("s.csv", "a,b\n1,2\n3\n"));
  ASSERT_FALSE(short_record.has_value());
  EXPECT_EQ(short_record.error().message(),
            "arrow error: Invalid: Encountered unequal lengths between records on CSV file. Expected 2 records, "
            "found 1 records at line 3");
  // The short record has index 120, beyond the records sampled for types, so the failure must come
  // from the decoding that follows and not from the sampling.
  auto late_short = scan_csv(files_.text("l.csv", csv_text("a,b", 150, [](int i) {
    return i == 120 ? std::string("1") : "1,2";
  })));
  ASSERT_FALSE(late_short.has_value());
  EXPECT_TRUE(late_short.error().is<DataFrameError::Arrow>()) << late_short.error().message();
  // The bytes FF and FE never occur in valid UTF-8, so the field cannot become a text value.
  auto not_utf8 = scan_csv(files_.text("u.csv", "a\n\xff\xfe\n"));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().is<DataFrameError::Arrow>()) << not_utf8.error().message();
}

TEST_F(DataFrameScanTest, OptionsAreCheckedBeforeTheFileIsOpened) {
  CsvReadOptions nul_delimiter;
  // Both characters are NUL here, and the message must be the one about the delimiter, which fixes
  // the order of the two checks. The path does not exist, so opening the file first would give an
  // I/O error instead.
  nul_delimiter.delimiter = '\0';
  nul_delimiter.quote_char = '\0';
  auto out = csv::read_csv_with_options(files_.path("missing.csv"), nul_delimiter);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "invalid configuration option 'delimiter': delimiter must not be NUL (0x00)");
  CsvReadOptions nul_quote;
  nul_quote.quote_char = '\0';
  out = csv::read_csv_with_options(files_.path("missing.csv"), nul_quote);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "invalid configuration option 'quote_char': quote_char must not be NUL (0x00)");
}

TEST_F(DataFrameScanTest, OtherSettingsOfTheReader) {
  // Listed null texts: only whole fields equal to one of them are null, so
  // the empty field is text here.
  CsvReadOptions na;
  na.null_values = {"NA", "n.a."};
  // The listed texts are also left out when the type is chosen: column i holds NA and n.a. and is
  // still Int64. NAN begins like NA but is another field, so it stays text.
  auto out = csv::read_csv_with_options(files_.text("na.csv", "s,i\nNA,1\n,NA\nn.a.,n.a.\nNAN,2\n"), na);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto batch = combined(out->batches());
  expect_array(batch->column(0), utf8s({std::nullopt, "", std::nullopt, "NAN"}));
  expect_array(batch->column(1), int64s({1, std::nullopt, std::nullopt, 2}));

  CsvReadOptions bare;
  // Without a header the first line is data, and the columns get names counted from 1.
  bare.has_header = false;
  bare.delimiter = ';';
  out = csv::read_csv_with_options(files_.text("bare.csv", "1;x\n2;y\n"), bare);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(names_of(*out->schema()), "column_1,column_2");
  expect_array(combined(out->batches())->column(0), int64s({1, 2}));
}

TEST_F(DataFrameScanTest, AMissingProjectedColumnFailsBeforeDecoding) {
  // The second record would fail to decode; the projection fails first.
  const std::string path = files_.text("p.csv", csv_text("a,b", 150, [](int i) {
    return i == 140 ? std::string("x,1") : "1,2";
  }));
  // Both the plain read and the filtered read are tried, since each must look up the projection
  // before decoding. Record 141 holds x in a column whose first hundred records are integers, so a
  // read that decoded first would report an Arrow error, not the missing column.
  for (auto predicate : {std::optional<Expr>{}, std::optional<Expr>{binary(col("a"), Operator::Gt, lit_i(0))}}) {
    auto out = scan_csv(path, predicate, Names{"a", "zz"});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "column not found: zz");
  }
}

TEST_F(DataFrameScanTest, BothReadersApplyThePredicateAndTheProjection) {
  // The same four rows go into both files. Only rows 1 and 3 have b above 0, so a keeps 1 and 3.
  // The predicate uses b although the projection leaves it out, so a reader has to decode b for
  // the filter and then drop it.
  auto batch = batch_of({{"a", int64s({1, 2, 3, 4})}, {"b", int64s({5, 0, 7, 0})}, {"c", utf8s({"p", "q", "r", "s"})}});
  const std::string csv_path = files_.text("abc.csv", "a,b,c\n1,5,p\n2,0,q\n3,7,r\n4,0,s\n");
  const std::string parquet_path = files_.parquet("abc.parquet", batch);
  const auto b_positive = [] { return binary(col("b"), Operator::Gt, lit_i(0)); };
  for (const auto& out : {scan_csv(csv_path, b_positive(), Names{"a"}), scan_parquet(parquet_path, b_positive(),
                                                                                     Names{"a"})}) {
    ASSERT_TRUE(out.has_value()) << out.error().message();
    auto rows = combined(*out);
    EXPECT_EQ(names_of(*rows->schema()), "a");
    expect_array(rows->column(0), int64s({1, 3}));
  }
  // A predicate without projection keeps every column.
  auto all = scan_parquet(parquet_path, b_positive());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(names_of(*combined(*all)->schema()), "a,b,c");
  // Column order: the projection's, except a Parquet scan without a
  // predicate, which keeps the file's.
  auto csv_order = scan_csv(csv_path, std::nullopt, Names{"c", "a"});
  ASSERT_TRUE(csv_order.has_value());
  EXPECT_EQ(names_of(*combined(*csv_order)->schema()), "c,a");
  auto parquet_order = scan_parquet(parquet_path, std::nullopt, Names{"c", "a"});
  ASSERT_TRUE(parquet_order.has_value());
  EXPECT_EQ(names_of(*combined(*parquet_order)->schema()), "a,c");
  auto filtered_order = scan_parquet(parquet_path, b_positive(), Names{"c", "a"});
  ASSERT_TRUE(filtered_order.has_value());
  EXPECT_EQ(names_of(*combined(*filtered_order)->schema()), "c,a");
  // The text is the same as for a CSV scan, so a caller can treat a missing column alike for both
  // formats.
  auto missing = scan_parquet(parquet_path, std::nullopt, Names{"zz"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "column not found: zz");
}

// A read with a predicate filters and narrows each batch as it comes; the
// road before read every batch, then filtered the whole frame and then
// selected from it. Both on generated files of many batches, for rows kept,
// none kept and failures of the filter (in a later batch only, or in every
// one). A selected column the file lacks fails before either reads.
TEST_F(DataFrameScanTest, FilteringAsBatchesComeMatchesFilteringTheWholeRead) {
  // Enough rows for the filter to take them in several groups.
  constexpr int kRows = 140'000;
  std::string csv = "a,b,s\n";
  arrow::Int64Builder a;
  arrow::DoubleBuilder b;
  arrow::StringBuilder s;
  // Each turn adds the same row to the CSV text and to the Arrow builders. The product i * 7919 is
  // computed in int and reaches about 1.1 billion at this row count; beyond some 271,000 rows it
  // would overflow.
  for (int i = 0; i < kRows; ++i) {
    // The last rows hold a value whose sum with the bound below overflows.
    const std::int64_t value = i >= kRows - 10 ? std::numeric_limits<std::int64_t>::max() - 5 : (i * 7919) % 1000;
    const bool null = i % 13 == 0;
    // An empty field stands for the null in the CSV file. std::to_string writes six decimals,
    // which is enough for hundredths, so 0.07 becomes 0.070000 without loss.
    csv += (null ? std::string() : std::to_string(value)) + "," + std::to_string((i % 100) / 100.0) + ",x" +
           std::to_string(i % 17) + "\n";
    ASSERT_TRUE((null ? a.AppendNull() : a.Append(value)).ok());
    ASSERT_TRUE(b.Append((i % 100) / 100.0).ok());
    ASSERT_TRUE(s.Append("x" + std::to_string(i % 17)).ok());
  }
  const std::string csv_path = files_.text("rows.csv", csv);
  // Row groups of 700 rows give 200 groups, and the batch size of 300 used below does not divide
  // 700, so batch cuts and group ends mostly fall at different rows.
  const std::string parquet_path = files_.parquet(
      "rows.parquet",
      batch_of({{"a", a.Finish().ValueOrDie()}, {"b", b.Finish().ValueOrDie()}, {"s", s.Finish().ValueOrDie()}}), 700);

  struct Case {
    std::string what;
    Expr predicate;
    std::optional<Names> columns;
  };
  // The bound 10 added to the largest integer less 5 overflows, and only the last ten rows hold
  // that value. Earlier batches therefore pass the filter first, and the read must still fail as a
  // whole. The text compared with an integer fails on the first batch already.
  const std::vector<Case> cases = {
      {"a > 500, column s", binary(col("a"), Operator::Gt, lit_i(500)), Names{"s"}},
      {"b > 0.5, columns b and a", binary(col("b"), Operator::Gt, testing::lit_f(0.5)), Names{"b", "a"}},
      {"s == x3, every column", binary(col("s"), Operator::Eq, testing::lit_s("x3")), std::nullopt},
      {"none kept", binary(col("a"), Operator::Lt, lit_i(-1)), Names{"a"}},
      {"overflow in the last batch", binary(binary(col("a"), Operator::Add, lit_i(10)), Operator::Gt, lit_i(0)),
       Names{"a"}},
      {"a type refused in every batch", binary(col("s"), Operator::Gt, lit_i(1)), Names{"a"}},
      {"a column the predicate lacks", binary(col("nope"), Operator::Gt, lit_i(1)), std::nullopt},
  };
  // Compares two outcomes, failures included. The message is evaluated only when the assertion
  // fails, which means that exactly one side holds an error, and the conditional picks that side.
  const auto same = [](const Result<DataFrame>& ours, const Result<DataFrame>& before, const std::string& what) {
    ASSERT_EQ(ours.has_value(), before.has_value()) << what << ": " << (ours ? before.error() : ours.error()).message();
    if (!before) {
      EXPECT_EQ(ours.error().message(), before.error().message()) << what;
      // The index of the variant tells the kind of error, so equal texts from different kinds do
      // not pass.
      EXPECT_EQ(ours.error().variant().index(), before.error().variant().index()) << what;
      return;
    }
    EXPECT_TRUE(ours->schema()->Equals(*before->schema(), true)) << what;
    // The cuts between batches count as well as the rows: a batch that loses all its rows to the
    // filter must be present, or absent, on both sides alike.
    ASSERT_EQ(ours->batches().size(), before->batches().size()) << what;
    for (std::size_t i = 0; i < before->batches().size(); ++i) {
      EXPECT_TRUE(ours->batches()[i]->Equals(*before->batches()[i], true)) << what << " batch " << i;
    }
  };
  // The second route: it takes a read without predicate or projection, filters all of it and only
  // then selects. The filter comes first because it may need a column that the selection drops. An
  // error at any step is handed on unchanged.
  const auto narrowed = [](Result<DataFrame> read, const Case& c) -> Result<DataFrame> {
    if (!read) return read;
    auto filtered = read->filter(c.predicate.clone());
    if (!filtered || !c.columns) return filtered;
    return filtered->select(csv::column_exprs(*c.columns));
  };
  for (const Case& c : cases) {
    CsvReadOptions csv_read;
    csv_read.predicate = c.predicate.clone();
    csv_read.projection = c.columns;
    same(csv::read_csv_with_options(csv_path, csv_read), narrowed(csv::read_csv_with_options(csv_path, {}), c),
         "CSV " + c.what);

    ParquetReadOptions parquet_read;
    // Both Parquet reads use the same batch size, because the comparison looks at batches one by
    // one and another size would cut them elsewhere.
    parquet_read.batch_size = 300;
    parquet_read.predicate = c.predicate.clone();
    parquet_read.columns = c.columns;
    ParquetReadOptions whole;
    whole.batch_size = 300;
    same(read_parquet_with_options(parquet_path, parquet_read),
         narrowed(read_parquet_with_options(parquet_path, whole), c), "Parquet " + c.what);
  }
}

// A file of many row groups and enough rows is decoded a row group a part;
// its batches must be the library's batch reader's, cut at batch_size rows
// across the groups: every batch size, row groups picked out of order,
// columns picked, texts, lists and nulls.
TEST_F(DataFrameScanTest, RowGroupsDecodedSideBySideGiveTheBatchReadersBatches) {
  constexpr std::int64_t kRows = 150'000;
  arrow::Int64Builder a;
  arrow::StringBuilder s;
  auto items = std::make_shared<arrow::Int64Builder>();
  arrow::ListBuilder l(arrow::default_memory_pool(), items);
  for (std::int64_t i = 0; i < kRows; ++i) {
    ASSERT_TRUE((i % 11 == 0 ? a.AppendNull() : a.Append(i * 3)).ok());
    ASSERT_TRUE((i % 13 == 0 ? s.AppendNull() : s.Append("t" + std::to_string(i % 1000))).ok());
    // Append on the list builder opens a new list, and values added to items afterwards belong to
    // it, so the order matters. Row 5 gets [5, 6], and every third row, beginning with row 0, gets
    // an empty list that is not null.
    ASSERT_TRUE(l.Append().ok());
    for (std::int64_t j = 0; j < i % 3; ++j) ASSERT_TRUE(items->Append(i + j).ok());
  }
  const std::string path = files_.parquet(
      "groups.parquet", batch_of({{"a", a.Finish().ValueOrDie()}, {"s", s.Finish().ValueOrDie()},
                                  {"l", l.Finish().ValueOrDie()}}),
      23'456);
  struct Case {
    std::uint64_t batch_size;
    std::optional<std::vector<std::uint64_t>> row_groups;
    std::optional<Names> columns;
  };
  // 150,000 rows in groups of 23,456 make six full groups and a seventh of 9,264. The sizes cover
  // batches that span groups, that equal a group, and that exceed the file. Groups 2 and 1
  // together hold 46,912 rows, which leaves a last batch of 5 at size 7.
  const std::vector<Case> cases = {
      {65'536, std::nullopt, std::nullopt}, {1'000, std::nullopt, Names{"s"}},
      {23'456, std::nullopt, Names{"l", "a"}}, {50'000, std::vector<std::uint64_t>{5, 0, 3}, std::nullopt},
      {7, std::vector<std::uint64_t>{2, 1}, Names{"a"}}, {1'000'000, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch_size);
    ParquetReadOptions options;
    options.batch_size = c.batch_size;
    options.row_groups = c.row_groups;
    options.columns = c.columns;
    auto ours = read_parquet_with_options(path, options);
    ASSERT_TRUE(ours.has_value()) << ours.error().message();

    // The library's batch reader over the same groups and columns.
    auto file = arrow::io::ReadableFile::Open(path).ValueOrDie();
    auto reader = parquet::arrow::OpenFile(file, arrow::default_memory_pool()).ValueOrDie();
    // A size above the row count gives one batch in any case, so 1,000,000 can be lowered to
    // 150,000 without changing the result.
    reader->set_batch_size(static_cast<std::int64_t>(std::min<std::uint64_t>(c.batch_size, kRows)));
    reader->set_use_threads(false);
    std::vector<int> groups;
    if (c.row_groups) {
      // The listed order is kept, since the rows are expected in the order 5, 0, 3 and not in that
      // of the file.
      for (auto g : *c.row_groups) groups.push_back(static_cast<int>(g));
    } else {
      for (int g = 0; g < reader->num_row_groups(); ++g) groups.push_back(g);
    }
    std::vector<int> leaves;
    if (c.columns) {
      std::shared_ptr<arrow::Schema> schema;
      ASSERT_TRUE(reader->GetSchema(&schema).ok());
      std::vector<int> fields;
      for (const auto& name : *c.columns) fields.push_back(schema->GetFieldIndex(name));
      // Sorting puts the fields in file order, which is the order a read without predicate
      // returns: l and a are expected as a, l. The batch reader takes indices of leaf columns, and
      // a list field has its leaf below it, so field indices cannot be passed directly.
      std::sort(fields.begin(), fields.end());
      for (int f : fields) collect_leaves(reader->manifest().schema_fields[static_cast<std::size_t>(f)], leaves);
    }
    auto batches = c.columns ? reader->GetRecordBatchReader(groups, leaves).ValueOrDie()
                             : reader->GetRecordBatchReader(groups).ValueOrDie();
    std::vector<std::shared_ptr<arrow::RecordBatch>> expected;
    // ReadNext reports the end by setting the batch to null, which is why the loop tests the
    // pointer as well as the status.
    for (std::shared_ptr<arrow::RecordBatch> batch; batches->ReadNext(&batch).ok() && batch;) expected.push_back(batch);

    ASSERT_EQ(ours->batches().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The schemas are compared with their metadata here, because the comparison of the batches
      // on the next line ignores it by default.
      EXPECT_TRUE(ours->batches()[i]->schema()->Equals(*expected[i]->schema(), true)) << i;
      EXPECT_TRUE(ours->batches()[i]->Equals(*expected[i])) << i;
    }
  }
}

TEST_F(DataFrameScanTest, ParquetReadsInBatchesOfTheFilesRows) {
  auto batch = batch_of({{"a", testing::int64_range(0, 1000)}, {"s", utf8s(std::vector<std::optional<std::string>>(
                                                                          1000, std::string("t")))}});
  const std::string path = files_.parquet("groups.parquet", batch, 300);
  auto out = scan_parquet(path);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  expect_array(combined(*out)->column(0), testing::int64_range(0, 1000));

  ParquetReadOptions two_groups;
  // Groups of 300 rows start at 0, 300, 600 and 900, the last with 100 rows. Asking for groups 3
  // and 0 gives 400 rows, with 900 first and the value 0 at row 100.
  two_groups.row_groups = std::vector<std::uint64_t>{3, 0};
  two_groups.columns = Names{"a"};
  auto picked = read_parquet_with_options(path, two_groups);
  ASSERT_TRUE(picked.has_value()) << picked.error().message();
  auto rows = combined(picked->batches());
  EXPECT_EQ(names_of(*rows->schema()), "a");
  ASSERT_EQ(rows->num_rows(), 400);
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(rows->column(0))->Value(0), 900);
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(rows->column(0))->Value(100), 0);
}

TEST_F(DataFrameScanTest, NestedParquetColumnsAreReadWhole) {
  auto lists = testing::text_lists({testing::TextList{"p", "q"}, std::nullopt});
  const std::string path = files_.parquet("nested.parquet", batch_of({{"k", int64s({1, 2})}, {"l", lists},
                                                                       {"z", int64s({3, 4})}}));
  // The projection names z before l, yet the result has l first, as the scan has no predicate. The
  // list must come back as one list column and not as its bare values.
  auto out = scan_parquet(path, std::nullopt, Names{"z", "l"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto rows = combined(*out);
  EXPECT_EQ(names_of(*rows->schema()), "l,z");
  EXPECT_EQ(rows->column(0)->type_id(), arrow::Type::LIST);
  expect_array(rows->column(1), int64s({3, 4}));
}

TEST_F(DataFrameScanTest, UnreadableFilesNameTheirPath) {
  const std::string missing = files_.path("nowhere.file");
  for (const auto& out : {scan_csv(missing), scan_parquet(missing)}) {
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is<DataFrameError::Io>());
    EXPECT_NE(out.error().message().find("for path '" + missing + "'"), std::string::npos) << out.error().message();
  }
  // This file exists and can be opened, so the failure comes from its content and is of the
  // Parquet kind, not the I/O kind.
  auto not_parquet = scan_parquet(files_.text("text.parquet", "a,b\n1,2\n"));
  ASSERT_FALSE(not_parquet.has_value());
  EXPECT_TRUE(not_parquet.error().is<DataFrameError::Parquet>()) << not_parquet.error().message();
}

TEST_F(DataFrameScanTest, AFrameSourceGivesItsOwnBatches) {
  Batches batches = {batch_of({{"a", int64s({1})}}), batch_of({{"a", int64s({})}}), batch_of({{"a", int64s({2})}})};
  auto frame = DataFrame::from_batches(batches);
  ASSERT_TRUE(frame.has_value());
  auto out = operators::scan_source(ScanSource::DataFrame{*frame});
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3U);
  // Comparing shared pointers tests identity: the scan hands out the very batches of the frame, in
  // order, and keeps the empty one in the middle.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*out)[i], batches[i]);
}

}  // namespace
}  // namespace quivel_dataframe
