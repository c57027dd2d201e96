#pragma once

// Streaming SQL: the narrow class of SELECTs whose rows can be produced one
// at a time straight from a KV cursor over one table's row keys, without
// the query pipeline and without materialising the result. The preflight
// admits or refuses a text and copies into the plan everything a stream
// needs per row (the table, filter, projection, OFFSET and LIMIT), so that
// no catalog lock is held while rows are read.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kv/owned.h"
#include "embedded/error.h"
#include "sql/catalog/metadata.h"
#include "sql/catalog/overlay.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"

namespace quivel_embedded {

class Database;

struct OwnedSqlStreamPlan {
  quivel_sql::Projection projection;
  std::optional<std::uint64_t> limit;
  // A row is kept only when it evaluates to Boolean true.
  std::optional<quivel_sql::TypedExpr> filter;
  std::vector<quivel_sql::ColumnInfo> columns;
  // The table read; none for a SELECT without FROM, which streams one row.
  std::optional<quivel_sql::catalog::TableMetadata> source;
  // Rows that pass the filter and are skipped before any is produced.
  std::uint64_t offset = 0;

  // Against the shared catalog: streaming on a database.
  static Result<OwnedSqlStreamPlan> preflight(const Database& database, std::string_view sql);

  OwnedSqlStreamPlan clone() const { return *this; }

  // Opens what the plan reads: `open_prefix` over the table's row keys
  // (0x01 and the table id, big-endian), or a one-row cursor without a source.
  using PrefixOpener = std::function<quivel_core::Result<quivel_core::OwnedKVScanPtr>(std::string_view prefix)>;
  quivel_core::Result<quivel_core::OwnedKVScanPtr> open_cursor(const PrefixOpener& open_prefix) const;
};

// The cursor of a SELECT without FROM: one entry with an empty key and an
// empty value, then the end.
class OneRowCursor final : public quivel_core::OwnedKVScan {
 public:
  quivel_core::Result<std::optional<quivel_core::KVPair>> next_entry() override;
  quivel_core::Result<void> close() override { return {}; }

 private:
  bool yielded_ = false;
};

namespace owned_sql {

// What a streamable plan is made of, found from its root down.
struct StreamNodes {
  const quivel_sql::logical_plan::Scan* scan = nullptr;
  std::optional<quivel_sql::TypedExpr> filter;
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;
};

// A Scan, under at most one Filter and at most one LIMIT/OFFSET above it;
// anything else is refused with the code "unsupported_streaming_sql".
Result<StreamNodes> unwrap_stream_nodes(const quivel_sql::LogicalPlan& plan);

// The result columns of the scan's projection over the table's columns.
Result<std::vector<quivel_sql::ColumnInfo>> columns_for(
    const quivel_sql::Projection& projection, std::span<const quivel_sql::catalog::ColumnMetadata> table_columns);

// Both preflights: the plan against the shared catalog seen through
// `overlay` (none: the shared catalog alone).
Result<OwnedSqlStreamPlan> preflight(const Database& database, std::string_view sql,
                                     const quivel_sql::catalog::CatalogOverlay* overlay);

// The projected columns evaluated over one row, in order.
Result<std::vector<quivel_sql::SqlValue>> project_row(std::span<const quivel_sql::ProjectedColumn> columns,
                                                      std::span<const quivel_sql::SqlValue> row);

}  // namespace owned_sql

}  // namespace quivel_embedded
