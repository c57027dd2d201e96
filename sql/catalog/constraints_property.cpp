#include "sql/catalog/constraints_property.h"

namespace quivel_sql::catalog {

// No JSON form of the syntax tree yet: nothing is stored.
std::optional<std::string> write_constraints_property(const std::vector<ast::TableConstraint>& /*constraints*/) {
  return std::nullopt;
}

// No JSON form of the syntax tree yet: a stored property is not read.
std::expected<std::vector<ast::TableConstraint>, std::string> read_constraints_property(std::string_view /*text*/) {
  return std::vector<ast::TableConstraint>{};
}

}  // namespace quivel_sql::catalog
