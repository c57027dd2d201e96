// The expression record and the records that hold expressions (CASE
// branches, ORDER BY items, windows (OVER)), written by one walk
// over an explicit stack. A record that reaches a sub-expression leaves a
// task to resume itself after the sub-expression, so a chain a + b + c ...
// a million levels deep costs a million small tasks, not a million frames.
// A subquery is a task too: the walk's loop writes it, so while the query
// (and the walk inside it) is written, only the loop's small frame waits,
// not the steps that found it.

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "parser/document.h"
#include "parser/fault.h"
#include "parser/names.h"

namespace quivel_parser {

namespace {

using K = NodeKind;
using B = BinaryOperator;

using Record = NestedTask::Record;
using Task = NestedTask;

// "-9223372036854775808"
constexpr std::size_t kMaxIntegerDigits = 20;

// The fixed entries of the commonest records, each written as one run.
constexpr EncodedRun kExprHead = EncodedRun().map(2).str("kind");
// The map has room for three entries: variant, table and column. The run stops after the table
// key, so the caller must write the table, then the column key and its value.
constexpr EncodedRun kColumnRefHead = EncodedRun().map(3).str("variant").str("ColumnRef").str("table");
constexpr EncodedRun kUnqualifiedColumnHead = kColumnRefHead.nil().str("column");
// A complete record: the table is nil and the column is the text *, so nothing but the span of the
// enclosing expression follows it.
constexpr EncodedRun kStarColumn = kUnqualifiedColumnHead.str("*");
constexpr EncodedRun kLiteralHead = EncodedRun().map(2).str("variant").str("Literal").str("literal");
// The four entries are variant, left, op and right. The run ends at the left key, and binary_step
// adds the other two once the left operand has been written.
constexpr EncodedRun kBinaryOpHead = EncodedRun().map(4).str("variant").str("BinaryOp").str("left");
constexpr EncodedRun kOpKey = EncodedRun().str("op");
constexpr EncodedRun kRightKey = EncodedRun().str("right");

// TRUE, false, Unknown ... as written become True, False, Unknown.
std::string truth_value_name(std::string text) {
  // First everything goes to lower case, then the first letter to upper: UNKNOWN becomes unknown
  // and then Unknown. Only ASCII letters change, whatever the locale.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The test for empty text comes before text[0] is looked at.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// The trailing clauses of a call, found from the back; the arguments are
// children [1, args_end).
struct CallParts {
  std::size_t args_end = 1;
  const SqlNode* order_by = nullptr;
  const SqlNode* within_group = nullptr;
  const SqlNode* filter = nullptr;
  const SqlNode* over = nullptr;
  // OVER is left out on purpose: it has an entry in both forms of the call record, so it does not
  // decide between them.
  bool long_form() const { return order_by || within_group || filter; }
};

// Child 0 is the function's name. The walk goes from the last child down to child 1 and stops at
// the first that is not a trailing clause, so a clause kind further forward stays an argument. For
// sum(x) FILTER (...) OVER (...) the children are name, x, filter, window; args_end falls from 4
// to 2, leaving x as the only argument.
CallParts call_parts(const SqlNode& call) {
  const NodeList& children = call.children();
  CallParts parts;
  parts.args_end = children.empty() ? 1 : children.size();
  for (std::size_t i = children.size(); i-- > 1;) {
    const SqlNode* c = children[i];
    if (c == nullptr) break;
    // Overwriting while walking back leaves the earliest of a repeated kind.
    if (c->kind == K::nkOrderByClause) {
      parts.order_by = c;
    } else if (c->kind == K::nkWithinGroupClause) {
      parts.within_group = c;
    } else if (c->kind == K::nkAggFilterClause) {
      parts.filter = c;
    } else if (c->kind == K::nkWindowSpec) {
      parts.over = c;
    } else {
      break;
    }
    parts.args_end = i;
  }
  return parts;
}

struct WindowParts {
  const SqlNode* base = nullptr;
  const SqlNode* partition_by = nullptr;
  const SqlNode* order_by = nullptr;
  const SqlNode* frame = nullptr;
};

// The parts are told apart by kind, so their order does not matter. If a kind is repeated the last
// one stays, the opposite of call_parts.
WindowParts window_parts(const SqlNode& window) {
  WindowParts parts;
  for (const SqlNode* c : window.children()) {
    if (c == nullptr) continue;
    switch (c->kind) {
      case K::nkIdentifier:
        parts.base = c;
        break;
      case K::nkPartitionByClause:
        parts.partition_by = c;
        break;
      case K::nkOrderByClause:
        parts.order_by = c;
        break;
      case K::nkWindowFrame:
        parts.frame = c;
        break;
      default:
        break;
    }
  }
  return parts;
}

// A missing list counts as zero. The loops below rely on this: their index test then fails before
// the null list is read.
std::size_t count_of(const SqlNode* list) { return list ? list->children().size() : 0; }

// Runs one record to its end on a stack shared with other walks. Walks nest: a subquery's
// expressions are written by a new Walk over the same stack, and base_ marks where its own tasks
// begin. A walk must never pop below base_, since the tasks there belong to the walk that is
// waiting for it.
class Walk {
 public:
  Walk(DocumentWriter& writer, NestedTaskStack& stack)
      : writer_(writer), out_(writer.out()), stack_(stack), base_(stack.size()) {}
  // A failed walk leaves no task behind for the walk it is nested in.
  ~Walk() { stack_.truncate(base_); }

  // Tasks come off in last-in, first-out order, so output order is set by push order. For a + b,
  // the + writes its head and pushes itself at phase 2, then a. Once a is written, phase 2 writes
  // op and the right key and pushes phase 3, then b. Phase 3 has nothing to add, and the span
  // closes the record.
  Parsed<void> run(Record record, const SqlNode* node) {
    stack_.push({node, 0, 0, record});
    while (stack_.size() > base_) {
      // The task is copied out and removed before it runs, because the step it starts pushes onto
      // the same stack.
      const Task task = stack_.pop();
      // The subquery is written from this loop and not from step(), so the frames of the step
      // functions are gone before the query recurses into a new walk.
      if (task.record == Record::Subquery) {
        QP_TRY(writer_.write_subquery(*task.node));
      } else {
        QP_TRY(step(task));
      }
    }
    return {};
  }

 private:
  // The step functions return whether the record is complete (true) or
  // has left itself a task to resume after a sub-record (false).
  using Done = Parsed<bool>;

  [[gnu::noinline]] Parsed<void> step(const Task& t) {
    switch (t.record) {
      case Record::Expr:
        return expr_step(t);
      case Record::CaseBranch:
        return case_branch_step(t);
      case Record::OrderByItem:
        return order_by_item_step(t);
      case Record::WindowSpec:
        return window_step(t);
      case Record::Subquery:
        break;
    }
    // Reached only by a record value that the switch does not handle.
    internal_fault("unknown nested record");
  }

  // Writes `child` as `child_record`, then resumes `node` at `phase`.
  bool descend(const SqlNode* node, Record record, std::uint8_t phase, std::uint32_t index, Record child_record,
               const SqlNode* child_node) {
    // The resume task goes below the child, so the child and everything it pushes are finished
    // before the parent continues. Swapping the two pushes would write the parent's later entries
    // first.
    stack_.push({node, index, phase, record});
    stack_.push({child_node, 0, 0, child_record});
    // Always false, so a step function can return the call directly to say that its record is not
    // finished.
    return false;
  }
  // The index is handed back on resume and defaults to 0. Steps that loop over a list pass the
  // position of the next item.
  bool descend_expr(const SqlNode* node, std::uint8_t phase, const SqlNode* expr, std::uint32_t index = 0) {
    return descend(node, Record::Expr, phase, index, Record::Expr, expr);
  }
  // The statement map of `query`, written by run().
  bool descend_subquery(const SqlNode* node, std::uint8_t phase, const SqlNode* query) {
    return descend(node, Record::Expr, phase, 0, Record::Subquery, query);
  }

  // The number of entries includes the variant entry written here, so a record with two fields of
  // its own passes 3.
  void begin_variant(std::size_t entries, const char* variant) {
    out_.map_header(entries);
    out_.key("variant");
    out_.string(variant);
  }

  // Phase 0 opens the record and the later phases continue it. The outer map has two entries, kind
  // and span; the span can go out only when variant_step reports that the kind is complete, which
  // may be many tasks later.
  Parsed<void> expr_step(Task t) {
    if (t.phase == 0) {
      const SqlNode* n = t.node;
      while (n != nullptr && n->kind == K::nkAlias) n = n->alias().expr;
      // An absent expression, or an alias around nothing, is a bare nil with no map and no span.
      // This is how a CASE without ELSE gets its else_expr.
      if (n == nullptr) {
        out_.nil();
        return {};
      }
      out_.encoded(kExprHead);
      // The task now names the node under the aliases, and a resume pushes that node again, so the
      // head is written once and the span is that of the inner expression.
      t = {n, 0, 1, Record::Expr};
    }
    QP_TRY_ASSIGN(const bool done, variant_step(*t.node, t.phase, t.index));
    if (done) {
      writer_.write_span_entry(t.node->span);
    }
    return {};
  }

  // Phase 1 is the first visit to a node, and higher phases come back after a sub-record. Kinds
  // with no sub-expression finish in phase 1. The others write up to a key, descend for its value
  // and return false; whatever they do after the last descent must end in true, or the span would
  // be missing.
  Done variant_step(const SqlNode& n, std::uint8_t phase, std::uint32_t index) {
    switch (n.kind) {
      case K::nkIdentifier:
        out_.encoded(kUnqualifiedColumnHead);
        out_.string(n.str_val());
        return true;
      case K::nkColumnRef:
        out_.encoded(kColumnRefHead);
        out_.string(first_ident(child(n, 0)));
        out_.key("column");
        out_.string(first_ident(child(n, 1)));
        return true;
      case K::nkStar:
        out_.encoded(kStarColumn);
        return true;
      case K::nkStringLit:
      case K::nkIntervalLit:
      case K::nkIntLit:
      case K::nkFloatLit:
      case K::nkBoolLit:
      case K::nkNull:
        out_.encoded(kLiteralHead);
        writer_.write_literal_kind(n);
        return true;
      case K::nkParameter:
        begin_variant(2, "Parameter");
        out_.key("index");
        out_.integer(n.param_index);
        return true;
      case K::nkBinaryOp:
        return binary_step(n, phase, index);
      case K::nkUnaryOp:
        return unary_step(n, phase);
      case K::nkRowConstructor:
        if (phase == 1) {
          begin_variant(2, "Row");
          out_.key("items");
          out_.array_header(n.children().size());
        }
        // Phase 1 falls into this test with index 0, and each resume arrives with the next index.
        // For ROW(a, b) the indexes are 0, 1 and 2, and at 2 the record is complete. The header is
        // not written again because resumes use phase 2.
        if (index < n.children().size()) return descend_expr(&n, 2, n.children()[index], index + 1);
        return true;
      case K::nkTruthPredicate:
        if (phase == 1) {
          begin_variant(4, "TruthPredicate");
          out_.key("expr");
          return descend_expr(&n, 2, child(n, 0));
        }
        out_.key("value");
        // The second child holds the truth value as text and is not written as an expression.
        out_.string(truth_value_name(child(n, 1)->str_val()));
        out_.key("negated");
        out_.boolean(n.negated);
        return true;
      case K::nkIsDistinctFrom:
        if (phase == 1) {
          begin_variant(4, "IsDistinctFrom");
          out_.key("left");
          return descend_expr(&n, 2, child(n, 0));
        }
        if (phase == 2) {
          out_.key("right");
          return descend_expr(&n, 3, child(n, 1));
        }
        out_.key("negated");
        out_.boolean(n.negated);
        return true;
      case K::nkCase:
        return case_step(n, phase, index);
      case K::nkFunctionCall:
        return call_step(n, phase, index);
      case K::nkCast:
      case K::nkTryCast:
        if (phase == 1) {
          begin_variant(3, n.kind == K::nkCast ? "Cast" : "TryCast");
          out_.key("expr");
          return descend_expr(&n, 2, child(n, 0));
        }
        out_.key("target_type");
        // The type is written by a direct call, not through a task, and a failure there ends the
        // walk.
        QP_TRY(writer_.write_data_type(*child(n, 1)));
        return true;
      case K::nkVectorLiteral:
        begin_variant(2, "VectorLiteral");
        out_.key("values");
        out_.array_header(n.children().size());
        for (std::size_t i = 0; i < n.children().size(); ++i) out_.float64(child(n, i)->float_val());
        return true;
      case K::nkScalarSubquery:
        if (phase == 1) {
          begin_variant(2, "ScalarSubquery");
          out_.key("subquery");
          // Phase 2 adds no entry; it exists so that the span is written after the subquery and
          // not before it.
          return descend_subquery(&n, 2, child(n, 0));
        }
        return true;
      case K::nkInSubquery:
        if (phase == 1) {
          begin_variant(4, "InSubquery");
          out_.key("expr");
          return descend_expr(&n, 2, child(n, 0));
        }
        if (phase == 2) {
          out_.key("subquery");
          return descend_subquery(&n, 3, child(n, 1));
        }
        out_.key("negated");
        out_.boolean(n.negated);
        return true;
      case K::nkExists:
        if (phase == 1) {
          begin_variant(3, "Exists");
          out_.key("subquery");
          return descend_subquery(&n, 2, child(n, 0));
        }
        out_.key("negated");
        out_.boolean(n.negated);
        return true;
      case K::nkQuantified:
        if (phase == 1) {
          begin_variant(5, "Quantified");
          out_.key("expr");
          return descend_expr(&n, 2, child(n, 0));
        }
        if (phase == 2) {
          out_.key("op");
          // Child 1 holds the operator as text, so it is normalized from the string, while a
          // binary node is normalized from its enum value. Child 2 is the subquery.
          out_.string(normalized_binary_op(std::string_view(child(n, 1)->str_val())));
          out_.key("quantifier");
          out_.string(normalized_quantifier(n.quantifier_all));
          out_.key("subquery");
          return descend_subquery(&n, 3, child(n, 2));
        }
        return true;
      default:
        // Kinds without an expression form stand for the name they hold.
        begin_variant(2, "ColumnRef");
        out_.key("column");
        out_.string(first_ident(&n));
        return true;
    }
  }

  Done binary_step(const SqlNode& n, std::uint8_t phase, std::uint32_t index) {
    const BinaryFields& b = n.binary();
    switch (b.op) {
      case B::opBetween:
      case B::opNotBetween:
        switch (phase) {
          case 1:
            begin_variant(5, "Between");
            out_.key("expr");
            return descend_expr(&n, 2, b.left);
          case 2:
            out_.key("low");
            // Both bounds are children of the right operand. x BETWEEN 1 AND 5 writes x in phase
            // 1, 1 in phase 2 and 5 in phase 3. The right operand is checked for null here, so
            // phase 3 can use it directly.
            return descend_expr(&n, 3, child(required(b.right, "BETWEEN bounds"), 0));
          case 3:
            out_.key("high");
            return descend_expr(&n, 4, child(*b.right, 1));
          default:
            out_.key("negated");
            out_.boolean(b.op == B::opNotBetween);
            return true;
        }
      case B::opIn:
      case B::opNotIn: {
        if (phase == 1) {
          begin_variant(4, "InList");
          out_.key("expr");
          return descend_expr(&n, 2, b.left);
        }
        const NodeList& items = required(b.right, "IN list").children();
        // The array header belongs to phase 2 alone. Later items resume at phase 3, so for x IN
        // (1, 2) the header says 2 once, and the items follow with index 0 and 1.
        if (phase == 2) {
          out_.key("list");
          out_.array_header(items.size());
        }
        if (index < items.size()) return descend_expr(&n, 3, items[index], index + 1);
        out_.key("negated");
        out_.boolean(b.op == B::opNotIn);
        return true;
      }
      case B::opLike:
      case B::opNotLike:
      case B::opILike:
      case B::opNotILike:
      case B::opGlob:
      case B::opNotGlob:
      case B::opSimilarTo:
      case B::opNotSimilarTo: {
        // PATTERN ESCAPE CHAR arrives as the list [pattern, escape].
        const bool with_escape_list = b.right != nullptr && b.right->kind == K::nkExprList;
        switch (phase) {
          case 1:
            begin_variant(6, "Like");
            out_.key("expr");
            return descend_expr(&n, 2, b.left);
          case 2:
            out_.key("pattern");
            return descend_expr(&n, 3, with_escape_list ? child(*b.right, 0) : b.right);
          case 3:
            out_.key("escape");
            // Without an escape character this descends to a null expression, which comes out as
            // nil, so the escape entry is there for every pattern operator.
            return descend_expr(
                &n, 4, with_escape_list && b.right->children().size() >= 2 ? b.right->children()[1] : nullptr);
          default:
            out_.key("negated");
            out_.boolean(pattern_negated(b.op));
            out_.key("kind");
            out_.string(pattern_kind(b.op));
            return true;
        }
      }
      default:
        switch (phase) {
          case 1:
            out_.encoded(kBinaryOpHead);
            return descend_expr(&n, 2, b.left);
          case 2:
            out_.encoded(kOpKey);
            // The operator sits between the operands in the record, so it is written on the way
            // from the left one to the right one.
            out_.string(normalized_binary_op(b.op));
            out_.encoded(kRightKey);
            return descend_expr(&n, 3, b.right);
          default:
            return true;
        }
    }
  }

  Done unary_step(const SqlNode& n, std::uint8_t phase) {
    const UnaryFields& u = n.unary();
    // IS NULL and IS NOT NULL share one record and differ in the negated flag. Its operand is
    // under expr, while other unary operators use operand and write op before it, so nothing is
    // left for them to add in phase 2.
    const bool is_null = u.op == UnaryOperator::opIsNull || u.op == UnaryOperator::opIsNotNull;
    if (phase == 1) {
      if (is_null) {
        begin_variant(3, "IsNull");
        out_.key("expr");
      } else {
        begin_variant(3, "UnaryOp");
        out_.key("op");
        out_.string(normalized_unary_op(u.op));
        out_.key("operand");
      }
      return descend_expr(&n, 2, u.operand);
    }
    if (is_null) {
      out_.key("negated");
      out_.boolean(u.op == UnaryOperator::opIsNotNull);
    }
    return true;
  }

  // The operand is null for a CASE that has none and becomes nil. With two branches, phase 2
  // writes the header and branch 0, phase 3 runs with index 1 for the second branch, and with
  // index 2 it moves on to else_expr.
  Done case_step(const SqlNode& n, std::uint8_t phase, std::uint32_t index) {
    const CaseFields& c = n.case_fields();
    switch (phase) {
      case 1:
        begin_variant(4, "Case");
        out_.key("operand");
        return descend_expr(&n, 2, c.operand);
      case 2:
        out_.key("branches");
        out_.array_header(c.branches.size());
        [[fallthrough]];
      case 3:
        if (index < c.branches.size()) {
          return descend(&n, Record::Expr, 3, index + 1, Record::CaseBranch, c.branches[index]);
        }
        out_.key("else_expr");
        return descend_expr(&n, 4, c.else_result);
      default:
        return true;
    }
  }

  Done call_step(const SqlNode& n, std::uint8_t phase, std::uint32_t index) {
    // Worked out again on every resume because a task keeps only node, phase and index. The scan
    // stops at the last argument, so a long argument list does not make it slower.
    const CallParts parts = call_parts(n);
    // A star call such as count(*) writes an empty args array; the star flag carries the meaning.
    // args_end is at least 1, so the subtraction cannot wrap.
    const std::size_t arg_count = n.star ? 0 : parts.args_end - 1;
    for (;;) {
      switch (phase) {
        case 1:
          // The short form has variant, name, args, distinct, star and over. The long form adds
          // order_by, within_group and filter, all three even if just one is present, so the
          // phases below must write each of them.
          begin_variant(parts.long_form() ? 9 : 6, "FunctionCall");
          out_.key("name");
          out_.string(first_ident(child(n, 0)));
          out_.key("args");
          out_.array_header(arg_count);
          [[fallthrough]];
        case 2:
          if (index < arg_count) return descend_expr(&n, 2, n.children()[1 + index], index + 1);
          out_.key("distinct");
          out_.boolean(n.distinct);
          out_.key("star");
          out_.boolean(n.star);
          if (!parts.long_form()) {
            // The short form skips the three long-form entries and goes straight to over; writing
            // them would exceed the six entries announced.
            phase = 5;
            continue;
          }
          out_.key("order_by");
          out_.array_header(count_of(parts.order_by));
          // The index still holds the number of arguments. Without the reset, f(a, b ORDER BY c)
          // would enter the next list at 2 and leave out c.
          index = 0;
          [[fallthrough]];
        case 3:
          if (index < count_of(parts.order_by)) {
            return descend(&n, Record::Expr, 3, index + 1, Record::OrderByItem, parts.order_by->children()[index]);
          }
          out_.key("within_group");
          out_.array_header(count_of(parts.within_group));
          index = 0;
          [[fallthrough]];
        case 4:
          if (index < count_of(parts.within_group)) {
            return descend(&n, Record::Expr, 4, index + 1, Record::OrderByItem,
                           parts.within_group->children()[index]);
          }
          out_.key("filter");
          // With a filter, the resume goes to phase 5, so the nil below is written only when there
          // is none.
          if (parts.filter) return descend_expr(&n, 5, parts.filter->first_child());
          out_.nil();
          [[fallthrough]];
        case 5:
          out_.key("over");
          if (parts.over) return descend(&n, Record::Expr, 6, 0, Record::WindowSpec, parts.over);
          out_.nil();
          return true;
        default:
          return true;
      }
    }
  }

  // The map has just when and then, with no span. After the condition, the result is pushed
  // without a resume task because nothing follows it.
  Parsed<void> case_branch_step(const Task& t) {
    const CaseWhenFields& branch = required(t.node, "CASE branch").case_when();
    if (t.phase == 0) {
      out_.map_header(2);
      out_.key("when");
      descend(t.node, Record::CaseBranch, 1, 0, Record::Expr, branch.when);
      return {};
    }
    out_.key("then");
    stack_.push({branch.then, 0, 0, Record::Expr});
    return {};
  }

  Parsed<void> order_by_item_step(const Task& t) {
    const SqlNode& item = required(t.node, "ORDER BY item");
    if (t.phase == 0) {
      out_.map_header(4);
      out_.key("expr");
      // The wrapper is opened here to reach the expression, but the resume task keeps the item
      // itself, since phase 1 reads the flags and the span from it.
      descend(&item, Record::OrderByItem, 1, 0, Record::Expr, item.kind == K::nkAlias ? item.alias().expr : &item);
      return {};
    }
    // The flags sit on the item, which is the ASC/DESC wrapper when there is one.
    out_.key("asc");
    writer_.write_bool_opt(item.ascending);
    out_.key("nulls_first");
    writer_.write_bool_opt(item.nulls_first);
    writer_.write_span_entry(item.span);
    return {};
  }

  // Phase 1 goes through the partition list and phase 2 through the order list; both come back
  // here with the next index. The record ends with frame and has no span entry.
  Parsed<void> window_step(const Task& t) {
    const SqlNode& window = required(t.node, "window");
    const WindowParts parts = window_parts(window);
    std::uint32_t index = t.index;
    switch (t.phase) {
      case 0:
        out_.map_header(4);
        out_.key("base");
        if (parts.base) {
          out_.string(parts.base->str_val());
        } else {
          out_.nil();
        }
        out_.key("partition_by");
        out_.array_header(count_of(parts.partition_by));
        [[fallthrough]];
      case 1:
        if (index < count_of(parts.partition_by)) {
          descend(&window, Record::WindowSpec, 1, index + 1, Record::Expr, parts.partition_by->children()[index]);
          return {};
        }
        out_.key("order_by");
        out_.array_header(count_of(parts.order_by));
        // The order list starts again at 0; the index has just reached the end of the partition
        // list.
        index = 0;
        [[fallthrough]];
      default:
        if (index < count_of(parts.order_by)) {
          descend(&window, Record::WindowSpec, 2, index + 1, Record::OrderByItem, parts.order_by->children()[index]);
          return {};
        }
        out_.key("frame");
        if (parts.frame) {
          writer_.write_window_frame(*parts.frame);
        } else {
          out_.nil();
        }
        return {};
    }
  }

  DocumentWriter& writer_;
  MsgPackWriter& out_;
  NestedTaskStack& stack_;
  const std::size_t base_;
};

}  // namespace

// The temporary Walk takes the current height of nested_tasks_ as its base, so this may be called
// while another walk is waiting.
Parsed<void> DocumentWriter::write_nested(NestedTask::Record record, const SqlNode* node) {
  return Walk(*this, nested_tasks_).run(record, node);
}

Parsed<void> DocumentWriter::write_expr(const SqlNode* node) {
  // Most clauses a query leaves out are written here; they need no walk.
  if (node == nullptr) {
    out_.nil();
    return {};
  }
  return write_nested(NestedTask::Record::Expr, node);
}

// Starts a separate walk for each item. A null item is written as nil, so the number of values
// always agrees with the header.
Parsed<void> DocumentWriter::write_expr_seq(const NodeList& nodes) {
  out_.array_header(nodes.size());
  for (const SqlNode* node : nodes) QP_TRY(write_expr(node));
  return {};
}

Parsed<void> DocumentWriter::write_case_branch(const SqlNode& branch) {
  return write_nested(NestedTask::Record::CaseBranch, &branch);
}

// Writes only the value of the literal key, a map of its own; the caller has written that key. The
// null literal has a single entry, as it carries no value.
void DocumentWriter::write_literal_kind(const SqlNode& literal) {
  static constexpr EncodedRun kVariant = EncodedRun().map(2).str("variant");
  static constexpr EncodedRun kString = kVariant.str("String").str("value");
  static constexpr EncodedRun kInterval = kVariant.str("Interval").str("value");
  static constexpr EncodedRun kNumber = kVariant.str("Number").str("value");
  static constexpr EncodedRun kBoolean = kVariant.str("Boolean").str("value");
  static constexpr EncodedRun kNull = EncodedRun().map(1).str("variant").str("Null");
  switch (literal.kind) {
    case K::nkStringLit:
      out_.encoded(kString);
      out_.string(literal.str_val());
      return;
    case K::nkIntervalLit:
      out_.encoded(kInterval);
      out_.string(literal.str_val());
      return;
    case K::nkIntLit: {
      // The digits straight into the string's room: a fixstr of at most 20.
      out_.encoded(kNumber);
      // The room is one header byte plus 20 characters, enough for any signed 64-bit value, so
      // to_chars cannot run out of space and its error code is not looked at. The header can be
      // filled in only once the length is known: 42 becomes 0xa2 followed by the two digits.
      char* out = out_.room(1 + kMaxIntegerDigits);
      char* end = std::to_chars(out + 1, out + 1 + kMaxIntegerDigits, literal.int_val()).ptr;
      *out = static_cast<char>(0xa0 + (end - (out + 1)));
      out_.commit(end);
      return;
    }
    case K::nkFloatLit: {
      // The text straight into the string's room, as the digits above: a
      // fixstr holds up to 31 bytes.
      static_assert(kFloatLiteralTextMax <= 31);
      out_.encoded(kNumber);
      char* out = out_.room(1 + kFloatLiteralTextMax);
      char* end = float_literal_text_into(literal.float_val(), out + 1);
      *out = static_cast<char>(0xa0 + (end - (out + 1)));
      out_.commit(end);
      return;
    }
    case K::nkBoolLit:
      out_.encoded(kBoolean);
      out_.boolean(literal.bool_val());
      return;
    case K::nkNull:
      out_.encoded(kNull);
      return;
    default:
      internal_fault(std::string("not a literal: ") + node_kind_name(literal.kind));
  }
}

}  // namespace quivel_parser
