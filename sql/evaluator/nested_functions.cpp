/*
 * Builds, edits, searches and reads array, map and struct values for the scalar SQL functions,
 * which the evaluator reaches by name through the binding table. Each body works on its argument
 * span in place: it borrows a pointer into an argument, changes or reads the value there, and
 * often moves the result out, so a caller must not count on the arguments keeping their values
 * after a call. A NULL container gives NULL, while one of the wrong kind gives an invalid-argument
 * error that names the function. The bodies index their arguments without checking the count,
 * except for the optional third text and the pairs of a struct, so the required arguments must be
 * present before a call. Positions that SQL sees count from 1.
 */
#include "sql/evaluator/nested_functions.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/try.h"
#include "sql/evaluator/cast.h"

namespace quivel_sql::evaluator::nested {

namespace {

ExecutorResult<SqlValue> too_many(std::string_view function) {
  return std::unexpected(invalid(function, fmt::format("array exceeds {} elements", kMaxArrayElements)));
}

// An array of exactly kMaxArrayElements is accepted; one more element is refused.
ExecutorResult<SqlValue> bounded_array(std::string_view function, std::vector<SqlValue> elements) {
  if (elements.size() > kMaxArrayElements) return too_many(function);
  return SqlValue::array(std::move(elements));
}

// The one place where a zero-based offset becomes a SQL position: offset 0 gives 1. The cast
// relies on i + 1 fitting 32 bits.
std::int32_t position(std::size_t i) { return static_cast<std::int32_t>(i + 1); }

// The optional third argument of string_to_array and array_to_string.
const std::string* null_text(std::span<SqlValue> args) {
  // An absent third argument, a NULL one and one that is not Text all come back as nullptr, so
  // callers see no difference between them. The pointer borrows from args[2].
  if (args.size() < 3) return nullptr;
  const auto* t = args[2].get_if<SqlValue::Text>();
  return t != nullptr ? &t->value : nullptr;
}

// The pieces of `text` between occurrences of `delimiter`, or its
// characters when the delimiter is empty.
std::vector<std::string_view> split(std::string_view text, std::string_view delimiter) {
  std::vector<std::string_view> pieces;
  // Without this branch an empty delimiter would match at every position without moving `start`,
  // and the search loop below would never end. Empty text gives no pieces here.
  if (delimiter.empty()) {
    std::size_t start = 0;
    for (std::size_t i = 1; i <= text.size(); ++i) {
      // A UTF-8 continuation byte has the top bits 10, so a piece ends only where the next byte
      // starts a character. For "aé" (3 bytes) the cuts fall at 1 and 3, giving "a" and the two
      // bytes of "é". The end test comes first so that text[i] is not read past the end.
      if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        pieces.push_back(text.substr(start, i - start));
        start = i;
      }
    }
    return pieces;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(delimiter, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(start, at - start));
    // Matches do not overlap, and neighbouring delimiters leave an empty piece between them:
    // "a,,b" gives "a", "" and "b".
    start = at + delimiter.size();
  }
  // The tail is added even when it is empty, so "a," gives "a" and "", and empty text gives one
  // empty piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

// Two names may share one body: "list_value" runs the same code as "array_value", and its errors
// name ARRAY as well.
constexpr ScalarBinding kBindings[] = {
    {"array_value", &eval_array_value},
    {"list_value", &eval_array_value},
    {"array_append", &eval_array_append},
    {"array_prepend", &eval_array_prepend},
    {"array_cat", &eval_array_cat},
    {"array_remove", &eval_array_remove},
    {"array_replace", &eval_array_replace},
    {"array_length", &eval_array_length},
    {"array_position", &eval_array_position},
    {"array_positions", &eval_array_positions},
    {"string_to_array", &eval_string_to_array},
    {"array_to_string", &eval_array_to_string},
    {"map", &eval_map},
    {"struct_pack", &eval_struct_pack},
    {"array_subscript", &eval_subscript},
    {"array_slice", &eval_slice},
};

}  // namespace

std::span<const ScalarBinding> bindings() { return kBindings; }

ExecutorError invalid(std::string_view function, std::string reason) {
  return ExecutorError::evaluation(EvaluationError::InvalidArgument{std::string(function), std::move(reason)});
}

// Three outcomes: nullptr for NULL, a pointer to the elements for an array, an error for any other
// kind. The pointer looks into `value`, so callers finish their edits through it before they move
// `value` out as the result.
ExecutorResult<std::vector<SqlValue>*> array(std::string_view function, SqlValue& value) {
  if (value.is_null()) return nullptr;
  if (auto* a = value.get_if<SqlValue::Array>()) return &a->elements;
  return std::unexpected(invalid(function, fmt::format("expected ARRAY, found {}", value.type_name())));
}

// NULL becomes an empty optional, which each caller reads in its own way: a subscript gives NULL,
// a slice takes the bound as open. Both integer widths are widened to 64 bits.
ExecutorResult<std::optional<std::int64_t>> index(std::string_view function, const SqlValue& value) {
  if (value.is_null()) return std::optional<std::int64_t>();
  if (const auto* i = value.get_if<SqlValue::Integer>()) return std::optional<std::int64_t>(i->value);
  if (const auto* b = value.get_if<SqlValue::BigInt>()) return std::optional<std::int64_t>(b->value);
  return std::unexpected(invalid(function, fmt::format("expected INTEGER, found {}", value.type_name())));
}

ExecutorResult<SqlValue> eval_array_value(std::span<SqlValue> args) {
  return bounded_array("ARRAY", std::vector<SqlValue>(std::make_move_iterator(args.begin()),
                                                      std::make_move_iterator(args.end())));
}

ExecutorResult<SqlValue> eval_array_append(std::span<SqlValue> args) {
  constexpr std::string_view kName = "ARRAY_APPEND";
  QUIVEL_TRY_ASSIGN(auto* elements, array(kName, args[0]));
  if (elements == nullptr) return SqlValue();
  // Tested before the push, so a full array is refused without being changed. A NULL in args[1] is
  // appended as an ordinary element; only a NULL array makes the result NULL.
  if (elements->size() >= kMaxArrayElements) return too_many(kName);
  elements->push_back(std::move(args[1]));
  return std::move(args[0]);
}

ExecutorResult<SqlValue> eval_array_prepend(std::span<SqlValue> args) {
  constexpr std::string_view kName = "ARRAY_PREPEND";
  QUIVEL_TRY_ASSIGN(auto* elements, array(kName, args[1]));
  if (elements == nullptr) return SqlValue();
  if (elements->size() >= kMaxArrayElements) return too_many(kName);
  elements->insert(elements->begin(), std::move(args[0]));
  return std::move(args[1]);
}

ExecutorResult<SqlValue> eval_array_cat(std::span<SqlValue> args) {
  constexpr std::string_view kName = "ARRAY_CAT";
  QUIVEL_TRY_ASSIGN(auto* first, array(kName, args[0]));
  QUIVEL_TRY_ASSIGN(auto* second, array(kName, args[1]));
  // Both arguments have been checked by now, so a NULL beside a non-array is an error and not
  // NULL.
  if (first == nullptr || second == nullptr) return SqlValue();
  if (first->size() + second->size() > kMaxArrayElements) return too_many(kName);
  first->insert(first->end(), std::make_move_iterator(second->begin()), std::make_move_iterator(second->end()));
  return std::move(args[0]);
}

ExecutorResult<SqlValue> eval_array_remove(std::span<SqlValue> args) {
  QUIVEL_TRY_ASSIGN(auto* elements, array("ARRAY_REMOVE", args[0]));
  if (elements == nullptr) return SqlValue();
  // Drops every element equal to args[1] and keeps the order of the rest; without a match the
  // array comes back as it was.
  std::erase(*elements, args[1]);
  return std::move(args[0]);
}

ExecutorResult<SqlValue> eval_array_replace(std::span<SqlValue> args) {
  QUIVEL_TRY_ASSIGN(auto* elements, array("ARRAY_REPLACE", args[0]));
  if (elements == nullptr) return SqlValue();
  // The replacement is copied and not moved, since several elements may match.
  std::replace(elements->begin(), elements->end(), args[1], args[2]);
  return std::move(args[0]);
}

ExecutorResult<SqlValue> eval_array_length(std::span<SqlValue> args) {
  QUIVEL_TRY_ASSIGN(const auto* elements, array("ARRAY_LENGTH", args[0]));
  if (elements == nullptr) return SqlValue();
  return SqlValue::integer(static_cast<std::int32_t>(elements->size()));
}

ExecutorResult<SqlValue> eval_array_position(std::span<SqlValue> args) {
  QUIVEL_TRY_ASSIGN(const auto* elements, array("ARRAY_POSITION", args[0]));
  if (elements == nullptr) return SqlValue();
  const auto it = std::find(elements->begin(), elements->end(), args[1]);
  // No match gives NULL, whereas eval_array_positions gives an empty array.
  if (it == elements->end()) return SqlValue();
  return SqlValue::integer(position(static_cast<std::size_t>(it - elements->begin())));
}

ExecutorResult<SqlValue> eval_array_positions(std::span<SqlValue> args) {
  QUIVEL_TRY_ASSIGN(const auto* elements, array("ARRAY_POSITIONS", args[0]));
  if (elements == nullptr) return SqlValue();
  std::vector<SqlValue> positions;
  for (std::size_t i = 0; i < elements->size(); ++i) {
    if ((*elements)[i] == args[1]) positions.push_back(SqlValue::integer(position(i)));
  }
  return SqlValue::array(std::move(positions));
}

ExecutorResult<SqlValue> eval_string_to_array(std::span<SqlValue> args) {
  if (args[0].is_null()) return SqlValue();
  const auto* text = args[0].get_if<SqlValue::Text>();
  const auto* delimiter = args[1].get_if<SqlValue::Text>();
  if (text == nullptr || delimiter == nullptr) {
    // A NULL delimiter lands here because it is not Text; it gives NULL even when the first
    // argument is of a wrong kind.
    if (args[1].is_null()) return SqlValue();
    return std::unexpected(invalid("STRING_TO_ARRAY", "expected TEXT arguments"));
  }
  const std::string* null_piece = null_text(args);
  const auto pieces = split(text->value, delimiter->value);
  if (pieces.size() > kMaxArrayElements) return too_many("STRING_TO_ARRAY");
  std::vector<SqlValue> elements;
  elements.reserve(pieces.size());
  for (const auto piece : pieces) {
    // The whole piece must equal the null text: 'a,x,b' split at ',' with null text 'x' gives 'a',
    // NULL, 'b'.
    if (null_piece != nullptr && piece == *null_piece) {
      elements.emplace_back();
    } else {
      elements.push_back(SqlValue::text(std::string(piece)));
    }
  }
  return SqlValue::array(std::move(elements));
}

ExecutorResult<SqlValue> eval_array_to_string(std::span<SqlValue> args) {
  constexpr std::string_view kName = "ARRAY_TO_STRING";
  QUIVEL_TRY_ASSIGN(auto* elements, array(kName, args[0]));
  if (elements == nullptr || args[1].is_null()) return SqlValue();
  const auto* delimiter = args[1].get_if<SqlValue::Text>();
  if (delimiter == nullptr) return std::unexpected(invalid(kName, "delimiter must be TEXT"));
  const std::string* null_piece = null_text(args);
  std::string out;
  bool first = true;
  const auto add = [&](std::string_view piece) {
    // A flag is needed because `out` can still be empty after a first empty piece: '' and 'a'
    // joined with ',' must give ",a".
    if (!first) out.append(delimiter->value);
    out.append(piece);
    first = false;
  };
  for (auto& e : *elements) {
    if (e.is_null()) {
      // Without a null text a NULL element leaves no delimiter either: 1, NULL, 3 joined with ','
      // gives "1,3", and with null text 'x' it gives "1,x,3".
      if (null_piece != nullptr) add(*null_piece);
      continue;
    }
    if (const auto* t = e.get_if<SqlValue::Text>()) {
      add(t->value);
      continue;
    }
    // Elements that are not Text go through the cast to Text. The element is moved into it, so the
    // source array is used up along the way; a failed cast ends the call with its own error.
    QUIVEL_TRY_ASSIGN(const auto converted, coerce_value_depth(std::move(e), ResolvedType::Text{}, 0));
    const auto* t = converted.get_if<SqlValue::Text>();
    if (t == nullptr) return std::unexpected(invalid(kName, "array element is not scalar"));
    add(t->value);
  }
  return SqlValue::text(std::move(out));
}

ExecutorResult<SqlValue> eval_map(std::span<SqlValue> args) {
  constexpr std::string_view kName = "MAP";
  QUIVEL_TRY_ASSIGN(auto* keys, array(kName, args[0]));
  QUIVEL_TRY_ASSIGN(auto* values, array(kName, args[1]));
  if (keys == nullptr || values == nullptr) return SqlValue();
  if (keys->size() != values->size()) {
    return std::unexpected(invalid(kName, "key and value arrays must have equal length"));
  }
  std::vector<MapEntry> entries;
  entries.reserve(keys->size());
  for (std::size_t i = 0; i < keys->size(); ++i) {
    // Tested before the pair is moved. Values may be NULL, and repeated keys are not looked for
    // here.
    if ((*keys)[i].is_null()) return std::unexpected(invalid(kName, "map keys must not be NULL"));
    entries.push_back(MapEntry{std::move((*keys)[i]), std::move((*values)[i])});
  }
  return SqlValue::map(std::move(entries));
}

ExecutorResult<SqlValue> eval_struct_pack(std::span<SqlValue> args) {
  constexpr std::string_view kName = "STRUCT_PACK";
  std::vector<StructField> fields;
  fields.reserve(args.size() / 2);
  // Arguments are read as name, value pairs; a trailing name without a value is ignored: with 3
  // arguments the loop stops at i = 2, as 3 < 3 fails.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    auto* name = args[i].get_if<SqlValue::Text>();
    if (name == nullptr) return std::unexpected(invalid(kName, "field names must be TEXT"));
    // Names are compared byte for byte, and before the move below empties the argument's string.
    const bool repeated =
        std::any_of(fields.begin(), fields.end(), [&](const StructField& f) { return f.name == name->value; });
    if (repeated) return std::unexpected(invalid(kName, "duplicate struct field name"));
    fields.push_back(StructField{std::move(name->value), std::move(args[i + 1])});
  }
  return SqlValue::structure(std::move(fields));
}

ExecutorResult<SqlValue> eval_subscript(std::span<SqlValue> args) {
  constexpr std::string_view kName = "SUBSCRIPT";
  SqlValue& container = args[0];
  const SqlValue& selector = args[1];
  // A NULL container decides the result before the selector's kind is looked at.
  if (container.is_null()) return SqlValue();
  if (auto* a = container.get_if<SqlValue::Array>()) {
    QUIVEL_TRY_ASSIGN(const auto p, index(kName, selector));
    // A NULL index and one outside 1..size both give NULL and no error. Testing for < 1 first
    // keeps a negative index from turning into a huge unsigned number in the cast.
    if (!p || *p < 1 || static_cast<std::uint64_t>(*p) > a->elements.size()) return SqlValue();
    return std::move(a->elements[static_cast<std::size_t>(*p - 1)]);
  }
  if (auto* m = container.get_if<SqlValue::Map>()) {
    // Entries are scanned in order and the first equal key wins; an absent key gives NULL.
    const auto it = std::find_if(m->entries.begin(), m->entries.end(),
                                 [&](const MapEntry& e) { return e.key == selector; });
    return it == m->entries.end() ? SqlValue() : std::move(it->value);
  }
  if (auto* s = container.get_if<SqlValue::Struct>()) {
    const auto* name = selector.get_if<SqlValue::Text>();
    // Unlike an array index, a NULL selector is an error here, because it is not Text.
    if (name == nullptr) return std::unexpected(invalid(kName, "struct field selector must be TEXT"));
    const auto it = std::find_if(s->fields.begin(), s->fields.end(),
                                 [&](const StructField& f) { return f.name == name->value; });
    return it == s->fields.end() ? SqlValue() : std::move(it->value);
  }
  return std::unexpected(invalid(kName, fmt::format("cannot subscript {}", container.type_name())));
}

ExecutorResult<SqlValue> eval_slice(std::span<SqlValue> args) {
  constexpr std::string_view kName = "SLICE";
  QUIVEL_TRY_ASSIGN(auto* elements, array(kName, args[0]));
  if (elements == nullptr) return SqlValue();
  QUIVEL_TRY_ASSIGN(const auto from_bound, index(kName, args[1]));
  QUIVEL_TRY_ASSIGN(const auto to_bound, index(kName, args[2]));
  const auto length = static_cast<std::int64_t>(elements->size());
  // A NULL lower bound, zero and negative ones all start at 1; the upper bound is NULL for "to the
  // end" and is cut to the length.
  const std::int64_t from = from_bound && *from_bound > 1 ? *from_bound : 1;
  const std::int64_t to = std::min(to_bound.value_or(length), length);
  // This must come before the iterator arithmetic, which needs 1 <= from <= to <= length. It also
  // catches an empty array and an upper bound below 1.
  if (from > length || to < from) return SqlValue::array({});
  // Both bounds are inclusive: for 5 elements and bounds 2 and 4 the range runs from offset 1 up
  // to but not including offset 4, which is elements 2, 3 and 4.
  std::vector<SqlValue> slice(std::make_move_iterator(elements->begin() + (from - 1)),
                              std::make_move_iterator(elements->begin() + to));
  return SqlValue::array(std::move(slice));
}

}  // namespace quivel_sql::evaluator::nested
