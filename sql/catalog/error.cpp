/*
 * Turns a catalog error into one line of text by visiting the case it holds; streaming an error
 * goes through the same text, so printed errors and message() cannot drift apart.
 */
#include "sql/catalog/error.h"

#include <fmt/format.h>

#include <ostream>

namespace quivel_sql::catalog {

std::string CatalogError::message() const {
  return std::visit(quivel_core::Overloaded{
                        [](const Kv& e) { return fmt::format("kv error: {}", e.error.message()); },
                        [](const Serialize& e) { return fmt::format("serialize error: {}", e.message); },
                        [](const InvalidKey& e) { return fmt::format("invalid catalog key: {}", e.text); },
                    },
                    variant());
}

std::ostream& operator<<(std::ostream& os, const CatalogError& e) { return os << e.message(); }

}  // namespace quivel_sql::catalog
