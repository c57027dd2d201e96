// COPY TO of a columnar table into a file, which reads the segments a row
// group at a time: the bytes of the export, a damaged row group late in
// the table failing the export with the old file left as it was and no
// other file made, and a column Parquet cannot take refused only once the
// rows were read, as when the export read them all first.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bulk/scratch_dir.h"
#include "columnar_fixture.h"

namespace quivel_sql::testing {
namespace {

using V = SqlValue;

constexpr int kRows = 12'345;
constexpr std::uint32_t kGroupRows = 1'000;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ColumnarExport : public ColumnarScript {
 protected:
  void SetUp() override {
    ColumnarScript::SetUp();
    run_ok("CREATE TABLE c (id INTEGER, s TEXT) WITH (storage = 'columnar')");
    ValueRows rows;
    for (int i = 0; i < kRows; ++i) rows.push_back({V::integer(i), i % 9 == 0 ? V() : V::text(fmt::format("s,{}", i))});
    load_ok(with_groups("c", kGroupRows), std::move(rows));
  }

  // Every chunk of row group `group` of the table's first segment set to
  // bytes no decoder takes.
  void damage(std::string_view table, std::size_t group) {
    const std::uint32_t id = table_of(table).table_id;
    ColumnSegmentV2 record = segment(id, 0);
    ASSERT_LT(group, record.meta.row_groups.size());
    for (const auto& chunk : record.meta.row_groups.at(group).chunks) {
      for (std::uint64_t i = 0; i < chunk.length; ++i) record.data[chunk.offset + i] = '\xff';
    }
    store_.put(key_layout::column_segment_key(id, 0), record.encode_record());
  }

  ScratchDir dir_;
};

TEST_P(ColumnarExport, AFileExportHasEveryRowInOrder) {
  const std::string out = dir_.file("c.csv");
  run_ok("COPY c TO '" + out + "' (HEADER true)");
  std::string expected = "id,s\n";
  for (int i = 0; i < kRows; ++i) expected += i % 9 == 0 ? fmt::format("{},\n", i) : fmt::format("{},\"s,{}\"\n", i, i);
  EXPECT_EQ(read_file(out), expected);
}

TEST_P(ColumnarExport, ADamagedLateRowGroupFailsTheExportAndLeavesTheOldFile) {
  damage("c", kRows / kGroupRows - 1);
  const std::string csv = dir_.write("c.csv", "before");
  const std::string parquet = dir_.write("c.parquet", "before");
  for (const std::string& out : {csv, parquet}) {
    const std::string error = error_of("COPY c TO '" + out + "'");
    EXPECT_TRUE(error.starts_with("columnar engine error: ")) << out << ": " << error;
    EXPECT_EQ(read_file(out), "before") << out;
  }
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"c.csv", "c.parquet"}));
}

TEST_P(ColumnarExport, AColumnParquetCannotTakeIsRefusedAfterTheRowsAreRead) {
  run_ok("CREATE TABLE d (id INTEGER, day DATE) WITH (storage = 'columnar')");
  ValueRows rows;
  for (int i = 0; i < 3 * static_cast<int>(kGroupRows); ++i) rows.push_back({V::integer(i), V()});
  load_ok(with_groups("d", kGroupRows), std::move(rows));
  const std::string out = dir_.file("d.parquet");
  EXPECT_EQ(error_of("COPY d TO '" + out + "'"), "unsupported format: COPY TO Parquet does not support day columns");
  damage("d", 2);
  EXPECT_TRUE(error_of("COPY d TO '" + out + "'").starts_with("columnar engine error: "));
  EXPECT_EQ(dir_.names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Backends, ColumnarExport, ::testing::ValuesIn(catalog::testing::all_backends()),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace quivel_sql::testing
