#include "sql/evaluator/json_value.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/text_format.h"
#include "core/try.h"
#include "core/variant_util.h"
#include "parser/ascii.h"

namespace quivel_sql::evaluator::json {

namespace cj = quivel_core::json;

namespace {

constexpr std::string_view kConversion = "JSON";

ExecutorError output_too_long(std::string_view function) {
  return invalid(function, fmt::format("JSON output exceeds {} bytes", kMaxJsonBytes));
}

ExecutorResult<Tree> float_json(double v) {
  if (!std::isfinite(v)) return std::unexpected(invalid(kConversion, "non-finite floating-point value"));
  return Tree::number(quivel_core::format_float_json(v));
}

// A name repeated in a map keeps its first member and takes the later value.
void set_member(cj::Object& members, std::string key, Tree value) {
  for (auto& m : members) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  members.push_back(cj::Member{std::move(key), std::move(value)});
}

}  // namespace

ExecutorError invalid(std::string_view function, std::string reason) {
  return ExecutorError::evaluation(EvaluationError::InvalidArgument{quivel_parser::ascii_upper(function), std::move(reason)});
}

ExecutorResult<std::optional<std::string_view>> text(std::string_view function, const SqlValue& value) {
  if (value.is_null()) return std::optional<std::string_view>();
  if (const auto* t = value.get_if<SqlValue::Text>()) return std::optional<std::string_view>(t->value);
  if (const auto* j = value.get_if<SqlValue::Json>()) return std::optional<std::string_view>(j->text());
  return std::unexpected(invalid(function, fmt::format("expected TEXT, found {}", value.type_name())));
}

ExecutorResult<Tree> parse_json(std::string_view function, std::string_view text) {
  if (text.size() > kMaxJsonBytes) {
    return std::unexpected(invalid(function, fmt::format("JSON input exceeds {} bytes", kMaxJsonBytes)));
  }
  auto tree = cj::parse(text);
  if (!tree) return std::unexpected(invalid(function, "invalid JSON: " + tree.error().to_string()));
  return std::move(*tree);
}

ExecutorResult<std::string> encode(std::string_view function, const Tree& tree) {
  std::string out;
  out.reserve(128);
  cj::write(tree, out);
  if (out.size() > kMaxJsonBytes) return std::unexpected(output_too_long(function));
  return out;
}

ExecutorResult<Tree> sql_to_json(const SqlValue& value) {
  using V = SqlValue;
  using R = ExecutorResult<Tree>;
  return std::visit(
      quivel_core::Overloaded{
          [](const V::Null&) -> R { return Tree::null(); },
          [](const V::Integer& x) -> R { return Tree::number(static_cast<std::int64_t>(x.value)); },
          [](const V::BigInt& x) -> R { return Tree::number(x.value); },
          // A float is widened first, so 0.1f shows all the digits it really has.
          [](const V::Float& x) -> R { return float_json(static_cast<double>(x.value)); },
          [](const V::Double& x) -> R { return float_json(x.value); },
          [](const V::Text& x) -> R { return Tree::string(x.value); },
          [](const V::Boolean& x) -> R { return Tree::boolean(x.value); },
          // A decimal's text (optional minus, digits, a point only with a
          // scale, no leading zeros) is always a JSON number, scale kept.
          [](const V::Decimal& x) -> R { return Tree::number(x.to_string()); },
          [](const V::Json& x) -> R { return x.tree(); },
          [](const V::Array& x) -> R {
            cj::Array elements;
            elements.reserve(x.elements.size());
            for (const auto& e : x.elements) {
              QUIVEL_TRY_ASSIGN(auto j, sql_to_json(e));
              elements.push_back(std::move(j));
            }
            return Tree::array(std::move(elements));
          },
          [](const V::Map& x) -> R {
            cj::Object members;
            members.reserve(x.entries.size());
            for (const auto& e : x.entries) {
              const auto* key = e.key.get_if<V::Text>();
              if (key == nullptr) return std::unexpected(invalid(kConversion, "JSON object keys must be TEXT"));
              QUIVEL_TRY_ASSIGN(auto j, sql_to_json(e.value));
              set_member(members, key->value, std::move(j));
            }
            return Tree::object(std::move(members));
          },
          [](const V::Struct& x) -> R {
            cj::Object members;
            members.reserve(x.fields.size());
            for (const auto& f : x.fields) {
              QUIVEL_TRY_ASSIGN(auto j, sql_to_json(f.value));
              members.push_back(cj::Member{f.name, std::move(j)});
            }
            return Tree::object(std::move(members));
          },
          [&](const auto&) -> R {
            return std::unexpected(invalid(kConversion, fmt::format("unsupported SQL type {}", value.type_name())));
          },
      },
      value.variant());
}

ExecutorResult<SqlValue> json_to_sql(const Tree& tree) {
  switch (tree.kind()) {
    case Tree::Kind::Null: return SqlValue();
    case Tree::Kind::Bool: return SqlValue::boolean(tree.as_bool());
    case Tree::Kind::Number: {
      if (const auto i = tree.as_i64()) {
        if (*i >= std::numeric_limits<std::int32_t>::min() && *i <= std::numeric_limits<std::int32_t>::max()) {
          return SqlValue::integer(static_cast<std::int32_t>(*i));
        }
        return SqlValue::bigint(*i);
      }
      const auto d = tree.as_f64();
      if (!d || !std::isfinite(*d)) {
        return std::unexpected(invalid(kConversion, "number is outside supported precision"));
      }
      return SqlValue::float64(*d);
    }
    case Tree::Kind::String: return SqlValue::text(tree.as_string());
    case Tree::Kind::Array:
    case Tree::Kind::Object: {
      QUIVEL_TRY_ASSIGN(auto t, encode(kConversion, tree));
      return SqlValue::text(std::move(t));
    }
  }
  return SqlValue();
}

ExecutorResult<std::string> encode_object_pairs(std::span<const SqlValue> args, std::string_view function) {
  std::string out = "{";
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    QUIVEL_TRY_ASSIGN(const auto label, text(function, args[i]));
    if (!label) return std::unexpected(invalid(function, "object label must not be NULL"));
    if (i != 0) out.push_back(',');
    cj::write_string(*label, out);
    out.push_back(':');
    QUIVEL_TRY_ASSIGN(const auto value, sql_to_json(args[i + 1]));
    QUIVEL_TRY_ASSIGN(const auto value_text, encode(function, value));
    out.append(value_text);
  }
  if (out.size() > kMaxJsonBytes - 1) return std::unexpected(output_too_long(function));
  out.push_back('}');
  return out;
}

}  // namespace quivel_sql::evaluator::json
