#include "sql/executor/system.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <string_view>

#include "core/try.h"
#include "parser/ascii.h"
#include "sql/executor/sequence.h"

namespace quivel_sql::system {

namespace {

namespace lp = logical_plan;
namespace te = typed_expr;

struct Candidate {
  const TypedExpr* expr = nullptr;
  std::optional<std::string> alias;
  bool from_values = false;
};

std::optional<Candidate> single_item(const Projection& projection) {
  const auto* columns = std::get_if<projection::Columns>(&projection);
  if (columns == nullptr || columns->columns.size() != 1) return std::nullopt;
  const ProjectedColumn& item = columns->columns.front();
  return Candidate{&item.expr, item.alias, false};
}

bool is_literal_scan(const LogicalPlan& plan) {
  const auto* scan = plan.get_if<lp::Scan>();
  return scan != nullptr && scan->literal_row;
}

// The one expression a lone call would be.
std::optional<Candidate> candidate(const LogicalPlan& plan) {
  const LogicalPlan* node = &plan;
  while (const auto* explain = node->get_if<lp::Explain>()) node = &*explain->input;
  if (const auto* scan = node->get_if<lp::Scan>()) {
    if (!scan->literal_row) return std::nullopt;
    return single_item(scan->projection);
  }
  if (const auto* project = node->get_if<lp::Project>()) {
    if (!is_literal_scan(*project->input)) return std::nullopt;
    return single_item(project->projection);
  }
  if (const auto* values = node->get_if<lp::Values>()) {
    if (values->rows.size() != 1 || values->rows.front().size() != 1) return std::nullopt;
    return Candidate{&values->rows.front().front(), std::nullopt, true};
  }
  return std::nullopt;
}

const te::FunctionCall* function_call(const TypedExpr& expr) { return std::get_if<te::FunctionCall>(&expr.kind); }

std::string shortest_fixed(double v) {
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buf.data(), end);
}

}  // namespace

std::optional<DirectSequenceCall> direct_sequence_call(const LogicalPlan& plan) {
  auto c = candidate(plan);
  if (!c) return std::nullopt;
  const auto* call = function_call(*c->expr);
  if (call == nullptr || call->args.size() != 1) return std::nullopt;
  const std::string lower = quivel_parser::ascii_lower(call->name);
  if (lower != "nextval" && lower != "currval") return std::nullopt;
  const auto* literal = std::get_if<te::Literal>(&call->args.front().kind);
  if (literal == nullptr) return std::nullopt;
  const auto* text = std::get_if<ast::literal::String>(&literal->value);
  if (text == nullptr) return std::nullopt;
  return DirectSequenceCall{call->name, text->value, std::move(c->alias)};
}

std::optional<DirectSystemCall> direct_system_call(const LogicalPlan& plan) {
  auto c = candidate(plan);
  if (!c || c->from_values) return std::nullopt;
  const auto* call = function_call(*c->expr);
  if (call == nullptr || !call->args.empty()) return std::nullopt;
  if (call->name != "io_stats" && call->name != "memory_stats" && call->name != "clear_cache") return std::nullopt;
  return DirectSystemCall{call->name, c->expr->resolved_type};
}

SqlValue io_stats(const quivel_core::AnyKV& store) {
  const auto stats = store.runtime_stats();
  const auto* lsm = std::get_if<quivel_core::LsmRuntimeStats>(&stats);
  if (lsm == nullptr) return SqlValue{};
  return SqlValue::text(fmt::format(
      R"({{"wal_write_bytes":{},"sstable_read_bytes":{},"buffer_pool_hit_rate":{},"buffer_pool_size_bytes":{},)"
      R"("memtable_size_bytes":{},"compaction_bytes_written":{}}})",
      lsm->wal_write_bytes, lsm->sstable_read_bytes, shortest_fixed(lsm->buffer_pool_hit_rate),
      lsm->buffer_pool_size_bytes, lsm->memtable_size_bytes, lsm->compaction_bytes_written));
}

SqlValue memory_stats(const quivel_core::AnyKV& store) {
  const auto stats = store.runtime_stats();
  const auto* memory = std::get_if<quivel_core::MemoryRuntimeStats>(&stats);
  if (memory == nullptr) return SqlValue{};
  return SqlValue::text(fmt::format(R"({{"total_bytes":{},"kv_bytes":{},"index_bytes":{}}})", memory->total_bytes,
                                    memory->kv_bytes, memory->index_bytes));
}

std::uint64_t clear_cache(const quivel_core::AnyKV& store) {
  const auto* lsm = store.lsm();
  return lsm == nullptr ? 0 : (*lsm)->buffer_pool().clear();
}

QueryResult answer_system_call(const quivel_core::AnyKV& store, const DirectSystemCall& call) {
  SqlValue value;
  if (call.function == "io_stats") {
    value = io_stats(store);
  } else if (call.function == "memory_stats") {
    value = memory_stats(store);
  } else {
    const std::uint64_t bytes = clear_cache(store);
    value = SqlValue::bigint(static_cast<std::int64_t>(std::min<std::uint64_t>(
        bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
  }
  QueryResult result;
  result.columns.push_back(ColumnInfo{call.function, call.type});
  result.rows.push_back({std::move(value)});
  return result;
}

ExecutorResult<QueryResult> answer_sequence_call(quivel_core::KVTransaction& txn, bool writable,
                                                 const DirectSequenceCall& call) {
  const bool draw = quivel_parser::equals_ignoring_case(call.function, "nextval");
  QUIVEL_TRY_ASSIGN(std::int64_t value, draw ? sequence::next_value(txn, writable, call.sequence)
                                             : sequence::current_value(txn, call.sequence));
  QueryResult result;
  result.columns.push_back(ColumnInfo{call.alias.value_or(call.function), ResolvedType::BigInt{}});
  result.rows.push_back({SqlValue::bigint(value)});
  return result;
}

}  // namespace quivel_sql::system
