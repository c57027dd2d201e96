/*
 * Writes the same bytes on each call: a 4-byte tag, a 2-byte version and 12 bytes of column.
 */
#include "core/columnar/encoding.h"

#include "core/binary_record.h"

namespace quivel_core {

std::string encode_empty_column() {
  BinaryWriter out(18);
  out.raw("QVSG");
  out.u16(1);
  // The length is given because the zero bytes would otherwise end the literal early.
  out.raw(std::string_view("\x03\x00\x00", 3));
  out.u32(1);
  out.u8(0x01);
  out.u32(0);
  return out.take();
}

}  // namespace quivel_core
