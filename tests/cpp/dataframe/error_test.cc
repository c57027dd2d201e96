/*
 * Pins down the wording, variant index and status access of DataFrameError, along with the names
 * and numbers of the two enums whose values appear in its messages. Errors are built from their
 * alternatives directly or through the io_with_path, arrow and parquet factories, then read back
 * through message(), index(), library_status() and operator<<. The expected values are literal, so
 * a reworded message or a reordered alternative or enumerator shows up here. The tests share no
 * state and can run in any order.
 */
#include "dataframe/error.h"

#include <arrow/status.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "dataframe/resource_stage.h"
#include "dataframe/stream_failure_class.h"

namespace quivel_dataframe {
namespace {

using quivel_core::IoError;

struct Case {
  DataFrameError error;
  // Position of the alternative inside the error. Rows for the same alternative repeat it: the
  // four I/O rows have 0 and the two type mismatch rows have 2.
  std::uint32_t index;
  std::string text;
};

TEST(DataFrameErrorTest, EveryVariantRendersItsTextAtItsIndex) {
  // The wording for ENOENT differs between platforms, so it is fetched at run time. The "(os error
  // 2)" part is spelled out in the rows and relies on ENOENT being 2.
  std::string enoent = std::strerror(ENOENT);
  // An optional part changes the wording but not the index: column "name" adds "for column
  // 'name'", nullopt leaves it out. In the resource limit row 100, 64, 2, 1 come out as requested
  // bytes, byte limit and batches 2/1, so swapping two of those fields breaks the row.
  const std::vector<Case> cases = {
      {DataFrameError::Io{std::nullopt, IoError::other("disk on fire")}, 0, "I/O error: disk on fire"},
      {DataFrameError::io_with_path(IoError::other("disk on fire"), "/data/a.csv"), 0,
       "I/O error for path '/data/a.csv': disk on fire"},
      {DataFrameError::io_with_path(IoError::from_errno(ENOENT), "a.csv"), 0,
       "I/O error for path 'a.csv': " + enoent + " (os error 2)"},
      {DataFrameError::Io{std::nullopt, IoError::from_errno(ENOENT)}, 0, "I/O error: " + enoent + " (os error 2)"},
      {DataFrameError::SchemaMismatch{"duplicate column name 'a'"}, 1, "schema mismatch: duplicate column name 'a'"},
      {DataFrameError::TypeMismatch{"numeric type", "Utf8", std::nullopt}, 2,
       "type mismatch: expected numeric type, got Utf8"},
      {DataFrameError::TypeMismatch{"numeric type", "Utf8", "name"}, 2,
       "type mismatch for column 'name': expected numeric type, got Utf8"},
      {DataFrameError::ColumnNotFound{"b"}, 3, "column not found: b"},
      {DataFrameError::InvalidOperation{"concat requires at least two inputs"}, 4,
       "invalid operation: concat requires at least two inputs"},
      {DataFrameError::InvalidConfig{"null_values", "invalid regex: x"}, 5,
       "invalid configuration option 'null_values': invalid regex: x"},
      {DataFrameError::arrow(arrow::Status::Invalid("arrays differ")), 6, "arrow error: Invalid: arrays differ"},
      {DataFrameError::parquet(arrow::Status::IOError("bad footer")), 7, "parquet error: IOError: bad footer"},
      {DataFrameError::ResourceLimit{ResourceStage::Operator, 100, 64, 2, 1}, 8,
       "resource limit exceeded in operator: requested total 100 bytes exceeds 64 bytes (in-flight batches 2/1)"},
      {DataFrameError::StreamClosed{}, 9, "stream is closed"},
      {DataFrameError::StreamCancelled{}, 10, "stream is cancelled"},
      {DataFrameError::StreamFailed{"source_error", StreamFailureClass::Source}, 11,
       "stream failed: source_error (Source)"},
      {DataFrameError::StreamingUnsupported{"columnar_segment_scan", "v08_segment_not_found"}, 12,
       "streaming unsupported for columnar_segment_scan: v08_segment_not_found"},
      {DataFrameError::RequiresMaterialization{"sort", "needs_all_rows"}, 13,
       "streaming requires materialization for sort: needs_all_rows"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.index(), c.index) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
    std::ostringstream streamed;
    // Streaming has to work through a const reference and give the same text as message().
    const DataFrameError& ref = c.error;
    streamed << ref;
    EXPECT_EQ(streamed.str(), c.text);
  }
}

TEST(DataFrameErrorTest, PathThatIsNotUtf8ShowsReplacementCharacters) {
  // A lone continuation byte, a truncated three-byte sequence and a byte
  // that starts nothing: one U+FFFD each; valid text around them stays.
  auto e = DataFrameError::io_with_path(IoError::other("gone"), std::string("a\x80" "b\xE2\x82" "c\xFF.csv"));
  // The literals are split because a hex escape swallows any hex digits that follow it, and b and
  // c are hex digits. The two bytes E2 82 become a single EF BF BD.
  EXPECT_EQ(e.message(), "I/O error for path 'a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD.csv': gone");
  auto ok = DataFrameError::io_with_path(IoError::other("gone"), "d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC.csv");
  EXPECT_EQ(ok.message(), "I/O error for path 'd\xC3\xA9j\xC3\xA0/\xE2\x82\xAC.csv': gone");
}

TEST(DataFrameErrorTest, LibraryErrorsKeepTheirStatus) {
  auto e = DataFrameError::arrow(arrow::Status::TypeError("int64 vs string"));
  ASSERT_NE(e.library_status(), nullptr);
  EXPECT_TRUE(e.library_status()->IsTypeError());
  // The Arrow status holds the bare text; the code prefix is added only when the status is
  // rendered.
  EXPECT_EQ(e.library_status()->message(), "int64 vs string");
  DataFrameError copy = e;
  EXPECT_EQ(copy.message(), e.message());
  // A closed stream has no library behind it, which the accessor reports as null.
  EXPECT_EQ(DataFrameError(DataFrameError::StreamClosed{}).library_status(), nullptr);
}

TEST(DataFrameErrorTest, StageTextsAndClassNamesAreStable) {
  // Kept in enumerator order, since the loop also compares positions with enum values: Source must
  // be 0 and Spill 6.
  const std::vector<std::pair<ResourceStage, std::string>> stages = {
      {ResourceStage::Source, "source"},         {ResourceStage::Decode, "decode"},
      {ResourceStage::Operator, "operator"},     {ResourceStage::Expression, "expression"},
      {ResourceStage::Output, "output"},         {ResourceStage::MaterializedOutput, "materialized_output"},
      {ResourceStage::Spill, "spill"},
  };
  for (std::size_t i = 0; i < stages.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(stages[i].first), i);
    EXPECT_EQ(stage_text(stages[i].first), stages[i].second);
  }
  // Here the position is cast to the enum, so 0 must name Unsupported and 7 Internal.
  const std::vector<std::string> classes = {"Unsupported", "ResourceLimit", "Source", "Decode",
                                            "Schema",      "Cancelled",     "Closed", "Internal"};
  for (std::size_t i = 0; i < classes.size(); ++i) {
    EXPECT_EQ(class_name(static_cast<StreamFailureClass>(i)), classes[i]);
  }
}

}  // namespace
}  // namespace quivel_dataframe
