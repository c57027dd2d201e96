/*
 * Walks a logical plan or a typed expression and lists the tables it touches, each with an access
 * and a source. The two kinds of tree are visited in mutual recursion: plan nodes hand their
 * expressions to the expression visitors, and an expression holding a subquery leads back into a
 * plan. Access and source travel down as arguments, and a node that knows better replaces them for
 * itself or for its inputs. Results are appended to two lists owned by the caller, so several
 * extractions can accumulate in the same lists.
 */
#include "sql/planner/routing.h"

#include <fmt/format.h>

#include <algorithm>
#include <concepts>

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
namespace te = typed_expr;

using Diagnostics = std::vector<PlanningDiagnostic>;
using References = std::vector<TableReference>;

// One walk of a plan: the lists it appends to and, per call, the access
// and source its scans are recorded with.
class Walk {
 public:
  // Both lists are held by reference and must outlive the walk. Entries already in them stay, and
  // references found there count when duplicates are dropped.
  Walk(Diagnostics& diagnostics, References& references) : diagnostics_(diagnostics), references_(references) {}

  // There is no catch-all overload for plan kinds, so a kind added to the variant does not compile
  // until someone decides here what it contributes.
  void plan(const LogicalPlan& p, TableAccess access, TableReferenceSource source) {
    std::visit([&](const auto& node) { visit(node, access, source); }, p.variant());
  }

  // Expressions carry no access or source: a table can be reached from one only through a
  // subquery, which sets its own.
  void expr(const TypedExpr& e) {
    std::visit([&](const auto& kind) { visit_expr(kind); }, e.kind);
  }

 private:
  void push(std::string_view table, TableAccess access, TableReferenceSource source) {
    push_table_reference(references_, table, access, source);
  }
  void exprs(const std::vector<TypedExpr>& list) {
    for (const auto& e : list) expr(e);
  }
  // A std::optional or an ast::OptionalBox of an expression.
  template <class Optional>
  void optional(const Optional& e) {
    // One dereference has to reach the expression. An optional that holds a box, such as the
    // operand of a CASE, needs two and is unwrapped in its own visitor.
    if (e) expr(*e);
  }
  void sort_keys(const std::vector<SortExpr>& keys) {
    for (const auto& k : keys) expr(k.expr);
  }
  void projection(const Projection& p) {
    // Any other form of projection adds nothing.
    if (const auto* columns = std::get_if<projection::Columns>(&p)) {
      for (const auto& c : columns->columns) expr(c.expr);
    }
  }
  void assignments(const std::vector<TypedAssignment>& list) {
    for (const auto& a : list) expr(a.value);
  }
  // A subquery only reads, whatever the statement around it does. For a Delete on t whose filter
  // tests membership in a scan of u, t is listed with the caller's access as DmlTarget and u with
  // Read as SubqueryScan.
  void subquery(const PlanBox& p) { plan(*p, TableAccess::Read, TableReferenceSource::SubqueryScan); }

  // ---- plan kinds ----

  void visit(const lp::Explain& n, TableAccess a, TableReferenceSource s) { plan(*n.input, a, s); }
  // The access handed down is ignored, because a scan reads even below a statement that writes.
  // The source is kept, which is how scans inside a subquery stay distinguishable from those of
  // the main query.
  void visit(const lp::Scan& n, TableAccess, TableReferenceSource s) {
    // The one-row relation of a SELECT without FROM is no table.
    if (!n.literal_row) push(n.table, TableAccess::Read, s);
    // Walked for the one-row relation too, since a projected column can hold a subquery that scans
    // a real table.
    projection(n.projection);
  }
  void visit(const lp::Values& n, TableAccess, TableReferenceSource) {
    for (const auto& row : n.rows) exprs(row);
  }
  void visit(const lp::Filter& n, TableAccess a, TableReferenceSource s) {
    plan(*n.input, a, s);
    expr(n.predicate);
  }
  void visit(const lp::Project& n, TableAccess a, TableReferenceSource s) {
    plan(*n.input, a, s);
    projection(n.projection);
  }
  template <class JoinNode>
    requires std::same_as<JoinNode, lp::Join> || std::same_as<JoinNode, lp::LateralJoin>
  void visit(const JoinNode& n, TableAccess, TableReferenceSource s) {
    // Left goes before right, and the list keeps that order.
    plan(*n.left, TableAccess::Read, s);
    plan(*n.right, TableAccess::Read, s);
    optional(n.condition);
  }
  void visit(const lp::TableFunction& n, TableAccess, TableReferenceSource) { exprs(n.args); }
  void visit(const lp::Aggregate& n, TableAccess a, TableReferenceSource s) {
    plan(*n.input, a, s);
    exprs(n.group_keys);
    // Only the main argument: further arguments, FILTER and ORDER BY of
    // an aggregate call are not walked.
    for (const auto& agg : n.aggregates) optional(agg.arg);
    optional(n.having);
    projection(n.projection);
  }
  void visit(const lp::Window& n, TableAccess a, TableReferenceSource s) {
    plan(*n.input, a, s);
    for (const auto& w : n.windows) {
      exprs(w.partition_by);
      sort_keys(w.order_by);
      window_function(w.function);
    }
  }
  // Both operands get the same access and source, so a table scanned directly by each of them ends
  // up as one entry.
  void visit(const lp::SetOperation& n, TableAccess a, TableReferenceSource s) {
    plan(*n.left, a, s);
    plan(*n.right, a, s);
  }
  void visit(const lp::RecursiveCte& n, TableAccess a, TableReferenceSource s) {
    plan(*n.anchor, a, s);
    plan(*n.recursive_term, a, s);
  }
  // This stands for the rows of the previous iteration. Listing its name would report a common
  // table expression as a table; the real tables come from walking the anchor and the recursive
  // term.
  void visit(const lp::RecursiveReference&, TableAccess, TableReferenceSource) {}
  void visit(const lp::Pragma&, TableAccess, TableReferenceSource) {}
  void visit(const lp::CreateSequence&, TableAccess, TableReferenceSource) {}
  void visit(const lp::AlterSequence&, TableAccess, TableReferenceSource) {}
  void visit(const lp::DropSequence&, TableAccess, TableReferenceSource) {}
  void visit(const lp::Sort& n, TableAccess a, TableReferenceSource s) {
    plan(*n.input, a, s);
    sort_keys(n.order_by);
  }
  void visit(const lp::DistinctOn& n, TableAccess a, TableReferenceSource s) {
    plan(*n.input, a, s);
    sort_keys(n.order_by);
  }
  void visit(const lp::Limit& n, TableAccess a, TableReferenceSource s) { plan(*n.input, a, s); }

  // The joined source of UPDATE and DELETE, ON CONFLICT and RETURNING are
  // left out of the walk.
  void visit(const lp::Insert& n, TableAccess a, TableReferenceSource) {
    // The target takes the caller's access, and DmlTarget replaces the incoming source.
    push(n.table, a, TableReferenceSource::DmlTarget);
    for (const auto& row : n.values) exprs(row);
  }
  void visit(const lp::InsertSelect& n, TableAccess a, TableReferenceSource s) {
    // Inserting into t from a query scan of t yields two entries, one as DmlTarget and one with
    // Read as QueryScan, because entries that differ in source are kept apart.
    push(n.table, a, TableReferenceSource::DmlTarget);
    plan(*n.source, TableAccess::Read, s);
  }
  void visit(const lp::Update& n, TableAccess a, TableReferenceSource) {
    push(n.table, a, TableReferenceSource::DmlTarget);
    assignments(n.assignments);
    optional(n.filter);
  }
  void visit(const lp::Delete& n, TableAccess a, TableReferenceSource) {
    push(n.table, a, TableReferenceSource::DmlTarget);
    optional(n.filter);
  }
  void visit(const lp::Merge& n, TableAccess a, TableReferenceSource) {
    push(n.target, a, TableReferenceSource::DmlTarget);
    // The source of a merge is a table name and not a plan, so no scan below would record it; it
    // is entered here as a read.
    push(n.source, TableAccess::Read, TableReferenceSource::QueryScan);
    expr(n.on);
    for (const auto& clause : n.clauses) {
      optional(clause.condition);
      std::visit(quivel_core::Overloaded{
                     [&](const merge_action_plan::Update& u) { assignments(u.assignments); },
                     [&](const merge_action_plan::Insert& i) { exprs(i.values); },
                     [](const merge_action_plan::DoNothing&) {},
                 },
                 clause.action);
    }
  }
  void visit(const lp::Copy& n, TableAccess a, TableReferenceSource s) {
    if (n.query) {
      // The query form lists what the query reads and no target. The box sits inside an optional,
      // hence the two dereferences.
      plan(**n.query, TableAccess::Read, s);
    } else {
      // Copying a table out reads it, so Read replaces the caller's access; in the other direction
      // that access stands. The source is DmlTarget both ways.
      push(n.table, n.direction == ast::CopyDirection::To ? TableAccess::Read : a, TableReferenceSource::DmlTarget);
    }
  }
  void visit(const lp::CreateTable& n, TableAccess a, TableReferenceSource) {
    push(n.table.name, a, TableReferenceSource::DdlTarget);
  }
  // Views are entered just as tables are, so an entry does not tell which of the two it names.
  void visit(const lp::CreateView& n, TableAccess a, TableReferenceSource) {
    push(n.table.name, a, TableReferenceSource::DdlTarget);
  }
  void visit(const lp::DropTable& n, TableAccess a, TableReferenceSource) {
    push(n.name, a, TableReferenceSource::DdlTarget);
  }
  void visit(const lp::DropView& n, TableAccess a, TableReferenceSource) {
    push(n.name, a, TableReferenceSource::DdlTarget);
  }
  void visit(const lp::AlterTable& n, TableAccess a, TableReferenceSource) {
    push(n.name, a, TableReferenceSource::DdlTarget);
  }
  void visit(const lp::Truncate& n, TableAccess a, TableReferenceSource) {
    push(n.name, a, TableReferenceSource::DdlTarget);
  }
  void visit(const lp::CreateIndex& n, TableAccess a, TableReferenceSource) {
    // The table the index belongs to is recorded, not the index.
    push(n.index.table, a, TableReferenceSource::IndexTarget);
  }
  // The plan of DROP INDEX names only the index, so the routing layer
  // cannot tell which table it changes.
  void visit(const lp::DropIndex& n, TableAccess, TableReferenceSource) {
    // No reference is added, so a caller has to look at the diagnostics to notice this statement.
    // No other node writes to that list.
    diagnostics_.push_back(PlanningDiagnostic{
        kDropIndexDiagnostic,
        fmt::format("DROP INDEX {} does not expose a target table in the current logical plan", n.name), true});
  }

  void window_function(const WindowFunction& f) {
    namespace wf = window_function;
    // Unlike the plan and expression visitors, this one ends in a catch-all: a new window function
    // that carries expressions would compile and be passed over silently unless it gets its own
    // case.
    std::visit(quivel_core::Overloaded{
                   [&](const wf::Ntile& n) { expr(n.buckets); },
                   [&](const wf::Aggregate& a) { optional(a.aggregate.arg); },
                   [&](const wf::Value& v) {
                     std::visit(quivel_core::Overloaded{
                                    [&](const value_window_function::FirstValue& x) { expr(x.value); },
                                    [&](const value_window_function::LastValue& x) { expr(x.value); },
                                    [&](const value_window_function::NthValue& x) {
                                      expr(x.value);
                                      expr(x.nth);
                                    },
                                },
                                v.function);
                   },
                   [&](const wf::Lag& l) { offset_function(l.function); },
                   [&](const wf::Lead& l) { offset_function(l.function); },
                   [](const auto&) {},  // the ranking functions have no expressions
               },
               f);
  }
  void offset_function(const OffsetWindowFunction& f) {
    expr(f.value);
    optional(f.offset);
    optional(f.default_value);
  }

  // ---- expression kinds ----

  void visit_expr(const te::Literal&) {}
  // A column adds nothing by itself; its table is listed by the node that scans it.
  void visit_expr(const te::ColumnRef&) {}
  void visit_expr(const te::VectorLiteral&) {}
  void visit_expr(const te::BinaryOp& e) {
    expr(*e.left);
    expr(*e.right);
  }
  void visit_expr(const te::UnaryOp& e) { expr(*e.operand); }
  void visit_expr(const te::Case& e) {
    // Absent when the CASE compares no common operand and each branch has its own condition.
    if (e.operand) expr(**e.operand);
    for (const auto& b : e.branches) {
      expr(b.when);
      expr(b.then);
    }
    if (e.else_expr) expr(**e.else_expr);
  }
  // The OVER window is not walked.
  void visit_expr(const te::FunctionCall& e) {
    exprs(e.args);
    if (e.filter) expr(**e.filter);
    sort_keys(e.order_by);
  }
  void visit_expr(const te::Cast& e) { expr(*e.expr); }
  void visit_expr(const te::TryCast& e) { expr(*e.expr); }
  void visit_expr(const te::Between& e) {
    expr(*e.expr);
    expr(*e.low);
    expr(*e.high);
  }
  void visit_expr(const te::Like& e) {
    expr(*e.expr);
    expr(*e.pattern);
    if (e.escape) expr(**e.escape);
  }
  void visit_expr(const te::InList& e) {
    expr(*e.expr);
    exprs(e.list);
  }
  void visit_expr(const te::IsNull& e) { expr(*e.expr); }
  void visit_expr(const te::ScalarSubquery& e) { subquery(e.plan); }
  void visit_expr(const te::InSubquery& e) {
    // The tested expression belongs to the enclosing query, but may itself contain a subquery.
    expr(*e.expr);
    subquery(e.subquery);
  }
  void visit_expr(const te::Exists& e) { subquery(e.subquery); }
  void visit_expr(const te::Quantified& e) {
    expr(*e.expr);
    subquery(e.subquery);
  }

  Diagnostics& diagnostics_;
  References& references_;
};

}  // namespace

// The given access ends up on the targets of statements, while scans are entered as Read
// regardless. Neither list is cleared first.
void TableReferenceExtractor::extract_plan(const LogicalPlan& plan, TableAccess access, TableReferenceSource source,
                                           Diagnostics& diagnostics, References& references) {
  Walk(diagnostics, references).plan(plan, access, source);
}

// An expression without a subquery leaves both lists as they were.
void TableReferenceExtractor::extract_typed_expr(const TypedExpr& expr, Diagnostics& diagnostics,
                                                 References& references) {
  Walk(diagnostics, references).expr(expr);
}

void push_table_reference(References& references, std::string_view table, TableAccess access,
                          TableReferenceSource source) {
  // Two entries are the same only if access, source and name all agree. The first occurrence keeps
  // its place, so the list stays in the order of first mention. Each call searches the whole list.
  const bool listed = std::any_of(references.begin(), references.end(), [&](const TableReference& r) {
    return r.access == access && r.source == source && r.table == table;
  });
  // The name is copied into the entry, which therefore does not depend on the plan staying alive.
  if (!listed) references.push_back(TableReference{std::string(table), access, source});
}

}  // namespace quivel_sql
