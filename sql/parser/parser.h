#pragma once

// The one road from SQL text to syntax-tree statements. Every SQL request
// of the engine comes through here; callers turn a ParserError into SqlError.

#include <expected>
#include <string_view>
#include <vector>

#include "sql/ast/statement.h"
#include "sql/parser/error.h"

namespace quivel_sql {

class Parser {
 public:
  // The statements of the text, in order, or the first failure; nothing of
  // a failed call survives it. Safe on any number of threads at once.
  //
  // A script with a top-level UNION, INTERSECT or EXCEPT that the library
  // does not take whole is parsed statement by statement, each chain
  // assembled from its operands. Statements parsed so carry spans that count
  // from their own fragment of text; errors are moved to the whole text's lines
  // and columns.
  static std::expected<std::vector<Statement>, ParserError> parse_sql(std::string_view sql);
};

}  // namespace quivel_sql
