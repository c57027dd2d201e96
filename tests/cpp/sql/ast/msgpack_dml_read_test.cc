// Reading query blocks and the DML statements from MessagePack: documents
// built by hand for the edges of every record (defaults, positions, array
// lengths, tags, exact messages), then documents of the parser library for
// every query and DML form.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/msgpack/decode.h"
#include "core/msgpack/prescan.h"
#include "parser/quivel_sql_parser.h"
#include "sql/ast/debug.h"
#include "sql/ast/msgpack_builder.h"
#include "sql/ast/read_test_util.h"
#include "sql/ast/msgpack_read.h"

namespace quivel_sql::ast {
namespace {

using namespace msgpack_build;

using Entries = std::vector<std::pair<std::string, std::string>>;
using Pick = std::function<std::string(const StatementKind&)>;

// One row of a test table. Success and failure share a single expected string, so a row fixes both
// the outcome and its exact text in one comparison. Rows are brace-initialised by position, so the
// order name, bytes, expected must stay as it is.
struct Case {
  // Only labels a failed comparison and is never looked up, so rows of one table may share a name,
  // as the "lower case" rows of CopyParts do.
  std::string name;
  // The encoded statement kind alone, for example a tagged Select record, without the statement
  // list and the statement record with its span that enclose a kind in a full document.
  std::string bytes;
  std::string expected;  // "ok: <picked part>" or "error: <message>"
};

// Keys and values must already be encoded, since they are joined to the header byte for byte. The
// header counts entries, not distinct keys, and nothing is merged or sorted. Repeated keys and
// unusual orders therefore reach the reader just as a row lists them, which the duplicate-field
// rows depend on.
std::string map_of(const Entries& entries) {
  std::string out = map_header(entries.size());
  for (const auto& [k, v] : entries) out += k + v;
  return out;
}
// Takes a vector so that arrays whose length is worked out at run time, such as the cut-down field
// lists of the length rows, can be built. The header counts the strings given, so each must hold
// exactly one encoded value; an empty string would be counted without adding a value.
std::string arr_of(const std::vector<std::string>& elements) {
  std::string out = array_header(elements.size());
  for (const std::string& e : elements) out += e;
  return out;
}
// A tagged record with its tag first.
std::string tagged(std::string_view variant, const Entries& entries = {}) {
  // The tag counts as an entry of its own: tagged("Stdout") is a map of one entry, and
  // tagged("Values") with one field is a map of two. Entries are appended without a check, so
  // passing a second `variant` here would produce a repeated tag.
  Entries all{kv("variant", str(variant))};
  all.insert(all.end(), entries.begin(), entries.end());
  return map_of(all);
}
// An entry whose key is raw bytes, and one whose key is given encoded.
std::pair<std::string, std::string> bkv(std::string_view key, std::string value) {
  // Only the key is encoded here; the value must arrive encoded. The key's bytes differ from those
  // of the same name written as text, so changed() does not see the two as one key and appends
  // this entry instead of replacing the text one.
  return {bin(key), std::move(value)};
}
// With the key given encoded, a row can use a field's position, or a value that is no valid key at
// all, such as nil, a boolean or an array. A position never equals the encoded name, so changed()
// appends it: that is how rows repeat a field under two spellings.
std::pair<std::string, std::string> ikv(std::string key, std::string value) {
  return {std::move(key), std::move(value)};
}

// `base` with each change put in place of the entry under the same key, or
// added at the end.
Entries changed(Entries base, const Entries& changes) {
  // Keys are compared in encoded form, and a replaced entry keeps its place, so the field order of
  // the base survives. Changing `distinct` in the SELECT base leaves it first of four entries,
  // while a new `limit` becomes the fifth.
  for (const auto& change : changes) {
    bool replaced = false;
    for (auto& entry : base) {
      // The loop goes on after a match, so if the base held the same key twice, both values would
      // be replaced.
      if (entry.first == change.first) {
        entry.second = change.second;
        replaced = true;
      }
    }
    // Appending waits until the walk over `base` is over, because push_back may move the elements
    // being walked. An entry appended here is seen by the changes after it: two changes with the
    // same new key leave one entry holding the second value, so this function cannot be used to
    // write a key twice.
    if (!replaced) base.push_back(change);
  }
  return base;
}
Entries without(Entries base, std::string_view key) {
  // Matches the key in its text encoding only, so an entry keyed by bytes or by position stays. A
  // key that is absent leaves the entries as they were, without any sign of it, so a misspelt name
  // in a row would quietly test the complete record.
  std::erase_if(base, [&](const auto& e) { return e.first == str(key); });
  return base;
}

// A statement kind read by the buffered rules, as the statement reader
// hands it on, and the part of it that a table looks at.
std::string read_kind(std::string_view bytes, const Pick& pick) {
  // The bytes are decoded to a value first and the kind is read from that value, not straight from
  // the bytes. Whatever goes wrong in the reading comes back as text, so a table compares one
  // string per row whatever the outcome.
  auto r = msgpack::read_statement_kind(value_of(bytes));
  if (!r) return "error: " + r.error().message;
  // The pick runs only on a successful reading. It may therefore take the statement to be of the
  // kind its table is about, and rows expecting an error need no pick that suits them.
  return "ok: " + pick(*r);
}

void run(const std::vector<Case>& cases, const Pick& pick) {
  // EXPECT keeps the table going after a mismatch, so one run reports every row that differs, each
  // under its name. One pick serves all rows: a row whose interesting part lies elsewhere needs a
  // table of its own.
  for (const Case& c : cases) EXPECT_EQ(read_kind(c.bytes, pick), c.expected) << c.name;
}

// ---- well-formed fragments and their renderings

const std::string S = "Span { start: Location { line: 1, column: 1 }, end: Location { line: 1, column: 6 } }";
// Rendering of the span a record gets when its document gives none. Its zeros differ from the
// well-formed span's numbers, so an expected text shows whether a span was read or left at its
// default.
const std::string Z = "Span { start: Location { line: 0, column: 0 }, end: Location { line: 0, column: 0 } }";

// Must agree to the letter with the debug rendering of what column() encodes: an unqualified
// reference carrying the well-formed span. Most tables use it to show which expression landed in
// which field.
std::string col_dbg(std::string_view name) {
  return "Expr { kind: ColumnRef { table: None, column: \"" + std::string(name) + "\" }, span: " + S + " }";
}
// The least a FROM table can consist of. Alias and column aliases are left out, so each use of it
// also relies on their defaults, which table_dbg spells out as None and an empty list.
std::string table(std::string_view name) { return tagged("Table", {kv("name", str(name)), kv("span", span())}); }
// Counterpart of table(): the two must change together, since joins, UPDATE, DELETE and MERGE rows
// nest this text inside longer renderings.
std::string table_dbg(std::string_view name) {
  return "Table { name: \"" + std::string(name) + "\", alias: None, columns: [], span: " + S + " }";
}
// The shortest query body that reads: VALUES needs only `rows`, and an empty list will do. It
// stands in wherever a row needs some query but is about the record around it.
std::string values_body() { return tagged("Values", {kv("rows", arr({}))}); }
// Rendering of values_body() with each omitted field at its default: None for the optional parts,
// empty lists, false, and the zero span. Rows that set a field spell out their own text instead.
const std::string kValuesBody =
    "Values { with: None, rows: [], set_operations: [], order_by: [], limit: None, offset: None, "
    "limit_with_ties: false, span: " + Z + " }";

// A query block's rendering with the well-formed span for its zero span.
std::string spanned(const std::string& rendering) {
  // Works only on a rendering that ends in the zero span and the closing " }". The cut takes off
  // Z.size() + 2 characters, the 2 being that " }", which leaves the text ending in "span: "; the
  // well-formed span and a new " }" then follow. Earlier zero spans inside the rendering are not
  // touched.
  return rendering.substr(0, rendering.size() - Z.size() - 2) + S + " }";
}

// The four fields a SELECT map must have; the other twelve have defaults in the map form. The tag
// is left out on purpose of use: callers put it first through tagged(), put it last, or leave it
// off to test its absence.
Entries select_base() {
  return {kv("distinct", boolean(false)), kv("projection", arr({})), kv("from", arr({})), kv("order_by", arr({}))};
}
// A change under one of the base keys replaces that value, any other is added behind the four. The
// remaining required fields stay valid, so an expected error can only come from the change itself.
std::string select_with(const Entries& changes) { return tagged("Select", changed(select_base(), changes)); }
// The smallest SELECT that reads, used as a nested query as well as a whole statement kind.
std::string select_body() { return select_with({}); }
// Fields appear in declaration order, which is also the order of positions in the array form:
// `with` is 0, `distinct` 1, and `span` 15. GROUP BY defaults to None rather than an empty list,
// unlike the windows and the set operations.
const std::string kSelectBody =
    "Select { with: None, distinct: false, distinct_on: [], projection: [], from: [], selection: None, "
    "group_by: None, having: None, windows: [], qualify: None, set_operations: [], order_by: [], limit: None, "
    "offset: None, limit_with_ties: false, span: " + Z + " }";
// The fourteen elements a SELECT array cannot do without.
std::vector<std::string> select_elements(std::size_t n) {
  // All sixteen fields in position order, nil standing for an absent optional part. After `offset`
  // at position 13 only `limit_with_ties` and `span` are left, and those two have defaults, which
  // is why fourteen elements are enough.
  std::vector<std::string> all = {nil(), boolean(false), arr({}), arr({}), arr({}), nil(), nil(), nil(),
                                  arr({}), nil(), arr({}), arr({}), nil(), nil(), boolean(false), span()};
  // The tag takes index 0 of the result, so field i sits at index i + 1 and the encoded array has
  // n + 1 elements. The lengths in the expected messages count fields without the tag.
  std::vector<std::string> out = {str("Select")};
  // Beyond the sixteen known fields the list is filled with nil, so a surplus element is a valid
  // value in itself and only the count can be at fault: with n = 17 there is one such nil.
  for (std::size_t i = 0; i < n; ++i) out.push_back(i < all.size() ? all[i] : nil());
  return out;
}

// The value is always the column `v`, so rows vary the assigned name only. assignment_dbg renders
// the same fixed value and has to follow any change made here.
std::string assignment(std::string_view column_name) {
  return map({kv("column", str(column_name)), kv("value", column("v")), kv("span", span())});
}
std::string assignment_dbg(std::string_view column_name) {
  return "Assignment { column: \"" + std::string(column_name) + "\", value: " + col_dbg("v") + ", span: " + S + " }";
}

// Returns a reference into the variant, valid as long as the statement kind lives. std::get throws
// std::bad_variant_access if another kind was read, so a pick built on this fits only tables whose
// successful rows all yield T.
template <class T>
const T& as(const StatementKind& k) {
  return std::get<T>(k);
}
// Rendering only the front element keeps expected texts short. The test for emptiness has to come
// first, because front() on an empty vector is undefined; an empty list is shown as "<empty>",
// which no element renders to.
template <class L>
std::string first_of(const L& list) {
  return list.empty() ? "<empty>" : debug_string(list.front());
}

// Renders every field, so a table using it also notices a value that ended up in a neighbouring
// field. The picks below narrow the text down to one field of a SELECT.
const Pick kWhole = [](const StatementKind& k) { return debug_string(k); };
// Later items of the list do not show, yet a broken second item still fails its row: the reader's
// error covers the whole list and is returned before any pick runs.
const Pick kFrom0 = [](const StatementKind& k) { return first_of(as<Select>(k).from); };
const Pick kProjection0 = [](const StatementKind& k) { return first_of(as<Select>(k).projection); };
// Shows the first link of a chain only, with its right operand rendered in full.
const Pick kSetOp0 = [](const StatementKind& k) { return first_of(as<Select>(k).set_operations); };
const Pick kOrderBy = [](const StatementKind& k) { return debug_string(as<Select>(k).order_by); };
// The field is optional and is rendered as such, so the expected texts begin with "Some(" and can
// be told from an absent clause.
const Pick kWith = [](const StatementKind& k) { return debug_string(as<Select>(k).with); };
// Kept as an optional list: None for an absent clause and Some([]) for an empty one are different
// results, and the rendering keeps them apart.
const Pick kGroupBy = [](const StatementKind& k) { return debug_string(as<Select>(k).group_by); };
const Pick kWindows = [](const StatementKind& k) { return debug_string(as<Select>(k).windows); };

// ---------------------------------------------------------------- query blocks

TEST(QueryBlockReadTest, Select) {
  // Covers both forms of the record. In a map, fields may come by name or position in any order
  // and unknown ones are skipped; in an array, the place alone decides. Nil suits an optional
  // field such as `with`, but a list or a flag refuses it even where leaving the field out would
  // give the default.
  const std::string ok = "ok: " + kSelectBody;
  // How to read the lengths: reading stops at the first position that is missing and has no
  // default, and reports that position. With 9 fields, `qualify` (9) and `set_operations` (10)
  // default and `order_by` is missing, hence 11. With 6, `group_by` is missing, hence 6. With
  // none, `with` defaults and `distinct` is missing, hence 1.
  auto elements = [](std::size_t n) { return arr_of(select_elements(n)); };
  // When several required keys are absent from a map, the first in field order is named: without
  // `distinct` and `from` the message is about `distinct`. Position keys count from 0, so 15 is
  // `span`, and 16 and 255 are beyond the record and skipped whatever they hold. The same 15 in a
  // 16-bit encoding is refused as a key, as is a signed 1.
  run({
          {"the four required keys", select_body(), ok},
          {"no order_by", tagged("Select", without(select_base(), "order_by")), "error: missing field `order_by`"},
          {"no distinct, no from",
           tagged("Select", without(without(select_base(), "distinct"), "from")), "error: missing field `distinct`"},
          {"no projection, no order_by",
           tagged("Select", without(without(select_base(), "projection"), "order_by")),
           "error: missing field `projection`"},
          {"empty map", tagged("Select"), "error: missing field `distinct`"},
          {"array of 14", elements(14), ok},
          {"array of 16", elements(16), "ok: " + spanned(kSelectBody)},
          {"array of 13", elements(13), "error: invalid length 13, expected struct Select with 16 elements"},
          // Windows, QUALIFY and the set operations take their defaults; ORDER BY does not.
          {"array of 9", elements(9), "error: invalid length 11, expected struct Select with 16 elements"},
          {"array of 6", elements(6), "error: invalid length 6, expected struct Select with 16 elements"},
          {"array of 1", elements(1), "error: invalid length 1, expected struct Select with 16 elements"},
          {"empty array", elements(0), "error: invalid length 1, expected struct Select with 16 elements"},
          {"array of 17", elements(17), "error: invalid length 17, expected 16 elements in sequence"},
          {"array of 17 with a bad field", [&] {
             // Index 2 because the tag is at 0 and `with` at 1. This array has both a field of the
             // wrong type and one element too many; the type error is expected, since fields are
             // read in order and the surplus is only noticed after the last of them.
             auto e = select_elements(17);
             e[2] = str("x");  // distinct
             return arr_of(e);
           }(),
           "error: invalid type: string \"x\", expected a boolean"},
          {"key 15 is span", select_with({ikv(fix(15), span())}),
           "ok: " + spanned(kSelectBody)},
          {"keys 16 and 255 skipped", select_with({ikv(fix(16), map({kv("x", nil())})), ikv(u8(255), ext1(1, 'x'))}),
           ok},
          {"key 15 as uint 16", select_with({ikv(u16(15), span())}),
           "error: invalid type: integer `15`, expected field identifier"},
          {"key as int 8", select_with({ikv(i8(1), boolean(true))}),
           "error: invalid type: integer `1`, expected field identifier"},
          {"key in other case skipped", select_with({kv("Distinct", str("whatever")), kv("ORDER_BY", nil())}), ok},
          {"keys as bytes", tagged("Select", {bkv("distinct", boolean(false)), bkv("projection", arr({})),
                                              bkv("from", arr({})), bkv("order_by", arr({}))}),
           ok},
          {"distinct nil", select_with({kv("distinct", nil())}), "error: invalid type: unit value, expected a boolean"},
          {"distinct as text", select_with({kv("distinct", str("true"))}),
           "error: invalid type: string \"true\", expected a boolean"},
          {"limit_with_ties nil", select_with({kv("limit_with_ties", nil())}),
           "error: invalid type: unit value, expected a boolean"},
          {"with nil", select_with({kv("with", nil())}), ok},
          {"windows nil", select_with({kv("windows", nil())}), "error: invalid type: unit value, expected a sequence"},
          {"distinct_on nil", select_with({kv("distinct_on", nil())}),
           "error: invalid type: unit value, expected a sequence"},
          {"projection nil", select_with({kv("projection", nil())}),
           "error: invalid type: unit value, expected a sequence"},
          {"span nil", select_with({kv("span", nil())}), "error: invalid type: unit value, expected struct Span"},
      },
      kWhole);

  // Repeated keys, also where the first value was nil.
  auto twice = [](std::string key, std::string first, std::string second) {
    // Entries are pushed directly because changed() would merge them into one. For `distinct` the
    // base already has an entry, so the key occurs three times; for `limit` it occurs twice.
    Entries e = select_base();
    e.push_back(kv(key, std::move(first)));
    e.push_back(kv(key, std::move(second)));
    return tagged("Select", e);
  };
  // A field counts as seen once its key was met, even if the value was nil, so "nil then a value"
  // is a repetition and not a late assignment. The second `having` holds an extension value that
  // is no expression, yet the message is about the duplicate: the repeated key is refused before
  // its value is looked at.
  run({
          {"distinct twice", twice("distinct", boolean(false), boolean(false)), "error: duplicate field `distinct`"},
          {"limit nil then a value", twice("limit", nil(), column("a")), "error: duplicate field `limit`"},
          {"qualify twice", twice("qualify", nil(), nil()), "error: duplicate field `qualify`"},
          {"second value not read", twice("having", nil(), ext1(0, 'x')), "error: duplicate field `having`"},
      },
      kWhole);

  // Three neighbouring fields are rendered side by side so that a swap between limit and offset
  // shows. The columns `l` and `o` differ for the same reason.
  const Pick limits = [](const StatementKind& k) {
    const Select& s = as<Select>(k);
    return debug_string(s.limit) + " " + debug_string(s.offset) + " " + debug_string(s.limit_with_ties);
  };
  // This row needs a pick of its own, hence a table of one row.
  run({{"limit, offset, with ties",
        select_with({kv("limit", column("l")), kv("offset", column("o")), kv("limit_with_ties", boolean(true))}),
        "ok: Some(" + col_dbg("l") + ") Some(" + col_dbg("o") + ") true"}},
      limits);
}

TEST(QueryBlockReadTest, Values) {
  // VALUES has eight fields: `with` at 0, `rows` at 1, `set_operations`, `order_by`, `limit`,
  // `offset`, `limit_with_ties`, and `span` at 7. Only `rows` is required, in maps and in arrays
  // alike.
  const std::string ok = "ok: " + kValuesBody;
  // One row of two expressions and one without any: rows need not be equally wide, nor filled, for
  // the reader to accept them.
  const std::string rows = arr({arr({column("a"), column("b")}), arr({})});
  // Since everything behind `rows` has a default, an array ending there is complete. With `with`
  // alone, position 1 is missing and the length is 1; with no field at all `with` defaults first,
  // so the length is again 1 and not 0. Nine fields exceed the eight, and the message then gives
  // the full count, 9.
  run({
          {"rows only", values_body(), ok},
          {"no rows", tagged("Values", {kv("order_by", arr({}))}), "error: missing field `rows`"},
          {"empty map", tagged("Values"), "error: missing field `rows`"},
          {"rows kept in order", tagged("Values", {kv("rows", rows)}),
           "ok: Values { with: None, rows: [[" + col_dbg("a") + ", " + col_dbg("b") +
               "], []], set_operations: [], order_by: [], limit: None, offset: None, limit_with_ties: false, span: " +
               Z + " }"},
          {"with and rows as an array", arr({str("Values"), nil(), arr({})}), ok},
          {"with alone", arr({str("Values"), nil()}),
           "error: invalid length 1, expected struct Values with 8 elements"},
          {"empty array", arr({str("Values")}), "error: invalid length 1, expected struct Values with 8 elements"},
          {"array of 8", arr({str("Values"), nil(), arr({}), arr({}), arr({}), nil(), nil(), boolean(false), span()}),
           "ok: " + spanned(kValuesBody)},
          {"array of 9", arr({str("Values"), nil(), arr({}), arr({}), arr({}), nil(), nil(), boolean(false), span(),
                              nil()}),
           "error: invalid length 9, expected 8 elements in sequence"},
          {"key 7 is span, key 8 skipped", tagged("Values", {kv("rows", arr({})), ikv(fix(7), span()),
                                                             ikv(fix(8), str("x"))}),
           "ok: " + spanned(kValuesBody)},
          {"rows nil", tagged("Values", {kv("rows", nil())}), "error: invalid type: unit value, expected a sequence"},
          {"a row that is no list", tagged("Values", {kv("rows", arr({column("a")}))}),
           "error: invalid type: map, expected a sequence"},
          {"order_by nil", tagged("Values", {kv("rows", arr({})), kv("order_by", nil())}),
           "error: invalid type: unit value, expected a sequence"},
          {"limit_with_ties as integer", tagged("Values", {kv("rows", arr({})), kv("limit_with_ties", fix(1))}),
           "error: invalid type: integer `1`, expected a boolean"},
          {"rows twice", tagged("Values", {kv("rows", arr({})), kv("rows", arr({}))}), "error: duplicate field `rows`"},
      },
      kWhole);
}

// Query bodies stand where a query, not a statement, is held: here the
// query of an INSERT source.
TEST(QueryBlockReadTest, QueryBody) {
  // Wraps the body in a valid INSERT whose source is of the Query variant. Table, span and source
  // are fixed and correct, so a failing row can only fail inside the body.
  auto in_insert = [](std::string body) {
    return tagged("Insert", {kv("table", str("t")), kv("source", tagged("Query", {kv("query", std::move(body))})),
                             kv("span", span())});
  };
  // Goes straight to the query inside the source; both std::get calls throw if the INSERT or its
  // source turned out to be another variant.
  const Pick query = [](const StatementKind& k) {
    return debug_string(std::get<insert_source::Query>(as<Insert>(k).source).query);
  };
  // The tag may stand anywhere in the map, be text or bytes, or be an index: 0 is Select, 1 is
  // Values, and 2 is out of range. Content met before the tag cannot be judged yet, so with
  // `distinct` nil and an unknown tag behind it, the tag's error is the one reported. Once the tag
  // is known, the lengths follow the rules of the chosen block.
  run({
          {"select", in_insert(select_body()), "ok: " + kSelectBody},
          {"tag last", in_insert(map_of(changed(select_base(), {kv("variant", str("Select"))}))), "ok: " + kSelectBody},
          {"tag as bytes", in_insert(map_of(changed(select_base(), {bkv("variant", bin("Select"))}))),
           "ok: " + kSelectBody},
          {"tag 1", in_insert(map({kv("variant", fix(1)), kv("rows", arr({}))})), "ok: " + kValuesBody},
          {"tag 2", in_insert(map({kv("variant", fix(2)), kv("rows", arr({}))})),
           "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {"lower-case name", in_insert(tagged("select", select_base())),
           "error: unknown variant `select`, expected `Select` or `Values`"},
          {"tag judged before the content", in_insert(map({kv("distinct", nil()), kv("variant", str("Nope"))})),
           "error: unknown variant `Nope`, expected `Select` or `Values`"},
          {"values array", in_insert(arr({str("Values"), nil(), arr({})})), "ok: " + kValuesBody},
          {"empty select array", in_insert(arr({str("Select")})),
           "error: invalid length 1, expected struct Select with 16 elements"},
          {"select array", in_insert(arr_of(select_elements(14))), "ok: " + kSelectBody},
          {"values without rows", in_insert(tagged("Values")), "error: missing field `rows`"},
          {"no tag", in_insert(map_of(select_base())), "error: missing field `variant`"},
          {"empty array", in_insert(arr({})), "error: missing field `variant`"},
          {"tag twice", in_insert(map({kv("variant", str("Values")), kv("variant", str("Values"))})),
           "error: duplicate field `variant`"},
          {"text", in_insert(str("Select")),
           "error: invalid type: string \"Select\", expected internally tagged enum QueryBody"},
          {"nil", in_insert(nil()), "error: invalid type: unit value, expected internally tagged enum QueryBody"},
          {"tag of the wrong kind", in_insert(map({kv("variant", boolean(true))})),
           "error: invalid type: boolean `true`, expected variant identifier"},
      },
      query);
}

// ---------------------------------------------------------------- set operations, ORDER BY, WITH

TEST(QueryPartsReadTest, SetOperations) {
  // Leaves the span out, which a set operation allows, so results built from it carry the zero
  // span. The operator is passed encoded because many rows give it as a map, an integer or nil
  // instead of a name.
  auto link = [](std::string op, bool all = false) {
    return map({kv("operator", std::move(op)), kv("all", boolean(all)), kv("right", values_body())});
  };
  // Puts exactly one element into the list, so the first-link pick shows all there is.
  auto in_select = [](std::string element) { return select_with({kv("set_operations", arr({std::move(element)}))}); };
  // The span is a parameter since it tells two cases apart: zero where the link gave none,
  // well-formed where it did. The right operand is the same empty VALUES throughout.
  auto link_dbg = [](std::string_view op, bool all, const std::string& sp) {
    return "ok: SetOperation { operator: " + std::string(op) + ", all: " + (all ? "true" : "false") +
           ", right: " + kValuesBody + ", span: " + sp + " }";
  };
  // With three or more variants the message lists them after "one of"; enums of two are worded
  // "`A` or `B`" instead, as the query body's tag error is.
  const std::string kOps = "one of `Union`, `Intersect`, `Except`";
  // Operator, `all` and `right` are required and `span` at position 3 is not, so three elements
  // suffice and two report length 2. An operator is a name, or a map of one entry whose key is a
  // name, bytes or an index and whose value is nil or an empty map. A bare integer or bare bytes
  // are refused, though either may be the key. In the bytes key, 0xff is no UTF-8 and shows up as
  // the replacement character.
  run({
          {"no span", in_select(link(str("Union"))), link_dbg("Union", false, Z)},
          {"span", in_select(map({kv("operator", str("Union")), kv("all", boolean(false)), kv("right", values_body()),
                                  kv("span", span())})),
           link_dbg("Union", false, S)},
          {"array of three", in_select(arr({str("Except"), boolean(true), values_body()})),
           link_dbg("Except", true, Z)},
          {"array of four", in_select(arr({str("Except"), boolean(true), values_body(), span()})),
           link_dbg("Except", true, S)},
          {"array of two", in_select(arr({str("Except"), boolean(true)})),
           "error: invalid length 2, expected struct SetOperation with 4 elements"},
          {"empty array", in_select(arr({})), "error: invalid length 0, expected struct SetOperation with 4 elements"},
          {"array of five", in_select(arr({str("Except"), boolean(true), values_body(), span(), nil()})),
           "error: invalid length 5, expected 4 elements in sequence"},
          {"positions as keys", in_select(map({ikv(fix(2), values_body()), ikv(fix(0), str("Intersect")),
                                               ikv(fix(1), boolean(true)), ikv(fix(4), nil())})),
           link_dbg("Intersect", true, Z)},
          // The operator.
          {"one-entry map", in_select(link(map({kv("Intersect", nil())}))), link_dbg("Intersect", false, Z)},
          {"one-entry map to empty map", in_select(link(map({kv("Intersect", map({}))}))),
           link_dbg("Intersect", false, Z)},
          {"map key 0", in_select(link(map({ikv(fix(0), nil())}))), link_dbg("Union", false, Z)},
          {"map key as bytes", in_select(link(map({bkv("Except", nil())}))), link_dbg("Except", false, Z)},
          {"two-entry map", in_select(link(map({kv("Union", nil()), kv("Except", nil())}))),
           "error: invalid value: map, expected map with a single key"},
          {"empty map", in_select(link(map({}))), "error: invalid value: map, expected map with a single key"},
          {"map to an integer", in_select(link(map({kv("Union", fix(5))}))),
           "error: invalid type: integer `5`, expected unit"},
          {"name judged before the value", in_select(link(map({kv("Nope", fix(5))}))),
           "error: unknown variant `Nope`, expected " + kOps},
          {"upper case", in_select(link(str("UNION"))), "error: unknown variant `UNION`, expected " + kOps},
          {"integer", in_select(link(fix(0))), "error: invalid type: integer `0`, expected string or map"},
          {"bytes", in_select(link(bin("Union"))), "error: invalid type: byte array, expected string or map"},
          {"nil", in_select(link(nil())), "error: invalid type: unit value, expected string or map"},
          {"index 3", in_select(link(map({ikv(fix(3), nil())}))),
           "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
          {"boolean key", in_select(link(map({ikv(boolean(true), nil())}))),
           "error: invalid type: boolean `true`, expected variant identifier"},
          {"bytes key not UTF-8", in_select(link(map({bkv("Un\xff", nil())}))),
           "error: unknown variant `Un\xef\xbf\xbd`, expected " + kOps},
          // The other fields.
          {"all nil", in_select(map({kv("operator", str("Union")), kv("all", nil()), kv("right", values_body())})),
           "error: invalid type: unit value, expected a boolean"},
          {"no all", in_select(map({kv("operator", str("Union")), kv("right", values_body())})),
           "error: missing field `all`"},
          {"no right", in_select(map({kv("operator", str("Union")), kv("all", boolean(false))})),
           "error: missing field `right`"},
          {"nothing", in_select(map({})), "error: missing field `operator`"},
          {"right nil", in_select(map({kv("operator", str("Union")), kv("all", boolean(false)), kv("right", nil())})),
           "error: invalid type: unit value, expected internally tagged enum QueryBody"},
          {"element as text", in_select(str("UNION")),
           "error: invalid type: string \"UNION\", expected struct SetOperation"},
          {"list nil", select_with({kv("set_operations", nil())}),
           "error: invalid type: unit value, expected a sequence"},
      },
      kSetOp0);

  // A right operand with its own chain is kept as written.
  const std::string inner = select_with({kv("set_operations", arr({link(str("Except"))}))});
  // The UNION's right operand is a SELECT that has a chain of its own, an EXCEPT with an empty
  // VALUES. Nothing here sits in the outer list besides the UNION.
  const std::string outer = select_with({kv("set_operations", arr({map(
      {kv("operator", str("Union")), kv("all", boolean(true)), kv("right", inner)})}))});
  // Walks from the outer link to the link inside its right operand, then counts the set operations
  // of the innermost VALUES. at(0) and std::get throw on a missing link or another block, so a
  // different tree cannot pass unnoticed.
  const Pick chain = [](const StatementKind& k) {
    const SetOperation& link = as<Select>(k).set_operations.at(0);
    const auto& right = std::get<Select>(*link.right);
    return std::string(enum_name(link.op)) + " > " + std::string(enum_name(right.set_operations.at(0).op)) + " > " +
           std::to_string(std::get<Values>(*right.set_operations.at(0).right).set_operations.size());
  };
  // "Union > Except > 0" means the EXCEPT stayed inside the UNION's right operand. Had the reader
  // flattened the chain, the outer list would have two links and the right operand none, and the
  // pick's second at(0) would throw.
  run({{"nested chain", outer, "ok: Union > Except > 0"}}, chain);
}

TEST(QueryPartsReadTest, OrderBy) {
  // Takes the elements as encoded values, so a row may put text, nil or an array where an ORDER BY
  // item belongs.
  auto in_select = [](std::vector<std::string> items) { return select_with({kv("order_by", arr_of(items))}); };
  // Both directions render as None: an unstated direction is kept as unstated and not turned into
  // ascending.
  const std::string item_dbg =
      "OrderByExpr { expr: " + col_dbg("a") + ", asc: None, nulls_first: None, span: " + S + " }";
  // Here the span is required, unlike that of a query block. Positions are `expr`, `asc`,
  // `nulls_first`, `span`, so three elements lack position 3 and report length 3. Nil and absence
  // both give None for a direction, but writing `asc` twice fails even when both are nil. A fault
  // in the third item fails the list, and the message does not say which item it was.
  run({
          {"empty", in_select({}), "ok: []"},
          {"expr only", in_select({map({kv("expr", column("a"))})}), "error: missing field `span`"},
          {"nothing", in_select({map({})}), "error: missing field `expr`"},
          {"expr and span", in_select({map({kv("expr", column("a")), kv("span", span())})}), "ok: [" + item_dbg + "]"},
          {"nil directions", in_select({map({kv("expr", column("a")), kv("asc", nil()), kv("nulls_first", nil()),
                                             kv("span", span())})}),
           "ok: [" + item_dbg + "]"},
          {"array of four", in_select({arr({column("a"), boolean(true), boolean(false), span()})}),
           "ok: [OrderByExpr { expr: " + col_dbg("a") + ", asc: Some(true), nulls_first: Some(false), span: " + S +
               " }]"},
          {"array of three", in_select({arr({column("a"), nil(), nil()})}),
           "error: invalid length 3, expected struct OrderByExpr with 4 elements"},
          {"array of five", in_select({arr({column("a"), nil(), nil(), span(), nil()})}),
           "error: invalid length 5, expected 4 elements in sequence"},
          {"asc as integer", in_select({map({kv("expr", column("a")), kv("asc", fix(1)), kv("span", span())})}),
           "error: invalid type: integer `1`, expected a boolean"},
          {"asc nil twice", in_select({map({kv("expr", column("a")), kv("asc", nil()), kv("asc", nil())})}),
           "error: duplicate field `asc`"},
          {"item as text", in_select({str("a")}), "error: invalid type: string \"a\", expected struct OrderByExpr"},
          {"item nil", in_select({nil()}), "error: invalid type: unit value, expected struct OrderByExpr"},
          {"third item fails", in_select({map({kv("expr", column("a")), kv("span", span())}),
                                          map({kv("expr", column("b")), kv("span", span())}), map({})}),
           "error: missing field `expr`"},
          {"list nil", select_with({kv("order_by", nil())}), "error: invalid type: unit value, expected a sequence"},
      },
      kOrderBy);
}

TEST(QueryPartsReadTest, WithClause) {
  // Replaces nothing in the base, as the SELECT base has no `with`; the clause is appended as a
  // fifth field.
  auto in_select = [](std::string with) { return select_with({kv("with", std::move(with))}); };
  // A complete clause around the given table expressions, so that rows about one expression cannot
  // fail on the clause itself.
  auto clause = [](std::vector<std::string> ctes) {
    return map({kv("recursive", boolean(false)), kv("ctes", arr_of(ctes)), kv("span", span())});
  };
  // Name, query and span are the same in each row; only the column list varies, which is the field
  // with a default.
  auto cte_dbg = [](const std::string& columns) {
    return "CommonTableExpr { name: \"c\", columns: " + columns + ", query: " + kValuesBody + ", span: " + S + " }";
  };
  // Includes the "ok: " prefix and the Some( ) of the optional clause, so rows pass just the text
  // between the brackets of `ctes`.
  auto clause_dbg = [](const std::string& ctes) {
    return "ok: Some(WithClause { recursive: false, ctes: [" + ctes + "], span: " + S + " })";
  };
  // All three fields of the clause are required, so an array of two reports length 2. In a table
  // expression only `columns`, at position 1, has a default: an array holding just the name passes
  // over it and lacks `query`, hence length 2, while an empty one already lacks the name, hence 0.
  // The default does not make nil acceptable for `columns`.
  run({
          {"no common table expressions", in_select(clause({})), clause_dbg("")},
          {"recursive", in_select(map({kv("recursive", boolean(true)), kv("ctes", arr({})), kv("span", span())})),
           "ok: Some(WithClause { recursive: true, ctes: [], span: " + S + " })"},
          {"no recursive", in_select(map({kv("ctes", arr({})), kv("span", span())})),
           "error: missing field `recursive`"},
          {"no span", in_select(map({kv("recursive", boolean(false)), kv("ctes", arr({}))})),
           "error: missing field `span`"},
          {"recursive nil", in_select(map({kv("recursive", nil()), kv("ctes", arr({})), kv("span", span())})),
           "error: invalid type: unit value, expected a boolean"},
          {"array", in_select(arr({boolean(false), arr({}), span()})), clause_dbg("")},
          {"array of two", in_select(arr({boolean(false), arr({})})),
           "error: invalid length 2, expected struct WithClause with 3 elements"},
          {"array of four", in_select(arr({boolean(false), arr({}), span(), nil()})),
           "error: invalid length 4, expected 3 elements in sequence"},
          {"text", in_select(str("WITH")), "error: invalid type: string \"WITH\", expected struct WithClause"},
          {"ctes as map", in_select(map({kv("recursive", boolean(false)), kv("ctes", map({})), kv("span", span())})),
           "error: invalid type: map, expected a sequence"},
          {"ctes nil", in_select(map({kv("recursive", boolean(false)), kv("ctes", nil()), kv("span", span())})),
           "error: invalid type: unit value, expected a sequence"},
          // Common table expressions.
          {"cte element as text", in_select(clause({str("c")})),
           "error: invalid type: string \"c\", expected struct CommonTableExpr"},
          {"cte without columns",
           in_select(clause({map({kv("name", str("c")), kv("query", values_body()), kv("span", span())})})),
           clause_dbg(cte_dbg("[]"))},
          {"cte with columns", in_select(clause({map({kv("name", str("c")), kv("columns", arr({str("x"), str("y")})),
                                                      kv("query", values_body()), kv("span", span())})})),
           clause_dbg(cte_dbg("[\"x\", \"y\"]"))},
          {"cte columns nil", in_select(clause({map({kv("name", str("c")), kv("columns", nil()),
                                                     kv("query", values_body()), kv("span", span())})})),
           "error: invalid type: unit value, expected a sequence"},
          {"cte without query",
           in_select(clause({map({kv("name", str("c")), kv("columns", arr({})), kv("span", span())})})),
           "error: missing field `query`"},
          {"cte without name or query", in_select(clause({map({kv("span", span())})})), "error: missing field `name`"},
          {"cte without span", in_select(clause({map({kv("name", str("c")), kv("query", values_body())})})),
           "error: missing field `span`"},
          {"cte with a fifth key", in_select(clause({map({kv("name", str("c")), kv("query", values_body()),
                                                          kv("span", span()), kv("materialized", ext1(2, 'm'))})})),
           clause_dbg(cte_dbg("[]"))},
          {"cte query nil", in_select(clause({map({kv("name", str("c")), kv("query", nil()), kv("span", span())})})),
           "error: invalid type: unit value, expected internally tagged enum QueryBody"},
          {"cte array", in_select(clause({arr({str("c"), arr({}), values_body(), span()})})),
           clause_dbg(cte_dbg("[]"))},
          {"cte array of name", in_select(clause({arr({str("c")})})),
           "error: invalid length 2, expected struct CommonTableExpr with 4 elements"},
          {"cte array without span", in_select(clause({arr({str("c"), arr({}), values_body()})})),
           "error: invalid length 3, expected struct CommonTableExpr with 4 elements"},
          {"cte empty array", in_select(clause({arr({})})),
           "error: invalid length 0, expected struct CommonTableExpr with 4 elements"},
          {"cte array of five", in_select(clause({arr({str("c"), arr({}), values_body(), span(), nil()})})),
           "error: invalid length 5, expected 4 elements in sequence"},
      },
      kWith);
}

// ---------------------------------------------------------------- select items

TEST(QueryPartsReadTest, SelectItems) {
  // Only the first item is rendered by this table's pick; rows with several items are there for an
  // error in a later one.
  auto in_select = [](std::vector<std::string> items) { return select_with({kv("projection", arr_of(items))}); };
  // Several encodings of one item are held against this same text, so a difference between the
  // map, array and position forms would show.
  const std::string wildcard = "ok: Wildcard { span: " + S + " }";
  const std::string plain = "ok: Expr { expr: " + col_dbg("a") + ", alias: None, span: " + S + " }";
  // The order of the names is the order of the indexes: 0 Wildcard, 1 QualifiedWildcard, 2 Expr.
  // Index 3 is the first one out of range.
  const std::string kItems = "one of `Wildcard`, `QualifiedWildcard`, `Expr`";
  // Lengths leave the tag out, so an array of just "Wildcard" has length 0. In a map `alias` may
  // be missing, but an array must hold something in its place: with the expression alone, position
  // 1 is missing and the length is 1, and with expression and span the span's map is read as the
  // alias and refused as no string. Of two tags, a bad first one is reported before the
  // repetition.
  run({
          {"wildcard", in_select({tagged("Wildcard", {kv("span", span())})}), wildcard},
          {"wildcard, tag last", in_select({map({kv("span", span()), kv("variant", str("Wildcard"))})}), wildcard},
          {"wildcard without span", in_select({tagged("Wildcard")}), "error: missing field `span`"},
          {"wildcard with a table", in_select({tagged("Wildcard", {kv("table", fix(7)), kv("span", span())})}),
           wildcard},
          {"wildcard array", in_select({arr({str("Wildcard"), span()})}), wildcard},
          {"wildcard array alone", in_select({arr({str("Wildcard")})}),
           "error: invalid length 0, expected struct variant SelectItem::Wildcard with 1 element"},
          {"wildcard array of two spans", in_select({arr({str("Wildcard"), span(), span()})}),
           "error: invalid length 2, expected 1 element in sequence"},
          {"expr", in_select({tagged("Expr", {kv("expr", column("a")), kv("span", span())})}), plain},
          {"expr alias nil",
           in_select({tagged("Expr", {kv("expr", column("a")), kv("alias", nil()), kv("span", span())})}), plain},
          {"expr alias as bytes",
           in_select({tagged("Expr", {kv("expr", column("a")), kv("alias", bin("x")), kv("span", span())})}),
           "ok: Expr { expr: " + col_dbg("a") + ", alias: Some(\"x\"), span: " + S + " }"},
          {"expr alias bytes not UTF-8",
           in_select({tagged("Expr", {kv("expr", column("a")), kv("alias", bin("\xff")), kv("span", span())})}),
           "error: invalid value: byte array, expected a string"},
          {"expr alias integer",
           in_select({tagged("Expr", {kv("expr", column("a")), kv("alias", fix(5)), kv("span", span())})}),
           "error: invalid type: integer `5`, expected a string"},
          {"expr array", in_select({arr({str("Expr"), column("a"), nil(), span()})}), plain},
          {"expr array of one", in_select({arr({str("Expr"), column("a")})}),
           "error: invalid length 1, expected struct variant SelectItem::Expr with 3 elements"},
          {"expr array without alias", in_select({arr({str("Expr"), column("a"), span()})}),
           "error: invalid type: map, expected a string"},
          {"expr array of four", in_select({arr({str("Expr"), column("a"), nil(), span(), nil()})}),
           "error: invalid length 4, expected 3 elements in sequence"},
          {"expr by positions", in_select({tagged("Expr", {ikv(fix(0), column("a")), ikv(fix(2), span())})}), plain},
          {"position 3 skipped", in_select({tagged("Expr", {ikv(fix(0), column("a")), ikv(fix(2), span()),
                                                            ikv(fix(3), str("x"))})}),
           plain},
          {"expr alias only", in_select({tagged("Expr", {kv("alias", str("x"))})}), "error: missing field `expr`"},
          {"expr without span", in_select({tagged("Expr", {kv("expr", column("a"))})}), "error: missing field `span`"},
          {"expr nil", in_select({tagged("Expr", {kv("expr", nil()), kv("span", span())})}),
           "error: invalid type: unit value, expected struct Expr"},
          {"other key skipped", in_select({tagged("Expr", {kv("expr", column("a")), kv("comment", ext1(1, 'c')),
                                                           kv("span", span())})}),
           plain},
          {"key of the wrong kind", in_select({tagged("Expr", {ikv(boolean(false), nil())})}),
           "error: invalid type: boolean `false`, expected field identifier"},
          {"qualified", in_select({arr({str("QualifiedWildcard"), str("t"), span()})}),
           "ok: QualifiedWildcard { table: \"t\", span: " + S + " }"},
          {"qualified by index", in_select({map({kv("variant", fix(1)), kv("table", str("t")), kv("span", span())})}),
           "ok: QualifiedWildcard { table: \"t\", span: " + S + " }"},
          {"qualified table twice",
           in_select({tagged("QualifiedWildcard", {kv("table", str("t")), kv("table", str("u")), kv("span", span())})}),
           "error: duplicate field `table`"},
          {"qualified table nil", in_select({tagged("QualifiedWildcard", {kv("table", nil()), kv("span", span())})}),
           "error: invalid type: unit value, expected a string"},
          {"qualified array of one", in_select({arr({str("QualifiedWildcard"), str("t")})}),
           "error: invalid length 1, expected struct variant SelectItem::QualifiedWildcard with 2 elements"},
          {"qualified array of three", in_select({arr({str("QualifiedWildcard"), str("t"), span(), nil()})}),
           "error: invalid length 3, expected 2 elements in sequence"},
          // Tags.
          {"index 3", in_select({map({kv("variant", fix(3)), kv("span", span())})}),
           "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
          {"lower case", in_select({tagged("wildcard", {kv("span", span())})}),
           "error: unknown variant `wildcard`, expected " + kItems},
          {"no tag", in_select({map({kv("span", span())})}), "error: missing field `variant`"},
          {"empty array", in_select({arr({})}), "error: missing field `variant`"},
          {"tag twice",
           in_select({map({kv("variant", str("Wildcard")), kv("span", span()), kv("variant", str("Expr"))})}),
           "error: duplicate field `variant`"},
          {"tag twice, first bad", in_select({map({kv("variant", str("Star")), kv("variant", str("Wildcard"))})}),
           "error: unknown variant `Star`, expected " + kItems},
          {"nil item", in_select({nil()}),
           "error: invalid type: unit value, expected internally tagged enum SelectItem"},
          {"text item", in_select({str("*")}),
           "error: invalid type: string \"*\", expected internally tagged enum SelectItem"},
          {"number item", in_select({fix(1)}),
           "error: invalid type: integer `1`, expected internally tagged enum SelectItem"},
          {"third item fails",
           in_select({tagged("Wildcard", {kv("span", span())}), tagged("Wildcard", {kv("span", span())}),
                      tagged("Wildcard")}),
           "error: missing field `span`"},
      },
      kProjection0);
}

// ---------------------------------------------------------------- FROM items

TEST(FromItemReadTest, Tables) {
  // Each element is a full FROM item. An empty vector gives an empty list, which a SELECT accepts.
  auto in_select = [](std::vector<std::string> items) { return select_with({kv("from", arr_of(items))}); };
  // Expected for any spelling of the same minimal table, whether by name, bytes, index, position
  // or array.
  const std::string t = "ok: " + table_dbg("t");
  // Indexes follow this order, so 0 is Table and 3 is Function; 4 is out of range.
  const std::string kItems = "one of `Table`, `Join`, `Derived`, `Function`";
  // A table has `name`, `alias`, `columns` and `span` at positions 0 to 3. In arrays `alias` has
  // no default and `columns` has one: the name alone reports length 1, name and alias skip over
  // `columns` and report 3. Keys that belong to other kinds of FROM item, such as `lateral`, are
  // skipped like any unknown key. An unknown tag is reported even if a wrong name stood before it.
  run({
          {"name and span", in_select({table("t")}), t},
          {"tag last", in_select({map({kv("name", str("t")), kv("span", span()), kv("variant", str("Table"))})}), t},
          {"tag 0", in_select({map({kv("variant", fix(0)), kv("name", str("t")), kv("span", span())})}), t},
          {"keys and name as bytes",
           in_select({map({bkv("variant", bin("Table")), bkv("name", bin("t")), bkv("span", span())})}), t},
          {"alias nil", in_select({tagged("Table", {kv("name", str("t")), kv("alias", nil()), kv("span", span())})}),
           t},
          {"alias and columns", in_select({tagged("Table", {kv("name", str("t")), kv("alias", str("x")),
                                                            kv("columns", arr({str("a"), str("b")})),
                                                            kv("span", span())})}),
           "ok: Table { name: \"t\", alias: Some(\"x\"), columns: [\"a\", \"b\"], span: " + S + " }"},
          {"columns nil",
           in_select({tagged("Table", {kv("name", str("t")), kv("columns", nil()), kv("span", span())})}),
           "error: invalid type: unit value, expected a sequence"},
          {"lateral is no key of a table",
           in_select({tagged("Table", {kv("name", str("t")), kv("lateral", boolean(true)), kv("span", span())})}), t},
          {"key 3 is span, key 4 skipped",
           in_select({tagged("Table", {kv("name", str("t")), ikv(fix(3), span()), ikv(fix(4), ext1(0, 'x'))})}), t},
          {"key in other case skipped", in_select({tagged("Table", {kv("Name", nil()), kv("name", str("t")),
                                                                    kv("span", span())})}),
           t},
          {"no span", in_select({tagged("Table", {kv("name", str("t"))})}), "error: missing field `span`"},
          {"no name", in_select({tagged("Table", {kv("span", span())})}), "error: missing field `name`"},
          {"name nil", in_select({tagged("Table", {kv("name", nil()), kv("span", span())})}),
           "error: invalid type: unit value, expected a string"},
          {"name twice", in_select({tagged("Table", {kv("name", str("t")), kv("name", str("u")), kv("span", span())})}),
           "error: duplicate field `name`"},
          {"array", in_select({arr({str("Table"), str("t"), nil(), arr({}), span()})}), t},
          {"array with column aliases",
           in_select({arr({str("Table"), str("t"), nil(), arr({str("a"), str("b")}), span()})}),
           "ok: Table { name: \"t\", alias: None, columns: [\"a\", \"b\"], span: " + S + " }"},
          {"array of name", in_select({arr({str("Table"), str("t")})}),
           "error: invalid length 1, expected struct variant FromItem::Table with 4 elements"},
          {"array of name and alias", in_select({arr({str("Table"), str("t"), nil()})}),
           "error: invalid length 3, expected struct variant FromItem::Table with 4 elements"},
          {"array ending after columns", in_select({arr({str("Table"), str("t"), nil(), arr({})})}),
           "error: invalid length 3, expected struct variant FromItem::Table with 4 elements"},
          {"array of tag", in_select({arr({str("Table")})}),
           "error: invalid length 0, expected struct variant FromItem::Table with 4 elements"},
          {"array of five", in_select({arr({str("Table"), str("t"), nil(), arr({}), span(), nil()})}),
           "error: invalid length 5, expected 4 elements in sequence"},
          // Tags.
          {"empty array", in_select({arr({})}), "error: missing field `variant`"},
          {"lower case", in_select({tagged("table", {kv("name", str("t")), kv("span", span())})}),
           "error: unknown variant `table`, expected " + kItems},
          {"view", in_select({tagged("View")}), "error: unknown variant `View`, expected " + kItems},
          {"index 4", in_select({map({kv("variant", fix(4))})}),
           "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
          {"boolean tag", in_select({map({kv("variant", boolean(true))})}),
           "error: invalid type: boolean `true`, expected variant identifier"},
          {"no tag", in_select({map({kv("name", str("t")), kv("span", span())})}), "error: missing field `variant`"},
          {"tag twice", in_select({map({kv("variant", str("Table")), kv("variant", str("Table"))})}),
           "error: duplicate field `variant`"},
          {"bad tag before bad content", in_select({map({kv("name", nil()), kv("variant", str("View"))})}),
           "error: unknown variant `View`, expected " + kItems},
          {"nil", in_select({nil()}), "error: invalid type: unit value, expected internally tagged enum FromItem"},
          {"text", in_select({str("t")}),
           "error: invalid type: string \"t\", expected internally tagged enum FromItem"},
          // The list.
          {"empty list", in_select({}), "ok: <empty>"},
          {"second item broken", in_select({table("t"), tagged("Table")}), "error: missing field `name`"},
          {"list nil", select_with({kv("from", nil())}), "error: invalid type: unit value, expected a sequence"},
      },
      kFrom0);
}

TEST(FromItemReadTest, Joins) {
  // The base has the four fields a join map needs: both sides, the type and the span. Changes
  // replace values in place, so a row may list `right` before `left` without altering the order in
  // the document.
  auto join = [](const Entries& changes) {
    return tagged("Join", changed({kv("left", table("a")), kv("right", table("b")), kv("join_type", str("Inner")),
                                   kv("span", span())},
                                  changes));
  };
  auto in_select = [](std::string item) { return select_with({kv("from", arr({std::move(item)}))}); };
  // The sides are always the tables `a` and `b`, in that order, so an exchange of left and right
  // would fail every successful row of the table.
  auto join_dbg = [](std::string_view type, const std::string& condition, const std::string& using_columns,
                     bool natural) {
    return "ok: Join { left: " + table_dbg("a") + ", right: " + table_dbg("b") + ", join_type: " + std::string(type) +
           ", condition: " + condition + ", using: " + using_columns + ", natural: " + (natural ? "true" : "false") +
           ", span: " + S + " }";
  };
  // The three parts a join may leave out show as no condition, no USING list and not natural.
  const std::string plain = join_dbg("Inner", "None", "None", false);
  const std::string left = join_dbg("Left", "None", "None", false);
  // Five join types with indexes 0 to 4 in this order, so the key 1 in a one-entry map means Left.
  const std::string kTypes = "one of `Inner`, `Left`, `Right`, `Full`, `Cross`";
  // Builds an array with the tag and the first n fields. Only n up to 8 makes sense: there are the
  // tag, seven fields and one surplus nil to draw from.
  auto j_elements = [](std::size_t n) {
    std::vector<std::string> all = {str("Join"), table("a"), table("b"), str("Inner"), nil(), nil(), boolean(false),
                                    span(), nil()};
    // One more than n for the tag. Growing past the nine prepared strings would add empty ones,
    // which arr_of would count in its header although they encode nothing.
    all.resize(n + 1);
    return arr_of(all);
  };
  // Positions are `left`, `right`, `join_type`, `condition`, `using`, `natural`, `span`. Six
  // fields lack only the span, length 6; five let `natural` default and again lack the span, so 6
  // as well; four lack `using`, which has no default in an array, so 4. A fault inside `right`
  // comes out before the missing `left`, because missing fields are looked for after all entries
  // were read. USING keeps nil and an empty list apart.
  run({
          {"sides, type and span", in_select(join({})), plain},
          {"condition", in_select(join({kv("condition", column("c"))})),
           join_dbg("Inner", "Some(" + col_dbg("c") + ")", "None", false)},
          {"condition nil", in_select(join({kv("condition", nil())})), plain},
          {"using nil", in_select(join({kv("using", nil())})), plain},
          {"using empty", in_select(join({kv("using", arr({}))})), join_dbg("Inner", "None", "Some([])", false)},
          {"using", in_select(join({kv("using", arr({str("k")}))})), join_dbg("Inner", "None", "Some([\"k\"])", false)},
          {"natural", in_select(join({kv("natural", boolean(true))})), join_dbg("Inner", "None", "None", true)},
          {"natural false", in_select(join({kv("natural", boolean(false))})), plain},
          {"natural nil", in_select(join({kv("natural", nil())})),
           "error: invalid type: unit value, expected a boolean"},
          {"natural as integer", in_select(join({kv("natural", fix(1))})),
           "error: invalid type: integer `1`, expected a boolean"},
          {"no right", in_select(tagged("Join", {kv("left", table("a")), kv("join_type", str("Inner")),
                                                 kv("span", span())})),
           "error: missing field `right`"},
          {"no sides", in_select(tagged("Join", {kv("join_type", str("Inner")), kv("span", span())})),
           "error: missing field `left`"},
          {"nothing", in_select(tagged("Join")), "error: missing field `left`"},
          {"no join type", in_select(tagged("Join", {kv("left", table("a")), kv("right", table("b")),
                                                     kv("span", span())})),
           "error: missing field `join_type`"},
          {"no span", in_select(tagged("Join", {kv("left", table("a")), kv("right", table("b")),
                                                kv("join_type", str("Inner"))})),
           "error: missing field `span`"},
          {"left twice", in_select(tagged("Join", {kv("left", table("a")), kv("left", ext1(0, 'x'))})),
           "error: duplicate field `left`"},
          {"left nil", in_select(join({kv("left", nil())})),
           "error: invalid type: unit value, expected internally tagged enum FromItem"},
          {"fault in right before missing left",
           in_select(tagged("Join", {kv("right", tagged("Table", {kv("span", span())}))})),
           "error: missing field `name`"},
          {"key 7 skipped, key 5 is natural", in_select(join({ikv(fix(7), nil()), ikv(fix(5), boolean(true))})),
           join_dbg("Inner", "None", "None", true)},
          // The join type.
          {"Left", in_select(join({kv("join_type", str("Left"))})), left},
          {"{Left: nil}", in_select(join({kv("join_type", map({kv("Left", nil())}))})), left},
          {"{Left: {}}", in_select(join({kv("join_type", map({kv("Left", map({}))}))})), left},
          {"{1: nil}", in_select(join({kv("join_type", map({ikv(fix(1), nil())}))})), left},
          {"{Left: 1}", in_select(join({kv("join_type", map({kv("Left", fix(1))}))})),
           "error: invalid type: integer `1`, expected unit"},
          {"{}", in_select(join({kv("join_type", map({}))})),
           "error: invalid value: map, expected map with a single key"},
          {"two entries", in_select(join({kv("join_type", map({kv("Left", nil()), kv("Right", nil())}))})),
           "error: invalid value: map, expected map with a single key"},
          {"lower case", in_select(join({kv("join_type", str("left"))})),
           "error: unknown variant `left`, expected " + kTypes},
          {"{7: nil}", in_select(join({kv("join_type", map({ikv(fix(7), nil())}))})),
           "error: invalid value: integer `7`, expected variant index 0 <= i < 5"},
          {"integer", in_select(join({kv("join_type", fix(1))})),
           "error: invalid type: integer `1`, expected string or map"},
          {"bytes", in_select(join({kv("join_type", bin("Left"))})),
           "error: invalid type: byte array, expected string or map"},
          {"nil", in_select(join({kv("join_type", nil())})), "error: invalid type: unit value, expected string or map"},
          {"key of the wrong kind", in_select(join({kv("join_type", map({ikv(neg(-1), nil())}))})),
           "error: invalid type: integer `-1`, expected variant identifier"},
          // Arrays.
          {"array of seven", in_select(j_elements(7)), plain},
          {"array of six", in_select(j_elements(6)),
           "error: invalid length 6, expected struct variant FromItem::Join with 7 elements"},
          {"array of five", in_select(j_elements(5)),
           "error: invalid length 6, expected struct variant FromItem::Join with 7 elements"},
          {"array of four", in_select(j_elements(4)),
           "error: invalid length 4, expected struct variant FromItem::Join with 7 elements"},
          {"array of six reads natural", in_select([] {
             // Six fields with the span in the sixth place. That is position 5, where `natural`
             // belongs, so the span's map is refused as no boolean; a reader matching values by
             // type rather than by place would have accepted it.
             return arr({str("Join"), table("a"), table("b"), str("Inner"), nil(), nil(), span()});
           }()),
           "error: invalid type: map, expected a boolean"},
          {"array of eight", in_select(j_elements(8)), "error: invalid length 8, expected 7 elements in sequence"},
      },
      kFrom0);

  // Joins nest as written.
  const std::string nested = join({kv("right", join({kv("natural", boolean(true))})), kv("left", join({}))});
  // Writes one letter per join, outer first, then its left and its right side, T for natural and F
  // otherwise.
  const Pick shape = [](const StatementKind& k) {
    // at(0) and the three std::get calls demand that the FROM list starts with a join whose two
    // sides are joins too; anything else throws instead of giving a wrong string.
    const auto& outer = std::get<from_item::Join>(as<Select>(k).from.at(0));
    const auto& l = std::get<from_item::Join>(*outer.left);
    const auto& r = std::get<from_item::Join>(*outer.right);
    return std::string(outer.natural ? "T" : "F") + (l.natural ? "T" : "F") + (r.natural ? "T" : "F");
  };
  // Only the right inner join was marked natural, so "FFT" shows that the flag stayed with its own
  // join and did not move to the parent or the sibling.
  run({{"join of joins", in_select(nested), "ok: FFT"}}, shape);
}

TEST(FromItemReadTest, DerivedAndFunctions) {
  // One item per FROM list, which is what the table's pick renders.
  auto in_select = [](std::string item) { return select_with({kv("from", arr({std::move(item)}))}); };
  // Alias, columns and lateral are at their defaults here; the subquery and the span are what a
  // derived table must have.
  const std::string derived =
      "ok: Derived { subquery: " + kValuesBody + ", alias: None, columns: [], lateral: false, span: " + S + " }";
  // The argument list comes with its brackets, so a call without arguments is passed as "[]".
  auto function_dbg = [](const std::string& args) {
    return "ok: Function { name: \"f\", args: " + args +
           ", alias: None, columns: [], lateral: false, with_ordinality: false, span: " + S + " }";
  };
  // Name, arguments and span are the required fields. The base has one argument, so rows about an
  // empty or missing list have to say so.
  auto function = [](const Entries& changes) {
    return tagged("Function", changed({kv("name", str("f")), kv("args", arr({column("a")})), kv("span", span())},
                                      changes));
  };
  // A derived table has five fields with the span at 4: after subquery and alias, `columns` and
  // `lateral` default, and the missing span gives length 4. A function has seven with the span at
  // 6, so six fields give length 6. `args` must be present even when the function takes none, an
  // empty list being the way to say so. Key 5 is beyond a derived table and key 7 beyond a
  // function, so each is skipped.
  run({
          {"derived", in_select(tagged("Derived", {kv("subquery", values_body()), kv("span", span())})), derived},
          {"derived lateral", in_select(tagged("Derived", {kv("subquery", values_body()), kv("lateral", boolean(true)),
                                                           kv("alias", str("d")), kv("columns", arr({str("x")})),
                                                           kv("span", span())})),
           "ok: Derived { subquery: " + kValuesBody + ", alias: Some(\"d\"), columns: [\"x\"], lateral: true, span: " +
               S + " }"},
          {"derived lateral 1",
           in_select(tagged("Derived", {kv("subquery", values_body()), kv("lateral", fix(1)), kv("span", span())})),
           "error: invalid type: integer `1`, expected a boolean"},
          {"derived without subquery", in_select(tagged("Derived", {kv("span", span())})),
           "error: missing field `subquery`"},
          {"derived subquery nil", in_select(tagged("Derived", {kv("subquery", nil()), kv("span", span())})),
           "error: invalid type: unit value, expected internally tagged enum QueryBody"},
          {"derived key 5 skipped", in_select(tagged("Derived", {kv("subquery", values_body()), ikv(fix(5), nil()),
                                                                 kv("span", span())})),
           derived},
          {"derived array", in_select(arr({str("Derived"), values_body(), nil(), arr({}), boolean(false), span()})),
           derived},
          {"derived array without span", in_select(arr({str("Derived"), values_body(), nil()})),
           "error: invalid length 4, expected struct variant FromItem::Derived with 5 elements"},
          {"derived array of six", in_select(arr({str("Derived"), values_body(), nil(), arr({}), boolean(false), span(),
                                                  nil()})),
           "error: invalid length 6, expected 5 elements in sequence"},
          {"function", in_select(function({})), function_dbg("[" + col_dbg("a") + "]")},
          {"function without args", in_select(function({kv("args", arr({}))})), function_dbg("[]")},
          {"function args absent", in_select(tagged("Function", {kv("name", str("f")), kv("span", span())})),
           "error: missing field `args`"},
          {"function args nil", in_select(function({kv("args", nil())})),
           "error: invalid type: unit value, expected a sequence"},
          {"function with_ordinality nil", in_select(function({kv("with_ordinality", nil())})),
           "error: invalid type: unit value, expected a boolean"},
          {"function flags", in_select(function({kv("with_ordinality", boolean(true)), kv("lateral", boolean(true))})),
           "ok: Function { name: \"f\", args: [" + col_dbg("a") +
               "], alias: None, columns: [], lateral: true, with_ordinality: true, span: " + S + " }"},
          {"function key 7 skipped", in_select(function({ikv(fix(7), nil())})), function_dbg("[" + col_dbg("a") + "]")},
          {"function array of six", in_select(arr({str("Function"), str("f"), arr({}), nil(), arr({}), boolean(false),
                                                   boolean(false)})),
           "error: invalid length 6, expected struct variant FromItem::Function with 7 elements"},
          {"function array", in_select(arr({str("Function"), str("f"), arr({}), nil(), arr({}), boolean(false),
                                            boolean(false), span()})),
           function_dbg("[]")},
      },
      kFrom0);
}

// ---------------------------------------------------------------- GROUP BY and WINDOW

TEST(QueryPartsReadTest, GroupBy) {
  // Takes the whole value of the field and not its items, because nil and a map are tried in place
  // of the list.
  auto in_select = [](std::string items) { return select_with({kv("group_by", std::move(items))}); };
  // Shared by the rollup, cube and grouping set rows; the order of the two columns is part of the
  // expected text.
  const std::string ab = "[" + col_dbg("a") + ", " + col_dbg("b") + "]";
  // Three spellings of the tag, last in the map, as an index and as bytes, must all come to this.
  const std::string cube = "ok: Some([Cube { exprs: " + ab + " }])";
  // Index 2, used for the cube, is the third name here; 4 is the first index without a variant.
  const std::string kItems = "one of `Expr`, `Rollup`, `Cube`, `GroupingSets`";
  const std::string a = column("a"), b = column("b");
  // An absent clause and nil both read as None, whereas an empty list is a clause with no items.
  // The same holds one level down: grouping sets may contain an empty set, rendered [], which
  // differs from having no sets. The item variants have a single field each, so key 0 is that
  // field, key 1 is skipped, a lone tag in an array has length 0, and two expressions exceed the
  // limit of one.
  run({
          {"absent", select_body(), "ok: None"},
          {"nil", in_select(nil()), "ok: None"},
          {"empty", in_select(arr({})), "ok: Some([])"},
          {"cube, tag last", in_select(arr({map({kv("exprs", arr({a, b})), kv("variant", str("Cube"))})})), cube},
          {"cube by index", in_select(arr({map({kv("variant", fix(2)), kv("exprs", arr({a, b}))})})), cube},
          {"as bytes", in_select(arr({map({bkv("variant", bin("Cube")), bkv("exprs", arr({a, b}))})})), cube},
          {"expr", in_select(arr({arr({str("Expr"), a})})), "ok: Some([Expr { expr: " + col_dbg("a") + " }])"},
          {"rollup", in_select(arr({arr({str("Rollup"), arr({a, b})})})), "ok: Some([Rollup { exprs: " + ab + " }])"},
          {"grouping sets", in_select(arr({arr({str("GroupingSets"), arr({arr({a}), arr({a, b}), arr({})})})})),
           "ok: Some([GroupingSets { sets: [[" + col_dbg("a") + "], " + ab + ", []] }])"},
          {"empty rollup", in_select(arr({tagged("Rollup", {kv("exprs", arr({}))})})),
           "ok: Some([Rollup { exprs: [] }])"},
          {"one empty set", in_select(arr({tagged("GroupingSets", {kv("sets", arr({arr({})}))})})),
           "ok: Some([GroupingSets { sets: [[]] }])"},
          {"key 1 skipped", in_select(arr({tagged("Expr", {ikv(fix(1), nil()), ikv(fix(0), a)})})),
           "ok: Some([Expr { expr: " + col_dbg("a") + " }])"},
          {"key of the wrong kind", in_select(arr({tagged("Expr", {ikv(nil(), a)})})),
           "error: invalid type: unit value, expected field identifier"},
          {"unknown name", in_select(arr({tagged("Grouping", {kv("exprs", arr({}))})})),
           "error: unknown variant `Grouping`, expected " + kItems},
          {"index 4", in_select(arr({map({kv("variant", fix(4))})})),
           "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
          {"boolean tag", in_select(arr({map({kv("variant", boolean(true))})})),
           "error: invalid type: boolean `true`, expected variant identifier"},
          {"no tag", in_select(arr({map({kv("expr", a)})})), "error: missing field `variant`"},
          {"expr without expr", in_select(arr({tagged("Expr")})), "error: missing field `expr`"},
          {"rollup with expr", in_select(arr({tagged("Rollup", {kv("expr", a)})})), "error: missing field `exprs`"},
          {"sets twice", in_select(arr({tagged("GroupingSets", {kv("sets", arr({})), kv("sets", arr({}))})})),
           "error: duplicate field `sets`"},
          {"exprs as a map", in_select(arr({tagged("Cube", {kv("exprs", a)})})),
           "error: invalid type: map, expected a sequence"},
          {"expr array alone", in_select(arr({arr({str("Expr")})})),
           "error: invalid length 0, expected struct variant GroupByItem::Expr with 1 element"},
          {"expr array of two", in_select(arr({arr({str("Expr"), a, b})})),
           "error: invalid length 2, expected 1 element in sequence"},
          {"text item", in_select(arr({str("Expr")})),
           "error: invalid type: string \"Expr\", expected internally tagged enum GroupByItem"},
          {"number item", in_select(arr({fix(3)})),
           "error: invalid type: integer `3`, expected internally tagged enum GroupByItem"},
          {"nil item", in_select(arr({nil()})),
           "error: invalid type: unit value, expected internally tagged enum GroupByItem"},
          {"a map for the list", in_select(map({})), "error: invalid type: map, expected a sequence"},
      },
      kGroupBy);
}

TEST(QueryPartsReadTest, NamedWindows) {
  // Several windows may be given, and the pick renders the entire list, so order and number are
  // checked along with the content.
  auto in_select = [](std::vector<std::string> windows) { return select_with({kv("windows", arr_of(windows))}); };
  // An empty map is a complete window specification: no base, no partitioning, no ordering, no
  // frame.
  const std::string window = map({});
  // The span varies with the row, zero where the window gave none, because that field has a
  // default here.
  auto window_dbg = [](std::string_view name, const std::string& sp) {
    return "NamedWindow { name: \"" + std::string(name) +
           "\", spec: WindowSpec { base: None, partition_by: [], order_by: [], frame: None }, span: " + sp + " }";
  };
  // Of `name`, `spec` and `span` only the last may be missing, so the two-element array reads and
  // the one-element array reports length 1. Two windows of the same name are both kept: the reader
  // rebuilds what the document says and leaves judging the names to others. Repeating the key
  // `name` within one window is an error nonetheless.
  run({
          {"name and spec", in_select({arr({str("w"), window})}), "ok: [" + window_dbg("w", Z) + "]"},
          {"with span", in_select({map({kv("name", str("w")), kv("spec", window), kv("span", span())})}),
           "ok: [" + window_dbg("w", S) + "]"},
          {"name as bytes, same name twice",
           in_select({map({kv("name", bin("w")), kv("spec", window)}), map({kv("spec", window), kv("name", str("w"))})}),
           "ok: [" + window_dbg("w", Z) + ", " + window_dbg("w", Z) + "]"},
          {"key 3 skipped", in_select({map({kv("name", str("w")), kv("spec", window), ikv(fix(3), str("x"))})}),
           "ok: [" + window_dbg("w", Z) + "]"},
          {"name alone", in_select({arr({str("w")})}),
           "error: invalid length 1, expected struct NamedWindow with 3 elements"},
          {"empty array", in_select({arr({})}), "error: invalid length 0, expected struct NamedWindow with 3 elements"},
          {"array of four", in_select({arr({str("w"), window, span(), nil()})}),
           "error: invalid length 4, expected 3 elements in sequence"},
          {"text", in_select({str("w")}), "error: invalid type: string \"w\", expected struct NamedWindow"},
          {"no spec", in_select({map({kv("name", str("w"))})}), "error: missing field `spec`"},
          {"no name", in_select({map({kv("spec", window)})}), "error: missing field `name`"},
          {"name twice", in_select({map({kv("name", str("w")), kv("name", str("v")), kv("spec", window)})}),
           "error: duplicate field `name`"},
          {"key of the wrong kind", in_select({map({ikv(f64(1.0), str("w"))})}),
           "error: invalid type: floating point `1.0`, expected field identifier"},
      },
      kWindows);
}

// ---------------------------------------------------------------- INSERT

Entries insert_base() {
  // The required fields only. The source's own field is called `values`, while a VALUES query
  // block calls its list `rows`; the two records share the tag name "Values" and must not be mixed
  // up.
  return {kv("table", str("t")), kv("source", tagged("Values", {kv("values", arr({}))})), kv("span", span())};
}
// Untouched fields stay valid, so each row isolates the field it changes.
std::string insert_with(const Entries& changes) { return tagged("Insert", changed(insert_base(), changes)); }
// The source is fixed to the empty VALUES of the base, so rows that change the source need the
// separate table with its own pick.
std::string insert_dbg(const std::string& columns, const std::string& on_conflict, const std::string& returning) {
  return "ok: Insert { table: \"t\", columns: " + columns + ", source: Values { values: [] }, on_conflict: " +
         on_conflict + ", returning: " + returning + ", span: " + S + " }";
}

TEST(DmlReadTest, Insert) {
  // No column list reads as None. An explicit empty list reads as Some([]), so a statement without
  // columns can be told from one with an empty list.
  const std::string ok = insert_dbg("None", "None", "[]");
  const std::string src = tagged("Values", {kv("values", arr({}))});
  // The shortest RETURNING item, which reads by the same rules as an item of a SELECT list.
  const std::string wildcard = tagged("Wildcard", {kv("span", span())});
  const std::string returning = "[Wildcard { span: " + S + " }]";
  // Positions are `table`, `columns`, `source`, `on_conflict`, `returning`, `span`. After the
  // source the next two default and the span is missing, so three, four and five fields all report
  // length 5. Two lack the source, length 2; one lacks `columns`, which an array must hold, length
  // 1. Leaving the column list out moves the source to position 1, where its map is refused as no
  // sequence. Text and byte strings both serve as column names.
  run({
          {"table, source, span", insert_with({}), ok},
          {"columns empty", insert_with({kv("columns", arr({}))}), insert_dbg("Some([])", "None", "[]")},
          {"columns", insert_with({kv("columns", arr({str("a"), bin("b")}))}),
           insert_dbg("Some([\"a\", \"b\"])", "None", "[]")},
          {"columns nil", insert_with({kv("columns", nil())}), ok},
          {"on_conflict nil", insert_with({kv("on_conflict", nil())}), ok},
          {"on_conflict text", insert_with({kv("on_conflict", str("x"))}),
           "error: invalid type: string \"x\", expected struct OnConflict"},
          {"returning", insert_with({kv("returning", arr({wildcard}))}), insert_dbg("None", "None", returning)},
          {"returning nil", insert_with({kv("returning", nil())}),
           "error: invalid type: unit value, expected a sequence"},
          {"nothing", tagged("Insert"), "error: missing field `table`"},
          {"no table, no source", tagged("Insert", {kv("span", span())}), "error: missing field `table`"},
          {"no source", tagged("Insert", {kv("table", str("t")), kv("span", span())}), "error: missing field `source`"},
          {"no span", tagged("Insert", {kv("table", str("t")), kv("source", src)}), "error: missing field `span`"},
          {"table nil", insert_with({kv("table", nil())}), "error: invalid type: unit value, expected a string"},
          {"source nil", insert_with({kv("source", nil())}),
           "error: invalid type: unit value, expected internally tagged enum InsertSource"},
          {"key 4 is returning, key 6 skipped", insert_with({ikv(fix(4), arr({wildcard})), ikv(fix(6), ext1(0, 'x'))}),
           insert_dbg("None", "None", returning)},
          {"table twice", insert_with({ikv(str("table"), str("t")), ikv(fix(0), str("u"))}),
           "error: duplicate field `table`"},
          // Arrays.
          {"array of six", arr({str("Insert"), str("t"), nil(), src, nil(), arr({}), span()}), ok},
          {"array of three", arr({str("Insert"), str("t"), nil(), src}),
           "error: invalid length 5, expected struct Insert with 6 elements"},
          {"array of four", arr({str("Insert"), str("t"), nil(), src, nil()}),
           "error: invalid length 5, expected struct Insert with 6 elements"},
          {"array of five", arr({str("Insert"), str("t"), nil(), src, nil(), arr({})}),
           "error: invalid length 5, expected struct Insert with 6 elements"},
          {"array of two", arr({str("Insert"), str("t"), nil()}),
           "error: invalid length 2, expected struct Insert with 6 elements"},
          {"array of one", arr({str("Insert"), str("t")}),
           "error: invalid length 1, expected struct Insert with 6 elements"},
          {"empty array", arr({str("Insert")}), "error: invalid length 0, expected struct Insert with 6 elements"},
          {"array of seven", arr({str("Insert"), str("t"), nil(), src, nil(), arr({}), span(), nil()}),
           "error: invalid length 7, expected 6 elements in sequence"},
          {"array without column list", arr({str("Insert"), str("t"), src}),
           "error: invalid type: map, expected a sequence"},
      },
      kWhole);
}

TEST(DmlReadTest, InsertSources) {
  // The rest of the INSERT is valid, so what a row expects concerns the source alone.
  auto in_insert = [](std::string source) { return insert_with({kv("source", std::move(source))}); };
  // Renders the source without the statement around it; the table, the columns and the span are
  // covered by the table for the statement.
  const Pick source = [](const StatementKind& k) { return debug_string(as<Insert>(k).source); };
  const std::string kSources = "one of `Values`, `Select`, `Query`";
  // Four different columns in two rows, so that a swap within a row or between rows changes the
  // rendering.
  const std::string rows = arr({arr({column("a"), column("b")}), arr({column("c"), column("d")})});
  const std::string rows_dbg = "Values { values: [[" + col_dbg("a") + ", " + col_dbg("b") + "], [" + col_dbg("c") +
                               ", " + col_dbg("d") + "]] }";
  // The Select variant holds a SELECT record and the Query variant a query body, as the messages
  // show: text in the first is refused with "expected struct Select". The `variant` entry inside
  // select_body() does no harm there. Rows of different widths are accepted, since comparing
  // widths is not the reader's task. `values` given by name and again as position 0 is one field
  // written twice.
  run({
          {"values", in_insert(tagged("Values", {kv("values", rows)})), "ok: " + rows_dbg},
          {"values, tag last", in_insert(map({kv("values", rows), kv("variant", str("Values"))})), "ok: " + rows_dbg},
          {"no rows by index", in_insert(map({kv("variant", fix(0)), kv("values", arr({}))})),
           "ok: Values { values: [] }"},
          {"rows of different widths", in_insert(tagged("Values", {kv("values", arr({arr({}), arr({column("a")})}))})),
           "ok: Values { values: [[], [" + col_dbg("a") + "]] }"},
          {"values a single map", in_insert(tagged("Values", {kv("values", map({}))})),
           "error: invalid type: map, expected a sequence"},
          {"select array", in_insert(arr({str("Select"), select_body()})),
           "ok: Select { select: " + kSelectBody + " }"},
          {"select map", in_insert(tagged("Select", {kv("select", select_body())})),
           "ok: Select { select: " + kSelectBody + " }"},
          {"select array alone", in_insert(arr({str("Select")})),
           "error: invalid length 0, expected struct variant InsertSource::Select with 1 element"},
          {"query array of two", in_insert(arr({str("Query"), values_body(), nil()})),
           "error: invalid length 2, expected 1 element in sequence"},
          {"query", in_insert(arr({str("Query"), values_body()})), "ok: Query { query: " + kValuesBody + " }"},
          {"select given as text", in_insert(tagged("Select", {kv("select", str("x"))})),
           "error: invalid type: string \"x\", expected struct Select"},
          {"select given as nil", in_insert(tagged("Select", {kv("select", nil())})),
           "error: invalid type: unit value, expected struct Select"},
          {"lower case", in_insert(tagged("values", {kv("values", arr({}))})),
           "error: unknown variant `values`, expected " + kSources},
          {"index 3", in_insert(map({kv("variant", fix(3))})),
           "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
          {"boolean tag", in_insert(map({kv("variant", boolean(true))})),
           "error: invalid type: boolean `true`, expected variant identifier"},
          {"no tag", in_insert(map({kv("values", arr({}))})), "error: missing field `variant`"},
          {"select without select", in_insert(tagged("Select")), "error: missing field `select`"},
          {"query with select", in_insert(tagged("Query", {kv("select", select_body())})),
           "error: missing field `query`"},
          {"values twice", in_insert(tagged("Values", {kv("values", arr({})), ikv(fix(0), arr({}))})),
           "error: duplicate field `values`"},
          {"text", in_insert(str("Values")),
           "error: invalid type: string \"Values\", expected internally tagged enum InsertSource"},
      },
      source);
}

TEST(DmlReadTest, OnConflict) {
  // Appends the clause to a valid INSERT, which has none in its base.
  auto in_insert = [](std::string clause) { return insert_with({kv("on_conflict", std::move(clause))}); };
  // The optional clause is rendered with its Some( ), so a clause that was dropped would show as
  // None.
  const Pick on_conflict = [](const StatementKind& k) { return debug_string(as<Insert>(k).on_conflict); };
  // A tagged record with nothing but its tag, the map form of a variant without fields.
  const std::string nothing = tagged("DoNothing");
  // Columns and constraint are passed as rendered text, brackets and Some( ) included, because
  // both have defaults that most rows leave in place.
  auto clause_dbg = [](const std::string& columns, const std::string& constraint, const std::string& action) {
    return "ok: Some(OnConflict { columns: " + columns + ", constraint: " + constraint + ", action: " + action +
           ", span: " + S + " })";
  };
  const std::string do_nothing = clause_dbg("[]", "None", "DoNothing");
  // Gives a clause with only its two required fields, action and span, so rows about actions see
  // the other two at their defaults.
  auto with_action = [&](std::string action) {
    return in_insert(map({kv("action", std::move(action)), kv("span", span())}));
  };
  // One assignment and no selection; the map form and the array form of DoUpdate must both read to
  // this.
  const std::string update_dbg = "DoUpdate { assignments: [" + assignment_dbg("a") + "], selection: None }";
  // Positions are `columns`, `constraint`, `action`, `span`. The first two default even in arrays,
  // so an empty array and an array of just the columns both lack `action` and report length 2.
  // DoNothing has no fields: in a map it ignores other entries, with keys of any kind, but in an
  // array any further element is an error. DoUpdate has fields and therefore does check its keys,
  // so a boolean key fails; as an array it needs the selection's place filled.
  run({
          {"action and span", with_action(nothing), do_nothing},
          {"array", in_insert(arr({arr({}), nil(), arr({str("DoNothing")}), span()})), do_nothing},
          {"columns and constraint", in_insert(map({kv("columns", arr({str("a")})), kv("constraint", str("pk")),
                                                    kv("action", nothing), kv("span", span())})),
           clause_dbg("[\"a\"]", "Some(\"pk\")", "DoNothing")},
          {"constraint nil", in_insert(map({kv("constraint", nil()), kv("action", nothing), kv("span", span())})),
           do_nothing},
          {"columns nil", in_insert(map({kv("columns", nil()), kv("action", nothing), kv("span", span())})),
           "error: invalid type: unit value, expected a sequence"},
          {"columns as text", in_insert(map({kv("columns", str("a")), kv("action", nothing), kv("span", span())})),
           "error: invalid type: string \"a\", expected a sequence"},
          {"columns twice", in_insert(map({kv("columns", arr({})), kv("columns", arr({}))})),
           "error: duplicate field `columns`"},
          {"no action", in_insert(map({kv("columns", arr({})), kv("span", span())})), "error: missing field `action`"},
          {"no span", in_insert(map({kv("action", nothing)})), "error: missing field `span`"},
          {"empty array", in_insert(arr({})), "error: invalid length 2, expected struct OnConflict with 4 elements"},
          {"array of columns", in_insert(arr({arr({})})),
           "error: invalid length 2, expected struct OnConflict with 4 elements"},
          {"array without span", in_insert(arr({arr({}), nil(), nothing})),
           "error: invalid length 3, expected struct OnConflict with 4 elements"},
          {"array of five", in_insert(arr({arr({}), nil(), nothing, span(), nil()})),
           "error: invalid length 5, expected 4 elements in sequence"},
          {"key 4 skipped", in_insert(map({ikv(fix(2), nothing), ikv(fix(3), span()), ikv(fix(4), nil())})),
           do_nothing},
          // Actions.
          {"do nothing with other entries", with_action(tagged("DoNothing", {kv("assignments", fix(5))})), do_nothing},
          {"do nothing with a key of any kind",
           with_action(tagged("DoNothing", {ikv(boolean(true), fix(1)), ikv(nil(), nil())})), do_nothing},
          {"do nothing array with an element", with_action(arr({str("DoNothing"), fix(1)})),
           "error: invalid length 1, expected 0 elements in sequence"},
          {"do nothing as text", with_action(str("DoNothing")),
           "error: invalid type: string \"DoNothing\", expected internally tagged enum OnConflictAction"},
          {"action nil", with_action(nil()),
           "error: invalid type: unit value, expected internally tagged enum OnConflictAction"},
          {"do update", with_action(tagged("DoUpdate", {kv("assignments", arr({assignment("a")}))})),
           clause_dbg("[]", "None", update_dbg)},
          {"do update with selection",
           with_action(tagged("DoUpdate", {kv("assignments", arr({})), kv("selection", column("c"))})),
           clause_dbg("[]", "None", "DoUpdate { assignments: [], selection: Some(" + col_dbg("c") + ") }")},
          {"do update array", with_action(arr({str("DoUpdate"), arr({assignment("a")}), nil()})),
           clause_dbg("[]", "None", update_dbg)},
          {"do update without assignments", with_action(tagged("DoUpdate", {kv("selection", column("c"))})),
           "error: missing field `assignments`"},
          {"do update array of one", with_action(arr({str("DoUpdate"), arr({})})),
           "error: invalid length 1, expected struct variant OnConflictAction::DoUpdate with 2 elements"},
          {"do update array of three", with_action(arr({str("DoUpdate"), arr({}), nil(), nil()})),
           "error: invalid length 3, expected 2 elements in sequence"},
          {"do update key of the wrong kind", with_action(tagged("DoUpdate", {ikv(boolean(true), nil())})),
           "error: invalid type: boolean `true`, expected field identifier"},
          {"unknown name", with_action(tagged("Update")),
           "error: unknown variant `Update`, expected `DoNothing` or `DoUpdate`"},
          {"index 2", with_action(map({kv("variant", fix(2))})),
           "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {"index 1", with_action(map({kv("variant", fix(1)), kv("assignments", arr({}))})),
           clause_dbg("[]", "None", "DoUpdate { assignments: [], selection: None }")},
          {"no tag", with_action(map({kv("assignments", arr({}))})), "error: missing field `variant`"},
      },
      on_conflict);
}

// ---------------------------------------------------------------- UPDATE and DELETE

TEST(DmlReadTest, Update) {
  // Held by the lambda below by reference, which is sound because both end with this test body.
  const Entries base = {kv("table", str("t")), kv("assignments", arr({})), kv("span", span())};
  // Replacement happens by encoded key, so a change of `table` overwrites the base, while the same
  // field as position 0 is added and makes a duplicate.
  auto update = [&](const Entries& changes) { return tagged("Update", changed(base, changes)); };
  // Selection and RETURNING are fixed at their defaults; the rows on assignments and FROM vary
  // just those two texts.
  auto update_dbg = [](const std::string& assignments, const std::string& from) {
    return "ok: Update { table: \"t\", assignments: " + assignments + ", from: " + from +
           ", selection: None, returning: [], span: " + S + " }";
  };
  const std::string ok = update_dbg("[]", "[]");
  // Positions are `table`, `assignments`, `from`, `selection`, `returning`, `span`. In arrays
  // `from` and `returning` default and `selection` does not: two fields pass over `from` and lack
  // the selection, length 3, as do three; four pass over `returning` and lack the span, length 5.
  // "Table" with a capital is an unknown key, so it is skipped and the field is then missing. An
  // assignment needs all three of its fields, and one alone does not stand for a list.
  run({
          {"table, assignments, span", update({}), ok},
          {"selection nil, from empty", update({kv("selection", nil()), kv("from", arr({}))}), ok},
          {"assignments and from", update({kv("assignments", arr({assignment("a")})), kv("from", arr({table("s")}))}),
           update_dbg("[" + assignment_dbg("a") + "]", "[" + table_dbg("s") + "]")},
          {"from nil", update({kv("from", nil())}), "error: invalid type: unit value, expected a sequence"},
          {"returning nil", update({kv("returning", nil())}), "error: invalid type: unit value, expected a sequence"},
          {"no table, no assignments", tagged("Update", {kv("span", span())}), "error: missing field `table`"},
          {"no assignments", tagged("Update", {kv("table", str("t")), kv("span", span())}),
           "error: missing field `assignments`"},
          {"no span", tagged("Update", {kv("table", str("t")), kv("assignments", arr({}))}),
           "error: missing field `span`"},
          {"table twice", update({ikv(fix(0), str("u"))}), "error: duplicate field `table`"},
          {"capitalised key skipped", tagged("Update", {kv("Table", str("t")), kv("assignments", arr({})),
                                                        kv("span", span())}),
           "error: missing field `table`"},
          {"using is no key of an update", update({kv("using", nil())}), ok},
          {"key 5 is span", tagged("Update", {kv("table", str("t")), kv("assignments", arr({})), ikv(fix(5), span())}),
           ok},
          {"key 6 skipped", update({ikv(fix(6), ext1(0, 'x'))}), ok},
          {"keys as bytes",
           tagged("Update", {bkv("table", bin("t")), bkv("assignments", arr({})), bkv("span", span())}), ok},
          {"table nil", update({kv("table", nil())}), "error: invalid type: unit value, expected a string"},
          // Arrays.
          {"array of six", arr({str("Update"), str("t"), arr({}), arr({}), nil(), arr({}), span()}), ok},
          {"array of two", arr({str("Update"), str("t"), arr({})}),
           "error: invalid length 3, expected struct Update with 6 elements"},
          {"array of three", arr({str("Update"), str("t"), arr({}), arr({})}),
           "error: invalid length 3, expected struct Update with 6 elements"},
          {"array of four", arr({str("Update"), str("t"), arr({}), arr({}), nil()}),
           "error: invalid length 5, expected struct Update with 6 elements"},
          {"array of five", arr({str("Update"), str("t"), arr({}), arr({}), nil(), arr({})}),
           "error: invalid length 5, expected struct Update with 6 elements"},
          {"array of one", arr({str("Update"), str("t")}),
           "error: invalid length 1, expected struct Update with 6 elements"},
          {"empty array", arr({str("Update")}), "error: invalid length 0, expected struct Update with 6 elements"},
          {"array of seven", arr({str("Update"), str("t"), arr({}), arr({}), nil(), arr({}), span(), nil()}),
           "error: invalid length 7, expected 6 elements in sequence"},
          // Assignments.
          {"assignment as text", update({kv("assignments", arr({str("a = 1")}))}),
           "error: invalid type: string \"a = 1\", expected struct Assignment"},
          {"assignment without value",
           update({kv("assignments", arr({map({kv("column", str("a")), kv("span", span())})}))}),
           "error: missing field `value`"},
          {"assignment without column", update({kv("assignments", arr({map({kv("span", span())})}))}),
           "error: missing field `column`"},
          {"assignment value nil", update({kv("assignments", arr({map({kv("column", str("a")), kv("value", nil()),
                                                                        kv("span", span())})}))}),
           "error: invalid type: unit value, expected struct Expr"},
          {"assignment array", update({kv("assignments", arr({arr({str("a"), column("v"), span()})}))}),
           update_dbg("[" + assignment_dbg("a") + "]", "[]")},
          {"assignment by positions", update({kv("assignments", arr({map({ikv(fix(2), span()), ikv(fix(0), str("a")),
                                                                          ikv(fix(1), column("v")),
                                                                          ikv(fix(3), nil())})}))}),
           update_dbg("[" + assignment_dbg("a") + "]", "[]")},
          {"assignment array of two", update({kv("assignments", arr({arr({str("a"), column("v")})}))}),
           "error: invalid length 2, expected struct Assignment with 3 elements"},
          {"assignment array of four", update({kv("assignments", arr({arr({str("a"), column("v"), span(), nil()})}))}),
           "error: invalid length 4, expected 3 elements in sequence"},
          {"one assignment for the list", update({kv("assignments", assignment("a"))}),
           "error: invalid type: map, expected a sequence"},
          {"second assignment fails", update({kv("assignments", arr({assignment("a"), str("b")}))}),
           "error: invalid type: string \"b\", expected struct Assignment"},
      },
      kWhole);
}

TEST(DmlReadTest, Delete) {
  // Table and span are all a DELETE needs, so the base has just these.
  auto del = [](const Entries& changes) {
    return tagged("Delete", changed({kv("table", str("t")), kv("span", span())}, changes));
  };
  // The extra tables are called `using` here, where an UPDATE calls them `from`; each statement
  // skips the other's key.
  const std::string ok = "ok: Delete { table: \"t\", using: [], selection: None, returning: [], span: " + S + " }";
  // Positions are `table`, `using`, `selection`, `returning`, `span`. One field lets `using`
  // default and lacks the selection, length 2, the same as two; three let `returning` default and
  // lack the span, length 4, the same as four. In "table twice" the first entry replaces the
  // base's, while the one keyed by bytes is added, so text and bytes are shown to name one and the
  // same field.
  run({
          {"table and span", del({}), ok},
          {"from is no key of a delete", del({kv("from", ext1(0, 'x'))}), ok},
          {"using", del({kv("using", arr({table("s")})), kv("selection", column("c"))}),
           "ok: Delete { table: \"t\", using: [" + table_dbg("s") + "], selection: Some(" + col_dbg("c") +
               "), returning: [], span: " + S + " }"},
          {"using nil", del({kv("using", nil())}), "error: invalid type: unit value, expected a sequence"},
          {"no span", tagged("Delete", {kv("table", str("t"))}), "error: missing field `span`"},
          {"no table", tagged("Delete", {kv("span", span())}), "error: missing field `table`"},
          {"table twice", del({ikv(str("table"), str("t")), ikv(bin("table"), str("u"))}),
           "error: duplicate field `table`"},
          {"key 4 is span, key 5 skipped", tagged("Delete", {kv("table", str("t")), ikv(fix(4), span()),
                                                             ikv(fix(5), str("x"))}),
           ok},
          {"array", arr({str("Delete"), str("t"), arr({}), nil(), arr({}), span()}), ok},
          {"array of one", arr({str("Delete"), str("t")}),
           "error: invalid length 2, expected struct Delete with 5 elements"},
          {"array of two", arr({str("Delete"), str("t"), arr({})}),
           "error: invalid length 2, expected struct Delete with 5 elements"},
          {"array of three", arr({str("Delete"), str("t"), arr({}), nil()}),
           "error: invalid length 4, expected struct Delete with 5 elements"},
          {"array of four", arr({str("Delete"), str("t"), arr({}), nil(), arr({})}),
           "error: invalid length 4, expected struct Delete with 5 elements"},
          {"empty array", arr({str("Delete")}), "error: invalid length 0, expected struct Delete with 5 elements"},
          {"array of six", arr({str("Delete"), str("t"), arr({}), nil(), arr({}), span(), nil()}),
           "error: invalid length 6, expected 5 elements in sequence"},
      },
      kWhole);
}

// ---------------------------------------------------------------- MERGE

Entries merge_base() {
  // Five of the six fields; `returning` is the one that may be left out. Target and source are
  // FROM items and not mere names, so they carry a tag and a span of their own.
  return {kv("target", table("t")), kv("source", table("s")), kv("on", column("c")), kv("clauses", arr({})),
          kv("span", span())};
}
// Used for faults in one field; rows about absent fields build the record from without() instead,
// since a change can replace a field but not remove it.
std::string merge_with(const Entries& changes) { return tagged("Merge", changed(merge_base(), changes)); }

TEST(DmlReadTest, Merge) {
  // Target and source are different tables, so an exchange of the two would show in the text.
  const std::string ok = "ok: Merge { target: " + table_dbg("t") + ", source: " + table_dbg("s") + ", on: " +
                         col_dbg("c") + ", clauses: [], returning: [], span: " + S + " }";
  // The tag, the six fields in position order (`target`, `source`, `on`, `clauses`, `returning`,
  // `span`) and one surplus nil for the overlong case.
  const std::vector<std::string> elements = {str("Merge"), table("t"), table("s"), column("c"), arr({}), arr({}),
                                             span(), nil()};
  auto array_of = [&](std::size_t n) {
    // Copies the tag and the first n elements after it. n may be at most 7, as the range would
    // otherwise run past the end of the eight strings.
    return arr_of(std::vector<std::string>(elements.begin(), elements.begin() + 1 + n));
  };
  // Three fields lack `clauses`, length 3. Four let `returning` default and lack the span, length
  // 5, and five lack the same span, again 5. "Target" is skipped as unknown, which leaves `target`
  // missing. The repeated target holds an extension value that could never be read as a table, and
  // still the duplicate is what gets reported.
  run({
          {"without returning", merge_with({}), ok},
          {"returning nil", merge_with({kv("returning", nil())}),
           "error: invalid type: unit value, expected a sequence"},
          {"no clauses, no span", tagged("Merge", {kv("target", table("t")), kv("source", table("s")),
                                                   kv("on", column("c"))}),
           "error: missing field `clauses`"},
          {"no on", tagged("Merge", without(merge_base(), "on")), "error: missing field `on`"},
          {"no target, no source", tagged("Merge", without(without(merge_base(), "target"), "source")),
           "error: missing field `target`"},
          {"Target for target", tagged("Merge", changed(without(merge_base(), "target"), {kv("Target", table("t"))})),
           "error: missing field `target`"},
          {"key 0 is target, key 6 skipped",
           tagged("Merge", changed(without(merge_base(), "target"), {ikv(fix(0), table("t")), ikv(fix(6), nil())})),
           ok},
          {"target twice", merge_with({ikv(fix(0), ext1(0, 'x'))}), "error: duplicate field `target`"},
          {"on twice", merge_with({ikv(fix(2), column("c"))}), "error: duplicate field `on`"},
          {"target nil", merge_with({kv("target", nil())}),
           "error: invalid type: unit value, expected internally tagged enum FromItem"},
          {"on nil", merge_with({kv("on", nil())}), "error: invalid type: unit value, expected struct Expr"},
          {"on as text", merge_with({kv("on", str("c"))}), "error: invalid type: string \"c\", expected struct Expr"},
          {"clauses nil", merge_with({kv("clauses", nil())}), "error: invalid type: unit value, expected a sequence"},
          {"array of six", array_of(6), ok},
          {"array of three", array_of(3), "error: invalid length 3, expected struct Merge with 6 elements"},
          {"array of four", array_of(4), "error: invalid length 5, expected struct Merge with 6 elements"},
          {"array of five", array_of(5), "error: invalid length 5, expected struct Merge with 6 elements"},
          {"array of seven", array_of(7), "error: invalid length 7, expected 6 elements in sequence"},
          {"empty array", array_of(0), "error: invalid length 0, expected struct Merge with 6 elements"},
      },
      kWhole);
}

TEST(DmlReadTest, MergeClauses) {
  // The clauses are given encoded, one string each, and an empty vector stands for a MERGE without
  // clauses, which reads.
  auto in_merge = [](std::vector<std::string> clauses) { return merge_with({kv("clauses", arr_of(clauses))}); };
  // Matched, action and span are the required fields; a condition comes in through the changes.
  // The action is passed encoded so that rows can give it as text or with a faulty tag.
  auto clause = [](std::string action, const Entries& changes = {}) {
    return map_of(
        changed({kv("matched", boolean(true)), kv("action", std::move(action)), kv("span", span())}, changes));
  };
  // Renders the full list, so the number of clauses is checked as well.
  const Pick clauses = [](const StatementKind& k) { return debug_string(as<Merge>(k).clauses); };
  // Fixed to a matched clause; the one row with a clause that is not matched writes its text out.
  auto clause_dbg = [](const std::string& action, const std::string& condition = "None") {
    return "ok: [MergeClause { matched: true, condition: " + condition + ", action: " + action + ", span: " + S + " }]";
  };
  // Indexes follow this order: 1 is Delete, 3 is DoNothing and 4 is out of range.
  const std::string kActions = "one of `Update`, `Delete`, `Insert`, `DoNothing`";
  // A variant without fields, used as the action wherever a row is about the clause and not about
  // what it does.
  const std::string del = tagged("Delete");
  // A clause has `matched`, `condition`, `action` and `span`, so three elements lack position 3.
  // Flags must be real booleans: 1, "true" and nil are all refused. Delete and DoNothing have no
  // fields and ignore further map entries, even with an array as the key, but take no further
  // array element. Update and Insert check their keys and need their lists, where an empty list is
  // enough and nil is not.
  run({
          {"none", in_merge({}), "ok: []"},
          {"delete", in_merge({clause(del)}), clause_dbg("Delete")},
          {"condition nil", in_merge({clause(del, {kv("condition", nil())})}), clause_dbg("Delete")},
          {"condition", in_merge({clause(del, {kv("condition", column("c"))})}),
           clause_dbg("Delete", "Some(" + col_dbg("c") + ")")},
          {"not matched", in_merge({clause(del, {kv("matched", boolean(false))})}),
           "ok: [MergeClause { matched: false, condition: None, action: Delete, span: " + S + " }]"},
          {"matched 1", in_merge({clause(del, {kv("matched", fix(1))})}),
           "error: invalid type: integer `1`, expected a boolean"},
          {"matched as text", in_merge({clause(del, {kv("matched", str("true"))})}),
           "error: invalid type: string \"true\", expected a boolean"},
          {"matched nil", in_merge({clause(del, {kv("matched", nil())})}),
           "error: invalid type: unit value, expected a boolean"},
          {"no matched", in_merge({map({kv("action", del), kv("span", span())})}), "error: missing field `matched`"},
          {"no action", in_merge({map({kv("matched", boolean(true)), kv("span", span())})}),
           "error: missing field `action`"},
          {"clause array", in_merge({arr({boolean(true), nil(), del, span()})}), clause_dbg("Delete")},
          {"clause array of three", in_merge({arr({boolean(true), nil(), del})}),
           "error: invalid length 3, expected struct MergeClause with 4 elements"},
          {"clause array of five", in_merge({arr({boolean(true), nil(), del, span(), nil()})}),
           "error: invalid length 5, expected 4 elements in sequence"},
          {"clause as text", in_merge({str("WHEN")}),
           "error: invalid type: string \"WHEN\", expected struct MergeClause"},
          {"second clause fails", in_merge({clause(del), clause(del, {kv("matched", nil())})}),
           "error: invalid type: unit value, expected a boolean"},
          // Actions.
          {"delete with other entries", in_merge({clause(tagged("Delete", {kv("assignments", fix(1)),
                                                                           ikv(boolean(true), nil()),
                                                                           ikv(f64(2.0), map({}))}))}),
           clause_dbg("Delete")},
          {"delete array", in_merge({clause(arr({str("Delete")}))}), clause_dbg("Delete")},
          {"delete array with an element", in_merge({clause(arr({str("Delete"), nil()}))}),
           "error: invalid length 1, expected 0 elements in sequence"},
          {"do nothing with a key of any kind", in_merge({clause(tagged("DoNothing", {ikv(arr({}), nil())}))}),
           clause_dbg("DoNothing")},
          {"delete as text", in_merge({clause(str("Delete"))}),
           "error: invalid type: string \"Delete\", expected internally tagged enum MergeAction"},
          {"index 1", in_merge({clause(map({kv("variant", fix(1))}))}), clause_dbg("Delete")},
          {"index 4", in_merge({clause(map({kv("variant", fix(4))}))}),
           "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
          {"lower case", in_merge({clause(tagged("delete"))}), "error: unknown variant `delete`, expected " + kActions},
          {"no tag", in_merge({clause(map({kv("assignments", arr({}))}))}), "error: missing field `variant`"},
          {"tag twice", in_merge({clause(map({kv("variant", str("Delete")), kv("variant", str("Delete"))}))}),
           "error: duplicate field `variant`"},
          {"tag twice, first bad", in_merge({clause(map({kv("variant", str("Drop")), kv("variant", str("Delete"))}))}),
           "error: unknown variant `Drop`, expected " + kActions},
          {"update", in_merge({clause(tagged("Update", {kv("assignments", arr({assignment("a")}))}))}),
           clause_dbg("Update { assignments: [" + assignment_dbg("a") + "] }")},
          {"update without assignments", in_merge({clause(tagged("Update"))}), "error: missing field `assignments`"},
          {"update with a key of the wrong kind",
           in_merge({clause(tagged("Update", {kv("assignments", arr({})), ikv(boolean(true), nil())}))}),
           "error: invalid type: boolean `true`, expected field identifier"},
          {"update array alone", in_merge({clause(arr({str("Update")}))}),
           "error: invalid length 0, expected struct variant MergeAction::Update with 1 element"},
          {"update array of two", in_merge({clause(arr({str("Update"), arr({}), arr({})}))}),
           "error: invalid length 2, expected 1 element in sequence"},
          {"insert",
           in_merge({clause(tagged("Insert", {kv("columns", arr({str("a")})), kv("values", arr({column("v")}))}))}),
           clause_dbg("Insert { columns: [\"a\"], values: [" + col_dbg("v") + "] }")},
          {"insert of empty lists", in_merge({clause(arr({str("Insert"), arr({}), arr({})}))}),
           clause_dbg("Insert { columns: [], values: [] }")},
          {"insert without lists", in_merge({clause(tagged("Insert"))}), "error: missing field `columns`"},
          {"insert array of one list", in_merge({clause(arr({str("Insert"), arr({})}))}),
           "error: invalid length 1, expected struct variant MergeAction::Insert with 2 elements"},
          {"insert columns nil", in_merge({clause(tagged("Insert", {kv("columns", nil()), kv("values", arr({}))}))}),
           "error: invalid type: unit value, expected a sequence"},
          {"insert column of the wrong kind",
           in_merge({clause(tagged("Insert", {kv("columns", arr({fix(1)})), kv("values", arr({}))}))}),
           "error: invalid type: integer `1`, expected a string"},
      },
      clauses);
}

// ---------------------------------------------------------------- COPY

Entries copy_base() {
  // The order matters beyond the document: the COPY test takes the source and the target out of
  // this list by index, 0 and 2. Only `options` is left out, being the field with a default.
  return {kv("source", tagged("Table", {kv("name", str("t")), kv("columns", arr({}))})), kv("direction", str("From")),
          kv("target", tagged("File", {kv("path", str("p"))})), kv("span", span())};
}
std::string copy_with(const Entries& changes) { return tagged("Copy", changed(copy_base(), changes)); }
// Options default to an empty list in the text, matching a document that has none. The record
// renders as "CopyStatement" although its tag is "Copy".
std::string copy_dbg(const std::string& source, std::string_view direction, const std::string& target,
                     const std::string& options = "[]") {
  return "ok: CopyStatement { source: " + source + ", direction: " + std::string(direction) + ", target: " + target +
         ", options: " + options + ", span: " + S + " }";
}
// An empty column list, which a COPY table has to state in the document; it does not default as it
// does for a table in FROM.
const std::string kCopyTable = "Table { name: \"t\", columns: [] }";
const std::string kCopyFile = "File { path: \"p\" }";

TEST(DmlReadTest, Copy) {
  // Direction From together with a file target: the reader checks each part by itself.
  const std::string ok = copy_dbg(kCopyTable, "From", kCopyFile);
  const Entries base = copy_base();
  // Already encoded source and target, taken from the base by index so that rows can place them
  // under positions or in arrays.
  const std::string src = base[0].second, tgt = base[2].second;
  // Positions are `source`, `direction`, `target`, `options`, `span`. Three fields let `options`
  // default and lack the span, length 4, as do four; one lacks the direction, length 1. A
  // malformed span is reported before the missing source, because absent fields are looked for
  // only after the last entry. Option values are strings throughout: a boolean true is refused
  // where the text "true" reads.
  run({
          {"source, direction, target, span", copy_with({}), ok},
          {"options empty", copy_with({kv("options", arr({}))}), ok},
          {"options nil", copy_with({kv("options", nil())}), "error: invalid type: unit value, expected a sequence"},
          {"by positions", tagged("Copy", {ikv(fix(0), src), ikv(fix(1), str("From")), ikv(fix(2), tgt),
                                           ikv(fix(4), span()), ikv(fix(9), nil()), kv("comment", ext1(0, 'c'))}),
           ok},
          {"no direction, no span", tagged("Copy", {kv("source", src), kv("target", tgt)}),
           "error: missing field `direction`"},
          {"bad span before missing source",
           tagged("Copy", {kv("direction", str("From")), kv("target", tgt), kv("span", str("x"))}),
           "error: invalid type: string \"x\", expected struct Span"},
          {"no target", tagged("Copy", {kv("source", src), kv("direction", str("To")), kv("span", span())}),
           "error: missing field `target`"},
          {"options twice", copy_with({kv("options", arr({})), ikv(fix(3), arr({}))}),
           "error: duplicate field `options`"},
          {"key of the wrong kind", copy_with({ikv(boolean(false), nil())}),
           "error: invalid type: boolean `false`, expected field identifier"},
          {"array", arr({str("Copy"), src, str("To"), tgt, arr({}), span()}), copy_dbg(kCopyTable, "To", kCopyFile)},
          {"array of three", arr({str("Copy"), src, str("To"), tgt}),
           "error: invalid length 4, expected struct CopyStatement with 5 elements"},
          {"array of four", arr({str("Copy"), src, str("To"), tgt, arr({})}),
           "error: invalid length 4, expected struct CopyStatement with 5 elements"},
          {"array of one", arr({str("Copy"), src}),
           "error: invalid length 1, expected struct CopyStatement with 5 elements"},
          {"array of six", arr({str("Copy"), src, str("To"), tgt, arr({}), span(), nil()}),
           "error: invalid length 6, expected 5 elements in sequence"},
          // Options.
          {"options", copy_with({kv("options", arr({map({kv("name", str("format")), kv("value", str("csv"))}),
                                                    arr({str("header"), str("true")})}))}),
           copy_dbg(kCopyTable, "From", kCopyFile,
                    "[CopyOption { name: \"format\", value: \"csv\" }, "
                    "CopyOption { name: \"header\", value: \"true\" }]")},
          {"option value boolean", copy_with({kv("options", arr({map({kv("name", str("header")),
                                                                      kv("value", boolean(true))})}))}),
           "error: invalid type: boolean `true`, expected a string"},
          {"option without name", copy_with({kv("options", arr({map({kv("value", str("csv"))})}))}),
           "error: missing field `name`"},
          {"option as text", copy_with({kv("options", arr({str("format")}))}),
           "error: invalid type: string \"format\", expected struct CopyOption"},
          {"option array of one", copy_with({kv("options", arr({arr({str("format")})}))}),
           "error: invalid length 1, expected struct CopyOption with 2 elements"},
          {"option array of three", copy_with({kv("options", arr({arr({str("a"), str("b"), str("c")})}))}),
           "error: invalid length 3, expected 2 elements in sequence"},
          {"option name twice", copy_with({kv("options", arr({map({kv("name", str("a")), kv("name", str("b")),
                                                                   kv("value", str("c"))})}))}),
           "error: duplicate field `name`"},
      },
      kWhole);
}

TEST(DmlReadTest, CopyParts) {
  // Three wrappers, each replacing one part of a valid COPY, so that the sections of the table
  // below cannot disturb one another.
  auto with_source = [](std::string source) { return copy_with({kv("source", std::move(source))}); };
  auto with_target = [](std::string target) { return copy_with({kv("target", std::move(target))}); };
  auto with_direction = [](std::string direction) { return copy_with({kv("direction", std::move(direction))}); };
  // Needs the column-free VALUES rendering, since the query inside is the same empty block as
  // elsewhere in these tests.
  const std::string query_source = "Query { query: " + kValuesBody + " }";
  // Direction From with standard output reads without complaint: which targets suit which
  // direction is not decided by the reader.
  const std::string stdout_target = copy_dbg(kCopyTable, "From", "Stdout");
  const std::string stdin_target = copy_dbg(kCopyTable, "From", "Stdin");
  const std::string from = copy_dbg(kCopyTable, "From", kCopyFile);
  const std::string to = copy_dbg(kCopyTable, "To", kCopyFile);
  // A source table needs `columns` even when empty, so a name alone is a missing field in a map
  // and length 1 in an array. Stdin and Stdout have no fields: as maps they ignore extra entries,
  // as arrays they must end after the tag. The direction has no `variant` tag at all; it is a
  // name, or a map of one entry from a name, bytes or index to nil or an empty map. Index 0 is
  // From, 1 is To, and 2 is out of range.
  run({
          // Sources.
          {"query", with_source(tagged("Query", {kv("query", values_body())})),
           copy_dbg(query_source, "From", kCopyFile)},
          {"query array", with_source(arr({str("Query"), values_body()})), copy_dbg(query_source, "From", kCopyFile)},
          {"query by index", with_source(map({kv("variant", fix(1)), kv("query", values_body())})),
           copy_dbg(query_source, "From", kCopyFile)},
          {"query absent", with_source(tagged("Query")), "error: missing field `query`"},
          {"index 2", with_source(map({kv("variant", fix(2))})),
           "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {"lower case", with_source(tagged("table")), "error: unknown variant `table`, expected `Table` or `Query`"},
          {"no tag", with_source(map({kv("name", str("t")), kv("columns", arr({}))})),
           "error: missing field `variant`"},
          {"table array", with_source(arr({str("Table"), str("t"), arr({str("a"), str("b")})})),
           copy_dbg("Table { name: \"t\", columns: [\"a\", \"b\"] }", "From", kCopyFile)},
          {"table array of name", with_source(arr({str("Table"), str("t")})),
           "error: invalid length 1, expected struct variant CopySource::Table with 2 elements"},
          {"table without columns", with_source(tagged("Table", {kv("name", str("t"))})),
           "error: missing field `columns`"},
          {"table without either", with_source(tagged("Table")), "error: missing field `name`"},
          {"column of the wrong kind",
           with_source(tagged("Table", {kv("name", str("t")), kv("columns", arr({str("a"), fix(1)}))})),
           "error: invalid type: integer `1`, expected a string"},
          {"query array alone", with_source(arr({str("Query")})),
           "error: invalid length 0, expected struct variant CopySource::Query with 1 element"},
          {"source as text", with_source(str("t")),
           "error: invalid type: string \"t\", expected internally tagged enum CopySource"},
          // Targets.
          {"stdout", with_target(tagged("Stdout")), stdout_target},
          {"stdout by index", with_target(map({kv("variant", fix(2))})), stdout_target},
          {"stdout array", with_target(arr({str("Stdout")})), stdout_target},
          {"stdin with a path", with_target(tagged("Stdin", {kv("path", str("x"))})), stdin_target},
          {"stdin with a key of any kind",
           with_target(tagged("Stdin", {ikv(boolean(true), fix(1)), ikv(nil(), nil())})),
           stdin_target},
          {"stdin array with an element", with_target(arr({str("Stdin"), str("x")})),
           "error: invalid length 1, expected 0 elements in sequence"},
          {"target as text", with_target(str("Stdout")),
           "error: invalid type: string \"Stdout\", expected internally tagged enum CopyTarget"},
          {"file without path", with_target(tagged("File")), "error: missing field `path`"},
          {"file with a key of the wrong kind",
           with_target(tagged("File", {kv("path", str("p")), ikv(boolean(true), nil())})),
           "error: invalid type: boolean `true`, expected field identifier"},
          {"file array alone", with_target(arr({str("File")})),
           "error: invalid length 0, expected struct variant CopyTarget::File with 1 element"},
          {"lower case", with_target(tagged("stdout")),
           "error: unknown variant `stdout`, expected one of `File`, `Stdin`, `Stdout`"},
          {"index 3", with_target(map({kv("variant", fix(3))})),
           "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
          {"tag of the wrong kind", with_target(map({kv("variant", f32(1.5f))})),
           "error: invalid type: floating point `1.5`, expected variant identifier"},
          {"tag twice", with_target(map({kv("variant", str("Stdin")), kv("variant", str("Stdin"))})),
           "error: duplicate field `variant`"},
          {"no tag", with_target(map({kv("path", str("p"))})), "error: missing field `variant`"},
          // Directions.
          {"From", with_direction(str("From")), from},
          {"{From: nil}", with_direction(map({kv("From", nil())})), from},
          {"{From: {}}", with_direction(map({kv("From", map({}))})), from},
          {"{0: nil}", with_direction(map({ikv(fix(0), nil())})), from},
          {"{To: 1}", with_direction(map({kv("To", fix(1))})), "error: invalid type: integer `1`, expected unit"},
          {"{}", with_direction(map({})), "error: invalid value: map, expected map with a single key"},
          {"two entries", with_direction(map({kv("From", nil()), kv("To", nil())})),
           "error: invalid value: map, expected map with a single key"},
          {"lower case", with_direction(str("from")), "error: unknown variant `from`, expected `From` or `To`"},
          {"integer", with_direction(fix(1)), "error: invalid type: integer `1`, expected string or map"},
          {"nil", with_direction(nil()), "error: invalid type: unit value, expected string or map"},
          {"bytes", with_direction(bin("To")), "error: invalid type: byte array, expected string or map"},
          {"bytes as the key", with_direction(map({bkv("To", nil())})), to},
          {"{2: nil}", with_direction(map({ikv(fix(2), nil())})),
           "error: invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {"{true: nil}", with_direction(map({ikv(boolean(true), nil())})),
           "error: invalid type: boolean `true`, expected variant identifier"},
      },
      kWhole);
}

// ---------------------------------------------------------------- parser documents

// The statements of the text, read back, each as the debug rendering of its
// kind; or "error: " + what failed.
std::vector<std::string> parse_and_read(std::string_view sql) {
  // The text is passed with its length, so it need not end in a zero byte. The length goes in as
  // 32 bits, which the short statements of these tests fit.
  const ParseResult r = quivel_parse_sql(sql.data(), static_cast<std::int32_t>(sql.size()));
  if (r.status != QUIVEL_PARSE_OK) {
    // The message is copied before its buffer is released; returning a view of it instead would
    // leave a dangling pointer.
    std::string message(r.message, static_cast<std::size_t>(r.message_len));
    quivel_free_buffer(r.message);
    return {"error: parser: " + message};
  }
  // Copied out for the same reason: the payload's buffer is given back on the next line, and both
  // the pre-scan and the reader work on the copy.
  const std::string document(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
  quivel_free_buffer(r.payload);
  // A value returned by the pre-scan means the document was refused, so it is checked before the
  // reader sees the bytes. The three stages have different texts, which tells a failure in parsing
  // from one in the pre-scan or in the reading.
  if (quivel_core::msgpack::prescan(document)) return {"error: pre-scan"};
  auto statements = msgpack::read_statement_list(document);
  if (!statements) return {"error: " + statements.error().message};
  std::vector<std::string> out;
  // Only the kind is rendered, leaving out the statement's own span, so that expected texts do not
  // depend on where a statement stands in the text.
  for (const Statement& s : *statements) out.push_back(debug_string(s.kind));
  return out;
}

std::string read_one(std::string_view sql) {
  // A failure arrives as a vector of one string and passes through unchanged. Any other number of
  // statements becomes an error text too, for instance "error: 2 statements" for two, so callers
  // have one prefix to test for.
  std::vector<std::string> all = parse_and_read(sql);
  return all.size() == 1 ? all[0] : "error: " + std::to_string(all.size()) + " statements";
}

// Every join of a rendering with its NATURAL flag, in the order their flags
// are written, each named by its right side when that is a table: "b:T c:F".
std::string natural_joins(const std::string& rendering) {
  // Works on the rendered text alone. A join writes its left side, then its right side, then its
  // flag, so the flags of joins nested in either side come out first: a NATURAL JOIN b JOIN c
  // gives "b:T c:F".
  std::string out;
  const std::string flag = "natural: ";
  const std::string right = "right: Table { name: \"";
  // Each search starts one character after the last hit, so every flag is met exactly once and in
  // the order of the text.
  for (std::size_t at = rendering.find(flag); at != std::string::npos; at = rendering.find(flag, at + 1)) {
    // The closest table written as a right side before this flag. It may belong to a join nested
    // inside this one, which the next steps find out.
    const std::size_t r = rendering.rfind(right, at);
    // Position of the flag before this one. The guard for 0 is needed because at - 1 would wrap to
    // the largest value, and the backward search would then start at the end of the text.
    const std::size_t inner = at == 0 ? std::string::npos : rendering.rfind(flag, at - 1);
    std::string name = "?";
    // The table is this join's own only if no other flag lies between them. For a JOIN (SELECT *
    // FROM b NATURAL JOIN c) AS d, the closest right table before the outer flag is c, but the
    // inner join's flag comes after c, so c is already taken and the outer join is named "?".
    if (r != std::string::npos && (inner == std::string::npos || inner < r)) {
      const std::size_t start = r + right.size();
      // The name runs from behind the opening quote to the next quote, which suits the plain names
      // used in these tests.
      name = rendering.substr(start, rendering.find('"', start) - start);
    }
    if (!out.empty()) out += ' ';
    // Four characters are enough to decide: they are "true" for a natural join and "fals"
    // otherwise.
    out += name + (rendering.compare(at + flag.size(), 4, "true") == 0 ? ":T" : ":F");
  }
  return out;
}

// The text reads back, and its rendering holds every fragment.
void expect_fragments(std::string_view sql, const std::vector<std::string>& fragments) {
  // An error text never looks like a good rendering, since those begin with the name of the kind,
  // such as "Select {".
  const std::string got = read_one(sql);
  // ASSERT leaves only this function, so the remaining statements of the calling test still run,
  // while the fragments of the failed one are not searched in an error message.
  ASSERT_FALSE(got.starts_with("error")) << sql << " => " << got;
  // Fragments are looked up independently of each other; their order in the list says nothing
  // about their order in the rendering. All that are lacking get reported, along with the
  // statement and its full rendering.
  for (const std::string& f : fragments) {
    EXPECT_NE(got.find(f), std::string::npos) << sql << "\n  lacks " << f << "\n  in " << got;
  }
}

TEST(ParserDocumentReadTest, QueryForms) {
  // Each statement exercises several parts of a query block at once, and the fragments name just
  // the fields that matter. Spans are avoided or cut off, as in "Wildcard { span:", because they
  // depend on the position in the text. Defaults are checked where the syntax could set them, such
  // as `lateral: false` on the first derived table next to `lateral: true` on the second.
  const std::pair<const char*, std::vector<std::string>> forms[] = {
      {"SELECT DISTINCT ON (a) a, t.*, * FROM t WHERE a > 1 ORDER BY a DESC NULLS FIRST LIMIT 5 OFFSET 2",
       {"distinct_on: [Expr { kind: ColumnRef", "QualifiedWildcard { table: \"t\"", "Wildcard { span:",
        "asc: Some(false), nulls_first: Some(true)", "limit: Some(", "offset: Some("}},
      {"WITH RECURSIVE c (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) SELECT n FROM c",
       {"with: Some(WithClause { recursive: true, ctes: [CommonTableExpr { name: \"c\", columns: [\"n\"]",
        "set_operations: [SetOperation { operator: Union, all: true, right: Select {"}},
      {"WITH c AS (VALUES (1)) SELECT * FROM c",
       {"ctes: [CommonTableExpr { name: \"c\", columns: [], query: Values {"}},
      {"SELECT a, count(*) FROM t GROUP BY ROLLUP (a, b), CUBE (a), GROUPING SETS ((a), ()), a HAVING count(*) > 1",
       {"group_by: Some([Rollup { exprs: [", "Cube { exprs: [", "GroupingSets { sets: [[", "], []] }",
        "Expr { expr: Expr { kind: ColumnRef { table: None, column: \"a\" }", "having: Some("}},
      {"SELECT sum(a) OVER w FROM t WINDOW w AS (PARTITION BY b) QUALIFY sum(a) OVER w > 0",
       {"windows: [NamedWindow { name: \"w\", spec: WindowSpec { base: None, partition_by: [", "qualify: Some("}},
      {"SELECT 1 INTERSECT SELECT 2 EXCEPT ALL SELECT 3",
       {"operator: Intersect, all: false", "operator: Except, all: true"}},
      {"SELECT * FROM t FETCH FIRST 3 ROWS WITH TIES", {"limit_with_ties: true"}},
      {"VALUES (1, 2), (3, 4) ORDER BY 1 LIMIT 1",
       {"Values { with: None, rows: [[", "order_by: [OrderByExpr {", "limit: Some("}},
      {"SELECT * FROM a LEFT JOIN b ON a.x = b.x RIGHT JOIN c USING (k) FULL JOIN d ON true CROSS JOIN e",
       {"join_type: Left, condition: Some(", "join_type: Right, condition: None, using: Some([\"k\"])",
        "join_type: Full", "join_type: Cross"}},
      {"SELECT * FROM (SELECT 1) AS d (x), LATERAL (SELECT 2) AS l, generate_series(1, 3) WITH ORDINALITY AS g (v, n)",
       {"Derived { subquery: Select {", "alias: Some(\"d\"), columns: [\"x\"], lateral: false",
        "alias: Some(\"l\"), columns: [], lateral: true",
        "Function { name: \"generate_series\", args: [", "alias: Some(\"g\"), columns: [\"v\", \"n\"], lateral: false, "
        "with_ordinality: true"}},
      {"SELECT * FROM t AS x (a, b)", {"Table { name: \"t\", alias: Some(\"x\"), columns: [\"a\", \"b\"]"}},
  };
  // The statement is part of each failure message, so a row needs no name.
  for (const auto& [sql, fragments] : forms) expect_fragments(sql, fragments);
}

TEST(ParserDocumentReadTest, DmlForms) {
  // The three INSERT sources are told apart here: plain VALUES gives Values, a SELECT gives
  // Select, and a query that starts with WITH gives Query, even when its body is VALUES. The MERGE
  // covers its four actions in one statement. In the COPY fragments the text stops at the opening
  // quote of an option's name, so its spelling is left open.
  const std::pair<const char*, std::vector<std::string>> forms[] = {
      {"INSERT INTO t (a, b) VALUES (1, 2), (3, 4)",
       {"Insert { table: \"t\", columns: Some([\"a\", \"b\"]), source: Values { values: [[",
        "on_conflict: None, returning: []"}},
      {"INSERT INTO t SELECT a FROM s RETURNING *",
       {"columns: None, source: Select { select: Select {", "returning: [Wildcard {"}},
      {"INSERT INTO t WITH c AS (SELECT 1) VALUES (2)", {"source: Query { query: Values { with: Some(WithClause {"}},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a, b) DO UPDATE SET b = 2 WHERE b > 0",
       {"on_conflict: Some(OnConflict { columns: [\"a\", \"b\"], constraint: None, action: DoUpdate { assignments: "
        "[Assignment { column: \"b\"",
        "selection: Some("}},
      {"INSERT INTO t VALUES (1) ON CONFLICT ON CONSTRAINT pk DO NOTHING RETURNING a AS x",
       {"OnConflict { columns: [], constraint: Some(\"pk\"), action: DoNothing", "alias: Some(\"x\")"}},
      {"UPDATE t SET a = 1, b = c FROM s WHERE t.k = s.k RETURNING t.*",
       {"Update { table: \"t\", assignments: [Assignment { column: \"a\"", "Assignment { column: \"b\"",
        "from: [Table { name: \"s\"", "selection: Some(", "returning: [QualifiedWildcard { table: \"t\""}},
      {"UPDATE t SET a = 1", {"from: [], selection: None, returning: []"}},
      {"DELETE FROM t USING s WHERE t.k = s.k RETURNING *",
       {"Delete { table: \"t\", using: [Table { name: \"s\"", "selection: Some(", "returning: [Wildcard"}},
      {"DELETE FROM t", {"Delete { table: \"t\", using: [], selection: None, returning: []"}},
      {"MERGE INTO t AS x USING s ON x.k = s.k "
       "WHEN MATCHED AND s.d THEN DELETE "
       "WHEN MATCHED THEN UPDATE SET v = s.v "
       "WHEN NOT MATCHED THEN INSERT (k, v) VALUES (s.k, s.v) "
       "WHEN NOT MATCHED THEN DO NOTHING",
       {"Merge { target: Table { name: \"t\", alias: Some(\"x\")", "source: Table { name: \"s\"",
        "MergeClause { matched: true, condition: Some(", "action: Delete, span:",
        "action: Update { assignments: [Assignment { column: \"v\"",
        "MergeClause { matched: false, condition: None, action: Insert { columns: [\"k\", \"v\"], values: [",
        "action: DoNothing, span:", "returning: []"}},
      {"COPY t (a, b) FROM '/tmp/x.csv' WITH (FORMAT csv, HEADER true)",
       {"CopyStatement { source: Table { name: \"t\", columns: [\"a\", \"b\"] }, direction: From, target: File { "
        "path: \"/tmp/x.csv\" }, options: [CopyOption { name: \"",
        "CopyOption { name: \""}},
      {"COPY (SELECT 1) TO STDOUT", {"source: Query { query: Select {", "direction: To, target: Stdout, options: []"}},
      {"COPY t FROM STDIN", {"source: Table { name: \"t\", columns: [] }, direction: From, target: Stdin"}},
  };
  // Goes through the same reading path as the query forms: parser, pre-scan, reader, rendering.
  for (const auto& [sql, fragments] : forms) expect_fragments(sql, fragments);
}

// NATURAL lands on exactly the join that was written with it, wherever the
// FROM items stand.
TEST(ParserDocumentReadTest, NaturalJoins) {
  // A comma in FROM also yields a join, never natural: in "a JOIN b ON true NATURAL JOIN c, d" the
  // item d is the right side of a third join, hence "b:F c:T d:F". Joins in a subquery of the
  // SELECT list come before those of the outer FROM, as the projection is rendered first, hence
  // "b:T d:F".
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT * FROM a NATURAL JOIN b", "b:T"},
      {"SELECT * FROM a JOIN b ON true", "b:F"},
      {"SELECT * FROM a NATURAL JOIN b JOIN c ON true", "b:T c:F"},
      {"SELECT * FROM a JOIN b ON true NATURAL LEFT JOIN c", "b:F c:T"},
      {"SELECT * FROM a JOIN b ON true NATURAL JOIN c, d", "b:F c:T d:F"},
      {"SELECT * FROM a JOIN (SELECT * FROM b NATURAL JOIN c) AS d ON true", "c:T ?:F"},
      {"INSERT INTO t SELECT * FROM a NATURAL JOIN b JOIN c USING (k)", "b:T c:F"},
      {"INSERT INTO t WITH w AS (SELECT * FROM a NATURAL JOIN b) VALUES (1)", "b:T"},
      {"UPDATE t SET v = 1 FROM a JOIN b ON true NATURAL JOIN c", "b:F c:T"},
      {"DELETE FROM t USING a NATURAL JOIN b, c", "b:T c:F"},
      {"MERGE INTO t USING (SELECT * FROM a NATURAL JOIN b JOIN c ON true) AS s ON t.k = s.k WHEN MATCHED THEN DELETE",
       "b:T c:F"},
      {"SELECT * FROM (SELECT * FROM a NATURAL JOIN b) AS d JOIN c ON true", "b:T c:F"},
      {"SELECT (SELECT 1 FROM a NATURAL JOIN b) FROM c JOIN d ON true", "b:T d:F"},
      {"SELECT * FROM c WHERE EXISTS (SELECT 1 FROM a JOIN b ON true NATURAL JOIN e)", "b:F e:T"},
      {"SELECT 1 UNION SELECT * FROM a NATURAL RIGHT JOIN b", "b:T"},
  };
  for (const auto& [sql, joins] : cases) {
    // A statement that fails to read gives an error text, in which no flag is found; the result is
    // then empty and differs from every expected value, and the message shows the error.
    const std::string got = read_one(sql);
    // Compares the complete list, so an extra join, a lost one or a flag on the wrong join all
    // fail the row.
    EXPECT_EQ(natural_joins(got), joins) << sql << "\n  in " << got;
  }
}

}  // namespace
}  // namespace quivel_sql::ast
