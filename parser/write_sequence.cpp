// TEMPORARY STUB: replaced by the real routines.

#include "parser/document.h"

namespace quivel_parser {

Parsed<void> DocumentWriter::write_sequence_options(const std::vector<SequenceOption>&) { return parse_failure("not built yet"); }

Parsed<void> DocumentWriter::write_sequence_kind(const SqlNode&, std::string_view) { return parse_failure("not built yet"); }

}  // namespace quivel_parser
