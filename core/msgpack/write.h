#pragma once

// Appending MessagePack values to a byte string, for the documents this
// engine makes itself. Every value takes its shortest form, except that
// integers keep to the widths a buffered reading tells positions by: an
// unsigned integer is one byte (up to 255) or eight, a negative one eight,
// and every other number a 64-bit float.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quivel_core::msgpack {

void append_nil(std::string& out);
void append_bool(bool b, std::string& out);
void append_unsigned(std::uint64_t v, std::string& out);
void append_signed(std::int64_t v, std::string& out);
void append_f64(double v, std::string& out);
void append_str(std::string_view s, std::string& out);
void append_array_header(std::size_t elements, std::string& out);
void append_map_header(std::size_t entries, std::string& out);

// For a container whose length is known only once its content has been
// written: a one-byte placeholder is appended first, and closing it writes
// the real header there, moving the content when the header is longer.
std::size_t append_header_placeholder(std::string& out);
void close_array(std::size_t placeholder, std::size_t elements, std::string& out);
void close_map(std::size_t placeholder, std::size_t entries, std::string& out);
// A str whose bytes were appended after the placeholder.
void close_str(std::size_t placeholder, std::string& out);

}  // namespace quivel_core::msgpack
