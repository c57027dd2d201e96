// The syntax tree's JSON form, the text a view's definition is stored in,
// beside RapidJSON on the same texts. Three view texts of about 1 KB, 20 KB
// and 200 KB are written from SELECT statements of growing size (select
// items with CASE, function calls, casts, window functions and scalar
// subqueries; joins; WHERE conditions with EXISTS and CASE), so the shapes
// are the ones a stored view carries rather than a synthetic document.
//
// For each text it times our compact writer from the tree and our reader
// back to a tree, against RapidJSON's DOM parse of the text and its Writer
// writing that DOM back. The two sides do not build the same thing: ours
// checks every field and builds typed nodes, RapidJSON builds an untyped
// DOM, which is why the reader's goal allows it four times the DOM parse.
// Allocations are the calls of this binary's operator new, taken in an
// untimed pass; RapidJSON allocates through malloc in pooled chunks, which
// that count does not see. After the runs a summary prints both sides, the
// ratios and the goals beside them; with --benchmark_repetitions it takes
// each case's median.
//
// Two more views stress the shape rather than the size: a wide one (a
// thousand select items over a hundred FROM items) and a deep one (a chain
// of common table expressions under derived tables nested inside each
// other). The deep one is where a reader that recurses per level pays, and
// where the form's nesting limit bites, so its depth is printed. For these
// the value tree the planner walks is timed as well, since a view's
// dependencies are found on that tree and not on the text.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/ast/json_form.h"
#include "sql/parser/parser.h"
#include "sql/unified_error.h"

#include "allocation_count.h"
#include "median_reporter.h"


namespace {

using namespace quivel_sql;
namespace form = quivel_sql::ast::json;

// The goals printed beside the ratios: time of ours / time of RapidJSON's.
constexpr double kWriteGoal = 1.0;
constexpr double kReadGoal = 4.0;

// Joins and WHERE conditions nest in the tree, one level each, so they stop
// growing early and the select list, which is flat, carries the size; the
// writers refuse a tree deeper than the form allows.
constexpr int kMaxJoins = 8;
constexpr int kMaxConditions = 6;

// Joins its arguments. GCC 12 takes `"literal" + std::string` for
// an overlapping copy (-Wrestrict), so texts are built by appending only.
template <class... Strings>
std::string cat(const Strings&... strings) {
  std::string s;
  ((s += strings), ...);
  return s;
}

// One select item of the i-th kind; the kinds cycle from the cheapest, so
// that the smallest text still holds a few of them.
std::string select_item(int i) {
  const std::string n = std::to_string(i);
  const std::string t = cat("t", std::to_string((i + i / 9) % (kMaxJoins + 1)));
  switch (i % 9) {
    case 0:
      return cat(t, ".c", n, " AS k", n);
    case 1:
      return cat(t, ".name");
    case 2:
      return cat("coalesce(", t, ".name, upper(", t, ".code), 'none') AS f", n);
    case 3:
      return cat("CASE WHEN ", t, ".c", n, " > ", n, " THEN lower(", t, ".name) WHEN ", t, ".c", n,
                 " IS NULL THEN 'missing' ELSE substr(", t, ".name, 1, ", n, ") END AS c", n);
    case 4:
      return cat("sum(t0.v", n, ") OVER (PARTITION BY t0.g ORDER BY t0.ts ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) AS w",
                 n);
    case 5:
      return cat("(SELECT max(s.x) FROM s WHERE s.id = t0.id AND s.k = ", n, ") AS q", n);
    case 6:
      return cat("CAST(", t, ".amount AS DECIMAL(12, 2)) * (1 + ", t, ".rate / 100.0) - abs(", t, ".fee) AS e", n);
    case 7:
      return cat(t, ".tag IN ('a', 'b', 'c", n, "') AND ", t, ".flag IS NOT TRUE AS b", n);
    default:
      return cat("count(DISTINCT ", t, ".u", n, ") FILTER (WHERE ", t, ".kind LIKE 'x", n, "%') AS n", n);
  }
}

std::string condition(int i) {
  const std::string n = std::to_string(i);
  switch (i % 3) {
    case 0:
      return cat("t0.c", n, " BETWEEN ", n, " AND ", std::to_string(i + 10));
    case 1:
      return cat("EXISTS (SELECT 1 FROM u WHERE u.id = t0.id AND u.state <> 'gone", n, "')");
    default:
      return cat("CASE WHEN t0.kind = 'k", n, "' THEN t0.score ELSE 0 END >= ", n);
  }
}

// A SELECT of `items` select items, with joins and conditions growing with it.
std::string select_sql(int items) {
  std::string sql = "SELECT ";
  for (int i = 0; i < items; ++i) {
    if (i > 0) sql += ", ";
    sql += select_item(i);
  }
  sql += " FROM t0";
  const int joins = std::min(items / 6, kMaxJoins);
  for (int j = 1; j <= joins; ++j) {
    const std::string t = cat("t", std::to_string(j));
    sql += cat(j % 2 ? " LEFT JOIN " : " JOIN ", t, " ON ", t, ".id = t0.ref", std::to_string(j));
  }
  const int conditions = std::min(items / 4, kMaxConditions);
  for (int c = 0; c < conditions; ++c) sql += cat(c == 0 ? " WHERE " : " AND ", condition(c));
  if (items >= 12) sql += " ORDER BY k0 DESC NULLS LAST LIMIT 100";
  return sql;
}

struct Text {
  std::string key;        // in the benchmark names
  std::size_t target;     // the size asked for, in bytes
  int items = 0;          // select items of the statement written
  std::size_t sql_bytes = 0;
  ast::Statement tree;
  std::string json;               // our writer's text of the tree
  std::size_t rapidjson_bytes = 0;  // RapidJSON's Writer on its DOM of `json`
  double write_allocations = 0;   // per KB of text
  double read_allocations = 0;    // per KB of text
};

// The tree and its text for a SELECT of `items` items; exits when either
// step fails, since every text must be a view the engine could store.
std::pair<ast::Statement, std::string> written(int items, std::size_t& sql_bytes) {
  const std::string sql = select_sql(items);
  sql_bytes = sql.size();
  auto parsed = Parser::parse_sql(sql);
  if (!parsed || parsed->size() != 1) {
    std::fprintf(stderr, "json_form_bench: %d items: parse_sql failed: %s\n", items,
                 parsed ? "not one statement" : SqlError::from(parsed.error()).message().c_str());
    std::exit(1);
  }
  std::string out;
  if (auto w = form::Statement::write(parsed->front(), out); !w) {
    std::fprintf(stderr, "json_form_bench: %d items: write failed: %s\n", items, w.error().to_string().c_str());
    std::exit(1);
  }
  return {std::move(parsed->front()), std::move(out)};
}

// The statement whose text comes closest to `target` bytes: the size grows
// with the item count, so a doubling then a bisection finds the first count
// at or above it, and that or the one before wins.
Text make_text(std::string key, std::size_t target) {
  std::size_t sql_bytes = 0;
  auto size_of = [&](int items) { return written(items, sql_bytes).second.size(); };
  int hi = 1;
  while (size_of(hi) < target) hi *= 2;
  int lo = hi / 2;  // below target, or 0
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (size_of(mid) < target ? lo : hi) = mid;
  }
  int best = hi;
  if (lo > 0) {
    const std::size_t below = size_of(lo);
    if (target - below < size_of(hi) - target) best = lo;
  }
  auto [tree, json] = written(best, sql_bytes);
  return Text{std::move(key), target, best, sql_bytes, std::move(tree), std::move(json)};
}

std::vector<Text> make_texts() {
  std::vector<Text> texts;
  texts.push_back(make_text("1kb", 1 << 10));
  texts.push_back(make_text("20kb", 20 << 10));
  texts.push_back(make_text("200kb", 200 << 10));
  return texts;
}

std::vector<Text>& texts() {
  static std::vector<Text> t = make_texts();
  return t;
}

// ---- The wide and deep views ----

namespace form_value = quivel_sql::ast::json_value;

constexpr int kWideItems = 1000;
constexpr int kWideFromItems = 100;
constexpr int kDeepCtes = 50;
constexpr int kDeepDerived = 50;

// The parser makes a FROM list, commas or JOINs alike, into one left-deep
// chain of joins, so the tables nest a level each; joins with conditions
// are the heavier of the two.
std::string wide_sql() {
  std::string sql = "SELECT ";
  for (int i = 0; i < kWideItems; ++i) {
    if (i > 0) sql += ", ";
    sql += select_item(i);
  }
  sql += " FROM t0";
  for (int f = 1; f < kWideFromItems; ++f) {
    const std::string t = cat("t", std::to_string(f));
    sql += cat(f % 2 ? " LEFT JOIN " : " JOIN ", t, " ON ", t, ".id = t", std::to_string(f - 1), ".id");
  }
  return sql;
}

// Each common table expression reads the one before it, and the derived
// tables wrap the last; the expressions sit side by side in the WITH list,
// so only the derived tables add to the nesting.
std::string deep_sql(int ctes, int derived) {
  std::string sql = "WITH c0 AS (SELECT t0.id, t0.v FROM t0)";
  for (int c = 1; c < ctes; ++c) {
    const std::string n = std::to_string(c);
    const std::string prev = cat("c", std::to_string(c - 1));
    sql += cat(", c", n, " AS (SELECT ", prev, ".id, ", prev, ".v * 2 AS v FROM ", prev, " WHERE ", prev, ".v < ",
               n, ")");
  }
  const std::string last = cat("c", std::to_string(ctes - 1));
  std::string query = cat("SELECT ", last, ".id, ", last, ".v FROM ", last);
  for (int d = 0; d < derived; ++d) {
    const std::string alias = cat("d", std::to_string(d));
    query = cat("SELECT ", alias, ".id, ", alias, ".v + 1 AS v FROM (", query, ") AS ", alias, " WHERE ", alias,
                ".v > ", std::to_string(d));
  }
  return cat(sql, " ", query);
}

// Arrays and objects open at the deepest point of the text, counted as the
// form counts them; the text is the writer's own, so its strings are well
// formed and only escaped quotes need care.
std::size_t nesting_depth(std::string_view json) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

struct View {
  std::string key;    // in the benchmark names
  std::string shape;  // what the statement holds, for the summary
  std::size_t sql_bytes = 0;
  ast::Statement tree;
  std::string json;
  std::size_t depth = 0;
  std::string note;  // set when the shape asked for did not fit the form
};

// The tree and text of `sql`, or why the parser or the writer refused it.
std::expected<std::pair<ast::Statement, std::string>, std::string> try_written(const std::string& sql) {
  auto parsed = Parser::parse_sql(sql);
  if (!parsed) return std::unexpected("parse_sql failed: " + SqlError::from(parsed.error()).message());
  if (parsed->size() != 1) return std::unexpected(std::string("parse_sql failed: not one statement"));
  std::string out;
  if (auto w = form::Statement::write(parsed->front(), out); !w) {
    return std::unexpected("write failed: " + w.error().to_string());
  }
  return std::pair{std::move(parsed->front()), std::move(out)};
}

View make_view(std::string key, std::string shape, const std::string& sql) {
  auto w = try_written(sql);
  if (!w) {
    std::fprintf(stderr, "json_form_bench: %s: %s\n", key.c_str(), w.error().c_str());
    std::exit(1);
  }
  const std::size_t depth = nesting_depth(w->second);
  return View{std::move(key), std::move(shape), sql.size(), std::move(w->first), std::move(w->second), depth, {}};
}

// Whether a refusal was for nesting alone, by the parser or by the writer;
// any other refusal is a fault of the statement and ends the run.
bool too_deep(const std::string& why) {
  return why.find("recursion limit exceeded") != std::string::npos ||
         why.find("nesting depth") != std::string::npos;
}

// The most derived tables, up to the count asked for, whose text the form
// still takes.
View make_deep_view() {
  int derived = kDeepDerived;
  std::string refused;  // the first refusal, said in the note
  for (; derived > 0; --derived) {
    const auto w = try_written(deep_sql(kDeepCtes, derived));
    if (w) break;
    if (!too_deep(w.error())) {
      std::fprintf(stderr, "json_form_bench: deep: %s\n", w.error().c_str());
      std::exit(1);
    }
    if (refused.empty()) refused = w.error();
  }
  if (derived == 0) {
    std::fprintf(stderr, "json_form_bench: deep: not even one derived table fits the form's nesting\n");
    std::exit(1);
  }
  View v = make_view("deep", cat(std::to_string(kDeepCtes), " CTEs, ", std::to_string(derived), " nested derived tables"),
                     deep_sql(kDeepCtes, derived));
  if (derived < kDeepDerived) {
    v.note = cat("deep: ", std::to_string(kDeepDerived), " nested derived tables exceed the form's ",
                 std::to_string(form::kMaxDepth), " levels (", refused, "); ", std::to_string(derived),
                 " are the most that fit, at ", std::to_string(v.depth), " levels");
  }
  return v;
}

std::vector<View> make_views() {
  std::vector<View> views;
  views.push_back(make_view("wide",
                            cat(std::to_string(kWideItems), " select items, ", std::to_string(kWideFromItems),
                                " FROM items (joined tables)"),
                            wide_sql()));
  views.push_back(make_deep_view());
  return views;
}

std::vector<View>& views() {
  static std::vector<View> v = make_views();
  return v;
}

std::string rapidjson_write(const rapidjson::Document& d) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  d.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

using quivel_bench::allocations_of;

// The text reads back to its tree and writes again to the same bytes, and
// RapidJSON takes it into `d`. False, after saying why, on the first
// failure.
bool reads_back(const std::string& key, const ast::Statement& tree, const std::string& json,
                rapidjson::Document& d) {
  auto read = form::Statement::from_str(json);
  if (!read) {
    std::fprintf(stderr, "json_form_bench: %s: from_str failed: %s\n", key.c_str(), read.error().to_string().c_str());
    return false;
  }
  if (!(*read == tree)) {
    std::fprintf(stderr, "json_form_bench: %s: the text reads back as another tree\n", key.c_str());
    return false;
  }
  std::string again;
  if (auto w = form::Statement::write(*read, again); !w || again != json) {
    std::fprintf(stderr, "json_form_bench: %s: the tree read back writes other bytes\n", key.c_str());
    return false;
  }
  d.Parse(json.data(), json.size());
  if (d.HasParseError()) {
    std::fprintf(stderr, "json_form_bench: %s: RapidJSON refused the text (error %d at offset %zu)\n", key.c_str(),
                 static_cast<int>(d.GetParseError()), d.GetErrorOffset());
    return false;
  }
  return true;
}

// The text checks as above; then the allocations are taken.
bool check_and_count(Text& t) {
  rapidjson::Document d;
  if (!reads_back(t.key, t.tree, t.json, d)) return false;
  t.rapidjson_bytes = rapidjson_write(d).size();

  // The checks above were the warm-up: whatever starts once has started.
  // The writer appends to an empty string, as a caller storing a view does.
  const std::uint64_t writes = allocations_of([&] {
    std::string out;
    auto w = form::Statement::write(t.tree, out);
    benchmark::DoNotOptimize(w);
    benchmark::DoNotOptimize(out);
  });
  const std::uint64_t reads = allocations_of([&] {
    auto r = form::Statement::from_str(t.json);
    benchmark::DoNotOptimize(r);
  });
  const double kb = static_cast<double>(t.json.size()) / 1024.0;
  t.write_allocations = static_cast<double>(writes) / kb;
  t.read_allocations = static_cast<double>(reads) / kb;
  return true;
}

// The text checks as the others do, and the value tree, the third thing
// timed, prints as the same text, so all three measure the same document.
bool check_view(const View& v) {
  rapidjson::Document d;
  if (!reads_back(v.key, v.tree, v.json, d)) return false;
  auto value = form_value::Statement::write(v.tree);
  if (!value) {
    std::fprintf(stderr, "json_form_bench: %s: the value tree failed: %s\n", v.key.c_str(),
                 value.error().to_string().c_str());
    return false;
  }
  if (quivel_core::json::to_string(*value) != v.json) {
    std::fprintf(stderr, "json_form_bench: %s: the value tree prints other bytes\n", v.key.c_str());
    return false;
  }
  return true;
}

void per_text(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// The output string keeps its capacity across runs, as RapidJSON's buffer
// does below, so both sides time the writing and not the growth.
template <class Sample>
void quivel_write_bench(benchmark::State& state, const Sample* t) {
  std::string out;
  out.reserve(t->json.size());
  for (auto _ : state) {
    out.clear();
    auto w = form::Statement::write(t->tree, out);
    if (!w) state.SkipWithError(w.error().message.c_str());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  per_text(state, t->json.size());
}

template <class Sample>
void quivel_from_str_bench(benchmark::State& state, const Sample* t) {
  for (auto _ : state) {
    auto r = form::Statement::from_str(t->json);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  per_text(state, t->json.size());
}

void rapidjson_write_bench(benchmark::State& state, const Text* t) {
  rapidjson::Document d;
  d.Parse(t->json.data(), t->json.size());
  rapidjson::StringBuffer buffer;
  for (auto _ : state) {
    buffer.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
    benchmark::ClobberMemory();
  }
  per_text(state, t->rapidjson_bytes);
}

template <class Sample>
void rapidjson_parse_bench(benchmark::State& state, const Sample* t) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(t->json.data(), t->json.size());
    if (d.HasParseError()) state.SkipWithError("parse error");
    benchmark::DoNotOptimize(d);
  }
  per_text(state, t->json.size());
}

// The tree is built afresh each run and dropped at its end, as from_str's
// tree and RapidJSON's DOM are.
void quivel_value_bench(benchmark::State& state, const View* v) {
  for (auto _ : state) {
    auto r = form_value::Statement::write(v->tree);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  per_text(state, v->json.size());
}

// ---- Reporting ----

const char* const kMeasures[] = {"write", "from_str", "rapidjson_write", "rapidjson_parse"};
const char* const kViewMeasures[] = {"write", "from_str", "value_write", "rapidjson_parse"};

std::string bench_name(const char* measure, const std::string& key) { return std::string("BM_") + measure + "/" + key; }

// The console output as usual, and the time and rate of every run for the
// summary. A median, when repetitions make one, stands for the runs of its
// benchmark.
class JsonFormReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary(const std::vector<Text>& texts, const std::vector<View>& views) {
    auto& out = GetOutputStream();
    char line[320];
    out << "\nThe syntax tree's JSON form against RapidJSON " RAPIDJSON_VERSION_STRING
           " on the same view texts: MB/s (10^6 bytes)\n"
           "write: json::Statement::write, MB/s of output; from_str: json::Statement::from_str, MB/s of input\n"
           "rj write: RapidJSON's Writer<StringBuffer> on its DOM; rj parse: Document::Parse (DOM)\n";
    std::snprintf(line, sizeof line, "%-6s %8s %6s\n", "text", "bytes", "items");
    out << line;
    for (const Text& t : texts) {
      std::snprintf(line, sizeof line, "%-6s %8zu %6d\n", t.key.c_str(), t.json.size(), t.items);
      out << line;
    }
    quivel_bench::SideBySide writes(out, "write beside RapidJSON's", "MB/s of output", "RapidJSON");
    for (const Text& t : texts) writes.row(t.key, find("write", t).mb_per_s, find("rapidjson_write", t).mb_per_s);
    quivel_bench::SideBySide reads(out, "from_str beside RapidJSON's parse", "MB/s of input", "RapidJSON");
    for (const Text& t : texts) reads.row(t.key, find("from_str", t).mb_per_s, find("rapidjson_parse", t).mb_per_s);
    for (const Text& t : texts) {
      goal(t.key + ": write", find("write", t), find("rapidjson_write", t), kWriteGoal);
      goal(t.key + ": from_str", find("from_str", t), find("rapidjson_parse", t), kReadGoal);
    }
    for (const Text& t : texts) {
      if (t.rapidjson_bytes != t.json.size()) {
        out << "note: " << t.key << ": RapidJSON writes " << t.rapidjson_bytes << " bytes where ours writes "
            << t.json.size() << "; its rate is of its own output\n";
      }
    }

    out << "\nMicroseconds per text\n";
    std::snprintf(line, sizeof line, "%-6s %10s %10s %10s %10s\n", "text", "write", "rj write", "from_str",
                  "rj parse");
    out << line;
    for (const Text& t : texts) {
      std::snprintf(line, sizeof line, "%-6s %10s %10s %10s %10s\n", t.key.c_str(), us(find("write", t)).c_str(),
                    us(find("rapidjson_write", t)).c_str(), us(find("from_str", t)).c_str(),
                    us(find("rapidjson_parse", t)).c_str());
      out << line;
    }

    out << "\nAllocations per KB of text (calls of operator new; untimed pass; RapidJSON's pooled mallocs uncounted)\n";
    std::snprintf(line, sizeof line, "%-6s %8s %9s %10s %10s\n", "text", "bytes", "SQL bytes", "write", "from_str");
    out << line;
    for (const Text& t : texts) {
      std::snprintf(line, sizeof line, "%-6s %8zu %9zu %10s %10s\n", t.key.c_str(), t.json.size(), t.sql_bytes,
                    fixed(t.write_allocations, 2).c_str(), fixed(t.read_allocations, 2).c_str());
      out << line;
    }

    out << "\nViews: µs per view\n"
           "value: json_value::Statement::write, the value tree the planner walks\n"
           "depth: nesting of arrays and objects in the text (the form takes at most "
        << form::kMaxDepth << ")\n";
    std::snprintf(line, sizeof line, "%-6s %8s %6s %10s %10s %10s %10s\n", "view", "bytes", "depth", "write",
                  "from_str", "value", "rj parse");
    out << line;
    for (const View& v : views) {
      std::snprintf(line, sizeof line, "%-6s %8zu %6zu %10s %10s %10s %10s\n", v.key.c_str(), v.json.size(), v.depth,
                    us(find("write", v)).c_str(), us(find("from_str", v)).c_str(), us(find("value_write", v)).c_str(),
                    us(find("rapidjson_parse", v)).c_str());
      out << line;
    }
    quivel_bench::SideBySide view_reads(out, "Views: from_str beside RapidJSON's parse", "microseconds per view",
                                        "RapidJSON", quivel_bench::Better::Smaller);
    for (const View& v : views) view_reads.row(v.key, find("from_str", v).us, find("rapidjson_parse", v).us);
    for (const View& v : views) goal(v.key + ": from_str", find("from_str", v), find("rapidjson_parse", v), kReadGoal);
    for (const View& v : views) {
      out << v.key << ": " << v.shape << "; " << v.sql_bytes << " bytes of SQL\n";
    }
    for (const View& v : views) {
      if (!v.note.empty()) out << "note: " << v.note << "\n";
    }
  }

 private:
  struct Slot {
    double us = -1;  // per text
    double mb_per_s = -1;
  };
  static std::string fixed(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
  }
  static std::string us(const Slot& s) { return s.us < 0 ? "-" : fixed(s.us, 2); }
  // Ours takes at most `most` times RapidJSON's time.
  void goal(const std::string& what, const Slot& ours, const Slot& theirs, double most) {
    quivel_bench::print_goal(GetOutputStream(), what + " within " + fixed(most, 1) + "x of RapidJSON's time",
                             quivel_bench::goal_met(ours.us, theirs.us, ours.us / theirs.us <= most));
  }
  Slot find(const char* measure, const Text& t) const { return find(measure, t.key); }
  Slot find(const char* measure, const View& v) const { return find(measure, v.key); }
  Slot find(const char* measure, const std::string& key) const {
    const std::string name = bench_name(measure, key);
    const double bytes = bytes_per_second(name);
    return Slot{per_item(name, 1e6), bytes < 0 ? -1 : bytes / 1e6};
  }
};

// The small text's first runs would otherwise pay for warming the caches.
constexpr double kWarmUpSeconds = 0.1;

void register_all() {
  using Bench = void (*)(benchmark::State&, const Text*);
  const Bench benches[] = {quivel_write_bench<Text>, quivel_from_str_bench<Text>, rapidjson_write_bench,
                           rapidjson_parse_bench<Text>};
  for (const Text& t : texts()) {
    for (std::size_t m = 0; m < std::size(kMeasures); ++m) {
      benchmark::RegisterBenchmark(bench_name(kMeasures[m], t.key).c_str(), benches[m], &t)
          ->Unit(benchmark::kMicrosecond)
          ->MinWarmUpTime(kWarmUpSeconds);
    }
  }
  using ViewBench = void (*)(benchmark::State&, const View*);
  const ViewBench view_benches[] = {quivel_write_bench<View>, quivel_from_str_bench<View>, quivel_value_bench,
                                    rapidjson_parse_bench<View>};
  for (const View& v : views()) {
    for (std::size_t m = 0; m < std::size(kViewMeasures); ++m) {
      benchmark::RegisterBenchmark(bench_name(kViewMeasures[m], v.key).c_str(), view_benches[m], &v)
          ->Unit(benchmark::kMicrosecond)
          ->MinWarmUpTime(kWarmUpSeconds);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (Text& t : texts()) {
    if (!check_and_count(t)) return 1;
  }
  for (const View& v : views()) {
    if (!check_view(v)) return 1;
  }
  register_all();
  JsonFormReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] { reporter.print_summary(texts(), views()); });
}
