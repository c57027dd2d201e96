/*
 * Checks which tables a logical plan is reported to touch, with what access, from what kind of
 * place and in what order. Plans and expressions are built by hand, with a scalar or EXISTS
 * subquery over a distinctly named table in each spot of interest, so the names in the result
 * trace the walk. query_cases and statement_cases feed expect_routes, which runs the extractor
 * through route and compares readable texts, and expr_cases does the same for single expressions.
 * Further tests cover the DROP INDEX diagnostic, appending to lists that already hold entries and
 * the rule for duplicates.
 */
#include "sql/planner/routing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "plan_samples.h"
#include "sql/ast/ast.h"
#include "sql/catalog/metadata.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql {
namespace {

using samples::boolean;
using samples::column;
using samples::exists;
using samples::number;
using samples::scan;
using samples::sort_key;
using samples::span_of;

// Short names for the accesses and sources that recur in the tables of cases. The rarer Create,
// Drop, Alter and IndexTarget are spelled out where they are used.
constexpr auto kRead = TableAccess::Read;
constexpr auto kWrite = TableAccess::Write;
constexpr auto kQuery = TableReferenceSource::QueryScan;
constexpr auto kSubquery = TableReferenceSource::SubqueryScan;
constexpr auto kDml = TableReferenceSource::DmlTarget;
constexpr auto kDdl = TableReferenceSource::DdlTarget;

// The values are what the routing record stores, one byte each.
static_assert(sizeof(TableAccess) == 1 && sizeof(TableReferenceSource) == 1);
// Reordering the enumerators or inserting one in the middle would change the meaning of stored
// bytes, and these checks turn that into a compile error.
static_assert(static_cast<int>(TableAccess::Read) == 0 && static_cast<int>(TableAccess::Write) == 1 &&
              static_cast<int>(TableAccess::Create) == 2 && static_cast<int>(TableAccess::Drop) == 3 &&
              static_cast<int>(TableAccess::Alter) == 4);
// Sources count from 1, unlike accesses, which count from 0.
static_assert(static_cast<int>(TableReferenceSource::QueryScan) == 1 &&
              static_cast<int>(TableReferenceSource::DmlTarget) == 2 &&
              static_cast<int>(TableReferenceSource::DdlTarget) == 3 &&
              static_cast<int>(TableReferenceSource::IndexTarget) == 4 &&
              static_cast<int>(TableReferenceSource::SubqueryScan) == 5);

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when one is added. A value outside the enumeration falls through to the text with its number.
std::string access_name(TableAccess a) {
  switch (a) {
    case TableAccess::Read: return "Read";
    case TableAccess::Write: return "Write";
    case TableAccess::Create: return "Create";
    case TableAccess::Drop: return "Drop";
    case TableAccess::Alter: return "Alter";
  }
  return "access " + std::to_string(static_cast<int>(a));
}

std::string source_name(TableReferenceSource s) {
  switch (s) {
    case TableReferenceSource::QueryScan: return "QueryScan";
    case TableReferenceSource::DmlTarget: return "DmlTarget";
    case TableReferenceSource::DdlTarget: return "DdlTarget";
    case TableReferenceSource::IndexTarget: return "IndexTarget";
    case TableReferenceSource::SubqueryScan: return "SubqueryScan";
  }
  return "source " + std::to_string(static_cast<int>(s));
}

// References as "table Access Source", so that a mismatch reads plainly.
std::vector<std::string> describe(const std::vector<TableReference>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.table + " " + access_name(r.access) + " " + source_name(r.source));
  return out;
}

// Builds an expected entry. The two shorthands below fix the access to Read, and differ in whether
// the table is met in the main query or inside a subquery.
TableReference ref(std::string table, TableAccess access, TableReferenceSource source) {
  return TableReference{std::move(table), access, source};
}
TableReference scanned(std::string table) { return ref(std::move(table), kRead, kQuery); }
TableReference sub(std::string table) { return ref(std::move(table), kRead, kSubquery); }

// Both outputs of one walk, kept together so a test can also check that no diagnostic was raised.
struct Routed {
  std::vector<TableReference> refs;
  std::vector<PlanningDiagnostic> diagnostics;
};

// As the embedded interface starts the walk: source QueryScan, empty lists.
Routed route(const LogicalPlan& plan, TableAccess access, TableReferenceSource source = kQuery) {
  Routed r;
  // The extractor returns nothing and writes through its last two arguments, diagnostics before
  // references.
  TableReferenceExtractor::extract_plan(plan, access, source, r.diagnostics, r.refs);
  return r;
}

// A scalar subquery over one table: its table is the marker of where the
// walk went.
TypedExpr sq(std::string table) { return samples::scalar_subquery(scan(std::move(table))); }

// Joins two conditions with AND, which puts two subqueries into one filter. The span is a filler.
TypedExpr both(TypedExpr left, TypedExpr right) {
  return TypedExpr::binary_op(std::move(left), ast::BinaryOp::And, std::move(right), ResolvedType::Boolean{},
                              span_of(1, 1, 9));
}

// Makes an explicit projection list, the kind whose expressions the walk enters. samples::all_of
// stands for the other kind, which holds no expressions to search.
Projection columns_of(std::vector<TypedExpr> exprs) {
  projection::Columns p;
  for (auto& e : exprs) p.columns.push_back(ProjectedColumn{std::move(e), std::nullopt});
  return p;
}

// Collects its arguments in order into a vector and moves them in. A braced initializer list would
// copy whole expression trees, because its elements are const.
template <class... E>
std::vector<TypedExpr> exprs(E... e) {
  std::vector<TypedExpr> out;
  (out.push_back(std::move(e)), ...);
  return out;
}

// As exprs, but wraps each expression in a sort key.
template <class... E>
std::vector<SortExpr> keys(E... e) {
  std::vector<SortExpr> out;
  (out.push_back(sort_key(std::move(e))), ...);
  return out;
}

// Fills the aggregate positionally. The parameters keep the struct's order, with a false flag and
// an INTEGER result type supplied between `extra` and `filter`.
AggregateExpr aggregate_call(AggregateFunction function, std::optional<TypedExpr> arg, std::vector<TypedExpr> extra,
                             std::optional<TypedExpr> filter, std::vector<SortExpr> order_by) {
  return AggregateExpr{std::move(function), std::move(arg),    std::move(extra),    false,
                       ResolvedType::Integer{}, std::move(filter), std::move(order_by)};
}

// The defaults let a case plant subqueries in the function alone, or in the partition and sort
// keys as well.
WindowExpr window_call(WindowFunction function, std::vector<TypedExpr> partition_by = {},
                       std::vector<SortExpr> order_by = {}) {
  return WindowExpr{std::move(function), std::move(partition_by), std::move(order_by), std::nullopt,
                    ResolvedType::Integer{}};
}

// The number in the middle is 0 for whichever column is named, as the cases compare tables only.
TypedAssignment assign(std::string column, TypedExpr value) {
  return TypedAssignment{std::move(column), 0, std::move(value)};
}

// Puts one subquery in the assignment and one in the condition of a DO UPDATE. The insert cases
// use it to show that neither place adds a reference.
OnConflictPlan do_update(TypedExpr value, TypedExpr selection) {
  std::vector<TypedAssignment> assignments;
  assignments.push_back(assign("a", std::move(value)));
  return OnConflictPlan{{"a"}, std::nullopt,
                        on_conflict_action_plan::DoUpdate{std::move(assignments), std::move(selection)}};
}

// One plan with the access handed to the walk and the references it must yield, in order. The
// expected access can differ from the one handed in, as COPY ... TO shows.
struct PlanCase {
  std::string name;
  LogicalPlan plan;
  TableAccess access;
  std::vector<TableReference> expected;
};

std::vector<PlanCase> query_cases() {
  std::vector<PlanCase> cases;
  // The trailing true marks the row that a SELECT without a table reads. No table is reported for
  // it, but its projection is still searched, as the next case shows.
  cases.push_back({"select 1", logical_plan::Scan{"__literal__", columns_of(exprs(number("1"))), true}, kRead, {}});
  cases.push_back({"select of a scalar subquery",
                   logical_plan::Scan{"__literal__", columns_of(exprs(sq("u"))), true}, kRead, {sub("u")}});
  // The same name without the flag is an ordinary table. A walk that compared names would lose it.
  cases.push_back({"a table named like the literal row is read", logical_plan::Scan{"__literal__", samples::all_of({})},
                   kRead, {scanned("__literal__")}});
  cases.push_back({"scan", scan("t"), kRead, {scanned("t")}});
  cases.push_back({"scan projecting a subquery", logical_plan::Scan{"t", columns_of(exprs(number("1"), sq("u")))},
                   kRead, {scanned("t"), sub("u")}});
  // Both sides produce the same name, access and source, so one entry remains. The next case keeps
  // two entries because names are compared with their letter case.
  cases.push_back({"self-join", samples::join(scan("t"), scan("t")), kRead, {scanned("t")}});
  cases.push_back({"names differing in case", samples::join(scan("t"), scan("T")), kRead, {scanned("t"), scanned("T")}});
  // Inputs come before the join's own condition, and the left input is finished first: a and b
  // from the inner join, then c, then d from the condition.
  cases.push_back({"join sides, then the condition",
                   logical_plan::Join{samples::join(scan("a"), scan("b")), scan("c"), logical_plan::JoinType::Left,
                                      exists(scan("d")), std::nullopt},
                   kRead, {scanned("a"), scanned("b"), scanned("c"), sub("d")}});
  // The filter inside the right side belongs to that input, so c is listed before d, the table in
  // the join condition.
  cases.push_back({"lateral join", logical_plan::LateralJoin{scan("a"), samples::filter(scan("b"), exists(scan("c"))),
                                                             logical_plan::JoinType::Left, exists(scan("d")), {}},
                   kRead, {scanned("a"), scanned("b"), sub("c"), sub("d")}});
  // The source is part of what makes an entry distinct, so t is listed once for the main query and
  // once for the subquery.
  cases.push_back({"one table in the main query and in a subquery", samples::filter(scan("t"), exists(scan("t"))),
                   kRead, {scanned("t"), sub("t")}});
  cases.push_back({"one subquery table twice",
                   samples::filter(scan("t"), both(exists(scan("u")), exists(scan("u")))), kRead,
                   {scanned("t"), sub("u")}});
  // A subquery inside a subquery has the same source as its parent. The depth is not recorded.
  cases.push_back({"subquery within a subquery",
                   samples::filter(scan("t"), exists(samples::filter(scan("u"), exists(scan("v"))))), kRead,
                   {scanned("t"), sub("u"), sub("v")}});
  // The source carries down through a subquery's plan, so tables under its join are subquery scans
  // and not query scans.
  cases.push_back({"a subquery's own join", samples::filter(scan("t"), exists(samples::join(scan("u"), scan("v")))),
                   kRead, {scanned("t"), sub("u"), sub("v")}});
  cases.push_back({"projected subquery", samples::project(scan("t"), columns_of(exprs(sq("u")))), kRead,
                   {scanned("t"), sub("u")}});
  cases.push_back({"project of all columns", samples::project(scan("t"), samples::all_of({"a"})), kRead,
                   {scanned("t")}});
  // Rows are walked one after another and left to right within a row. The constant contributes
  // nothing, and the order is a, b, c.
  cases.push_back({"values rows",
                   logical_plan::Values{{exprs(sq("a"), number("1")), exprs(sq("b"), sq("c"))},
                                        samples::schema_of({"x", "y"})},
                   kRead, {sub("a"), sub("b"), sub("c")}});
  cases.push_back({"table function arguments",
                   logical_plan::TableFunction{TableFunctionKind::GenerateSeries, exprs(sq("a"), sq("b")), {}}, kRead,
                   {sub("a"), sub("b")}});
  {
    // Subqueries sit in every part of the first aggregate, but the expected list takes only its
    // main argument: extra, filter and order add no reference. The second aggregate has no
    // argument, which the walk must pass over.
    std::vector<AggregateExpr> aggregates;
    aggregates.push_back(aggregate_call(aggregate_function::Sum{}, sq("arg"), exprs(sq("extra")), exists(scan("filter")),
                                        keys(sq("order"))));
    aggregates.push_back(aggregate_call(aggregate_function::Count{}, std::nullopt, {}, std::nullopt, {}));
    // After the input come the grouping keys, then the aggregates' arguments, then the HAVING
    // condition and last the projection.
    cases.push_back({"aggregate: keys, main arguments, having, projection",
                     logical_plan::Aggregate{scan("t"), exprs(sq("key")), std::move(aggregates), exists(scan("having")),
                                             columns_of(exprs(sq("projected"))), std::nullopt},
                     kRead, {scanned("t"), sub("key"), sub("arg"), sub("having"), sub("projected")}});
  }
  {
    std::vector<WindowExpr> windows;
    // Within one window call the partition keys come first, then the sort keys, then the
    // function's own operands, so partition and order precede buckets although the function is the
    // first field here.
    windows.push_back(window_call(window_function::Ntile{sq("buckets")}, exprs(sq("partition")), keys(sq("order"))));
    // An aggregate used as a window function follows the rule for grouped aggregates: agg_arg is
    // listed, while agg_extra, agg_filter and agg_order are not.
    windows.push_back(window_call(window_function::Aggregate{aggregate_call(
        aggregate_function::Sum{}, sq("agg_arg"), exprs(sq("agg_extra")), exists(scan("agg_filter")),
        keys(sq("agg_order")))}));
    windows.push_back(window_call(window_function::Value{value_window_function::FirstValue{sq("first")}}));
    windows.push_back(window_call(window_function::Value{value_window_function::LastValue{sq("last")}}));
    windows.push_back(window_call(window_function::Value{value_window_function::NthValue{sq("nth"), sq("nth_pos")}}));
    // The value, the offset and the default are walked in that order. The Lead call after it
    // leaves the last two empty, which must be skipped without an entry.
    windows.push_back(window_call(window_function::Lag{OffsetWindowFunction{sq("lag"), sq("lag_off"), sq("lag_def")}}));
    windows.push_back(window_call(window_function::Lead{OffsetWindowFunction{sq("lead"), std::nullopt, std::nullopt}}));
    // A function without operands still has its partition keys searched.
    windows.push_back(window_call(window_function::RowNumber{}, exprs(sq("rn_partition"))));
    cases.push_back({"window calls",
                     logical_plan::Window{scan("t"), std::move(windows)},
                     kRead,
                     {scanned("t"), sub("partition"), sub("order"), sub("buckets"), sub("agg_arg"), sub("first"),
                      sub("last"), sub("nth"), sub("nth_pos"), sub("lag"), sub("lag_off"), sub("lag_def"), sub("lead"),
                      sub("rn_partition")}});
  }
  cases.push_back({"set operation", samples::set_operation(scan("a"), scan("b")), kRead, {scanned("a"), scanned("b")}});
  // The starting plan is walked before the recursive one. The reference to r inside the join is no
  // table, so b is the only entry from that side.
  cases.push_back({"recursive query",
                   logical_plan::RecursiveCte{"r", scan("a"),
                                              samples::join(logical_plan::RecursiveReference{"r", {}}, scan("b")),
                                              true, {}, {}},
                   kRead, {scanned("a"), scanned("b")}});
  cases.push_back({"sort keys", samples::sort_by(scan("t"), keys(sq("a"), sq("b"))), kRead,
                   {scanned("t"), sub("a"), sub("b")}});
  // The list holds two keys while the number before it is 1, and both keys are walked.
  cases.push_back({"distinct on keys", logical_plan::DistinctOn{scan("t"), 1, keys(sq("a"), sq("b"))}, kRead,
                   {scanned("t"), sub("a"), sub("b")}});
  // A limit adds nothing of its own and hands the walk on to its input. EXPLAIN does the same two
  // cases further on.
  cases.push_back({"limit", samples::limit(samples::filter(scan("t"), exists(scan("u"))), 5), kRead,
                   {scanned("t"), sub("u")}});
  cases.push_back({"explain", logical_plan::Explain{true, ast::ExplainFormat::Json, scan("t")}, kRead, {scanned("t")}});
  cases.push_back({"recursive reference", logical_plan::RecursiveReference{"r", {}}, kRead, {}});
  // These four statements name a setting or a sequence, not a table, so the result is empty even
  // though a target's access is passed in.
  cases.push_back({"pragma", logical_plan::Pragma{"cache_size", std::nullopt}, TableAccess::Alter, {}});
  cases.push_back({"create sequence", logical_plan::CreateSequence{ast::CreateSequence{false, "s", {}, {}}},
                   TableAccess::Alter, {}});
  cases.push_back({"alter sequence", logical_plan::AlterSequence{ast::AlterSequence{false, "s", {}, {}}},
                   TableAccess::Alter, {}});
  cases.push_back({"drop sequence", logical_plan::DropSequence{ast::DropSequence{false, "s", {}}},
                   TableAccess::Alter, {}});
  return cases;
}

// Covers statements that change data or schema, along with COPY and EXPLAIN. In the cases with a
// DML or DDL target, the target is listed first and the tables it reads follow.
std::vector<PlanCase> statement_cases() {
  std::vector<PlanCase> cases;
  {
    // The rows have different lengths and the column list has one name. The walk takes each row as
    // it is and does not compare it with the columns.
    std::vector<logical_plan::Row> rows;
    rows.push_back(exprs(sq("v1"), number("1")));
    rows.push_back(exprs(sq("v2")));
    // The target comes first, then the subqueries of the rows. The conflict clause and RETURNING
    // also hold subqueries, but their tables are absent from the expected list.
    cases.push_back({"insert values",
                     logical_plan::Insert{"t", {"a"}, std::move(rows), do_update(sq("conflict_set"), exists(scan("conflict_where"))),
                                          columns_of(exprs(sq("returning")))},
                     kWrite, {ref("t", kWrite, kDml), sub("v1"), sub("v2")}});
  }
  // One table as both target and source gives two entries: the target keeps the Write passed in,
  // while the scan below it is listed as Read from a query scan.
  cases.push_back({"insert into t select * from t", logical_plan::InsertSelect{"t", {}, scan("t"), std::nullopt, std::nullopt},
                   kWrite, {ref("t", kWrite, kDml), scanned("t")}});
  cases.push_back({"insert select: conflict and returning are not walked",
                   logical_plan::InsertSelect{"t", {"a"}, samples::filter(scan("s"), exists(scan("u"))),
                                              do_update(sq("conflict_set"), exists(scan("conflict_where"))),
                                              columns_of(exprs(sq("returning")))},
                   kWrite, {ref("t", kWrite, kDml), scanned("s"), sub("u")}});
  {
    std::vector<TypedAssignment> assignments;
    assignments.push_back(assign("a", sq("set_a")));
    assignments.push_back(assign("b", sq("set_b")));
    // The name of the joined source is not listed either, nor is the table in its condition. A
    // caller that needs those tables cannot get them from this list.
    cases.push_back({"update: assignments, then the filter; joined source and returning are not walked",
                     logical_plan::Update{"t", std::move(assignments), exists(scan("where")),
                                          JoinedDmlSource{"joined", exists(scan("joined_on"))},
                                          columns_of(exprs(sq("returning")))},
                     kWrite, {ref("t", kWrite, kDml), sub("set_a"), sub("set_b"), sub("where")}});
  }
  cases.push_back({"update without filter", logical_plan::Update{"t", {}, std::nullopt, std::nullopt, std::nullopt},
                   kWrite, {ref("t", kWrite, kDml)}});
  cases.push_back({"delete: the filter; joined source and returning are not walked",
                   logical_plan::Delete{"t", exists(scan("where")), JoinedDmlSource{"joined", exists(scan("joined_on"))},
                                        columns_of(exprs(sq("returning")))},
                   kWrite, {ref("t", kWrite, kDml), sub("where")}});
  // The entry for the filter has a different access and source from the target's, so it is not
  // dropped as a duplicate.
  cases.push_back({"delete of a table read in its own filter",
                   logical_plan::Delete{"t", exists(scan("t")), std::nullopt, std::nullopt}, kWrite,
                   {ref("t", kWrite, kDml), sub("t")}});
  {
    std::vector<TypedAssignment> assignments;
    assignments.push_back(assign("a", sq("set_a")));
    std::vector<MergeClausePlan> clauses;
    // Clauses are walked in order, with each condition before its action: when_matched, set_a,
    // when_not_matched, ins_a, ins_b. The third clause has no condition and does nothing, so it
    // adds no entry.
    clauses.push_back(MergeClausePlan{true, exists(scan("when_matched")), merge_action_plan::Update{std::move(assignments)}});
    clauses.push_back(MergeClausePlan{false, exists(scan("when_not_matched")),
                                      merge_action_plan::Insert{{"a", "b"}, exprs(sq("ins_a"), sq("ins_b"))}});
    clauses.push_back(MergeClausePlan{true, std::nullopt, merge_action_plan::DoNothing{}});
    // The source is held as a plain name and not as a scan, yet it is listed as one: Read from a
    // query scan, after the target and before the ON condition.
    cases.push_back({"merge into t using s",
                     logical_plan::Merge{"t", "s", exists(scan("on")), std::move(clauses)}, kWrite,
                     {ref("t", kWrite, kDml), scanned("s"), sub("on"), sub("when_matched"), sub("set_a"),
                      sub("when_not_matched"), sub("ins_a"), sub("ins_b")}});
  }
  cases.push_back({"merge of a table into itself", logical_plan::Merge{"t", "t", boolean(true), {}}, kWrite,
                   {ref("t", kWrite, kDml), scanned("t")}});
  // Copying out reads the table, but the entry still has the source DmlTarget. Together with the
  // next case it shows that the direction of the copy sets the access to Read and the caller's
  // Write is ignored.
  cases.push_back({"copy t to", logical_plan::Copy{"t", "out.csv", ast::CopyDirection::To, {}, std::nullopt}, kRead,
                   {ref("t", kRead, kDml)}});
  cases.push_back({"copy t to reads whatever the caller passes",
                   logical_plan::Copy{"t", "out.csv", ast::CopyDirection::To, {}, std::nullopt}, kWrite,
                   {ref("t", kRead, kDml)}});
  cases.push_back({"copy t from", logical_plan::Copy{"t", "in.csv", ast::CopyDirection::From, {}, std::nullopt}, kWrite,
                   {ref("t", kWrite, kDml)}});
  // With a query the table name is empty and must not appear. The query is walked like a main
  // query, so u is a query scan and v a subquery scan.
  cases.push_back({"copy (query) to",
                   logical_plan::Copy{"", "-", ast::CopyDirection::To, {ast::CopyOption{"format", "csv"}},
                                      PlanBox(samples::filter(scan("u"), exists(scan("v"))))},
                   kRead, {scanned("u"), sub("v")}});
  cases.push_back({"create table",
                   logical_plan::CreateTable{catalog::TableMetadata::create("t", samples::schema_of({"a"})), false, {}},
                   TableAccess::Create, {ref("t", TableAccess::Create, kDdl)}});
  cases.push_back({"drop table", logical_plan::DropTable{"t", true}, TableAccess::Drop,
                   {ref("t", TableAccess::Drop, kDdl)}});
  // A view is listed under its own name as a DDL target, and the access is whatever the caller
  // chose, here Alter and not Create.
  cases.push_back({"create view",
                   logical_plan::CreateView{catalog::TableMetadata::create("v", samples::schema_of({"a"})), false},
                   TableAccess::Alter, {ref("v", TableAccess::Alter, kDdl)}});
  cases.push_back({"drop view", logical_plan::DropView{"v", false}, TableAccess::Alter,
                   {ref("v", TableAccess::Alter, kDdl)}});
  // Only the present name is listed. The new name u from the rename adds no entry.
  cases.push_back({"alter table",
                   logical_plan::AlterTable{"t", false, ast::alter_table_action::RenameTable{"u"}},
                   TableAccess::Alter, {ref("t", TableAccess::Alter, kDdl)}});
  cases.push_back({"truncate", logical_plan::Truncate{"t"}, TableAccess::Alter, {ref("t", TableAccess::Alter, kDdl)}});
  // The source IndexTarget tells this entry apart from other schema changes on the same table.
  cases.push_back({"create index names its table, not the index",
                   logical_plan::CreateIndex{catalog::IndexMetadata::create(1, "i", "t", {"a"}), false},
                   TableAccess::Alter, {ref("t", TableAccess::Alter, TableReferenceSource::IndexTarget)}});
  // The target takes the access passed, whatever it is.
  cases.push_back({"target access is the caller's", logical_plan::DropTable{"t", false}, TableAccess::Alter,
                   {ref("t", TableAccess::Alter, kDdl)}});
  // EXPLAIN hands the access through to the inner statement, so the target is reported as written
  // even though the statement is only explained.
  cases.push_back({"explain of insert select",
                   logical_plan::Explain{false, ast::ExplainFormat::Text,
                                         LogicalPlan(logical_plan::InsertSelect{"t", {}, scan("u"), std::nullopt, std::nullopt})},
                   kWrite, {ref("t", kWrite, kDml), scanned("u")}});
  return cases;
}

// Compares the order as well as the contents, through texts that name the table, access and
// source. The trace adds the name of the case, and the non-fatal checks let later cases run after
// a failure.
void expect_routes(const std::vector<PlanCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Routed r = route(c.plan, c.access);
    EXPECT_EQ(describe(r.refs), describe(c.expected));
    EXPECT_TRUE(r.diagnostics.empty());
  }
}

TEST(RoutingExtractPlan, QueryPlans) { expect_routes(query_cases()); }

TEST(RoutingExtractPlan, StatementPlans) { expect_routes(statement_cases()); }

// Join sides and scans read, under whatever source the walk was given.
TEST(RoutingExtractPlan, ScansKeepTheGivenSourceAndRead) {
  // The walk is given Write and the subquery source. Both scans come back as Read, so the source
  // is inherited and the access is not.
  const Routed r = route(samples::join(scan("a"), scan("b")), kWrite, kSubquery);
  EXPECT_EQ(describe(r.refs), describe({sub("a"), sub("b")}));
}

// A DROP INDEX plan holds the name of the index and not its table, so the walk reports a
// diagnostic in place of a reference. The second plan checks that EXPLAIN does not swallow it and
// that the other flag value makes no difference.
TEST(RoutingExtractPlan, DropIndexRaisesItsDiagnosticAloneAndUnderExplain) {
  const LogicalPlan plans[] = {
      logical_plan::DropIndex{"i", false},
      logical_plan::Explain{false, ast::ExplainFormat::Text, LogicalPlan(logical_plan::DropIndex{"i", true})},
  };
  for (const auto& plan : plans) {
    SCOPED_TRACE(plan.debug_text());
    const Routed r = route(plan, TableAccess::Alter);
    EXPECT_TRUE(r.refs.empty());
    // Fatal because the lines below index the first element.
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].code, "QUIVEL-PLAN-ROUTE-003");
    // The code is compared with a literal and with the constant, so changing the constant's value
    // is noticed here.
    EXPECT_EQ(r.diagnostics[0].code, kDropIndexDiagnostic);
    EXPECT_EQ(r.diagnostics[0].message, "DROP INDEX i does not expose a target table in the current logical plan");
    EXPECT_TRUE(r.diagnostics[0].flagged);
  }
  // The name of the index goes into the message with its letter case intact.
  const Routed named = route(logical_plan::DropIndex{"Idx_Items", false}, TableAccess::Alter);
  ASSERT_EQ(named.diagnostics.size(), 1u);
  EXPECT_EQ(named.diagnostics[0].message,
            "DROP INDEX Idx_Items does not expose a target table in the current logical plan");
}

// The lists are the caller's: the walk appends and never clears, and an
// equal reference already listed is not added again.
TEST(RoutingExtractPlan, AppendsToTheListsGiven) {
  std::vector<PlanningDiagnostic> diagnostics{{"QUIVEL-TEST", "earlier", false}};
  // t is already listed, so the join adds only u, after x. The entry x, which belongs to neither
  // plan, shows that earlier entries stay in place.
  std::vector<TableReference> refs{scanned("t"), scanned("x")};
  TableReferenceExtractor::extract_plan(samples::join(scan("t"), scan("u")), kRead, kQuery, diagnostics, refs);
  TableReferenceExtractor::extract_plan(logical_plan::DropIndex{"i", false}, TableAccess::Alter, kQuery, diagnostics,
                                        refs);
  EXPECT_EQ(describe(refs), describe({scanned("t"), scanned("x"), scanned("u")}));
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[0].message, "earlier");
  EXPECT_EQ(diagnostics[1].code, "QUIVEL-PLAN-ROUTE-003");
}

// An expression and the tables its subqueries read. The names alone suffice because the test turns
// each of them into a Read from a subquery scan.
struct ExprCase {
  std::string name;
  TypedExpr expr;
  std::vector<std::string> tables;  // each read as a subquery's, in this order
};

// One case for each expression form, with a differently named subquery in each operand. A skipped
// operand shows as a missing name and a changed order as a swapped one.
std::vector<ExprCase> expr_cases() {
  std::vector<ExprCase> cases;
  const auto span = span_of(1, 1, 9);
  cases.push_back({"literal", number("1"), {}});
  cases.push_back({"column", column("t", "a", 0), {}});
  cases.push_back({"vector literal", samples::vector_literal({1.0, 2.0}), {}});
  cases.push_back({"scalar subquery", sq("a"), {"a"}});
  cases.push_back({"exists", exists(scan("a")), {"a"}});
  // The plan inside a subquery gets the full walk, so the EXISTS in its filter is found as well.
  cases.push_back({"subquery plan walked whole",
                   samples::scalar_subquery(samples::filter(scan("a"), exists(scan("b")))), {"a", "b"}});
  // The operand is an expression and the right side a plan. Both of their tables end up as
  // subquery scans, the operand first.
  cases.push_back({"in subquery: operand, then the subquery",
                   TypedExpr{typed_expr::InSubquery{sq("a"), scan("b"), true}, ResolvedType::Boolean{}, span},
                   {"a", "b"}});
  cases.push_back({"quantified: operand, then the subquery",
                   TypedExpr{typed_expr::Quantified{sq("a"), ast::BinaryOp::Lt, ast::Quantifier::All, scan("b")},
                             ResolvedType::Boolean{}, span},
                   {"a", "b"}});
  cases.push_back({"binary operator",
                   TypedExpr::binary_op(sq("a"), ast::BinaryOp::Add, sq("b"), ResolvedType::Integer{}, span),
                   {"a", "b"}});
  cases.push_back({"unary operator", TypedExpr{typed_expr::UnaryOp{ast::UnaryOp::Minus, sq("a")},
                                               ResolvedType::Integer{}, span},
                   {"a"}});
  {
    // The operand comes first, then each branch with its condition before its result, and the ELSE
    // value last.
    std::vector<TypedCaseWhen> branches;
    branches.push_back(TypedCaseWhen{sq("when1"), sq("then1")});
    branches.push_back(TypedCaseWhen{sq("when2"), sq("then2")});
    cases.push_back({"case", TypedExpr{typed_expr::Case{TypedExprBox(sq("operand")), std::move(branches),
                                                        TypedExprBox(sq("else"))},
                                       ResolvedType::Integer{}, span},
                     {"operand", "when1", "then1", "when2", "then2", "else"}});
  }
  // The window specification holds subqueries over over_partition and over_order, and neither is
  // expected. Filter and sort keys are walked here, unlike those of the aggregates in the plan
  // cases.
  cases.push_back({"function call: arguments, filter and order; not its window",
                   TypedExpr{typed_expr::FunctionCall{"sum", exprs(sq("arg1"), sq("arg2")), true, false,
                                                      TypedExprBox(exists(scan("filter"))), keys(sq("order")),
                                                      TypedWindowSpec{exprs(sq("over_partition")),
                                                                      keys(sq("over_order")), std::nullopt}},
                             ResolvedType::Integer{}, span},
                   {"arg1", "arg2", "filter", "order"}});
  cases.push_back({"cast", TypedExpr::cast(sq("a"), ResolvedType::Text{}, span), {"a"}});
  cases.push_back({"try cast", TypedExpr::try_cast(sq("a"), ResolvedType::Text{}, span), {"a"}});
  cases.push_back({"between",
                   TypedExpr{typed_expr::Between{sq("value"), sq("low"), sq("high"), false}, ResolvedType::Boolean{},
                             span},
                   {"value", "low", "high"}});
  cases.push_back({"like", TypedExpr{typed_expr::Like{sq("value"), sq("pattern"), TypedExprBox(sq("escape")), false,
                                                      ast::PatternMatchKind::ILike},
                                     ResolvedType::Boolean{}, span},
                   {"value", "pattern", "escape"}});
  cases.push_back({"in list", TypedExpr{typed_expr::InList{sq("value"), exprs(sq("item1"), sq("item2")), true},
                                        ResolvedType::Boolean{}, span},
                   {"value", "item1", "item2"}});
  cases.push_back({"is null", TypedExpr{typed_expr::IsNull{sq("a"), true}, ResolvedType::Boolean{}, span}, {"a"}});
  // The subquery sits under a cast, a null test and the right side of an AND, so the walk has to
  // recurse through forms of different kinds to reach it.
  cases.push_back({"deep nesting",
                   TypedExpr::cast(TypedExpr{typed_expr::IsNull{both(boolean(true), exists(scan("deep"))), false},
                                             ResolvedType::Boolean{}, span},
                                   ResolvedType::Text{}, span),
                   {"deep"}});
  return cases;
}

TEST(RoutingExtractExpr, WalksEveryOperandForSubqueries) {
  for (const auto& c : expr_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<PlanningDiagnostic> diagnostics;
    std::vector<TableReference> refs;
    // This entry point takes neither access nor source: an expression can reach a table only
    // through a subquery, so both are settled.
    TableReferenceExtractor::extract_typed_expr(c.expr, diagnostics, refs);
    std::vector<TableReference> expected;
    for (const auto& t : c.tables) expected.push_back(sub(t));
    EXPECT_EQ(describe(refs), describe(expected));
    EXPECT_TRUE(diagnostics.empty());
  }
}

// Eleven pushes leave seven entries, in the order of first appearance. Two entries are the same
// only if name, access and source all agree.
TEST(RoutingPushTableReference, KeepsOneOfEachNameAccessAndSource) {
  std::vector<TableReference> refs;
  push_table_reference(refs, "t", kRead, kQuery);
  push_table_reference(refs, "t", kRead, kQuery);
  push_table_reference(refs, "t", kRead, kSubquery);
  push_table_reference(refs, "t", kWrite, kQuery);
  // Names are compared byte for byte: a capital letter or a trailing space makes another table,
  // and an empty name is stored like the rest.
  push_table_reference(refs, "T", kRead, kQuery);
  push_table_reference(refs, "t ", kRead, kQuery);
  // The explicit length of 3 keeps the zero byte and the x after it. Treated as a C string, this
  // name would end at the zero and be dropped as a second "t".
  push_table_reference(refs, std::string_view("t\0x", 3), kRead, kQuery);
  push_table_reference(refs, "", kRead, kQuery);
  // These last three repeat entries that are not the newest in the list, so comparing with the
  // last element alone would not be enough.
  push_table_reference(refs, "t", kWrite, kQuery);
  push_table_reference(refs, std::string_view("t\0x", 3), kRead, kQuery);
  push_table_reference(refs, "t", kRead, kSubquery);
  const std::vector<TableReference> expected = {
      scanned("t"), sub("t"), ref("t", kWrite, kQuery), scanned("T"), scanned("t "), scanned(std::string("t\0x", 3)), scanned("")};
  EXPECT_EQ(refs, expected);
  // Adds nothing to the equality above when it passes. On a failure it prints the entries as
  // readable text.
  EXPECT_EQ(describe(refs), describe(expected));
}

// The name is copied: the list outlives the text it was given.
TEST(RoutingPushTableReference, CopiesTheName) {
  std::vector<TableReference> refs;
  {
    std::string name = "orders";
    // The string is changed after the push and then destroyed at the end of the block, so an entry
    // that only pointed at its text could not still read "orders".
    push_table_reference(refs, name, kRead, kQuery);
    name.assign("changed");
  }
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].table, "orders");
}

}  // namespace
}  // namespace quivel_sql
