/*
 * Exercises the accumulators that gather their input: text concatenation, arrays, JSON arrays and
 * JSON objects. The table tests go through run, which plans a call, feeds it rows and compares the
 * final value or the first error as text. The other tests drive update, state and merge by hand to
 * pin down which partial states are accepted and what survives a round trip. Treatment of NULL,
 * DISTINCT and arrival order differs between these accumulators, and most of the cases are about
 * that.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accumulator_fixture.h"
#include "sql/executor/aggregate/collect_accumulators.h"

namespace quivel_sql::aggregate {
namespace {

using namespace testing;

// Texts with their one sort key each.
std::vector<Row> keyed(std::vector<std::pair<std::string, std::int32_t>> ps) {
  std::vector<Row> rows;
  // The second list holds the sort keys, which feed passes on only if the call has an ORDER BY.
  for (auto& [t, k] : ps) rows.push_back(Row{{txt(t)}, {i32(k)}});
  return rows;
}

// Rows of two arguments, label first and value second, as json_group_object(s, a) takes them. They
// carry no sort keys.
std::vector<Row> labelled(std::vector<std::pair<SqlValue, SqlValue>> ps) {
  std::vector<Row> rows;
  for (auto& [k, v] : ps) rows.push_back(Row{{std::move(k), std::move(v)}});
  return rows;
}

// The expected result may also be an error message, because result_text returns the message of a
// failed update or finalize in place of a value.
struct Case {
  std::string call;
  std::vector<Row> rows;
  std::string result;
  bool distinct = false;  // set by hand where the planner would not
};

// Every case gets its own accumulator, so nothing carries over from one case to the next.
void run(const std::vector<Case>& cases) {
  Calls calls;
  for (const auto& c : cases) {
    AggregateExpr call = calls.call(c.call);
    // Set before result_text creates the accumulator, since the call is what the factory builds it
    // from.
    if (c.distinct) call.distinct = true;
    EXPECT_EQ(result_text(call, c.rows), c.result) << c.call;
  }
}

// Prefix of the errors for wrong use or a malformed state. Type mismatches start with "evaluation
// error: " and are spelled out where they are expected.
const std::string kInvalid = "invalid operation: ";

// A NULL is skipped together with its separator, so a, NULL, b gives "a;b". An empty text does
// count as input: it alone gives an empty text, while NULLs alone give NULL. A value of another
// kind fails the whole aggregate instead of being converted.
TEST(AccumulatorCollectTest, Concatenation) {
  // In the DISTINCT case with keys, x arrives with 3, y with 2 and x again with 1. The second x is
  // dropped along with its key, so y at 2 sorts before x at 3. If the later key replaced the
  // first, the result would be "x,y".
  run({
      {"string_agg(s, ';')", rows_of({txt("a"), null(), txt("b")}), "Text(\"a;b\")"},
      {"string_agg(s, ';')", rows_of({null(), null()}), "Null"},
      {"string_agg(s, ';')", rows_of({txt("")}), "Text(\"\")"},
      {"string_agg(s, '')", rows_of({txt("a"), txt("b")}), "Text(\"ab\")"},
      {"group_concat(s)", rows_of({txt("a"), txt("b"), txt("a")}), "Text(\"a,b,a\")"},
      {"group_concat(DISTINCT s)", rows_of({txt("a"), txt("b"), txt("a"), null()}), "Text(\"a,b\")"},
      // Equal keys keep arrival order; DESC does not reverse them.
      {"group_concat(s ORDER BY a)", keyed({{"x", 2}, {"y", 1}, {"z", 2}}), "Text(\"y,x,z\")"},
      {"group_concat(s ORDER BY a DESC)", keyed({{"x", 2}, {"y", 1}, {"z", 2}}), "Text(\"x,z,y\")"},
      {"string_agg(s, '-' ORDER BY a)", keyed({{"x", 2}, {"y", 1}}), "Text(\"y-x\")"},
      {"string_agg(s, '-' ORDER BY a)", {}, "Null"},
      // A repeated text keeps the keys of its first occurrence.
      {"string_agg(s, ',' ORDER BY a)", keyed({{"x", 3}, {"y", 2}, {"x", 1}}), "Text(\"y,x\")", true},
      {"string_agg(s, ',' ORDER BY a)", {Row{{null()}, {i32(0)}}, Row{{txt("q")}, {i32(1)}}}, "Text(\"q\")"},
      {"group_concat(s ORDER BY a NULLS FIRST)", {Row{{txt("k")}, {i32(1)}}, Row{{txt("n")}, {null()}}},
       "Text(\"n,k\")"},
      {"group_concat(s ORDER BY a)", {Row{{txt("n")}, {null()}}, Row{{txt("k")}, {i32(1)}}}, "Text(\"k,n\")"},
      {"string_agg(s, ',')", rows_of({txt("a"), i32(1)}), "evaluation error: type mismatch: expected Text, got Integer"},
      {"string_agg(s, ',' ORDER BY a)", {Row{{i32(1)}, {i32(1)}}},
       "evaluation error: type mismatch: expected Text, got Integer"},
  });
}

TEST(AccumulatorCollectTest, ConcatenationStates) {
  Calls calls;
  auto acc = calls.make("string_agg(s, ';')");
  // The text contains the separator itself. Merging appends it whole and never splits it, so this
  // does no harm.
  const std::vector<SqlValue> first{txt("a;b"), txt(";")};
  const std::vector<SqlValue> second{txt("c"), txt(";")};
  // A state whose text is NULL stands for no input. Merged between the other two, it must not
  // leave a doubled separator behind.
  const std::vector<SqlValue> empty{null(), txt(";")};
  ASSERT_TRUE(acc->merge(first).has_value());
  ASSERT_TRUE(acc->merge(empty).has_value());
  ASSERT_TRUE(acc->merge(second).has_value());
  EXPECT_EQ(show(*acc->finalize()), "Text(\"a;b;c\")");
  // The merged parts come out as one joined text, not as a list, so the next merge cannot tell
  // where one part ended.
  EXPECT_EQ(show(acc->state()->front()), "Text(\"a;b;c\")");

  struct MergeCase {
    std::vector<SqlValue> state;
    std::string error;
  };
  // The separator has to match exactly, and one extra space is enough for a refusal. The text may
  // be NULL, but the separator may not. A state with a value missing is refused by its length.
  const std::vector<MergeCase> cases = {
      {{txt("a"), txt(",")}, "string_agg - state separator differs from accumulator separator"},
      {{txt("a"), txt("; ")}, "string_agg - state separator differs from accumulator separator"},
      {{txt("a")}, "string_agg - expected 2 state value(s), got 1"},
      {{txt("a"), null()}, "string_agg - state value 1 expected Text, got Null"},
      {{i32(1), txt(";")}, "string_agg - state value 0 expected Text or Null, got Integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(calls.make("string_agg(s, ';')")->merge(c.state)), kInvalid + c.error);
  // The state that the ';' accumulator refused is accepted here, because group_concat without a
  // second argument separates with a comma.
  EXPECT_EQ(error_text(calls.make("group_concat(s)")->merge(cases[0].state)), "<no error>");

  // A state holds no sort keys, so merged parts could not be put in order. An accumulator with
  // ORDER BY therefore refuses both to give out a state and to take one in. It also refuses the
  // plain update, even for an absent input that would add no text.
  auto ordered = calls.make("group_concat(s ORDER BY a)");
  EXPECT_EQ(error_text(ordered->state()),
            kInvalid + "group_concat - ordered aggregation cannot produce partial state");
  EXPECT_EQ(error_text(ordered->merge(first)), kInvalid + "group_concat - ordered aggregation cannot merge partial state");
  const SqlValue x = txt("x");
  EXPECT_EQ(error_text(ordered->update(&x)),
            kInvalid + "group_concat - ordered aggregation requires the sort keys of every row");
  EXPECT_EQ(error_text(ordered->update(nullptr)),
            kInvalid + "group_concat - ordered aggregation requires the sort keys of every row");
}

// Ordered concatenation sorts a copy: finalizing twice, and again after
// more rows, gives the order of all rows so far.
TEST(AccumulatorCollectTest, OrderedConcatenationFinalizesRepeatedly) {
  Calls calls;
  const AggregateExpr call = calls.call("group_concat(s ORDER BY a)");
  auto acc = create_accumulator_for_aggregate(call);
  ASSERT_TRUE(feed(*acc, call, keyed({{"b", 2}, {"c", 3}})).has_value());
  EXPECT_EQ(show(*acc->finalize()), "Text(\"b,c\")");
  EXPECT_EQ(show(*acc->finalize()), "Text(\"b,c\")");
  // This row arrives last but has the lowest key, so it must come out first. That works only if
  // the earlier finalize calls left the buffered rows and their keys in place.
  ASSERT_TRUE(feed(*acc, call, keyed({{"a", 1}})).has_value());
  EXPECT_EQ(show(*acc->finalize()), "Text(\"a,b,c\")");
}

// Unlike concatenation, the array kinds keep NULL as an element, and DISTINCT admits it once. No
// input gives an empty array, not NULL.
TEST(AccumulatorCollectTest, Arrays) {
  // In JSON output a decimal keeps its scale, as in 12.50, and the keys of a nested object appear
  // sorted. The DISTINCT case prints 1 twice because the Integer and the BigInt are different
  // values that look the same in JSON. A timestamp is refused with an error.
  run({
      {"array_agg(a)", rows_of({i32(1), null(), i32(1)}), "Array([Integer(1), Null, Integer(1)])"},
      {"array_agg(DISTINCT a)", rows_of({i32(1), null(), i32(1), null()}), "Array([Integer(1), Null])"},
      {"array_agg(a)", {}, "Array([])"},
      // ORDER BY has no effect on the arrival order.
      {"array_agg(a ORDER BY b DESC)", {Row{{i32(1)}, {i32(1)}}, Row{{i32(2)}, {i32(2)}}},
       "Array([Integer(1), Integer(2)])"},
      {"json_group_array(a)", {}, "Text(\"[]\")"},
      {"jsonb_agg(a)", {}, "Json([])"},
      {"json_group_array(d)", rows_of({dec("12.50"), null(), dec("-1.00")}), "Text(\"[12.50,null,-1.00]\")"},
      {"json_group_array(j)", rows_of({json("{\"b\":1,\"a\":[true]}"), txt("t")}),
       "Text(\"[{\\\"a\\\":[true],\\\"b\\\":1},\\\"t\\\"]\")"},
      {"jsonb_agg(j)", rows_of({json("{\"b\":1,\"a\":2}"), f64(0.5)}), "Json([{\"a\":2,\"b\":1},0.5])"},
      {"json_group_array(DISTINCT a)", rows_of({i32(1), i32(1), null(), null(), i64(1)}), "Text(\"[1,null,1]\")"},
      {"json_group_array(ts)", rows_of({V::Timestamp{0}}),
       "evaluation error: invalid argument for JSON: unsupported SQL type Timestamp"},
  });
  // An absent input is a NULL element.
  Calls calls;
  auto acc = calls.make("array_agg(a)");
  ASSERT_TRUE(acc->update(nullptr).has_value());
  EXPECT_EQ(show(*acc->finalize()), "Array([Null])");
}

TEST(AccumulatorCollectTest, ArrayStates) {
  Calls calls;
  // DISTINCT holds across merged states as well.
  AggregateExpr call = calls.call("array_agg(DISTINCT a)");
  // Merging passes the elements through the same DISTINCT check as rows: the 2 in the second state
  // is dropped because the first state brought it already, and the NULL is kept.
  auto acc = create_accumulator_for_aggregate(call);
  const std::vector<SqlValue> one{V::array({i32(1), i32(2)})};
  const std::vector<SqlValue> two{V::array({i32(2), i32(3), null()})};
  ASSERT_TRUE(acc->merge(one).has_value());
  ASSERT_TRUE(acc->merge(two).has_value());
  EXPECT_EQ(show(*acc->finalize()), "Array([Integer(1), Integer(2), Integer(3), Null])");

  EXPECT_EQ(error_text(calls.make("array_agg(a)")->merge(std::vector<SqlValue>{i32(1)})),
            kInvalid + "ARRAY_AGG - partial state must be ARRAY");
  // An empty state is an error, not a merge of nothing.
  EXPECT_EQ(error_text(calls.make("array_agg(a)")->merge({})), kInvalid + "ARRAY_AGG - expected 1 state value(s), got 0");

  // One accumulator serves all the cases, which is enough because each merge is expected to fail.
  // The messages say JSON_GROUP_ARRAY although the call is jsonb_agg: both calls use the same
  // class.
  auto json_array = calls.make("jsonb_agg(a)");
  struct MergeCase {
    std::vector<SqlValue> state;
    std::string error;
  };
  // The number 1e400 is valid JSON syntax but far above the largest double, so it gets past the
  // parser's syntax and fails as a number.
  const std::vector<MergeCase> cases = {
      {{V::array({})}, kInvalid + "JSON_GROUP_ARRAY - partial state must be TEXT"},
      {{txt("{}")}, kInvalid + "JSON_GROUP_ARRAY - partial state must be a JSON array"},
      {{txt("[1,")}, "evaluation error: invalid argument for JSON_GROUP_ARRAY: invalid JSON: "},
      {{txt("[1e400]")}, "evaluation error: invalid argument for JSON: number is outside supported precision"},
      {{txt("[]"), txt("[]")}, kInvalid + "JSON_GROUP_ARRAY - expected 1 state value(s), got 2"},
  };
  for (const auto& c : cases) {
    const std::string got = error_text(json_array->merge(c.state));
    // Only the beginning is compared, since the JSON parser's own description follows the prefix.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error);
  }
}

// Why the JSON array kinds are never split: their state reads nested
// documents back as texts and decimals as doubles.
TEST(AccumulatorCollectTest, JsonArrayStateIsNotTheIdentity) {
  Calls calls;
  for (const char* sql : {"json_group_array(j)", "jsonb_agg(j)"}) {
    const AggregateExpr call = calls.call(sql);
    EXPECT_FALSE(is_splittable(call)) << sql;
    auto whole = create_accumulator_for_aggregate(call);
    // The nested document and the decimal with a trailing zero are the two kinds of value that the
    // state does not preserve.
    const std::vector<Row> rows = rows_of({json("{\"a\":1}"), dec("12.50")});
    ASSERT_TRUE(feed(*whole, call, rows).has_value());
    auto merged = create_accumulator_for_aggregate(call);
    ASSERT_TRUE(merged->merge(*whole->state()).has_value());
    // The inequality is the point: were this call split, the merged result would differ from the
    // unsplit one. The exact difference is spelled out below.
    EXPECT_NE(show(*merged->finalize()), show(*whole->finalize())) << sql;
  }
  const AggregateExpr call = calls.call("json_group_array(j)");
  auto whole = create_accumulator_for_aggregate(call);
  ASSERT_TRUE(feed(*whole, call, rows_of({json("{\"a\":1}"), dec("12.50")})).has_value());
  EXPECT_EQ(show(*whole->finalize()), "Text(\"[{\\\"a\\\":1},12.50]\")");
  auto merged = create_accumulator_for_aggregate(call);
  ASSERT_TRUE(merged->merge(*whole->state()).has_value());
  // The object came back as a string holding its JSON text, and 12.50 became 12.5. The backslashes
  // pile up because the quotes are escaped in the JSON string, again in the debug text and once
  // more in the C++ literal.
  EXPECT_EQ(show(*merged->finalize()), "Text(\"[\\\"{\\\\\\\"a\\\\\\\":1}\\\",12.5]\")");
}

// The text form keeps repeated labels in arrival order, while a NULL label drops its pair and a
// NULL value is written as null. DISTINCT compares label and value together: of (a,1), (a,1),
// (a,2) and (b,1), three pairs remain. A label must be TEXT, and a JSON string does not pass for
// one.
TEST(AccumulatorCollectTest, JsonObjects) {
  run({
      {"json_group_object(s, a)", labelled({{txt("a"), i32(1)}, {null(), i32(2)}, {txt("a"), i32(3)}}),
       "Text(\"{\\\"a\\\":1,\\\"a\\\":3}\")"},
      {"json_group_object(s, a)", {}, "Text(\"{}\")"},
      {"jsonb_object_agg(s, a)", {}, "Json({})"},
      {"json_group_object(s, a)", labelled({{txt("k"), null()}}), "Text(\"{\\\"k\\\":null}\")"},
      {"jsonb_object_agg(s, j)", labelled({{txt("b"), json("[1]")}, {txt("a"), dec("1.50")}}),
       "Json({\"a\":1.50,\"b\":[1]})"},
      {"json_group_object(DISTINCT s, a)",
       labelled({{txt("a"), i32(1)}, {txt("a"), i32(1)}, {txt("a"), i32(2)}, {txt("b"), i32(1)}}),
       "Text(\"{\\\"a\\\":1,\\\"a\\\":2,\\\"b\\\":1}\")"},
      {"json_group_object(s, a)", labelled({{i32(1), i32(1)}}),
       kInvalid + "JSON_GROUP_OBJECT - object label must be TEXT, found Integer"},
      {"json_group_object(s, a)", labelled({{json("\"k\""), i32(1)}}),
       kInvalid + "JSON_GROUP_OBJECT - object label must be TEXT, found Json"},
      {"json_group_object(s, ts)", labelled({{txt("k"), V::Timestamp{1}}}),
       "evaluation error: invalid argument for JSON: unsupported SQL type Timestamp"},
  });
  Calls calls;
  auto acc = calls.make("json_group_object(s, a)");
  const SqlValue k = txt("k");
  // A single value cannot hold both label and value, so the one-argument update fails whatever it
  // is given.
  EXPECT_EQ(error_text(acc->update(&k)), kInvalid + "JSON_GROUP_OBJECT - requires two arguments");
  const std::vector<SqlValue> one{k};
  const std::vector<SqlValue> keys{i32(1)};
  EXPECT_EQ(error_text(acc->update_values(one)), kInvalid + "JSON_GROUP_OBJECT - expected 2 state value(s), got 1");
  const std::vector<SqlValue> pair{k, i32(1)};
  // The ordered forms are refused here too, even with a complete pair.
  EXPECT_EQ(error_text(acc->update_ordered_values(pair, keys)), kInvalid + "JSON_GROUP_OBJECT - requires two arguments");
  EXPECT_EQ(error_text(acc->update_ordered(&k, keys)), kInvalid + "JSON_GROUP_OBJECT - requires two arguments");
}

// The object state is the tagged form of the pairs: merged into an empty
// accumulator it gives back every value exactly, and the same state.
TEST(AccumulatorCollectTest, JsonObjectStateRoundTripsExactly) {
  Calls calls;
  const AggregateExpr call = calls.call("json_group_object(s, j)");
  EXPECT_TRUE(is_splittable(call));
  auto whole = create_accumulator_for_aggregate(call);
  // The values are chosen for what plain JSON would lose: the scale of a decimal, the difference
  // between float and double, and the types inside arrays, maps and structs. The label "json"
  // appears twice to show that repeats and their order survive. The smallest BigInt is written as
  // a subtraction because its magnitude alone does not fit a signed 64-bit literal.
  const std::vector<Row> rows = labelled({
      {txt("json"), json("{\"b\":[1,{\"c\":null}],\"a\":\"x\"}")},
      {txt("decimal"), dec("12.50")},
      {txt("double"), f64(0.1)},
      {txt("float"), V::float32(0.1f)},
      {txt("big"), i64(-9223372036854775807 - 1)},
      {txt("null"), null()},
      {txt("nested"), V::array({dec("1.0"), txt("q\"\n"), V::map({{txt("m"), boolean(false)}})})},
      {txt("struct"), V::structure({{"f", i32(7)}})},
      {txt("json"), json("[]")},
  });
  ASSERT_TRUE(feed(*whole, call, rows).has_value());
  const auto state = whole->state();
  ASSERT_TRUE(state.has_value());
  auto merged = create_accumulator_for_aggregate(call);
  ASSERT_TRUE(merged->merge(*state).has_value());
  // The states are compared as well as the results, because two values of different kinds can
  // print as the same JSON.
  EXPECT_EQ(*merged->state(), *state);
  EXPECT_EQ(show(*merged->finalize()), show(*whole->finalize()));
  // The float prints as its widened double, 0.10000000149011612, while the double prints as 0.1.
  EXPECT_EQ(show(*whole->finalize()),
            "Text(\"{\\\"json\\\":{\\\"a\\\":\\\"x\\\",\\\"b\\\":[1,{\\\"c\\\":null}]},\\\"decimal\\\":12.50,"
            "\\\"double\\\":0.1,\\\"float\\\":0.10000000149011612,\\\"big\\\":-9223372036854775808,"
            "\\\"null\\\":null,\\\"nested\\\":[1.0,\\\"q\\\\\\\"\\\\n\\\",{\\\"m\\\":false}],"
            "\\\"struct\\\":{\\\"f\\\":7},\\\"json\\\":[]}\")");
  // Values without a JSON form still round-trip through the state.
  auto blobs = create_accumulator_for_aggregate(call);
  // Feeding these values succeeds, and the check stays with the states: finalize is not called, as
  // it would have to write them as JSON. The byte 0xff cannot occur in UTF-8 text, so the blob
  // also shows that arbitrary bytes survive.
  ASSERT_TRUE(feed(*blobs, call, labelled({{txt("b"), V::blob("\x01\xff")}, {txt("t"), V::Time{5}}})).has_value());
  auto blobs_merged = create_accumulator_for_aggregate(call);
  ASSERT_TRUE(blobs_merged->merge(*blobs->state()).has_value());
  EXPECT_EQ(*blobs_merged->state(), *blobs->state());
}

TEST(AccumulatorCollectTest, JsonObjectStates) {
  Calls calls;
  // DISTINCT and NULL labels apply again to merged pairs.
  AggregateExpr call = calls.call("json_group_object(s, a)");
  call.distinct = true;
  auto acc = create_accumulator_for_aggregate(call);
  // A state is a JSON list of label and value pairs, with each value tagged by its kind and NULL
  // written as the bare string "Null". The pair (a,1) is in it twice and must come out once.
  const std::vector<SqlValue> state{txt("[[\"a\",{\"Integer\":1}],[\"a\",{\"Integer\":1}],[\"b\",\"Null\"]]")};
  ASSERT_TRUE(acc->merge(state).has_value());
  EXPECT_EQ(show(*acc->finalize()), "Text(\"{\\\"a\\\":1,\\\"b\\\":null}\")");

  struct MergeCase {
    std::vector<SqlValue> state;
    std::string error;
  };
  // The malformed documents are a list that is never closed, an object in place of the list, and a
  // complete list followed by other text.
  const std::vector<MergeCase> cases = {
      {{i32(1)}, "JSON_GROUP_OBJECT - partial state must be TEXT"},
      {{}, "JSON_GROUP_OBJECT - expected 1 state value(s), got 0"},
      {{txt("[[\"a\",{\"Integer\":1}]")}, "JSON_GROUP_OBJECT - invalid state: "},
      {{txt("{}")}, "JSON_GROUP_OBJECT - invalid state: "},
      {{txt("[[\"a\",{\"Integer\":1}]] x")}, "JSON_GROUP_OBJECT - invalid state: "},
  };
  for (const auto& c : cases) {
    const std::string got = error_text(calls.make("json_group_object(s, a)")->merge(c.state));
    // The parser's detail comes after the prefix, so just the known part is compared and the full
    // message is printed if it fails.
    EXPECT_EQ(got.substr(0, kInvalid.size() + c.error.size()), kInvalid + c.error) << got;
  }
  // Whitespace may follow the document.
  EXPECT_TRUE(calls.make("json_group_object(s, a)")->merge(std::vector<SqlValue>{txt("[] \n")}).has_value());

  // A state longer than 1 MiB is refused.
  auto big = calls.make("json_group_object(s, s)");
  // The value alone is as long as the limit, so the label and the brackets around it push the
  // state over. The update itself succeeds: the limit applies when the state is written, not while
  // rows are collected.
  const std::vector<SqlValue> row{txt("k"), txt(std::string(JsonObjectAccumulator::kMaxStateBytes, 'v'))};
  ASSERT_TRUE(big->update_values(row).has_value());
  EXPECT_EQ(error_text(big->state()), kInvalid + "JSON_GROUP_OBJECT - partial state exceeds 1048576 bytes");
}

// A document at the reader's nesting limit is one level deeper inside the
// aggregate: as text it is the result, as a JSON value it is refused
// instead of failing as a broken invariant.
TEST(AccumulatorCollectTest, DocumentsNestedPastTheLimitAreRefusedAsJsonValues) {
  const SqlValue deep = json(std::string(127, '[') + std::string(127, ']'));
  // The json helper falls back to NULL when parsing fails, and the cases below would then test
  // something else, so the test stops here unless the document was read.
  ASSERT_TRUE(deep.is<V::Json>());
  // Inside the aggregate's own array this one reaches 127 levels, which is still accepted, while
  // the deeper one reaches 128.
  const SqlValue shallower = json(std::string(126, '[') + std::string(126, ']'));
  const std::string too_deep_array = "evaluation error: invalid argument for JSON_GROUP_ARRAY: invalid JSON: ";
  const std::string too_deep_object = "evaluation error: invalid argument for JSON_GROUP_OBJECT: invalid JSON: ";
  Calls calls;
  const std::string as_text = result_text(calls.call("json_group_array(j)"), rows_of({deep}));
  // The expected text would be long, so the start is enough to show that a Text value came back
  // and not an error.
  EXPECT_EQ(as_text.substr(0, 7), "Text(\"[");
  EXPECT_EQ(result_text(calls.call("jsonb_agg(j)"), rows_of({deep})).substr(0, too_deep_array.size()),
            too_deep_array);
  EXPECT_EQ(result_text(calls.call("jsonb_agg(j)"), rows_of({shallower})).substr(0, 6), "Json([");
  // The object around the value adds a level just as the array did.
  EXPECT_EQ(result_text(calls.call("jsonb_object_agg(s, j)"), labelled({{txt("k"), deep}})).substr(0, too_deep_object.size()),
            too_deep_object);
  EXPECT_EQ(result_text(calls.call("json_group_object(s, j)"), labelled({{txt("k"), deep}})).substr(0, 7),
            "Text(\"{");
}

TEST(AccumulatorCollectTest, RetainedBytes) {
  Calls calls;
  auto concat = calls.make("string_agg(s, ';')");
  // Forty characters are too many for the string's own buffer in the common standard libraries, so
  // the text needs an allocation: 40 characters plus the terminator make the 41 bytes below. The
  // bounds are lower limits because a string or a list may reserve more than it uses.
  const SqlValue long_text = txt(std::string(40, 'x'));
  ASSERT_TRUE(concat->update(&long_text).has_value());
  // One list slot, the part's own allocation.
  EXPECT_GE(concat->retained_bytes(), 24u + 41u);

  const AggregateExpr ordered = calls.call("string_agg(s, ',' ORDER BY a)");
  auto keyed_acc = create_accumulator_for_aggregate(ordered);
  ASSERT_TRUE(feed(*keyed_acc, ordered, {Row{{long_text}, {i64(1)}}}).has_value());
  // The sort key is kept with the text and adds the eight bytes of a BigInt.
  EXPECT_GE(keyed_acc->retained_bytes(), 8u + 41u);

  auto json_array = calls.make("json_group_array(s)");
  ASSERT_TRUE(json_array->update(&long_text).has_value());
  // The JSON array counts the characters of the value, exactly 40, without the terminator or any
  // spare capacity.
  EXPECT_EQ(json_array->retained_bytes(), 40u);
  EXPECT_EQ(calls.make("array_agg(s)")->retained_bytes(), 0u);

  auto object = calls.make("json_group_object(s, a)");
  const std::vector<SqlValue> pair{txt("k"), i32(1)};
  ASSERT_TRUE(object->update_values(pair).has_value());
  EXPECT_EQ(object->retained_bytes(), 4u);  // a short label lives inside its string
}

}  // namespace
}  // namespace quivel_sql::aggregate
