#pragma once

// Scripts that write rows, read back as text: each row's cells joined by
// "|", affected counts, and the committed entries of an index.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "script_fixture.h"
#include "sql/storage/key.h"

namespace quivel_sql::testing {

inline std::string cell(const SqlValue& v) {
  if (v.is_null()) return "NULL";
  if (const auto* i = v.get_if<SqlValue::Integer>()) return std::to_string(i->value);
  if (const auto* i = v.get_if<SqlValue::BigInt>()) return std::to_string(i->value);
  if (const auto* t = v.get_if<SqlValue::Text>()) return t->value;
  if (const auto* b = v.get_if<SqlValue::Boolean>()) return b->value ? "true" : "false";
  return v.debug_text();
}

// Each row as its cells joined by "|".
inline std::vector<std::string> row_texts(const StatementOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& row : outcome.rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) line += '|';
      line += cell(row[i]);
    }
    out.push_back(line);
  }
  return out;
}

using Rows = std::vector<std::string>;

class DmlScript : public ScriptFixture {
 protected:
  Rows select(std::string_view sql) { return row_texts(last(sql)); }
  std::uint64_t affected(std::string_view sql) {
    const auto out = last(sql);
    EXPECT_TRUE(out.affected) << sql << ": " << out.error;
    return out.affected.value_or(0);
  }
  // The committed entries of an index.
  std::size_t index_keys(std::string_view index_name) {
    const auto* index = shared_->catalog.get_index(index_name);
    EXPECT_NE(index, nullptr) << index_name;
    return index ? store_.scan(KeyEncoder::index_prefix(index->index_id)).size() : 0;
  }
};

}  // namespace quivel_sql::testing
