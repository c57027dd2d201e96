#include "sql/ast/debug.h"

#include "core/text_format.h"

namespace quivel_sql::ast {

void DebugWriter::text(std::string_view s) { quivel_core::append_debug_quoted(s, out_); }
void DebugWriter::integer(std::int64_t v) { out_ += std::to_string(v); }
void DebugWriter::unsigned_integer(std::uint64_t v) { out_ += std::to_string(v); }
void DebugWriter::float64(double v) { out_ += quivel_core::format_float_debug(v); }

// Starts the next field or element of the innermost container: the
// separator after the previous one, then the line and indent of the
// multi-line form.
void DebugWriter::item() {
  Frame& f = frames_.back();
  if (pretty_) {
    out_ += f.has_items ? ",\n" : "\n";
    out_.append(4 * frames_.size(), ' ');
  } else if (f.has_items) {
    out_ += ", ";
  }
  f.has_items = true;
}

void DebugWriter::close(char c, bool space_before) {
  const bool had_items = frames_.back().has_items;
  frames_.pop_back();
  if (had_items && pretty_) {
    out_ += ",\n";
    out_.append(4 * frames_.size(), ' ');
  } else if (had_items && space_before) {
    out_ += ' ';
  }
  out_ += c;
}

void DebugWriter::begin_record(std::string_view name) {
  out_ += name;
  frames_.push_back({});
}

void DebugWriter::field(std::string_view name) {
  if (!frames_.back().has_items) out_ += pretty_ ? " {" : " { ";
  item();
  out_ += name;
  out_ += ": ";
}

void DebugWriter::end_record() {
  if (!frames_.back().has_items) {
    frames_.pop_back();  // a record without fields is its name alone
    return;
  }
  close('}', true);
}

void DebugWriter::begin_tuple(std::string_view name) {
  out_ += name;
  out_ += '(';
  frames_.push_back({});
  item();
}

void DebugWriter::end_tuple() { close(')', false); }

void DebugWriter::begin_list() {
  out_ += '[';
  frames_.push_back({});
}

void DebugWriter::element() { item(); }

void DebugWriter::end_list() { close(']', false); }

}  // namespace quivel_sql::ast
