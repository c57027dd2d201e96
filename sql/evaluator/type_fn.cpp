/*
 * Answers three SQL functions from the first argument alone; further arguments are ignored. Both
 * name functions use the kind's numeric value as an index into a fixed table, while quote switches
 * on the kind and builds the literal text. An empty argument list is read as NULL throughout.
 */
#include "sql/evaluator/type_fn.h"

#include <array>
#include <string>
#include <string_view>

#include "sql/evaluator/cast.h"
#include "sql/types/float_text.h"

namespace quivel_sql::evaluator::type_fn {

namespace {

using V = SqlValue;

// By kind, in the order of SqlValue::Kind.
constexpr std::array<std::string_view, SqlValue::kVariantCount> kTypeOfNames = {
    "null", "integer", "bigint", "float", "double", "text", "blob",    "boolean", "timestamp",
    "vector", "date", "time",   "interval", "decimal", "json", "array", "map",    "struct"};
// Indexed directly by the kind's number, so a new or moved kind must change both tables at the
// same position. The fixed size rejects extra names at compile time, but a short list compiles and
// leaves empty names at the end.
constexpr std::array<std::string_view, SqlValue::kVariantCount> kPgTypeNames = {
    "unknown", "integer", "bigint", "real",     "double precision", "text",  "bytea", "boolean", "timestamp",
    "vector",  "date",    "time",   "interval", "numeric",          "jsonb", "array", "map",     "struct"};

// The reference points either at the static NULL or into the caller's span, so it must not outlive
// the arguments.
const SqlValue& first(std::span<SqlValue> values) {
  static const SqlValue kNull;
  return values.empty() ? kNull : values.front();
}

// Doubling each inner quote keeps the literal from ending early: it's becomes 'it''s'.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string blob_literal(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "X'";
  out.reserve(bytes.size() * 2 + 3);
  for (const char c : bytes) {
    // Where char is signed, a byte of 0x80 or more would be negative and index before the digit
    // table. As unsigned, 0xAF gives indexes 10 and 15, written "af".
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  out += '\'';
  return out;
}

std::string quote_text(const SqlValue& v) {
  switch (v.kind()) {
    case V::Kind::Null: return "NULL";
    case V::Kind::Integer: return std::to_string(v.get_if<V::Integer>()->value);
    case V::Kind::BigInt: return std::to_string(v.get_if<V::BigInt>()->value);
    case V::Kind::Float: return float_cast_text(v.get_if<V::Float>()->value, true);
    case V::Kind::Double: return float_cast_text(v.get_if<V::Double>()->value, false);
    case V::Kind::Text: return single_quoted(v.get_if<V::Text>()->value);
    case V::Kind::Json: return single_quoted(v.get_if<V::Json>()->text());
    case V::Kind::Blob: return blob_literal(v.get_if<V::Blob>()->value);
    case V::Kind::Boolean: return v.get_if<V::Boolean>()->value ? "1" : "0";
    case V::Kind::Decimal: return v.get_if<V::Decimal>()->to_string();
    // The content is not written for these kinds, so such a literal does not read back as the same
    // value.
    default: return single_quoted(v.type_name());
  }
}

constexpr ScalarBinding kBindings[] = {
    {"typeof", &type_of},
    {"pg_typeof", &pg_type_of},
    {"quote", &quote},
};

}  // namespace

std::span<const ScalarBinding> bindings() { return kBindings; }

ExecutorResult<SqlValue> type_of(std::span<SqlValue> values) {
  return SqlValue::text(std::string(kTypeOfNames[static_cast<std::size_t>(first(values).kind())]));
}

ExecutorResult<SqlValue> pg_type_of(std::span<SqlValue> values) {
  return SqlValue::text(std::string(kPgTypeNames[static_cast<std::size_t>(first(values).kind())]));
}

ExecutorResult<SqlValue> quote(std::span<SqlValue> values) { return SqlValue::text(quote_text(first(values))); }

}  // namespace quivel_sql::evaluator::type_fn
