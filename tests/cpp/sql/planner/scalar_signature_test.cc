/*
 * Checks the built-in scalar function table SIGNATURES, the lookup signature() and Arity::validate
 * against values spelled out by hand. The golden rows in kGolden are compared with SIGNATURES
 * index by index, so a row added, removed or moved in one must be changed at the same place in the
 * other. Return kinds, arities and routine pointers are also turned into text, so that a failed
 * comparison can be read without a debugger. The lookup tests then compare addresses of rows
 * inside SIGNATURES, using fixed indexes that follow the same order. The arity tests stand apart:
 * they build their own Arity values and check the exact error text.
 */
#include "sql/scalar/signature.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/variant_util.h"
#include "sql/types/planner_error.h"
#include "sql/scalar/checks.h"

namespace quivel_sql::scalar {
namespace {

using Flags = std::array<bool, 6>;
// The digits in each constant's name are the six array elements from left to right, 1 for true and
// 0 for false: k100111 is true, false, false, true, true, true. Keep name and value in step,
// because the golden rows show only the name.
constexpr Flags k100111 = {true, false, false, true, true, true};
// Used by random, gen_random_uuid and uuidv7, rows 70, 108 and 109. It differs from k010000 in the
// last element alone.
constexpr Flags k010001 = {false, true, false, false, false, true};
// Shared by the four clock rows 71 to 74: now, current_timestamp, current_date and current_time.
constexpr Flags k000001 = {false, false, false, false, false, true};
// Used by memory_stats and io_stats, rows 156 and 157.
constexpr Flags k010000 = {false, true, false, false, false, false};
// Used by clear_cache, nextval and currval, rows 158 to 160. These are the rows in which the third
// element is set.
constexpr Flags k011000 = {false, true, true, false, false, false};

// Expected counterpart of ScalarReturn::Fixed. It holds the type as a name instead of a
// ResolvedType, so the golden table can be written with plain literals and compared as text.
struct FixedType {
  std::string_view type_name;
};
// Expected counterpart of ScalarReturn::FromTypes: the rule's address together with the index
// handed to the row as first. Both parts are compared, so the right rule with the wrong start
// still fails.
struct RuleOverTypes {
  TypesRule rule;
  std::size_t first;
};
// Expected counterpart of ScalarReturn::FromArgs. There is no start index here, only the rule's
// address.
struct RuleOverArgs {
  ArgsRule rule;
};
using GoldenReturn = std::variant<FixedType, RuleOverTypes, RuleOverArgs>;

// Keeps only a view of the name, so the characters must outlive the golden table. The string
// literals passed by the rows do, since they last for the whole program.
constexpr GoldenReturn fixed(std::string_view type_name) { return FixedType{type_name}; }
// Builds the expectation for a rule over types. Leaving out the second argument gives first = 0,
// which is what the rows rely on except iif (row 150), where 1 is passed.
constexpr GoldenReturn types(TypesRule rule, std::size_t first = 0) { return RuleOverTypes{rule, first}; }
// A separate helper from types() because ArgsRule goes with a different alternative of
// GoldenReturn; picking the wrong helper for a row makes the std::get_if check in the table test
// come back null.
constexpr GoldenReturn args(ArgsRule rule) { return RuleOverArgs{rule}; }

// One expected table row. The rows are brace-initialised by position, so reordering these fields
// means reordering the values in every golden row.
struct GoldenRow {
  std::string_view name;
  Arity arity;
  // Which alternative is held matters as much as its contents: the table test picks the comparison
  // from it and demands the same kind of return in the real row.
  GoldenReturn returns;
  // Compared by address, so a different routine fails even if it would accept the same arguments.
  ArgumentCheck check;
  Flags flags;
};

// Written row by row from the list of built-in functions, in storage order.
const std::vector<GoldenRow> kGolden = {
    {"to_tsvector", Arity::Range{1, 2}, fixed("Text"), &check_text, k100111},  // 0
    {"to_tsquery", Arity::Range{1, 2}, fixed("Text"), &check_text, k100111},  // 1
    {"plainto_tsquery", Arity::Range{1, 2}, fixed("Text"), &check_text, k100111},  // 2
    {"websearch_to_tsquery", Arity::Range{1, 2}, fixed("Text"), &check_text, k100111},  // 3
    {"ts_rank", Arity::Exact{2}, fixed("Double"), &check_text, k100111},  // 4
    {"ts_headline", Arity::Range{2, 3}, fixed("Text"), &check_text, k100111},  // 5
    {"array_value", Arity::AtLeast{0}, types(&return_array_value), &check_no_args, k100111},  // 6
    {"list_value", Arity::AtLeast{0}, types(&return_array_value), &check_no_args, k100111},  // 7
    {"array_append", Arity::Exact{2}, types(&return_array_append), &check_array_append, k100111},  // 8
    {"array_prepend", Arity::Exact{2}, types(&return_array_prepend), &check_array_prepend, k100111},  // 9
    {"array_cat", Arity::Exact{2}, types(&return_array_cat), &check_array_pair, k100111},  // 10
    {"array_remove", Arity::Exact{2}, types(&return_array_first), &check_array_append, k100111},  // 11
    {"array_replace", Arity::Exact{3}, types(&return_array_first), &check_array_replace, k100111},  // 12
    {"array_length", Arity::Exact{1}, fixed("Integer"), &check_array_first, k100111},  // 13
    {"array_position", Arity::Exact{2}, fixed("Integer"), &check_array_append, k100111},  // 14
    {"array_positions", Arity::Exact{2}, types(&return_integer_array), &check_array_append, k100111},  // 15
    {"string_to_array", Arity::Range{2, 3}, types(&return_text_array), &check_text, k100111},  // 16
    {"array_to_string", Arity::Range{2, 3}, fixed("Text"), &check_array_text_tail, k100111},  // 17
    {"map", Arity::Exact{2}, types(&return_map), &check_map, k100111},  // 18
    {"struct_pack", Arity::AtLeast{0}, args(&return_struct), &check_struct_pack, k100111},  // 19
    {"array_subscript", Arity::Exact{2}, args(&return_subscript), &check_subscript, k100111},  // 20
    {"array_slice", Arity::Exact{3}, types(&return_array_first), &check_array_slice, k100111},  // 21
    {"jsonb_extract", Arity::Exact{2}, fixed("Json"), &check_json_selector, k100111},  // 22
    {"jsonb_extract_text", Arity::Exact{2}, fixed("Text"), &check_json_selector, k100111},  // 23
    {"jsonb_extract_path", Arity::Exact{2}, fixed("Json"), &check_json_path, k100111},  // 24
    {"jsonb_extract_path_text", Arity::Exact{2}, fixed("Text"), &check_json_path, k100111},  // 25
    {"jsonb_set", Arity::AtLeast{3}, fixed("Json"), &check_jsonb_update, k100111},  // 26
    {"jsonb_insert", Arity::AtLeast{3}, fixed("Json"), &check_jsonb_update, k100111},  // 27
    {"jsonb_build_object", Arity::AtLeast{0}, fixed("Json"), &check_json_object, k100111},  // 28
    {"jsonb_build_array", Arity::AtLeast{0}, fixed("Json"), &check_no_args, k100111},  // 29
    {"json", Arity::Exact{1}, fixed("Text"), &check_text, k100111},  // 30
    {"json_valid", Arity::Exact{1}, fixed("Boolean"), &check_text, k100111},  // 31
    {"json_type", Arity::Range{1, 2}, fixed("Text"), &check_text, k100111},  // 32
    {"json_extract", Arity::AtLeast{2}, fixed("Text"), &check_text, k100111},  // 33
    {"json_object", Arity::AtLeast{0}, fixed("Text"), &check_json_object, k100111},  // 34
    {"json_array", Arity::AtLeast{0}, fixed("Text"), &check_no_args, k100111},  // 35
    {"json_insert", Arity::AtLeast{3}, fixed("Text"), &check_json_update, k100111},  // 36
    {"json_replace", Arity::AtLeast{3}, fixed("Text"), &check_json_update, k100111},  // 37
    {"json_set", Arity::AtLeast{3}, fixed("Text"), &check_json_update, k100111},  // 38
    {"json_remove", Arity::AtLeast{2}, fixed("Text"), &check_text, k100111},  // 39
    {"json_array_length", Arity::Range{1, 2}, fixed("Integer"), &check_text, k100111},  // 40
    {"vector_similarity", Arity::Exact{3}, fixed("Double"), &check_vector_triplet, k100111},  // 41
    {"vector_distance", Arity::Exact{3}, fixed("Double"), &check_vector_triplet, k100111},  // 42
    {"vector_dims", Arity::Exact{1}, fixed("Integer"), &check_vector_one, k100111},  // 43
    {"vector_norm", Arity::Exact{1}, fixed("Double"), &check_vector_one, k100111},  // 44
    {"abs", Arity::Exact{1}, types(&return_arg0_numeric), &check_numeric, k100111},  // 45
    {"sign", Arity::Exact{1}, fixed("Integer"), &check_numeric, k100111},  // 46
    {"round", Arity::Range{1, 2}, types(&return_arg0_numeric), &check_numeric, k100111},  // 47
    {"floor", Arity::Exact{1}, types(&return_arg0_numeric), &check_numeric, k100111},  // 48
    {"ceil", Arity::Exact{1}, types(&return_arg0_numeric), &check_numeric, k100111},  // 49
    {"ceiling", Arity::Exact{1}, types(&return_arg0_numeric), &check_numeric, k100111},  // 50
    {"trunc", Arity::Range{1, 2}, types(&return_arg0_numeric), &check_numeric, k100111},  // 51
    {"mod", Arity::Exact{2}, types(&return_numeric), &check_numeric, k100111},  // 52
    {"power", Arity::Exact{2}, fixed("Double"), &check_numeric, k100111},  // 53
    {"pow", Arity::Exact{2}, fixed("Double"), &check_numeric, k100111},  // 54
    {"sqrt", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 55
    {"exp", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 56
    {"ln", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 57
    {"log", Arity::Range{1, 2}, fixed("Double"), &check_numeric, k100111},  // 58
    {"log10", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 59
    {"cbrt", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 60
    {"cot", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 61
    {"log2", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 62
    {"acosh", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 63
    {"asinh", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 64
    {"atanh", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 65
    {"cosh", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 66
    {"sinh", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 67
    {"tanh", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 68
    {"isnan", Arity::Exact{1}, fixed("Boolean"), &check_numeric, k100111},  // 69
    {"random", Arity::Exact{0}, fixed("Double"), &check_numeric, k010001},  // 70
    {"now", Arity::Range{0, 1}, fixed("Timestamp"), &check_numeric, k000001},  // 71
    {"current_timestamp", Arity::Range{0, 1}, fixed("Timestamp"), &check_numeric, k000001},  // 72
    {"current_date", Arity::Exact{0}, fixed("Date"), &check_numeric, k000001},  // 73
    {"current_time", Arity::Exact{0}, fixed("Time"), &check_numeric, k000001},  // 74
    {"make_date", Arity::Exact{3}, fixed("Date"), &check_numeric, k100111},  // 75
    {"make_time", Arity::Exact{3}, fixed("Time"), &check_numeric, k100111},  // 76
    {"make_timestamp", Arity::Exact{6}, fixed("Timestamp"), &check_numeric, k100111},  // 77
    {"make_interval", Arity::Range{0, 7}, fixed("Interval"), &check_numeric, k100111},  // 78
    {"date", Arity::Exact{1}, fixed("Date"), &check_temporal_input, k100111},  // 79
    {"time", Arity::Exact{1}, fixed("Time"), &check_temporal_input, k100111},  // 80
    {"datetime", Arity::AtLeast{1}, fixed("Timestamp"), &check_datetime, k100111},  // 81
    {"to_date", Arity::Exact{2}, fixed("Date"), &check_text, k100111},  // 82
    {"age", Arity::Range{1, 2}, fixed("Interval"), &check_age, k100111},  // 83
    {"date_add", Arity::Exact{2}, types(&return_arg0), &check_temporal_interval, k100111},  // 84
    {"date_sub", Arity::Exact{2}, types(&return_arg0), &check_temporal_interval, k100111},  // 85
    {"extract", Arity::Exact{2}, fixed("Double"), &check_text_timestamp, k100111},  // 86
    {"date_part", Arity::Exact{2}, fixed("Double"), &check_text_timestamp, k100111},  // 87
    {"date_trunc", Arity::Exact{2}, fixed("Timestamp"), &check_text_timestamp, k100111},  // 88
    {"to_char", Arity::Exact{2}, fixed("Text"), &check_timestamp_text, k100111},  // 89
    {"to_timestamp", Arity::Range{1, 2}, fixed("Timestamp"), &check_to_timestamp, k100111},  // 90
    {"strftime", Arity::Exact{2}, fixed("Text"), &check_text_timestamp, k100111},  // 91
    {"julianday", Arity::Exact{1}, fixed("Double"), &check_timestamp, k100111},  // 92
    {"unixepoch", Arity::Exact{1}, fixed("BigInt"), &check_timestamp, k100111},  // 93
    {"sin", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 94
    {"cos", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 95
    {"tan", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 96
    {"asin", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 97
    {"acos", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 98
    {"atan", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 99
    {"atan2", Arity::Exact{2}, fixed("Double"), &check_numeric, k100111},  // 100
    {"degrees", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 101
    {"radians", Arity::Exact{1}, fixed("Double"), &check_numeric, k100111},  // 102
    {"pi", Arity::Exact{0}, fixed("Double"), &check_numeric, k100111},  // 103
    {"sha256", Arity::Exact{1}, fixed("Blob"), &check_text_or_blob, k100111},  // 104
    {"md5", Arity::Exact{1}, fixed("Text"), &check_text_or_blob, k100111},  // 105
    {"simhash", Arity::Exact{1}, fixed("BigInt"), &check_text, k100111},  // 106
    {"hamming_distance", Arity::Exact{2}, fixed("Integer"), &check_bigint, k100111},  // 107
    {"gen_random_uuid", Arity::Exact{0}, fixed("Text"), &check_no_args, k010001},  // 108
    {"uuidv7", Arity::Exact{0}, fixed("Text"), &check_no_args, k010001},  // 109
    {"hex", Arity::Exact{1}, fixed("Text"), &check_text_or_blob, k100111},  // 110
    {"unhex", Arity::Exact{1}, fixed("Blob"), &check_text, k100111},  // 111
    {"encode", Arity::Exact{2}, fixed("Text"), &check_blob_text, k100111},  // 112
    {"decode", Arity::Exact{2}, fixed("Blob"), &check_text, k100111},  // 113
    {"length", Arity::Exact{1}, fixed("Integer"), &check_text_or_blob, k100111},  // 114
    {"char_length", Arity::Exact{1}, fixed("Integer"), &check_text, k100111},  // 115
    {"octet_length", Arity::Exact{1}, fixed("Integer"), &check_text_or_blob, k100111},  // 116
    {"ascii", Arity::Exact{1}, fixed("Integer"), &check_text, k100111},  // 117
    {"chr", Arity::Exact{1}, fixed("Text"), &check_integer, k100111},  // 118
    {"bit_length", Arity::Exact{1}, fixed("Integer"), &check_text_or_blob, k100111},  // 119
    {"starts_with", Arity::Exact{2}, fixed("Boolean"), &check_text, k100111},  // 120
    {"ends_with", Arity::Exact{2}, fixed("Boolean"), &check_text, k100111},  // 121
    {"translate", Arity::Exact{3}, fixed("Text"), &check_text, k100111},  // 122
    {"levenshtein", Arity::Exact{2}, fixed("Integer"), &check_text, k100111},  // 123
    {"upper", Arity::Exact{1}, fixed("Text"), &check_text, k100111},  // 124
    {"lower", Arity::Exact{1}, fixed("Text"), &check_text, k100111},  // 125
    {"initcap", Arity::Exact{1}, fixed("Text"), &check_text, k100111},  // 126
    {"substr", Arity::Range{2, 3}, fixed("Text"), &check_numeric_or_text_substr, k100111},  // 127
    {"left", Arity::Exact{2}, fixed("Text"), &check_text_numeric, k100111},  // 128
    {"right", Arity::Exact{2}, fixed("Text"), &check_text_numeric, k100111},  // 129
    {"trim", Arity::Range{1, 2}, fixed("Text"), &check_text, k100111},  // 130
    {"ltrim", Arity::Range{1, 2}, fixed("Text"), &check_text, k100111},  // 131
    {"rtrim", Arity::Range{1, 2}, fixed("Text"), &check_text, k100111},  // 132
    {"replace", Arity::Exact{3}, fixed("Text"), &check_text, k100111},  // 133
    {"instr", Arity::Exact{2}, fixed("Integer"), &check_text, k100111},  // 134
    {"strpos", Arity::Exact{2}, fixed("Integer"), &check_text, k100111},  // 135
    {"concat", Arity::AtLeast{0}, fixed("Text"), &check_text, k100111},  // 136
    {"concat_ws", Arity::AtLeast{1}, fixed("Text"), &check_text, k100111},  // 137
    {"repeat", Arity::Exact{2}, fixed("Text"), &check_text_numeric, k100111},  // 138
    {"reverse", Arity::Exact{1}, fixed("Text"), &check_text, k100111},  // 139
    {"lpad", Arity::Range{2, 3}, fixed("Text"), &check_pad, k100111},  // 140
    {"rpad", Arity::Range{2, 3}, fixed("Text"), &check_pad, k100111},  // 141
    {"split_part", Arity::Exact{3}, fixed("Text"), &check_text_text_numeric, k100111},  // 142
    {"regexp_replace", Arity::Exact{3}, fixed("Text"), &check_text, k100111},  // 143
    {"regexp_match", Arity::Exact{2}, fixed("Text"), &check_text, k100111},  // 144
    {"regexp_matches", Arity::Range{2, 3}, fixed("Text"), &check_text, k100111},  // 145
    {"regexp_like", Arity::Range{2, 3}, fixed("Boolean"), &check_text, k100111},  // 146
    {"coalesce", Arity::AtLeast{1}, types(&return_common_non_null), &check_compatible, k100111},  // 147
    {"nullif", Arity::Exact{2}, types(&return_first_non_null), &check_compatible, k100111},  // 148
    {"ifnull", Arity::Exact{2}, types(&return_common_non_null), &check_compatible, k100111},  // 149
    {"iif", Arity::Exact{3}, types(&return_common_non_null, 1), &check_iif, k100111},  // 150
    {"greatest", Arity::AtLeast{1}, types(&return_numeric), &check_numeric, k100111},  // 151
    {"least", Arity::AtLeast{1}, types(&return_numeric), &check_numeric, k100111},  // 152
    {"typeof", Arity::Exact{1}, fixed("Text"), &check_any, k100111},  // 153
    {"pg_typeof", Arity::Exact{1}, fixed("Text"), &check_any, k100111},  // 154
    {"quote", Arity::Exact{1}, fixed("Text"), &check_any, k100111},  // 155
    {"memory_stats", Arity::Exact{0}, fixed("Text"), &check_no_args, k010000},  // 156
    {"io_stats", Arity::Exact{0}, fixed("Text"), &check_no_args, k010000},  // 157
    {"clear_cache", Arity::Exact{0}, fixed("BigInt"), &check_no_args, k011000},  // 158
    {"nextval", Arity::Exact{1}, fixed("BigInt"), &check_text, k011000},  // 159
    {"currval", Arity::Exact{1}, fixed("BigInt"), &check_text, k011000},  // 160
};

// Names for the routines so that a wrong pointer reads as a wrong name.
struct NamedCheck {
  ArgumentCheck fn;
  std::string_view name;
};
// Each pointer type has its own record and list, but the members are called fn and name in all
// three, which is what lets the single name_of template search any of them.
struct NamedTypesRule {
  TypesRule fn;
  std::string_view name;
};
struct NamedArgsRule {
  ArgsRule fn;
  std::string_view name;
};

// Writes the address and the spelling of a routine from one token, so the two cannot drift apart:
// QUIVEL_NAMED(check_text) becomes {&check_text, "check_text"}. The macro is undefined again once
// the three lists are built.
#define QUIVEL_NAMED(f) {&f, #f}
// A check routine that is not listed here is still compared correctly by pointer, but a failure
// would print it as "unnamed routine". Add new routines here when they enter the table.
const NamedCheck kChecks[] = {
    QUIVEL_NAMED(check_text), QUIVEL_NAMED(check_text_or_blob), QUIVEL_NAMED(check_numeric),
    QUIVEL_NAMED(check_integer), QUIVEL_NAMED(check_bigint), QUIVEL_NAMED(check_temporal_input),
    QUIVEL_NAMED(check_timestamp), QUIVEL_NAMED(check_json_input), QUIVEL_NAMED(check_vector_one),
    QUIVEL_NAMED(check_datetime), QUIVEL_NAMED(check_text_timestamp), QUIVEL_NAMED(check_timestamp_text),
    QUIVEL_NAMED(check_numeric_or_text_substr), QUIVEL_NAMED(check_text_numeric), QUIVEL_NAMED(check_pad),
    QUIVEL_NAMED(check_text_text_numeric), QUIVEL_NAMED(check_blob_text), QUIVEL_NAMED(check_json_path),
    QUIVEL_NAMED(check_json_selector), QUIVEL_NAMED(check_array_text_tail), QUIVEL_NAMED(check_no_args),
    QUIVEL_NAMED(check_any), QUIVEL_NAMED(check_to_timestamp), QUIVEL_NAMED(check_age),
    QUIVEL_NAMED(check_temporal_interval), QUIVEL_NAMED(check_compatible), QUIVEL_NAMED(check_iif),
    QUIVEL_NAMED(check_json_object), QUIVEL_NAMED(check_json_update), QUIVEL_NAMED(check_jsonb_update),
    QUIVEL_NAMED(check_struct_pack), QUIVEL_NAMED(check_vector_triplet), QUIVEL_NAMED(check_array_first),
    QUIVEL_NAMED(check_array_append), QUIVEL_NAMED(check_array_prepend), QUIVEL_NAMED(check_array_pair),
    QUIVEL_NAMED(check_array_replace), QUIVEL_NAMED(check_array_slice), QUIVEL_NAMED(check_map),
    QUIVEL_NAMED(check_subscript),
};
// Being complete matters more here than for the checks, because return_text and golden_return_text
// are compared as strings: two different rules missing from this list would both read "unnamed
// routine" and look equal in that comparison.
const NamedTypesRule kTypesRules[] = {
    QUIVEL_NAMED(return_array_value),   QUIVEL_NAMED(return_array_append),   QUIVEL_NAMED(return_array_prepend),
    QUIVEL_NAMED(return_array_cat),     QUIVEL_NAMED(return_array_first),    QUIVEL_NAMED(return_integer_array),
    QUIVEL_NAMED(return_text_array),    QUIVEL_NAMED(return_map),            QUIVEL_NAMED(return_arg0_numeric),
    QUIVEL_NAMED(return_arg0),          QUIVEL_NAMED(return_numeric),        QUIVEL_NAMED(return_first_non_null),
    QUIVEL_NAMED(return_common_non_null),
};
// The rules used by struct_pack and array_subscript, rows 19 and 20.
const NamedArgsRule kArgsRules[] = {QUIVEL_NAMED(return_struct), QUIVEL_NAMED(return_subscript)};
#undef QUIVEL_NAMED

// Takes the list by reference to an array so that its length N is deduced and no count has to be
// passed or kept up to date.
template <class Fn, class Named, std::size_t N>
std::string name_of(Fn fn, const Named (&list)[N]) {
  // A linear search by address that stops at the first match; the lists are short and this only
  // serves test output.
  for (const auto& n : list) {
    if (n.fn == fn) return std::string(n.name);
  }
  // Reached when nothing matched. A null pointer is told apart from a routine that is merely
  // absent from the list, so the message shows whether the row has no routine or the list has a
  // gap.
  return fn == nullptr ? "null" : "unnamed routine";
}

// Gives an arity a text form that names both its kind and its bounds, so Exact{1} and AtLeast{1}
// become "Exact(1)" and "AtLeast(1)" and cannot compare equal. The lambdas must all return
// std::string, as std::visit needs one common result type.
std::string arity_text(const Arity& arity) {
  return std::visit(quivel_core::Overloaded{
                        [](const Arity::Exact& a) { return "Exact(" + std::to_string(a.n) + ")"; },
                        [](const Arity::Range& a) {
                          // Both bounds are printed, lower first: Arity::Range{1, 2} gives
                          // "Range(1, 2)".
                          return "Range(" + std::to_string(a.min) + ", " + std::to_string(a.max) + ")";
                        },
                        [](const Arity::AtLeast& a) { return "AtLeast(" + std::to_string(a.min) + ")"; },
                    },
                    arity.variant());
}

// Describes an expected return in the same wording that return_text uses for an actual one. The
// table test compares the two strings, so any change to the format has to be made in both
// functions.
std::string golden_return_text(const GoldenReturn& r) {
  return std::visit(quivel_core::Overloaded{
                        [](const FixedType& f) { return "Fixed(" + std::string(f.type_name) + ")"; },
                        [](const RuleOverTypes& t) {
                          // For the iif row this yields "FromTypes(return_common_non_null, first
                          // 1)"; with a default start the tail reads "first 0".
                          return "FromTypes(" + name_of(t.rule, kTypesRules) + ", first " + std::to_string(t.first) +
                                 ")";
                        },
                        [](const RuleOverArgs& a) { return "FromArgs(" + name_of(a.rule, kArgsRules) + ")"; },
                    },
                    r);
}

// The actual side of the comparison. A Fixed return stores a type and not a name, so the name is
// obtained through type().type_name(); for ts_rank the result has to read "Fixed(Double)" to match
// fixed("Double").
std::string return_text(const ScalarReturn& r) {
  return std::visit(quivel_core::Overloaded{
                        [](const ScalarReturn::Fixed& f) { return "Fixed(" + std::string(f.type().type_name()) + ")"; },
                        [](const ScalarReturn::FromTypes& t) {
                          // Must stay letter for letter the same as the text built in
                          // golden_return_text, including the comma and the word first.
                          return "FromTypes(" + name_of(t.rule, kTypesRules) + ", first " + std::to_string(t.first) +
                                 ")";
                        },
                        [](const ScalarReturn::FromArgs& a) { return "FromArgs(" + name_of(a.rule, kArgsRules) + ")"; },
                    },
                    r.variant());
}

// Holds every field of every row to the golden copy. Position is part of the check: two swapped
// rows fail at both of their indexes.
TEST(ScalarSignatureTable, EveryRowInStorageOrder) {
  // Has to be ASSERT and not EXPECT: the loop runs to SIGNATURES.size() and indexes kGolden with
  // the same i, so a shorter golden table would be read past its end.
  ASSERT_EQ(kGolden.size(), SIGNATURES.size());
  for (std::size_t i = 0; i < SIGNATURES.size(); ++i) {
    const ScalarSignature& row = SIGNATURES[i];
    const GoldenRow& want = kGolden[i];
    // Adds the index and the expected name to each failure inside this iteration. The name comes
    // from the golden row, so the trace still says which function was meant when the real row
    // holds another one.
    SCOPED_TRACE("row " + std::to_string(i) + " \"" + std::string(want.name) + "\"");
    EXPECT_EQ(row.name, want.name);
    EXPECT_EQ(arity_text(row.arity), arity_text(want.arity));
    // Compares readable text first, so that a mismatch prints both returns in full. The visit that
    // follows repeats the check on the values themselves.
    EXPECT_EQ(return_text(row.returns), golden_return_text(want.returns));
    // Dispatches on the expected kind and requires the same kind in the real row. This compares
    // the rule pointers directly, which the text cannot do for rules that share the fallback name.
    std::visit(quivel_core::Overloaded{
                   [&](const FixedType& f) {
                     const auto* got = std::get_if<ScalarReturn::Fixed>(&row.returns.variant());
                     // ASSERT leaves only this lambda, not the test, so the check and flags below
                     // are still compared and the loop goes on. It also guards the dereferences of
                     // got that follow.
                     ASSERT_NE(got, nullptr);
                     const ResolvedType type = got->type();
                     EXPECT_EQ(type.type_name(), f.type_name);
                     // The name alone is not the whole check: the type obtained from type() must
                     // also report the index that the row stores in type_index. The cast brings
                     // the stored value to the unsigned type that index() is compared as.
                     EXPECT_EQ(type.index(), static_cast<std::size_t>(got->type_index));
                   },
                   [&](const RuleOverTypes& t) {
                     const auto* got = std::get_if<ScalarReturn::FromTypes>(&row.returns.variant());
                     ASSERT_NE(got, nullptr);
                     EXPECT_EQ(got->rule, t.rule);
                     // Tells apart rows that share a rule: coalesce and iif both use
                     // return_common_non_null, but with 0 and 1.
                     EXPECT_EQ(got->first, t.first);
                   },
                   [&](const RuleOverArgs& a) {
                     const auto* got = std::get_if<ScalarReturn::FromArgs>(&row.returns.variant());
                     ASSERT_NE(got, nullptr);
                     EXPECT_EQ(got->rule, a.rule);
                   },
               },
               want.returns);
    // The raw pointers are what is compared; the streamed names are there because an address in
    // the output would tell the reader nothing.
    EXPECT_EQ(row.check, want.check) << "check is " << name_of(row.check, kChecks) << ", expected "
                                     << name_of(want.check, kChecks);
    EXPECT_EQ(row.flags, want.flags);
  }
}

// The three calls that return one of their arguments take the widening
// rule; nullif returns its first argument or NULL and keeps that type.
TEST(ScalarSignatureTable, CallsReturningAnArgumentWiden) {
  // Repeats three golden rows on purpose, this time found by name through signature(), so the rule
  // stays pinned even if the table order and kGolden are changed together.
  for (std::string_view name : {"coalesce", "ifnull", "iif"}) {
    const ScalarSignature* row = signature(name);
    // Stops the test before row is dereferenced when the lookup finds nothing.
    ASSERT_NE(row, nullptr) << name;
    const auto* from = std::get_if<ScalarReturn::FromTypes>(&row->returns.variant());
    ASSERT_NE(from, nullptr) << name;
    EXPECT_EQ(from->rule, &return_common_non_null) << name;
    // iif starts at index 1, so its argument 0 is left out of the common type; coalesce and ifnull
    // start at 0 and take in all their arguments.
    EXPECT_EQ(from->first, name == "iif" ? 1u : 0u) << name;
  }
  const auto* nullif = std::get_if<ScalarReturn::FromTypes>(&signature("nullif")->returns.variant());
  ASSERT_NE(nullif, nullptr);
  // Only the rule is checked here; the start index of nullif is covered by golden row 148.
  EXPECT_EQ(nullif->rule, &return_first_non_null);
}

// Checks properties of the table itself, without the golden copy, so they also apply to a row
// added to both tables at once.
TEST(ScalarSignatureTable, NamesAreUniqueLowerCaseAscii) {
  std::set<std::string_view> names;
  for (const ScalarSignature& row : SIGNATURES) {
    // The set orders string views by their characters, so two rows with equal names collide even
    // when the names are stored at different addresses; insert then reports false in second.
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate " << row.name;
    EXPECT_FALSE(row.name.empty());
    for (char c : row.name) {
      // Only the letters A to Z are refused. Digits and underscores pass, as names such as log10
      // and to_char need them.
      EXPECT_FALSE(c >= 'A' && c <= 'Z') << row.name;
      // The cast reads the byte as 0 to 255 whether or not plain char is signed on the platform; a
      // byte of 0x80 or above belongs to a non-ASCII character in UTF-8.
      EXPECT_LT(static_cast<unsigned char>(c), 0x80u) << row.name;
    }
  }
  // Ties the constant to the number of distinct names. kGolden has rows 0 to 160, so with the size
  // check in the table test the constant must be 161; a duplicate name would leave the set one
  // short.
  EXPECT_EQ(names.size(), kScalarFunctionCount);
}

TEST(ScalarSignatureLookup, CaseOfAsciiLettersIsIgnored) {
  // Compares addresses, not contents: the lookup has to return a pointer to the row inside
  // SIGNATURES and not to a copy. The index 45 is the place of abs in kGolden and must follow it
  // if rows are inserted earlier.
  EXPECT_EQ(signature("abs"), &SIGNATURES[45]);
  EXPECT_EQ(signature("ABS"), &SIGNATURES[45]);
  EXPECT_EQ(signature("Abs"), &SIGNATURES[45]);
  EXPECT_EQ(signature("aBs"), &SIGNATURES[45]);
  // Covers a long name with underscores, which have no case and must come through unchanged; the
  // next line does the same for digits.
  EXPECT_EQ(signature("JSONB_EXTRACT_PATH_TEXT"), &SIGNATURES[25]);
  EXPECT_EQ(signature("Log10"), &SIGNATURES[59]);
}

TEST(ScalarSignatureLookup, EveryRowIsFoundByItsNameInAnyCase) {
  for (const ScalarSignature& row : SIGNATURES) {
    // A copy is needed because row.name is a read-only view and the loop below changes the letters
    // in place.
    std::string upper(row.name);
    for (char& c : upper) {
      // Converts by hand, independent of the locale: 'b' is 98, and 98 - 97 + 65 gives 66, 'B'.
      // The arithmetic is done in int, hence the cast back to char. Digits and underscores are
      // left alone.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Asks for this very row. If two rows had the same name, one lookup could return only one
    // address and the other row would fail here.
    EXPECT_EQ(signature(row.name), &row) << row.name;
    EXPECT_EQ(signature(upper), &row) << upper;
  }
}

// Near misses of real names: extra, missing or foreign bytes must give null, not the closest row.
// The Unicode cases make sure that case is folded for A to Z alone.
TEST(ScalarSignatureLookup, BytesOtherThanAsciiLettersMustMatchExactly) {
  // Holds std::string so that a name can contain a zero byte: the explicit length 4 keeps the one
  // after "abs", whereas building from the bare literal would stop there and give "abs", a valid
  // name. The literal before "BS" is split because B is a hexadecimal digit and would otherwise be
  // read as part of the \x80 escape.
  const std::vector<std::string> misses = {
      "",
      "abs ",
      " abs",
      "ab",
      "absx",
      "abs\t",
      std::string("abs\0", 4),
      "a_bs",
      "count",           // an aggregate, typed elsewhere
      "row_number",      // a window function
      "grouping",
      "ts_ran\xE2\x84\xAA",  // KELVIN SIGN, whose Unicode lower case is 'k'
      "ab\xC5\xBF",          // LONG S, which Unicode case folding maps to 's'
      "\xC3\x80" "BS",        // an upper-case A with grave accent
      "ABS\xC2\xA0",          // a no-break space
  };
  for (const std::string& name : misses) {
    // The byte count is printed because a tab, a zero byte or a no-break space is hard to see
    // between the quotes: "abs" followed by a zero byte shows as 4 bytes.
    EXPECT_EQ(signature(name), nullptr) << "'" << name << "' (" << name.size() << " bytes)";
  }
}

// One call of Arity::validate with its expected outcome. The arity is given here and not taken
// from SIGNATURES, so these cases do not depend on what the table says about the named function.
struct ArityCase {
  Arity arity;
  std::string_view name;
  std::size_t count;
  std::optional<std::string> error;  // the message, or none when the count passes
};

// Tries counts on and just outside the limits of each kind of arity, for example 1, 2, 3 and 4 for
// Range{2, 3}, where 1 and 4 must fail. Mixed-case names check that the message repeats the name
// as the caller wrote it.
TEST(ScalarSignatureArity, ValidateAtBothBounds) {
  // The largest possible count. AtLeast{0} has to accept it, which would go wrong if the count
  // were turned into a signed number. The message expected for Exact{1} spells it as 2^64 - 1, so
  // that case assumes a 64-bit std::size_t.
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  const std::vector<ArityCase> cases = {
      {Arity::Exact{0}, "pi", 0, std::nullopt},
      {Arity::Exact{0}, "pi", 1, "function 'pi' expects 0 argument(s), got 1"},
      {Arity::Exact{1}, "abs", 0, "function 'abs' expects 1 argument(s), got 0"},
      {Arity::Exact{1}, "abs", 1, std::nullopt},
      {Arity::Exact{1}, "abs", 2, "function 'abs' expects 1 argument(s), got 2"},
      {Arity::Exact{1}, "ABS", 2, "function 'ABS' expects 1 argument(s), got 2"},
      {Arity::Exact{6}, "make_timestamp", 5, "function 'make_timestamp' expects 6 argument(s), got 5"},
      {Arity::Exact{6}, "make_timestamp", 6, std::nullopt},
      {Arity::Range{0, 1}, "now", 0, std::nullopt},
      {Arity::Range{0, 1}, "now", 1, std::nullopt},
      {Arity::Range{0, 1}, "now", 2, "function 'now' expects 0..=1 argument(s), got 2"},
      {Arity::Range{0, 1}, "Now", 2, "function 'Now' expects 0..=1 argument(s), got 2"},
      {Arity::Range{2, 3}, "lpad", 1, "function 'lpad' expects 2..=3 argument(s), got 1"},
      {Arity::Range{2, 3}, "lpad", 2, std::nullopt},
      {Arity::Range{2, 3}, "lpad", 3, std::nullopt},
      {Arity::Range{2, 3}, "lpad", 4, "function 'lpad' expects 2..=3 argument(s), got 4"},
      {Arity::AtLeast{0}, "concat", 0, std::nullopt},
      {Arity::AtLeast{0}, "concat", huge, std::nullopt},
      {Arity::AtLeast{1}, "coalesce", 0, "function 'coalesce' expects 1 or more argument(s), got 0"},
      {Arity::AtLeast{1}, "COALESCE", 0, "function 'COALESCE' expects 1 or more argument(s), got 0"},
      {Arity::AtLeast{1}, "coalesce", 1, std::nullopt},
      {Arity::AtLeast{3}, "jsonb_set", 2, "function 'jsonb_set' expects 3 or more argument(s), got 2"},
      {Arity::AtLeast{3}, "jsonb_set", 3, std::nullopt},
      {Arity::Exact{1}, "abs", huge, "function 'abs' expects 1 argument(s), got 18446744073709551615"},
      // The name only fills the message; it is not looked up.
      {Arity::Exact{2}, "no such function", 0, "function 'no such function' expects 2 argument(s), got 0"},
  };
  for (const ArityCase& c : cases) {
    // Several cases share a name, so the trace adds the arity and the count, as in "lpad Range(2,
    // 3) with 4".
    SCOPED_TRACE(std::string(c.name) + " " + arity_text(c.arity) + " with " + std::to_string(c.count));
    const auto result = c.arity.validate(c.name, c.count);
    if (!c.error) {
      // Reading error() here is fine although success is expected: the streamed part of a gtest
      // assertion is evaluated only when the assertion fails, and then an error is present.
      EXPECT_TRUE(result.has_value()) << result.error().message();
      // A passing case has no error to inspect, so the checks below must be skipped.
      continue;
    }
    // Stops before error() is read from a successful result. As an ASSERT in the test body it also
    // ends the test, so later cases are not run.
    ASSERT_FALSE(result.has_value());
    // Gives null when the error is of another kind; the next line then prints that error's own
    // message before stopping.
    const auto* invalid = result.error().get_if<PlannerError::InvalidExpression>();
    ASSERT_NE(invalid, nullptr) << result.error().message();
    // The whole message is compared, so changing its wording, spacing or the "2..=3" range form
    // means updating the cases above.
    EXPECT_EQ(invalid->message, *c.error);
    EXPECT_EQ(result.error().code(), "QUIVEL-T007");
    // validate receives just a name and a count, with no place in the query, so the error it
    // returns must leave the position empty.
    EXPECT_FALSE(result.error().position().has_value());
  }
}

}  // namespace
}  // namespace quivel_sql::scalar
