/*
 * Encodes PromQL text as a MessagePack document: the input is checked, parsed into a tree, and the
 * tree is walked into a byte sink. MessagePack containers state their entry count ahead of their
 * contents, so each header has to agree with the entries that follow, even those written after a
 * child's whole record. A failed check or parse returns its error before anything is written. A
 * malformed tree is an internal fault, not a parse error.
 */
#include "parser/promql_document.h"

#include <vector>

#include "parser/fault.h"
#include "parser/input.h"
#include "parser/promql_parser.h"

namespace quivel_parser {

namespace {

// Names the missing link in the fault, as in "PromQL node without its left operand", instead of
// dereferencing null.
const PromExpr& child(const PromExprPtr& node, std::string_view what) {
  if (!node) internal_fault(std::string("PromQL node without its ") + std::string(what));
  return *node;
}

}  // namespace

void PromDocumentWriter::write_position(const PromPosition& position) {
  out_.map_header(3);
  out_.key("line");
  out_.integer(position.line);
  out_.key("column");
  out_.integer(position.column);
  out_.key("offset");
  out_.integer(position.offset);
}

void PromDocumentWriter::write_span(const PromSpan& span) {
  out_.map_header(2);
  out_.key("start");
  write_position(span.start);
  out_.key("end");
  write_position(span.end);
}

void PromDocumentWriter::write_duration(const PromDuration& duration) {
  out_.map_header(2);
  out_.key("raw");
  out_.string(duration.raw);
  out_.key("milliseconds");
  out_.integer(duration.milliseconds);
}

void PromDocumentWriter::write_matcher(const PromMatcher& matcher) {
  out_.map_header(4);
  out_.key("name");
  out_.string(matcher.name);
  out_.key("op");
  out_.string(normalized_match_op(matcher.op));
  out_.key("value");
  out_.string(matcher.value);
  out_.key("span");
  write_span(matcher.span);
}

void PromDocumentWriter::write_expr(const PromExpr& root) {
  // A frame is a node record being written; `stage` counts the children
  // already handed to the frames above it.
  struct Frame {
    const PromExpr* expr;
    int stage = 0;
    std::size_t next_arg = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&root});

  // Opens the outer record, whose second entry comes from finish, and the variant record inside
  // it. `entries` includes "variant" itself: a binary operation passes 4 for variant, left, op and
  // right.
  auto begin = [&](const PromExpr& e, std::size_t entries) {
    out_.map_header(2);
    out_.key("kind");
    out_.map_header(entries);
    out_.key("variant");
    out_.string(prom_expr_kind_name(e.kind));
  };
  // Writes nil when there is no offset, so the entry count announced by begin holds either way.
  auto offset = [&](const PromExpr& e) {
    out_.key("offset");
    if (e.offset) write_duration(*e.offset);
    else out_.nil();
  };
  // Call it once the variant record has all its entries, as "span" belongs to the outer record.
  // The pop uncovers the parent's frame, which resumes at the stage it stored.
  auto finish = [&](const PromExpr& e) {
    out_.key("span");
    write_span(e.span);
    stack.pop_back();
  };
  // Pushing may move the frames: `stage` is set before.
  auto descend = [&](int next_stage, const PromExpr& into) {
    stack.back().stage = next_stage;
    stack.push_back(Frame{&into});
  };

  // For "a + b" the root writes its headers and "left", then a's frame writes a full record. Stage
  // 1 adds the operator and "right", b's frame runs, and stage 2 writes the root's span.
  while (!stack.empty()) {
    // The reference is to the tree node, not to the frame, and the stage is a copy, so both
    // outlast changes to the stack.
    const PromExpr& e = *stack.back().expr;
    const int stage = stack.back().stage;
    switch (e.kind) {
      case PromExprKind::VectorSelector:
        begin(e, 4);
        out_.key("metric");
        // An empty name means the selector had none, and the document says so with nil rather than
        // an empty string.
        if (e.metric.empty()) out_.nil();
        else out_.string(e.metric);
        out_.key("matchers");
        out_.array_header(e.matchers.size());
        for (const PromMatcher& m : e.matchers) write_matcher(m);
        offset(e);
        finish(e);
        break;
      case PromExprKind::MatrixSelector:
        if (stage == 0) {
          begin(e, 4);
          out_.key("selector");
          // The child's record must directly follow its key, so range and offset wait for the next
          // visit.
          descend(1, child(e.inner, "selector"));
        } else {
          out_.key("range");
          write_duration(e.range);
          offset(e);
          finish(e);
        }
        break;
      case PromExprKind::NumberLiteral:
        begin(e, 2);
        out_.key("value");
        // The number goes out as its text, not as number_value, so no digits are lost to a double.
        out_.string(e.number_text);
        finish(e);
        break;
      case PromExprKind::StringLiteral:
        begin(e, 2);
        out_.key("value");
        out_.string(e.string_value);
        finish(e);
        break;
      case PromExprKind::FunctionCall: {
        // The headers are written on the first visit only. A call with two arguments is visited
        // three times, the last one to finish; a call with none finishes on its first visit.
        if (stage == 0) {
          begin(e, 3);
          out_.key("name");
          out_.string(e.name);
          out_.key("args");
          out_.array_header(e.args.size());
        }
        const std::size_t next = stack.back().next_arg;
        if (next < e.args.size()) {
          // Advanced before descend, after which the top of the stack is the argument's frame.
          stack.back().next_arg = next + 1;
          descend(1, child(e.args[next], "argument"));
        } else {
          finish(e);
        }
        break;
      }
      case PromExprKind::Aggregate:
        if (stage == 0) {
          // The record has room for a single "expr", so the count is checked before any of it is
          // written.
          if (e.args.size() != 1) {
            internal_fault("PromQL aggregation with " + std::to_string(e.args.size()) + " expressions");
          }
          begin(e, 5);
          out_.key("op");
          out_.string(e.name);
          out_.key("expr");
          descend(1, child(e.args[0], "aggregated expression"));
        } else {
          out_.key("grouping");
          // Nil stands for no grouping clause, while a clause with an empty label list gives an
          // empty array. "without" is false for both None and By, so readers need this entry to
          // tell them apart.
          if (e.grouping_mode == PromGroupingMode::None) {
            out_.nil();
          } else {
            out_.array_header(e.grouping_labels.size());
            for (const std::string& label : e.grouping_labels) out_.string(label);
          }
          out_.key("without");
          out_.boolean(e.grouping_mode == PromGroupingMode::Without);
          finish(e);
        }
        break;
      case PromExprKind::BinaryOp:
        if (stage == 0) {
          begin(e, 4);
          out_.key("left");
          descend(1, child(e.left, "left operand"));
        } else if (stage == 1) {
          out_.key("op");
          out_.string(normalized_prom_binary_op(e.binary_operator));
          out_.key("right");
          descend(2, child(e.right, "right operand"));
        } else {
          finish(e);
        }
        break;
      case PromExprKind::UnaryOp:
        if (stage == 0) {
          begin(e, 3);
          out_.key("op");
          out_.string(normalized_prom_unary_op(e.unary_operator));
          out_.key("expr");
          descend(1, child(e.operand, "operand"));
        } else {
          finish(e);
        }
        break;
      case PromExprKind::Paren:
        if (stage == 0) {
          begin(e, 2);
          out_.key("expr");
          descend(1, child(e.inner, "parenthesised expression"));
        } else {
          finish(e);
        }
        break;
      // The fault also keeps the loop from spinning, since no other case would pop this frame.
      default:
        internal_fault("PromQL expression kind " + std::to_string(static_cast<int>(e.kind)) + " out of range");
    }
  }
}

Parsed<std::string> encode_promql_to_msgpack(std::string_view text) {
  BufferSink sink;
  {
    // The tree lives only in this block and is freed before the result string is built.
    QP_TRY_ASSIGN(PromExprPtr root, parse_promql(text));
    PromDocumentWriter(sink).write_expr(*root);
  }
  return std::string(sink.buffer());
}

Parsed<std::string> promql_document_of_input(const char* text, std::int32_t length) {
  // Input that fails the check never reaches the parser.
  QP_TRY_ASSIGN(std::string_view input, checked_input(text, length, "PromQL"));
  return encode_promql_to_msgpack(input);
}

}  // namespace quivel_parser
