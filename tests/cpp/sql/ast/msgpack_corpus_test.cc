// The corpus: every statement of corpus/statements.sql goes from SQL text
// through the parser library, the pre-scan and the reader into the syntax
// tree, whose debug rendering must equal its line in corpus/trees.txt.
// After a deliberate change of the tree, QUIVEL_UPDATE_CORPUS=1 rewrites
// trees.txt; review the difference before committing it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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
