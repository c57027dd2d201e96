/*
 * Runs one SQL statement repeatedly with different values put in place of its placeholders.
 * Preparing scans the text for its slot count, parses it and keeps the tree; binding then fills
 * three parallel arrays, indexed by slot, with the literal, the vector's values and the counted
 * text size. Execution needs every slot filled. It first tries to bind into the kept tree, and
 * otherwise splices the literals into the text and hands that to the database to parse. Once
 * finalized, the statement refuses further binding, resetting and execution.
 */
#include "embedded/prepared_statement.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/calendar.h"
#include "core/internal_fault.h"
#include "core/variant_util.h"
#include "embedded/database.h"
#include "sql/parser/params.h"
#include "sql/parser/parser.h"
#include "sql/parser/script.h"
#include "sql/unified_error.h"

namespace quivel_embedded {

namespace {

using quivel_sql::SqlValue;

std::unexpected<Error> unsupported() { return fail(Error::UnsupportedPreparedValue{}); }

// "YYYY-MM-DD HH:MM:SS", with six fraction digits when there is a fraction:
// the text a TIMESTAMP column reads back as the same instant.
std::string naive_timestamp_text(std::int64_t micros) {
  constexpr std::int64_t kPerDay = 86'400'000'000;
  // Floor division keeps the time of day non-negative before the epoch: micros = -1 gives day -1
  // and of_day 86399999999, which prints as 23:59:59.999999. Truncating division would give day 0
  // and a negative time.
  const std::int64_t days = quivel_core::calendar::floor_div(micros, kPerDay);
  const std::int64_t of_day = quivel_core::calendar::floor_mod(micros, kPerDay);
  const auto date = quivel_core::calendar::civil_from_days(days);
  const std::int64_t seconds = of_day / 1'000'000;
  const std::int64_t fraction = of_day % 1'000'000;
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", date.year, date.month, date.day,
                                 seconds / 3600, seconds / 60 % 60, seconds % 60);
  // Zero padding keeps the fraction's place value: 42 microseconds become ".000042", and half a
  // second becomes ".500000".
  if (fraction != 0) text += fmt::format(".{:06}", fraction);
  return text;
}

// A joined placeholder is a token the text cannot be read by whatever is
// bound: refused as a parse error at its position.
quivel_sql::SqlError joined_error(std::string_view sql, const quivel_sql::params::JoinedPlaceholder& joined) {
  const quivel_sql::ast::Location at = quivel_sql::parser_bridge::TextPositions(sql).location(joined.offset);
  return quivel_sql::SqlError::from(quivel_sql::ParserError::UnexpectedToken{
      at.line, at.column, "a placeholder set apart from names, numbers, points, quotes and other placeholders",
      fmt::format("{} (placeholder {})", joined.joined, joined.number)});
}

Result<std::string> render_double(double value) {
  auto text = quivel_sql::params::render_f64(value);
  if (!text) return unsupported();
  return std::move(*text);
}

}  // namespace

Result<PreparedStatement> PreparedStatement::prepare(std::shared_ptr<Database> database, std::string sql) {
  // Scanned first: a joined placeholder may parse (?x as ? AS x) and may not.
  const auto slots = quivel_sql::params::count_placeholders(sql);
  if (!slots) return fail(joined_error(sql, slots.error()));
  auto parsed = quivel_sql::Parser::parse_sql(sql);
  if (!parsed) return fail(quivel_sql::SqlError::from(std::move(parsed).error()));
  // A text that parses to no statement is refused just like one with two.
  if (parsed->size() != 1) return fail(Error::PreparedRequiresOneStatement{});
  // The template is built from sql before the return below moves the string away, so these two
  // steps cannot be swapped.
  auto kept = std::make_unique<quivel_sql::params::ParsedTemplate>(sql, std::move(*parsed));
  return PreparedStatement(std::move(database), std::move(sql), *slots, std::move(kept));
}

Result<std::string> PreparedStatement::render_value(const SqlValue& value) {
  using V = SqlValue;
  using R = Result<std::string>;
  // The generic lambda at the end takes each alternative without an overload of its own. A type
  // newly added to the variant therefore still compiles here and is refused at run time until it
  // gets a case.
  return std::visit(
      quivel_core::Overloaded{
          [](const V::Null&) -> R { return std::string("NULL"); },
          [](const V::Boolean& v) -> R { return std::string(v.value ? "TRUE" : "FALSE"); },
          [](const V::Integer& v) -> R { return quivel_sql::params::render_i64(v.value); },
          [](const V::BigInt& v) -> R { return quivel_sql::params::render_i64(v.value); },
          [](const V::Float& v) -> R { return render_double(static_cast<double>(v.value)); },
          [](const V::Double& v) -> R { return render_double(v.value); },
          [](const V::Text& v) -> R {
            // The parser reads text up to NUL no further; refused rather than cut.
            if (v.value.find('\0') != std::string::npos) return unsupported();
            return quivel_sql::params::escape_text(v.value);
          },
          [](const V::Decimal& v) -> R { return "DECIMAL " + quivel_sql::params::escape_text(v.to_string()); },
          [](const V::Timestamp& v) -> R { return quivel_sql::params::escape_text(naive_timestamp_text(v.micros)); },
          [](const V::Vector& v) -> R {
            auto literal = quivel_sql::params::render_vector(std::span<const float>(v.value));
            if (!literal) return unsupported();
            return std::move(*literal);
          },
          [](const auto&) -> R { return unsupported(); },
      },
      value.variant());
}

Result<void> PreparedStatement::usable() const {
  if (finalized_) return fail(Error::PreparedFinalized{});
  return {};
}

Result<void> PreparedStatement::check_index(std::size_t index) const {
  // Positions count from 1, so three slots accept 1 to 3. Refusing 0 also keeps the callers' index
  // - 1 from wrapping around, and a statement without placeholders refuses every index.
  if (index == 0 || index > slots_.size()) return fail(Error::PreparedIndexOutOfRange{index, slots_.size()});
  return {};
}

Result<void> PreparedStatement::bind(std::size_t index, const SqlValue& value) {
  if (auto ok = usable(); !ok) return ok;
  if (auto ok = check_index(index); !ok) return ok;
  // Rendering can fail, so it comes before the first write to the three arrays, which must change
  // together.
  auto literal = render_value(value);
  if (!literal) return fail(std::move(literal).error());
  std::vector<double> vector;
  // Stays empty for a value that is not a vector, which clears the values an earlier binding left
  // in the slot.
  if (const auto* v = value.get_if<SqlValue::Vector>()) vector.assign(v->value.begin(), v->value.end());
  slots_[index - 1] = std::move(*literal);
  vectors_[index - 1] = std::move(vector);
  // The literal is complete here. A size left from an earlier counted binding would make execute
  // render the slot again from its vector.
  text_sizes_[index - 1] = 0;
  return {};
}

Result<void> PreparedStatement::bind_literal(std::size_t index, std::string literal, std::vector<double> vector,
                                             std::size_t text_size) {
  if (auto ok = usable(); !ok) return ok;
  if (auto ok = check_index(index); !ok) return ok;
  // Execute may have to write the literal's text from these values, so a size without values is a
  // caller's bug, not a user error.
  if (text_size > 0 && vector.empty()) quivel_core::internal_fault("a counted vector literal came without its values");
  slots_[index - 1] = std::move(literal);
  vectors_[index - 1] = std::move(vector);
  text_sizes_[index - 1] = text_size;
  return {};
}

Result<void> PreparedStatement::reset() {
  if (auto ok = usable(); !ok) return ok;
  // Entries are emptied but the arrays keep their length, so parameter_count and the valid
  // positions stay the same. Finalize, by contrast, drops the entries and the count becomes 0.
  for (auto& slot : slots_) slot.reset();
  for (auto& vector : vectors_) vector.clear();
  std::ranges::fill(text_sizes_, 0);
  return {};
}

Result<void> PreparedStatement::finalize() {
  if (auto ok = usable(); !ok) return ok;
  slots_.clear();
  vectors_.clear();
  text_sizes_.clear();
  finalized_ = true;
  return {};
}

Result<quivel_sql::ExecutionResult> PreparedStatement::execute() {
  if (auto ok = usable(); !ok) return fail(std::move(ok).error());
  std::vector<std::string> rendered;
  rendered.reserve(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // Checked before anything runs; the lowest unbound position is reported, counted from 1.
    if (!slots_[i]) return fail(Error::PreparedParameterUnbound{i + 1});
    // Copied rather than moved, because the slots stay bound for the next execution and the splice
    // path below may overwrite entries of rendered.
    rendered.push_back(*slots_[i]);
  }
  auto results = [&]() -> Result<std::vector<quivel_sql::ExecutionResult>> {
    // A null result means the kept tree cannot take these literals, and control falls through to
    // splicing. On success the plan reuse is passed by address and lives only for the duration of
    // the call.
    if (const auto* bound = parsed_->bind(rendered, vectors_, text_sizes_)) {
      const PlanReuse reuse{kept_, parsed_->bound_values()};
      return database_->execute_statements(*bound, &reuse);
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (text_sizes_[i] == 0) continue;
      // Its values were finite and there was one at least, or it would not
      // have been bound.
      auto text = quivel_sql::params::render_vector(std::span<const double>(vectors_[i]));
      // The text must have exactly the size given at binding: [1.0, 2.5] has to have been counted
      // as 10.
      if (!text || text->size() != text_sizes_[i]) {
        quivel_core::internal_fault("a counted vector literal writes another text than it was counted as");
      }
      rendered[i] = std::move(*text);
    }
    auto text = quivel_sql::params::bind_rendered_params(sql_, rendered);
    // Both counts come from the one placeholder scan, which prepare passed.
    if (!text) {
      quivel_core::internal_fault(fmt::format("prepared statement of {} slots spliced into {} placeholders",
                                              text.error().parameters, text.error().placeholders));
    }
    return database_->execute_sql_multi(*text);
  }();
  if (!results) return fail(std::move(results).error());
  if (results->empty()) return quivel_sql::ExecutionResult(quivel_sql::ExecutionResult::Success{});
  return std::move(results->back());
}

}  // namespace quivel_embedded
