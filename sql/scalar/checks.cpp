/*
 * Decides whether the arguments of a scalar call have acceptable types and derives the type the
 * call returns. Checks over type classes compare types with a bit set through require and stop at
 * the first error; others add rules on counts, literals or dimensions. Result rules count on the
 * row's check having passed: return_struct, for one, faults when a field name is not a literal.
 * The array append, prepend and pair checks run a result rule and drop its type, so check and
 * result cannot drift apart. Nothing is kept between calls.
 */
#include "sql/scalar/checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/internal_fault.h"
#include "core/try.h"
#include "core/variant_util.h"
#include "parser/ascii.h"
#include "sql/scalar/nested_type.h"

namespace quivel_sql::scalar {

namespace {

using RT = ResolvedType;
using Args = std::span<const Argument>;
using Types = std::span<const ResolvedType>;

// A set of types, one bit per alternative of ResolvedType.
using TypeSet = std::uint32_t;

// Folds one shifted bit per listed type into a mask at compile time. Integer to Double have
// indexes 0 to 3, so kNumeric is 1 + 2 + 4 + 8 = 15. The mask has 32 bits, so the index of a type
// must stay below 32.
template <class... Ts>
constexpr TypeSet types_of = ((TypeSet{1} << quivel_core::alternative_index<Ts, RT::Variant>) | ...);

constexpr TypeSet kNumeric = types_of<RT::Integer, RT::BigInt, RT::Float, RT::Double>;
constexpr TypeSet kNull = types_of<RT::Null>;

bool is_in(const RT& t, TypeSet set) { return ((set >> t.index()) & 1U) != 0; }
bool is_numeric(const RT& t) { return is_in(t, kNumeric); }

PlannerError mismatch(std::string_view expected, std::string_view found, const Argument& at) {
  return PlannerError::type_mismatch(expected, found, at.start.line, at.start.column);
}
PlannerError mismatch(std::string_view expected, const Argument& arg) {
  return mismatch(expected, arg.resolved_type.type_name(), arg);
}

// The accepted types of a check and the text its mismatch expects.
struct TypeClass {
  TypeSet accepted;
  std::string_view expected;
};

// From here down to kBoolean each class includes the bit of NULL, so a NULL argument passes.
constexpr TypeClass kText{types_of<RT::Text> | kNull, "Text"};
constexpr TypeClass kTextOrBlob{types_of<RT::Text, RT::Blob> | kNull, "Text or Blob"};
constexpr TypeClass kNumericClass{kNumeric | kNull, "Numeric"};
constexpr TypeClass kInteger{types_of<RT::Integer, RT::BigInt> | kNull, "Integer"};
constexpr TypeClass kBigInt{types_of<RT::BigInt> | kNull, "BigInt"};
constexpr TypeClass kTemporalInput{types_of<RT::Text, RT::Timestamp, RT::Date, RT::Time> | kNull,
                                   "Temporal or Text"};
constexpr TypeClass kTimestamp{types_of<RT::Timestamp> | kNull, "Timestamp"};
constexpr TypeClass kJsonInput{types_of<RT::Text, RT::Json> | kNull, "JSON or Text"};
constexpr TypeClass kVectorOrNull{types_of<RT::Vector> | kNull, "Vector"};
constexpr TypeClass kBlob{types_of<RT::Blob> | kNull, "Blob"};
constexpr TypeClass kTextOrInteger{types_of<RT::Integer, RT::BigInt, RT::Text> | kNull, "Text or Integer"};
constexpr TypeClass kNumericOrText{kNumeric | types_of<RT::Text> | kNull, "Numeric or Text"};
constexpr TypeClass kDateOrTimestamp{types_of<RT::Timestamp, RT::Date> | kNull, "Date or Timestamp"};
constexpr TypeClass kTemporal{types_of<RT::Timestamp, RT::Date, RT::Time> | kNull, "Date, Time, or Timestamp"};
constexpr TypeClass kInterval{types_of<RT::Interval> | kNull, "Interval"};
constexpr TypeClass kBoolean{types_of<RT::Boolean> | kNull, "Boolean"};
// This class and kMetric leave NULL out. check_vector_triplet dereferences get_if<RT::Vector>()
// after testing against kVector, and for a NULL type that pointer would be null.
constexpr TypeClass kVector{types_of<RT::Vector>, "Vector"};
constexpr TypeClass kMetric{types_of<RT::Text>, "Text (metric)"};

// Every argument must be of the class; the first that is not fails.
CheckResult require(Args args, TypeClass c) {
  for (const auto& arg : args) {
    // The error points at the first bad argument. An empty span skips the loop and passes, which
    // lets callers hand over optional arguments through only and from without testing that they
    // exist.
    if (!is_in(arg.resolved_type, c.accepted)) return std::unexpected(mismatch(c.expected, arg));
  }
  return {};
}

// The arguments from position `first` (0-based) on; none past the end.
Args from(Args args, std::size_t first) { return first < args.size() ? args.subspan(first) : Args{}; }
// The argument at `i` alone; none past the end.
Args only(Args args, std::size_t i) { return i < args.size() ? args.subspan(i, 1) : Args{}; }

// Arguments at odd positions (1st, 3rd, ...): labels, names, paths.
CheckResult require_every_other(Args args, std::size_t first, TypeClass c) {
  // With first = 0 this tests indexes 0, 2, 4; with first = 1 it tests 1, 3, 5. The arguments
  // between them are not tested, so the values of a pair may have any type.
  for (std::size_t i = first; i < args.size(); i += 2) QUIVEL_TRY(require(only(args, i), c));
  return {};
}

// The element type of an array argument; NULL stands for an array of NULL.
PlannerResult<RT> element_of(const RT& t) {
  if (const auto* a = t.get_if<RT::Array>()) return *a->element;
  // common_nested_type lets any other type replace NULL, so appending an Integer to NULL gives an
  // array of Integer.
  if (t.is<RT::Null>()) return RT::Null{};
  return std::unexpected(PlannerError::invalid_expression(fmt::format("expected ARRAY, found {}", t.to_string())));
}

PlannerResult<RT> common_of(std::initializer_list<RT> types) {
  // The span views the storage of the initializer list, which lives until the caller's full
  // expression ends.
  return common_nested_type(std::span<const RT>(types.begin(), types.size()));
}

// The rules rely on the arity their row validated.
void need(bool holds, std::string_view routine) {
  // A failure here means that a row and its rule disagree, not that the query is wrong, so it
  // faults instead of returning a PlannerError.
  if (!holds) quivel_core::internal_fault(fmt::format("{} called outside its row's arity", routine));
}

}  // namespace

// ---- type classes ----

CheckResult check_text(Args args) { return require(args, kText); }
CheckResult check_text_or_blob(Args args) { return require(args, kTextOrBlob); }
CheckResult check_numeric(Args args) { return require(args, kNumericClass); }
CheckResult check_integer(Args args) { return require(args, kInteger); }
CheckResult check_bigint(Args args) { return require(args, kBigInt); }
CheckResult check_temporal_input(Args args) { return require(args, kTemporalInput); }
CheckResult check_timestamp(Args args) { return require(args, kTimestamp); }
// Tests the first argument alone; check_json_path and check_json_selector build on it and test the
// rest themselves.
CheckResult check_json_input(Args args) { return require(only(args, 0), kJsonInput); }
CheckResult check_vector_one(Args args) { return require(only(args, 0), kVectorOrNull); }

// ---- type classes by position ----

CheckResult check_datetime(Args args) {
  QUIVEL_TRY(require(only(args, 0), kTemporalInput));
  return require(from(args, 1), kText);
}

CheckResult check_text_timestamp(Args args) {
  QUIVEL_TRY(require(only(args, 0), kText));
  return require(from(args, 1), kTimestamp);
}

CheckResult check_timestamp_text(Args args) {
  QUIVEL_TRY(require(only(args, 0), kTimestamp));
  return require(from(args, 1), kText);
}

CheckResult check_numeric_or_text_substr(Args args) {
  QUIVEL_TRY(require(only(args, 0), kText));
  return require(from(args, 1), kNumericClass);
}

CheckResult check_text_numeric(Args args) {
  QUIVEL_TRY(require(only(args, 0), kText));
  return require(only(args, 1), kNumericClass);
}

CheckResult check_pad(Args args) {
  QUIVEL_TRY(require(only(args, 0), kText));
  QUIVEL_TRY(require(only(args, 1), kNumericClass));
  // The third argument is optional; with two, the empty CheckResult means success.
  return args.size() == 3 ? require(only(args, 2), kText) : CheckResult{};
}

CheckResult check_text_text_numeric(Args args) {
  // first(n) requires n to be no larger than the span, hence the cap at the actual size.
  QUIVEL_TRY(require(args.first(std::min<std::size_t>(args.size(), 2)), kText));
  return require(only(args, 2), kNumericClass);
}

CheckResult check_blob_text(Args args) {
  QUIVEL_TRY(require(only(args, 0), kBlob));
  return require(from(args, 1), kText);
}

CheckResult check_json_path(Args args) {
  QUIVEL_TRY(check_json_input(args));
  return require(from(args, 1), kText);
}

CheckResult check_json_selector(Args args) {
  QUIVEL_TRY(check_json_input(args));
  return require(only(args, 1), kTextOrInteger);
}

CheckResult check_array_text_tail(Args args) {
  QUIVEL_TRY(check_array_first(args));
  return require(from(args, 1), kText);
}

// ---- checks with their own rules ----

CheckResult check_no_args(Args) { return {}; }

CheckResult check_any(Args args) {
  if (args.empty()) return invalid("at least one argument is required");
  return {};
}

CheckResult check_to_timestamp(Args args) {
  // A lone argument may be a number or text. With two, both must be text, so a number in first
  // place fails there.
  if (args.size() == 1) return require(args, kNumericOrText);
  return require(args, kText);
}

CheckResult check_age(Args args) {
  QUIVEL_TRY(require(args, kDateOrTimestamp));
  if (args.size() == 2) {
    const RT& a = args[0].resolved_type;
    const RT& b = args[1].resolved_type;
    // Both types are Date, Timestamp or NULL by now, so different indexes mean a Date beside a
    // Timestamp. That pair is refused at the second argument, with the type of the first as the
    // expected one. A NULL on either side goes with both.
    if (!a.is<RT::Null>() && !b.is<RT::Null>() && a.index() != b.index()) {
      return std::unexpected(mismatch(a.type_name(), b.type_name(), args[1]));
    }
  }
  return {};
}

CheckResult check_temporal_interval(Args args) {
  QUIVEL_TRY(require(only(args, 0), kTemporal));
  return require(only(args, 1), kInterval);
}

CheckResult check_compatible(Args args) {
  // Set once, to the first non-NULL type, and compared with the rest. Integer, NULL, Double passes
  // because both others are numeric; Integer, Text fails at the Text.
  const RT* reference = nullptr;
  for (const auto& arg : args) {
    const RT& t = arg.resolved_type;
    if (t.is<RT::Null>()) continue;
    if (reference == nullptr) {
      reference = &t;
    } else if (!(is_numeric(t) && is_numeric(*reference)) && !(t == *reference)) {
      return std::unexpected(mismatch(reference->type_name(), t.type_name(), arg));
    }
  }
  return {};
}

CheckResult check_iif(Args args) {
  QUIVEL_TRY(require(only(args, 0), kBoolean));
  // The condition stays out of the comparison; otherwise its Boolean would become the reference
  // and numeric branches would be refused.
  return check_compatible(from(args, 1));
}

CheckResult check_json_object(Args args) {
  if (args.size() % 2 != 0) return invalid("JSON_OBJECT expects label/value pairs");
  return require_every_other(args, 0, kText);
}

namespace {
CheckResult check_update_pairs(Args args, TypeClass document) {
  // A document plus whole pairs makes an odd count of at least three: 3 and 5 pass, while 4 leaves
  // a path without its value. The arity of the rows only sets the minimum, so oddness must be
  // tested here.
  if (args.size() < 3 || args.size() % 2 == 0) return invalid("JSON update expects JSON followed by path/value pairs");
  QUIVEL_TRY(require(only(args, 0), document));
  return require_every_other(args, 1, kText);
}
}  // namespace

// The two variants differ in the document alone: this one takes Text, check_jsonb_update takes
// Json as well.
CheckResult check_json_update(Args args) { return check_update_pairs(args, kText); }
CheckResult check_jsonb_update(Args args) { return check_update_pairs(args, kJsonInput); }

CheckResult check_struct_pack(Args args) {
  if (args.size() % 2 != 0) return invalid("STRUCT_PACK expects name/value pairs");
  for (std::size_t i = 0; i < args.size(); i += 2) {
    // The name becomes part of the struct's type, so it must be known during planning. The values
    // at odd indexes may have any type, and an empty argument list passes.
    if (args[i].string_literal == nullptr) return invalid("STRUCT_PACK field names must be string literals");
  }
  return {};
}

CheckResult check_vector_triplet(Args args) {
  need(args.size() == 3, "check_vector_triplet");
  QUIVEL_TRY(require(only(args, 0), kVector));
  QUIVEL_TRY(require(only(args, 1), kVector));
  // Both tests against kVector have passed, so get_if cannot return null here; these two lines
  // must stay below them.
  const auto expected = args[0].resolved_type.get_if<RT::Vector>()->dimension;
  const auto found = args[1].resolved_type.get_if<RT::Vector>()->dimension;
  if (expected != found) {
    const auto& at = args[1].start;
    return std::unexpected(PlannerError::VectorDimensionMismatch{expected, found, {at.line, at.column}});
  }
  QUIVEL_TRY(require(only(args, 2), kMetric));
  if (const auto* metric = args[2].string_literal) {
    // Case is ignored, so 'COSINE' passes, but a refused metric is reported as it was written.
    const std::string lower = quivel_parser::ascii_lower(*metric);
    if (lower != "cosine" && lower != "l2" && lower != "inner") {
      const auto& at = args[2].start;
      return std::unexpected(PlannerError::InvalidMetric{*metric, {at.line, at.column}});
    }
  }
  return {};
}

// ---- array and map checks ----

CheckResult check_array_first(Args args) {
  need(!args.empty(), "check_array_first");
  // Only the success of element_of counts here; the type is dropped. A NULL argument passes too.
  QUIVEL_TRY(element_of(args[0].resolved_type));
  return {};
}

CheckResult check_array_append(Args args) {
  need(args.size() == 2, "check_array_append");
  // The value must share a common type with the array's elements, or the result rule returns the
  // error. The rule takes bare types, hence the array of two copies.
  QUIVEL_TRY(return_array_append(std::array{args[0].resolved_type, args[1].resolved_type}));
  return {};
}

CheckResult check_array_prepend(Args args) {
  need(args.size() == 2, "check_array_prepend");
  QUIVEL_TRY(return_array_prepend(std::array{args[0].resolved_type, args[1].resolved_type}));
  return {};
}

CheckResult check_array_pair(Args args) {
  need(args.size() == 2, "check_array_pair");
  QUIVEL_TRY(return_array_cat(std::array{args[0].resolved_type, args[1].resolved_type}));
  return {};
}

CheckResult check_array_replace(Args args) {
  need(args.size() == 3, "check_array_replace");
  QUIVEL_TRY_ASSIGN(RT element, element_of(args[0].resolved_type));
  // The element type and both values must have one common type: for an array of Integer, BigInt
  // and NULL pass, while Text fails.
  QUIVEL_TRY(common_of({std::move(element), args[1].resolved_type, args[2].resolved_type}));
  return {};
}

CheckResult check_array_slice(Args args) {
  QUIVEL_TRY(check_array_first(args));
  for (const auto& bound : from(args, 1)) {
    // Uses the mask without require because this error has its own wording. A NULL bound passes.
    if (!is_in(bound.resolved_type, kInteger.accepted)) return invalid("ARRAY slice bounds must be INTEGER");
  }
  return {};
}

CheckResult check_map(Args args) {
  need(args.size() == 2, "check_map");
  QUIVEL_TRY(element_of(args[0].resolved_type));
  QUIVEL_TRY(element_of(args[1].resolved_type));
  return {};
}

CheckResult check_subscript(Args args) {
  need(args.size() == 2, "check_subscript");
  const RT& target = args[0].resolved_type;
  const RT& key = args[1].resolved_type;
  if (target.is<RT::Array>()) {
    if (!is_in(key, kInteger.accepted)) return invalid("ARRAY subscript must be INTEGER");
    return {};
  }
  // A NULL target takes any key. For a Map or Struct the key test below overwrites the flag, so a
  // bad key gets the same message as a target that has no subscripts, such as an Integer.
  bool ok = target.is<RT::Null>();
  if (const auto* m = target.get_if<RT::Map>()) ok = key.can_cast_to(*m->key);
  // The key must be Text itself; a NULL key is refused here, unlike for an array.
  if (target.is<RT::Struct>()) ok = key.is<RT::Text>();
  if (!ok) return std::unexpected(PlannerError::invalid_expression(fmt::format("cannot subscript {}", target.to_string())));
  return {};
}

// ---- result rules over types ----

TypeResult return_array_value(Types types) {
  // An empty argument list has NULL as its common type, so the result is an array of NULL.
  QUIVEL_TRY_ASSIGN(RT element, common_nested_type(types));
  return RT::array(std::move(element));
}

TypeResult return_array_append(Types types) {
  need(types.size() == 2, "return_array_append");
  QUIVEL_TRY_ASSIGN(RT element, element_of(types[0]));
  // The element type can widen: appending a Double to an array of Integer gives an array of
  // Double.
  QUIVEL_TRY_ASSIGN(RT common, common_of({std::move(element), types[1]}));
  return RT::array(std::move(common));
}

TypeResult return_array_prepend(Types types) {
  need(types.size() == 2, "return_array_prepend");
  // The array is the second argument here, so its element type comes from types[1].
  QUIVEL_TRY_ASSIGN(RT element, element_of(types[1]));
  QUIVEL_TRY_ASSIGN(RT common, common_of({types[0], std::move(element)}));
  return RT::array(std::move(common));
}

TypeResult return_array_cat(Types types) {
  need(types.size() == 2, "return_array_cat");
  QUIVEL_TRY_ASSIGN(RT left, element_of(types[0]));
  QUIVEL_TRY_ASSIGN(RT right, element_of(types[1]));
  QUIVEL_TRY_ASSIGN(RT common, common_of({std::move(left), std::move(right)}));
  return RT::array(std::move(common));
}

TypeResult return_array_first(Types types) {
  need(!types.empty(), "return_array_first");
  QUIVEL_TRY_ASSIGN(RT element, element_of(types[0]));
  // Building the array anew, instead of returning types[0], turns a NULL argument into an array of
  // NULL.
  return RT::array(std::move(element));
}

TypeResult return_integer_array(Types) { return RT::array(RT::Integer{}); }
TypeResult return_text_array(Types) { return RT::array(RT::Text{}); }

TypeResult return_map(Types types) {
  need(types.size() == 2, "return_map");
  QUIVEL_TRY_ASSIGN(RT key, element_of(types[0]));
  QUIVEL_TRY_ASSIGN(RT value, element_of(types[1]));
  return RT::map(std::move(key), std::move(value));
}

TypeResult return_arg0(Types types) { return types.empty() ? RT(RT::Null{}) : types[0]; }
TypeResult return_arg0_numeric(Types types) { return return_arg0(types); }

TypeResult return_numeric(Types types) {
  // NULL means that no number has been seen yet, and it is also the result when there are no
  // arguments or only NULLs.
  RT acc = RT::Null{};
  for (const auto& t : types) {
    if (t.is<RT::Null>()) continue;
    // A rule over types has no source position to report, hence the zeros. After check_numeric
    // this error is not reached.
    if (!is_numeric(t)) return std::unexpected(PlannerError::type_mismatch("Numeric", t.type_name(), 0, 0));
    if (acc.is<RT::Null>()) {
      acc = t;
    } else {
      // Both numeric: the nested-value widening is the same ladder.
      QUIVEL_TRY_ASSIGN(acc, common_of({acc, t}));
    }
  }
  return acc;
}

TypeResult return_first_non_null(Types types) {
  for (const auto& t : types) {
    // The type is returned without widening: Integer then Double gives Integer, where
    // return_common_non_null gives Double.
    if (!t.is<RT::Null>()) return t;
  }
  return RT::Null{};
}

TypeResult return_common_non_null(Types types) {
  for (const auto& t : types) {
    if (t.is<RT::Null>()) continue;
    // check_compatible let numeric arguments through only beside numeric ones.
    return is_numeric(t) ? return_numeric(types) : TypeResult(t);
  }
  return RT::Null{};
}

// ---- result rules over arguments ----

TypeResult return_struct(Args args) {
  RT::Struct out;
  out.fields.reserve(args.size() / 2);
  // The bound i + 1 keeps a name without a value from reading past the end.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string* name = args[i].string_literal;
    need(name != nullptr, "return_struct");
    out.fields.emplace_back(*name, args[i + 1].resolved_type);
  }
  return out;
}

TypeResult return_subscript(Args args) {
  need(args.size() == 2, "return_subscript");
  const RT& target = args[0].resolved_type;
  if (const auto* a = target.get_if<RT::Array>()) return *a->element;
  if (const auto* m = target.get_if<RT::Map>()) return *m->value;
  if (const auto* s = target.get_if<RT::Struct>()) {
    const std::string* name = args[1].string_literal;
    // A field name that is not a literal is unknown during planning, so the type is left as NULL
    // instead of failing.
    if (name == nullptr) return RT::Null{};
    for (const auto& [field, type] : s->fields) {
      // Field names are compared exactly, case included, and the first match wins.
      if (field == *name) return type;
    }
    return std::unexpected(PlannerError::invalid_expression(fmt::format("unknown struct field '{}'", *name)));
  }
  // check_subscript refuses other target types, so only NULL should be left.
  need(target.is<RT::Null>(), "return_subscript");
  return RT::Null{};
}

}  // namespace quivel_sql::scalar
