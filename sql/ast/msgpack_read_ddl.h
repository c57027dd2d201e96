#pragma once

// Readers of the DDL payloads and data types whose rule the table cannot express.
//
// Every DDL record, data type and constraint is read by its table alone;
// what remains is the continuous aggregate: its two records refuse keys
// they do not know, and its query arrives in a reduced form of its own.

#include <cstddef>
#include <type_traits>
#include <utility>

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
Decoded<Select> read_continuous_aggregate_query(Node&& node);

// The query field is the one field whose document form is not its
// member's: a Select anywhere else is the full record.
template <>
struct NodeFieldReader<CreateContinuousAggregate> {
  Node* value;
  template <class M, std::size_t I>
  Decoded<M> read() {
    if constexpr (std::is_same_v<M, Select>) {
      return read_continuous_aggregate_query(std::move(*value));
    } else {
      return read_value<M>(std::move(*value), field_integer_name<CreateContinuousAggregate, I>);
    }
  }
};

}  // namespace quivel_sql::ast::msgpack
