#pragma once

// PreparedStatement: one SQL statement with `?` placeholders whose values
// are bound by position as SQL literals when it runs. Prepare checks that
// the text is one statement, counts its placeholders and keeps its parsed
// tree; an execution binds the literals into that tree where that gives
// exactly the tree the spliced text parses to (params::ParsedTemplate),
// and otherwise parses the spliced text anew. Either way the statement
// runs on the script road; a bound SELECT keeps its plan (KeptPlan).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/error.h"
#include "embedded/kept_plan.h"
#include "sql/parser/params.h"
#include "sql/executor/result.h"
#include "sql/storage/value.h"

namespace quivel_embedded {

class Database;

class PreparedStatement {
 public:
  // Refuses a text with a joined placeholder (params::JoinedPlaceholder; a
  // parse error at the `?`), then one that is not exactly one statement.
  static Result<PreparedStatement> prepare(std::shared_ptr<Database> database, std::string sql);

  // The SQL literal of a bound value: NULL, TRUE/FALSE, integers, doubles in
  // shortest positional form (a blank ahead of a negative number, as
  // params::render_i64 and render_f64 write them), quoted texts,
  // DECIMAL '…', a timestamp as its quoted naive text and a vector as
  // [1.0, 2.5]; other values, and those SQL text cannot spell (NaN, a text
  // holding NUL), are refused.
  static Result<std::string> render_value(const quivel_sql::SqlValue& value);

  std::size_t parameter_count() const { return slots_.size(); }
  const std::string& sql() const { return sql_; }

  // Slot `index` (from 1) takes the value's literal; a refused value leaves
  // the slot as it was.
  Result<void> bind(std::size_t index, const quivel_sql::SqlValue& value);
  // The same with a literal rendered already (the binding's own values),
  // with the values a vector literal was rendered from (VectorLiteral):
  // a binding into the kept tree takes them instead of reading its text.
  // A `text_size` other than 0 is that of a counted vector literal's text
  // (`literal` is its "[" alone), written only should the text be spliced.
  Result<void> bind_literal(std::size_t index, std::string literal, std::vector<double> vector = {},
                            std::size_t text_size = 0);
  // Every slot unbound again.
  Result<void> reset();
  // Releases the slots; the statement cannot be used again.
  Result<void> finalize();
  // The last statement's result; the slots stay bound.
  Result<quivel_sql::ExecutionResult> execute();

 private:
  PreparedStatement(std::shared_ptr<Database> database, std::string sql, std::size_t slots,
                    std::unique_ptr<quivel_sql::params::ParsedTemplate> parsed)
      : database_(std::move(database)),
        sql_(std::move(sql)),
        slots_(slots),
        vectors_(slots),
        text_sizes_(slots),
        parsed_(std::move(parsed)) {}

  Result<void> usable() const;
  Result<void> check_index(std::size_t index) const;

  std::shared_ptr<Database> database_;
  std::string sql_;
  std::vector<std::optional<std::string>> slots_;
  std::vector<std::vector<double>> vectors_;  // a slot's vector's values, when known
  std::vector<std::size_t> text_sizes_;       // a counted vector literal's text size, else 0
  // The text's tree, parsed once; binding rewrites a copy of its own.
  std::unique_ptr<quivel_sql::params::ParsedTemplate> parsed_;
  // The bound tree's plan, kept while the catalog stays as it was.
  KeptPlan kept_;
  bool finalized_ = false;
};

}  // namespace quivel_embedded
