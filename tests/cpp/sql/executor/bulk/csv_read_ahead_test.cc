// A CSV file read ahead in blocks on the workers against the one reader of
// the same bytes: the blocks cut only where records end, whatever the
// quoting and line ends, and the reader of a file hands out the same rows
// in the same batches with the same first failure, its record named as the
// one reader names it, for every block size down to a byte.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "sql/catalog/metadata.h"
#include "sql/executor/bulk/byte_source.h"
#include "sql/executor/bulk/csv_blocks.h"
#include "sql/executor/bulk/csv_reader.h"
#include "sql/executor/bulk/csv_record_reader.h"
#include "sql/executor/bulk/source_file.h"

namespace quivel_sql::bulk {
namespace {

using RT = ResolvedType;
using testing::ScratchDir;

// Every record as its fields joined by '|' and ended by '\n', then the
// first failure's text, or "end".
std::string records_of(CsvRecordReader& reader) {
  std::string out;
  for (;;) {
    auto more = reader.read_record();
    if (!more) return out + "failed: " + more.error();
    if (!*more) return out + "end";
    for (std::size_t i = 0; i < reader.field_count(); ++i) out += (i ? "|" : "") + std::string(reader.field(i));
    out += '\n';
  }
}

// Text that meets every rule of the record reader: quoted fields holding
// separators, line breaks and "" quotes, quotes inside plain fields and
// after a closing quote, LF, CR and CR LF line ends, empty lines and an
// input ending with or without a line break.
std::string random_csv(std::mt19937_64& rng, std::size_t records) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* ends[] = {"\n", "\r\n", "\r", "\n\n", "\r\n\r\n"};
  std::string out;
  for (std::size_t r = 0; r < records; ++r) {
    const std::size_t fields = 1 + pick(4);
    for (std::size_t f = 0; f < fields; ++f) {
      if (f > 0) out += ',';
      switch (pick(6)) {
        case 0: break;
        case 1: out += fmt::format("v{}", pick(1000)); break;
        case 2: out += fmt::format("\"q,{}\n\"\"x\r\n\"", pick(100)); break;
        case 3: out += "a\"b"; break;
        case 4: out += "\"ab\"c\"d"; break;
        default: out += fmt::format("\"{}\"", pick(10)); break;
      }
    }
    if (r + 1 < records || pick(2) == 0) out += ends[pick(std::size(ends))];
  }
  return out;
}

TEST(CsvBlocksTest, BlocksCutOnlyWhereRecordsEnd) {
  std::mt19937_64 rng(20'270'102);
  for (int round = 0; round < 200; ++round) {
    const std::string text = random_csv(rng, 1 + rng() % 40);
    CsvRecordReader whole(std::make_unique<MemoryByteSource>(text));
    const std::string expected = records_of(whole);
    for (const std::size_t block_bytes : {1, 2, 3, 7, 64, 4096}) {
      CsvBlocks blocks(std::make_unique<MemoryByteSource>(text), block_bytes);
      std::string joined;
      std::string got;
      std::uint64_t records = 0;
      std::uint64_t line = 1;
      for (;;) {
        auto block = blocks.next();
        ASSERT_TRUE(block) << block.error();
        if (!*block) break;
        ASSERT_EQ((*block)->offset, joined.size());
        joined += *(*block)->bytes;
        // Each block read on its own, from where the blocks before it ended.
        CsvRecordReader reader(std::make_unique<MemoryByteSource>(*(*block)->bytes),
                               CsvRecordReader::Start{records, line, (*block)->offset});
        std::string part = records_of(reader);
        records = reader.records_read();
        line = reader.line();
        if (part.ends_with("end")) part.resize(part.size() - 3);
        got += part;
        if (got.find("failed: ") != std::string::npos) break;
      }
      const bool failed = got.find("failed: ") != std::string::npos;
      if (!failed) got += "end";
      EXPECT_EQ(got, expected) << "block bytes " << block_bytes << ", text:\n" << text;
      if (!failed) {
        EXPECT_EQ(joined, text) << "block bytes " << block_bytes;
      }
    }
  }
}

TEST(CsvBlocksTest, ASourceFailureComesAfterTheRecordsBeforeIt) {
  class Failing final : public ByteSource {
   public:
    std::expected<std::size_t, std::string> read(char* out, std::size_t n) override {
      if (sent_) return std::unexpected(std::string("disk gone"));
      sent_ = true;
      const std::string_view text = "a,b\nc,d\ne,";
      const std::size_t taken = std::min(n, text.size());
      std::memcpy(out, text.data(), taken);
      return taken;
    }

   private:
    bool sent_ = false;
  };
  CsvBlocks blocks(std::make_unique<Failing>(), 1 << 20);
  auto first = blocks.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(*(*first)->bytes, "a,b\nc,d\n");
  auto failed = blocks.next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "disk gone");
}

std::vector<catalog::ColumnMetadata> table_columns() {
  std::vector<catalog::ColumnMetadata> out;
  out.push_back(catalog::ColumnMetadata::create("id", RT::Integer{}));
  out.push_back(catalog::ColumnMetadata::create("note", RT::Text{}));
  out.push_back(catalog::ColumnMetadata::create("x", RT::Double{}));
  return out;
}

// Batches of `max_rows` as rows of debug texts, each batch ended by "--",
// then the first failure's text or "end".
std::string drain(CsvReader& reader, std::size_t max_rows) {
  std::string out;
  for (;;) {
    auto batch = reader.next_batch(max_rows);
    if (!batch) return out + "failed: " + batch.error().message();
    if (!*batch) return out + "end";
    for (const auto& row : **batch) {
      for (std::size_t i = 0; i < row.size(); ++i) out += (i ? " | " : "") + row[i].debug_text();
      out += '\n';
    }
    out += "--\n";
  }
}

class CsvReadAhead : public ::testing::Test {
 protected:
  // The file read by the one reader and by the reader of a file, in
  // blocks of `block_bytes`; both drained in batches of `max_rows`.
  void expect_same(const std::string& text, bool header, std::size_t block_bytes, std::size_t max_rows) {
    const std::string path = dir_.write("in.csv", text);
    const int one_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int ahead_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(one_fd, 0);
    ASSERT_GE(ahead_fd, 0);
    auto one = CsvReader::from_reader(std::make_unique<FdByteSource>(one_fd, true), table_columns(), header);
    auto ahead = CsvReader::open(SourceFile(ahead_fd), table_columns(), header, block_bytes);
    ASSERT_EQ(one.has_value(), ahead.has_value());
    if (!one) {
      EXPECT_EQ(ahead.error().message(), one.error().message());
      return;
    }
    EXPECT_EQ((*ahead)->schema(), (*one)->schema());
    EXPECT_EQ(drain(**ahead, max_rows), drain(**one, max_rows))
        << "block bytes " << block_bytes << ", batches of " << max_rows;
  }

  ScratchDir dir_;
};

// Rows whose notes hold quoted line breaks, so that blocks meet inside
// and beside them, with a failure of each kind placed late: a text that is
// not UTF-8, a number that does not read, a record of too many fields and
// a quote left open at the end.
TEST_F(CsvReadAhead, RowsBatchesAndTheFirstFailureAreTheOneReadersOnes) {
  std::string rows = "id,note,x\r\n";
  for (int i = 0; i < 400; ++i) {
    rows += fmt::format("{},{},{}{}", i, i % 7 == 0 ? fmt::format("\"line\n{} \"\"q\"\",\"", i) : fmt::format("n{}", i),
                        i * 0.5, i % 5 == 0 ? "\r\n" : "\n");
    if (i % 50 == 0) rows += "\n";
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"clean", rows},
      {"no final line break", rows + "400,last,1"},
      {"invalid UTF-8", rows + "401,\"bad\n\xff\",2\n402,after,3\n"},
      {"a number that does not read", rows + "403,x,not a number\n404,after,4\n"},
      {"too many fields", rows + "405,a,1,extra\n"},
      {"an open quote", rows + "406,\"never closed\n407,x,5\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    for (const bool header : {true, false}) {
      for (const std::size_t block_bytes : {1, 17, 300, 4096, 1 << 20}) {
        for (const std::size_t max_rows : {1, 7, 1024}) expect_same(text, header, block_bytes, max_rows);
      }
    }
  }
}

TEST_F(CsvReadAhead, EmptyFilesAndHeadersAlone) {
  for (const std::string text : {"", "id,note,x", "id,note,x\n", "\n\n", "\"id\nx\",note,x\r\n"}) {
    for (const bool header : {true, false}) expect_same(text, header, 3, 1024);
  }
}

}  // namespace
}  // namespace quivel_sql::bulk
