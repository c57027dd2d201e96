/*
 * Turns a node tree into text by one depth-first walk that appends to a single string. For a
 * non-null node the walk writes the kind, then a payload chosen by kind, then the flags and
 * details shared by all kinds, so those come after the child nodes that the payload prints. The
 * payload and a node's condition lead back into the same walk, which makes call depth follow tree
 * depth. The list form runs a fresh walk for each root and puts the results on separate lines.
 */
#include "parser/node_dump.h"

#include <cstdio>

namespace quivel_parser::testing {

namespace {

// Escapes just the quote and the backslash, so a"b becomes "a\"b" and the closing quote stays
// unambiguous. Other bytes, newlines included, pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Items are joined as they are, without quotes: a and b give [a,b], and an empty vector gives [].
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// Without a default case, a compiler that checks enum switches can point out a kind added later;
// the final return covers a value outside the listed ones.
const char* frame_bound_name(FrameBoundKind k) {
  switch (k) {
    case FrameBoundKind::UnboundedPreceding:
      return "UnboundedPreceding";
    case FrameBoundKind::Preceding:
      return "Preceding";
    case FrameBoundKind::CurrentRow:
      return "CurrentRow";
    case FrameBoundKind::Following:
      return "Following";
    case FrameBoundKind::UnboundedFollowing:
      return "UnboundedFollowing";
  }
  return "?";
}

// START=5, NO CYCLE, OWNED BY=t.c ...: the clause as the user would read it.
std::string sequence_option_text(const SequenceOption& option) {
  using K = SequenceOption::Kind;
  switch (option.kind) {
    case K::Start:
      return "START=" + option.value;
    case K::Increment:
      return "INCREMENT=" + option.value;
    case K::MinValue:
      return "MINVALUE=" + option.value;
    case K::MaxValue:
      return "MAXVALUE=" + option.value;
    case K::Cache:
      return "CACHE=" + option.value;
    case K::Cycle:
      return "CYCLE";
    case K::NoCycle:
      return "NO CYCLE";
    case K::NoMinValue:
      return "NO MINVALUE";
    case K::NoMaxValue:
      return "NO MAXVALUE";
    case K::Restart:
      return "RESTART=" + option.value;
    case K::RestartDefault:
      return "RESTART";
    case K::OwnedByNone:
      return "OWNED BY NONE";
    case K::OwnedBy:
      return "OWNED BY=" + option.value;
  }
  return "?";
}

// The enum's number is the index, so the names must stand in the order of JoinKind's values and a
// new kind needs an entry here.
const char* join_name(JoinKind k) {
  static constexpr const char* kNames[] = {"Inner", "Left", "Right", "Full", "Cross"};
  return kNames[static_cast<int>(k)];
}

// Indexed like join_name: the values 0 to 2 must mean Union, Intersect and Except in that order.
const char* set_operator_name(SetOperator op) {
  static constexpr const char* kNames[] = {"Union", "Intersect", "Except"};
  return kNames[static_cast<int>(op)];
}

class Dumper {
 public:
  explicit Dumper(bool spans) : spans_(spans) {}

  // An absent node still prints nil, so the operands after it keep their place in the text.
  void node(const SqlNode* n) {
    if (!n) {
      out_ += "nil";
      return;
    }
    out_ += '(';
    // Pointer arithmetic drops the two prefix characters: nkIntLit prints as IntLit.
    out_ += node_kind_name(n->kind) + 2;
    payload(*n);
    common(*n);
    out_ += ')';
    if (spans_) {
      out_ += '@' + std::to_string(n->span.start.line) + ':' + std::to_string(n->span.start.column) + '-' +
              std::to_string(n->span.end.line) + ':' + std::to_string(n->span.end.column);
    }
  }

  // Moves the buffer out, so it is called once, after node() has returned.
  std::string take() { return std::move(out_); }

 private:
  // The space goes in front of the word, which leaves none before a closing parenthesis.
  void word(const std::string& w) { out_ += ' ' + w; }
  void child(const SqlNode* n) {
    out_ += ' ';
    node(n);
  }
  void children(const NodeList& nodes) {
    for (const SqlNode* c : nodes) child(c);
  }

  // A kind with its own case prints just the fields named there; children() is read in the default
  // case alone. A new kind that keeps nodes in fields of its own needs a case here.
  void payload(const SqlNode& n) {
    using K = NodeKind;
    switch (n.kind) {
      case K::nkBegin:
      case K::nkSetTransaction:
        if (!n.isolation_level().empty()) word("iso=" + n.isolation_level());
        if (!n.access_mode().empty()) word("mode=" + n.access_mode());
        return;
      case K::nkIdentifier:
      case K::nkStringLit:
      case K::nkIntervalLit:
        word(quoted(n.str_val()));
        return;
      case K::nkIntLit:
        word(std::to_string(n.int_val()));
        return;
      case K::nkFloatLit: {
        char buf[32];
        // Seventeen significant digits tell any two doubles apart: 1.5 stays 1.5, but 0.1 prints
        // as 0.10000000000000001. The longest result has 24 characters, which fits the buffer.
        std::snprintf(buf, sizeof buf, "%.17g", n.float_val());
        word(buf);
        return;
      }
      case K::nkBoolLit:
        word(n.bool_val() ? "true" : "false");
        return;
      case K::nkBinaryOp:
        word(binary_operator_name(n.binary().op));
        child(n.binary().left);
        child(n.binary().right);
        return;
      case K::nkUnaryOp:
        word(unary_operator_name(n.unary().op));
        child(n.unary().operand);
        return;
      case K::nkCase:
        child(n.case_fields().operand);
        children(n.case_fields().branches);
        // The label separates the else result from the branches before it, whose number varies.
        // Calling node() rather than child() keeps a space from following the equals sign.
        out_ += " else=";
        node(n.case_fields().else_result);
        return;
      case K::nkCaseWhen:
        child(n.case_when().when);
        child(n.case_when().then);
        return;
      case K::nkWindowFrame:
        word(n.frame().unit == FrameUnit::Rows ? "Rows" : "Range");
        child(n.frame().start);
        child(n.frame().end);
        return;
      case K::nkWindowFrameBound:
        word(frame_bound_name(n.frame_bound().kind));
        // An offset of 0 is left out, so such a bound prints its kind alone.
        if (n.frame_bound().offset) word(std::to_string(n.frame_bound().offset));
        return;
      case K::nkAlias:
        word(quoted(n.alias().name));
        if (!n.alias().columns.empty()) word("cols=" + list(n.alias().columns));
        child(n.alias().expr);
        return;
      case K::nkFromJoin:
      case K::nkJoin:
        word(join_name(n.join().kind));
        if (n.join().natural) word("natural");
        child(n.join().left);
        child(n.join().right);
        // Printed as nil when the join has none. This is the payload's own condition; common()
        // prints the node's separate condition field with a label.
        child(n.join().condition);
        if (!n.join().using_columns.empty()) word("using=" + list(n.join().using_columns));
        return;
      case K::nkSetOperation:
        word(set_operator_name(n.set_operation().op));
        if (n.set_operation().all) word("all");
        child(n.set_operation().right);
        return;
      case K::nkColumnDef:
        word(quoted(n.column_def().name));
        child(n.column_def().type);
        children(n.column_def().constraints);
        return;
      default:
        children(n.children());
        return;
    }
  }

  // Like text() and texts(), writes nothing for an unset value, so a new field changes expected
  // texts just where it is set.
  void flag(bool on, const char* name) {
    if (on) word(name);
  }
  void text(const std::string& value, const char* name) {
    if (!value.empty()) word(std::string(name) + "=" + quoted(value));
  }
  void texts(const std::vector<std::string>& values, const char* name) {
    if (!values.empty()) word(std::string(name) + "=" + list(values));
  }

  void common(const SqlNode& n) {
    flag(n.distinct, "distinct");
    flag(n.star, "star");
    flag(n.negated, "negated");
    flag(n.lateral, "lateral");
    flag(n.with_ordinality, "ordinality");
    flag(n.recursive, "recursive");
    flag(n.analyze, "analyze");
    flag(n.with_ties, "ties");
    flag(n.deferrable, "deferrable");
    flag(n.initially_deferred, "initially_deferred");
    flag(n.quantifier_all, "all");
    flag(n.temporary, "temporary");
    flag(n.if_exists, "if_exists");
    flag(n.if_not_exists, "if_not_exists");
    // Here -1 means unset, so 0 is printed too: asc=0 differs from no asc at all.
    if (n.ascending != -1) word("asc=" + std::to_string(n.ascending));
    if (n.nulls_first != -1) word("nulls_first=" + std::to_string(n.nulls_first));
    if (n.param_index) word("param=" + std::to_string(n.param_index));
    const NodeDetails& d = n.details();
    text(d.format, "format");
    text(d.tag, "tag");
    text(d.constraint_name, "constraint");
    texts(d.columns, "columns");
    text(d.ref_table, "ref_table");
    texts(d.ref_columns, "ref_columns");
    text(d.on_delete, "on_delete");
    text(d.on_update, "on_update");
    text(d.detail, "detail");
    text(d.direction, "direction");
    text(d.target, "target");
    if (!d.options.empty()) {
      std::vector<std::string> pairs;
      for (const NameValue& option : d.options) pairs.push_back(option.name + "=" + option.value);
      texts(pairs, "options");
    }
    if (!d.seq_options.empty()) {
      std::vector<std::string> items;
      for (const SequenceOption& option : d.seq_options) items.push_back(sequence_option_text(option));
      texts(items, "seq_options");
    }
    if (n.condition) {
      out_ += " condition=";
      node(n.condition);
    }
  }

  bool spans_;
  std::string out_;
};

}  // namespace

std::string dump(const SqlNode* node, bool spans) {
  Dumper d(spans);
  d.node(node);
  return d.take();
}

// Newlines stand between the dumps with none at the end, and an empty list gives an empty string.
std::string dump(const NodeList& nodes, bool spans) {
  std::string out;
  for (std::size_t i = 0; i < nodes.size(); ++i) out += (i ? "\n" : "") + dump(nodes[i], spans);
  return out;
}

}  // namespace quivel_parser::testing
