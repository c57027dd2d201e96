#include "sql/types/float_text.h"

#include "core/text_format.h"

namespace quivel_sql {

std::string float_cast_text(double value, bool single) { return quivel_core::format_float_plain(value, single); }

}  // namespace quivel_sql
