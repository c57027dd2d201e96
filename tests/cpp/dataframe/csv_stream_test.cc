#include "dataframe/stream/csv_batch_source.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>

#include "dataframe/io/csv_reader.h"
#include "eval_arrays.h"
#include "stream_scan_support.h"

namespace quivel_dataframe {
namespace {

using namespace testing;  // NOLINT: the shared helpers of these tests

class DataFrameCsvStreamTest : public testing::StreamScanFixture {
 protected:
  Result<std::unique_ptr<BatchSource>> open(const std::string& path, std::optional<Names> projection = std::nullopt,
                                            StreamOptions options = stream_options()) {
    return open_scan_source(ScanSource::Csv{path, std::nullopt, std::move(projection)}, options,
                            fresh_budget(options));
  }

  // The whole file streamed, as one batch.
  BatchPtr streamed(const std::string& path, StreamOptions options = stream_options()) {
    auto source = open(path, std::nullopt, options);
    EXPECT_TRUE(source.has_value()) << source.error().message();
    if (!source) return nullptr;
    auto batches = drain_and_close(**source);
    return batches ? combined(*batches) : nullptr;
  }
};

TEST_F(DataFrameCsvStreamTest, ScansThatCannotStreamAreRefusedBeforeTheFileIsTouched) {
  const auto options = stream_options();
  ResourceBudget b = budget(options.resource_limit_bytes, options.max_in_flight_batches);
  const std::string missing = files_.path("missing.csv");
  struct Case {
    ScanSource source;
    std::string operation;
    std::string reason;
  };
  std::vector<Case> cases;
  cases.push_back({ScanSource::DataFrame{DataFrame()}, "dataframe_scan", "legacy_materialized_source"});
  cases.push_back({ScanSource::Csv{missing, testing::col("a"), std::nullopt}, "csv_scan",
                   "predicate_was_not_lowered_to_batch_operator"});
  cases.push_back({ScanSource::Parquet{missing, testing::col("a"), std::nullopt}, "parquet_scan",
                   "predicate_was_not_lowered_to_batch_operator"});
  for (auto& c : cases) {
    auto opened = open_scan_source(std::move(c.source), options, b);
    ASSERT_FALSE(opened.has_value());
    const auto* refused = opened.error().get_if<DataFrameError::StreamingUnsupported>();
    ASSERT_NE(refused, nullptr) << opened.error().message();
    EXPECT_EQ(refused->operation, c.operation);
    EXPECT_EQ(refused->reason, c.reason);
    EXPECT_EQ(b.usage(), (ResourceUsage{0, 0}));
  }
  auto absent = open_scan_source(ScanSource::Csv{missing, std::nullopt, std::nullopt}, options, b);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().is<DataFrameError::Io>()) << absent.error().message();
}

TEST_F(DataFrameCsvStreamTest, EmptyAndHeaderOnlyFiles) {
  auto empty = open(files_.text("empty.csv", ""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), DataFrameError(DataFrameError::SchemaMismatch{"CSV input is empty"}).message());
  EXPECT_EQ(budget_->usage(), (ResourceUsage{0, 0}));

  auto header = open(files_.text("header.csv", "a,b\n"));
  ASSERT_TRUE(header.has_value()) << header.error().message();
  EXPECT_EQ(field_names(*(*header)->schema()), "a,b");
  EXPECT_TRUE((*header)->schema()->field(0)->nullable());
  auto next = (*header)->next_batch();
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_FALSE(next->has_value());
  EXPECT_TRUE((*header)->close().has_value());
}

TEST_F(DataFrameCsvStreamTest, QuotedLineEndsDoubledQuotesAndAMissingFinalLineEnd) {
  auto rows = streamed(files_.text("q.csv", "a,b\n1,x\n2,\"p\nq \"\"r\"\"\"\n3,\n4,z"));
  ASSERT_NE(rows, nullptr);
  expect_array(rows->column(0), int64s({1, 2, 3, 4}));
  expect_array(rows->column(1), utf8s({"x", "p\nq \"r\"", std::nullopt, "z"}));
}

TEST_F(DataFrameCsvStreamTest, AnOpenQuoteAtTheEndFails) {
  const std::string message =
      DataFrameError(DataFrameError::SchemaMismatch{"CSV input ended inside a quoted record"}).message();
  auto early = open(files_.text("open.csv", "a,b\n1,\"never closed\n"));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), message);
  EXPECT_EQ(budget_->usage(), (ResourceUsage{0, 0}));

  // Past the records the inference reads, the stream fails instead.
  std::string text = "a,b\n";
  for (int i = 0; i < 150; ++i) text += std::to_string(i) + ",v\n";
  text += "9,\"open\n";
  auto late = open(files_.text("late.csv", text), std::nullopt, stream_options(64u << 20, 100));
  ASSERT_TRUE(late.has_value()) << late.error().message();
  auto first = (*late)->next_batch();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->batch->num_rows(), 100);
  first->reset();
  auto second = (*late)->next_batch();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), message);
  EXPECT_TRUE((*late)->close().has_value());
}

TEST_F(DataFrameCsvStreamTest, TheFrameLimitFollowsTheByteLimit) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t frame;
  };
  for (const Case& c : {Case{0, 1}, Case{63, 1}, Case{64, 2}, Case{3'200, 100}, Case{2'097'151, 65'535},
                        Case{2'097'152, 65'536}, Case{64u << 20, 65'536}}) {
    EXPECT_EQ(csv_max_frame_bytes(stream_options(c.limit)), c.frame) << c.limit;
  }
  // One byte per frame: even the header cannot be framed.
  auto tiny = open(files_.text("tiny.csv", "a\n1\n"), std::nullopt, stream_options(63));
  const auto* limit = limit_failure(tiny, ResourceStage::Source);
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->limit, 63u);
}

TEST_F(DataFrameCsvStreamTest, ManyRecordsStreamWithTheDefaultLimits) {
  // 10,000 records of 100 bytes: a batch of 8,192 of them is far beyond one
  // frame, so frames end at their last whole record.
  std::string text = "id,pad\n";
  const std::string pad(100 - 1 - 4 - 1, 'x');
  for (int i = 0; i < 10'000; ++i) {
    std::string id = std::to_string(1000 + i % 9000);
    text += id + "," + pad + "\n";
  }
  auto source = open(files_.text("many.csv", text));
  ASSERT_TRUE(source.has_value()) << source.error().message();
  auto batches = drain(**source);
  ASSERT_TRUE(batches.has_value()) << batches.error().message();
  std::int64_t rows = 0;
  for (const auto& batch : *batches) {
    EXPECT_LE(batch->num_rows(), 8'192);
    rows += batch->num_rows();
  }
  EXPECT_EQ(rows, 10'000);
  auto all = combined(*batches);
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(all->column(0))->Value(9'999), 1000 + 9'999 % 9000);
  EXPECT_TRUE((*source)->close().has_value());
}

TEST_F(DataFrameCsvStreamTest, OnlyARecordLongerThanAFrameFails) {
  std::string text = "a,b\n";
  for (int i = 0; i < 120; ++i) text += std::to_string(i) + ",short\n";
  text += "120," + std::string(70'000, 'y') + "\n121,after\n";
  auto source = open(files_.text("long.csv", text));
  ASSERT_TRUE(source.has_value()) << source.error().message();
  auto batches = drain(**source);
  const auto* limit = limit_failure(batches, ResourceStage::Source);
  ASSERT_NE(limit, nullptr);
  EXPECT_TRUE((*source)->close().has_value());
}

TEST_F(DataFrameCsvStreamTest, AQuoteInsideAFieldStreamsAsTheEagerReadReadsIt) {
  const std::string path = files_.text("pipe.csv", "size,kind\n12\" pipe,steel\n3/4\" bolt,\"zinc, plated\"\n1,x\n");
  auto rows = streamed(path, stream_options(64u << 20, 1));
  ASSERT_NE(rows, nullptr);
  auto eager = csv::read_csv_with_options(path, CsvReadOptions{});
  ASSERT_TRUE(eager.has_value()) << eager.error().message();
  auto expected = combined(eager->batches());
  EXPECT_TRUE(rows->Equals(*expected)) << rows->ToString() << expected->ToString();
  EXPECT_EQ(rows->num_rows(), 3);
}

TEST_F(DataFrameCsvStreamTest, BlankLinesStreamAsTheEagerReadReadsThem) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string many_blanks(70'000, '\n');
  const std::vector<Case> cases = {
      {"one trailing", "a,b\n1,x\n\n"},
      {"several trailing", "a,b\n1,x\n2,y\n\n\n\n"},
      {"crlf", "a,b\r\n1,x\r\n2,y\r\n\r\n\r\n"},
      {"lone cr at the end", "a,b\n1,x\n\r"},
      {"between records", "a,b\n1,x\n\n\r\n\n2,y\n"},
      {"before the header", "\n\r\na,b\n1,x\n"},
      {"header and blank lines", "a,b\n\n\n"},
      {"header, crlf blank lines", "a,b\r\n\r\n"},
      {"a quoted empty field is a record", "a\n\"\"\n\n1\n\n"},
      // More blank bytes than one frame holds, between and after records.
      {"a frame of blank lines", "a,b\n1,x\n" + many_blanks + "2,y\n" + many_blanks},
  };
  for (const Case& c : cases) {
    const std::string path = files_.text("blank.csv", c.text);
    auto eager = csv::read_csv_with_options(path, CsvReadOptions{});
    ASSERT_TRUE(eager.has_value()) << c.name << ": " << eager.error().message();
    std::int64_t eager_rows = 0;
    for (const auto& batch : eager->batches()) eager_rows += batch->num_rows();
    // One record per frame puts a blank line at every frame boundary.
    for (std::size_t batch_rows : {std::size_t{1}, std::size_t{2}, std::size_t{8'192}}) {
      const StreamOptions options = stream_options(64u << 20, batch_rows);
      auto source = open(path, std::nullopt, options);
      ASSERT_TRUE(source.has_value()) << c.name << ": " << source.error().message();
      // A frame with no batch keeps no schema, so only rows are compared.
      if (eager_rows > 0) {
        EXPECT_TRUE((*source)->schema()->Equals(*eager->schema())) << c.name;
      }
      auto batches = drain_and_close(**source);
      ASSERT_TRUE(batches.has_value()) << c.name << " at " << batch_rows << " rows per batch";
      std::int64_t rows = 0;
      for (const auto& batch : *batches) {
        EXPECT_GT(batch->num_rows(), 0) << c.name;
        EXPECT_LE(batch->num_rows(), static_cast<std::int64_t>(batch_rows)) << c.name;
        rows += batch->num_rows();
      }
      ASSERT_EQ(rows, eager_rows) << c.name << " at " << batch_rows << " rows per batch";
      if (rows > 0) {
        auto streamed_rows = combined(*batches);
        auto expected = combined(eager->batches());
        ASSERT_TRUE(streamed_rows && expected);
        EXPECT_TRUE(streamed_rows->Equals(*expected)) << c.name << "\n"
                                                      << streamed_rows->ToString() << expected->ToString();
      }
      EXPECT_EQ(budget_->usage(), (ResourceUsage{0, 0})) << c.name;
    }
  }
}

TEST_F(DataFrameCsvStreamTest, BatchesHoldAtMostBatchRowsRecords) {
  std::string text = "n\n";
  for (int i = 0; i < 250; ++i) text += std::to_string(i) + "\n";
  auto source = open(files_.text("n.csv", text), std::nullopt, stream_options(64u << 20, 100));
  ASSERT_TRUE(source.has_value()) << source.error().message();
  auto batches = drain_and_close(**source);
  ASSERT_TRUE(batches.has_value());
  ASSERT_EQ(batches->size(), 3u);
  EXPECT_EQ((*batches)[0]->num_rows(), 100);
  EXPECT_EQ((*batches)[2]->num_rows(), 50);
}

TEST_F(DataFrameCsvStreamTest, ProjectionsNameColumnsInTheirOrder) {
  const std::string path = files_.text("p.csv", "a,b\n1,x\n2,y\n");
  auto source = open(path, Names{"b", "a", "b"});
  ASSERT_TRUE(source.has_value()) << source.error().message();
  EXPECT_EQ(field_names(*(*source)->schema()), "b,a,b");
  auto batches = drain_and_close(**source);
  ASSERT_TRUE(batches.has_value());
  auto rows = combined(*batches);
  expect_array(rows->column(1), int64s({1, 2}));
  expect_array(rows->column(2), utf8s({"x", "y"}));

  auto missing = open(path, Names{"a", "c"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<DataFrameError::ColumnNotFound>()) << missing.error().message();
}

TEST_F(DataFrameCsvStreamTest, ALaterFieldOfAnotherTypeFailsItsBatch) {
  std::string text = "n\n";
  for (int i = 0; i < 100; ++i) text += std::to_string(i) + "\n";
  text += "not a number\n";
  auto source = open(files_.text("t.csv", text), std::nullopt, stream_options(64u << 20, 60));
  ASSERT_TRUE(source.has_value()) << source.error().message();
  auto first = (*source)->next_batch();
  ASSERT_TRUE(first.has_value() && first->has_value());
  first->reset();
  auto second = (*source)->next_batch();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<DataFrameError::Arrow>()) << second.error().message();
  EXPECT_TRUE((*source)->close().has_value());
}

TEST_F(DataFrameCsvStreamTest, CloseGivesTheSchemaReservationBackOnce) {
  auto source = open(files_.text("c.csv", "a\n1\n"));
  ASSERT_TRUE(source.has_value()) << source.error().message();
  // Twice the first frame's four bytes plus 128.
  EXPECT_EQ(budget_->usage(), (ResourceUsage{136, 0}));
  auto batch = (*source)->next_batch();
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  EXPECT_EQ(budget_->usage().in_flight_batches, 1u);
  batch->reset();
  EXPECT_TRUE((*source)->close().has_value());
  EXPECT_EQ(budget_->usage(), (ResourceUsage{0, 0}));
  EXPECT_TRUE((*source)->close().has_value());
  EXPECT_EQ(budget_->usage(), (ResourceUsage{0, 0}));
}

}  // namespace
}  // namespace quivel_dataframe
