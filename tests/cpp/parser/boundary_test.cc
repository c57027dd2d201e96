// The C boundary: input limits, the result record, buffers and threads.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "parse_util.h"
#include "parser/quivel_sql_parser.h"
#include "parser/rejections.h"

namespace quivel_parser {
namespace {

using testing::document_text;
using testing::parse_sql;

std::string message_of(const char* text, std::int32_t length) {
  ParseResult r = quivel_parse_sql(text, length);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.payload, nullptr);
  EXPECT_EQ(r.payload_len, 0);
  std::string out = r.message ? std::string(r.message, static_cast<std::size_t>(r.message_len)) : "<none>";
  if (r.message) {
    // Equal only if the message ends with a NUL just past its stated length and holds none before
    // that.
    EXPECT_EQ(std::strlen(r.message), static_cast<std::size_t>(r.message_len));
  }
  quivel_free_buffer(r.message);
  return out;
}

TEST(BoundaryTest, InputErrorsInTheirOrder) {
  const std::string commit = "COMMIT";
  EXPECT_EQ(message_of(commit.data(), -1), "SQL input length must not be negative");
  // With both arguments bad, the length is reported first.
  EXPECT_EQ(message_of(nullptr, -1), "SQL input length must not be negative");
  // Only 6 bytes stand behind this pointer, so the limit has to be checked before any text is
  // read.
  EXPECT_EQ(message_of(commit.data(), 1'048'577), "SQL input exceeds 1048576-byte limit");
  // A null pointer is refused even with length 0, though an empty text at a real address is
  // accepted.
  EXPECT_EQ(message_of(nullptr, 0), "SQL input pointer must not be null");
  const std::string with_nul("SELECT 1\0", 9);
  EXPECT_EQ(message_of(with_nul.data(), 9), "SQL input contains an interior NUL byte");
}

// A type parameter the writer refuses, or a container type missing its
// types, is shown where it stands, in the form of the grammar's errors.
TEST(BoundaryTest, RefusedTypeParametersArePositioned) {
  const std::string decimal = "DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision";
  // The column is that of the offending parameter: in the first case the scale 2 stands at column
  // 29, while a bad precision is shown at column 26. The two-line case shows that columns start
  // again on each line.
  const std::pair<const char*, std::string> cases[] = {
      {"SELECT CAST(1 AS DECIMAL(1, 2))", "Parse error at line 1, col 29: " + decimal},
      {"SELECT CAST(1 AS DECIMAL(0))", "Parse error at line 1, col 26: " + decimal},
      {"SELECT CAST(1 AS DECIMAL(39))", "Parse error at line 1, col 26: " + decimal},
      {"CREATE TABLE t (a INT,\n  b NUMERIC(10, 11))", "Parse error at line 2, col 17: " + decimal},
      {"SELECT CAST(x AS ARRAY(map))",
       "Parse error at line 1, col 24: MAP requires a key and a value type in angle brackets"},
  };
  for (const auto& [sql, message] : cases) {
    EXPECT_EQ(document_text(sql), "error: " + message) << sql;
    EXPECT_TRUE(is_sql_rejection(message)) << message;
  }
}

// The fuzz targets tell a refused text from a defect by is_sql_rejection:
// it holds for what the entry refuses texts with, and for nothing else.
TEST(BoundaryTest, RejectionsAreTheLibrarysOwnMessages) {
  const std::string nul("SELECT\0", 7);
  std::vector<std::string> refused;
  for (std::string_view sql : {std::string_view("SELECT FROM"), std::string_view("SELECT 'open"),
                               std::string_view("SELECT 9223372036854775808"), std::string_view(nul)}) {
    refused.push_back(message_of(sql.data(), static_cast<std::int32_t>(sql.size())));
  }
  // Correct SQL apart from its depth of 200 parentheses, so this refusal comes from the nesting
  // limit.
  const std::string deep = std::string(200, '(') + "1" + std::string(200, ')');
  // The 7 added is the length of "SELECT ", giving 408 bytes in all.
  refused.push_back(message_of(("SELECT " + deep).c_str(), static_cast<std::int32_t>(deep.size() + 7)));
  for (const std::string& message : refused) EXPECT_TRUE(is_sql_rejection(message)) << message;

  // Near misses: a bare message without a position, a line number 0, an empty text after the
  // position, a missing column, an unknown "SQL input" message and an internal defect.
  for (std::string_view other : {"DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision",
                                 "Parse error at line 0, col 3: x", "Parse error at line 1, col 2: ",
                                 "Parse error at line 1: x", "SQL input is odd",
                                 "internal parser defect (this is a parser bug, not invalid SQL): x"}) {
    EXPECT_FALSE(is_sql_rejection(other)) << other;
  }
}

TEST(BoundaryTest, TheLimitIsInclusive) {
  std::string text(1'048'576, ' ');
  // Replaces six spaces with six letters, so the text stays at exactly 1048576 bytes.
  text.replace(0, 6, "COMMIT");
  EXPECT_EQ(document_text(text), "[{kind: {variant: \"Commit\"}}]");
  std::string over = text + " ";
  EXPECT_EQ(message_of(over.data(), static_cast<std::int32_t>(over.size())), "SQL input exceeds 1048576-byte limit");
}

TEST(BoundaryTest, NothingToParseIsTheEmptyArray) {
  for (const char* text : {"", "   \n\t", "-- only a comment", "/* a */ ; ; -- x\n", ";;;"}) {
    auto out = parse_sql(text);
    ASSERT_TRUE(out.ok) << text;
    // The document is MessagePack, where 0x90 is an array of no elements.
    EXPECT_EQ(out.document, "\x90") << text;
  }
}

TEST(BoundaryTest, CommitIsTheExactDocument) {
  auto out = parse_sql("COMMIT");
  ASSERT_TRUE(out.ok);
  // An array of one map with the keys kind and span. The literals are split because a hex escape
  // takes in all the hex digits that follow: joined up, "\xa6" would swallow the C of "Commit".
  // The end column is 6, the last letter itself and not the place after it.
  const std::string expected =
      "\x91\x82\xa4kind\x81\xa7variant\xa6"
      "Commit\xa4span\x82\xa5start\x82\xa4line\x01\xa6"
      "column\x01\xa3"
      "end\x82\xa4line\x01\xa6"
      "column\x06";
  EXPECT_EQ(out.document.size(), 69u);
  EXPECT_EQ(out.document, expected);
}

TEST(BoundaryTest, VersionAndBuffers) {
  EXPECT_STREQ(quivel_parser_version(), "0.25.0");
  // Calling it more than once is allowed, and so is using the parser's version before it.
  quivel_parser_init();
  quivel_parser_init();
  EXPECT_STREQ(quivel_parser_version(), "0.25.0");
  quivel_free_buffer(nullptr);
}

// A result made on one thread is read and freed whole on another.
TEST(BoundaryTest, ResultsCanBeFreedOnAnotherThread) {
  ParseResult r = quivel_parse_sql("COMMIT", 6);
  ASSERT_EQ(r.status, 0u);
  ASSERT_NE(r.payload, nullptr);
  EXPECT_EQ(r.message, nullptr);
  std::string seen;
  std::thread([&] {
    // The bytes are copied before the buffer is freed, and the join below makes `seen` ready for
    // the main thread to read.
    seen.assign(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
    quivel_free_buffer(r.payload);
  }).join();
  EXPECT_EQ(seen.size(), 69u);
  EXPECT_EQ(seen, parse_sql("COMMIT").document);
}

// Each call keeps all its state to itself.
TEST(BoundaryTest, ParallelCallsGiveTheSameBytes) {
  std::string script;
  for (int i = 0; i < 200; ++i) {
    script += "BEGIN ISOLATION LEVEL READ COMMITTED; SAVEPOINT s" + std::to_string(i) + "; ROLLBACK TO s; COMMIT;\n";
  }
  // No statement reads like this, so the full script is refused after 800 good statements.
  script += "SAVEPOINT 1";
  // Dropping 12 characters removes "SAVEPOINT 1", which is 11, and the newline before it; what is
  // left parses.
  const std::vector<std::string> inputs = {script, script.substr(0, script.size() - 12), "COMMIT", ""};
  std::vector<testing::Outcome> expected;
  // Worked out on one thread first, as the measure for the parallel runs.
  for (const auto& in : inputs) expected.push_back(parse_sql(in));
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element and no lock is needed.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it; everything else is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          ParseResult r = quivel_parse_sql(inputs[i].data(), static_cast<std::int32_t>(inputs[i].size()));
          std::string bytes = r.status == 0 ? std::string(reinterpret_cast<char*>(r.payload), r.payload_len)
                                            : std::string(r.message, r.message_len);
          const std::string& want = r.status == 0 ? expected[i].document : expected[i].message;
          if (bytes != want || (r.status == 0) != expected[i].ok) ++mismatches[t];
          // One of the two is null in each result, which quivel_free_buffer accepts.
          quivel_free_buffer(r.payload);
          quivel_free_buffer(r.message);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Makes sure that the inputs really covered both a refused and an accepted script.
  EXPECT_FALSE(expected[0].ok);
  EXPECT_TRUE(expected[1].ok);
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace quivel_parser
