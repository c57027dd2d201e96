#pragma once

// Readers of the DDL payloads whose rule the tables cannot express.
//
// Every DDL record, data type and constraint is read by its table alone;
// what remains is the continuous aggregate: its two records refuse keys
// they do not know, and its query arrives in a reduced form of its own.

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>

#include "sql/ast/msgpack_engine.h"
#include "sql/ast/msgpack_read.h"

namespace quivel_sql::ast::msgpack {

template <>
inline constexpr bool refuses_unknown_keys<CreateContinuousAggregate> = true;
template <>
inline constexpr bool refuses_unknown_keys<ContinuousAggregateOption> = true;

// The defining query of a continuous aggregate: the reduced query record
// (thirteen keys, tagged "Select", no other key accepted), completed into a
// Select whose clauses the record cannot carry stay empty.
Decoded<Step> start_continuous_aggregate_query(Reader& r, const Item& item, std::optional<Select>* slot);
Decoded<Select> read_continuous_aggregate_query(std::string_view bytes);

// The query field is the one field whose document form is not its
// member's: a Select anywhere else is the full record.
template <>
struct FieldReader<CreateContinuousAggregate, 2> {
  static_assert(std::get<2>(RecordInfo<CreateContinuousAggregate>::fields).name == "query");
  static Decoded<Step> start(Reader& r, const Item& item, std::optional<Select>* slot) {
    return start_continuous_aggregate_query(r, item, slot);
  }
};

}  // namespace quivel_sql::ast::msgpack
