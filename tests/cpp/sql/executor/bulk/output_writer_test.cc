// Lines rendered elsewhere and handed over in chunks are written as the
// same lines appended one at a time would be: the same bytes, and a
// descriptor that refuses writes refuses them at the same line.

#include "sql/executor/bulk/output_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.h"

namespace quivel_sql::bulk {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `lines` joined, and where each ends.
struct Joined {
  std::string text;
  std::vector<std::size_t> ends;
};

Joined joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  Joined out;
  for (std::size_t k = from; k < to; ++k) {
    out.text += lines[k];
    out.ends.push_back(out.text.size());
  }
  return out;
}

// Line k of the lines written after each, or none where every write took.
std::optional<std::size_t> one_by_one(int fd, const std::vector<std::string>& lines) {
  BufferedOutput out(fd);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    out.buffer() += lines[k];
    if (!out.written()) return k;
  }
  if (!out.flush()) return lines.size();
  return std::nullopt;
}

// The chunk whose lines were being handed over when a write failed, the
// chunks cut after every `cut` lines.
std::optional<std::size_t> in_chunks(int fd, const std::vector<std::string>& lines, std::size_t cut) {
  BufferedOutput out(fd);
  for (std::size_t from = 0; from < lines.size(); from += cut) {
    const Joined chunk = joined(lines, from, std::min(lines.size(), from + cut));
    if (!out.append_lines(chunk.text, chunk.ends)) return from / cut;
  }
  if (!out.flush()) return (lines.size() + cut - 1) / cut;
  return std::nullopt;
}

// Lines of 100 kB, some of 3 MiB (past what one write gathers), and short
// ones between.
std::vector<std::string> lines_of(std::size_t n) {
  std::vector<std::string> lines;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t length = k % 9 == 4 ? 3u << 20 : k % 3 == 0 ? 17 : 100'000;
    std::string line(length, static_cast<char>('a' + k % 26));
    line.back() = '\n';
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(BufferedOutputLines, ChunksWriteTheBytesOfLinesOneByOne) {
  testing::ScratchDir dir;
  const std::vector<std::string> lines = lines_of(40);
  std::string expected;
  for (const auto& line : lines) expected += line;
  for (const std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{40}}) {
    const std::string path = dir.file("out-" + std::to_string(cut));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(in_chunks(fd, lines, cut), std::nullopt);
    ::close(fd);
    EXPECT_TRUE(read_file(path) == expected) << cut;
  }
}

// Every write fails: the first comes where the lines fill the buffer, so
// chunks fail at the chunk holding that line, not at the first chunk.
TEST(BufferedOutputLines, AFailingWriteComesAtTheLineThatFillsTheBuffer) {
  testing::ScratchDir dir;
  const std::string path = dir.write("read-only", "");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string full(100'000, 'x');
  full.back() = '\n';
  std::vector<std::string> lines(30, full);
  const auto line = one_by_one(fd, lines);
  ASSERT_EQ(line, 10u);  // 11 lines are the first past a MiB
  for (const std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{6}, std::size_t{30}}) {
    EXPECT_EQ(in_chunks(fd, lines, cut), *line / cut) << cut;
  }
  lines.resize(3);
  EXPECT_EQ(one_by_one(fd, lines), 3u);  // only the last flush writes
  EXPECT_EQ(in_chunks(fd, lines, 2), 2u);
  ::close(fd);
}

}  // namespace
}  // namespace quivel_sql::bulk
