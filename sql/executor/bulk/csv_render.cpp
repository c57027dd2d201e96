/*
 * Turns SQL values into CSV text, appending to a string that the caller owns and that is never
 * cleared here. A row goes from append_csv_line to append_csv_value, which picks the text by the
 * value's kind and passes it through append_csv_escaped where it may hold a comma, quote or line
 * break. Header names take the same escaping path. No state is kept between calls, so the order of
 * columns and lines is simply the order of the calls.
 */
#include "sql/executor/bulk/csv_render.h"

#include <fmt/format.h>

#include <iterator>

#include "core/json/json.h"
#include "core/msgpack/describe.h"
#include "core/text_format.h"
#include "core/variant_util.h"
#include "sql/storage/value_forms.h"

namespace quivel_sql::bulk {

namespace {

using V = SqlValue;

// Spaces alone do not cause quoting, and empty text is written as nothing rather than as a pair of
// quotes.
bool needs_quotes(std::string_view text) { return text.find_first_of(",\"\r\n") != std::string_view::npos; }

template <class... Args>
void append_format(std::string& out, fmt::format_string<Args...> form, Args&&... args) {
  fmt::format_to(std::back_inserter(out), form, std::forward<Args>(args)...);
}

// Vector(...) and Interval {...} are built in a scratch text first: their
// commas decide whether the field is quoted.
std::string vector_text(const std::vector<float>& elements) {
  std::string text = "Vector([";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // A vector of two or more elements therefore ends up quoted, while Vector([]) does not.
    if (i) text += ", ";
    text += quivel_core::format_float_debug(elements[i], true);
  }
  text += "])";
  return text;
}

// When there is no tree, `out` stays untouched and the caller's commas still hold the column's
// place. The JSON is built apart because its own quotes must be doubled: {"a":1} becomes
// "{""a"":1}".
void append_nested(const SqlValue& value, std::string& out) {
  const auto tree = nested_json_value(value);
  if (!tree) return;
  std::string text;
  quivel_core::json::write(*tree, text);
  append_csv_escaped(text, out);
}

}  // namespace

void append_csv_escaped(std::string_view text, std::string& out) {
  if (!needs_quotes(text)) {
    out.append(text);
    return;
  }
  out.push_back('"');
  std::size_t from = 0;
  // Each pass copies up to and including a quote, then adds the second one. For a"b the first pass
  // writes a"" and moves `from` to 2, and the tail adds b, giving "a""b".
  for (std::size_t quote = text.find('"'); quote != std::string_view::npos; quote = text.find('"', from)) {
    out.append(text.substr(from, quote + 1 - from));
    out.push_back('"');
    from = quote + 1;
  }
  // If the text ends in a quote, `from` equals its size and this appends nothing.
  out.append(text.substr(from));
  out.push_back('"');
}

std::string csv_escape(std::string_view text) {
  std::string out;
  append_csv_escaped(text, out);
  return out;
}

void append_csv_value(const SqlValue& value, std::string& out) {
  // There is no catch-all handler, so a new kind of value needs its own entry here.
  std::visit(quivel_core::Overloaded{
                 [](const V::Null&) {},
                 [&](const V::Integer& x) { out.append(fmt::format_int(x.value).c_str()); },
                 [&](const V::BigInt& x) { out.append(fmt::format_int(x.value).c_str()); },
                 [&](const V::Float& x) { out += quivel_core::format_float_plain(x.value, true); },
                 [&](const V::Double& x) { out += quivel_core::format_float_plain(x.value); },
                 [&](const V::Text& x) { append_csv_escaped(x.value, out); },
                 [&](const V::Json& x) { append_csv_escaped(x.text(), out); },
                 [&](const V::Blob& x) { append_csv_escaped(quivel_core::msgpack::utf8_lossy(x.value), out); },
                 [&](const V::Boolean& x) { out += x.value ? "true" : "false"; },
                 [&](const V::Decimal& x) { out += x.to_string(); },
                 // None of these three forms holds a character that needs quoting.
                 [&](const V::Timestamp& x) { append_format(out, "Timestamp({})", x.micros); },
                 [&](const V::Date& x) { append_format(out, "Date({})", x.days); },
                 [&](const V::Time& x) { append_format(out, "Time({})", x.micros); },
                 [&](const V::Vector& x) { append_csv_escaped(vector_text(x.value), out); },
                 [&](const V::Interval& x) {
                   // The doubled braces print as single ones, and the two fixed commas mean an
                   // interval is always quoted.
                   append_csv_escaped(
                       fmt::format("Interval {{ months: {}, days: {}, micros: {} }}", x.months, x.days, x.micros), out);
                 },
                 [&](const V::Array&) { append_nested(value, out); },
                 [&](const V::Map&) { append_nested(value, out); },
                 [&](const V::Struct&) { append_nested(value, out); },
             },
             value.variant());
}

std::string csv_value(const SqlValue& value) {
  std::string out;
  append_csv_value(value, out);
  return out;
}

void append_csv_header(const std::vector<std::string>& names, std::string& out) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(',');
    append_csv_escaped(names[i], out);
  }
  out.push_back('\n');
}

void append_csv_line(const std::vector<SqlValue>& values, std::string& out) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The comma precedes each value but the first, so 1, NULL and x give 1,,x.
    if (i) out.push_back(',');
    append_csv_value(values[i], out);
  }
  out.push_back('\n');
}

}  // namespace quivel_sql::bulk
