// GROUP BY items are never nested inside expressions, so each item's
// expressions are written one walk at a time.

#include "parser/document.h"
#include "parser/fault.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_group_by_item(const SqlNode& item) {
  out_.map_header(2);
  out_.key("variant");
  switch (item.kind) {
    case NodeKind::nkRollup:
    case NodeKind::nkCube:
      out_.string(item.kind == NodeKind::nkRollup ? "Rollup" : "Cube");
      out_.key("exprs");
      return write_expr_seq(item.children());
    case NodeKind::nkGroupingSets:
      out_.string("GroupingSets");
      out_.key("sets");
      out_.array_header(item.children().size());
      for (const SqlNode* set : item.children()) {
        if (set == nullptr) internal_fault("missing grouping set");
        QP_TRY(write_expr_seq(set->children()));
      }
      return {};
    default:
      out_.string("Expr");
      out_.key("expr");
      return write_expr(&item);
  }
}

}  // namespace quivel_parser
