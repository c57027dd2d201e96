// The writer of the JSON form: one walk of the tree, driven by the field
// and variant tables (fields.h), into one of two sinks, compact text or a
// value tree. Both sinks see the same calls, so the tree printed compactly
// is the text byte for byte.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/box.h"
#include "core/text_format.h"
#include "core/try.h"
#include "sql/ast/fields.h"
#include "sql/ast/json_form.h"
#include "sql/ast/type_traits.h"

namespace quivel_sql::ast {

namespace {

namespace cj = quivel_core::json;

constexpr const char* kTooDeep = "recursion limit exceeded";
constexpr const char* kNonFinite = "vector literal holds a non-finite element";
constexpr const char* kStagedGrouping = "staged continuous-aggregate queries cannot carry ROLLUP/CUBE/GROUPING SETS";

// A member's key as the text writes it after another member: the comma,
// the quoted key and the colon (no key of the form needs an escape). The
// first member of an object drops the comma.
template <std::size_t N>
struct KeyRun {
  std::array<char, N + 4> bytes{};
  constexpr explicit KeyRun(std::string_view name) {
    bytes[0] = ',';
    bytes[1] = '"';
    for (std::size_t k = 0; k < N; ++k) bytes[2 + k] = name[k];
    bytes[N + 2] = '"';
    bytes[N + 3] = ':';
  }
  constexpr std::string_view view() const { return std::string_view(bytes.data(), bytes.size()); }
};

template <class R, std::size_t I>
inline constexpr KeyRun<std::get<I>(RecordInfo<R>::fields).name.size()> kFieldKey{
    std::get<I>(RecordInfo<R>::fields).name};

// The key run of a name given by hand, kept in static storage.
#define QUIVEL_JSON_KEY(name)                                   \
  ([] {                                                         \
    static constexpr KeyRun<sizeof(name) - 1> run{name};        \
    return run.view();                                          \
  }())

// Appends compact text: no whitespace, strings escaped as the codec does.
// It writes into the caller's buffer grown ahead of need, so that each
// token is one copy with no check of its own.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out), at_(out.size()) { out_.resize(at_ + 256); }
  ~TextSink() { out_.resize(at_); }
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  void begin_object(std::size_t) { put('{'); }
  void end_object() { put('}'); }
  void begin_array() { put('['); }
  void end_array() { put(']'); }
  void key(std::string_view run, bool first) {
    if (first) run.remove_prefix(1);
    put(run);
  }
  void element(bool first) {
    if (!first) put(',');
  }
  void null() { put("null"); }
  void boolean(bool b) { put(b ? std::string_view("true") : std::string_view("false")); }
  void number(std::uint64_t v) {
    char* p = room(24);
    at_ = static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - out_.data());
  }
  void number(std::int64_t v) {
    char* p = room(24);
    at_ = static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - out_.data());
  }
  void number(double v) { put(quivel_core::format_float_json(v)); }
  void string(std::string_view s) {
    char* p = room(cj::max_string_size(s.size()));
    at_ = static_cast<std::size_t>(cj::write_string(s, p) - out_.data());
  }

 private:
  // Room for `n` more bytes at the end of what is written.
  char* room(std::size_t n) {
    if (out_.size() - at_ < n) [[unlikely]] out_.resize(std::max(2 * out_.size(), at_ + n));
    return out_.data() + at_;
  }
  void put(char c) {
    *room(1) = c;
    ++at_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    at_ += s.size();
  }

  std::string& out_;
  std::size_t at_;
};

// Builds a value tree: open containers on a stack, each finished one
// moved into its parent, or kept as the result.
class ValueSink {
 public:
  // Each object is made with room for exactly the keys it will hold.
  void begin_object(std::size_t keys) {
    open_.push_back(Open{true, {}, {}, {}});
    open_.back().members.reserve(keys);
  }
  void end_object() { close(cj::Value::object(std::move(open_.back().members))); }
  void begin_array() { open_.push_back(Open{false, {}, {}, {}}); }
  void end_array() { close(cj::Value::array(std::move(open_.back().elements))); }
  void key(std::string_view run, bool) { open_.back().key.assign(run.substr(2, run.size() - 4)); }
  void element(bool) {}
  void null() { put(cj::Value::null()); }
  void boolean(bool b) { put(cj::Value::boolean(b)); }
  void number(std::uint64_t v) { put(cj::Value::number(v)); }
  void number(std::int64_t v) { put(cj::Value::number(v)); }
  void number(double v) { put(cj::Value::number(quivel_core::format_float_json(v))); }
  void string(std::string_view s) { put(cj::Value::string(std::string(s))); }

  cj::Value take() { return std::move(result_); }

 private:
  struct Open {
    bool object;
    cj::Array elements;
    cj::Object members;
    std::string key;
  };

  void close(cj::Value v) {
    open_.pop_back();
    put(std::move(v));
  }
  void put(cj::Value v) {
    if (open_.empty()) {
      result_ = std::move(v);
    } else if (open_.back().object) {
      open_.back().members.push_back(cj::Member{std::move(open_.back().key), std::move(v)});
    } else {
      open_.back().elements.push_back(std::move(v));
    }
  }

  std::vector<Open> open_;
  cj::Value result_;
};

template <class T>
inline constexpr bool is_pragma_value = std::is_same_v<T, PragmaValue>;

// One write: the sink, the nesting so far, and the first error, after
// which nothing more is written.
template <class Sink>
class Writer {
 public:
  // `enclosing`: the levels of the document already open around what this
  // writer writes.
  explicit Writer(Sink& sink, std::size_t enclosing = 0) : sink_(sink), depth_(enclosing) {}

  template <class T>
  bool value(const T& v) {
    if constexpr (is_optional<T>::value) {
      if (!v) {
        sink_.null();
        return true;
      }
      return value(*v);
    } else if constexpr (is_box<T>::value) {
      return value(*v);
    } else if constexpr (is_vector<T>::value) {
      if (!open()) return false;
      sink_.begin_array();
      bool first = true;
      for (const auto& e : v) {
        sink_.element(first);
        first = false;
        if (!value(e)) return false;
      }
      sink_.end_array();
      --depth_;
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      sink_.string(v);
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      sink_.boolean(v);
      return true;
    } else if constexpr (std::is_same_v<T, double>) {
      if (!std::isfinite(v)) return fail(kNonFinite);
      sink_.number(v);
      return true;
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      sink_.number(static_cast<std::uint64_t>(v));
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      sink_.number(static_cast<std::int64_t>(v));
      return true;
    } else if constexpr (DescribedEnum<T>) {
      sink_.string(enum_name(v));
      return true;
    } else if constexpr (is_pragma_value<T>) {
      // Untagged: the payload alone.
      if (const auto* i = std::get_if<std::int64_t>(&v)) {
        sink_.number(*i);
      } else {
        sink_.string(std::get<std::string>(v));
      }
      return true;
    } else if constexpr (DescribedVariant<T>) {
      return std::visit(
          [&]<class Alt>(const Alt& alt) {
            constexpr std::size_t index = variant_index<T, Alt>();
            return tagged<T, index>(alt);
          },
          v);
    } else {
      static_assert(DescribedRecord<T>, "no JSON form for this type");
      if (!open()) return false;
      sink_.begin_object(field_count<T>());
      if (!fields(v, true)) return false;
      sink_.end_object();
      --depth_;
      return true;
    }
  }

  const std::string& error() const { return error_; }

 private:
  template <class V, class Alt, std::size_t I = 0>
  static constexpr std::size_t variant_index() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, Alt>) {
      return I;
    } else {
      return variant_index<V, Alt, I + 1>();
    }
  }

  // Internally tagged: "variant" and the alternative's fields in one
  // object. Adjacently tagged: "variant", then the payload under "value".
  template <class V, std::size_t I, class Alt>
  bool tagged(const Alt& alt) {
    if (!open()) return false;
    if constexpr (tagging_of<V>() == Tagging::Adjacent) {
      sink_.begin_object(requires { alt.value; } ? 2 : 1);
    } else {
      sink_.begin_object(1 + field_count<Alt>());
    }
    sink_.key(QUIVEL_JSON_KEY("variant"), true);
    sink_.string(VariantInfo<V>::names[I]);
    if constexpr (tagging_of<V>() == Tagging::Adjacent) {
      if constexpr (requires { alt.value; }) {
        sink_.key(QUIVEL_JSON_KEY("value"), false);
        if (!value(alt.value)) return false;
      }
    } else {
      if (!fields(alt, false)) return false;
    }
    sink_.end_object();
    --depth_;
    return true;
  }

  template <class R>
  bool fields(const R& record, bool first) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (field<R>(kFieldKey<R, I>.view(), record.*(std::get<I>(RecordInfo<R>::fields).member),
                       I == 0 && first) &&
              ...);
    }(std::make_index_sequence<field_count<R>()>());
  }

  template <class R, class M>
  bool field(std::string_view key, const M& member, bool first) {
    sink_.key(key, first);
    if constexpr (std::is_same_v<R, CreateContinuousAggregate> && std::is_same_v<M, Select>) {
      return staged_query(member);
    } else {
      return value(member);
    }
  }

  // A continuous aggregate's query, in the reduced record it is staged in:
  // the clauses such a query may carry, its grouping as plain expressions.
  // Twelve keys are written; the record's reader also takes a "with".
  bool staged_query(const Select& q) {
    if (q.group_by) {
      for (const GroupByItem& item : *q.group_by) {
        if (!std::holds_alternative<group_by_item::Expr>(item)) return fail(kStagedGrouping);
      }
    }
    if (!open()) return false;
    sink_.begin_object(12);
    sink_.key(QUIVEL_JSON_KEY("variant"), true);
    sink_.string("Select");
    bool ok = member(QUIVEL_JSON_KEY("distinct"), q.distinct) &&
              member(QUIVEL_JSON_KEY("projection"), q.projection) && member(QUIVEL_JSON_KEY("from"), q.from) &&
              member(QUIVEL_JSON_KEY("selection"), q.selection);
    if (!ok) return false;
    sink_.key(QUIVEL_JSON_KEY("group_by"), false);
    if (!q.group_by) {
      sink_.null();
    } else {
      if (!open()) return false;
      sink_.begin_array();
      bool first = true;
      for (const GroupByItem& item : *q.group_by) {
        sink_.element(std::exchange(first, false));
        if (!value(std::get<group_by_item::Expr>(item).expr)) return false;
      }
      sink_.end_array();
      --depth_;
    }
    ok = member(QUIVEL_JSON_KEY("having"), q.having) && member(QUIVEL_JSON_KEY("set_operations"), q.set_operations) &&
         member(QUIVEL_JSON_KEY("order_by"), q.order_by) && member(QUIVEL_JSON_KEY("limit"), q.limit) &&
         member(QUIVEL_JSON_KEY("offset"), q.offset) && member(QUIVEL_JSON_KEY("span"), q.span);
    if (!ok) return false;
    sink_.end_object();
    --depth_;
    return true;
  }

  template <class M>
  bool member(std::string_view key, const M& v) {
    sink_.key(key, false);
    return value(v);
  }

  // Every array and object is one level; a document deeper than the
  // readers take is refused rather than written.
  bool open() {
    if (++depth_ > json::kMaxDepth) return fail(kTooDeep);
    return true;
  }

  bool fail(const char* message) {
    error_ = message;
    return false;
  }

  Sink& sink_;
  std::size_t depth_;
  std::string error_;
};

template <class T>
json::Result<void> write_text(const T& v, std::string& out, std::size_t enclosing = 0) {
  TextSink sink(out);
  Writer<TextSink> w(sink, enclosing);
  if (!w.value(v)) return std::unexpected(json::Error{w.error()});
  return {};
}

template <class T>
json::Result<json::Value> write_tree(const T& v) {
  ValueSink sink;
  Writer<ValueSink> w(sink);
  if (!w.value(v)) return std::unexpected(json::Error{w.error()});
  return sink.take();
}

}  // namespace

namespace json {

Result<void> Statement::write(const ast::Statement& statement, std::string& out) { return write_text(statement, out); }
Result<void> StatementKind::write(const ast::StatementKind& kind, std::string& out) { return write_text(kind, out); }
Result<void> Expr::write(const ast::Expr& expr, std::string& out) { return write_text(expr, out); }
Result<void> DataType::write(const ast::DataType& type, std::string& out) { return write_text(type, out); }
Result<void> Span::write(const ast::Span& span, std::string& out) { return write_text(span, out); }
Result<void> Select::write(const ast::Select& select, std::string& out) { return write_text(select, out); }

Result<void> TableConstraint::write_list(const std::vector<ast::TableConstraint>& constraints, std::string& out) {
  return write_text(constraints, out);
}

Result<void> NamedExprs::write(std::span<const std::pair<std::string_view, const ast::Expr*>> members,
                               std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, expr] : members) {
    if (!std::exchange(first, false)) out.push_back(',');
    cj::write_string(name, out);
    out.push_back(':');
    // Each expression stands one level inside the object.
    QUIVEL_TRY(write_text(*expr, out, 1));
  }
  out.push_back('}');
  return {};
}

}  // namespace json

namespace json_value {

Result<Value> Statement::write(const ast::Statement& statement) { return write_tree(statement); }
Result<Value> StatementKind::write(const ast::StatementKind& kind) { return write_tree(kind); }
Result<Value> Expr::write(const ast::Expr& expr) { return write_tree(expr); }
Result<Value> DataType::write(const ast::DataType& type) { return write_tree(type); }
Result<Value> Span::write(const ast::Span& span) { return write_tree(span); }
Result<Value> Select::write(const ast::Select& select) { return write_tree(select); }

}  // namespace json_value

}  // namespace quivel_sql::ast
