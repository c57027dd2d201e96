// The reader of the JSON form. The root statement, its span and the tag of
// its kind are read straight from the text; every other member of the kind
// is buffered as it comes (the kind's variant may stand anywhere), and the
// kind is then read from that buffered content by the syntax-tree reader
// engine, the same rules the parser library's document is read by. The
// content is handed over in the engine's own form, so what is accepted and
// every message are the engine's; only the words for a value found are
// JSON's.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "core/decode_messages.h"
#include "core/json/pull.h"
#include "core/text_format.h"
#include "sql/ast/json_form.h"
#include "sql/ast/msgpack_engine.h"

namespace quivel_sql::ast {

namespace {

namespace cj = quivel_core::json;
using cj::PullReader;
using Token = PullReader::Token;

// ---- buffered content in the engine's form ----

// Writes a value tree as the engine's document. Integers take the widths
// the engine tells positions by (one byte, or eight), so a non-negative
// integer is a position wherever one may stand; every other number is a
// 64-bit float.
class Transcoder {
 public:
  explicit Transcoder(std::string& out) : out_(out) {}

  bool value(const cj::Value& v, std::size_t depth = 1) {
    switch (v.kind()) {
      case cj::Value::Kind::Null: out_.push_back('\xc0'); return true;
      case cj::Value::Kind::Bool: out_.push_back(v.as_bool() ? '\xc3' : '\xc2'); return true;
      case cj::Value::Kind::Number: return number(v);
      case cj::Value::Kind::String: text(v.as_string()); return true;
      case cj::Value::Kind::Array: {
        if (depth > json::kMaxDepth) return fail("recursion limit exceeded");
        const cj::Array& elements = v.as_array();
        header(elements.size(), 0x90, '\xdc', '\xdd');
        for (const cj::Value& e : elements) {
          if (!value(e, depth + 1)) return false;
        }
        return true;
      }
      case cj::Value::Kind::Object: {
        if (depth > json::kMaxDepth) return fail("recursion limit exceeded");
        const cj::Object& members = v.as_object();
        header(members.size(), 0x80, '\xde', '\xdf');
        for (const cj::Member& m : members) {
          text(m.key);
          if (!value(m.value, depth + 1)) return false;
        }
        return true;
      }
    }
    return fail("JSON value of no kind");
  }

  // A map's or array's header for `n` entries or elements.
  void header(std::size_t n, unsigned fix, char mid, char wide) {
    if (n < 16) {
      out_.push_back(static_cast<char>(fix | n));
    } else if (n < 65536) {
      out_.push_back(mid);
      big_endian(n, 2);
    } else {
      out_.push_back(wide);
      big_endian(n, 4);
    }
  }

  void text(std::string_view s) {
    const std::size_t n = s.size();
    if (n < 32) {
      out_.push_back(static_cast<char>(0xa0 | n));
    } else if (n < 256) {
      out_.push_back('\xd9');
      big_endian(n, 1);
    } else if (n < 65536) {
      out_.push_back('\xda');
      big_endian(n, 2);
    } else {
      out_.push_back('\xdb');
      big_endian(n, 4);
    }
    out_.append(s);
  }

  const std::string& error() const { return error_; }

 private:
  bool number(const cj::Value& v) {
    if (std::optional<std::uint64_t> u = v.as_u64()) {
      if (*u < 128) {
        out_.push_back(static_cast<char>(*u));
      } else if (*u < 256) {
        out_.push_back('\xcc');
        big_endian(*u, 1);
      } else {
        out_.push_back('\xcf');
        big_endian(*u, 8);
      }
      return true;
    }
    if (std::optional<std::int64_t> i = v.as_i64()) {
      out_.push_back('\xd3');
      big_endian(static_cast<std::uint64_t>(*i), 8);
      return true;
    }
    std::optional<double> d = v.as_f64();
    if (!d) return fail("number out of range");
    std::uint64_t bits;
    std::memcpy(&bits, &*d, sizeof bits);
    out_.push_back('\xcb');
    big_endian(bits, 8);
    return true;
  }

  void big_endian(std::uint64_t v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) out_.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  }

  bool fail(const char* message) {
    error_ = message;
    return false;
  }

  std::string& out_;
  std::string error_;
};

// A value of type T read from buffered content by the engine.
template <class T, class Read>
cj::Result<T> read_buffered(const cj::Value& value, Read&& read) {
  std::string document;
  Transcoder transcoder(document);
  if (!transcoder.value(value)) return std::unexpected(cj::Error{transcoder.error()});
  msgpack::DialectScope json_words(msgpack::Dialect::Json);
  msgpack::Decoded<T> out = read(std::string_view(document));
  if (!out) return std::unexpected(cj::Error{std::move(out.error().message)});
  return std::move(*out);
}

// ---- the root, read from the text ----

class RootReader {
 public:
  explicit RootReader(std::string_view text) : r_(text, json::kMaxDepth) {}

  cj::Result<Statement> statement() {
    std::optional<StatementKind> kind;
    std::optional<Span> span;
    QUIVEL_TRY(pair("Statement", "kind", "span", kind, span, &RootReader::kind, &RootReader::span));
    QUIVEL_TRY(r_.finish());
    return Statement{std::move(*kind), *span};
  }

 private:
  std::unexpected<cj::Error> here(std::string message) { return std::unexpected(r_.error_here(std::move(message))); }
  // An error a record finds once past what caused it: placed where
  // finishing the enclosing container leaves the reader.
  std::unexpected<cj::Error> late(std::string message) {
    r_.settle();
    return here(std::move(message));
  }

  // The value ahead, of a kind `expected` does not take. A scalar is read
  // past first, so that the error stands after it; an array or object is
  // refused where it begins.
  std::unexpected<cj::Error> refuse(Token t, std::string_view expected) {
    std::string found;
    switch (t) {
      case Token::Null:
      case Token::True:
      case Token::False: {
        if (cj::Result<void> l = r_.literal(); !l) return std::unexpected(l.error());
        found = t == Token::Null ? "null" : t == Token::True ? "boolean `true`" : "boolean `false`";
        break;
      }
      case Token::Number: {
        cj::Result<PullReader::Number> n = r_.number();
        if (!n) return std::unexpected(n.error());
        found = cj::describe(*n);
        break;
      }
      case Token::String: {
        cj::Result<std::string> s = r_.string();
        if (!s) return std::unexpected(s.error());
        found = "string " + quivel_core::debug_quote(*s);
        break;
      }
      case Token::Array: found = "sequence"; break;
      case Token::Object: found = "map"; break;
    }
    return here(quivel_core::invalid_type(found, expected));
  }

  // A record of two fields, as an object (keys in any order, others skipped
  // unread) or as an array of the two values.
  template <class A, class B>
  cj::Result<void> pair(std::string_view name, std::string_view key_a, std::string_view key_b,
                        std::optional<A>& a, std::optional<B>& b, cj::Result<A> (RootReader::*read_a)(),
                        cj::Result<B> (RootReader::*read_b)()) {
    QUIVEL_TRY_ASSIGN(Token t, r_.peek());
    if (t == Token::Object) {
      QUIVEL_TRY(r_.open());
      for (;;) {
        QUIVEL_TRY_ASSIGN(bool more, r_.next_key(key_));
        if (!more) break;
        if (key_ == key_a) {
          if (a) return late(quivel_core::duplicate_field(key_a));
          QUIVEL_TRY(r_.colon());
          QUIVEL_TRY_ASSIGN(a, (this->*read_a)());
        } else if (key_ == key_b) {
          if (b) return late(quivel_core::duplicate_field(key_b));
          QUIVEL_TRY(r_.colon());
          QUIVEL_TRY_ASSIGN(b, (this->*read_b)());
        } else {
          QUIVEL_TRY(r_.colon());
          QUIVEL_TRY(r_.skip());
        }
      }
      if (!a) return here(quivel_core::missing_field(key_a));
      if (!b) return here(quivel_core::missing_field(key_b));
      return {};
    }
    if (t == Token::Array) {
      const std::string length_text = "struct " + std::string(name) + " with 2 elements";
      QUIVEL_TRY(r_.open());
      QUIVEL_TRY_ASSIGN(bool first, r_.next_element());
      if (!first) return here(quivel_core::invalid_length(0, length_text));
      QUIVEL_TRY_ASSIGN(a, (this->*read_a)());
      QUIVEL_TRY_ASSIGN(bool second, r_.next_element());
      if (!second) return here(quivel_core::invalid_length(1, length_text));
      QUIVEL_TRY_ASSIGN(b, (this->*read_b)());
      return r_.close_array();
    }
    return refuse(t, "struct " + std::string(name));
  }

  cj::Result<Span> span() {
    std::optional<Location> start, end;
    QUIVEL_TRY(pair("Span", "start", "end", start, end, &RootReader::location, &RootReader::location));
    return Span{*start, *end};
  }

  cj::Result<Location> location() {
    std::optional<std::uint64_t> line, column;
    QUIVEL_TRY(pair("Location", "line", "column", line, column, &RootReader::position, &RootReader::position));
    return Location{*line, *column};
  }

  cj::Result<std::uint64_t> position() {
    QUIVEL_TRY_ASSIGN(Token t, r_.peek());
    if (t != Token::Number) return refuse(t, "u64");
    QUIVEL_TRY_ASSIGN(PullReader::Number n, r_.number());
    switch (n.form) {
      case PullReader::Number::Form::Unsigned: return n.u;
      case PullReader::Number::Form::Signed: return here(quivel_core::invalid_value(cj::describe(n), "u64"));
      case PullReader::Number::Form::Float: break;
    }
    return here(quivel_core::invalid_type(cj::describe(n), "u64"));
  }

  // The kind: its tag from the text, a name only; the rest buffered, then
  // read with the tag put first, as the engine takes a tagged record.
  cj::Result<StatementKind> kind() {
    QUIVEL_TRY_ASSIGN(Token t, r_.peek());
    if (t != Token::Object && t != Token::Array) return refuse(t, "internally tagged enum StatementKind");
    std::string body;
    Transcoder out(body);
    std::vector<cj::Member> members;
    std::vector<cj::Value> elements;
    std::optional<std::size_t> variant;
    QUIVEL_TRY(r_.open());
    if (t == Token::Object) {
      for (;;) {
        QUIVEL_TRY_ASSIGN(bool more, r_.next_key(key_));
        if (!more) break;
        if (key_ == "variant") {
          if (variant) return late(quivel_core::duplicate_field("variant"));
          QUIVEL_TRY(r_.colon());
          QUIVEL_TRY_ASSIGN(variant, tag());
        } else {
          QUIVEL_TRY(r_.colon());
          QUIVEL_TRY_ASSIGN(cj::Value v, r_.buffer());
          members.push_back(cj::Member{key_, std::move(v)});
        }
      }
      if (!variant) return here(quivel_core::missing_field("variant"));
      out.header(members.size() + 1, 0x80, '\xde', '\xdf');
      out.text("variant");
      out.text(VariantInfo<ast::StatementKind>::names[*variant]);
      for (const cj::Member& m : members) {
        out.text(m.key);
        if (!out.value(m.value, 2)) return late(out.error());
      }
    } else {
      QUIVEL_TRY_ASSIGN(bool any, r_.next_element());
      if (!any) return here(quivel_core::missing_field("variant"));
      QUIVEL_TRY_ASSIGN(variant, tag());
      for (;;) {
        QUIVEL_TRY_ASSIGN(bool more, r_.next_element());
        if (!more) break;
        QUIVEL_TRY_ASSIGN(cj::Value v, r_.buffer());
        elements.push_back(std::move(v));
      }
      out.header(elements.size() + 1, 0x90, '\xdc', '\xdd');
      out.text(VariantInfo<ast::StatementKind>::names[*variant]);
      for (const cj::Value& e : elements) {
        if (!out.value(e, 2)) return late(out.error());
      }
    }
    msgpack::DialectScope json_words(msgpack::Dialect::Json);
    msgpack::Decoded<StatementKind> kind = msgpack::read_statement_kind(body);
    if (!kind) return late(std::move(kind.error().message));
    return std::move(*kind);
  }

  // The root kind's tag is read as text is: a variant's name, never its
  // position.
  cj::Result<std::size_t> tag() {
    QUIVEL_TRY_ASSIGN(Token t, r_.peek());
    if (t != Token::String) return refuse(t, "variant identifier");
    QUIVEL_TRY_ASSIGN(std::string name, r_.string());
    constexpr auto& names = VariantInfo<ast::StatementKind>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return here(quivel_core::unknown_variant(name, names));
  }

  PullReader r_;
  std::string key_;
};

}  // namespace

namespace json {

Result<ast::Statement> Statement::from_str(std::string_view text) { return RootReader(text).statement(); }

Result<ast::Statement> Statement::read(const Value& value) {
  return read_buffered<ast::Statement>(value, [](std::string_view d) { return msgpack::read_statement(d); });
}
Result<ast::StatementKind> StatementKind::read(const Value& value) {
  return read_buffered<ast::StatementKind>(value, [](std::string_view d) { return msgpack::read_statement_kind(d); });
}
Result<ast::Expr> Expr::read(const Value& value) {
  return read_buffered<ast::Expr>(value, [](std::string_view d) { return msgpack::read_expr(d); });
}
Result<ast::DataType> DataType::read(const Value& value) {
  return read_buffered<ast::DataType>(value, [](std::string_view d) { return msgpack::read_value<ast::DataType>(d); });
}
Result<ast::Span> Span::read(const Value& value) {
  return read_buffered<ast::Span>(value, [](std::string_view d) { return msgpack::read_value<ast::Span>(d); });
}
Result<ast::Location> Location::read(const Value& value) {
  return read_buffered<ast::Location>(value, [](std::string_view d) { return msgpack::read_value<ast::Location>(d); });
}

}  // namespace json

}  // namespace quivel_sql::ast
