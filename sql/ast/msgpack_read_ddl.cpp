// Data types, and the continuous aggregate and its query. The parser library
// refuses DISTINCT ON, QUALIFY, WINDOW, WITH TIES and grouping sets in such
// a query, so its document carries only the keys that can hold something,
// and a key the record does not know is an error rather than a key to skip.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sql/ast/msgpack_engine.h"

namespace quivel_sql::ast::msgpack {

Decoded<Step> start_data_type(Reader& r, const Item& item, void* dest, Put<DataType> put, Mode mode) {
  return start_tagged<DataType>(r, item, dest, put, mode);
}

QUIVEL_MSGPACK_READ_VARIANT_HERE(StatementKind, CreateContinuousAggregate);

namespace {

struct SelectWire {
  std::string variant;
  std::optional<WithClause> with;
  bool distinct = false;
  std::vector<SelectItem> projection;
  std::vector<FromItem> from;
  std::optional<Expr> selection;
  std::optional<std::vector<Expr>> group_by;
  std::optional<Expr> having;
  std::vector<SetOperation> set_operations;
  std::vector<OrderByExpr> order_by;
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  Span span;
};

}  // namespace

}  // namespace quivel_sql::ast::msgpack

namespace quivel_sql::ast {

// "with" and "set_operations" may also be left off the end of the
// sequence form; the other optional clauses need their nil there.
template <> struct RecordInfo<msgpack::SelectWire> {
  using T = msgpack::SelectWire;
  static constexpr std::string_view name = "SelectWire";
  static constexpr auto fields =
      std::tuple{required("variant", &T::variant),       defaulted("with", &T::with),
                 required("distinct", &T::distinct),     required("projection", &T::projection),
                 required("from", &T::from),             optional("selection", &T::selection),
                 optional("group_by", &T::group_by),     optional("having", &T::having),
                 defaulted("set_operations", &T::set_operations), required("order_by", &T::order_by),
                 optional("limit", &T::limit),           optional("offset", &T::offset),
                 required("span", &T::span)};
};

}  // namespace quivel_sql::ast

namespace quivel_sql::ast::msgpack {

template <>
inline constexpr bool refuses_unknown_keys<SelectWire> = true;

namespace {

// The reduced record becomes the query block once the whole of it has read.
struct AsAggregateQuery {
  using Out = Select;
  static Decoded<void> deliver(RecordReader<SelectWire>& reader, void* dest, Put<Select> put) {
    SelectWire wire = reader.build();
    if (wire.variant != "Select") {
      return fail(fmt::format("expected nested query variant `Select`, found `{}`", wire.variant));
    }
    Select select;
    select.with = std::move(wire.with);
    select.distinct = wire.distinct;
    select.projection = std::move(wire.projection);
    select.from = std::move(wire.from);
    select.selection = std::move(wire.selection);
    if (wire.group_by) {
      std::vector<GroupByItem> items;
      items.reserve(wire.group_by->size());
      for (Expr& e : *wire.group_by) items.emplace_back(group_by_item::Expr{std::move(e)});
      select.group_by = std::move(items);
    }
    select.having = std::move(wire.having);
    select.set_operations = std::move(wire.set_operations);
    select.order_by = std::move(wire.order_by);
    select.limit = std::move(wire.limit);
    select.offset = std::move(wire.offset);
    select.span = wire.span;
    put(dest, moved(select));
    return {};
  }
};

}  // namespace

Decoded<Step> start_continuous_aggregate_query(Reader& r, const Item& item, std::optional<Select>* slot) {
  return start_record<SelectWire, AsAggregateQuery>(r, item, slot, &IntoSlot<Select>::put_made<Select>, Mode::Buffered);
}

Decoded<Select> read_continuous_aggregate_query(std::string_view bytes) {
  return read_document<Select>(bytes, Dialect::MessagePack, [](Reader& r, const Item& item, void* dest) {
    return start_continuous_aggregate_query(r, item, static_cast<std::optional<Select>*>(dest));
  });
}

}  // namespace quivel_sql::ast::msgpack
