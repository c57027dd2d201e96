#pragma once

// The document writer: the statement list as one MessagePack array of
// statement maps ({"kind": record, "span": span}). Records are written in
// one pass straight to the sink; every map and array header carries its
// exact count, so each record writer fixes its entry count up front.
//
// Conventions shared by every record: variant records start with
// "variant": CamelCase name; an absent optional string (empty), boolean
// (-1) or string list (empty) is written as nil.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parser/ast.h"
#include "parser/msgpack.h"
#include "parser/parse_error.h"
#include "parser/small_stack.h"

namespace quivel_parser {

// A record that the expression walk of write_expression.cpp has yet to
// write or to finish.
struct NestedTask {
  enum class Record : std::uint8_t { Expr, CaseBranch, OrderByItem, WindowSpec, Subquery };
  const SqlNode* node;
  std::uint32_t index;  // the next list element to write in `phase`
  std::uint8_t phase;   // 0: the record has not been started
  Record record;
};

// The walk's pending tasks. One stack serves the walks of all nested
// queries, each above the tasks of the walk it is nested in.
using NestedTaskStack = SmallStack<NestedTask, 32>;

class DocumentWriter {
 public:
  explicit DocumentWriter(BufferSink& sink) : out_(sink) {}
  explicit DocumentWriter(MsgPackSink& sink) : out_(sink) {}

  Parsed<void> write_statement_list(const NodeList& statements);
  Parsed<void> write_statement(const SqlNode& statement);
  Parsed<void> write_statement_kind(const SqlNode& statement);

  void write_span(const Span& span);
  // The "span" key and the span: the last entry of most records.
  void write_span_entry(const Span& span);
  void write_location(std::int64_t line, std::int64_t column);
  void write_string_opt(std::string_view value);
  void write_bool_opt(std::int64_t value);
  void write_string_seq_opt(const std::vector<std::string>& values);
  // {"variant": name}
  void write_unit_statement_kind(std::string_view variant);
  // {"variant": name, "name": the first identifier of the node's first child}
  void write_named_statement_kind(std::string_view variant, const SqlNode& node);

  MsgPackWriter& out() { return out_; }

  // Expressions and the records around them. Nothing here recurses per
  // level of an expression: operator chains can be as deep as the text is
  // long, so every record that holds expressions is written by one walk
  // over an explicit stack.

  // The expression record {"kind": ExprKind record, "span": span}, or nil
  // for nil. Alias wrappers are transparent.
  Parsed<void> write_expr(const SqlNode* node);
  Parsed<void> write_expr_opt(const SqlNode* node) { return write_expr(node); }
  Parsed<void> write_expr_seq(const NodeList& nodes);
  // {"when": expr, "then": expr} of an nkCaseWhen.
  Parsed<void> write_case_branch(const SqlNode& branch);
  void write_literal_kind(const SqlNode& literal);
  // The DataType record of an nkTypeName. Fails on DECIMAL or VECTOR
  // parameters out of range.
  Parsed<void> write_data_type(const SqlNode& type);
  // {"expr", "asc", "nulls_first", "span"}; the item may be an ASC/DESC wrapper.
  Parsed<void> write_order_by_expr(const SqlNode& item);
  // {"base", "partition_by", "order_by", "frame"} of an nkWindowSpec.
  Parsed<void> write_window_spec(const SqlNode& window);
  void write_window_frame(const SqlNode& frame);
  void write_window_frame_bound(const SqlNode& bound);
  // Expr, Rollup, Cube or GroupingSets.
  Parsed<void> write_group_by_item(const SqlNode& item);
  // The statement map ({"kind": query record, "span": span}) of a query
  // inside an expression.
  Parsed<void> write_subquery(const SqlNode& query) { return write_statement(query); }

  // Queries: a Select record for nkSelect, a Values record for nkValues;
  // any other kind fails.
  Parsed<void> write_query_body(const SqlNode& query);
  Parsed<void> write_select_kind(const SqlNode& select);
  // The Select record's entries without a map header: 15 or 16 in the full
  // form, 11 in the reduced form that continuous aggregates extend.
  Parsed<void> write_select_fields(const SqlNode& select, bool full_form);
  Parsed<void> write_values_kind(const SqlNode& values);
  Parsed<void> write_with_clause(const SqlNode& with);
  Parsed<void> write_common_table_expr(const SqlNode& cte);
  Parsed<void> write_select_item(const SqlNode& item);
  // One FROM item (nil for nullptr). Join trees are as deep as the FROM
  // list is long, so the left spine is walked without recursion.
  Parsed<void> write_from_item(const SqlNode* item, bool full_form);

  // INSERT, UPDATE, DELETE, MERGE and COPY.
  Parsed<void> write_insert_kind(const SqlNode& insert);
  Parsed<void> write_on_conflict(const SqlNode* on_conflict);
  Parsed<void> write_assignments(const SqlNode& assignments);
  Parsed<void> write_returning(const SqlNode* returning);
  Parsed<void> write_update_kind(const SqlNode& update);
  Parsed<void> write_delete_kind(const SqlNode& del);
  Parsed<void> write_merge_kind(const SqlNode& merge);
  Parsed<void> write_copy_kind(const SqlNode& copy);

  // CREATE TABLE, CREATE INDEX and sequences.
  Parsed<void> write_create_table_kind(const SqlNode& create);
  Parsed<void> write_column_def(const SqlNode& column);
  Parsed<void> write_column_constraint(const SqlNode& constraint);
  Parsed<void> write_table_constraint(const SqlNode& constraint);
  // The option list of an nkWithOptions node; [] for nullptr.
  Parsed<void> write_index_options(const SqlNode* options);
  Parsed<void> write_index_option(const SqlNode& option);
  Parsed<void> write_create_index_kind(const SqlNode& create);
  // Fails with "Parsed integer outside of valid range" for a number that
  // does not fit its entry.
  Parsed<void> write_sequence_options(const std::vector<SequenceOption>& options);
  // "CreateSequence" for nkCreateSequence, "AlterSequence" for nkAlterSequence.
  Parsed<void> write_sequence_kind(const SqlNode& sequence, std::string_view variant);

  // CREATE VIEW, the DROP family, TRUNCATE and ALTER TABLE.
  Parsed<void> write_create_view_kind(const SqlNode& create);
  Parsed<void> write_drop_kind(const SqlNode& drop, std::string_view variant);
  Parsed<void> write_truncate_kind(const SqlNode& truncate);
  Parsed<void> write_alter_table_kind(const SqlNode& alter);
  Parsed<void> write_alter_table_action(const SqlNode& action);

  // CREATE CONTINUOUS AGGREGATE.
  Parsed<void> write_continuous_aggregate_kind(const SqlNode& create);
  Parsed<void> write_continuous_aggregate_option(const SqlNode& option);
  Parsed<void> write_continuous_aggregate_query(const SqlNode& query);

  // PRAGMA (SHOW and DESCRIBE included) and EXPLAIN.
  Parsed<void> write_pragma_kind(const SqlNode& pragma);
  Parsed<void> write_explain_kind(const SqlNode& explain);

 private:
  void write_transaction_statement_kind(std::string_view variant, const SqlNode& node);

  // The records written by the explicit-stack walk of write_expression.cpp.
  Parsed<void> write_nested(NestedTask::Record record, const SqlNode* node);

  MsgPackWriter out_;
  NestedTaskStack nested_tasks_;
};

// children()[index], which the grammar guarantees; a tree without it is an
// internal fault.
const SqlNode* child(const SqlNode& node, std::size_t index);
// *node, faulting when the grammar's guarantee of a node does not hold.
const SqlNode& required(const SqlNode* node, const char* what);

// The name a node stands for: its own text for identifiers and string
// literals, the first identifier of its first child for list kinds, empty
// for the other literals and for nil.
std::string first_ident(const SqlNode* node);

// "unsupported <what> node for MessagePack: " + the kind's name. Out of
// line, so the dispatchers that every nested query passes through build no
// message in their own frames.
std::unexpected<ParseError> unsupported_node(const char* what, NodeKind kind);

// The whole document for a statement list, appended to `document`.
Parsed<void> write_document(const NodeList& statements, BufferSink& document);
// The same document as a string.
Parsed<std::string> ast_to_msgpack(const NodeList& statements);

}  // namespace quivel_parser
