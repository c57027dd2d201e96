/*
 * Recognises a comparison between a single-column primary key and a constant, and reads the
 * matching rows through the key's unique index. An empty optional means that there is no shortcut,
 * while an unexpected result carries a failure from evaluation or storage. Equality runs in one
 * call, from matching the predicate through converting the constant to the index lookup. A range
 * takes two: primary_key_lower_bound works out the bound, and scan_primary_key_from reads from a
 * bound it is given. Constants are brought to the key column's type before they serve as index
 * keys.
 */
#include "sql/executor/primary_key_path.h"

#include "core/try.h"
#include "sql/evaluator/binary_op.h"
#include "sql/evaluator/cast.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/literal.h"
#include "sql/executor/create_table.h"
#include "sql/storage/index.h"

namespace quivel_sql {

namespace {

namespace te = typed_expr;
using Op = ast::BinaryOp;

// The position of the table's single primary-key column.
std::optional<std::size_t> key_position(const catalog::TableMetadata& table) {
  // A composite key gives none, because everything below compares and looks up a single value.
  if (!table.primary_key || table.primary_key->size() != 1) return std::nullopt;
  return table.get_column_index(table.primary_key->front());
}

bool is_key_reference(const TypedExpr& e, const catalog::TableMetadata& table, std::size_t position) {
  const auto* ref = std::get_if<te::ColumnRef>(&e.kind);
  // Name and position must both agree, so a reference that fits in only one of them is not taken
  // for the key.
  return ref != nullptr && ref->column == table.columns[position].name && ref->column_index == position;
}

// A comparison between the key column and the other side, the key's side
// told by `key_on_left`.
struct KeyComparison {
  Op op;
  bool key_on_left;
  const TypedExpr* constant;
};

std::optional<KeyComparison> key_comparison(const catalog::TableMetadata& table, std::size_t position,
                                            const TypedExpr& predicate) {
  const auto* op = std::get_if<te::BinaryOp>(&predicate.kind);
  if (op == nullptr) return std::nullopt;
  // The left side is tried first, so in key = key the right side becomes the constant;
  // key_constant then finds no literal there and gives no shortcut. The stored pointer refers into
  // `predicate`, which must outlive the result.
  if (is_key_reference(*op->left, table, position)) return KeyComparison{op->op, true, &*op->right};
  if (is_key_reference(*op->right, table, position)) return KeyComparison{op->op, false, &*op->left};
  return std::nullopt;
}

bool is_whole_number(const SqlValue& v) { return v.is<SqlValue::Integer>() || v.is<SqlValue::BigInt>(); }

// The constant side evaluated and brought to the key's type, and whether
// the rows read by it hold the predicate without being asked (see
// KeyLookup).
struct KeyConstant {
  SqlValue value;
  bool exact;
};

ExecutorResult<std::optional<KeyConstant>> key_constant(const catalog::TableMetadata& table, std::size_t position,
                                                        const TypedExpr& constant) {
  QUIVEL_TRY_ASSIGN(std::optional<SqlValue> value, literal_value(constant));
  if (!value) return std::nullopt;
  const ResolvedType& type = table.columns[position].data_type;
  // Judged before the value is moved away and converted, because it depends on the type the
  // constant had. On a BIGINT key an INTEGER 7 is exact, while a DOUBLE 7.0 reaches the same key
  // but is not.
  const bool exact = is_whole_number(*value) && type.is_any_of<ResolvedType::Integer, ResolvedType::BigInt>();
  std::optional<SqlValue> key = normalize_primary_key_value(table.columns, position, std::move(*value));
  if (!key) return std::nullopt;
  return KeyConstant{std::move(*key), exact};
}

ExecutorResult<std::optional<KeyConstant>> equality_constant(const catalog::TableMetadata& table,
                                                             const TypedExpr& predicate) {
  const auto position = key_position(table);
  if (!position) return std::nullopt;
  const auto comparison = key_comparison(table, *position, predicate);
  // Equality reads the same from both sides, so `key_on_left` plays no part here.
  if (!comparison || comparison->op != Op::Eq) return std::nullopt;
  return key_constant(table, *position, *comparison->constant);
}

// The primary-key index as the transaction's catalog view shows it, when
// it can serve as a single-column unique index.
const catalog::IndexMetadata* usable_primary_key_index(const catalog::Catalog& catalog,
                                                       const catalog::TableMetadata& table) {
  const catalog::IndexMetadata* index = catalog.get_index(primary_key_index_name(table.name));
  // A null result is turned by the callers into no shortcut, not into an error.
  if (index == nullptr || !index->unique || index->column_indices.size() != 1) return nullptr;
  return index;
}

// The row of `id` appended to `rows` when it is still there.
StorageResult<void> fetch_row(TableStorage& storage, std::uint64_t id, std::vector<TableRow>& rows) {
  QUIVEL_TRY_ASSIGN(auto values, storage.get(id));
  if (values) rows.push_back(TableRow{id, std::move(*values)});
  // A missing row also counts as success, so it does not stop the reading of the ids that follow.
  return {};
}

// Rows come back in the order of `ids`, and there may be fewer of them than ids. The first storage
// error abandons the rows read so far.
ExecutorResult<std::vector<TableRow>> fetch_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                                 const std::vector<std::uint64_t>& ids) {
  TableStorage storage = txn.table(table);
  std::vector<TableRow> rows;
  rows.reserve(ids.size());
  for (const std::uint64_t id : ids) {
    if (auto fetched = fetch_row(storage, id, rows); !fetched) {
      return std::unexpected(ExecutorError::storage(std::move(fetched).error()));
    }
  }
  return rows;
}

bool is_number(const SqlValue& v) {
  return v.is<SqlValue::Integer>() || v.is<SqlValue::BigInt>() || v.is<SqlValue::Float>() ||
         v.is<SqlValue::Double>() || v.is<SqlValue::Decimal>();
}

}  // namespace

ExecutorResult<std::optional<SqlValue>> literal_value(const TypedExpr& expr) {
  const TypedExpr* inner = &expr;
  // Looks beneath the casts only to learn whether a literal lies there. The evaluation further
  // down starts again from the whole expression, so each cast still takes effect on the value.
  for (;;) {
    if (const auto* cast = std::get_if<te::Cast>(&inner->kind)) {
      inner = &*cast->expr;
    } else if (const auto* cast = std::get_if<te::TryCast>(&inner->kind)) {
      inner = &*cast->expr;
    } else {
      break;
    }
  }
  const auto* literal = std::get_if<te::Literal>(&inner->kind);
  if (literal == nullptr) return std::nullopt;
  // The usual constant, a bare literal, read as the evaluator reads it
  // without its dispatch and its statement context.
  if (inner == &expr) {
    QUIVEL_TRY_ASSIGN(SqlValue value, evaluator::literal::evaluate_literal(literal->value, expr.resolved_type));
    return value;
  }
  const evaluator::EvalContext ctx{{}, evaluator::context::current_statement_timestamp()};
  QUIVEL_TRY_ASSIGN(SqlValue value, evaluator::evaluate(expr, ctx));
  return value;
}

std::optional<SqlValue> normalize_primary_key_value(const std::vector<catalog::ColumnMetadata>& columns,
                                                    std::size_t position, SqlValue value) {
  if (position >= columns.size()) return std::nullopt;
  const ResolvedType& type = columns[position].data_type;
  // The commonest constant, a small literal, for a BIGINT key: widened
  // exactly, without a trip through the cast.
  if (const auto* small = value.get_if<SqlValue::Integer>(); small != nullptr && type.is<ResolvedType::BigInt>()) {
    return SqlValue::bigint(small->value);
  }
  // A NULL passes through unconverted: the equality lookup hands it to the index with `exact`
  // false, while primary_key_lower_bound gives up on it.
  if (value.is_null() || value.resolved_type() == type) return value;
  auto converted = evaluator::coerce_value_depth(value, type, 0);
  if (!converted) return std::nullopt;
  // For an INTEGER key, 2.0 converts to 2 and compares equal, while 2.5 cannot equal any whole
  // number and gives none. A comparison that fails or has no truth value is refused as well.
  // Values that are not numbers, such as text, rest on the cast alone.
  if (is_number(value)) {
    auto same = evaluator::binary_op::compare(value, *converted, Op::Eq);
    if (!same || *same != std::optional<bool>(true)) return std::nullopt;
  }
  return std::move(*converted);
}

ExecutorResult<std::optional<SqlValue>> primary_key_equality_value(const catalog::TableMetadata& table,
                                                                   const TypedExpr& predicate) {
  QUIVEL_TRY_ASSIGN(std::optional<KeyConstant> key, equality_constant(table, predicate));
  if (!key) return std::nullopt;
  return std::move(key->value);
}

ExecutorResult<std::optional<KeyBound>> primary_key_lower_bound(const catalog::TableMetadata& table,
                                                                const TypedExpr& predicate) {
  const auto position = key_position(table);
  if (!position) return std::nullopt;
  const auto comparison = key_comparison(table, *position, predicate);
  if (!comparison) return std::nullopt;
  bool inclusive = false;
  // With the constant on the left the operator is mirrored: 10 < key is key > 10 and excludes 10,
  // while 10 <= key is key >= 10 and includes it. Upper bounds such as key < 10, and equality,
  // fall through to the last branch.
  if ((comparison->key_on_left && comparison->op == Op::Gt) || (!comparison->key_on_left && comparison->op == Op::Lt)) {
    inclusive = false;
  } else if ((comparison->key_on_left && comparison->op == Op::GtEq) ||
             (!comparison->key_on_left && comparison->op == Op::LtEq)) {
    inclusive = true;
  } else {
    return std::nullopt;
  }
  QUIVEL_TRY_ASSIGN(std::optional<KeyConstant> bound, key_constant(table, *position, *comparison->constant));
  if (!bound || bound->value.is_null()) return std::nullopt;
  // Only the value is moved out, so the flag beside it can still be read.
  return KeyBound{std::move(bound->value), inclusive, bound->exact};
}

ExecutorResult<std::optional<std::vector<TableRow>>> lookup_primary_key_equality(SqlTxn& txn,
                                                                                const catalog::Catalog& catalog,
                                                                                const catalog::TableMetadata& table,
                                                                                const TypedExpr& predicate) {
  QUIVEL_TRY_ASSIGN(std::optional<KeyLookup> found, lookup_primary_key_rows(txn, catalog, table, predicate));
  if (!found) return std::nullopt;
  // The exactness is dropped here, so a caller of this form cannot tell from the result whether
  // the predicate still has to be applied.
  return std::move(found->rows);
}

ExecutorResult<std::optional<KeyLookup>> lookup_primary_key_rows(SqlTxn& txn, const catalog::Catalog& catalog,
                                                                 const catalog::TableMetadata& table,
                                                                 const TypedExpr& predicate) {
  // The constant is evaluated before the index is sought, so an evaluation error surfaces even for
  // a table without a usable index.
  QUIVEL_TRY_ASSIGN(std::optional<KeyConstant> key, equality_constant(table, predicate));
  if (!key) return std::nullopt;
  const catalog::IndexMetadata* index = usable_primary_key_index(catalog, table);
  if (index == nullptr) return std::nullopt;
  // Each row read as its entry comes: a key's one or few ids need no
  // list of their own.
  TableStorage storage = txn.table(table);
  // An empty `rows` is still an answer: the key was looked up and no row was found, which differs
  // from the nullopt above that sends the caller to its ordinary path.
  KeyLookup found{{}, key->exact};
  // The callback appends to `found` by reference and returns the outcome of each fetch to
  // lookup_each, so `found` and `storage` must stay in place until the call ends.
  auto read = IndexStorage(*index, txn.kv()).lookup_each(
      key->value, [&](std::uint64_t id) { return fetch_row(storage, id, found.rows); });
  if (!read) return std::unexpected(ExecutorError::storage(std::move(read).error()));
  return found;
}

ExecutorResult<std::optional<std::vector<TableRow>>> scan_primary_key_from(SqlTxn& txn,
                                                                          const catalog::Catalog& catalog,
                                                                          const catalog::TableMetadata& table,
                                                                          const SqlValue& bound, bool inclusive,
                                                                          std::size_t limit) {
  const catalog::IndexMetadata* index = usable_primary_key_index(catalog, table);
  if (index == nullptr) return std::nullopt;
  // The bound is used as given, without conversion, so it must already have the key column's type,
  // as the value of a KeyBound does.
  auto scan = IndexStorage(*index, txn.kv()).range_scan(bound, inclusive);
  if (!scan) return std::unexpected(ExecutorError::storage(std::move(scan).error()));
  // The limit is spent on index entries before any row is read. With a limit of 10 and one entry
  // whose row is gone, nine rows come back, so a short result does not prove that the index is
  // exhausted.
  auto ids = collect_at_most(*scan, limit);
  if (!ids) return std::unexpected(ExecutorError::storage(std::move(ids).error()));
  QUIVEL_TRY_ASSIGN(std::vector<TableRow> rows, fetch_rows(txn, table, *ids));
  return rows;
}

}  // namespace quivel_sql
