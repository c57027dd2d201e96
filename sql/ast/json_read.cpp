// The reader of the JSON form. The root statement, its span and the tag of
// its kind are read straight from the text; every other member of the kind
// is buffered as it comes (the kind's variant may stand anywhere), and the
// kind is then read from that buffered content by the syntax-tree reader
// engine, the same rules the parser library's document is read by. The
// content is handed over in the engine's own form, so what is accepted and
// every message are the engine's; only the words for a value found are
// JSON's.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/decode_messages.h"
#include "core/json/pull.h"
#include "core/msgpack/write.h"
#include "core/text_format.h"
#include "sql/ast/json_form.h"
#include "sql/ast/msgpack_engine.h"

namespace quivel_sql::ast {

namespace {

namespace cj = quivel_core::json;
namespace mp = quivel_core::msgpack;

// The engine reads the transcoded members in the words of JSON.
constexpr msgpack::Dialect kJson = msgpack::Dialect::Json;
using cj::PullReader;
using Token = PullReader::Token;

// ---- buffered content in the engine's form ----

// Writes a value tree as the engine's document, in the forms the pull
// reader buffers text in.
class Transcoder {
 public:
  explicit Transcoder(std::string& out) : out_(out) {}

  bool value(const cj::Value& v, std::size_t depth = 1) {
    switch (v.kind()) {
      case cj::Value::Kind::Null: mp::append_nil(out_); return true;
      case cj::Value::Kind::Bool: mp::append_bool(v.as_bool(), out_); return true;
      case cj::Value::Kind::Number: return number(v);
      case cj::Value::Kind::String: mp::append_str(v.as_string(), out_); return true;
      case cj::Value::Kind::Array: {
        if (depth > json::kMaxDepth) return fail("recursion limit exceeded");
        const cj::Array& elements = v.as_array();
        mp::append_array_header(elements.size(), out_);
        for (const cj::Value& e : elements) {
          if (!value(e, depth + 1)) return false;
        }
        return true;
      }
      case cj::Value::Kind::Object: {
        if (depth > json::kMaxDepth) return fail("recursion limit exceeded");
        const cj::Object& members = v.as_object();
        mp::append_map_header(members.size(), out_);
        for (const cj::Member& m : members) {
          mp::append_str(m.key, out_);
          if (!value(m.value, depth + 1)) return false;
        }
        return true;
      }
    }
    return fail("JSON value of no kind");
  }

  const std::string& error() const { return error_; }

 private:
  bool number(const cj::Value& v) {
    if (v.number_text() == "-0") {
      // A sign no integer keeps, as the pull reader reads it.
      mp::append_f64(-0.0, out_);
    } else if (std::optional<std::uint64_t> u = v.as_u64()) {
      mp::append_unsigned(*u, out_);
    } else if (std::optional<std::int64_t> i = v.as_i64()) {
      mp::append_signed(*i, out_);
    } else if (std::optional<double> d = v.as_f64()) {
      mp::append_f64(*d, out_);
    } else {
      return fail("number out of range");
    }
    return true;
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
  msgpack::Decoded<T> out = read(std::string_view(document));
  if (!out) return std::unexpected(cj::Error{std::move(out.error().message)});
  return std::move(*out);
}

// ---- what is read straight from a text ----

class TextReader {
 public:
  explicit TextReader(std::string_view text) : r_(text, json::kMaxDepth) {}

  cj::Result<Statement> statement() {
    std::optional<StatementKind> kind;
    std::optional<Span> span;
    QUIVEL_TRY(pair("Statement", "kind", "span", kind, span, &TextReader::kind, &TextReader::span));
    QUIVEL_TRY(r_.finish());
    return Statement{std::move(*kind), *span};
  }

  cj::Result<std::vector<TableConstraint>> constraint_list() {
    QUIVEL_TRY_ASSIGN(Token t, r_.peek());
    if (t != Token::Array) return refuse(t, "a sequence");
    QUIVEL_TRY(r_.open());
    std::vector<TableConstraint> out;
    for (;;) {
      QUIVEL_TRY_ASSIGN(bool more, r_.next_element());
      if (!more) break;
      QUIVEL_TRY_ASSIGN(TableConstraint c, tagged<TableConstraint>(
                                               [](std::string_view body) {
                                                 return msgpack::read_value<TableConstraint>(body, kJson);
                                               },
                                               /*float_is_untagged=*/true));
      out.push_back(std::move(c));
    }
    QUIVEL_TRY(r_.finish());
    return out;
  }

  cj::Result<std::vector<std::pair<std::string, Expr>>> named_exprs() {
    QUIVEL_TRY_ASSIGN(Token t, r_.peek());
    if (t != Token::Object) return refuse(t, "a map");
    QUIVEL_TRY(r_.open());
    std::vector<std::pair<std::string, Expr>> out;
    std::string document;
    for (;;) {
      QUIVEL_TRY_ASSIGN(bool more, r_.next_key(key_));
      if (!more) break;
      QUIVEL_TRY(r_.colon());
      document.clear();
      QUIVEL_TRY(r_.buffer(document));
      msgpack::Decoded<Expr> e = msgpack::read_expr(document, kJson);
      if (!e) return late(std::move(e.error().message));
      out.emplace_back(key_, std::move(*e));
    }
    QUIVEL_TRY(r_.finish());
    return out;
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
                        std::optional<A>& a, std::optional<B>& b, cj::Result<A> (TextReader::*read_a)(),
                        cj::Result<B> (TextReader::*read_b)()) {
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
    QUIVEL_TRY(pair("Span", "start", "end", start, end, &TextReader::location, &TextReader::location));
    return Span{*start, *end};
  }

  cj::Result<Location> location() {
    std::optional<std::uint64_t> line, column;
    QUIVEL_TRY(pair("Location", "line", "column", line, column, &TextReader::position, &TextReader::position));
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

  cj::Result<StatementKind> kind() {
    return tagged<StatementKind>([](std::string_view body) { return msgpack::read_statement_kind(body, kJson); });
  }

  // A tagged union read from the text: its tag, a name only, as met; the
  // other members (or elements) buffered as they come; then the whole read
  // by the engine with the tag put first, as it takes a tagged record.
  template <class V, class ReadBody>
  cj::Result<V> tagged(ReadBody&& read_body, bool float_is_untagged = false) {
    QUIVEL_TRY_ASSIGN(Token t, r_.peek());
    if (t != Token::Object && t != Token::Array) {
      if (float_is_untagged && t == Token::Number) {
        // A number that is no 64-bit integer is taken as a record of its
        // own digits, which holds no tag.
        QUIVEL_TRY_ASSIGN(PullReader::Number n, r_.number());
        if (n.form == PullReader::Number::Form::Float) return here(quivel_core::missing_field("variant"));
        return here(quivel_core::invalid_type(cj::describe(n), tagged_description<V>()));
      }
      return refuse(t, tagged_description<V>());
    }
    std::string rest;
    std::size_t count = 0;
    std::optional<std::size_t> variant;
    QUIVEL_TRY(r_.open());
    if (t == Token::Object) {
      for (;;) {
        QUIVEL_TRY_ASSIGN(bool more, r_.next_key(key_));
        if (!more) break;
        if (key_ == "variant") {
          if (variant) return late(quivel_core::duplicate_field("variant"));
          QUIVEL_TRY(r_.colon());
          QUIVEL_TRY_ASSIGN(variant, tag<V>());
        } else {
          QUIVEL_TRY(r_.colon());
          mp::append_str(key_, rest);
          QUIVEL_TRY(r_.buffer(rest));
          ++count;
        }
      }
      if (!variant) return here(quivel_core::missing_field("variant"));
    } else {
      QUIVEL_TRY_ASSIGN(bool any, r_.next_element());
      if (!any) return here(quivel_core::missing_field("variant"));
      QUIVEL_TRY_ASSIGN(variant, tag<V>());
      for (;;) {
        QUIVEL_TRY_ASSIGN(bool more, r_.next_element());
        if (!more) break;
        QUIVEL_TRY(r_.buffer(rest));
        ++count;
      }
    }
    std::string body;
    body.reserve(rest.size() + 40);
    if (t == Token::Object) {
      mp::append_map_header(count + 1, body);
      mp::append_str("variant", body);
    } else {
      mp::append_array_header(count + 1, body);
    }
    mp::append_str(VariantInfo<V>::names[*variant], body);
    body.append(rest);
    msgpack::Decoded<V> value = read_body(std::string_view(body));
    if (!value) return late(std::move(value.error().message));
    return std::move(*value);
  }

  template <class V>
  static std::string tagged_description() {
    return "internally tagged enum " + std::string(VariantInfo<V>::name);
  }

  // A tag read from the text is a variant's name, never its position.
  template <class V>
  cj::Result<std::size_t> tag() {
    QUIVEL_TRY_ASSIGN(Token t, r_.peek());
    if (t != Token::String) return refuse(t, "variant identifier");
    QUIVEL_TRY_ASSIGN(std::string name, r_.string());
    constexpr auto& names = VariantInfo<V>::names;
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

Result<ast::Statement> Statement::from_str(std::string_view text) { return TextReader(text).statement(); }

Result<ast::Statement> Statement::read(const Value& value) {
  return read_buffered<ast::Statement>(value, [](std::string_view d) { return msgpack::read_statement(d, kJson); });
}
Result<ast::StatementKind> StatementKind::read(const Value& value) {
  return read_buffered<ast::StatementKind>(value,
                                           [](std::string_view d) { return msgpack::read_statement_kind(d, kJson); });
}
Result<ast::Expr> Expr::read(const Value& value) {
  return read_buffered<ast::Expr>(value, [](std::string_view d) { return msgpack::read_expr(d, kJson); });
}
Result<ast::DataType> DataType::read(const Value& value) {
  return read_buffered<ast::DataType>(value,
                                      [](std::string_view d) { return msgpack::read_value<ast::DataType>(d, kJson); });
}
Result<ast::Span> Span::read(const Value& value) {
  return read_buffered<ast::Span>(value, [](std::string_view d) { return msgpack::read_value<ast::Span>(d, kJson); });
}
Result<ast::Select> Select::read(const Value& value) {
  return read_buffered<ast::Select>(value, [](std::string_view d) { return msgpack::read_value<ast::Select>(d, kJson); });
}
Result<std::vector<ast::TableConstraint>> TableConstraint::read_stored_list(std::string_view text) {
  return TextReader(text).constraint_list();
}

Result<std::vector<std::pair<std::string, ast::Expr>>> NamedExprs::read_stored(std::string_view text) {
  return TextReader(text).named_exprs();
}

Result<ast::Location> Location::read(const Value& value) {
  return read_buffered<ast::Location>(value,
                                      [](std::string_view d) { return msgpack::read_value<ast::Location>(d, kJson); });
}

}  // namespace json

}  // namespace quivel_sql::ast
