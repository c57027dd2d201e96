// Moving a statement's spans from a fragment's lines and columns to the
// whole text's.

#include "sql/parser/location_walk.h"
#include "sql/parser/script.h"

namespace quivel_sql::parser_bridge {

void relocate_spans(Statement& statement, ast::Location fragment_start) {
  LocationWalk walk([&](ast::Location& at) { at = relocated(at, fragment_start); });
  walk.walk(statement);
}

}  // namespace quivel_sql::parser_bridge
