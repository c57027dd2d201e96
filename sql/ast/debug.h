#pragma once

// The debug rendering of syntax-tree types, in one line or in the
// multi-line form. Records render as `Name { field: value, ... }`, tuple
// variants as `Name(value)`, lists as `[a, b]`, optionals as `None` or
// `Some(value)`, texts quoted and escaped; the multi-line form puts each
// field or element on its own line, four spaces deeper, followed by a comma.
// Other layers show these texts in messages and use them as identities, so
// every type renders through this one writer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/box.h"

namespace quivel_sql::ast {

class DebugWriter {
 public:
  explicit DebugWriter(bool pretty = false) : pretty_(pretty) {}

  // Leaves every span out, field and all: identities that must not depend
  // on where in the text an expression was written. Done while rendering,
  // since cutting span texts out afterwards would also cut them out of a
  // string literal that happens to hold such text.
  DebugWriter& without_spans() {
    omit_spans_ = true;
    return *this;
  }
  bool omits_spans() const { return omit_spans_; }

  // Leaves: written as they are.
  void raw(std::string_view text) { out_ += text; }
  void text(std::string_view s);  // quoted and escaped
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void float64(double v);

  // `Name { a: .., b: .. }`; a record without fields renders as `Name`.
  void begin_record(std::string_view name);
  void field(std::string_view name);  // before each field's value
  void end_record();

  // `Name(..)` for a variant or wrapper holding one value; `Some(..)`.
  void begin_tuple(std::string_view name);
  void end_tuple();

  // `[a, b]`
  void begin_list();
  void element();  // before each element
  void end_list();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    bool has_items = false;
  };
  void open(char c);
  void item();
  void close(char c, bool space_before);

  bool pretty_;
  bool omit_spans_ = false;
  std::string out_;
  std::vector<Frame> frames_;
};

// Renders any type that has a `debug(DebugWriter&, const T&)` overload.
template <class T>
std::string debug_string(const T& value, bool pretty = false) {
  DebugWriter w(pretty);
  debug(w, value);
  return w.take();
}

inline void debug(DebugWriter& w, bool v) { w.boolean(v); }
inline void debug(DebugWriter& w, std::uint64_t v) { w.unsigned_integer(v); }
inline void debug(DebugWriter& w, std::uint32_t v) { w.unsigned_integer(v); }
inline void debug(DebugWriter& w, std::uint8_t v) { w.unsigned_integer(v); }
inline void debug(DebugWriter& w, std::int64_t v) { w.integer(v); }
inline void debug(DebugWriter& w, double v) { w.float64(v); }
inline void debug(DebugWriter& w, const std::string& v) { w.text(v); }

template <class T>
void debug(DebugWriter& w, const quivel_core::Box<T>& v) {
  debug(w, *v);
}

// None or Some(value), for any holder of an optional value.
template <class T>
void debug_optional(DebugWriter& w, const T* v) {
  if (v == nullptr) {
    w.raw("None");
    return;
  }
  w.begin_tuple("Some");
  debug(w, *v);
  w.end_tuple();
}

template <class T>
void debug(DebugWriter& w, const std::optional<T>& v) {
  debug_optional(w, v ? &*v : nullptr);
}

template <class T>
void debug(DebugWriter& w, const std::vector<T>& v) {
  w.begin_list();
  for (const auto& e : v) {
    w.element();
    debug(w, e);
  }
  w.end_list();
}

}  // namespace quivel_sql::ast
