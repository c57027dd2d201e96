/*
 * Appends record punctuation and quoted or optional texts straight to the caller's string, so
 * nested records share one buffer.
 */
#include "dataframe/expr_debug.h"

#include "core/text_format.h"

namespace quivel_dataframe::debug {

Record::Record(std::string& out, std::string_view name) : out_(out) {
  out_ += name;
  out_ += " { ";
}

std::string& Record::field(std::string_view name) {
  // The comma goes before every field but the first, so finish() has no trailing separator to
  // remove.
  if (!first_) out_ += ", ";
  first_ = false;
  out_ += name;
  out_ += ": ";
  return out_;
}

void Record::finish() { out_ += " }"; }

void text(std::string& out, std::string_view s) { quivel_core::append_debug_quoted(s, out); }

void optional_text(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out += "None";
    return;
  }
  out += "Some(";
  text(out, *s);
  out += ')';
}

}  // namespace quivel_dataframe::debug
