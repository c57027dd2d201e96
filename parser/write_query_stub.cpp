// Queries inside expressions get their writer with the query statements;
// until then a subquery ends the document as an unsupported statement.

#include <string>

#include "parser/document.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_query_body(const SqlNode& query) {
  return parse_failure(std::string("unsupported statement node for MessagePack: ") + node_kind_name(query.kind));
}

}  // namespace quivel_parser
