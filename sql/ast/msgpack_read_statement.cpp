// Statements: the statement list, each statement record, its span and the
// tag of its kind by the direct rules; the rest of each kind by the
// buffered ones.

#include <string>
#include <vector>

#include "sql/ast/msgpack_engine.h"

namespace quivel_sql::ast::msgpack {

// Each value built in the result itself.
Decoded<PragmaValue> CustomReader<PragmaValue>::read(const Item& item) {
  if (item.is_integer()) {
    if (std::optional<std::int64_t> v = item.to_i64()) return Decoded<PragmaValue>(std::in_place, *v);
  } else if (item.kind() == Kind::String) {
    return Decoded<PragmaValue>(std::in_place, std::in_place_type<std::string>, item.as_string());
  } else if (item.kind() == Kind::Bytes && mp::is_utf8(item.as_bytes())) {
    return Decoded<PragmaValue>(std::in_place, std::in_place_type<std::string>, item.as_bytes());
  }
  return fail("data did not match any variant of untagged enum PragmaValue");
}

Decoded<Step> start_statement(Reader& r, const Item& item, void* dest, Put<Statement> put, Mode mode) {
  return start_record<Statement>(r, item, dest, put, mode);
}

Decoded<Step> start_statement_kind(Reader& r, const Item& item, void* dest, Put<StatementKind> put, Mode mode) {
  return start_tagged<StatementKind>(r, item, dest, put, mode);
}

Decoded<std::vector<Statement>> read_statement_list(std::string_view document) {
  using List = std::vector<Statement>;
  return read_document<List>(document, Dialect::MessagePack, [](Reader& r, const Item& item, void* dest) {
    return start<List, IntoSlot<List>>(r, item, dest, Leaf{Mode::Direct});
  });
}

Decoded<Statement> read_statement(std::string_view bytes, Dialect dialect) {
  return read_value<Statement>(bytes, dialect);
}
Decoded<StatementKind> read_statement_kind(std::string_view bytes, Dialect dialect) {
  return read_value<StatementKind>(bytes, dialect);
}

}  // namespace quivel_sql::ast::msgpack
