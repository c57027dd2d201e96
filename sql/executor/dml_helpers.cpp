/*
 * Checks and converts what a row-writing statement is given, and translates what storage refuses.
 * Assignments ask assignable_as_is first and go through the evaluator's cast only on a no. For an
 * upsert, conflict_target_columns settles the key and reject_duplicate_conflict_keys then compares
 * the statement's own rows under it, without looking at stored ones. Failures of row writes pass
 * through map_storage_error and those of index writes through map_index_error; both turn the kinds
 * they recognise into executor errors and wrap the rest as storage errors.
 */
#include "sql/executor/dml_helpers.h"

#include <fmt/format.h>

#include <set>

#include "core/try.h"
#include "sql/evaluator/cast.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/create_table.h"
#include "sql/executor/group_key.h"
#include "sql/planner/operand_walk.h"
#include "sql/scalar/volatility.h"

namespace quivel_sql {

namespace tc = ast::table_constraint;

namespace {

// Whether a value of a kind whose type has no parameters is of `type`,
// told without building its type: most assigned values are one, and an
// UPDATE asks for every row.
bool plain_kind_of(const SqlValue& value, const ResolvedType& type) {
  using K = SqlValue::Kind;
  using T = ResolvedType;
  switch (value.kind()) {
    case K::Integer: return type.is<T::Integer>();
    case K::BigInt: return type.is<T::BigInt>();
    case K::Float: return type.is<T::Float>();
    case K::Double: return type.is<T::Double>();
    case K::Text: return type.is<T::Text>();
    case K::Blob: return type.is<T::Blob>();
    case K::Boolean: return type.is<T::Boolean>();
    case K::Timestamp: return type.is<T::Timestamp>();
    case K::Date: return type.is<T::Date>();
    case K::Time: return type.is<T::Time>();
    case K::Interval: return type.is<T::Interval>();
    case K::Json: return type.is<T::Json>();
    // A kind not listed, Vector among them, answers false, which settles nothing: assignable_as_is
    // goes on to compare the full resolved type.
    default: return false;
  }
}

}  // namespace

bool assignable_as_is(const SqlValue& value, const ResolvedType& column_type) {
  if (value.is_null()) return true;
  if (const auto* vector = value.get_if<SqlValue::Vector>()) {
    const auto* target = column_type.get_if<ResolvedType::Vector>();
    // A three-element vector for a column of dimension 3 is accepted here without its type being
    // built; another length falls through to the type comparison below.
    if (target && vector->value.size() == target->dimension) return true;
  }
  // The order matters for cost: resolved_type() builds a type, and runs only when the cheap test
  // has said no.
  return plain_kind_of(value, column_type) || value.resolved_type() == column_type;
}

ExecutorResult<SqlValue> normalize_assignment_value(SqlValue value, const ResolvedType& column_type) {
  if (assignable_as_is(value, column_type)) return value;
  return evaluator::coerce_value_depth(std::move(value), column_type, 0);
}

bool reads_only_its_row(const TypedExpr& expr) {
  namespace te = typed_expr;
  // These tests see only the node itself. The operand walk below repeats them at each level, so a
  // volatile call buried inside an addition makes the whole expression answer false.
  if (std::holds_alternative<te::ScalarSubquery>(expr.kind) || std::holds_alternative<te::InSubquery>(expr.kind) ||
      std::holds_alternative<te::Exists>(expr.kind) || std::holds_alternative<te::Quantified>(expr.kind)) {
    return false;
  }
  if (const auto* call = std::get_if<te::FunctionCall>(&expr.kind); call && scalar::is_volatile_function(call->name)) {
    return false;
  }
  bool plain = true;
  (void)planner::for_each_operand(expr, [&](const TypedExpr& operand) -> planner::OperandResult {
    // Once one operand has failed, the && stops further recursion, although the walk still visits
    // the remaining siblings.
    plain = plain && reads_only_its_row(operand);
    return {};
  });
  return plain;
}

ExecutorResult<bool> evaluates_true(const TypedExpr& condition, std::span<const SqlValue> row) {
  return evaluates_true(condition, row, std::nullopt);
}

ExecutorResult<bool> evaluates_true(const TypedExpr& condition, std::span<const SqlValue> row,
                                    std::optional<std::int64_t> instant) {
  // Without an instant the clock is read on each call, so a caller looping over rows passes the
  // one it got from fixed_statement_timestamp.
  const evaluator::EvalContext ctx{row, instant ? *instant : evaluator::context::current_statement_timestamp()};
  QUIVEL_TRY_ASSIGN(SqlValue v, evaluator::evaluate(condition, ctx));
  // get_if gives null for NULL and for any value that is not Boolean, so those count as not true
  // instead of raising an error.
  const auto* b = v.get_if<SqlValue::Boolean>();
  return b != nullptr && b->value;
}

std::optional<std::int64_t> fixed_statement_timestamp() {
  if (!evaluator::context::statement_open()) return std::nullopt;
  return evaluator::context::current_statement_timestamp();
}

std::vector<SqlValue> joined_row(std::span<const SqlValue> target, std::span<const SqlValue> source) {
  std::vector<SqlValue> row;
  row.reserve(target.size() + source.size());
  row.insert(row.end(), target.begin(), target.end());
  row.insert(row.end(), source.begin(), source.end());
  return row;
}

ExecutorResult<void> validate_columns(const std::vector<catalog::ColumnMetadata>& columns,
                                      const std::vector<std::string>& listed) {
  auto is_listed = [&](const std::string& name) {
    for (const auto& l : listed) {
      if (l == name) return true;
    }
    return false;
  };
  // Unknown names are looked for first, so a list with both a misspelt name and a missing required
  // column reports the misspelt one.
  for (const auto& name : listed) {
    bool found = false;
    for (const auto& c : columns) found = found || c.name == name;
    if (!found) return std::unexpected(ExecutorError::ColumnNotFound{name});
  }
  if (listed.size() == columns.size() || columns.empty()) return {};
  for (const auto& c : columns) {
    // With columns id (key, identity), name (NOT NULL) and note (nullable), the list (name)
    // passes, since id has its sequence and note may be NULL; the list (note) fails with
    // ColumnRequired for name.
    if (is_listed(c.name) || c.default_value || c.generated_sequence) continue;
    if (c.not_null || c.primary_key) return std::unexpected(ExecutorError::ColumnRequired{c.name});
  }
  return {};
}

ExecutorResult<std::vector<std::string>> conflict_target_columns(const catalog::TableMetadata& table,
                                                                 const catalog::Catalog& catalog,
                                                                 const OnConflictPlan& conflict) {
  if (!conflict.columns.empty()) return conflict.columns;
  // A table without a primary key yields an empty list here, which makes
  // reject_duplicate_conflict_keys return at once.
  if (!conflict.constraint) return table.primary_key.value_or(std::vector<std::string>{});
  const std::string& name = *conflict.constraint;
  for (const auto& constraint : table.constraints) {
    if (const auto* pk = std::get_if<tc::PrimaryKey>(&constraint); pk && pk->name == name) return pk->columns;
    if (const auto* u = std::get_if<tc::Unique>(&constraint); u && u->name == name) return u->columns;
  }
  // Index names are looked up across the catalog, so the owning table is compared too: an index of
  // another table is reported as a constraint that does not exist.
  if (const auto* index = catalog.get_index(name); index && index->table == table.name) return index->columns;
  return std::unexpected(ExecutorError::invalid_operation("INSERT", fmt::format("constraint {} does not exist", name)));
}

ExecutorResult<void> reject_duplicate_conflict_keys(const catalog::TableMetadata& table,
                                                    const std::vector<std::string>& key_columns,
                                                    const OnConflictPlan& conflict,
                                                    const std::vector<std::vector<SqlValue>>& rows) {
  if (key_columns.empty()) return {};
  std::vector<std::size_t> positions;
  for (const auto& name : key_columns) {
    auto at = table.get_column_index(name);
    // A key name the table lacks ends the check with success; it is not reported from here.
    if (!at) return {};
    positions.push_back(*at);
  }
  std::set<std::string> seen;
  for (const auto& row : rows) {
    std::string key;
    bool has_null = false;
    for (std::size_t p : positions) {
      // A position beyond the end of a short row is treated like NULL, which also keeps row[p]
      // within bounds.
      if (p >= row.size() || row[p].is_null()) {
        has_null = true;
        break;
      }
      QUIVEL_TRY(encode_group_value(row[p], key));
    }
    if (has_null) continue;
    // insert reports false for a key already seen. Under key (a, b), the rows (1, 2), (1, 3), (1,
    // 2) fail at the third, while (1, NULL) given twice passes because neither row reaches this
    // set.
    if (seen.insert(std::move(key)).second) continue;
    // The lists are compared in order: with primary key (a, b), a target written as (b, a) is
    // reported as a Unique violation, under the constraint's name or the text "ON CONFLICT".
    if (table.primary_key && *table.primary_key == key_columns) {
      return std::unexpected(ExecutorError::constraint(ConstraintViolation::PrimaryKey{key_columns, std::nullopt}));
    }
    return std::unexpected(ExecutorError::constraint(
        ConstraintViolation::Unique{conflict.constraint.value_or("ON CONFLICT"), key_columns, std::nullopt}));
  }
  return {};
}

ExecutorResult<std::vector<SqlValue>> column_values(const catalog::TableMetadata& table,
                                                    const std::vector<std::string>& names,
                                                    const std::vector<SqlValue>& row) {
  QUIVEL_TRY_ASSIGN(std::vector<std::size_t> positions, resolve_column_indices(table, names));
  std::vector<SqlValue> values;
  values.reserve(positions.size());
  // A row shorter than the table gets a default SqlValue at the missing positions, so the result
  // keeps one value for each resolved position and stays aligned with the names.
  for (std::size_t p : positions) values.push_back(p < row.size() ? row[p] : SqlValue());
  return values;
}

ExecutorError foreign_key_error(const std::optional<std::string>& name, std::string_view table,
                                const std::vector<std::string>& columns) {
  std::string text = name ? *name : fmt::format("{}({})", table, fmt::join(columns, ", "));
  return ExecutorError::constraint(ConstraintViolation::ForeignKey{std::move(text)});
}

ExecutorError map_storage_error(const catalog::TableMetadata& table, StorageError error) {
  if (const auto* null = error.get_if<StorageError::NullViolation>()) {
    return ExecutorError::constraint(ConstraintViolation::NotNull{null->column});
  }
  if (error.is<StorageError::PrimaryKeyViolation>()) {
    // The key columns are taken from the table's metadata, and the list is empty if the table
    // declares no primary key.
    return ExecutorError::constraint(
        ConstraintViolation::PrimaryKey{table.primary_key.value_or(std::vector<std::string>{}), std::nullopt});
  }
  // A conflict keeps its own error kind instead of being wrapped as a storage error, so callers
  // can tell it from other failures.
  if (error.is<StorageError::TransactionConflict>()) return ExecutorError::TransactionConflict{};
  return ExecutorError::storage(std::move(error));
}

ExecutorError map_index_error(const catalog::IndexMetadata& index, StorageError error) {
  if (error.is<StorageError::UniqueViolation>()) {
    // Only the name prefix tells a primary-key index from other unique ones, so it must stay the
    // same prefix under which those indexes are created.
    if (index.name.starts_with(kPrimaryKeyIndexPrefix)) {
      return ExecutorError::constraint(ConstraintViolation::PrimaryKey{index.columns, std::nullopt});
    }
    return ExecutorError::constraint(ConstraintViolation::Unique{index.name, index.columns, std::nullopt});
  }
  if (const auto* null = error.get_if<StorageError::NullViolation>()) {
    return ExecutorError::constraint(ConstraintViolation::NotNull{null->column});
  }
  if (error.is<StorageError::TransactionConflict>()) return ExecutorError::TransactionConflict{};
  return ExecutorError::storage(std::move(error));
}

bool unique_key_incomplete(const catalog::IndexMetadata& index, const std::vector<SqlValue>& row) {
  // A non-unique index answers false even when its key holds NULL. For a unique index on positions
  // 0 and 2, the row (1, NULL, 3) is complete and (1, 2, NULL) is not.
  if (!index.unique) return false;
  for (std::size_t p : index.column_indices) {
    if (p >= row.size() || row[p].is_null()) return true;
  }
  return false;
}

TableIndexes split_indexes(const catalog::Catalog& catalog, std::string_view table) {
  TableIndexes out;
  // The metadata is copied out of the catalog's pointers, so the groups stay usable even if the
  // catalog's own entries change afterwards.
  for (const catalog::IndexMetadata* index : catalog.get_indexes_for_table(table)) {
    if (index->method == ast::IndexMethod::Hnsw) {
      out.hnsw.push_back(*index);
    } else if (index->method == ast::IndexMethod::Fts) {
      out.fts.push_back(*index);
    } else {
      // Any method other than Hnsw and Fts lands in this group, so a new index method would be
      // handled as a btree until it gets a branch of its own.
      out.btree.push_back(*index);
    }
  }
  return out;
}

}  // namespace quivel_sql
