// Window frames and their bounds hold no expressions; ORDER BY items and
// windows (OVER) do, so they are written by the expression walk.

#include <string>

#include "parser/document.h"
#include "parser/fault.h"

namespace quivel_parser {

// Writes the parts of a window. ORDER BY items and window specifications are passed to
// write_nested with a tag naming their record, while a frame is written directly as its units and
// two bounds. The frame writers return nothing, so a frame that lacks a bound is an internal fault
// and not a parse failure.
Parsed<void> DocumentWriter::write_order_by_expr(const SqlNode& item) {
  return write_nested(NestedTask::Record::OrderByItem, &item);
}

Parsed<void> DocumentWriter::write_window_spec(const SqlNode& window) {
  return write_nested(NestedTask::Record::WindowSpec, &window);
}

void DocumentWriter::write_window_frame(const SqlNode& frame) {
  const FrameFields& f = frame.frame();
  if (f.start == nullptr || f.end == nullptr) internal_fault("window frame without both bounds");
  out_.map_header(3);
  out_.key("units");
  out_.string(f.unit == FrameUnit::Rows ? "Rows" : "Range");
  out_.key("start_bound");
  write_window_frame_bound(*f.start);
  out_.key("end_bound");
  write_window_frame_bound(*f.end);
}

// Bounds with an offset are written here as a map: 2 PRECEDING gives the variant Preceding and the
// value 2. The others carry no value and leave the switch with only their name set.
void DocumentWriter::write_window_frame_bound(const SqlNode& bound) {
  const FrameBoundFields& b = bound.frame_bound();
  const char* unit_variant = nullptr;
  switch (b.kind) {
    case FrameBoundKind::UnboundedPreceding:
      unit_variant = "UnboundedPreceding";
      break;
    case FrameBoundKind::CurrentRow:
      unit_variant = "CurrentRow";
      break;
    case FrameBoundKind::UnboundedFollowing:
      unit_variant = "UnboundedFollowing";
      break;
    case FrameBoundKind::Preceding:
      out_.map_header(2);
      out_.key("variant");
      out_.string("Preceding");
      out_.key("value");
      out_.unsigned_integer(b.offset);
      return;
    default:
      // Following, and any value the enumeration does not name.
      out_.map_header(2);
      out_.key("variant");
      out_.string("Following");
      out_.key("value");
      out_.unsigned_integer(b.offset);
      return;
  }
  // Only the three cases that set unit_variant reach this line, so it is not null here.
  write_unit_statement_kind(unit_variant);
}

}  // namespace quivel_parser
