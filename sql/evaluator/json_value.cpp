/*
 * Converts between JSON text, trees and SQL values, and parses and follows two path notations.
 * Text becomes a tree in parse_json and is written back by encode, and both hold it to
 * kMaxJsonBytes. parse_path and postgres_path yield the same kind of steps, which child and locate
 * follow without creating anything. sql_to_json and json_to_sql are not inverses: an SQL array
 * comes back as JSON text. No state is kept between calls, and failures are returned as errors
 * built by invalid.
 */
#include "sql/evaluator/json_value.h"

#include <fmt/format.h>

#include <algorithm>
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

// Stands in for the function name in errors from sql_to_json and json_to_sql, which are not told
// who called them.
constexpr std::string_view kConversion = "JSON";

ExecutorError output_too_long(std::string_view function) {
  return invalid(function, fmt::format("JSON output exceeds {} bytes", kMaxJsonBytes));
}

// JSON has no spelling for NaN or infinity, so these are refused before formatting.
ExecutorResult<Tree> float_json(double v) {
  if (!std::isfinite(v)) return std::unexpected(invalid(kConversion, "non-finite floating-point value"));
  return Tree::number(quivel_core::format_float_json(v));
}

ExecutorError invalid_index(std::string_view function) { return invalid(function, "invalid JSON array index"); }

// Decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64_digits(std::string_view digits) {
  // Without this test "$[]" would read as index 0, and an empty segment of a brace path would
  // become an index instead of a name.
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With n
    // at 1844674407370955161 a next digit of 5 just reaches the 64-bit maximum and passes, while 6
    // is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// An optional "+" followed by decimal digits within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  // Only one sign is dropped: "+3" gives 3, while "++3" and "-3" fail on the character that is
  // left.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_u64_digits(text);
}

// Takes the text between the brackets. "#" alone is the append position, "#-2" the second element
// from the end, and "2" or "+2" the third element from the start. "#-0" is refused because
// counting from the end begins at 1.
ExecutorResult<PathPart> parse_index(std::string_view function, std::string_view index) {
  if (index == "#") return PathPart{PathPart::Append{}};
  if (index.starts_with("#-")) {
    const auto n = parse_unsigned(index.substr(2));
    if (!n) return std::unexpected(invalid_index(function));
    if (*n == 0) return std::unexpected(invalid(function, "JSON '#-N' index requires N greater than zero"));
    return PathPart{PathPart::FromEnd{*n}};
  }
  const auto n = parse_unsigned(index);
  if (!n) return std::unexpected(invalid_index(function));
  return PathPart{PathPart::Index{*n}};
}

// One body for const and mutable trees. A step that does not fit the node's kind, such as a name
// on an array, gives null and not an error. Append also gives null, since no element exists there
// yet.
template <class T>
T* child_of(T& node, const PathPart& part) {
  return std::visit(
      quivel_core::Overloaded{
          [&](const PathPart::Key& k) -> T* {
            if (!node.is_object()) return nullptr;
            for (auto& m : node.as_object()) {
              // The first member with the name wins if there are several.
              if (m.key == k.label) return &m.value;
            }
            return nullptr;
          },
          [&](const PathPart::Index& i) -> T* {
            if (!node.is_array() || i.n >= node.as_array().size()) return nullptr;
            return &node.as_array()[i.n];
          },
          [&](const PathPart::FromEnd& e) -> T* {
            // The bounds are tested before the subtraction below, which would otherwise wrap or
            // point past the end. With 3 elements, 1 gives index 2, 3 gives index 0, and 4 gives
            // null.
            if (!node.is_array() || e.n == 0 || e.n > node.as_array().size()) return nullptr;
            return &node.as_array()[node.as_array().size() - e.n];
          },
          [](const PathPart::Append&) -> T* { return nullptr; },
      },
      part.step);
}

// An empty path returns the root itself, so null always means that some step found nothing.
template <class T>
T* locate_in(T& root, std::span<const PathPart> path) {
  T* node = &root;
  for (const auto& part : path) {
    node = child_of(*node, part);
    if (node == nullptr) return nullptr;
  }
  return node;
}

}  // namespace

// An existing member keeps its position and only its value changes; a new name goes to the end.
void set_member(cj::Object& members, std::string_view name, Tree value) {
  for (auto& m : members) {
    if (m.key == name) {
      m.value = std::move(value);
      return;
    }
  }
  members.push_back(cj::Member{std::string(name), std::move(value)});
}

// Fills the gap with the last member instead of shifting the rest, so order is not kept: removing
// b from a, b, c, d leaves a, d, c. It must return straight after the pop, because the loop's
// reference and iterators may no longer be valid.
bool remove_member(cj::Object& members, std::string_view name) {
  for (auto& m : members) {
    if (m.key != name) continue;
    // Avoids moving a member onto itself when the one to remove is already last.
    if (&m != &members.back()) m = std::move(members.back());
    members.pop_back();
    return true;
  }
  return false;
}

ExecutorResult<SqlValue> native(std::string_view function, Tree tree) {
  // Encoded only to apply the size limit; the text is dropped. This has to happen before the tree
  // is moved away.
  QUIVEL_TRY(encode(function, tree));
  return SqlValue(SqlValue::Json::from_tree(std::move(tree)));
}

// Turns the text result of a JSON function into a Json value. NULL passes through, and anything
// else that is not Text is an error.
ExecutorResult<SqlValue> jsonb_from_text(const SqlValue& value, std::string_view function) {
  if (value.is_null()) return SqlValue();
  const auto* t = value.get_if<SqlValue::Text>();
  if (t == nullptr) {
    return std::unexpected(invalid(function, fmt::format("expected JSON output, found {}", value.type_name())));
  }
  QUIVEL_TRY_ASSIGN(auto tree, parse_json(function, t->value));
  return native(function, std::move(tree));
}

// A JSON null becomes SQL NULL, and a string loses its quotes, so the string "5" and the number 5
// give the same text. Containers are written as JSON.
ExecutorResult<SqlValue> extracted_text(std::string_view function, const Tree& tree) {
  switch (tree.kind()) {
    case Tree::Kind::Null: return SqlValue();
    case Tree::Kind::Bool: return SqlValue::text(tree.as_bool() ? "true" : "false");
    case Tree::Kind::Number: return SqlValue::text(tree.number_text());
    case Tree::Kind::String: return SqlValue::text(tree.as_string());
    case Tree::Kind::Array:
    case Tree::Kind::Object: {
      QUIVEL_TRY_ASSIGN(auto t, encode(function, tree));
      return SqlValue::text(std::move(t));
    }
  }
  return SqlValue();
}

std::string_view type_name(const Tree& tree) {
  switch (tree.kind()) {
    case Tree::Kind::Null: return "null";
    case Tree::Kind::Bool: return tree.as_bool() ? "true" : "false";
    // This asks whether a conversion exists, not whether its result is nonzero, so 0 is an
    // integer.
    case Tree::Kind::Number: return tree.as_i64() || tree.as_u64() ? "integer" : "real";
    case Tree::Kind::String: return "text";
    case Tree::Kind::Array: return "array";
    case Tree::Kind::Object: return "object";
  }
  return "null";
}

// Reads "$.a[2]" as the name a, then index 2. "$" alone gives an empty path, which locate resolves
// to the root.
ExecutorResult<Path> parse_path(std::string_view function, std::string_view text) {
  if (!text.starts_with('$')) return std::unexpected(invalid(function, "JSON path must begin with '$'"));
  Path path;
  std::size_t i = 1;
  while (i < text.size()) {
    if (text[i] == '.') {
      const std::size_t start = i + 1;
      // The search result for "not found" is the largest size, so min turns it into the end of the
      // text. A label runs to the next "." or "[", and quotes in it have no special meaning.
      const std::size_t end = std::min(text.find_first_of(".[", start), text.size());
      if (end == start) return std::unexpected(invalid(function, "JSON path contains an empty object label"));
      path.push_back(PathPart{PathPart::Key{text.substr(start, end - start)}});
      i = end;
    } else if (text[i] == '[') {
      const std::size_t close = text.find(']', i + 1);
      if (close == std::string_view::npos) {
        return std::unexpected(invalid(function, "JSON path has an unterminated array index"));
      }
      QUIVEL_TRY_ASSIGN(auto part, parse_index(function, text.substr(i + 1, close - i - 1)));
      path.push_back(std::move(part));
      i = close + 1;
    } else {
      return std::unexpected(invalid(function, "invalid JSON path syntax"));
    }
  }
  return path;
}

// Expects the caller to have checked the braces: the first and last characters are dropped unseen,
// and the text must hold at least two. "{a,0}" gives the name a, then index 0.
Path postgres_path(std::string_view text) {
  Path path;
  const std::string_view inner = text.substr(1, text.size() - 2);
  // Without this return "{}" would yield one empty name instead of the root.
  if (inner.empty()) return path;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = std::min(inner.find(',', start), inner.size());
    const std::string_view segment = inner.substr(start, comma - start);
    if (const auto n = parse_unsigned(segment)) {
      path.push_back(PathPart{PathPart::Index{*n}});
    } else {
      path.push_back(PathPart{PathPart::Key{segment}});
    }
    if (comma == inner.size()) break;
    start = comma + 1;
  }
  return path;
}

const Tree* child(const Tree& node, const PathPart& part) { return child_of(node, part); }
Tree* child(Tree& node, const PathPart& part) { return child_of(node, part); }
const Tree* locate(const Tree& root, std::span<const PathPart> path) { return locate_in(root, path); }
Tree* locate(Tree& root, std::span<const PathPart> path) { return locate_in(root, path); }

ExecutorError invalid(std::string_view function, std::string reason) {
  return ExecutorError::evaluation(EvaluationError::InvalidArgument{quivel_parser::ascii_upper(function), std::move(reason)});
}

// Keeps three outcomes apart: an empty optional for NULL, a view for Text or Json, and an error
// for other types. An empty string is a view of length 0, not NULL. The result is not a copy, so
// the value must outlive it.
ExecutorResult<std::optional<std::string_view>> text(std::string_view function, const SqlValue& value) {
  if (value.is_null()) return std::optional<std::string_view>();
  if (const auto* t = value.get_if<SqlValue::Text>()) return std::optional<std::string_view>(t->value);
  if (const auto* j = value.get_if<SqlValue::Json>()) return std::optional<std::string_view>(j->text());
  return std::unexpected(invalid(function, fmt::format("expected TEXT, found {}", value.type_name())));
}

ExecutorResult<Tree> parse_json(std::string_view function, std::string_view text) {
  // Tested first, so an oversized input is never handed to the parser.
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

// Text becomes a JSON string even if it looks like JSON, while a Json value contributes its tree.
// Arrays, maps and structs recurse, and the first element that fails ends the whole conversion.
// The last, generic handler catches the types not listed above it.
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
              // A repeated key keeps its first position and takes its last value: a=1, b=2, a=3
              // gives a=3, b=2.
              set_member(members, key->value, std::move(j));
            }
            return Tree::object(std::move(members));
          },
          [](const V::Struct& x) -> R {
            cj::Object members;
            members.reserve(x.fields.size());
            for (const auto& f : x.fields) {
              QUIVEL_TRY_ASSIGN(auto j, sql_to_json(f.value));
              // Fields are appended without a search, so order and any repeated names are kept.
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
        // Picks the narrowest SQL integer: 2147483647 is an Integer, 2147483648 a BigInt.
        if (*i >= std::numeric_limits<std::int32_t>::min() && *i <= std::numeric_limits<std::int32_t>::max()) {
          return SqlValue::integer(static_cast<std::int32_t>(*i));
        }
        return SqlValue::bigint(*i);
      }
      // Numbers that as_i64 does not take arrive here, whole ones included, and become doubles
      // that may lose digits.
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

// Writes the text directly without building an object, so repeated labels all stay, in argument
// order. The arguments a, 1, b, NULL give {"a":1,"b":null}, and no arguments give {}. A last
// argument without a partner is not read.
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
  // Leaves one byte for the closing brace, so the finished text may be exactly kMaxJsonBytes long.
  if (out.size() > kMaxJsonBytes - 1) return std::unexpected(output_too_long(function));
  out.push_back('}');
  return out;
}

}  // namespace quivel_sql::evaluator::json
