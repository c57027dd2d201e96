// The corpus: every statement of corpus/statements.sql goes from SQL text
// through the parser library, the pre-scan and the reader into the syntax
// tree, whose debug rendering must equal its line in corpus/trees.txt.
// After a deliberate change of the tree, QUIVEL_UPDATE_CORPUS=1 rewrites
// trees.txt; review the difference before committing it.
//
// The reader takes the forms the parser library writes by shortcuts of its
// own (keys in order, one-byte integers, short strs, a union's tag first);
// the same documents rewritten into other forms must read to the same trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/msgpack/cursor.h"
#include "sql/ast/read_test_util.h"

namespace quivel_sql::ast {
namespace {

const std::string kDir = QUIVEL_CORPUS_DIR;

std::vector<std::string> statements() {
  std::ifstream in(kDir + "/statements.sql");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !line.starts_with("--")) out.push_back(line);
  }
  return out;
}

std::string tree_of(const std::string& sql) {
  auto statements = statements_of(sql);
  if (auto* error = std::get_if<std::string>(&statements)) return *error;
  return debug_string(std::get<std::vector<Statement>>(statements));
}

// The parser library's document for `sql`; empty when it refuses the text.
std::string document_of(const std::string& sql) {
  const ParseResult r = quivel_parse_sql(sql.data(), static_cast<std::int32_t>(sql.size()));
  if (r.status != QUIVEL_PARSE_OK) {
    quivel_free_buffer(r.message);
    return {};
  }
  std::string document(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
  quivel_free_buffer(r.payload);
  return document;
}

std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// How a document is rewritten: every value in its widest header (no
// fixint, fixstr, fixmap or fixarray), or every map's entries in reverse.
enum class Rewrite { Widest, KeysReversed };

// The value at `pos` rewritten, `pos` then behind it. Corpus documents are
// shallow, so this recurses.
std::string rewrite(std::string_view doc, std::size_t& pos, Rewrite how) {
  namespace mp = quivel_core::msgpack;
  const std::size_t from = pos;
  auto item = mp::read_item(doc, pos, /*check_utf8=*/false);
  EXPECT_TRUE(item.has_value());
  if (!item) return {};
  const bool widest = how == Rewrite::Widest;
  switch (item->form()) {
    case mp::Form::PositiveFixint:
      if (widest) return "\xcc" + be(item->as_unsigned(), 1);
      break;
    case mp::Form::FixStr:
      if (widest) return "\xd9" + be(item->length(), 1) + std::string(item->data());
      break;
    default:
      break;
  }
  if (mp::is_array(item->form())) {
    std::string out = widest ? "\xdc" + be(item->length(), 2) : std::string(doc.substr(from, pos - from));
    for (std::uint32_t k = 0; k < item->length(); ++k) out += rewrite(doc, pos, how);
    return out;
  }
  if (mp::is_map(item->form())) {
    std::string out = widest ? "\xde" + be(item->length(), 2) : std::string(doc.substr(from, pos - from));
    std::vector<std::string> entries;
    for (std::uint32_t k = 0; k < item->length(); ++k) {
      std::string entry = rewrite(doc, pos, how);
      entry += rewrite(doc, pos, how);
      entries.push_back(std::move(entry));
    }
    if (how == Rewrite::KeysReversed) std::reverse(entries.begin(), entries.end());
    for (const std::string& e : entries) out += e;
    return out;
  }
  return std::string(doc.substr(from, pos - from));
}

std::string read_tree(std::string_view document) {
  auto statements = msgpack::read_statement_list(document);
  if (!statements) return "error: " + statements.error().message;
  return debug_string(*statements);
}

class RewrittenCorpus : public ::testing::TestWithParam<Rewrite> {};

TEST_P(RewrittenCorpus, ReadsToTheSameTrees) {
  std::size_t read = 0;
  for (const std::string& sql : statements()) {
    const std::string document = document_of(sql);
    if (document.empty()) continue;
    std::size_t pos = 0;
    const std::string rewritten = rewrite(document, pos, GetParam());
    ASSERT_EQ(pos, document.size()) << sql;
    ASSERT_NE(rewritten, document) << sql;
    EXPECT_EQ(read_tree(rewritten), read_tree(document)) << sql;
    ++read;
  }
  EXPECT_GE(read, 300u);
}

INSTANTIATE_TEST_SUITE_P(Forms, RewrittenCorpus, ::testing::Values(Rewrite::Widest, Rewrite::KeysReversed),
                         [](const auto& info) { return info.param == Rewrite::Widest ? "Widest" : "KeysReversed"; });

TEST(SyntaxTreeCorpusTest, EveryStatementReadsBackAsItsTree) {
  const std::vector<std::string> sql = statements();
  ASSERT_GE(sql.size(), 300u);
  std::vector<std::string> trees;
  for (const std::string& s : sql) trees.push_back(tree_of(s));

  if (std::getenv("QUIVEL_UPDATE_CORPUS")) {
    std::ofstream out(kDir + "/trees.txt");
    for (const std::string& t : trees) out << t << '\n';
    GTEST_SKIP() << "trees.txt rewritten";
  }

  std::ifstream in(kDir + "/trees.txt");
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);) expected.push_back(line);
  ASSERT_EQ(expected.size(), sql.size()) << "trees.txt holds one line per statement";
  for (std::size_t i = 0; i < sql.size(); ++i) {
    EXPECT_FALSE(trees[i].starts_with("error: ")) << sql[i] << "\n  " << trees[i];
    EXPECT_EQ(trees[i], expected[i]) << sql[i];
  }
}

}  // namespace
}  // namespace quivel_sql::ast
