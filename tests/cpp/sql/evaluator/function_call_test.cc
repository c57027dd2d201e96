/*
 * Checks how a scalar function call finds its implementation and in which order it can fail. The
 * registry tests compare the entries with the signature table through two hand-kept name sets. The
 * SQL tests send expressions through parsing and typing, while the call tests build typed calls by
 * hand, which lets them use modifiers, misspelled names and malformed internal suffixes. Internal
 * names carry their parameters after colons, such as a row width and a negation flag. The last
 * test calls the row predicates on plain values, without the name parsing in front of them.
 */
#include "sql/evaluator/function_call.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "evaluator_fixture.h"
#include "sql/evaluator/predicate.h"
#include "sql/evaluator/registry.h"
#include "sql/scalar/signature.h"

namespace quivel_sql::evaluator {
namespace {

using namespace testing;
using Op = ast::BinaryOp;

// The functions whose families have landed: every row of the signature
// table by now.
const std::set<std::string_view> kBound = {
    "coalesce",    "nullif",      "ifnull",    "iif",     "greatest",          "least",
    "typeof",      "pg_typeof",   "quote",     "vector_similarity",            "vector_distance",
    "vector_dims", "vector_norm", "memory_stats", "io_stats", "clear_cache", "nextval",
    "currval",
    // numeric
    "pi", "radians", "abs", "sign", "round", "floor", "ceil", "ceiling", "trunc", "mod", "power", "pow", "sqrt",
    "exp", "ln", "log", "log10", "random", "cbrt", "cot", "log2", "acosh", "asinh", "atanh", "cosh", "sinh", "tanh",
    "isnan", "sin", "cos", "tan", "asin", "acos", "atan", "atan2", "degrees",
    // hash and encoding
    "hex", "encode", "sha256", "md5", "uuidv7", "decode", "simhash", "hamming_distance", "gen_random_uuid", "unhex",
    // date and time
    "now", "current_timestamp", "current_date", "current_time", "make_date", "make_time", "make_timestamp",
    "make_interval", "date", "time", "datetime", "to_date", "age", "date_add", "date_sub", "extract", "date_part",
    "date_trunc", "to_char", "to_timestamp", "strftime", "julianday", "unixepoch",
    // The string family with its regexp functions.
    "concat", "concat_ws", "length", "char_length", "octet_length", "bit_length", "ascii", "chr", "starts_with",
    "ends_with", "upper", "lower", "initcap", "reverse", "substr", "left", "right", "trim", "ltrim", "rtrim",
    "replace", "translate", "instr", "strpos", "repeat", "lpad", "rpad", "split_part", "levenshtein",
    "regexp_like", "regexp_match", "regexp_matches", "regexp_replace",
    // JSON and nested values.
    "json",        "json_valid",  "json_type", "json_extract", "json_object",    "json_array",
    "json_insert", "json_replace", "json_set", "json_remove",  "json_array_length", "jsonb_extract",
    "jsonb_extract_text", "jsonb_extract_path", "jsonb_extract_path_text", "jsonb_set", "jsonb_insert",
    "jsonb_build_object", "jsonb_build_array", "array_value", "list_value", "array_append", "array_prepend",
    "array_cat",   "array_remove", "array_replace", "array_length", "array_position", "array_positions",
    "string_to_array", "array_to_string", "map", "struct_pack", "array_subscript", "array_slice",
    // full-text search
    "to_tsvector", "to_tsquery", "plainto_tsquery", "websearch_to_tsquery", "ts_rank", "ts_headline",
};
// Names whose entry must also carry a lazy evaluator. Each must appear in kBound too, since the
// registry test wants an ordinary eval for them as well. Lookup in both sets is exact, so the
// spelling has to be that of the signature row.
const std::set<std::string_view> kLazy = {"coalesce", "ifnull", "iif",
                                          // the functions of the statement's instant
                                          "now", "current_timestamp", "current_date", "current_time", "age",
                                          "strftime"};

// Compares the sets in both directions, so a function that gains or loses an implementation, or a
// lazy form, fails here until kBound or kLazy is brought into line.
TEST(ScalarRegistryTest, OneEntryPerSignatureRow) {
  const auto& registry = ScalarFunctionRegistry::instance();
  // An equal count, together with a successful lookup of each row below, leaves no room for
  // entries that have no row of their own.
  ASSERT_EQ(registry.entries().size(), scalar::kScalarFunctionCount);
  for (const auto& row : scalar::SIGNATURES) {
    const ScalarFunction* entry = registry.find(row.name);
    ASSERT_NE(entry, nullptr) << row.name;
    // Compares addresses: the entry must point at the very row in the table, not at an equal copy.
    // The loop variable has to stay a reference for this to hold.
    EXPECT_EQ(entry->signature, &row) << row.name;
    const bool bound = kBound.contains(row.name);
    // A name without an implementation shares the one placeholder registry::unsupported, so a
    // comparison of function pointers tells bound from unbound. The sequence and system functions
    // count as bound although they refuse to run inside an expression.
    EXPECT_EQ(entry->eval != &registry::unsupported, bound) << row.name;
    EXPECT_EQ(entry->lazy_eval != nullptr, kLazy.contains(row.name)) << row.name;
  }
  // The reverse check: a misspelled or outdated name in kBound matches no row, and the loop above
  // would never notice it.
  for (const auto name : kBound) EXPECT_NE(scalar::signature(name), nullptr) << name;
}

// Does not consult kBound, so it still fails for a row left on the placeholder when that set omits
// the name as well.
TEST(ScalarRegistryTest, EveryNameHasAnImplementation) {
  const auto& registry = ScalarFunctionRegistry::instance();
  for (const auto& row : scalar::SIGNATURES) {
    const ScalarFunction* entry = registry.find(row.name);
    ASSERT_NE(entry, nullptr) << row.name;
    EXPECT_NE(entry->eval, &registry::unsupported) << row.name;
  }
}

TEST(ScalarRegistryTest, LookupIgnoresAsciiCaseOnly) {
  const auto& registry = ScalarFunctionRegistry::instance();
  const ScalarFunction* upper = registry.find("upper");
  ASSERT_NE(upper, nullptr);
  // The same pointer is expected, so differing case leads to one shared entry rather than to a
  // duplicate.
  EXPECT_EQ(registry.find("UPPER"), upper);
  EXPECT_EQ(registry.find("Upper"), upper);
  // Blanks are not trimmed; the name has to match in full.
  EXPECT_EQ(registry.find("upper "), nullptr);
  // Internal names are not registry entries. Their calls are resolved separately, as the tests
  // below show.
  EXPECT_EQ(registry.find("__quivel_truth_true"), nullptr);
  EXPECT_EQ(registry.find(""), nullptr);
}

TEST(ScalarRegistrySqlTest, CallsThroughTheRegistry) {
  // The two concat rows hold the same failing arguments in swapped order, and each reports the
  // failure of its own first argument. That pins the evaluation order, not merely that some error
  // comes out. The truth tests answer true or false even for a NULL operand.
  expect_sql({
      {"COALESCE(NULL, 2)", "Integer(2)"},
      {"TypeOf(1)", "Text(\"integer\")"},
      {"upper('a')", "Text(\"A\")"},
      {"UPPER('a')", "Text(\"A\")"},
      {"concat('a', 'b', 'c')", "Text(\"abc\")"},
      // Arguments of an eager call evaluate left to right; the first failure ends the call.
      {"concat(CAST(1/0 AS TEXT), CAST(CAST('x' AS INTEGER) AS TEXT))", eval_error("division by zero")},
      {"concat(CAST(CAST('x' AS INTEGER) AS TEXT), CAST(1/0 AS TEXT))",
       eval_error("cannot cast Text to INTEGER: invalid integer text")},
      {"upper(CAST(1/0 AS TEXT))", eval_error("division by zero")},
      // The system and sequence functions answer only as statements of their own.
      {"nextval('s')", eval_error("unsupported function: nextval is supported only as a statement of its own")},
      {"nextval('s') + 1", eval_error("unsupported function: nextval is supported only as a statement of its own")},
      {"currval('s')", eval_error("unsupported function: currval is supported only as a statement of its own")},
      {"io_stats()", eval_error("unsupported function: io_stats is supported only as a statement of its own")},
      {"memory_stats()", eval_error("unsupported function: memory_stats is supported only as a statement of its own")},
      {"clear_cache()", eval_error("unsupported function: clear_cache is supported only as a statement of its own")},
      // Truth tests lowered to internal calls.
      {"NULL IS NOT TRUE", "Boolean(true)"},
      {"NULL IS TRUE", "Boolean(false)"},
      {"FALSE IS UNKNOWN", "Boolean(false)"},
      {"NULL IS UNKNOWN", "Boolean(true)"},
      {"NULL IS FALSE", "Boolean(false)"},
      {"FALSE IS NOT FALSE", "Boolean(false)"},
      {"TRUE IS NOT UNKNOWN", "Boolean(true)"},
  });
}

// The argument would fail with a division by zero if it were evaluated, so getting the modifier
// message proves that the check runs first.
TEST(ScalarRegistryCallTest, ModifiersAreRefusedBeforeAnyArgument) {
  // Sets one modifier per round: DISTINCT without the star, then the star without DISTINCT. Each
  // must be enough for a refusal.
  for (const bool distinct : {true, false}) {
    TypedExpr e = call("upper", {division_by_zero()}, RT::Text{});
    auto& c = std::get<typed_expr::FunctionCall>(e.kind);
    c.distinct = distinct;
    c.star = !distinct;
    EXPECT_EQ(run(e), eval_error("unsupported function: upper with modifiers"));
  }
  // The whole name as written fills the text.
  TypedExpr upper_case = call("Coalesce", {integer(1)}, RT::Integer{});
  // Coalesce has a lazy evaluator, so this also shows that the modifier check comes before the
  // lazy path is taken.
  std::get<typed_expr::FunctionCall>(upper_case.kind).distinct = true;
  EXPECT_EQ(run(upper_case), eval_error("unsupported function: Coalesce with modifiers"));
  // Internal names are resolved before the modifiers are looked at.
  TypedExpr internal = call("__quivel_truth_true:0", {boolean(true)}, RT::Boolean{});
  std::get<typed_expr::FunctionCall>(internal.kind).distinct = true;
  EXPECT_EQ(run(internal), "Boolean(true)");
}

TEST(ScalarRegistryCallTest, UnknownNamesKeepTheirSpelling) {
  // The failing argument is not reached: an unknown name is refused before its arguments are
  // evaluated. The message keeps the case as written, although lookup ignores it.
  EXPECT_EQ(run(call("NoSuchFunction", {division_by_zero()}, RT::Integer{})),
            eval_error("unsupported function: NoSuchFunction"));
  // An internal base name is exact: in upper case it is no internal name.
  EXPECT_EQ(run(call("__QUIVEL_TRUTH_TRUE:0", {boolean(true)}, RT::Boolean{})),
            eval_error("unsupported function: __QUIVEL_TRUTH_TRUE:0"));
  // A familiar prefix is not enough. An unknown base is treated like any other unknown name, and
  // its suffix stays in the message.
  EXPECT_EQ(run(call("__quivel_truth_maybe:0", {boolean(true)}, RT::Boolean{})),
            eval_error("unsupported function: __quivel_truth_maybe:0"));
}

// The suffix is 0 for the plain test and 1 for the negated one. The expected order of checks is
// argument evaluation, the kind of the value, then the suffix, so a call with several faults
// reports the earliest of them.
TEST(ScalarRegistryCallTest, TruthFunctions) {
  struct Case {
    std::string name;
    std::vector<TypedExpr> args;
    std::string want;
  };
  // A bad suffix or a wrong argument count is reported under the base name alone, whereas the row
  // functions below repeat the whole name with its suffix.
  const std::string bad_true = eval_error("unsupported function: __quivel_truth_true");
  std::vector<Case> cases;
  // NULL IS NOT TRUE: the plain test of NULL gives false, and the suffix 1 turns it into true.
  cases.push_back({"__quivel_truth_true:1", vec(null()), "Boolean(true)"});
  cases.push_back({"__quivel_truth_unknown:0", vec(boolean(false)), "Boolean(false)"});
  cases.push_back({"__quivel_truth_false:0", vec(null()), "Boolean(false)"});
  cases.push_back({"__quivel_truth_false:0", vec(boolean(false)), "Boolean(true)"});
  cases.push_back({"__quivel_truth_unknown:1", vec(null()), "Boolean(false)"});
  cases.push_back({"__quivel_truth_true", vec(boolean(true)), bad_true});
  // The suffix must be exactly one character, 0 or 1. It is not read as a number, so 01 is refused
  // although its value would be 1.
  cases.push_back({"__quivel_truth_true:2", vec(boolean(true)), bad_true});
  cases.push_back({"__quivel_truth_true:01", vec(boolean(true)), bad_true});
  cases.push_back({"__quivel_truth_true:", vec(boolean(true)), bad_true});
  // Exactly one argument is required: none and two fail alike, even with a valid suffix.
  cases.push_back({"__quivel_truth_true:0", {}, bad_true});
  cases.push_back({"__quivel_truth_true:0", vec(boolean(true), boolean(true)), bad_true});
  // The value is judged before the suffix.
  cases.push_back({"__quivel_truth_true", vec(integer(1)), eval_error("type mismatch: expected Boolean, got Integer")});
  // Text is not converted to a truth value, even where a cast might accept it.
  cases.push_back({"__quivel_truth_false:0", vec(text("t")), eval_error("type mismatch: expected Boolean, got Text")});
  // Arguments evaluate first, and their failure comes first.
  cases.push_back({"__quivel_truth_true", vec(division_by_zero()), eval_error("division by zero")});
  for (const auto& c : cases) EXPECT_EQ(run(call(c.name, c.args, RT::Boolean{})), c.want) << c.name;
}

// The first suffix is the row width and the second, where the function takes one, is the negation
// flag. A suffix that cannot be read gives the whole name back. A readable width that does not fit
// the number of values gives a message naming the predicate instead.
TEST(ScalarRegistryCallTest, RowFunctionNames) {
  struct Case {
    std::string name;
    std::vector<TypedExpr> args;
    std::string want;
  };
  const auto whole = [](std::string_view name) { return eval_error("unsupported function: " + std::string(name)); };
  std::vector<Case> cases;
  // Width zero is refused while reading the name, although compare_rows itself accepts it, as the
  // next test shows.
  cases.push_back({"__quivel_row_eq:0", {}, whole("__quivel_row_eq:0")});
  cases.push_back({"__quivel_row_eq:", vec(integer(1), integer(1)), whole("__quivel_row_eq:")});
  cases.push_back({"__quivel_row_eq", vec(integer(1), integer(1)), whole("__quivel_row_eq")});
  cases.push_back({"__quivel_row_eq:-1", vec(integer(1), integer(1)), whole("__quivel_row_eq:-1")});
  cases.push_back({"__quivel_row_eq:+", vec(integer(1), integer(1)), whole("__quivel_row_eq:+")});
  cases.push_back({"__quivel_row_eq:1x", vec(integer(1), integer(1)), whole("__quivel_row_eq:1x")});
  // This is 2 to the power of 64, one more than an unsigned 64-bit width can hold, so it fails as
  // an unreadable suffix and not as a mismatch with the values.
  cases.push_back({"__quivel_row_eq:18446744073709551616", {}, whole("__quivel_row_eq:18446744073709551616")});
  // A leading plus is accepted, while a minus or a plus without digits is not. The values are the
  // left row followed by the right row: (1, 2) against (1, 2).
  cases.push_back({"__quivel_row_eq:+2", vec(integer(1), integer(2), integer(1), integer(2)), "Boolean(true)"});
  cases.push_back({"__quivel_row_neq:1", vec(integer(1), integer(2)), "Boolean(true)"});
  cases.push_back({"__quivel_row_lt:1", vec(integer(1), integer(2)), "Boolean(true)"});
  cases.push_back({"__quivel_row_lteq:1", vec(integer(2), integer(2)), "Boolean(true)"});
  cases.push_back({"__quivel_row_gt:1", vec(integer(2), integer(2)), "Boolean(false)"});
  cases.push_back({"__quivel_row_gteq:1", vec(integer(3), integer(2)), "Boolean(true)"});
  // A width that does not fit the values, even one whose double overflows.
  cases.push_back({"__quivel_row_eq:2", vec(integer(1), integer(2), integer(1)), eval_error("unsupported function: row comparison")});
  // This is 2 to the power of 63, which can be read as unsigned 64-bit. Doubled, it wraps to 0 and
  // would match the empty argument list, so the width must be checked without trusting the
  // product.
  cases.push_back({"__quivel_row_eq:9223372036854775808", {}, eval_error("unsupported function: row comparison")});
  cases.push_back({"__quivel_row_in:2:x", vec(integer(1), integer(2), integer(1), integer(2)), whole("__quivel_row_in:2:x")});
  cases.push_back({"__quivel_row_in:2", vec(integer(1), integer(2), integer(1), integer(2)), whole("__quivel_row_in:2")});
  cases.push_back({"__quivel_row_in:2:", vec(integer(1), integer(2), integer(1), integer(2)), whole("__quivel_row_in:2:")});
  // The left row is followed by the candidate rows: with width 1 this asks whether 1 is NOT IN (2,
  // 3), which is true.
  cases.push_back({"__quivel_row_in:1:1", vec(integer(1), integer(2), integer(3)), "Boolean(true)"});
  // After the left row of two values a single one remains, which does not fill a candidate row.
  cases.push_back({"__quivel_row_in:2:0", vec(integer(1), integer(2), integer(1)), eval_error("unsupported function: row IN")});
  // With the flag set this is IS NOT DISTINCT FROM. Two NULLs count as the same, so the answer is
  // true and not Null.
  cases.push_back({"__quivel_row_distinct:1:1", vec(null(), null()), "Boolean(true)"});
  cases.push_back({"__quivel_row_distinct:1:0", vec(null(), integer(1)), "Boolean(true)"});
  cases.push_back({"__quivel_row_distinct:1:2", vec(null(), integer(1)), whole("__quivel_row_distinct:1:2")});
  // The order is value, lower bound, upper bound: 2 lies between 1 and 3. The next case negates
  // the same test.
  cases.push_back({"__quivel_row_between:1:0", vec(integer(2), integer(1), integer(3)), "Boolean(true)"});
  cases.push_back({"__quivel_row_between:1:1", vec(integer(2), integer(1), integer(3)), "Boolean(false)"});
  // Width 2 needs three rows of two, six values in all, and just three are given.
  cases.push_back({"__quivel_row_between:2:0", vec(integer(2), integer(1), integer(3)), eval_error("unsupported function: row BETWEEN")});
  for (const auto& c : cases) EXPECT_EQ(run(call(c.name, c.args, RT::Boolean{})), c.want) << c.name;
}

// Passes flat value lists and a width straight to the predicates. This reaches shapes that the
// name parsing turns away, such as width zero.
TEST(ScalarRegistryCallTest, RowPredicatesOverValues) {
  const std::vector<SqlValue> empty;
  // Two rows of no columns count as equal: the operators that admit equality give true, and Neq
  // and Lt give false.
  EXPECT_EQ(render(predicate::compare_rows(empty, 0, Op::Eq)), "Boolean(true)");
  EXPECT_EQ(render(predicate::compare_rows(empty, 0, Op::Neq)), "Boolean(false)");
  EXPECT_EQ(render(predicate::compare_rows(empty, 0, Op::Lt)), "Boolean(false)");
  EXPECT_EQ(render(predicate::compare_rows(empty, 0, Op::GtEq)), "Boolean(true)");
  EXPECT_EQ(render(predicate::evaluate_distinct(empty, 0, false)), "Boolean(false)");
  EXPECT_EQ(render(predicate::evaluate_distinct(empty, 0, true)), "Boolean(true)");
  // Unlike the comparisons, IN refuses width zero, since no number of candidate rows can be
  // derived from it.
  EXPECT_EQ(render(predicate::evaluate_in(empty, 0, false)), eval_error("unsupported function: row IN"));
  const std::vector<SqlValue> one_row = {V::integer(1), V::integer(2)};
  // Both values belong to the left row, so the candidate list is empty: IN is false and NOT IN is
  // true, with no error.
  EXPECT_EQ(render(predicate::evaluate_in(one_row, 2, false)), "Boolean(false)");
  EXPECT_EQ(render(predicate::evaluate_in(one_row, 2, true)), "Boolean(true)");
  // IS DISTINCT FROM needs two full rows, here four values, so the two that made a valid IN are
  // refused.
  EXPECT_EQ(render(predicate::evaluate_distinct(one_row, 2, false)), eval_error("unsupported function: IS DISTINCT FROM"));
  // A pair that cannot be compared ends the predicate with that failure.
  const std::vector<SqlValue> mixed = {V::integer(1), V::text("1")};
  EXPECT_EQ(render(predicate::compare_rows(mixed, 1, Op::Eq)),
            eval_error("type mismatch: expected Comparable, got \"Integer\" vs \"Text\""));
  EXPECT_EQ(render(predicate::evaluate_distinct(mixed, 1, false)),
            eval_error("type mismatch: expected Comparable, got \"Integer\" vs \"Text\""));
  // The first pair that decides ends the walk: later pairs are not compared.
  const std::vector<SqlValue> undecided = {V::integer(1), V::integer(1), V::integer(1), V::text("1")};
  // The rows are (1, 1) and (1, '1'). The first pair is equal and settles nothing, so the walk
  // reaches the Integer and Text pair and fails there.
  EXPECT_EQ(render(predicate::compare_rows(undecided, 2, Op::Lt)),
            eval_error("type mismatch: expected Comparable, got \"Integer\" vs \"Text\""));
  const std::vector<SqlValue> decided = {V::integer(1), V::integer(1), V::integer(0), V::text("1")};
  // The rows are now (1, 1) and (0, '1'). Since 1 is greater than 0, the first pair already
  // answers all three operators, and the pair of mixed kinds is left alone.
  EXPECT_EQ(render(predicate::compare_rows(decided, 2, Op::Lt)), "Boolean(false)");
  EXPECT_EQ(render(predicate::compare_rows(decided, 2, Op::Eq)), "Boolean(false)");
  EXPECT_EQ(render(predicate::compare_rows(decided, 2, Op::Neq)), "Boolean(true)");

  // The result has to hold a value before it is dereferenced below. The second argument is merely
  // the name to quote in an error.
  ASSERT_TRUE(predicate::parse_flag("1", "n").has_value());
  EXPECT_TRUE(*predicate::parse_flag("1", "n"));
  EXPECT_FALSE(*predicate::parse_flag("0", "n"));
  // An empty flag is an error and does not default to 0.
  const auto bad = predicate::parse_flag("", "__quivel_row_in:1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "evaluation error: unsupported function: __quivel_row_in:1");
}

}  // namespace
}  // namespace quivel_sql::evaluator
