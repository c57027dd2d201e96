/*
 * Tables of calls pin down how scalar functions are typed: each row pairs a function name and its
 * arguments with the exact result type or planner error wanted. Small builders make arguments as a
 * kind plus a type, and lay_out then gives them distinct source spans so that a reported position
 * can be traced to one argument. The first test finds the function's signature row and runs the
 * full call check; the other two call argument checks and return-type rules directly, for inputs
 * that the signature rows would stop earlier. Both kinds of result go through shared comparison
 * helpers, which match errors on code, message and position.
 */
#include "sql/scalar/checks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/types/planner_error.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/scalar_arguments.h"
#include "sql/planner/typed_expr.h"
#include "sql/types/resolved_type.h"
#include "sql/scalar/signature.h"

namespace quivel_sql::scalar {
namespace {

const ResolvedType kInt = ResolvedType::Integer{};
const ResolvedType kBig = ResolvedType::BigInt{};
const ResolvedType kFloat = ResolvedType::Float{};
const ResolvedType kDouble = ResolvedType::Double{};
const ResolvedType kText = ResolvedType::Text{};
const ResolvedType kBlob = ResolvedType::Blob{};
const ResolvedType kBool = ResolvedType::Boolean{};
const ResolvedType kTs = ResolvedType::Timestamp{};
const ResolvedType kDate = ResolvedType::Date{};
const ResolvedType kTime = ResolvedType::Time{};
const ResolvedType kInterval = ResolvedType::Interval{};
// Precision 10 and scale 2 matter in two places: array errors print them, as in "DECIMAL(10,2)",
// while type mismatches name the type just "Decimal". Changing these numbers means changing the
// array message in the tables too.
const ResolvedType kDec = ResolvedType::Decimal{10, 2};
const ResolvedType kJson = ResolvedType::Json{};
// This is both the type of a NULL literal and the result wanted when a rule finds no non-NULL type
// to work from, for example coalesce(NULL, NULL).
const ResolvedType kNull = ResolvedType::Null{};

ResolvedType arr(ResolvedType element) { return ResolvedType::array(std::move(element)); }
ResolvedType map_of(ResolvedType key, ResolvedType value) {
  return ResolvedType::map(std::move(key), std::move(value));
}
// The metric is part of the type, so the default lets two vec(3) values agree fully, as the
// coalesce row over two vectors needs. A row that wants differing metrics passes the second
// parameter.
ResolvedType vec(std::uint32_t dimension, ast::VectorMetric metric = ast::VectorMetric::Cosine) {
  return ResolvedType::Vector{dimension, metric};
}
ResolvedType struct_of(std::vector<std::pair<std::string, ResolvedType>> fields) {
  return ResolvedType::Struct{std::move(fields)};
}
// Built from kInt and kText, so it has to stay below them: namespace-scope objects in one source
// file are initialized in the order they are defined. The field order is also the order in which
// the type is printed, "STRUCT<a INTEGER,b TEXT>".
const ResolvedType kAB = struct_of({{"a", kInt}, {"b", kText}});

// An argument before it is placed in a call.
struct Arg {
  // Kept beside the type because some checks look at the expression itself. A Text column and a
  // quoted string share the type Text, yet only the string offers a value that can be read as a
  // metric or a field name during planning.
  TypedExprKind kind;
  ResolvedType type;
};

// The table, column name and index are the same for each column, since the rows vary nothing but
// the type. Use this for an argument whose value is unknown at planning time: vector_distance
// takes col(kText) as its metric, while str("manhattan") is refused.
Arg col(ResolvedType type) { return {typed_expr::ColumnRef{"t", "c", 0}, std::move(type)}; }
Arg str(std::string text) { return {typed_expr::Literal{ast::literal::String{std::move(text)}}, kText}; }
Arg null_lit() { return {typed_expr::Literal{ast::literal::Null{}}, kNull}; }
// The type is Integer whatever the digits say, because it is set here and not worked out from the
// text. Rows that need another numeric type use col instead.
Arg num(std::string digits = "1") { return {typed_expr::Literal{ast::literal::Number{std::move(digits)}}, kInt}; }
// The element count and the dimension in the type come from the same number, so the literal and
// its declared type cannot disagree. The value 0.5 has no bearing on the wanted types.
Arg vec_lit(std::uint32_t dimension) {
  return {typed_expr::VectorLiteral{std::vector<double>(dimension, 0.5)}, vec(dimension)};
}
// A Text expression built from a quoted text, but not itself a literal.
Arg cast_of_str(std::string text) {
  TypedExpr inner{typed_expr::Literal{ast::literal::String{std::move(text)}}, kText, ast::Span{{1, 1}, {1, 4}}};
  return {typed_expr::Cast{TypedExprBox(std::move(inner)), kText}, kText};
}

// Argument k is written on line 2 + k from column 5 + 3k, so a position
// names exactly one argument and a swapped line and column shows.
SourcePosition at_arg(std::size_t k) { return {2 + k, 5 + 3 * k}; }
ast::Span span_of_arg(std::size_t k) { return ast::Span{{2 + k, 5 + 3 * k}, {2 + k, 9 + 3 * k}}; }

// The index in the list decides the span, so a row can move or reuse an argument without carrying
// a position along. Both tests keep the returned vector in a named local, so the expressions
// outlive the call that inspects them.
std::vector<TypedExpr> lay_out(const std::vector<Arg>& args) {
  std::vector<TypedExpr> out;
  out.reserve(args.size());
  // Kind and type are copied, not moved, because the case is const and its arguments are still
  // part of the table.
  for (std::size_t k = 0; k < args.size(); ++k) out.push_back(TypedExpr{args[k].kind, args[k].type, span_of_arg(k)});
  return out;
}

PlannerError mismatch(std::string expected, std::string found, std::size_t k) {
  const SourcePosition p = at_arg(k);
  return PlannerError::type_mismatch(expected, found, p.line, p.column);
}
// No argument index is taken, because these errors are made from a message alone. The comparison
// still covers position, so an error that carried a different one would fail.
PlannerError invalid(std::string message) { return PlannerError::invalid_expression(message); }
// The order of the two dimensions counts: the first vector sets what is expected and the second is
// found to differ. For vec(3) against vec(4) the error is dimensions(3, 4, 1), which blames the
// second argument.
PlannerError dimensions(std::uint32_t expected, std::uint32_t found, std::size_t k) {
  return PlannerError::VectorDimensionMismatch{expected, found, at_arg(k)};
}
// The metric is expected back exactly as it was written, including spaces: " cosine" must be
// reported with its leading blank, not trimmed.
PlannerError bad_metric(std::string metric, std::size_t k) {
  return PlannerError::InvalidMetric{std::move(metric), at_arg(k)};
}

// These texts are compared in full, so rewording one of the messages in the checker means changing
// it here as well. They are shared because several rows, and in some cases the direct tests too,
// want the same text.
const std::string kNoCommonType = "nested values require a common element type";
const std::string kUpdatePairs = "JSON update expects JSON followed by path/value pairs";
const std::string kObjectPairs = "JSON_OBJECT expects label/value pairs";
const std::string kStructPairs = "STRUCT_PACK expects name/value pairs";
const std::string kStructNames = "STRUCT_PACK field names must be string literals";

using Outcome = std::variant<ResolvedType, PlannerError>;

// Turning the optional position into text lets a missing position and a present one be compared
// with a single EXPECT_EQ, and a failure then prints something readable such as "3:8" against "no
// position".
std::string position_text(const PlannerError& e) {
  const auto p = e.position();
  if (!p) return "no position";
  return std::to_string(p->line) + ":" + std::to_string(p->column);
}

// These are EXPECT checks, not ASSERT, so one wrong error shows its code, message and position
// differences together. The rendered message alone would not do, since it need not tell which
// argument was blamed.
void expect_same_error(const PlannerError& got, const PlannerError& want) {
  EXPECT_EQ(got.code(), want.code()) << got.message();
  EXPECT_EQ(got.message(), want.message());
  EXPECT_EQ(position_text(got), position_text(want));
  // For this kind of error the stored text is compared as well as the rendered message(). If the
  // error received is of another kind the inner test is skipped, and the three comparisons above
  // remain in force.
  if (const auto* w = want.get_if<PlannerError::InvalidExpression>()) {
    if (const auto* g = got.get_if<PlannerError::InvalidExpression>()) {
      EXPECT_EQ(g->message, w->message);
    }
  }
}

// There are four combinations of wanted and received. The two that disagree are recorded as
// failures and return at once, because reading the value of a failed result, or the error of a
// good one, is not allowed for std::expected.
void expect_outcome(const TypeResult& got, const Outcome& want) {
  if (const auto* type = std::get_if<ResolvedType>(&want)) {
    if (!got) {
      ADD_FAILURE() << "expected " << type->to_string() << ", got " << got.error().message();
      return;
    }
    // Equality covers the whole type, so parameters such as element types and struct field names
    // must match too. A row wanting arr(kInt) fails on an array of BigInt.
    EXPECT_EQ(*got, *type) << got->debug_text() << " is not " << type->debug_text();
    return;
  }
  // std::get cannot throw here: Outcome has two alternatives, and the branch for a type has
  // already returned.
  const PlannerError& error = std::get<PlannerError>(want);
  if (got) {
    ADD_FAILURE() << "expected " << error.message() << ", got " << got->to_string();
    return;
  }
  expect_same_error(got.error(), error);
}

struct CallCase {
  std::string name;  // as the call spells it
  std::vector<Arg> args;
  // A row may write a plain type or a planner error in this place, since either converts to the
  // variant. Which one it holds decides whether the call is meant to succeed.
  Outcome want;
};

// The text labels failures inside the loop, so it has to tell similar rows apart. Types alone
// would not: the rows for "manhattan" and "L2" both pass two vectors and a Text, hence the quoted
// value after a string literal.
std::string describe(const std::string& name, const std::vector<Arg>& args) {
  std::string out = name + "(";
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (k) out += ", ";
    out += args[k].type.debug_text();
    // The outermost expression is what gets tested, so a cast around a string prints as its type
    // without the text, much as the checks treat it.
    if (const auto* lit = std::get_if<typed_expr::Literal>(&args[k].kind)) {
      if (const auto* s = std::get_if<ast::literal::String>(&lit->value)) out += " '" + s->value + "'";
    }
  }
  return out + ")";
}

// Argument counts, before any check.
std::vector<CallCase> cases_argument_counts() {
  // Names are looked up without regard to case, but the message repeats the caller's spelling,
  // which is why 'now' and 'NOW' want different texts. The wording depends on the bounds: "0..=1"
  // for a range, "1 or more" when there is no upper limit, and a single number when both are
  // equal. With two arguments jsonb_set fails here on its count, before its own pair test is
  // reached.
  return {
      {"now", {}, kTs},
      {"now", {num("3")}, kTs},
      {"now", {num(), num()}, invalid("function 'now' expects 0..=1 argument(s), got 2")},
      {"NOW", {num(), num()}, invalid("function 'NOW' expects 0..=1 argument(s), got 2")},
      {"concat", {}, kText},
      {"coalesce", {}, invalid("function 'coalesce' expects 1 or more argument(s), got 0")},
      {"json_extract", {col(kText)}, invalid("function 'json_extract' expects 2 or more argument(s), got 1")},
      {"json_extract", {col(kText), str("$.a"), str("$.b")}, kText},
      {"jsonb_extract", {col(kJson), str("a"), str("b")},
       invalid("function 'jsonb_extract' expects 2 argument(s), got 3")},
      {"ABS", {num(), num()}, invalid("function 'ABS' expects 1 argument(s), got 2")},
      // the count fails before the argument types are looked at
      {"abs", {col(kText), col(kText)}, invalid("function 'abs' expects 1 argument(s), got 2")},
      {"jsonb_set", {col(kJson), str("a")}, invalid("function 'jsonb_set' expects 3 or more argument(s), got 2")},
      {"Abs", {col(kInt)}, kInt},
      {"random", {}, kDouble},
      {"pi", {}, kDouble},
      {"current_date", {}, kDate},
      {"current_time", {}, kTime},
      {"make_interval", {}, kInterval},
      {"gen_random_uuid", {}, kText},
      {"memory_stats", {}, kText},
      {"clear_cache", {}, kBig},
  };
}

// NULL passes every type class (its exceptions are with the vectors and
// the struct subscripts).
std::vector<CallCase> cases_null_arguments() {
  // What comes back depends on how the function finds its result. A fixed result type stays as it
  // is, so upper(NULL) is Text, while a function that returns its argument's type has nothing but
  // Null to return, so abs(NULL) is Null.
  return {
      {"upper", {null_lit()}, kText},
      {"sha256", {null_lit()}, kBlob},
      {"abs", {null_lit()}, kNull},
      {"chr", {null_lit()}, kText},
      {"hamming_distance", {null_lit(), null_lit()}, kInt},
      {"date", {null_lit()}, kDate},
      {"julianday", {null_lit()}, kDouble},
      {"jsonb_extract_path", {null_lit(), null_lit()}, kJson},
      {"vector_dims", {null_lit()}, kInt},
      {"age", {null_lit(), null_lit()}, kInterval},
  };
}

// Numeric.
std::vector<CallCase> cases_numeric() {
  // Decimal is outside the Numeric class, so it is refused even by abs. Widening is not simply the
  // larger of two types: Integer with Float gives Float, but BigInt with Float gives Double, in
  // either order. For Integer, BigInt, Float the result is therefore Double. Two names in messages
  // need care: hamming_distance accepts BigInt and not Integer, whereas chr reports "Integer" as
  // expected but also takes BigInt.
  return {
      {"abs", {col(kDec)}, mismatch("Numeric", "Decimal", 0)},
      {"abs", {col(kText)}, mismatch("Numeric", "Text", 0)},
      {"abs", {col(kDouble)}, kDouble},
      {"abs", {col(kFloat)}, kFloat},
      {"trunc", {col(kBig)}, kBig},
      {"round", {col(kFloat), num()}, kFloat},
      {"round", {col(kInt), col(kText)}, mismatch("Numeric", "Text", 1)},
      {"floor", {col(kDec)}, mismatch("Numeric", "Decimal", 0)},
      {"sign", {col(kDouble)}, kInt},
      {"isnan", {col(kDouble)}, kBool},
      {"make_date", {num(), num(), str("1")}, mismatch("Numeric", "Text", 2)},
      {"mod", {col(kInt), col(kBig)}, kBig},
      {"mod", {col(kInt), col(kInt)}, kInt},
      {"greatest", {col(kInt), col(kBig)}, kBig},
      {"greatest", {col(kInt), col(kFloat)}, kFloat},
      {"greatest", {col(kBig), col(kFloat)}, kDouble},
      {"greatest", {col(kFloat), col(kBig)}, kDouble},
      {"greatest", {col(kInt), col(kBig), col(kFloat)}, kDouble},
      {"greatest", {col(kFloat), col(kFloat)}, kFloat},
      {"least", {col(kFloat), col(kDouble)}, kDouble},
      {"least", {col(kInt)}, kInt},
      {"greatest", {null_lit(), null_lit()}, kNull},
      {"greatest", {null_lit(), col(kInt), null_lit()}, kInt},
      {"greatest", {col(kInt), col(kText)}, mismatch("Numeric", "Text", 1)},
      {"least", {col(kInt), col(kDec)}, mismatch("Numeric", "Decimal", 1)},
      {"hamming_distance", {col(kInt), col(kInt)}, mismatch("BigInt", "Integer", 0)},
      {"hamming_distance", {col(kBig), col(kInt)}, mismatch("BigInt", "Integer", 1)},
      {"hamming_distance", {col(kBig), col(kBig)}, kInt},
      {"chr", {col(kDouble)}, mismatch("Integer", "Double", 0)},
      {"chr", {col(kBig)}, kText},
  };
}

// Dates and times.
std::vector<CallCase> cases_dates_and_times() {
  // For age, membership is tested before agreement: Date with Time fails as "Date or Timestamp",
  // but Date with Timestamp fails because the first argument has set the expected type to Date. A
  // NULL on either side fits both. For to_timestamp the argument count changes the rule: one
  // argument may be Numeric or Text, but with a format the first must be Text, so an Integer
  // passes alone and fails beside "%s". date_add and date_sub return the type of their first
  // argument.
  return {
      {"julianday", {col(kDate)}, mismatch("Timestamp", "Date", 0)},
      {"unixepoch", {col(kTs)}, kBig},
      {"extract", {str("year"), col(kDate)}, mismatch("Timestamp", "Date", 1)},
      {"extract", {str("year"), col(kTs)}, kDouble},
      {"date_part", {col(kInt), col(kTs)}, mismatch("Text", "Integer", 0)},
      {"date_trunc", {str("day"), col(kTs)}, kTs},
      {"strftime", {str("%Y"), col(kDate)}, mismatch("Timestamp", "Date", 1)},
      {"date", {col(kText)}, kDate},
      {"date", {col(kDate)}, kDate},
      {"date", {col(kTime)}, kDate},
      {"date", {col(kTs)}, kDate},
      {"time", {col(kText)}, kTime},
      {"time", {col(kDate)}, kTime},
      {"time", {col(kTime)}, kTime},
      {"time", {col(kTs)}, kTime},
      {"date", {col(kInt)}, mismatch("Temporal or Text", "Integer", 0)},
      {"time", {col(kInterval)}, mismatch("Temporal or Text", "Interval", 0)},
      {"datetime", {col(kText)}, kTs},
      {"datetime", {col(kTs), str("+1 day"), null_lit()}, kTs},
      {"datetime", {col(kInt)}, mismatch("Temporal or Text", "Integer", 0)},
      {"datetime", {col(kDate), col(kInt)}, mismatch("Text", "Integer", 1)},
      {"datetime", {col(kText), str("a"), col(kDate)}, mismatch("Text", "Date", 2)},
      {"age", {col(kDate), col(kTs)}, mismatch("Date", "Timestamp", 1)},
      {"age", {col(kTs), col(kDate)}, mismatch("Timestamp", "Date", 1)},
      {"age", {col(kDate), null_lit()}, kInterval},
      {"age", {null_lit(), col(kTs)}, kInterval},
      {"age", {col(kDate), col(kDate)}, kInterval},
      {"age", {col(kTs), col(kTs)}, kInterval},
      {"age", {col(kTs)}, kInterval},
      {"age", {col(kText)}, mismatch("Date or Timestamp", "Text", 0)},
      {"age", {col(kDate), col(kTime)}, mismatch("Date or Timestamp", "Time", 1)},
      {"to_timestamp", {col(kTs)}, mismatch("Numeric or Text", "Timestamp", 0)},
      {"to_timestamp", {col(kDate)}, mismatch("Numeric or Text", "Date", 0)},
      {"to_timestamp", {col(kDec)}, mismatch("Numeric or Text", "Decimal", 0)},
      {"to_timestamp", {col(kDouble)}, kTs},
      {"to_timestamp", {col(kInt)}, kTs},
      {"to_timestamp", {col(kText)}, kTs},
      {"to_timestamp", {null_lit()}, kTs},
      {"to_timestamp", {col(kText), col(kText)}, kTs},
      {"to_timestamp", {col(kInt), str("%s")}, mismatch("Text", "Integer", 0)},
      {"to_timestamp", {col(kText), col(kInt)}, mismatch("Text", "Integer", 1)},
      {"to_timestamp", {col(kTs), str("%s")}, mismatch("Text", "Timestamp", 0)},
      {"to_char", {col(kTs), str("YYYY")}, kText},
      {"to_char", {col(kDate), str("YYYY")}, mismatch("Timestamp", "Date", 0)},
      {"to_char", {col(kTs), col(kInt)}, mismatch("Text", "Integer", 1)},
      {"to_date", {col(kText), str("YYYY")}, kDate},
      {"to_date", {col(kDate), str("YYYY")}, mismatch("Text", "Date", 0)},
      {"date_add", {col(kDate), col(kInterval)}, kDate},
      {"date_add", {col(kTs), null_lit()}, kTs},
      {"date_sub", {col(kTime), col(kInterval)}, kTime},
      {"date_add", {null_lit(), col(kInterval)}, kNull},
      {"date_add", {col(kText), col(kInterval)}, mismatch("Date, Time, or Timestamp", "Text", 0)},
      {"date_sub", {col(kDate), col(kInt)}, mismatch("Interval", "Integer", 1)},
  };
}

// Text and blobs.
std::vector<CallCase> cases_text_and_blobs() {
  // Optional trailing arguments are checked by their place. In lpad the length at index 1 is
  // Numeric and the fill at index 2 is Text, while in substr both trailing arguments are Numeric,
  // so str("2") at index 2 passes one and fails the other. encode and decode mirror each other,
  // Blob to Text and Text to Blob. length takes either of the two, but repeat refuses a Blob.
  return {
      {"upper", {col(kInt)}, mismatch("Text", "Integer", 0)},
      {"concat", {col(kText), col(kInt), col(kText)}, mismatch("Text", "Integer", 1)},
      {"concat", {col(kText), null_lit(), str("x")}, kText},
      {"json_valid", {col(kInt)}, mismatch("Text", "Integer", 0)},
      {"ts_rank", {col(kText), col(kInt)}, mismatch("Text", "Integer", 1)},
      {"ts_rank", {col(kText), str("q")}, kDouble},
      {"regexp_like", {col(kText), str("a+")}, kBool},
      {"simhash", {col(kText)}, kBig},
      {"length", {col(kBlob)}, kInt},
      {"length", {col(kInt)}, mismatch("Text or Blob", "Integer", 0)},
      {"md5", {col(kJson)}, mismatch("Text or Blob", "Json", 0)},
      {"substr", {col(kText), num()}, kText},
      {"substr", {col(kInt), num()}, mismatch("Text", "Integer", 0)},
      {"substr", {col(kText), num(), str("2")}, mismatch("Numeric", "Text", 2)},
      {"left", {col(kText), col(kDouble)}, kText},
      {"left", {col(kText), col(kText)}, mismatch("Numeric", "Text", 1)},
      {"repeat", {col(kBlob), num()}, mismatch("Text", "Blob", 0)},
      {"lpad", {col(kText), num()}, kText},
      {"lpad", {col(kText), num(), str("*")}, kText},
      {"lpad", {col(kText), num(), col(kInt)}, mismatch("Text", "Integer", 2)},
      {"rpad", {col(kText), col(kText)}, mismatch("Numeric", "Text", 1)},
      {"lpad", {col(kInt), num()}, mismatch("Text", "Integer", 0)},
      {"split_part", {col(kText), str(","), num()}, kText},
      {"split_part", {col(kText), col(kInt), num()}, mismatch("Text", "Integer", 1)},
      {"split_part", {col(kText), str(","), str("1")}, mismatch("Numeric", "Text", 2)},
      {"encode", {col(kBlob), str("hex")}, kText},
      {"encode", {col(kText), str("hex")}, mismatch("Blob", "Text", 0)},
      {"encode", {col(kBlob), col(kBlob)}, mismatch("Text", "Blob", 1)},
      {"encode", {null_lit(), null_lit()}, kText},
      {"decode", {col(kText), str("hex")}, kBlob},
      {"nextval", {col(kInt)}, mismatch("Text", "Integer", 0)},
      {"nextval", {str("s")}, kBig},
      {"typeof", {col(kBlob)}, kText},
      {"quote", {null_lit()}, kText},
  };
}

// JSON.
std::vector<CallCase> cases_json() {
  // The pairing of arguments is tested before their types: jsonb_set on an Integer with four
  // arguments wants the pairs message, and the type mismatch shows once the count is odd. Paths
  // then sit at indexes 1, 3 and so on, so a bad second path is blamed at 3. Object labels sit at
  // 0, 2 and so on, so a bad second label is blamed at 2. Values are unrestricted, even Blob.
  // json_set refuses a Json document that jsonb_set accepts, and returns Text where the other
  // returns Json.
  return {
      {"jsonb_extract_path", {col(kJson), str("a")}, kJson},
      {"jsonb_extract_path", {col(kText), str("a")}, kJson},
      {"jsonb_extract_path", {col(kInt), str("a")}, mismatch("JSON or Text", "Integer", 0)},
      {"jsonb_extract_path", {col(kJson), col(kInt)}, mismatch("Text", "Integer", 1)},
      {"jsonb_extract_path_text", {col(kJson), str("a")}, kText},
      {"jsonb_extract", {col(kJson), num()}, kJson},
      {"jsonb_extract", {col(kJson), col(kBig)}, kJson},
      {"jsonb_extract", {col(kText), str("a")}, kJson},
      {"jsonb_extract", {col(kJson), null_lit()}, kJson},
      {"jsonb_extract", {col(kJson), col(kDouble)}, mismatch("Text or Integer", "Double", 1)},
      {"jsonb_extract", {col(kBlob), num()}, mismatch("JSON or Text", "Blob", 0)},
      {"jsonb_extract_text", {col(kJson), str("a")}, kText},
      {"jsonb_set", {col(kJson), str("a"), num(), str("b")}, invalid(kUpdatePairs)},
      {"jsonb_set", {col(kInt), str("a"), num(), str("b")}, invalid(kUpdatePairs)},
      {"jsonb_set", {col(kJson), str("a"), num()}, kJson},
      {"jsonb_insert", {col(kText), str("a"), col(kBlob)}, kJson},
      {"jsonb_set", {col(kInt), str("a"), num()}, mismatch("JSON or Text", "Integer", 0)},
      {"jsonb_set", {col(kJson), num(), num()}, mismatch("Text", "Integer", 1)},
      {"jsonb_set", {col(kJson), str("a"), num(), str("b"), num()}, kJson},
      {"jsonb_set", {col(kJson), str("a"), num(), num(), num()}, mismatch("Text", "Integer", 3)},
      {"json_set", {col(kText), str("a"), num()}, kText},
      {"json_set", {col(kJson), str("a"), num()}, mismatch("Text", "Json", 0)},
      {"json_insert", {col(kText), num(), str("v")}, mismatch("Text", "Integer", 1)},
      {"json_replace", {null_lit(), null_lit(), num()}, kText},
      {"json_set", {col(kText), str("a"), num(), str("b")}, invalid(kUpdatePairs)},
      {"json_set", {col(kText), str("a"), num(), str("b"), col(kBool)}, kText},
      {"json_object", {}, kText},
      {"json_object", {str("a")}, invalid(kObjectPairs)},
      {"json_object", {col(kInt)}, invalid(kObjectPairs)},
      {"json_object", {str("a"), num(), str("b")}, invalid(kObjectPairs)},
      {"json_object", {str("a"), num()}, kText},
      {"json_object", {col(kInt), str("v")}, mismatch("Text", "Integer", 0)},
      {"jsonb_build_object", {str("a"), num(), num(), str("v")}, mismatch("Text", "Integer", 2)},
      {"jsonb_build_object", {null_lit(), col(kBlob)}, kJson},
      {"jsonb_build_object", {}, kJson},
      {"jsonb_build_array", {col(kInt), col(kText), col(kBlob)}, kJson},
      {"json_array", {}, kText},
  };
}

// Vectors.
std::vector<CallCase> cases_vectors() {
  // A literal metric is matched without regard to case but is not trimmed, so "COSINE" passes and
  // "cosine " fails. Text that is not itself a literal is accepted whatever it may hold, because
  // its value is not known yet; the cast of "manhattan" shows this. NULL is refused for both
  // vectors and for the metric in vector_distance, although vector_dims takes it.
  return {
      {"vector_distance", {col(vec(3)), col(vec(4)), str("cosine")}, dimensions(3, 4, 1)},
      {"vector_similarity", {col(vec(4)), col(vec(3)), str("l2")}, dimensions(4, 3, 1)},
      {"vector_distance", {col(vec(3)), col(vec(3)), str("COSINE")}, kDouble},
      {"vector_distance", {col(vec(3)), col(vec(3)), str("manhattan")}, bad_metric("manhattan", 2)},
      {"vector_distance", {col(vec(3)), col(vec(3)), str(" cosine")}, bad_metric(" cosine", 2)},
      {"vector_distance", {col(vec(3)), col(vec(3)), str("cosine ")}, bad_metric("cosine ", 2)},
      {"vector_distance", {col(vec(3)), col(vec(3)), str("")}, bad_metric("", 2)},
      {"vector_distance", {col(vec(3)), col(vec(3)), str("L2")}, kDouble},
      {"vector_distance", {col(vec(3)), col(vec(3)), str("InNeR")}, kDouble},
      {"vector_similarity", {col(vec(3)), vec_lit(3), str("l2")}, kDouble},
      {"vector_distance", {col(vec(3)), col(vec(3)), col(kText)}, kDouble},
      {"vector_distance", {col(vec(3)), col(vec(3)), cast_of_str("manhattan")}, kDouble},
      {"vector_distance", {col(vec(3)), col(vec(3)), null_lit()}, mismatch("Text (metric)", "Null", 2)},
      {"vector_distance", {col(vec(3)), col(vec(3)), num()}, mismatch("Text (metric)", "Integer", 2)},
      {"vector_distance", {null_lit(), col(vec(3)), str("cosine")}, mismatch("Vector", "Null", 0)},
      {"vector_distance", {col(vec(3)), null_lit(), str("cosine")}, mismatch("Vector", "Null", 1)},
      {"vector_distance", {col(kText), col(vec(3)), str("cosine")}, mismatch("Vector", "Text", 0)},
      {"vector_distance", {col(vec(3)), col(arr(kFloat)), str("l2")}, mismatch("Vector", "Array", 1)},
      // the tests run in order: vectors, dimensions, then the metric
      {"vector_distance", {null_lit(), null_lit(), null_lit()}, mismatch("Vector", "Null", 0)},
      {"vector_distance", {col(vec(3)), null_lit(), null_lit()}, mismatch("Vector", "Null", 1)},
      {"vector_distance", {col(vec(3)), col(vec(4)), null_lit()}, dimensions(3, 4, 1)},
      {"vector_distance", {col(vec(3)), col(vec(4)), str("manhattan")}, dimensions(3, 4, 1)},
      // only the dimensions are compared, not the metrics of the two types
      {"vector_distance", {col(vec(3)), col(vec(3, ast::VectorMetric::L2)), str("inner")}, kDouble},
      {"vector_dims", {col(kText)}, mismatch("Vector", "Text", 0)},
      {"vector_dims", {col(vec(3))}, kInt},
      {"vector_norm", {vec_lit(2)}, kDouble},
  };
}

// Arrays and maps.
std::vector<CallCase> cases_arrays_and_maps() {
  // A NULL in an array's place counts as an array of Null, so appending Text to it gives an array
  // of Text. Functions that add elements widen the array: Integer elements plus a Float give
  // Float. Removing or replacing requires a common type but keeps the array's own element type, so
  // array_remove on Integer elements with a Double still returns an Integer array. Errors about
  // arrays are plain messages with no argument index, unlike the Text mismatches for separators.
  return {
      {"array_value", {}, arr(kNull)},
      {"array_value", {col(kInt), null_lit(), col(kBig)}, arr(kBig)},
      {"array_value", {null_lit()}, arr(kNull)},
      {"array_value", {str("a"), str("b")}, arr(kText)},
      {"list_value", {col(kInt), col(kFloat)}, arr(kFloat)},
      {"array_value", {col(kInt), col(kText)}, invalid(kNoCommonType)},
      {"array_append", {col(arr(kInt)), col(kFloat)}, arr(kFloat)},
      {"array_append", {col(arr(kInt)), col(kText)}, invalid(kNoCommonType)},
      {"array_append", {col(kInt), col(kInt)}, invalid("expected ARRAY, found INTEGER")},
      {"array_append", {col(kDec), col(kInt)}, invalid("expected ARRAY, found DECIMAL(10,2)")},
      {"array_append", {null_lit(), col(kText)}, arr(kText)},
      {"array_append", {col(arr(kInt)), null_lit()}, arr(kInt)},
      {"array_prepend", {col(kFloat), col(arr(kInt))}, arr(kFloat)},
      {"array_prepend", {col(arr(kInt)), col(kInt)}, invalid("expected ARRAY, found INTEGER")},
      {"array_prepend", {col(kText), col(arr(kInt))}, invalid(kNoCommonType)},
      {"array_cat", {col(arr(kInt)), col(arr(kBig))}, arr(kBig)},
      {"array_cat", {col(arr(kInt)), col(kText)}, invalid("expected ARRAY, found TEXT")},
      {"array_cat", {col(kText), col(kInt)}, invalid("expected ARRAY, found TEXT")},
      {"array_cat", {col(arr(kText)), col(arr(kInt))}, invalid(kNoCommonType)},
      {"array_cat", {null_lit(), col(arr(kText))}, arr(kText)},
      {"array_remove", {col(arr(kInt)), col(kDouble)}, arr(kInt)},
      {"array_remove", {col(arr(kInt)), col(kText)}, invalid(kNoCommonType)},
      {"array_remove", {null_lit(), num()}, arr(kNull)},
      {"array_replace", {col(arr(kInt)), col(kBig), col(kDouble)}, arr(kInt)},
      {"array_replace", {col(arr(kInt)), num(), col(kText)}, invalid(kNoCommonType)},
      {"array_replace", {col(map_of(kText, kInt)), num(), num()}, invalid("expected ARRAY, found MAP<TEXT,INTEGER>")},
      {"array_length", {col(arr(kText))}, kInt},
      {"array_length", {null_lit()}, kInt},
      {"array_length", {col(kInt)}, invalid("expected ARRAY, found INTEGER")},
      {"array_length", {col(map_of(kText, kInt))}, invalid("expected ARRAY, found MAP<TEXT,INTEGER>")},
      {"array_position", {col(arr(kText)), num()}, invalid(kNoCommonType)},
      {"array_position", {col(arr(kInt)), col(kBig)}, kInt},
      {"array_positions", {col(arr(kText)), str("a")}, arr(kInt)},
      {"array_positions", {col(kText), str("a")}, invalid("expected ARRAY, found TEXT")},
      {"string_to_array", {col(kText), str(",")}, arr(kText)},
      {"string_to_array", {col(kText), col(kInt)}, mismatch("Text", "Integer", 1)},
      {"array_to_string", {col(arr(kInt)), str(",")}, kText},
      {"array_to_string", {col(arr(kInt)), str(","), num()}, mismatch("Text", "Integer", 2)},
      {"array_to_string", {col(arr(kInt)), num()}, mismatch("Text", "Integer", 1)},
      {"array_to_string", {col(kText), str(",")}, invalid("expected ARRAY, found TEXT")},
      {"array_slice", {col(arr(kInt)), num(), col(kBig)}, arr(kInt)},
      {"array_slice", {col(arr(kText)), null_lit(), null_lit()}, arr(kText)},
      {"array_slice", {null_lit(), num(), num()}, arr(kNull)},
      {"array_slice", {col(arr(kInt)), num(), col(kText)}, invalid("ARRAY slice bounds must be INTEGER")},
      {"array_slice", {col(arr(kInt)), col(kDouble), num()}, invalid("ARRAY slice bounds must be INTEGER")},
      {"array_slice", {col(kInt), num(), num()}, invalid("expected ARRAY, found INTEGER")},
      {"map", {col(arr(kText)), col(arr(kInt))}, map_of(kText, kInt)},
      {"map", {col(arr(kText)), col(arr(kText))}, map_of(kText, kText)},
      {"map", {null_lit(), col(arr(kInt))}, map_of(kNull, kInt)},
      {"map", {col(kText), col(arr(kInt))}, invalid("expected ARRAY, found TEXT")},
      {"map", {col(arr(kText)), col(kInt)}, invalid("expected ARRAY, found INTEGER")},
  };
}

// Structs and subscripts.
std::vector<CallCase> cases_structs_and_subscripts() {
  // Field names become part of the result type, so struct_pack needs them as direct literals; a
  // column or a cast is refused. The pair count is tested first. Duplicate names are kept, and a
  // lookup takes the first match: with a as Integer and then as Text, 'a' gives Integer. Names are
  // case-sensitive. A Text subscript of unknown value gives Null, since the field cannot be chosen
  // yet. A NULL subscript works on arrays and maps but not on structs. An Integer key fits a
  // BigInt map, not a Text one.
  return {
      {"struct_pack", {str("a"), col(kInt), str("b"), col(kText)}, kAB},
      {"struct_pack", {}, struct_of({})},
      {"struct_pack", {str("a"), col(kInt), str("b")}, invalid(kStructPairs)},
      {"struct_pack", {str("a")}, invalid(kStructPairs)},
      {"struct_pack", {col(kText), col(kInt)}, invalid(kStructNames)},
      {"struct_pack", {str("a"), col(kInt), col(kText), col(kInt)}, invalid(kStructNames)},
      {"struct_pack", {null_lit(), col(kInt)}, invalid(kStructNames)},
      {"struct_pack", {num(), col(kInt)}, invalid(kStructNames)},
      {"struct_pack", {cast_of_str("a"), col(kInt)}, invalid(kStructNames)},
      {"struct_pack", {str("a"), col(kInt), str("a"), col(kText)}, struct_of({{"a", kInt}, {"a", kText}})},
      {"struct_pack", {str("A b"), null_lit(), str("x"), col(arr(kInt))},
       struct_of({{"A b", kNull}, {"x", arr(kInt)}})},
      {"array_subscript", {col(kAB), str("b")}, kText},
      {"array_subscript", {col(kAB), str("a")}, kInt},
      {"array_subscript", {col(kAB), str("c")}, invalid("unknown struct field 'c'")},
      {"array_subscript", {col(kAB), str("A")}, invalid("unknown struct field 'A'")},
      {"array_subscript", {col(kAB), col(kText)}, kNull},
      {"array_subscript", {col(kAB), cast_of_str("b")}, kNull},
      {"array_subscript", {col(kAB), null_lit()}, invalid("cannot subscript STRUCT<a INTEGER,b TEXT>")},
      {"array_subscript", {col(kAB), num()}, invalid("cannot subscript STRUCT<a INTEGER,b TEXT>")},
      {"array_subscript", {col(struct_of({{"a", kInt}, {"a", kText}})), str("a")}, kInt},
      {"array_subscript", {col(arr(kText)), num()}, kText},
      {"array_subscript", {col(arr(kText)), col(kBig)}, kText},
      {"array_subscript", {col(arr(kText)), null_lit()}, kText},
      {"array_subscript", {col(arr(kText)), col(kText)}, invalid("ARRAY subscript must be INTEGER")},
      {"array_subscript", {col(arr(kText)), col(kDouble)}, invalid("ARRAY subscript must be INTEGER")},
      {"array_subscript", {col(map_of(kText, kInt)), str("k")}, kInt},
      {"array_subscript", {col(map_of(kText, kInt)), null_lit()}, kInt},
      {"array_subscript", {col(map_of(kBig, kText)), num()}, kText},
      {"array_subscript", {col(map_of(kText, kInt)), num()}, invalid("cannot subscript MAP<TEXT,INTEGER>")},
      {"array_subscript", {null_lit(), num()}, kNull},
      {"array_subscript", {null_lit(), str("a")}, kNull},
      {"array_subscript", {col(kInt), num()}, invalid("cannot subscript INTEGER")},
      {"array_subscript", {col(kJson), str("a")}, invalid("cannot subscript JSON")},
  };
}

// Calls that return one of their arguments.
std::vector<CallCase> cases_returning_an_argument() {
  // Numeric types widen, but other types must be identical to the first non-NULL one. For NULL,
  // Text, Integer the expected type is thus Text and index 2 is blamed. Identity includes
  // parameters, so Decimal(10,2) and Decimal(12,2) fail although the message prints "Decimal"
  // twice, and arrays of Integer and BigInt fail here while array_cat would widen them. nullif
  // checks that its arguments agree but returns the first type, Integer for Integer and Double,
  // and turns to the second just when the first is NULL.
  return {
      {"coalesce", {col(kInt), col(kDouble)}, kDouble},
      {"coalesce", {col(kInt), col(kText)}, mismatch("Integer", "Text", 1)},
      {"coalesce", {null_lit(), col(kText), str("x")}, kText},
      {"coalesce", {null_lit(), col(kText), col(kInt)}, mismatch("Text", "Integer", 2)},
      {"coalesce", {null_lit(), null_lit()}, kNull},
      {"coalesce", {null_lit()}, kNull},
      {"coalesce", {col(kInt)}, kInt},
      {"coalesce", {null_lit(), col(kInt), col(kBig)}, kBig},
      {"coalesce", {col(kInt), col(kFloat)}, kFloat},
      {"coalesce", {col(kBig), col(kFloat)}, kDouble},
      {"coalesce", {col(kFloat), null_lit(), col(kDouble)}, kDouble},
      {"coalesce", {col(kDec), col(kInt)}, mismatch("Decimal", "Integer", 1)},
      {"coalesce", {col(kInt), col(kDec)}, mismatch("Integer", "Decimal", 1)},
      {"coalesce", {col(kDec), col(kDec)}, kDec},
      {"coalesce", {col(kDec), col(ResolvedType::Decimal{12, 2})}, mismatch("Decimal", "Decimal", 1)},
      {"coalesce", {col(arr(kInt)), col(arr(kInt))}, arr(kInt)},
      {"coalesce", {col(arr(kInt)), col(arr(kBig))}, mismatch("Array", "Array", 1)},
      {"coalesce", {col(kDate), col(kTs)}, mismatch("Date", "Timestamp", 1)},
      {"coalesce", {col(vec(3)), col(vec(3))}, vec(3)},
      {"ifnull", {col(kInt), col(kBig)}, kBig},
      {"ifnull", {null_lit(), col(kDouble)}, kDouble},
      {"ifnull", {col(kText), col(kInt)}, mismatch("Text", "Integer", 1)},
      {"nullif", {col(kInt), col(kDouble)}, kInt},
      {"nullif", {null_lit(), col(kDouble)}, kDouble},
      {"nullif", {null_lit(), null_lit()}, kNull},
      {"nullif", {col(kText), col(kBlob)}, mismatch("Text", "Blob", 1)},
      {"iif", {col(kBool), col(kInt), col(kInt)}, kInt},
      {"iif", {col(kInt), col(kInt), col(kInt)}, mismatch("Boolean", "Integer", 0)},
      {"iif", {col(kText), col(kInt), col(kText)}, mismatch("Boolean", "Text", 0)},
      {"iif", {col(kBool), col(kInt), col(kDouble)}, kDouble},
      {"iif", {col(kBool), col(kInt), col(kText)}, mismatch("Integer", "Text", 2)},
      {"iif", {col(kBool), col(kText), col(kInt)}, mismatch("Text", "Integer", 2)},
      {"iif", {null_lit(), col(kText), null_lit()}, kText},
      // the condition's type takes no part in the result
      {"iif", {col(kBool), null_lit(), null_lit()}, kNull},
      {"iif", {col(kBool), null_lit(), col(kBig)}, kBig},
      {"iif", {col(kBool), col(kText), str("x")}, kText},
  };
}

// The one table of calls, kept in sections so each builder stays small.
std::vector<CallCase> call_cases() {
  std::vector<CallCase> all;
  // The braces hold plain function names, which become pointers of one type because the builders
  // share a signature. A new section has to be added to this list, or its rows are compiled but
  // not run.
  for (auto section : {cases_argument_counts, cases_null_arguments, cases_numeric, cases_dates_and_times,
                       cases_text_and_blobs, cases_json, cases_vectors, cases_arrays_and_maps,
                       cases_structs_and_subscripts, cases_returning_an_argument}) {
    // The temporary vector lives until the loop ends, so its rows can be moved out safely instead
    // of copying their strings and argument lists.
    for (CallCase& c : section()) all.push_back(std::move(c));
  }
  return all;
}

TEST(ScalarCheckCalls, TypeEveryCaseThroughItsRow) {
  for (const CallCase& c : call_cases()) {
    // The trace is attached to failures raised until this iteration ends, including those inside
    // the helpers. Without it a failure would give a helper's location and not the row at fault.
    SCOPED_TRACE(describe(c.name, c.args));
    const ScalarSignature* row = signature(c.name);
    // A missing row is recorded and skipped, because the pointer is used below. Using continue and
    // not a fatal assertion lets the remaining cases still run.
    if (row == nullptr) {
      ADD_FAILURE() << "no row for " << c.name;
      continue;
    }
    const std::vector<TypedExpr> args = lay_out(c.args);
    // The name is passed again although the row is already found, because count errors quote it as
    // the caller wrote it. This single call covers the count, the argument check and the return
    // type, so a row also fixes which of them reports first.
    expect_outcome(row->type_call(c.name, planner::scalar_arguments(args)), c.want);
  }
}

// Routines whose failures no row can reach: a count or type that the
// row's arity or check rules out, or an argument past the first.
struct CheckCase {
  std::string what;
  // A plain function pointer with the row's name and arity left out, so a case can hand the
  // routine an argument list that a real call would have had refused on its count.
  ArgumentCheck check;
  std::vector<Arg> args;
  // An empty value means the check must accept the arguments. A check yields no type, so there is
  // nothing more to compare on success.
  std::optional<PlannerError> error;
};

TEST(ScalarCheckRoutines, OutsideTheirRows) {
  // An empty list is treated differently by different routines. check_any and check_json_update
  // refuse it with a message of their own, while check_text, check_json_input and
  // check_struct_pack find nothing to object to and accept it. Two cases put a wrong type at index
  // 1 to show that check_json_input and check_vector_one look no further than index 0.
  const std::vector<CheckCase> cases = {
      {"check_any without arguments", &check_any, {}, invalid("at least one argument is required")},
      {"check_any with NULL", &check_any, {null_lit()}, std::nullopt},
      {"check_jsonb_update with two", &check_jsonb_update, {col(kJson), str("a")}, invalid(kUpdatePairs)},
      {"check_json_update with two", &check_json_update, {col(kText), str("a")}, invalid(kUpdatePairs)},
      {"check_json_update with one", &check_json_update, {col(kText)}, invalid(kUpdatePairs)},
      {"check_json_update with none", &check_json_update, {}, invalid(kUpdatePairs)},
      {"check_json_input tests the first only", &check_json_input, {col(kJson), col(kInt)}, std::nullopt},
      {"check_json_input of Integer", &check_json_input, {col(kInt)}, mismatch("JSON or Text", "Integer", 0)},
      {"check_json_input without arguments", &check_json_input, {}, std::nullopt},
      {"check_vector_one tests the first only", &check_vector_one, {col(vec(2)), col(kText)}, std::nullopt},
      {"check_vector_one of Blob", &check_vector_one, {col(kBlob)}, mismatch("Vector", "Blob", 0)},
      {"check_text without arguments", &check_text, {}, std::nullopt},
      {"check_no_args accepts anything", &check_no_args, {col(kInt), col(vec(2))}, std::nullopt},
      {"check_struct_pack without arguments", &check_struct_pack, {}, std::nullopt},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TypedExpr> args = lay_out(c.args);
    const CheckResult got = c.check(planner::scalar_arguments(args));
    if (!c.error) {
      // The message after << is evaluated just when the expectation fails, so error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else if (got.has_value()) {
      ADD_FAILURE() << "expected " << c.error->message();
    } else {
      expect_same_error(got.error(), *c.error);
    }
  }
}

struct RuleCase {
  std::string what;
  // A rule receives types and no expressions, so it can see neither literal values nor source
  // positions. Functions whose result depends on a literal, such as struct_pack, are therefore
  // covered through the call table.
  TypesRule rule;
  std::vector<ResolvedType> types;
  Outcome want;
};

TEST(ScalarCheckRules, OverTypesDirectly) {
  // return_numeric has no argument to point at.
  const PlannerError numeric_text = PlannerError::type_mismatch("Numeric", "Text", 0, 0);
  // The wanted position is 0:0, which no laid-out argument has. In the call table
  // greatest(Integer, Text) wants 3:8 for the same mismatch, so the argument check has to catch it
  // before this rule does; if it did not, that row would fail on position.
  const PlannerError numeric_decimal = PlannerError::type_mismatch("Numeric", "Decimal", 0, 0);
  // Several pairs here mark differences that are easy to lose. From NULL, Integer, Double the
  // common rule gives Double but the first-non-null rule gives Integer. In return_array_cat both
  // inputs are tested as arrays, left to right, before a common type is sought: Text array with
  // Integer reports the non-array, not the missing common type. With no types at all, rules that
  // pick from their input return Null, while return_array_value gives an array of Null.
  const std::vector<RuleCase> cases = {
      {"return_numeric of Integer, Text", &return_numeric, {kInt, kText}, numeric_text},
      {"return_numeric of Decimal", &return_numeric, {kDec}, numeric_decimal},
      {"return_numeric of nothing", &return_numeric, {}, kNull},
      {"return_numeric skips NULL", &return_numeric, {kNull, kDouble, kInt}, kDouble},
      {"return_numeric of BigInt, Float", &return_numeric, {kBig, kFloat}, kDouble},
      {"return_common_non_null widens", &return_common_non_null, {kNull, kInt, kDouble}, kDouble},
      {"return_common_non_null of Integer, Float", &return_common_non_null, {kInt, kFloat}, kFloat},
      {"return_common_non_null of texts", &return_common_non_null, {kNull, kText, kText}, kText},
      {"return_common_non_null of NULLs", &return_common_non_null, {kNull, kNull}, kNull},
      {"return_common_non_null of nothing", &return_common_non_null, {}, kNull},
      {"return_first_non_null does not widen", &return_first_non_null, {kNull, kInt, kDouble}, kInt},
      {"return_first_non_null of nothing", &return_first_non_null, {}, kNull},
      {"return_arg0 of nothing", &return_arg0, {}, kNull},
      {"return_arg0_numeric of nothing", &return_arg0_numeric, {}, kNull},
      {"return_arg0 copies parameters", &return_arg0, {kDec, kInt}, kDec},
      {"return_integer_array ignores its input", &return_integer_array, {kText, kBlob}, arr(kInt)},
      {"return_text_array ignores its input", &return_text_array, {}, arr(kText)},
      {"return_array_value of nothing", &return_array_value, {}, arr(kNull)},
      {"return_array_append of a non-array", &return_array_append, {kInt, kInt},
       invalid("expected ARRAY, found INTEGER")},
      {"return_array_prepend of a non-array", &return_array_prepend, {kInt, kInt},
       invalid("expected ARRAY, found INTEGER")},
      {"return_array_cat: the first element error wins", &return_array_cat, {kInt, kText},
       invalid("expected ARRAY, found INTEGER")},
      {"return_array_cat: an element error before the common type", &return_array_cat, {arr(kText), kInt},
       invalid("expected ARRAY, found INTEGER")},
      {"return_array_cat without a common type", &return_array_cat, {arr(kText), arr(kInt)},
       invalid(kNoCommonType)},
      {"return_array_first of a non-array", &return_array_first, {kBlob}, invalid("expected ARRAY, found BLOB")},
      {"return_array_first of NULL", &return_array_first, {kNull}, arr(kNull)},
      {"return_map of a non-array", &return_map, {arr(kText), kText}, invalid("expected ARRAY, found TEXT")},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The rule's result has the same shape as that of a full call, so the same comparison serves
    // both, and a case may want a type or an error.
    expect_outcome(c.rule(c.types), c.want);
  }
}

}  // namespace
}  // namespace quivel_sql::scalar
