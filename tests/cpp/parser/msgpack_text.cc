/*
 * Decodes a MessagePack document in one forward pass, either to render it as a line of text or to
 * find the first value not in its expected form. decode_item turns the bytes at one offset into an
 * Item; walk calls it repeatedly, keeps the open containers on an explicit stack and reports to a
 * sink. Printer and MinimalityCheck are the two sinks: the first mirrors walk's stack with its own
 * frames, the second stops the walk at its first finding. Payloads are views into the input, so
 * the bytes must outlive the walk.
 */
#include "parser/msgpack_text.h"

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

namespace quivel_parser::testing {
namespace {

constexpr std::size_t kMaxDepth = 1000;
constexpr char kHexDigits[] = "0123456789abcdef";

enum class Kind { Nil, Bool, Uint, Int, Float32, Float64, Str, Bin, Ext, Array, Map };

// One value's header as it sits in the input. For str, bin and ext the
// payload belongs to the item; for arrays and maps only the header does.
struct Item {
  // Check `kind` before reading a value: Uint fills `u`, Int fills `i`, both floats fill `f`, and
  // the fields that do not apply keep their defaults.
  Kind kind = Kind::Nil;
  std::size_t offset = 0;
  std::size_t end = 0;       // first byte after the item (after the payload, if any)
  std::size_t header_end = 0;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::uint64_t count = 0;   // payload bytes, array elements or map entries
  std::int8_t ext_type = 0;
  std::string_view payload;
};

std::string truncated(std::size_t offset) { return "truncated at offset " + std::to_string(offset); }

// Reads most significant byte first, so 01 00 gives 256. There is no bounds check; callers compare
// the item's extent with the input size first. The unsigned cast keeps a byte such as 0xff from
// sign-extending over the bytes already gathered.
std::uint64_t load_be(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < width; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
  return v;
}

// Flipping the sign bit and then subtracting it copies that bit upwards. For width 1, 0x80 becomes
// 0 and wraps to -128, while 0x05 becomes 0x85 and returns to 5. Bits above `width` bytes must be
// clear, as load_be leaves them.
std::int64_t sign_extend(std::uint64_t v, std::size_t width) {
  if (width == 8) return static_cast<std::int64_t>(v);
  const std::uint64_t sign = std::uint64_t{1} << (width * 8 - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

// The item at `at`, with every byte it declares present.
std::expected<Item, std::string> decode_item(std::string_view bytes, std::size_t at) {
  if (at >= bytes.size()) return std::unexpected(truncated(at));
  const auto b = static_cast<unsigned char>(bytes[at]);
  Item item;
  item.offset = at;

  // `fixed` bytes follow the type byte before the length field (ext's type).
  auto with_length = [&](Kind kind, std::size_t width, std::size_t fixed = 0) -> std::expected<Item, std::string> {
    item.kind = kind;
    // An ext8 is laid out as type byte, one length byte, ext type. So c7 00 05 at offset 0 has
    // header_end 3, and its type 5 is read from at + 1 + width.
    item.header_end = at + 1 + width + fixed;
    if (item.header_end > bytes.size()) return std::unexpected(truncated(at));
    item.count = load_be(bytes, at + 1, width);
    if (kind == Kind::Ext) item.ext_type = static_cast<std::int8_t>(bytes[at + 1 + width]);
    return item;
  };
  // No bounds check is needed: the count comes from the type byte, which decode_item has already
  // found to be present.
  auto with_count = [&](Kind kind, std::uint64_t count) {
    item.kind = kind;
    item.count = count;
    item.header_end = at + 1;
    return std::expected<Item, std::string>(item);
  };
  auto number = [&](Kind kind, std::size_t width) -> std::expected<Item, std::string> {
    item.kind = kind;
    item.header_end = at + 1;
    item.end = at + 1 + width;
    if (item.end > bytes.size()) return std::unexpected(truncated(at));
    const std::uint64_t raw = load_be(bytes, at + 1, width);
    switch (kind) {
      case Kind::Uint: item.u = raw; break;
      case Kind::Int: item.i = sign_extend(raw, width); break;
      case Kind::Float32: item.f = std::bit_cast<float>(static_cast<std::uint32_t>(raw)); break;
      default: item.f = std::bit_cast<double>(raw); break;
    }
    return item;
  };
  auto fixed_ext = [&](std::uint64_t size) -> std::expected<Item, std::string> {
    item.kind = Kind::Ext;
    item.count = size;
    item.header_end = at + 2;
    if (item.header_end > bytes.size()) return std::unexpected(truncated(at));
    item.ext_type = static_cast<std::int8_t>(bytes[at + 1]);
    return item;
  };

  std::expected<Item, std::string> out;
  // The order lets each later upper bound stand alone. Once 0xe0 and above are gone, b <= 0x8f
  // means 0x80 to 0x8f, and the final else is left with 0xc0 to 0xdf.
  if (b <= 0x7f) {
    item.kind = Kind::Uint;
    item.u = b;
    item.end = item.header_end = at + 1;
    return item;
  } else if (b >= 0xe0) {
    item.kind = Kind::Int;
    // Two's complement in eight bits: 0xe0 is 224 - 256 = -32, and 0xff is -1.
    item.i = static_cast<std::int64_t>(b) - 0x100;
    item.end = item.header_end = at + 1;
    return item;
  } else if (b <= 0x8f) {
    out = with_count(Kind::Map, b & 0x0f);
  } else if (b <= 0x9f) {
    out = with_count(Kind::Array, b & 0x0f);
  } else if (b <= 0xbf) {
    out = with_count(Kind::Str, b & 0x1f);
  } else {
    switch (b) {
      case 0xc0:
        item.kind = Kind::Nil;
        item.end = item.header_end = at + 1;
        return item;
      case 0xc1: {
        return std::unexpected("reserved byte 0xc1 at offset " + std::to_string(at));
      }
      case 0xc2:
      case 0xc3:
        item.kind = Kind::Bool;
        item.boolean = b == 0xc3;
        item.end = item.header_end = at + 1;
        return item;
      case 0xc4: out = with_length(Kind::Bin, 1); break;
      case 0xc5: out = with_length(Kind::Bin, 2); break;
      case 0xc6: out = with_length(Kind::Bin, 4); break;
      case 0xc7: out = with_length(Kind::Ext, 1, 1); break;
      case 0xc8: out = with_length(Kind::Ext, 2, 1); break;
      case 0xc9: out = with_length(Kind::Ext, 4, 1); break;
      case 0xca: return number(Kind::Float32, 4);
      case 0xcb: return number(Kind::Float64, 8);
      case 0xcc: return number(Kind::Uint, 1);
      case 0xcd: return number(Kind::Uint, 2);
      case 0xce: return number(Kind::Uint, 4);
      case 0xcf: return number(Kind::Uint, 8);
      case 0xd0: return number(Kind::Int, 1);
      case 0xd1: return number(Kind::Int, 2);
      case 0xd2: return number(Kind::Int, 4);
      case 0xd3: return number(Kind::Int, 8);
      case 0xd4: out = fixed_ext(1); break;
      case 0xd5: out = fixed_ext(2); break;
      case 0xd6: out = fixed_ext(4); break;
      case 0xd7: out = fixed_ext(8); break;
      case 0xd8: out = fixed_ext(16); break;
      case 0xd9: out = with_length(Kind::Str, 1); break;
      case 0xda: out = with_length(Kind::Str, 2); break;
      case 0xdb: out = with_length(Kind::Str, 4); break;
      case 0xdc: out = with_length(Kind::Array, 2); break;
      case 0xdd: out = with_length(Kind::Array, 4); break;
      case 0xde: out = with_length(Kind::Map, 2); break;
      default: out = with_length(Kind::Map, 4); break;  // 0xdf
    }
  }
  if (!out) return out;
  if (out->kind == Kind::Array || out->kind == Kind::Map) {
    // Ending at the header makes walk continue with the first child. The count is not compared
    // with the input, so one that is too large shows up later as a missing child.
    out->end = out->header_end;
    return out;
  }
  // Compared against what is left, so a declared length near 4 GiB cannot overflow.
  if (out->count > bytes.size() - out->header_end) return std::unexpected(truncated(at));
  out->end = out->header_end + static_cast<std::size_t>(out->count);
  out->payload = bytes.substr(out->header_end, static_cast<std::size_t>(out->count));
  return out;
}

enum class Role { Top, Element, Key, Value };

// Walks the document in byte order without recursion. The sink sees
// begin(item, role) for every value (returning false stops the walk
// early), end_container(is_map) after a container's last child, and
// end_value(role) once a value, children included, is complete.
template <class Sink>
std::expected<void, std::string> walk(std::string_view bytes, Sink& sink) {
  struct Frame {
    bool is_map;
    std::uint64_t left;   // children still to come; a map entry is two
    std::uint64_t index;
    Role role;
  };
  std::vector<Frame> stack;
  std::size_t pos = 0;
  while (true) {
    Role role = Role::Top;
    if (!stack.empty()) {
      const Frame& f = stack.back();
      // Even positions in a map are keys, odd ones values. This has to be worked out before index
      // moves on below.
      role = !f.is_map ? Role::Element : (f.index % 2 == 0 ? Role::Key : Role::Value);
    }
    auto item = decode_item(bytes, pos);
    if (!item) return std::unexpected(item.error());
    const bool container = item->kind == Kind::Array || item->kind == Kind::Map;
    // A scalar may sit inside the thousandth container; another container, even an empty one, is
    // refused. The check precedes begin, so the sink does not see the refused item.
    if (container && stack.size() == kMaxDepth)
      return std::unexpected("nesting deeper than " + std::to_string(kMaxDepth) + " at offset " +
                             std::to_string(pos));
    if (!stack.empty()) {
      // The parent is charged when a child starts. A container child then covers it on the stack,
      // so the parent is tested for completion only after that child is popped.
      --stack.back().left;
      ++stack.back().index;
    }
    // A stop requested by the sink counts as success and leaves the rest unread, so the caller has
    // to learn the reason from the sink.
    if (!sink.begin(*item, role)) return {};
    pos = item->end;
    if (container) {
      const bool is_map = item->kind == Kind::Map;
      // A header can declare at most 2^32 - 1 entries, so doubling fits in 64 bits. `role` is kept
      // for the end_value call once the children are done.
      stack.push_back(Frame{is_map, is_map ? item->count * 2 : item->count, 0, role});
    } else {
      sink.end_value(role);
    }
    // One value can complete several containers: in 91 91 90 the last byte closes three, its own
    // empty array included.
    while (!stack.empty() && stack.back().left == 0) {
      const Frame done = stack.back();
      stack.pop_back();
      sink.end_container(done.is_map);
      sink.end_value(done.role);
    }
    if (stack.empty()) break;
  }
  if (pos != bytes.size()) return std::unexpected("trailing bytes at offset " + std::to_string(pos));
  return {};
}

// Non-ASCII text is escaped byte by byte, so c3 a9 prints as \xc3\xa9 and the output stays
// printable ASCII. The unsigned cast matters where char is signed: bytes from 0x80 up would be
// negative and c >> 4 would fall outside the digit table.
void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
}

template <class T>
void append_integer(std::string& out, T v) {
  // The longest results, such as 18446744073709551615, take 20 characters. to_chars writes no
  // terminator, so the length comes from r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_float(std::string& out, double v) {
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. An
  // exponent without a dot, as in 1e+300, already marks a float; a plain 100 becomes 100.0.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // Otherwise 2.0 would print as the integer 2.
  if (text.find_first_of(".e") == std::string_view::npos && text.find("inf") == std::string_view::npos &&
      text.find("nan") == std::string_view::npos)
    out += ".0";
}

// An empty string stays quoted, or nothing would stand before the colon.
bool bare_key(const Item& item) {
  if (item.kind != Kind::Str || item.payload.empty()) return false;
  for (const char ch : item.payload) {
    const bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!word) return false;
  }
  return true;
}

// Sink that builds the text. frames_ follows the containers walk has open, also while output is
// muted, so the calls have to arrive in walk's order. Muting drops text only: a skipped entry is
// still decoded and can still fail the walk.
class Printer {
 public:
  explicit Printer(bool spans) : spans_(spans) {}

  bool begin(const Item& item, Role role) {
    // A span key with a wider str header matches, a bin key with the same bytes does not. Muting
    // starts before the separator and key are written. The flag marks the map that began this
    // skip; the counter allows for a span inside a span's value.
    if (role == Role::Key && !spans_ && item.kind == Kind::Str && item.payload == "span") {
      frames_.back().skipping = true;
      ++muted_;
    }
    if (role == Role::Element || role == Role::Key) {
      Frame& f = frames_.back();
      if (f.printed_any) emit(", ");
      // A skipped entry must not count, or the next one would lead with ", ".
      if (muted_ == 0) f.printed_any = true;
    }
    if (role == Role::Key && bare_key(item)) {
      emit(item.payload);
      return true;
    }
    print(item);
    // Pushed last, so the code above still works on the parent's frame.
    if (item.kind == Kind::Array || item.kind == Kind::Map) frames_.push_back(Frame{});
    return true;
  }

  void end_container(bool is_map) {
    // Popping first lets the end_value call that follows see the parent's frame, which holds the
    // `skipping` flag for this container's entry.
    frames_.pop_back();
    emit(is_map ? "}" : "]");
  }

  void end_value(Role role) {
    if (role == Role::Key) {
      emit(": ");
    } else if (role == Role::Value && frames_.back().skipping) {
      // The whole value has passed, so output resumes unless an outer span is still being skipped.
      frames_.back().skipping = false;
      --muted_;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    bool printed_any = false;
    bool skipping = false;
  };

  void emit(std::string_view s) {
    if (muted_ == 0) out_ += s;
  }

  void print(const Item& item) {
    if (muted_ != 0) return;
    switch (item.kind) {
      case Kind::Nil: out_ += "nil"; break;
      case Kind::Bool: out_ += item.boolean ? "true" : "false"; break;
      case Kind::Uint: append_integer(out_, item.u); break;
      case Kind::Int: append_integer(out_, item.i); break;
      case Kind::Float32:
        append_float(out_, item.f);
        out_ += 'f';
        break;
      case Kind::Float64: append_float(out_, item.f); break;
      case Kind::Str: append_escaped(out_, item.payload); break;
      case Kind::Bin:
        out_ += "bin";
        append_escaped(out_, item.payload);
        break;
      case Kind::Ext:
        out_ += "ext(";
        append_integer(out_, static_cast<int>(item.ext_type));
        out_ += ", \"";
        for (const char ch : item.payload) {
          const auto c = static_cast<unsigned char>(ch);
          out_ += kHexDigits[c >> 4];
          out_ += kHexDigits[c & 15];
        }
        out_ += "\")";
        break;
      case Kind::Array: out_ += '['; break;
      case Kind::Map: out_ += '{'; break;
    }
  }

  bool spans_;
  int muted_ = 0;  // how many skipped entries enclose the current value
  std::vector<Frame> frames_;
  std::string out_;
};

std::string_view form_name(unsigned char b) {
  if (b <= 0x7f) return "positive fixint";
  if (b >= 0xe0) return "negative fixint";
  if (b <= 0x8f) return "fixmap";
  if (b <= 0x9f) return "fixarray";
  if (b <= 0xbf) return "fixstr";
  static constexpr const char* names[] = {
      "nil",    "reserved", "false",    "true",     "bin8",     "bin16",  "bin32",  "ext8",
      "ext16",  "ext32",    "float32",  "float64",  "uint8",    "uint16", "uint32", "uint64",
      "int8",   "int16",    "int32",    "int64",    "fixext1",  "fixext2", "fixext4", "fixext8",
      "fixext16", "str8",   "str16",    "str32",    "array16",  "array32", "map16",  "map32",
  };
  // Here b lies between 0xc0 and 0xdf, and the table names those 32 bytes in order: 0xc6 is index
  // 6, bin32. The spellings have to agree with the smallest_ functions, as MinimalityCheck
  // compares the names.
  return names[b - 0xc0];
}

// "an int8", "an array16", but "a uint8".
std::string with_article(std::string_view form) {
  const bool vowel = form.starts_with("int") || form.starts_with("ext") || form.starts_with("array");
  return (vowel ? "an " : "a ") + std::string(form);
}

std::string_view smallest_unsigned(std::uint64_t v) {
  if (v <= 0x7f) return "positive fixint";
  if (v <= 0xff) return "uint8";
  if (v <= 0xffff) return "uint16";
  if (v <= 0xffffffff) return "uint32";
  return "uint64";
}

// Expects v below zero; the first test would also accept 5. The lowest fixint is -32, so -33 needs
// an int8.
std::string_view smallest_negative(std::int64_t v) {
  if (v >= -32) return "negative fixint";
  if (v >= INT8_MIN) return "int8";
  if (v >= INT16_MIN) return "int16";
  if (v >= INT32_MIN) return "int32";
  return "int64";
}

// Strings have a form with an 8-bit length, arrays and maps do not, so 16 elements go straight
// from fixarray to array16.
std::string_view smallest_header(Kind kind, std::uint64_t n) {
  if (kind == Kind::Str) {
    if (n < 32) return "fixstr";
    if (n < 256) return "str8";
    return n <= 0xffff ? "str16" : "str32";
  }
  const bool map = kind == Kind::Map;
  if (n < 16) return map ? "fixmap" : "fixarray";
  if (n <= 0xffff) return map ? "map16" : "array16";
  return map ? "map32" : "array32";
}

// Sink that compares the form an item uses with the one its content calls for. `bytes` has to be
// the view that walk reads, since item offsets index it.
class MinimalityCheck {
 public:
  explicit MinimalityCheck(std::string_view bytes) : bytes_(bytes) {}

  bool begin(const Item& item, Role) {
    const auto type = static_cast<unsigned char>(bytes_[item.offset]);
    const std::string_view used = form_name(type);
    switch (item.kind) {
      case Kind::Uint:
      case Kind::Int: {
        // A signed form holding zero or more is measured against the unsigned names, which it
        // cannot match. So d0 05 is reported as fitting a positive fixint, and a large
        // non-negative int64 as fitting a uint64 though that is no shorter.
        const bool negative = item.kind == Kind::Int && item.i < 0;
        const std::string_view fits = negative ? smallest_negative(item.i)
                                               : smallest_unsigned(item.kind == Kind::Uint
                                                                       ? item.u
                                                                       : static_cast<std::uint64_t>(item.i));
        if (fits == used) return true;
        std::string held;
        if (item.kind == Kind::Uint)
          append_integer(held, item.u);
        else
          append_integer(held, item.i);
        return report(item, item.end, "holds " + held + ", which fits " + with_article(fits));
      }
      case Kind::Str:
      case Kind::Array:
      case Kind::Map: {
        const std::string_view fits = smallest_header(item.kind, item.count);
        if (fits == used) return true;
        const char* what = item.kind == Kind::Str ? "a string of " : item.kind == Kind::Array ? "an array of " : "a map of ";
        const bool one = item.count == 1;
        const char* unit = item.kind == Kind::Str     ? (one ? " byte" : " bytes")
                           : item.kind == Kind::Array ? (one ? " element" : " elements")
                                                      : (one ? " entry" : " entries");
        return report(item, item.header_end,
                      "holds " + std::string(what) + std::to_string(item.count) + unit + ", which fits " +
                          with_article(fits));
      }
      case Kind::Float32:
      case Kind::Bin:
      case Kind::Ext:
        return report(item, item.header_end, "is " + with_article(used) + ", which the library does not use");
      case Kind::Nil:
      case Kind::Bool:
      case Kind::Float64: return true;
    }
    return true;
  }
  void end_container(bool) {}
  void end_value(Role) {}

  // Empty until report fills it. The false that report returns ends the walk, so the first finding
  // in byte order is the one kept.
  std::optional<std::string> finding;

 private:
  // Shows the bytes from the item's start to `shown_end`: all of a number,
  // the header of anything longer.
  bool report(const Item& item, std::size_t shown_end, const std::string& what) {
    std::string text = "offset " + std::to_string(item.offset) + ":";
    for (std::size_t k = item.offset; k < shown_end; ++k) {
      const auto c = static_cast<unsigned char>(bytes_[k]);
      text += " 0x";
      text += kHexDigits[c >> 4];
      text += kHexDigits[c & 15];
    }
    finding = text + " " + what;
    return false;
  }

  std::string_view bytes_;
};

}  // namespace

std::string msgpack_text(std::string_view bytes, bool spans) {
  Printer printer(spans);
  const auto walked = walk(bytes, printer);
  if (!walked) return "<error: " + walked.error() + ">";
  return printer.take();
}

std::optional<std::string> non_minimal_encoding(std::string_view bytes) {
  MinimalityCheck check(bytes);
  const auto walked = walk(bytes, check);
  // A finding ends the walk early, so later bytes go unread: 92 cc 01 reports the cc 01 at offset
  // 1, not the missing second element.
  if (check.finding) return check.finding;
  if (!walked) return "<error: " + walked.error() + ">";
  return std::nullopt;
}

}  // namespace quivel_parser::testing
