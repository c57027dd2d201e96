#pragma once

// The one CSV that the system writes, for every export: fields separated
// by commas, quoted only when they hold a comma, a double quote, a carriage
// return or a line feed, and every line ended by one line feed. NULL and
// the empty text are both an empty field; a reader cannot tell them apart.

#include <string>
#include <string_view>
#include <vector>

#include "sql/storage/value.h"

namespace quivel_sql::bulk {

// `text` unchanged, or in double quotes with each inner double quote
// doubled when it holds one of the four characters that need quoting.
std::string csv_escape(std::string_view text);
void append_csv_escaped(std::string_view text, std::string& out);

// The field text of one value, already escaped where its kind can need it.
// Never fails: nested values that have no JSON form give an empty field.
std::string csv_value(const SqlValue& value);
void append_csv_value(const SqlValue& value, std::string& out);

// `names` escaped, joined with commas, and a line feed.
void append_csv_header(const std::vector<std::string>& names, std::string& out);
// `values` rendered, joined with commas, and a line feed; no values give
// an empty line.
void append_csv_line(const std::vector<SqlValue>& values, std::string& out);

}  // namespace quivel_sql::bulk
