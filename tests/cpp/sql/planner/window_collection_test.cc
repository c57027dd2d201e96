#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grouped_block_fixture.h"
#include "sql/planner/containment.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/window_collection.h"

namespace quivel_sql {
namespace {

using grouped::Block;
using grouped::sketch;
using grouped::sketch_keys;
using grouped::sketch_projection;
namespace te = typed_expr;
using RT = ResolvedType;

const std::string kInvalid = "error[QUIVEL-T007]: invalid expression: ";

// A windowed block without grouping, carried as the planner carries it:
// the SELECT list typed, the windows of its columns, of ORDER BY and of
// QUALIFY collected in that order, then all three rewritten.
struct Windowed {
  planner::WindowCollection collected;
  Projection projection;
  std::vector<SortExpr> order_by;
  std::optional<TypedExpr> qualify;
  std::size_t base = 0;
};

PlannerResult<Windowed> windowed(Block& b, std::string_view sql) {
  QUIVEL_TRY(b.load(sql));
  Windowed w;
  const auto& input = b.input_columns();
  w.base = input.size();
  QUIVEL_TRY_ASSIGN(w.projection, b.planner.build_projection_with_scope(b.select.projection, input, b.scopes, b.ctes));
  if (const auto* columns = std::get_if<projection::Columns>(&w.projection)) {
    for (const auto& c : columns->columns) QUIVEL_TRY(planner::collect_windows_from_typed_expr(c.expr, w.collected));
  }
  for (const auto& item : b.select.order_by) {
    QUIVEL_TRY_ASSIGN(TypedExpr key, b.type(item.expr));
    QUIVEL_TRY(planner::collect_windows_from_typed_expr(key, w.collected));
    w.order_by.push_back(grouped::sort_key(std::move(key), item));
  }
  if (b.select.qualify) {
    QUIVEL_TRY_ASSIGN(w.qualify, b.type(*b.select.qualify));
    QUIVEL_TRY(planner::collect_windows_from_typed_expr(*w.qualify, w.collected));
  }
  const auto names = planner::hidden_window_names(w.collected.windows.size());
  const auto& map = w.collected.map;
  QUIVEL_TRY_ASSIGN(w.projection, planner::rewrite_projection_for_windows(std::move(w.projection), map, w.base, names));
  for (auto& key : w.order_by) {
    QUIVEL_TRY_ASSIGN(key.expr, planner::rewrite_expr_for_windows(key.expr, map, w.base, names));
  }
  if (w.qualify) {
    QUIVEL_TRY_ASSIGN(w.qualify, planner::rewrite_expr_for_windows(*w.qualify, map, w.base, names));
  }
  return w;
}

std::vector<std::string> functions_of(const planner::WindowCollection& c) {
  std::vector<std::string> out;
  for (const auto& w : c.windows) {
    out.emplace_back(ast::VariantInfo<WindowFunction>::names[w.function.index()]);
  }
  return out;
}

TEST(WindowCollectionTest, CollectsAndRewrites) {
  struct Case {
    std::string sql;
    std::vector<std::string> functions;
    std::vector<std::string> projection;
  };
  // t has six columns: window i is column 6 + i.
  const std::vector<Case> cases = {
      // One key, one window.
      {"SELECT row_number() OVER (), row_number() OVER () FROM t",
       {"RowNumber"},
       {"__window__.__window_0#6", "__window__.__window_0#6"}},
      // The keys hold the positions of arguments and window expressions.
      {"SELECT sum(x) OVER (PARTITION BY a + 1), sum(x) OVER (PARTITION BY a + 1) FROM t",
       {"Aggregate", "Aggregate"},
       {"__window__.__window_0#6", "__window__.__window_1#7"}},
      {"SELECT a, rank() OVER (ORDER BY b) + 1 FROM t",
       {"Rank"},
       {"t.a#0", "(__window__.__window_0#6 Add 1)"}},
      {"SELECT CASE WHEN row_number() OVER (ORDER BY a) = 1 THEN 'first' END FROM t",
       {"RowNumber"},
       {"CASE WHEN (__window__.__window_0#6 Eq 1) THEN 'first' END"}},
      {"SELECT CASE row_number() OVER () WHEN 1 THEN a ELSE rank() OVER () END FROM t",
       {"RowNumber", "Rank"},
       {"CASE __window__.__window_0#6 WHEN 1 THEN CAST(t.a#0) ELSE __window__.__window_1#7 END"}},
      {"SELECT row_number() OVER () IN (SELECT k FROM u) FROM t",
       {"RowNumber"},
       {"__window__.__window_0#6 IN (subquery)"}},
      {"SELECT rank() OVER () > ALL (SELECT k FROM u) FROM t",
       {"Rank"},
       {"__window__.__window_0#6 quantified (subquery)"}},
      {"SELECT upper(CAST(ntile(4) OVER (ORDER BY x) AS TEXT)) FROM t",
       {"Ntile"},
       {"upper(CAST(__window__.__window_0#6))"}},
      {"SELECT ntile(2) OVER (), first_value(a) OVER (), last_value(a) OVER (), nth_value(a, 2) OVER (), "
       "percent_rank() OVER (), cume_dist() OVER (), Row_Number() OVER (), DENSE_RANK() OVER (), "
       "count(*) OVER (), lag(a) OVER (), lead(a, 1, 0) OVER () FROM t",
       {"Ntile", "Value", "Value", "Value", "PercentRank", "CumeDist", "RowNumber", "DenseRank", "Aggregate", "Lag",
        "Lead"},
       {"__window__.__window_0#6", "__window__.__window_1#7", "__window__.__window_2#8", "__window__.__window_3#9",
        "__window__.__window_4#10", "__window__.__window_5#11", "__window__.__window_6#12",
        "__window__.__window_7#13", "__window__.__window_8#14", "__window__.__window_9#15",
        "__window__.__window_10#16"}},
      {"SELECT a + 1 FROM t", {}, {"(t.a#0 Add 1)"}},
  };
  for (const auto& c : cases) {
    Block b;
    auto got = windowed(b, c.sql);
    ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error().message();
    EXPECT_EQ(functions_of(got->collected), c.functions) << c.sql;
    EXPECT_EQ(sketch_projection(got->projection), c.projection) << c.sql;
    EXPECT_EQ(got->collected.map.size(), got->collected.windows.size()) << c.sql;
  }
}

TEST(WindowCollectionTest, WhatAWindowHolds) {
  Block b;
  auto got = windowed(b,
                      "SELECT sum(x) OVER (PARTITION BY a ORDER BY b DESC NULLS FIRST ROWS UNBOUNDED PRECEDING), "
                      "lag(s) OVER (ORDER BY a), lag(s, 2) OVER (ORDER BY a), lead(b, 1, 0) OVER (ORDER BY a), "
                      "nth_value(s, 3) OVER (ORDER BY a) FROM t");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto& w = got->collected.windows;
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(grouped::sketch_list(w[0].partition_by), "t.a#0");
  EXPECT_EQ(sketch_keys(w[0].order_by), (std::vector<std::string>{"t.b#1 DESC NULLS FIRST"}));
  ASSERT_TRUE(w[0].frame.has_value());
  EXPECT_EQ(w[0].frame->units, ast::WindowFrameUnits::Rows);
  EXPECT_EQ(w[0].result_type, RT::Double{});
  const auto& sum = std::get<window_function::Aggregate>(w[0].function).aggregate;
  EXPECT_TRUE(std::holds_alternative<aggregate_function::Sum>(sum.function));
  EXPECT_FALSE(w[1].frame.has_value());

  const auto& lag1 = std::get<window_function::Lag>(w[1].function).function;
  EXPECT_EQ(sketch(lag1.value), "t.s#2");
  EXPECT_FALSE(lag1.offset.has_value());
  EXPECT_FALSE(lag1.default_value.has_value());
  const auto& lag2 = std::get<window_function::Lag>(w[2].function).function;
  ASSERT_TRUE(lag2.offset.has_value());
  EXPECT_EQ(sketch(*lag2.offset), "2");
  EXPECT_FALSE(lag2.default_value.has_value());
  const auto& lead = std::get<window_function::Lead>(w[3].function).function;
  ASSERT_TRUE(lead.offset.has_value() && lead.default_value.has_value());
  EXPECT_EQ(sketch(*lead.offset), "1");
  const auto& nth = std::get<value_window_function::NthValue>(std::get<window_function::Value>(w[4].function).function);
  EXPECT_EQ(sketch(nth.value), "t.s#2");
  EXPECT_EQ(sketch(nth.nth), "3");
  EXPECT_EQ(w[4].result_type, RT::Text{});
}

TEST(WindowCollectionTest, OrderOfCollectionAndQualify) {
  Block b;
  auto got = windowed(b,
                      "SELECT rank() OVER (ORDER BY a) FROM t QUALIFY row_number() OVER () = 1 "
                      "ORDER BY dense_rank() OVER (ORDER BY b), row_number() OVER () DESC");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The SELECT list, then ORDER BY, then QUALIFY.
  EXPECT_EQ(functions_of(got->collected), (std::vector<std::string>{"Rank", "DenseRank", "RowNumber"}));
  EXPECT_EQ(sketch_keys(got->order_by),
            (std::vector<std::string>{"__window__.__window_1#7 ASC", "__window__.__window_2#8 DESC"}));
  ASSERT_TRUE(got->qualify.has_value());
  EXPECT_EQ(sketch(*got->qualify), "(__window__.__window_2#8 Eq 1)");

  Block only;
  auto qualified = windowed(only, "SELECT a FROM t QUALIFY row_number() OVER (PARTITION BY a ORDER BY b) = 1");
  ASSERT_TRUE(qualified.has_value()) << qualified.error().message();
  EXPECT_EQ(planner::hidden_window_names(qualified->collected.windows.size()), (std::vector<std::string>{"__window_0"}));
  EXPECT_EQ(sketch(*qualified->qualify), "(__window__.__window_0#6 Eq 1)");
}

TEST(WindowCollectionTest, Refusals) {
  struct Case {
    std::string sql;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"SELECT sum(row_number() OVER ()) OVER () FROM t", kInvalid + "nested window functions are not supported"},
      {"SELECT row_number() OVER (PARTITION BY rank() OVER ()) FROM t",
       kInvalid + "nested window functions are not supported"},
      {"SELECT row_number() OVER (ORDER BY rank() OVER ()) FROM t",
       kInvalid + "nested window functions are not supported"},
      {"SELECT a FROM t ORDER BY rank() OVER (PARTITION BY ntile(2) OVER ())",
       kInvalid + "nested window functions are not supported"},
      {"SELECT string_agg(s, s) OVER () FROM t", kInvalid + "STRING_AGG separator must be a string literal"},
  };
  for (const auto& c : cases) {
    Block b;
    auto got = windowed(b, c.sql);
    ASSERT_FALSE(got.has_value()) << c.sql;
    EXPECT_EQ(got.error().message(), c.message) << c.sql;
  }
}

// Window calls the type checker refuses in SQL text, made by hand.
TEST(WindowCollectionTest, RefusalsOfCallsMadeByHand) {
  Block b;
  ASSERT_TRUE(b.load("SELECT row_number() OVER (), upper(s), sum(x), rank() OVER () FROM t").has_value());
  std::vector<TypedExpr> items;
  for (const auto& item : b.select.projection) items.push_back(*b.type(std::get<ast::select_item::Expr>(item).expr));

  TypedExpr filtered = items[0];
  std::get<te::FunctionCall>(filtered.kind).filter.emplace(items[2]);
  // Refused before its nested window is looked at.
  std::get<te::FunctionCall>(filtered.kind).args.push_back(items[3]);
  TypedExpr ordered = items[0];
  std::get<te::FunctionCall>(ordered.kind).order_by.push_back(SortExpr{items[2], true, false});
  TypedExpr unknown = items[1];
  std::get<te::FunctionCall>(unknown.kind).over.emplace();

  for (const TypedExpr* e : {&filtered, &ordered}) {
    planner::WindowCollection c;
    auto got = planner::collect_windows_from_typed_expr(*e, c);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), kInvalid + "FILTER and aggregate ORDER BY cannot be combined with OVER");
    EXPECT_TRUE(c.windows.empty());
  }
  planner::WindowCollection c;
  auto got = planner::collect_windows_from_typed_expr(unknown, c);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "error[QUIVEL-F001]: feature 'function 'upper' with OVER' is not supported in this version. Expected in "
            "future");
  EXPECT_EQ(got.error().position(), (SourcePosition{unknown.span.start.line, unknown.span.start.column}));

  // A window call in the FILTER or argument ORDER BY of a call without
  // OVER is one for the containment test, but is not collected.
  TypedExpr aggregate = items[2];
  std::get<te::FunctionCall>(aggregate.kind).filter.emplace(items[0]);
  std::get<te::FunctionCall>(aggregate.kind).order_by.push_back(SortExpr{items[3], true, false});
  EXPECT_TRUE(planner::typed_expr_contains_window(aggregate));
  planner::WindowCollection none;
  ASSERT_TRUE(planner::collect_windows_from_typed_expr(aggregate, none).has_value());
  EXPECT_TRUE(none.windows.empty());
}

TEST(WindowCollectionTest, OffsetArguments) {
  Block b;
  ASSERT_TRUE(b.load("SELECT a, b, s, x FROM t").has_value());
  std::vector<TypedExpr> args;
  for (const auto& item : b.select.projection) args.push_back(*b.type(std::get<ast::select_item::Expr>(item).expr));
  const std::span<const TypedExpr> all(args);
  for (const std::string_view name : {"lag", "LAG", "Lag"}) {
    for (const std::size_t count : {0u, 4u}) {
      auto got = planner::build_offset_window_function(name, all.first(count));
      ASSERT_FALSE(got.has_value()) << name << " " << count;
      EXPECT_EQ(got.error().message(), kInvalid + "LAG() window function expects 1 to 3 arguments");
    }
  }
  auto lead = planner::build_offset_window_function("lead", all.first(3));
  ASSERT_TRUE(lead.has_value());
  EXPECT_EQ(sketch(lead->value), "t.a#0");
  EXPECT_EQ(sketch(*lead->offset), "t.b#1");
  EXPECT_EQ(sketch(*lead->default_value), "t.s#2");
}

TEST(WindowCollectionTest, RewriteWithoutTheWindow) {
  Block b;
  ASSERT_TRUE(b.load("SELECT a + 1, row_number() OVER () + 1 FROM t").has_value());
  const TypedExpr plain = *b.type(std::get<ast::select_item::Expr>(b.select.projection[0]).expr);
  const TypedExpr window = *b.type(std::get<ast::select_item::Expr>(b.select.projection[1]).expr);
  const planner::WindowMap empty;
  auto kept = planner::rewrite_expr_for_windows(plain, empty, 6, {});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(planner::expr_key(*kept), planner::expr_key(plain));
  auto refused = planner::rewrite_expr_for_windows(window, empty, 6, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), kInvalid + "window expression is not part of the window plan");

  // Past the names given, the column is named by its position.
  planner::WindowCollection c;
  ASSERT_TRUE(planner::collect_windows_from_typed_expr(window, c).has_value());
  auto unnamed = planner::rewrite_expr_for_windows(window, c.map, 2, {});
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(sketch(*unnamed), "(__window__.__window_0#2 Add 1)");
  const auto& ref = std::get<te::BinaryOp>(unnamed->kind).left;
  EXPECT_EQ(ref->resolved_type, RT::BigInt{});

  // A projection of all columns passes through.
  auto all = planner::rewrite_projection_for_windows(projection::All{{"a", "b"}}, empty, 6, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::get<projection::All>(*all).columns, (std::vector<std::string>{"a", "b"}));
}

// ORDER BY keys onto the projected output: both sides rewritten first, so
// a window call repeated in ORDER BY matches its SELECT-list column.
TEST(WindowCollectionTest, OrderByOntoTheProjectedOutput) {
  struct Case {
    std::string sql;
    std::vector<std::string> keys;  // or the message
  };
  const std::string missing = kInvalid + "ORDER BY expression must appear in the SELECT projection for window queries";
  const std::vector<Case> cases = {
      {"SELECT a, row_number() OVER () AS r FROM t ORDER BY row_number() OVER () DESC, a",
       {"__project__.r#1", "__project__.a#0"}},
      {"SELECT s, rank() OVER (ORDER BY a) FROM t ORDER BY s", {"__project__.s#0"}},
      {"SELECT a, row_number() OVER () FROM t ORDER BY b", {missing}},
      // A compound expression written again is another expression.
      {"SELECT a + 1, row_number() OVER () FROM t ORDER BY a + 1", {missing}},
      {"SELECT * FROM t QUALIFY row_number() OVER () = 1 ORDER BY b", {"__project__.b#1"}},
      {"SELECT * FROM t QUALIFY row_number() OVER () = 1 ORDER BY b + 1", {missing}},
  };
  for (const auto& c : cases) {
    Block b;
    auto got = windowed(b, c.sql);
    ASSERT_TRUE(got.has_value()) << c.sql << ": " << got.error().message();
    const auto output = planner::projection_schema(got->projection, b.input_columns());
    std::vector<std::string> keys;
    for (const auto& key : got->order_by) {
      auto mapped = planner::rewrite_expr_for_projected_output(key.expr, got->projection, output);
      keys.push_back(mapped ? sketch(*mapped) : mapped.error().message());
      if (mapped) {
        EXPECT_EQ(mapped->span, key.expr.span) << c.sql;
        EXPECT_EQ(mapped->resolved_type, output[std::get<te::ColumnRef>(mapped->kind).column_index].data_type);
      }
    }
    EXPECT_EQ(keys, c.keys) << c.sql;
  }

  // A position the output does not describe.
  Block b;
  auto got = windowed(b, "SELECT a, b FROM t ORDER BY b");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto output = planner::projection_schema(got->projection, b.input_columns());
  auto outside = planner::rewrite_expr_for_projected_output(got->order_by[0].expr, got->projection,
                                                            std::span(output).first(1));
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), kInvalid + "ORDER BY projection index is outside the output schema");
}

// Windows over the aggregate row: their base is the aggregate schema's
// width, "__grouping_id" included.
TEST(WindowCollectionTest, OverTheAggregateRow) {
  struct Case {
    std::string sql;
    std::vector<std::string> projection;
    std::string order_key;
  };
  const std::vector<Case> cases = {
      {"SELECT a, rank() OVER (ORDER BY sum(b)) FROM t GROUP BY a",
       {"__agg__.a#0", "__window__.__window_0#2"},
       "__agg__.sum_0#1"},
      {"SELECT a, row_number() OVER (ORDER BY a) FROM t GROUP BY ROLLUP(a)",
       {"__agg__.a#0", "__window__.__window_0#2"},
       "__agg__.a#0"},
  };
  for (const auto& c : cases) {
    Block b;
    auto block = b.grouped(c.sql);
    ASSERT_TRUE(block.has_value()) << c.sql << ": " << block.error().message();
    planner::WindowCollection windows;
    for (const auto& column : std::get<projection::Columns>(block->projection).columns) {
      ASSERT_TRUE(planner::collect_windows_from_typed_expr(column.expr, windows).has_value()) << c.sql;
    }
    ASSERT_EQ(windows.windows.size(), 1u) << c.sql;
    EXPECT_EQ(sketch(windows.windows[0].order_by.at(0).expr), c.order_key) << c.sql;
    auto rewritten = planner::rewrite_projection_for_windows(block->projection, windows.map, block->schema.size(),
                                                             planner::hidden_window_names(1));
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message();
    EXPECT_EQ(sketch_projection(*rewritten), c.projection) << c.sql;
  }
}

}  // namespace
}  // namespace quivel_sql
