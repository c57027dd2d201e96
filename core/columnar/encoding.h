#pragma once

// The columnar value encoding, as far as the storage core writes it: the
// segment of an empty column, which the in-memory store's flush leaves in
// its companion file.

#include <string>

namespace quivel_core {

// "QVSG", u16 version 1, then the empty column: 18 bytes.
std::string encode_empty_column();

}  // namespace quivel_core
