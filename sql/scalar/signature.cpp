/*
 * Holds the table of scalar functions and types calls against it. signature finds a row by name,
 * and the row's type_call validates the argument count, runs the check and then applies the return
 * rule, which is either a fixed type or a function from sql/scalar/checks.cpp. That order must
 * hold, because the checks and rules index their arguments on the strength of the count. The table
 * is constant, so calls share no changing state. Mistakes in a query come back as a PlannerError,
 * while a table that contradicts itself ends in internal_fault.
 */
#include "sql/scalar/signature.h"

#include <fmt/format.h>

#include <string>

#include "core/internal_fault.h"
#include "core/try.h"
#include "parser/ascii.h"

namespace quivel_sql::scalar {

namespace {

using RT = ResolvedType;

// Turns a type into its index in the variant at compile time, and Fixed::type turns that index
// back into a type when a call is typed. The two must agree, so reordering the alternatives of
// ResolvedType means updating the switch there. A type without a case in it, such as Array, still
// compiles here and only faults once a call is typed.
template <class T>
constexpr ScalarReturn fixed() {
  // The index is narrowed to eight bits. That costs nothing as long as the 32-bit TypeSet in
  // checks.cpp can hold every index, which is the tighter limit.
  return ScalarReturn::Fixed{static_cast<std::uint8_t>(quivel_core::alternative_index<T, RT::Variant>)};
}

// The six flags written as digits, flag 1 first.
constexpr std::array<bool, 6> flags(const char (&digits)[7]) {
  // The parameter's seven characters are six digits and the closing NUL, so a literal of another
  // length does not compile. flags("100111") gives true, false, false, true, true, true.
  std::array<bool, 6> out{};
  // Only '1' sets a flag; any other character, not just '0', reads as false.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = digits[i] == '1';
  return out;
}

}  // namespace

// A row gives name, arity, return rule, check and flags. Names must be lowercase, since signature
// lowers the name it looks for and compares exactly. The check must grant what the rule relies on:
// return_struct needs the literals that check_struct_pack demands, and return_common_non_null
// needs check_compatible. One check can serve rows with different results: array_remove and
// array_position use check_array_append so that the value fits the array's elements. More rows
// than kScalarFunctionCount do not compile, so a new row means raising that count.
constexpr std::array<ScalarSignature, kScalarFunctionCount> SIGNATURES = {{
    {"to_tsvector", Arity::Range{1, 2}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"to_tsquery", Arity::Range{1, 2}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"plainto_tsquery", Arity::Range{1, 2}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"websearch_to_tsquery", Arity::Range{1, 2}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"ts_rank", Arity::Exact{2}, fixed<RT::Double>(), &check_text, flags("100111")},
    {"ts_headline", Arity::Range{2, 3}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"array_value", Arity::AtLeast{0}, ScalarReturn::FromTypes{&return_array_value}, &check_no_args, flags("100111")},
    {"list_value", Arity::AtLeast{0}, ScalarReturn::FromTypes{&return_array_value}, &check_no_args, flags("100111")},
    {"array_append", Arity::Exact{2}, ScalarReturn::FromTypes{&return_array_append}, &check_array_append, flags("100111")},
    {"array_prepend", Arity::Exact{2}, ScalarReturn::FromTypes{&return_array_prepend}, &check_array_prepend, flags("100111")},
    {"array_cat", Arity::Exact{2}, ScalarReturn::FromTypes{&return_array_cat}, &check_array_pair, flags("100111")},
    {"array_remove", Arity::Exact{2}, ScalarReturn::FromTypes{&return_array_first}, &check_array_append, flags("100111")},
    {"array_replace", Arity::Exact{3}, ScalarReturn::FromTypes{&return_array_first}, &check_array_replace, flags("100111")},
    {"array_length", Arity::Exact{1}, fixed<RT::Integer>(), &check_array_first, flags("100111")},
    {"array_position", Arity::Exact{2}, fixed<RT::Integer>(), &check_array_append, flags("100111")},
    {"array_positions", Arity::Exact{2}, ScalarReturn::FromTypes{&return_integer_array}, &check_array_append, flags("100111")},
    {"string_to_array", Arity::Range{2, 3}, ScalarReturn::FromTypes{&return_text_array}, &check_text, flags("100111")},
    {"array_to_string", Arity::Range{2, 3}, fixed<RT::Text>(), &check_array_text_tail, flags("100111")},
    {"map", Arity::Exact{2}, ScalarReturn::FromTypes{&return_map}, &check_map, flags("100111")},
    {"struct_pack", Arity::AtLeast{0}, ScalarReturn::FromArgs{&return_struct}, &check_struct_pack, flags("100111")},
    {"array_subscript", Arity::Exact{2}, ScalarReturn::FromArgs{&return_subscript}, &check_subscript, flags("100111")},
    {"array_slice", Arity::Exact{3}, ScalarReturn::FromTypes{&return_array_first}, &check_array_slice, flags("100111")},
    {"jsonb_extract", Arity::Exact{2}, fixed<RT::Json>(), &check_json_selector, flags("100111")},
    {"jsonb_extract_text", Arity::Exact{2}, fixed<RT::Text>(), &check_json_selector, flags("100111")},
    {"jsonb_extract_path", Arity::Exact{2}, fixed<RT::Json>(), &check_json_path, flags("100111")},
    {"jsonb_extract_path_text", Arity::Exact{2}, fixed<RT::Text>(), &check_json_path, flags("100111")},
    {"jsonb_set", Arity::AtLeast{3}, fixed<RT::Json>(), &check_jsonb_update, flags("100111")},
    {"jsonb_insert", Arity::AtLeast{3}, fixed<RT::Json>(), &check_jsonb_update, flags("100111")},
    {"jsonb_build_object", Arity::AtLeast{0}, fixed<RT::Json>(), &check_json_object, flags("100111")},
    {"jsonb_build_array", Arity::AtLeast{0}, fixed<RT::Json>(), &check_no_args, flags("100111")},
    {"json", Arity::Exact{1}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"json_valid", Arity::Exact{1}, fixed<RT::Boolean>(), &check_text, flags("100111")},
    {"json_type", Arity::Range{1, 2}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"json_extract", Arity::AtLeast{2}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"json_object", Arity::AtLeast{0}, fixed<RT::Text>(), &check_json_object, flags("100111")},
    {"json_array", Arity::AtLeast{0}, fixed<RT::Text>(), &check_no_args, flags("100111")},
    {"json_insert", Arity::AtLeast{3}, fixed<RT::Text>(), &check_json_update, flags("100111")},
    {"json_replace", Arity::AtLeast{3}, fixed<RT::Text>(), &check_json_update, flags("100111")},
    {"json_set", Arity::AtLeast{3}, fixed<RT::Text>(), &check_json_update, flags("100111")},
    {"json_remove", Arity::AtLeast{2}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"json_array_length", Arity::Range{1, 2}, fixed<RT::Integer>(), &check_text, flags("100111")},
    {"vector_similarity", Arity::Exact{3}, fixed<RT::Double>(), &check_vector_triplet, flags("100111")},
    {"vector_distance", Arity::Exact{3}, fixed<RT::Double>(), &check_vector_triplet, flags("100111")},
    {"vector_dims", Arity::Exact{1}, fixed<RT::Integer>(), &check_vector_one, flags("100111")},
    {"vector_norm", Arity::Exact{1}, fixed<RT::Double>(), &check_vector_one, flags("100111")},
    {"abs", Arity::Exact{1}, ScalarReturn::FromTypes{&return_arg0_numeric}, &check_numeric, flags("100111")},
    {"sign", Arity::Exact{1}, fixed<RT::Integer>(), &check_numeric, flags("100111")},
    {"round", Arity::Range{1, 2}, ScalarReturn::FromTypes{&return_arg0_numeric}, &check_numeric, flags("100111")},
    {"floor", Arity::Exact{1}, ScalarReturn::FromTypes{&return_arg0_numeric}, &check_numeric, flags("100111")},
    {"ceil", Arity::Exact{1}, ScalarReturn::FromTypes{&return_arg0_numeric}, &check_numeric, flags("100111")},
    {"ceiling", Arity::Exact{1}, ScalarReturn::FromTypes{&return_arg0_numeric}, &check_numeric, flags("100111")},
    {"trunc", Arity::Range{1, 2}, ScalarReturn::FromTypes{&return_arg0_numeric}, &check_numeric, flags("100111")},
    {"mod", Arity::Exact{2}, ScalarReturn::FromTypes{&return_numeric}, &check_numeric, flags("100111")},
    {"power", Arity::Exact{2}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"pow", Arity::Exact{2}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"sqrt", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"exp", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"ln", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"log", Arity::Range{1, 2}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"log10", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"cbrt", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"cot", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"log2", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"acosh", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"asinh", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"atanh", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"cosh", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"sinh", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"tanh", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"isnan", Arity::Exact{1}, fixed<RT::Boolean>(), &check_numeric, flags("100111")},
    {"random", Arity::Exact{0}, fixed<RT::Double>(), &check_numeric, flags("010001")},
    {"now", Arity::Range{0, 1}, fixed<RT::Timestamp>(), &check_numeric, flags("000001")},
    {"current_timestamp", Arity::Range{0, 1}, fixed<RT::Timestamp>(), &check_numeric, flags("000001")},
    {"current_date", Arity::Exact{0}, fixed<RT::Date>(), &check_numeric, flags("000001")},
    {"current_time", Arity::Exact{0}, fixed<RT::Time>(), &check_numeric, flags("000001")},
    {"make_date", Arity::Exact{3}, fixed<RT::Date>(), &check_numeric, flags("100111")},
    {"make_time", Arity::Exact{3}, fixed<RT::Time>(), &check_numeric, flags("100111")},
    {"make_timestamp", Arity::Exact{6}, fixed<RT::Timestamp>(), &check_numeric, flags("100111")},
    {"make_interval", Arity::Range{0, 7}, fixed<RT::Interval>(), &check_numeric, flags("100111")},
    {"date", Arity::Exact{1}, fixed<RT::Date>(), &check_temporal_input, flags("100111")},
    {"time", Arity::Exact{1}, fixed<RT::Time>(), &check_temporal_input, flags("100111")},
    {"datetime", Arity::AtLeast{1}, fixed<RT::Timestamp>(), &check_datetime, flags("100111")},
    {"to_date", Arity::Exact{2}, fixed<RT::Date>(), &check_text, flags("100111")},
    {"age", Arity::Range{1, 2}, fixed<RT::Interval>(), &check_age, flags("100111")},
    {"date_add", Arity::Exact{2}, ScalarReturn::FromTypes{&return_arg0}, &check_temporal_interval, flags("100111")},
    {"date_sub", Arity::Exact{2}, ScalarReturn::FromTypes{&return_arg0}, &check_temporal_interval, flags("100111")},
    {"extract", Arity::Exact{2}, fixed<RT::Double>(), &check_text_timestamp, flags("100111")},
    {"date_part", Arity::Exact{2}, fixed<RT::Double>(), &check_text_timestamp, flags("100111")},
    {"date_trunc", Arity::Exact{2}, fixed<RT::Timestamp>(), &check_text_timestamp, flags("100111")},
    {"to_char", Arity::Exact{2}, fixed<RT::Text>(), &check_timestamp_text, flags("100111")},
    {"to_timestamp", Arity::Range{1, 2}, fixed<RT::Timestamp>(), &check_to_timestamp, flags("100111")},
    {"strftime", Arity::Exact{2}, fixed<RT::Text>(), &check_text_timestamp, flags("100111")},
    {"julianday", Arity::Exact{1}, fixed<RT::Double>(), &check_timestamp, flags("100111")},
    {"unixepoch", Arity::Exact{1}, fixed<RT::BigInt>(), &check_timestamp, flags("100111")},
    {"sin", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"cos", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"tan", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"asin", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"acos", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"atan", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"atan2", Arity::Exact{2}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"degrees", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"radians", Arity::Exact{1}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"pi", Arity::Exact{0}, fixed<RT::Double>(), &check_numeric, flags("100111")},
    {"sha256", Arity::Exact{1}, fixed<RT::Blob>(), &check_text_or_blob, flags("100111")},
    {"md5", Arity::Exact{1}, fixed<RT::Text>(), &check_text_or_blob, flags("100111")},
    {"simhash", Arity::Exact{1}, fixed<RT::BigInt>(), &check_text, flags("100111")},
    {"hamming_distance", Arity::Exact{2}, fixed<RT::Integer>(), &check_bigint, flags("100111")},
    {"gen_random_uuid", Arity::Exact{0}, fixed<RT::Text>(), &check_no_args, flags("010001")},
    {"uuidv7", Arity::Exact{0}, fixed<RT::Text>(), &check_no_args, flags("010001")},
    {"hex", Arity::Exact{1}, fixed<RT::Text>(), &check_text_or_blob, flags("100111")},
    {"unhex", Arity::Exact{1}, fixed<RT::Blob>(), &check_text, flags("100111")},
    {"encode", Arity::Exact{2}, fixed<RT::Text>(), &check_blob_text, flags("100111")},
    {"decode", Arity::Exact{2}, fixed<RT::Blob>(), &check_text, flags("100111")},
    {"length", Arity::Exact{1}, fixed<RT::Integer>(), &check_text_or_blob, flags("100111")},
    {"char_length", Arity::Exact{1}, fixed<RT::Integer>(), &check_text, flags("100111")},
    {"octet_length", Arity::Exact{1}, fixed<RT::Integer>(), &check_text_or_blob, flags("100111")},
    {"ascii", Arity::Exact{1}, fixed<RT::Integer>(), &check_text, flags("100111")},
    {"chr", Arity::Exact{1}, fixed<RT::Text>(), &check_integer, flags("100111")},
    {"bit_length", Arity::Exact{1}, fixed<RT::Integer>(), &check_text_or_blob, flags("100111")},
    {"starts_with", Arity::Exact{2}, fixed<RT::Boolean>(), &check_text, flags("100111")},
    {"ends_with", Arity::Exact{2}, fixed<RT::Boolean>(), &check_text, flags("100111")},
    {"translate", Arity::Exact{3}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"levenshtein", Arity::Exact{2}, fixed<RT::Integer>(), &check_text, flags("100111")},
    {"upper", Arity::Exact{1}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"lower", Arity::Exact{1}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"initcap", Arity::Exact{1}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"substr", Arity::Range{2, 3}, fixed<RT::Text>(), &check_numeric_or_text_substr, flags("100111")},
    {"left", Arity::Exact{2}, fixed<RT::Text>(), &check_text_numeric, flags("100111")},
    {"right", Arity::Exact{2}, fixed<RT::Text>(), &check_text_numeric, flags("100111")},
    {"trim", Arity::Range{1, 2}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"ltrim", Arity::Range{1, 2}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"rtrim", Arity::Range{1, 2}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"replace", Arity::Exact{3}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"instr", Arity::Exact{2}, fixed<RT::Integer>(), &check_text, flags("100111")},
    {"strpos", Arity::Exact{2}, fixed<RT::Integer>(), &check_text, flags("100111")},
    {"concat", Arity::AtLeast{0}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"concat_ws", Arity::AtLeast{1}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"repeat", Arity::Exact{2}, fixed<RT::Text>(), &check_text_numeric, flags("100111")},
    {"reverse", Arity::Exact{1}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"lpad", Arity::Range{2, 3}, fixed<RT::Text>(), &check_pad, flags("100111")},
    {"rpad", Arity::Range{2, 3}, fixed<RT::Text>(), &check_pad, flags("100111")},
    {"split_part", Arity::Exact{3}, fixed<RT::Text>(), &check_text_text_numeric, flags("100111")},
    {"regexp_replace", Arity::Exact{3}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"regexp_match", Arity::Exact{2}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"regexp_matches", Arity::Range{2, 3}, fixed<RT::Text>(), &check_text, flags("100111")},
    {"regexp_like", Arity::Range{2, 3}, fixed<RT::Boolean>(), &check_text, flags("100111")},
    {"coalesce", Arity::AtLeast{1}, ScalarReturn::FromTypes{&return_common_non_null}, &check_compatible, flags("100111")},
    {"nullif", Arity::Exact{2}, ScalarReturn::FromTypes{&return_first_non_null}, &check_compatible, flags("100111")},
    {"ifnull", Arity::Exact{2}, ScalarReturn::FromTypes{&return_common_non_null}, &check_compatible, flags("100111")},
    {"iif", Arity::Exact{3}, ScalarReturn::FromTypes{&return_common_non_null, 1}, &check_iif, flags("100111")},
    {"greatest", Arity::AtLeast{1}, ScalarReturn::FromTypes{&return_numeric}, &check_numeric, flags("100111")},
    {"least", Arity::AtLeast{1}, ScalarReturn::FromTypes{&return_numeric}, &check_numeric, flags("100111")},
    {"typeof", Arity::Exact{1}, fixed<RT::Text>(), &check_any, flags("100111")},
    {"pg_typeof", Arity::Exact{1}, fixed<RT::Text>(), &check_any, flags("100111")},
    {"quote", Arity::Exact{1}, fixed<RT::Text>(), &check_any, flags("100111")},
    {"memory_stats", Arity::Exact{0}, fixed<RT::Text>(), &check_no_args, flags("010000")},
    {"io_stats", Arity::Exact{0}, fixed<RT::Text>(), &check_no_args, flags("010000")},
    {"clear_cache", Arity::Exact{0}, fixed<RT::BigInt>(), &check_no_args, flags("011000")},
    {"nextval", Arity::Exact{1}, fixed<RT::BigInt>(), &check_text, flags("011000")},
    {"currval", Arity::Exact{1}, fixed<RT::BigInt>(), &check_text, flags("011000")},
}};

// Rebuilds the type from the index that fixed stored. The cases must follow the order of the
// variant in ResolvedType, with Integer at 0 and Text at 4; a case out of step would give calls a
// wrong type without any error. Array, Map, Struct and Vector carry an element type, key, fields
// or dimension that a bare index cannot express, so they have no case, and rows that return
// arrays, maps or structs use a computed rule.
ResolvedType ScalarReturn::Fixed::type() const {
  switch (type_index) {
    case 0: return RT::Integer{};
    case 1: return RT::BigInt{};
    case 2: return RT::Float{};
    case 3: return RT::Double{};
    case 4: return RT::Text{};
    case 5: return RT::Blob{};
    case 6: return RT::Boolean{};
    case 7: return RT::Timestamp{};
    case 8: return RT::Date{};
    case 9: return RT::Time{};
    case 10: return RT::Interval{};
    // The numbering skips 11, so that index falls to the default along with everything above 12.
    case 12: return RT::Json{};
    // Reaching this means a mistake in the table, not in the query. No return follows, so the
    // function counts on internal_fault not coming back.
    default: quivel_core::internal_fault(fmt::format("no fixed result type at index {}", type_index));
  }
}

// Tests a count against whichever of the three forms the arity holds, and describes that form in
// the error. The name serves the message alone, so a caller can pass the spelling used in the
// query. For lpad with one argument the text is "function 'lpad' expects 2..=3 argument(s), got
// 1".
PlannerResult<void> Arity::validate(std::string_view name, std::size_t count) const {
  std::string expected;
  bool ok = false;
  // get_if gives null unless the arity holds this very form, so exactly one of the three branches
  // runs.
  if (const auto* e = std::get_if<Exact>(&v_)) {
    ok = count == e->n;
    expected = std::to_string(e->n);
  } else if (const auto* r = std::get_if<Range>(&v_)) {
    // Both ends are included: Range{2, 3} accepts 2 and 3, and refuses 1 and 4. Rows express
    // optional trailing arguments this way.
    ok = r->min <= count && count <= r->max;
    expected = fmt::format("{}..={}", r->min, r->max);
  } else {
    // With Exact and Range ruled out, AtLeast must be what is left. std::get throws on any other
    // alternative, so a further form of arity needs its own branch above this one.
    const auto& a = std::get<AtLeast>(v_);
    // There is no upper limit, and AtLeast{0} accepts every count. Finer rules on the count, such
    // as the whole pairs of json_object, are therefore left to the row's check.
    ok = count >= a.min;
    expected = fmt::format("{} or more", a.min);
  }
  // The expected text has been built by now even for a good count, and is simply dropped on
  // success.
  if (ok) return {};
  return std::unexpected(PlannerError::invalid_expression(
      fmt::format("function '{}' expects {} argument(s), got {}", name, expected, count)));
}

// Takes one call from its arguments to its result type, and the first step that fails ends it with
// that step's error. For iif with Boolean, Integer and Double, the count fits Exact{3}, check_iif
// accepts the condition and finds both branches numeric, and return_common_non_null widens Integer
// and Double to Double.
TypeResult ScalarSignature::type_call(std::string_view call_name, std::span<const Argument> args) const {
  // This has to come first. Checks such as check_map call need, which faults on a wrong count, so
  // without this line a user's missing argument would become an internal fault instead of a
  // planner error.
  QUIVEL_TRY(arity.validate(call_name, args.size()));
  // The return rule may fault or fail on arguments that the check would have refused, so it must
  // not run before this. Rows without arguments, such as pi, can name check_numeric because an
  // empty span passes it.
  QUIVEL_TRY(check(args));
  // There is one lambda for each kind of return. std::visit does not compile when an alternative
  // has no match, so a new kind must be handled here too.
  return std::visit(quivel_core::Overloaded{
                        [](const ScalarReturn::Fixed& f) -> TypeResult { return f.type(); },
                        [&](const ScalarReturn::FromTypes& r) -> TypeResult {
                          // Rules over types need the types side by side in memory, whereas an
                          // Argument only refers to its type and holds other fields beside it. The
                          // copies live until the rule returns, and since the rule returns its
                          // type by value, nothing points back into this vector.
                          std::vector<ResolvedType> types;
                          types.reserve(args.size());
                          // Starting at the row's first leaves out leading arguments that do not
                          // shape the result. The iif row sets it to 1; with the condition
                          // included, return_common_non_null would meet the Boolean first and
                          // return that as the type of the call.
                          for (std::size_t i = r.first; i < args.size(); ++i) types.push_back(args[i].resolved_type);
                          // The rule can still fail after a successful check. array_value, for
                          // example, uses check_no_args, which accepts everything, so an Integer
                          // beside a Text is only refused here, by common_nested_type.
                          return r.rule(types);
                        },
                        [&](const ScalarReturn::FromArgs& r) -> TypeResult { return r.rule(args); },
                    },
                    returns.variant());
}

// Finds the row for a function name and returns null when there is none, so the result must be
// tested before type_call is used on it. The pointer leads into SIGNATURES, which lasts as long as
// the program, and the caller does not own it.
const ScalarSignature* signature(std::string_view name) {
  // Lowered once, ahead of the loop, so that ABS and Abs both find the row abs.
  const std::string lower = quivel_parser::ascii_lower(name);
  // A plain scan from the top. If a name were listed twice, the first row would win and the second
  // could not be reached by name.
  for (const auto& row : SIGNATURES) {
    if (row.name == lower) return &row;
  }
  // Null is the whole answer for an unknown name; no PlannerError is made here, so reporting it is
  // up to the caller.
  return nullptr;
}

}  // namespace quivel_sql::scalar
