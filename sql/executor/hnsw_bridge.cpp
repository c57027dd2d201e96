/*
 * Joins SQL tables to HNSW graphs: rows become pairs of key and vector, index options become a
 * graph configuration, and core failures become executor errors. The writing methods ask
 * ensure_writable first; the two that take rows then resolve the indexed column and collect the
 * rows in RowItems before the graph receives any. create_index saves a new graph straight to the
 * transaction's KV store, while on_insert_batch stages on the working entry the transaction holds
 * under the index's name. The free functions further down do the checks and conversions for these
 * methods and can also be called on their own.
 */
#include "sql/executor/hnsw_bridge.h"

#include <fmt/format.h>

#include <utility>

#include "core/try.h"
#include "core/vector/hnsw_index.h"
#include "parser/ascii.h"
#include "sql/executor/create_index.h"
#include "sql/storage/key.h"
#include "sql/types/integer_text.h"

namespace quivel_sql {

namespace {

// Passed through fmt::runtime, so its placeholders are checked only when the message is built: it
// must keep exactly one, for the offending text.
constexpr std::string_view kNotAnInteger = "整数値に変換できません: {}";

// Returning std::unexpected rather than a result lets one helper serve functions of every
// ExecutorResult type.
std::unexpected<ExecutorError> core_error(quivel_core::Error error) {
  return std::unexpected(ExecutorError::core(std::move(error)));
}

std::unexpected<ExecutorError> not_an_integer(std::string_view parameter, std::string_view value) {
  return core_error(
      quivel_core::Error::InvalidParameter{std::string(parameter), fmt::format(fmt::runtime(kNotAnInteger), value)});
}

quivel_core::Metric graph_metric(ast::VectorMetric metric) {
  switch (metric) {
    case ast::VectorMetric::Cosine: return quivel_core::Metric::Cosine;
    case ast::VectorMetric::L2: return quivel_core::Metric::L2;
    case ast::VectorMetric::Inner: return quivel_core::Metric::InnerProduct;
  }
  // Reached only by a value outside the enumerators above.
  return quivel_core::Metric::Cosine;
}

std::unexpected<ExecutorError> not_a_vector_column(const catalog::ColumnMetadata& column) {
  return core_error(quivel_core::Error::InvalidColumnType{column.name, "VECTOR"});
}

// The staged items of rows: each vector converted first, so that a bad row
// ends the call before the graph is touched.
struct RowItems {
  // keys[i] belongs to vectors[i]; add grows both lists together.
  std::vector<std::string> keys;
  std::vector<std::vector<float>> vectors;

  // Both callers ask for the items after the last add and keep this object until the batch call
  // returns, so an item that refers to keys or vectors stays valid.
  std::vector<quivel_core::HnswBatchItem> items() const {
    std::vector<quivel_core::HnswBatchItem> out;
    out.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], vectors[i], std::string_view()});
    return out;
  }
  ExecutorResult<void> add(std::string_view table_name, const hnsw_bridge::VectorColumn& column,
                           const TableRow& row) {
    // The step that can be refused comes before either push_back, so a refused row leaves the two
    // lists equally long.
    QUIVEL_TRY_ASSIGN(std::vector<float> vector,
                      hnsw_bridge::required_vector_at(row.row_id, table_name, column, row.values));
    keys.push_back(hnsw_bridge::row_key(row.row_id));
    vectors.push_back(std::move(vector));
    return {};
  }
};

}  // namespace

ExecutorResult<void> HnswBridge::create_index(SqlTxn& txn, const catalog::TableMetadata& table,
                                              const catalog::IndexMetadata& index) {
  QUIVEL_TRY(hnsw_bridge::ensure_writable(txn));
  QUIVEL_TRY_ASSIGN(const hnsw_bridge::VectorColumn column, hnsw_bridge::vector_column(table.columns, index));
  QUIVEL_TRY_ASSIGN(const quivel_core::HnswConfig config, hnsw_bridge::build_config(index.options, *column.column));
  // Out-of-range settings are refused here, before a graph is made or a stored row is read.
  QUIVEL_TRY(from_core(quivel_core::HnswConfig::validate(config)));
  QUIVEL_TRY_ASSIGN(auto graph, from_core(quivel_core::HnswIndex::create(index.name, config)));
  RowItems rows;
  // The vectors of the whole table are held in memory at once, until the graph has been built and
  // saved.
  QUIVEL_TRY(for_each_stored_row(txn, table, [&](const TableRow& row) { return rows.add(table.name, column, row); }));
  QUIVEL_TRY(from_core(graph->upsert_batch(rows.items())));
  // Later statements load it from the store; this copy goes here.
  return from_core(graph->save(txn.kv()));
}

ExecutorResult<void> HnswBridge::on_insert_batch(SqlTxn& txn, const catalog::TableMetadata& table,
                                                 const catalog::IndexMetadata& index, std::span<const TableRow> rows) {
  QUIVEL_TRY(hnsw_bridge::ensure_writable(txn));
  QUIVEL_TRY_ASSIGN(const hnsw_bridge::VectorColumn column, hnsw_bridge::vector_column(table.columns, index));
  RowItems items;
  items.keys.reserve(rows.size());
  items.vectors.reserve(rows.size());
  for (const TableRow& row : rows) QUIVEL_TRY(items.add(table.name, column, row));
  // Taken only after every row has converted, so a NULL or a wrong dimension returns without
  // touching the transaction's working copy.
  QUIVEL_TRY_ASSIGN(HnswTxnEntry * entry, from_core(txn.hnsw_entry_mut(index.name)));
  QUIVEL_TRY(from_core(entry->index->upsert_staged_batch(items.items(), entry->state)));
  // A failed staging returns above and leaves the flag as it was.
  entry->changed = true;
  return {};
}

ExecutorResult<void> HnswBridge::drop_index(SqlTxn& txn, std::string_view name, bool if_exists) {
  QUIVEL_TRY(hnsw_bridge::ensure_writable(txn));
  // Kept as a core result, not passed through from_core, because the test below needs the core
  // error's kind.
  auto loaded = quivel_core::HnswIndex::load(name, txn.kv());
  if (!loaded) {
    // Only a missing graph is forgiven; any other load failure is reported even with if_exists.
    if (if_exists && loaded.error().is<quivel_core::Error::IndexNotFound>()) return {};
    return core_error(std::move(loaded).error());
  }
  return from_core(quivel_core::HnswIndex::drop(std::move(*loaded), txn.kv()));
}

ExecutorResult<std::optional<std::size_t>> HnswBridge::search_ef(
    const std::vector<catalog::IndexMetadata::Option>& options) {
  for (const auto& [key, value] : options) {
    if (!quivel_parser::equals_ignoring_case(key, "ef_search")) continue;
    // Returns at the first match: with ef_search = 40 followed by EF_SEARCH = 80 the result is 40,
    // and the second is not parsed here.
    QUIVEL_TRY_ASSIGN(const std::size_t ef, hnsw_bridge::parse_ef_search(value));
    return ef;
  }
  return std::nullopt;
}

namespace hnsw_bridge {

ExecutorResult<quivel_core::HnswConfig> build_config(const std::vector<catalog::IndexMetadata::Option>& options,
                                                     const catalog::ColumnMetadata& column) {
  const auto* type = column.data_type.get_if<ResolvedType::Vector>();
  if (type == nullptr) return not_a_vector_column(column);
  quivel_core::HnswConfig config;
  config.dimension = type->dimension;
  config.metric = graph_metric(type->metric);
  // Defaults, which the loop below overwrites: options m = 8 then M = 32 leave m at 32 and
  // ef_construction at 200.
  config.m = 16;
  config.ef_construction = 200;
  for (const auto& [written_key, value] : options) {
    const std::string key = quivel_parser::ascii_lower(written_key);
    if (key == "m" || key == "ef_construction") {
      // Zero parses and is stored like any other number; its range is left to
      // HnswConfig::validate, which create_index calls on the result.
      const std::optional<std::uint64_t> parsed = parse_unsigned_decimal(value);
      if (!parsed) return not_an_integer(key, value);
      (key == "m" ? config.m : config.ef_construction) = *parsed;
    } else if (key == "ef_search") {
      // The number is dropped, as the configuration has no use for it here; parsing it makes a bad
      // value fail the definition instead of a later search_ef.
      QUIVEL_TRY(parse_ef_search(value));
    } else {
      return core_error(quivel_core::Error::UnknownOption{key});
    }
  }
  return config;
}

ExecutorResult<std::size_t> parse_ef_search(std::string_view text) {
  const std::optional<std::uint64_t> parsed = parse_unsigned_decimal(text);
  if (!parsed) return not_an_integer("ef_search", text);
  if (*parsed == 0) {
    return core_error(quivel_core::Error::InvalidParameter{"ef_search", "must be greater than zero"});
  }
  return static_cast<std::size_t>(*parsed);
}

ExecutorResult<VectorColumn> vector_column(const std::vector<catalog::ColumnMetadata>& columns,
                                           const catalog::IndexMetadata& index) {
  if (index.column_indices.size() != 1) {
    return std::unexpected(ExecutorError::invalid_operation(std::string(kOperation),
                                                            "HNSW インデックスは単一の VECTOR カラムのみサポートします"));
  }
  const std::size_t position = index.column_indices.front();
  // With three columns the valid positions are 0 to 2. The error takes its name from the index,
  // since no column exists at that position to supply one.
  if (position >= columns.size()) {
    return std::unexpected(ExecutorError::ColumnNotFound{index.columns.empty() ? std::string() : index.columns.front()});
  }
  const catalog::ColumnMetadata& column = columns[position];
  if (!column.data_type.is<ResolvedType::Vector>()) return not_a_vector_column(column);
  // Points into `columns`, so the result must not outlive that vector or a change to it.
  return VectorColumn{&column, position};
}

ExecutorResult<std::vector<float>> required_vector(std::uint64_t row_id, std::string_view table_name,
                                                   const catalog::ColumnMetadata& column, const SqlValue& value) {
  // Tested before the type, so that NULL gets the message with the table and row id, not the type
  // mismatch below.
  if (value.is_null()) {
    return std::unexpected(ExecutorError::invalid_operation(
        std::string(kOperation), fmt::format("テーブル {} の HNSW インデックス対象カラム {} に NULL が含まれています (RowID={})",
                                             table_name, column.name, row_id)));
  }
  const auto* vector = value.get_if<SqlValue::Vector>();
  if (vector == nullptr) {
    return core_error(
        quivel_core::Error::InvalidColumnType{column.name, fmt::format("VECTOR (got {})", value.type_name())});
  }
  const auto* type = column.data_type.get_if<ResolvedType::Vector>();
  if (type == nullptr) return not_a_vector_column(column);
  // A value of 4 elements for a column of dimension 3 fails with expected 3, actual 4; nothing is
  // padded or cut.
  if (vector->value.size() != type->dimension) {
    return core_error(quivel_core::Error::DimensionMismatch{type->dimension, vector->value.size()});
  }
  return vector->value;
}

ExecutorResult<std::vector<float>> required_vector_at(std::uint64_t row_id, std::string_view table_name,
                                                      const VectorColumn& column, std::span<const SqlValue> values) {
  // Static, so the reference below can bind to it without copying a value. A row of 2 values with
  // the column at position 2 ends up here and is refused as NULL.
  static const SqlValue kMissing = SqlValue::Null{};
  const SqlValue& value = column.position < values.size() ? values[column.position] : kMissing;
  return required_vector(row_id, table_name, *column.column, value);
}

std::string row_key(std::uint64_t row_id) {
  std::string key;
  // Big-endian bytes sort as the numbers do: the key of 1 ends in 00 01 and that of 256 in 01 00,
  // so 1 comes first.
  append_u64_be(key, row_id);
  return key;
}

ExecutorResult<void> ensure_writable(const SqlTxn& txn) {
  if (!txn.can_write()) return core_error(quivel_core::Error::TxnReadOnly{});
  return {};
}

ExecutorResult<void> drop_stored(SqlTxn& txn, std::string_view name) {
  QUIVEL_TRY(ensure_writable(txn));
  // A graph that is not stored is a failure here, unlike drop_index with if_exists; `stored` can
  // tell beforehand.
  QUIVEL_TRY_ASSIGN(auto loaded, from_core(quivel_core::HnswIndex::load(name, txn.kv())));
  return from_core(quivel_core::HnswIndex::drop(std::move(loaded), txn.kv()));
}

ExecutorResult<bool> stored(SqlTxn& txn, std::string_view name) {
  // Looks up the metadata record alone, without loading the graph. A failed read is returned as an
  // error, not as false.
  QUIVEL_TRY_ASSIGN(const auto meta, from_core(txn.kv().get(quivel_core::HnswIndex::meta_key(name))));
  return meta.has_value();
}

}  // namespace hnsw_bridge

}  // namespace quivel_sql
