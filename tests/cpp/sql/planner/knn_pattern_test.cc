/*
 * Checks the step that recognises a nearest-neighbour query in a logical plan, and the small
 * parsers it can be built from. One matching query is described by KnnQuery and turned into a plan
 * in layers: a Scan, whatever below_sort puts over it, a Sort on the vector call, then a Limit.
 * The table-driven tests change a field or two of that query, or write the plan out by hand, and
 * compare the outcome with a full KnnPattern or with no pattern. The remaining tests call the
 * extractors for column, query vector and metric directly, and parse_metric for its results and
 * its error texts. The defaults of KnnQuery and of expected_pattern must agree, since most
 * matching cases rest on both.
 */
#include "sql/planner/knn_optimizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plan_samples.h"
#include "sql/ast/ast.h"
#include "sql/types/vector.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql {
namespace {

using vector_ops::VectorError;
using vector_ops::VectorMetric;
using knn_optimizer::detect_knn_pattern;
using knn_optimizer::KnnPattern;
using samples::boolean;
using samples::call;
using samples::column;
using samples::number;
using samples::sort_key;
using samples::span_of;
using samples::string_literal;
using samples::vector_literal;

// 0.1 lies between two floats and is nearer the upper one: truncating
// toward zero would give the lower.
const std::vector<double> kQuery = {0.1, -2.5, 3.0};
// What kQuery must become once narrowed to float. -2.5 and 3.0 are exact in both types, so 0.1 is
// the element that tells rounding to nearest from truncation.
const std::vector<float> kQueryFloats = {0.1f, -2.5f, 3.0f};

// A reference to the vector column. The table name is a parameter because the detector compares it
// with the scanned table, so passing "other" or "Items" is enough to break a match.
TypedExpr embedding(std::string table = "items") {
  return column(std::move(table), "embedding", 1, ResolvedType::Vector{3, ast::VectorMetric::L2}, span_of(1, 40, 49));
}

// The order is fixed as column, query vector, metric. Cases overwrite args[0], args[1] or args[2]
// by position, so reordering these pushes would make them change the wrong argument.
std::vector<TypedExpr> call_args(std::string metric = "l2") {
  std::vector<TypedExpr> args;
  args.push_back(embedding());
  args.push_back(vector_literal(kQuery));
  args.push_back(string_literal(std::move(metric)));
  return args;
}

// SELECT * FROM items [WHERE ...] ORDER BY vector_distance(embedding, [...], 'l2') LIMIT 10,
// each field one thing a case may change.
struct KnnQuery {
  // The defaults together form a query that is detected, so a case that changes one field and gets
  // no pattern shows that this field alone is the cause. Changing a default here means changing
  // expected_pattern as well.
  std::string table = "items";
  std::string function = "vector_distance";
  std::vector<TypedExpr> args = call_args();
  // The direction has to suit the function: distance matches when ascending, similarity when
  // descending. A case that switches only one of the two ends up among the non-matches.
  bool asc = true;
  bool nulls_first = false;
  // Keys placed after the vector call. One such key already prevents a match.
  std::vector<SortExpr> extra_keys;
  // What stands between the Sort and the Scan.
  std::function<LogicalPlan(LogicalPlan)> below_sort = [](LogicalPlan scan) { return scan; };
  // Empty means that there is no row limit at all, which is different from 0: a limit of 0 still
  // matches, with k = 0, while an absent limit does not.
  std::optional<std::uint64_t> limit = 10;
  std::optional<std::uint64_t> offset;
  // An empty optional means no WITH TIES. A present but empty list still counts as WITH TIES, and
  // both present forms are refused.
  std::optional<std::vector<SortExpr>> ties;
};

// Wraps the input in a filter on id > 5. Its signature fits KnnQuery::below_sort, so it can be
// assigned there directly, or nested to stack two filters.
LogicalPlan where_clause(LogicalPlan input) {
  return samples::filter(std::move(input),
                         TypedExpr::binary_op(column("items", "id", 0), ast::BinaryOp::Gt, number("5"),
                                              ResolvedType::Boolean{}, span_of(1, 20, 26)));
}

// Builds the plan from the bottom up without the Limit, so that the tests can also use the bare
// Sort as a root. The query is taken by const reference and its parts are copied, which leaves it
// usable afterwards.
LogicalPlan sort_of(const KnnQuery& q) {
  LogicalPlan scan = logical_plan::Scan{q.table, samples::all_of({"id", "embedding"})};
  std::vector<SortExpr> keys;
  // The vector call goes in first, and extra keys follow it. The "second sort key" case therefore
  // has a valid leading key and fails on the number of keys.
  keys.push_back(sort_key(call(q.function, q.args), q.asc, q.nulls_first));
  for (const auto& k : q.extra_keys) keys.push_back(k);
  return samples::sort_by(q.below_sort(std::move(scan)), std::move(keys));
}

// Puts the Limit at the root, which is where the detector looks for it. Limit, offset and ties are
// passed on unchanged, including their empty states.
LogicalPlan knn_plan(const KnnQuery& q) {
  return logical_plan::Limit{sort_of(q), q.limit, q.offset, q.ties};
}

// Starts from the matching defaults and lets the callback alter them, so a case spells out just
// what differs. Each call has its own KnnQuery, and changes cannot leak from one case to the next.
KnnQuery with(const std::function<void(KnnQuery&)>& change) {
  KnnQuery q;
  change(q);
  return q;
}

KnnPattern expected_pattern(const std::function<void(KnnPattern&)>& change = [](KnnPattern&) {}) {
  // Mirrors the KnnQuery defaults: table items, column embedding, limit 10 as k, and the metric
  // l2. Both flags are false because the default is a distance sorted ascending.
  KnnPattern p{"items", "embedding", kQueryFloats, 10, false, false, VectorMetric::L2};
  change(p);
  return p;
}

void expect_pattern(const std::optional<KnnPattern>& actual, const KnnPattern& expected) {
  // A fatal assertion leaves just this helper, so the reads of actual below never touch an empty
  // optional, while the caller's loop still goes on to the next case.
  ASSERT_TRUE(actual.has_value());
  EXPECT_EQ(actual->table_name, expected.table_name);
  EXPECT_EQ(actual->column_name, expected.column_name);
  // Exact comparison of floats is intended: a query vector off by one unit in the last place, as
  // truncation would give for 0.1, has to fail.
  EXPECT_EQ(actual->query_vector, expected.query_vector);
  EXPECT_EQ(actual->k, expected.k);
  EXPECT_EQ(actual->is_similarity, expected.is_similarity);
  EXPECT_EQ(actual->descending, expected.descending);
  EXPECT_EQ(actual->metric, expected.metric);
}

// The expected pattern is held in full, so a case also checks the fields that its change should
// leave alone.
struct MatchCase {
  std::string name;
  LogicalPlan plan;
  KnnPattern expected;
};

std::vector<MatchCase> match_cases() {
  std::vector<MatchCase> cases;
  cases.push_back({"plain distance query", knn_plan(KnnQuery{}), expected_pattern()});
  cases.push_back({"similarity sorted descending",
                   knn_plan(with([](KnnQuery& q) {
                     // Function and direction have to change together, since similarity ranks the
                     // best rows highest. The metric changes too, to show that it is read from the
                     // call's third argument.
                     q.function = "vector_similarity";
                     q.args = call_args("cosine");
                     q.asc = false;
                   })),
                   expected_pattern([](KnnPattern& p) {
                     p.is_similarity = true;
                     p.descending = true;
                     p.metric = VectorMetric::Cosine;
                   })});
  // A single filter may stand between Sort and Scan. The pattern has no field for it that is
  // compared here, so the result equals that of the plain query.
  cases.push_back({"filter directly over the scan",
                   knn_plan(with([](KnnQuery& q) { q.below_sort = where_clause; })), expected_pattern()});
  // An offset of 0 skips nothing and is treated like no offset; the "offset 5" case below is
  // refused.
  cases.push_back({"offset 0", knn_plan(with([](KnnQuery& q) { q.offset = 0; })), expected_pattern()});
  // Zero is carried through as k rather than being taken for a missing limit.
  cases.push_back({"limit 0", knn_plan(with([](KnnQuery& q) { q.limit = 0; })),
                   expected_pattern([](KnnPattern& p) { p.k = 0; })});
  // The largest 64-bit limit has to arrive in k unchanged; a narrower or signed type on the way
  // would show up here.
  cases.push_back({"large limit", knn_plan(with([](KnnQuery& q) { q.limit = UINT64_MAX; })),
                   expected_pattern([](KnnPattern& p) { p.k = UINT64_MAX; })});
  cases.push_back({"function name in capitals",
                   knn_plan(with([](KnnQuery& q) { q.function = "VECTOR_DISTANCE"; })), expected_pattern()});
  cases.push_back({"similarity name in mixed case",
                   knn_plan(with([](KnnQuery& q) {
                     // The metric argument stays at "l2" here, so is_similarity comes from the
                     // function name and not from the metric.
                     q.function = "Vector_Similarity";
                     q.asc = false;
                   })),
                   expected_pattern([](KnnPattern& p) {
                     p.is_similarity = true;
                     p.descending = true;
                   })});
  // Blanks around the metric are trimmed, whereas a trailing blank in the function name, tested
  // further down, prevents the match.
  cases.push_back({"metric with a blank on each side", knn_plan(with([](KnnQuery& q) { q.args = call_args(" L2 "); })),
                   expected_pattern()});
  cases.push_back({"metric in capitals", knn_plan(with([](KnnQuery& q) { q.args = call_args("INNER"); })),
                   expected_pattern([](KnnPattern& p) { p.metric = VectorMetric::Inner; })});
  // The scan lists its columns and renames embedding to "e". The expected column name is still
  // "embedding", because it comes from the reference inside the call and not from the alias.
  cases.push_back({"scan projecting columns",
                   logical_plan::Limit{
                       samples::sort_by(
                           logical_plan::Scan{"items", projection::Columns{{ProjectedColumn{embedding(), "e"}}}},
                           [] {
                             std::vector<SortExpr> keys;
                             keys.push_back(sort_key(call("vector_distance", call_args())));
                             return keys;
                           }()),
                       10, std::nullopt, std::nullopt},
                   expected_pattern()});
  // The column is typed with three dimensions and the query vector has one element, yet the
  // pattern is found: detection does not compare the lengths.
  cases.push_back({"single-element query vector",
                   knn_plan(with([](KnnQuery& q) { q.args[1] = vector_literal({1.0 / 3.0}); })),
                   expected_pattern([](KnnPattern& p) { p.query_vector = {static_cast<float>(1.0 / 3.0)}; })});
  return cases;
}

TEST(KnnPatternDetect, MatchingPlansGiveTheirFullPattern) {
  for (const auto& c : match_cases()) {
    // The trace puts the case's name into failures reported from inside expect_pattern, whose own
    // line is the same for all cases.
    SCOPED_TRACE(c.name);
    expect_pattern(detect_knn_pattern(c.plan), c.expected);
  }
}

// Needs no expected value, since the outcome is the same for all of these: no pattern.
struct NoMatchCase {
  std::string name;
  LogicalPlan plan;
};

// The cases follow the plan from its root down to the call's arguments and the sort direction.
// Each starts from a form that would match or stays close to one, so that a refusal points to the
// condition in its name.
std::vector<NoMatchCase> no_match_cases() {
  std::vector<NoMatchCase> cases;
  // The root.
  cases.push_back({"sort without limit at the root", sort_of(KnnQuery{})});
  // Detection looks at the given root and does not search below it: the same Limit plan matches
  // when it is passed directly.
  cases.push_back({"project over the limit", samples::project(knn_plan(KnnQuery{}), samples::all_of({"id"}))});
  cases.push_back({"explain over the limit",
                   logical_plan::Explain{false, ast::ExplainFormat::Text, knn_plan(KnnQuery{})}});
  cases.push_back({"limit absent (offset only)", knn_plan(with([](KnnQuery& q) {
                     q.limit = std::nullopt;
                     q.offset = 5;
                   }))});
  cases.push_back({"limit absent", knn_plan(with([](KnnQuery& q) { q.limit = std::nullopt; }))});
  // An index search for k = 10 would return the first ten rows, while this query wants rows 6 to
  // 15, so a non-zero offset rules the pattern out.
  cases.push_back({"offset 5", knn_plan(with([](KnnQuery& q) { q.offset = 5; }))});
  // WITH TIES may return more than ten rows, which a fixed k cannot express. The tie key repeats
  // the sort key, so nothing else about the query is unusual.
  cases.push_back({"with ties", knn_plan(with([](KnnQuery& q) {
                     std::vector<SortExpr> ties;
                     ties.push_back(sort_key(call("vector_distance", call_args())));
                     q.ties = std::move(ties);
                   }))});
  // The presence of the option decides, not whether it holds any keys.
  cases.push_back({"with ties and no keys", knn_plan(with([](KnnQuery& q) { q.ties = std::vector<SortExpr>{}; }))});
  // The Sort.
  cases.push_back({"limit over the scan",
                   logical_plan::Limit{LogicalPlan(logical_plan::Scan{"items", samples::all_of({"id"})}), 10, std::nullopt,
                                       std::nullopt}});
  // A second key orders rows of equal distance, something the pattern has no field to carry.
  cases.push_back({"second sort key", knn_plan(with([](KnnQuery& q) {
                     q.extra_keys.push_back(sort_key(column("items", "id", 0)));
                   }))});
  // With no keys there is no first key to read, so the number of keys has to be checked before one
  // is accessed.
  cases.push_back({"sort without keys",
                   logical_plan::Limit{samples::sort_by(logical_plan::Scan{"items", samples::all_of({"id"})}, {}), 10,
                                       std::nullopt, std::nullopt}});
  // Between the Sort and the Scan.
  cases.push_back({"project in between", knn_plan(with([](KnnQuery& q) {
                     q.below_sort = [](LogicalPlan s) { return samples::project(std::move(s), samples::all_of({"id"})); };
                   }))});
  // A filter is accepted directly over a Scan, so this case shows that the node beneath the filter
  // is checked as well.
  cases.push_back({"filter over a project", knn_plan(with([](KnnQuery& q) {
                     q.below_sort = [](LogicalPlan s) {
                       return where_clause(samples::project(std::move(s), samples::all_of({"id"})));
                     };
                   }))});
  cases.push_back({"join in between", knn_plan(with([](KnnQuery& q) {
                     q.below_sort = [](LogicalPlan s) { return samples::join(std::move(s), samples::scan("other")); };
                   }))});
  cases.push_back({"filter over a join", knn_plan(with([](KnnQuery& q) {
                     q.below_sort = [](LogicalPlan s) {
                       return where_clause(samples::join(std::move(s), samples::scan("other")));
                     };
                   }))});
  // Each filter would be accepted alone; at most one is looked through.
  cases.push_back({"second filter", knn_plan(with([](KnnQuery& q) {
                     q.below_sort = [](LogicalPlan s) { return where_clause(where_clause(std::move(s))); };
                   }))});
  cases.push_back({"aggregate in between", knn_plan(with([](KnnQuery& q) {
                     q.below_sort = [](LogicalPlan s) -> LogicalPlan {
                       return logical_plan::Aggregate{std::move(s), {}, {}, std::nullopt, samples::all_of({}),
                                                      std::nullopt};
                     };
                   }))});
  // The sort key is the usual matching call, which leaves the missing Scan as the reason for the
  // refusal.
  cases.push_back({"values instead of a scan",
                   logical_plan::Limit{
                       samples::sort_by(logical_plan::Values{{}, {}},
                                        [] {
                                          std::vector<SortExpr> keys;
                                          keys.push_back(sort_key(call("vector_distance", call_args())));
                                          return keys;
                                        }()),
                       10, std::nullopt, std::nullopt}});
  // The call.
  cases.push_back({"sort key is a column", logical_plan::Limit{samples::sort_by(
                                                                   logical_plan::Scan{"items", samples::all_of({"id"})},
                                                                   [] {
                                                                     std::vector<SortExpr> keys;
                                                                     // The key is the vector column itself, with no
                                                                     // function call around it.
                                                                     keys.push_back(sort_key(embedding()));
                                                                     return keys;
                                                                   }()),
                                                               10, std::nullopt, std::nullopt}});
  cases.push_back({"other function", knn_plan(with([](KnnQuery& q) { q.function = "cosine_distance"; }))});
  cases.push_back({"function name with a trailing blank",
                   knn_plan(with([](KnnQuery& q) { q.function = "vector_distance "; }))});
  cases.push_back({"two arguments", knn_plan(with([](KnnQuery& q) { q.args.pop_back(); }))});
  // The added argument is itself a valid metric, so the refusal must come from the count of
  // arguments.
  cases.push_back({"four arguments", knn_plan(with([](KnnQuery& q) { q.args.push_back(string_literal("l2")); }))});
  cases.push_back({"first argument computed", knn_plan(with([](KnnQuery& q) {
                     // The cast goes to the very type the column already has and changes no value,
                     // but the argument is no longer a plain column reference.
                     q.args[0] = TypedExpr::cast(embedding(), ResolvedType::Vector{3, ast::VectorMetric::L2},
                                                 span_of(1, 40, 60));
                   }))});
  cases.push_back({"first argument a literal", knn_plan(with([](KnnQuery& q) { q.args[0] = vector_literal(kQuery); }))});
  cases.push_back({"first argument a column of another table",
                   knn_plan(with([](KnnQuery& q) { q.args[0] = embedding("other"); }))});
  // Table names are compared letter for letter, unlike the function name and the metric, whose
  // case is ignored.
  cases.push_back({"first argument's table differs in case",
                   knn_plan(with([](KnnQuery& q) { q.args[0] = embedding("Items"); }))});
  cases.push_back({"empty vector literal", knn_plan(with([](KnnQuery& q) { q.args[1] = vector_literal({}); }))});
  cases.push_back({"query vector from a column", knn_plan(with([](KnnQuery& q) { q.args[1] = embedding(); }))});
  cases.push_back({"metric from a column", knn_plan(with([](KnnQuery& q) {
                     q.args[2] = column("items", "metric", 2, ResolvedType::Text{});
                   }))});
  // The call is otherwise complete. A metric that does not parse means no pattern; it is not
  // replaced by a default.
  cases.push_back({"unknown metric", knn_plan(with([](KnnQuery& q) { q.args = call_args("euclid"); }))});
  cases.push_back({"empty metric", knn_plan(with([](KnnQuery& q) { q.args = call_args(""); }))});
  // The direction.
  cases.push_back({"distance sorted descending", knn_plan(with([](KnnQuery& q) { q.asc = false; }))});
  // Only the function changes, so asc keeps its default of true and the least similar rows would
  // come first, which is not a nearest-neighbour order.
  cases.push_back({"similarity sorted ascending",
                   knn_plan(with([](KnnQuery& q) { q.function = "vector_similarity"; }))});
  // NULL vectors sort first here, and the index search never returns them.
  cases.push_back({"distance nulls first", knn_plan(with([](KnnQuery& q) { q.nulls_first = true; }))});
  cases.push_back({"similarity nulls first", knn_plan(with([](KnnQuery& q) {
                     // Function and direction form a valid pair here, leaving nulls_first as the
                     // one reason for the refusal.
                     q.function = "vector_similarity";
                     q.asc = false;
                     q.nulls_first = true;
                   }))});
  return cases;
}

TEST(KnnPatternDetect, EachFailingConditionGivesNoPattern) {
  for (const auto& c : no_match_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(detect_knn_pattern(c.plan).has_value());
  }
}

// A statement plan at the root is not a query at all.
TEST(KnnPatternDetect, StatementPlansGiveNoPattern) {
  const LogicalPlan plans[] = {
      logical_plan::DropTable{"items", false},
      logical_plan::Scan{"items", samples::all_of({"id"})},
      logical_plan::Values{{}, {}},
  };
  for (const auto& plan : plans) {
    // These plans have no case names, so their own text identifies them in a failure.
    SCOPED_TRACE(plan.debug_text());
    EXPECT_FALSE(detect_knn_pattern(plan).has_value());
  }
}

// The reference's table must equal the given name exactly, case and blanks included. An empty name
// is no wildcard: it matches a reference whose table is empty too. A cast around the column, or a
// string that spells its name, is not a reference.
TEST(KnnPatternExtract, ColumnNameNeedsAReferenceToTheTable) {
  EXPECT_EQ(knn_optimizer::extract_column_name(embedding(), "items"), std::optional<std::string>("embedding"));
  EXPECT_EQ(knn_optimizer::extract_column_name(embedding(), "Items"), std::nullopt);
  EXPECT_EQ(knn_optimizer::extract_column_name(embedding(), "items "), std::nullopt);
  EXPECT_EQ(knn_optimizer::extract_column_name(embedding(), "other"), std::nullopt);
  EXPECT_EQ(knn_optimizer::extract_column_name(column("", "v", 0), ""), std::optional<std::string>("v"));
  EXPECT_EQ(knn_optimizer::extract_column_name(
                TypedExpr::cast(embedding(), ResolvedType::Text{}, span_of(1, 1, 9)), "items"),
            std::nullopt);
  EXPECT_EQ(knn_optimizer::extract_column_name(string_literal("embedding"), "items"), std::nullopt);
}

TEST(KnnPatternExtract, QueryVectorIsANonEmptyVectorLiteralRoundedToFloats) {
  EXPECT_EQ(knn_optimizer::extract_query_vector(vector_literal(kQuery)), std::optional(kQueryFloats));
  // More values that float cannot hold exactly, one of them negative, so that rounding is checked
  // on both sides of zero.
  const auto rounded = knn_optimizer::extract_query_vector(vector_literal({0.1, 1.0 / 3.0, -1e-3}));
  ASSERT_TRUE(rounded.has_value());
  // The inner parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(*rounded, (std::vector<float>{0.1f, 1.0f / 3.0f, -1e-3f}));
  EXPECT_EQ(knn_optimizer::extract_query_vector(vector_literal({})), std::nullopt);
  EXPECT_EQ(knn_optimizer::extract_query_vector(embedding()), std::nullopt);
  // Text that looks like a vector is not parsed; the expression has to be a vector literal
  // already.
  EXPECT_EQ(knn_optimizer::extract_query_vector(string_literal("[0.1, 0.2]")), std::nullopt);
}

TEST(KnnPatternExtract, MetricIsAStringLiteralThatParses) {
  // The string cases show that the text goes through the same trimming and case folding as
  // parse_metric. The rest are a column and literals of other kinds, which give no metric and
  // raise no error.
  const std::pair<TypedExpr, std::optional<VectorMetric>> cases[] = {
      {string_literal("cosine"), VectorMetric::Cosine},
      {string_literal("L2"), VectorMetric::L2},
      {string_literal("\u00A0Inner\t"), VectorMetric::Inner},
      {string_literal("euclid"), std::nullopt},
      {string_literal(""), std::nullopt},
      {column("items", "metric", 2, ResolvedType::Text{}), std::nullopt},
      {number("2"), std::nullopt},
      {TypedExpr{typed_expr::Literal{ast::literal::Null{}}, ResolvedType::Null{}, span_of(1, 1, 5)}, std::nullopt},
      {boolean(true), std::nullopt},
  };
  for (const auto& [expr, expected] : cases) {
    SCOPED_TRACE(expr.debug_text());
    EXPECT_EQ(knn_optimizer::extract_metric(expr), expected);
  }
}

TEST(KnnPatternParseMetric, TrimsUnicodeWhiteSpaceAndIgnoresCase) {
  // The blanks include ones outside ASCII, such as the no-break space U+00A0 and the ideographic
  // space U+3000. They take several bytes in UTF-8, so trimming byte by byte with an ASCII test
  // would leave them in place.
  const std::pair<std::string, VectorMetric> cases[] = {
      {"cosine", VectorMetric::Cosine},   {"COSINE", VectorMetric::Cosine},
      {"l2", VectorMetric::L2},           {" L2 ", VectorMetric::L2},
      {"Inner", VectorMetric::Inner},     {"\t\n inner \r", VectorMetric::Inner},
      {"\u00A0l2\u00A0", VectorMetric::L2}, {"\u3000Cosine\u2003", VectorMetric::Cosine},
      {"\u2028inner\u0085", VectorMetric::Inner},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = vector_ops::parse_metric(text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, expected);
  }
}

// An error keeps two forms of the input. For " Euclid " the metric field holds the text with its
// blanks and capital, while the reason quotes the trimmed, lower-cased 'euclid'.
TEST(KnnPatternParseMetric, ErrorsCarryTheTextAsWritten) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Blank-only input counts as empty after trimming. A blank inside the word stays, so "l 2" is
  // unknown and not read as l2. The last case needs lower-casing beyond ASCII, from U+00C9 to
  // U+00E9.
  const Case cases[] = {
      {"", "empty metric string"},
      {"  ", "empty metric string"},
      {"\u00A0\t", "empty metric string"},
      {"Euclid", "expected 'cosine', 'l2', or 'inner', got 'euclid'"},
      {" Euclid ", "expected 'cosine', 'l2', or 'inner', got 'euclid'"},
      {"l 2", "expected 'cosine', 'l2', or 'inner', got 'l 2'"},
      // A zero-width space is not white space.
      {"l2\u200B", "expected 'cosine', 'l2', or 'inner', got 'l2\u200B'"},
      {"\u00C9UCLID", "expected 'cosine', 'l2', or 'inner', got '\u00E9uclid'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = vector_ops::parse_metric(c.text);
    ASSERT_FALSE(parsed.has_value());
    const auto* invalid = parsed.error().get_if<VectorError::InvalidMetric>();
    // Stops here if the error is of another kind, because the checks below dereference the
    // pointer.
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->metric, c.text);
    EXPECT_EQ(invalid->reason, c.reason);
    EXPECT_EQ(parsed.error().message(), "invalid metric '" + c.text + "': " + c.reason);
  }
}

}  // namespace
}  // namespace quivel_sql
