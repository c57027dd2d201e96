/*
 * Decides whether a SQL text can be streamed and gathers what its rows need. Both public
 * preflights lead to owned_sql::preflight, which parses and plans the text, walks the plan from
 * its root to the scan, and copies the parts into an OwnedSqlStreamPlan while the catalog lock is
 * held. That plan later opens its own cursor, and project_row turns a row's values into result
 * values.
 */
#include "embedded/owned_sql.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/plan_time.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/storage/key.h"
#include "sql/unified_error.h"

namespace quivel_embedded {

namespace lp = quivel_sql::logical_plan;
namespace catalog = quivel_sql::catalog;
using quivel_sql::SqlError;

namespace {

constexpr std::string_view kUnsupported = "unsupported_streaming_sql";
constexpr std::string_view kOnlyOneTable =
    "streaming supports only SELECT with one table, row-local WHERE, projection, LIMIT, and OFFSET";

std::unexpected<Error> refuse(std::string message) {
  return fail(SqlError(SqlError::Kind::Execution, kUnsupported, std::move(message)));
}

}  // namespace

// The flag is set before the entry is returned, so the second and every later call answers the
// end.
quivel_core::Result<std::optional<quivel_core::KVPair>> OneRowCursor::next_entry() {
  if (yielded_) return std::optional<quivel_core::KVPair>();
  yielded_ = true;
  return std::optional<quivel_core::KVPair>(quivel_core::KVPair{});
}

quivel_core::Result<quivel_core::OwnedKVScanPtr> OwnedSqlStreamPlan::open_cursor(
    const PrefixOpener& open_prefix) const {
  if (!source) return quivel_core::OwnedKVScanPtr(std::make_unique<OneRowCursor>());
  return open_prefix(quivel_sql::KeyEncoder::table_prefix(source->table_id));
}

Result<OwnedSqlStreamPlan> OwnedSqlStreamPlan::preflight(const Database& database, std::string_view sql) {
  return owned_sql::preflight(database, sql, nullptr);
}

// Passes the transaction's own overlay, so the text is planned against the catalog changes
// recorded there as well as the shared catalog.
Result<OwnedSqlStreamPlan> OwnedEmbeddedTransaction::preflight_sql_stream(std::string_view sql) const {
  return owned_sql::preflight(*database_, sql, &overlay_);
}

namespace owned_sql {

// Walks down one input at a time and stops at the first scan. Limit over Filter over Scan is
// accepted, with all three parts filled in; Filter over Limit over Scan is refused. The returned
// scan points into `plan`, so it must not be used after `plan` is gone, while the filter is a
// copy.
Result<StreamNodes> unwrap_stream_nodes(const quivel_sql::LogicalPlan& plan) {
  StreamNodes nodes;
  const quivel_sql::LogicalPlan* node = &plan;
  for (;;) {
    if (const auto* scan = node->get_if<lp::Scan>()) {
      nodes.scan = scan;
      return nodes;
    }
    if (const auto* filter = node->get_if<lp::Filter>()) {
      if (nodes.filter) return refuse("multiple filter nodes are not streamable");
      nodes.filter = filter->predicate;
      node = &*filter->input;
      continue;
    }
    if (const auto* limit = node->get_if<lp::Limit>()) {
      if (limit->ties) return refuse("FETCH ... WITH TIES is not streamable");
      // A slice with no limit and an offset of 0 or none leaves no trace in `nodes`, so a second
      // slice below it still passes; it drops no rows, so the result is the same.
      if (nodes.limit || nodes.offset != 0) return refuse("multiple slice nodes are not streamable");
      // The stream filters before it skips and counts, so a slice under
      // the filter would select other rows than the query does.
      if (nodes.filter) return refuse(std::string(kOnlyOneTable));
      nodes.limit = limit->limit;
      nodes.offset = limit->offset.value_or(0);
      node = &*limit->input;
      continue;
    }
    return refuse(std::string(kOnlyOneTable));
  }
}

Result<std::vector<quivel_sql::ColumnInfo>> columns_for(
    const quivel_sql::Projection& projection, std::span<const catalog::ColumnMetadata> table_columns) {
  std::vector<quivel_sql::ColumnInfo> out;
  if (const auto* columns = std::get_if<quivel_sql::projection::Columns>(&projection)) {
    out.reserve(columns->columns.size());
    for (const auto& c : columns->columns) {
      // An alias wins, then the name of a plain column reference; other expressions keep the
      // placeholder. `a AS x, b, a + 1` gives x, b and ?column?.
      std::string name = "?column?";
      if (c.alias) {
        name = *c.alias;
      } else if (const auto* ref = std::get_if<quivel_sql::typed_expr::ColumnRef>(&c.expr.kind)) {
        name = ref->column;
      }
      out.push_back(quivel_sql::ColumnInfo{std::move(name), c.expr.resolved_type});
    }
    return out;
  }
  const auto& all = std::get<quivel_sql::projection::All>(projection);
  out.reserve(all.columns.size());
  for (const auto& name : all.columns) {
    const catalog::ColumnMetadata* found = nullptr;
    for (const auto& column : table_columns) {
      if (column.name == name) {
        found = &column;
        break;
      }
    }
    // Without a source table the span is empty, so any name listed here ends in this error.
    if (found == nullptr) {
      return fail(SqlError(SqlError::Kind::Execution, "QUIVEL-E020", fmt::format("column not found: {}", name)));
    }
    out.push_back(quivel_sql::ColumnInfo{found->name, found->data_type});
  }
  return out;
}

Result<OwnedSqlStreamPlan> preflight(const Database& database, std::string_view sql,
                                     const catalog::CatalogOverlay* overlay) {
  auto parsed = quivel_sql::Parser::parse_sql(sql);
  if (!parsed) return fail(SqlError::from(std::move(parsed).error()));
  // A text that parses to no statement at all is refused here too, which makes front() below
  // valid.
  if (parsed->size() != 1) return refuse("exactly one SELECT statement is required");

  const auto& shared = database.shared_catalog();
  // Held until return: planning and the table lookup must see the same catalog, and `table` points
  // to metadata that is copied into the plan before the lock goes.
  std::shared_lock lock(shared->lock);
  // Declared before `seen` and `view` because `seen` may refer to it for the rest of the function.
  const catalog::CatalogOverlay none;
  const catalog::CatalogOverlay& seen = overlay ? *overlay : none;
  catalog::TxnCatalogView view(shared->catalog, seen);
  auto planned = quivel_sql::Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(parsed->front());
  if (!planned) return fail(SqlError::from(std::move(planned).error()));

  auto nodes = unwrap_stream_nodes(*planned);
  if (!nodes) return fail(std::move(nodes).error());
  OwnedSqlStreamPlan plan;
  // A literal row reads no table: source stays empty, and open_cursor then picks the one-row
  // cursor.
  if (!nodes->scan->literal_row) {
    const catalog::TableMetadata* table = shared->catalog.get_table_in_txn(nodes->scan->table, seen);
    if (table == nullptr) return fail(Error::TableNotFound{nodes->scan->table});
    if (table->storage_options.storage_type == catalog::StorageType::Columnar) {
      return refuse("columnar tables require the LocalScan.columnar_segment streaming path");
    }
    plan.source = *table;
  }
  static const std::vector<catalog::ColumnMetadata> kNoColumns;
  auto columns =
      columns_for(nodes->scan->projection, plan.source ? std::span(plan.source->columns) : std::span(kNoColumns));
  if (!columns) return fail(std::move(columns).error());
  // The scan belongs to `planned`, which dies on return, so its projection is copied; the filter
  // and columns are already owned here and can be moved.
  plan.projection = nodes->scan->projection;
  plan.limit = nodes->limit;
  plan.filter = std::move(nodes->filter);
  plan.columns = std::move(*columns);
  plan.offset = nodes->offset;
  return plan;
}

// Stops at the first expression that fails and returns its error, so the caller gets either one
// value per projected column or none. The context holds the row and a statement timestamp, fetched
// once per call and shared by all the expressions of that row.
Result<std::vector<quivel_sql::SqlValue>> project_row(std::span<const quivel_sql::ProjectedColumn> columns,
                                                      std::span<const quivel_sql::SqlValue> row) {
  const quivel_sql::evaluator::EvalContext ctx{row, quivel_sql::evaluator::context::current_statement_timestamp()};
  std::vector<quivel_sql::SqlValue> out;
  out.reserve(columns.size());
  for (const auto& c : columns) {
    auto value = quivel_sql::evaluator::evaluate(c.expr, ctx);
    if (!value) return fail(SqlError::from(std::move(value).error()));
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace owned_sql

}  // namespace quivel_embedded
