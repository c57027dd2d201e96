#include "sql/ast/statement.h"

#include <absl/container/inlined_vector.h>

#include <array>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/box.h"
#include "sql/ast/ast.h"
#include "sql/ast/type_traits.h"
#include "sql/ast/deep_box.h"

namespace quivel_sql::ast {

void debug(DebugWriter& w, const PragmaValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    w.begin_tuple("Int");
    w.integer(*i);
  } else {
    w.begin_tuple("Text");
    w.text(std::get<std::string>(v));
  }
  w.end_tuple();
}

bool requires_write(const StatementKind& kind) {
  const StatementKind* k = &kind;
  // EXPLAIN only runs its statement with ANALYZE.
  while (const auto* explain = std::get_if<statement_kind::Explain>(k)) {
    if (!explain->analyze) return false;
    k = &explain->statement->kind;
  }
  if (std::holds_alternative<Select>(*k) || std::holds_alternative<Values>(*k)) return false;
  if (const auto* pragma = std::get_if<statement_kind::Pragma>(k)) {
    return pragma->name != "describe" && pragma->name != "show_tables" && pragma->name != "show_indexes";
  }
  return true;
}

}  // namespace quivel_sql::ast

// ---- the tree's deep nodes: copy, comparison and release at any depth ----
//
// Expressions, data types and the boxes of statements, query bodies and
// FROM items (deep_box.h) recurse as usual while few of them are open on
// this thread. Beyond kNativeLevels they turn to a list instead: a release
// moves the deep nodes below it out into the list and takes them down one
// by one, a copy builds each node with placeholders where its deep nodes go
// and fills those in turn, a comparison queues the pairs still to compare.
// The walks in between follow the field tables, so a new record needs
// nothing here; the types between two deep nodes never nest, so the walks
// themselves recurse only a few levels.

namespace quivel_sql::ast {

namespace {

constexpr std::size_t kNativeLevels = 16;
thread_local std::size_t t_levels = 0;

// One deep node's level of native recursion.
class Level {
 public:
  Level() { ++t_levels; }
  ~Level() { --t_levels; }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  static bool available() { return t_levels < kNativeLevels; }
};


// Deep nodes held by value, and the pointees of the deep boxes.
template <class T>
constexpr bool held_deep = std::is_same_v<T, Expr> || std::is_same_v<T, DataType>;
template <class T>
constexpr bool boxed_deep =
    std::is_same_v<T, Statement> || std::is_same_v<T, QueryBody> || std::is_same_v<T, FromItem>;
template <class T>
constexpr bool deep = held_deep<T> || boxed_deep<T>;

template <class T>
using Pointee = std::remove_cvref_t<decltype(*std::declval<T&>())>;

template <class T>
bool holds(const T& box) {
  return box.operator->() != nullptr;
}

// A field-less leaf, or the one value of an adjacently tagged variant.
template <class T>
constexpr bool leaf = std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
                      (std::is_empty_v<T> && !DescribedRecord<T>);

// Runs f(member, ...) over each field of record T.
template <class T, class F>
void each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field.member), ...); }, RecordInfo<T>::fields);
}

// A variant's alternatives by index, so that unions naming one type twice work too.
template <class V, class F>
auto with_alternative(std::size_t index, F&& f) {
  using R = decltype(f.template operator()<0>());
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
      (void)((index == I ? (f.template operator()<I>(), true) : false) || ...);
    } else {
      R result{};
      (void)((index == I ? (result = f.template operator()<I>(), true) : false) || ...);
      return result;
    }
  }(std::make_index_sequence<std::variant_size_v<V>>());
}

const DataTypeVariant& plain(const DataType& t) { return t; }
DataTypeVariant& plain(DataType& t) { return t; }

// ---- release ----

// The deep nodes still to take down. A release runs in a destructor, where
// running out of memory must not throw: the lists hold their first nodes
// in place, which a chain, the usual deep shape, never outgrows, and a
// node that finds no room in them is taken down at once instead, by a
// release of its own. Only nodes with more deep nodes below them than the
// lists hold in place make such a nested release, and those are syntactic
// levels, which the parser bounds, so the stack stays bounded too.
struct Released {
  absl::InlinedVector<Expr, 8> exprs;
  absl::InlinedVector<DataType, 4> types;
  absl::InlinedVector<Statement, 1> statements;
  absl::InlinedVector<QueryBody, 2> bodies;
  absl::InlinedVector<FromItem, 2> from_items;
};

template <class T, class List>
void keep_released(List& list, T&& node) {
  try {
    list.push_back(std::move(node));
  } catch (const std::bad_alloc&) {
    T now(std::move(node));
  }
}

template <class T>
void detach(T& v, Released& out);

// The deep nodes directly below `node` (not below those), moved out.
template <class T>
void detach_below(T& node, Released& out) {
  if constexpr (std::is_same_v<T, Expr>) {
    detach(node.kind, out);
  } else if constexpr (std::is_same_v<T, DataType>) {
    detach(plain(node), out);
  } else if constexpr (std::is_same_v<T, Statement>) {
    detach(node.kind, out);
  } else {
    std::visit([&](auto& alt) { detach(alt, out); }, node);
  }
}

template <class T>
void detach(T& v, Released& out) {
  if constexpr (std::is_same_v<T, Expr>) {
    keep_released(out.exprs, std::move(v));
  } else if constexpr (std::is_same_v<T, DataType>) {
    keep_released(out.types, std::move(v));
  } else if constexpr (is_box<T>::value) {
    if (!holds(v)) return;
    using P = Pointee<T>;
    if constexpr (std::is_same_v<P, Statement>) {
      keep_released(out.statements, std::move(*v));
    } else if constexpr (std::is_same_v<P, QueryBody>) {
      keep_released(out.bodies, std::move(*v));
    } else if constexpr (std::is_same_v<P, FromItem>) {
      keep_released(out.from_items, std::move(*v));
    } else {
      detach(*v, out);
    }
  } else if constexpr (is_optional<T>::value) {
    if (v) detach(*v, out);
  } else if constexpr (is_vector<T>::value) {
    for (auto& e : v) detach(e, out);
  } else if constexpr (is_variant<T>::value) {
    std::visit([&](auto& alt) { detach(alt, out); }, v);
  } else if constexpr (DescribedRecord<T>) {
    each_field<T>([&](auto member) { detach(v.*member, out); });
  } else if constexpr (requires { v.value; }) {
    detach(v.value, out);
  } else {
    static_assert(leaf<T>, "a syntax-tree type the deep walks do not know");
  }
}

template <class List>
bool take_one(List& from, Released& out) {
  using T = typename List::value_type;
  if (from.empty()) return false;
  T node = std::move(from.back());
  from.pop_back();
  detach_below(node, out);
  return true;  // `node` goes with nothing deep left below it
}

void take_down(Released& out) {
  while (take_one(out.exprs, out) || take_one(out.types, out) || take_one(out.statements, out) ||
         take_one(out.bodies, out) || take_one(out.from_items, out)) {
  }
}

// The list-driven take-downs, each out of line: the lists hold nodes in
// place, and the frames of the recursive destructors that call these must
// stay small.
template <class T>
[[gnu::noinline]] void release_below(T& node) {
  Released out;
  detach_below(node, out);
  take_down(out);
}

template <class T>
[[gnu::noinline]] void delete_released(T* node) {
  Released out;
  detach_below(*node, out);
  delete node;
  take_down(out);
}

// Whether a value of type T can hold a deep node at all.
template <class T>
constexpr bool may_hold_deep() {
  if constexpr (deep<T>) {
    return true;
  } else if constexpr (is_box<T>::value) {
    return may_hold_deep<Pointee<T>>();
  } else if constexpr (is_optional<T>::value || is_vector<T>::value) {
    return may_hold_deep<typename T::value_type>();
  } else if constexpr (is_variant<T>::value) {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return (may_hold_deep<std::variant_alternative_t<I, T>>() || ...);
    }(std::make_index_sequence<std::variant_size_v<T>>());
  } else if constexpr (DescribedRecord<T>) {
    return std::apply(
        [](const auto&... field) {
          return (may_hold_deep<std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>>() || ...);
        },
        RecordInfo<T>::fields);
  } else if constexpr (requires(T& v) { v.value; }) {
    return may_hold_deep<std::remove_cvref_t<decltype(std::declval<T&>().value)>>();
  } else {
    static_assert(leaf<T>, "a syntax-tree type the deep walks do not know");
    return false;
  }
}

// The alternatives of union V that can hold a deep node, by index.
template <class V>
constexpr auto kMayHoldDeep = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<bool, sizeof...(I)>{may_hold_deep<std::variant_alternative_t<I, V>>()...};
}(std::make_index_sequence<std::variant_size_v<V>>());

// Empties a deep node, whose own destruction then has nothing deep to do.
// Most nodes (names, literals, columns) hold none, and are left as they are.
template <class T>
void release(T& node) {
  const auto& kind = [&]() -> const auto& {
    if constexpr (std::is_same_v<T, Expr>) {
      return node.kind;
    } else {
      return plain(node);
    }
  }();
  using Kind = std::remove_cvref_t<decltype(kind)>;
  if (!kind.valueless_by_exception() && !kMayHoldDeep<Kind>[kind.index()]) return;
  if (Level::available()) {
    Level level;
    if constexpr (std::is_same_v<T, Expr>) {
      node.kind.template emplace<0>();
    } else {
      plain(node).template emplace<0>();
    }
    return;
  }
  release_below(node);
}

// ---- copy ----

struct Fill {
  const void* from;
  void* to;
  void (*fill)(const void* from, void* to, std::vector<Fill>& pending);
};

template <class T>
T placeholder() {
  if constexpr (std::is_same_v<T, Statement>) {
    return Statement{statement_kind::Commit{}, Span{}};
  } else {
    return T{};
  }
}

// A copy of `v` whose deep nodes are placeholders.
template <class T>
T shallow(const T& v) {
  if constexpr (held_deep<T>) {
    return T{};
  } else if constexpr (is_box<T>::value) {
    using P = Pointee<T>;
    if constexpr (deep<P>) {
      return T(placeholder<P>());
    } else {
      return T(shallow(*v));
    }
  } else if constexpr (is_optional<T>::value) {
    if (!v) return T{};
    return T(shallow(*v));
  } else if constexpr (is_vector<T>::value) {
    T out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(shallow(e));
    return out;
  } else if constexpr (is_variant<T>::value) {
    // One function per alternative, each with its own frame: built in one,
    // the alternatives' temporaries would all share a frame as large as the
    // sum of them.
    return std::visit(
        [&](const auto& alt) -> T { return T(std::in_place_type<std::remove_cvref_t<decltype(alt)>>, shallow(alt)); },
        v);
  } else if constexpr (DescribedRecord<T>) {
    return std::apply([&](const auto&... field) { return T{shallow(v.*(field.member))...}; }, RecordInfo<T>::fields);
  } else {
    return v;
  }
}

template <class T>
void fill(const void* from, void* to, std::vector<Fill>& pending);

// Queues the deep nodes of `from` for their placeholders in `to`, a
// shallow copy of it in its final place.
template <class T>
void link(const T& from, T& to, std::vector<Fill>& pending) {
  if constexpr (held_deep<T>) {
    pending.push_back(Fill{&from, &to, &fill<T>});
  } else if constexpr (is_box<T>::value) {
    using P = Pointee<T>;
    if constexpr (deep<P>) {
      pending.push_back(Fill{&*from, &*to, &fill<P>});
    } else {
      link(*from, *to, pending);
    }
  } else if constexpr (is_optional<T>::value) {
    if (from) link(*from, *to, pending);
  } else if constexpr (is_vector<T>::value) {
    for (std::size_t i = 0; i < from.size(); ++i) link(from[i], to[i], pending);
  } else if constexpr (is_variant<T>::value) {
    with_alternative<T>(from.index(),
                        [&]<std::size_t I>() { link(*std::get_if<I>(&from), *std::get_if<I>(&to), pending); });
  } else if constexpr (DescribedRecord<T>) {
    each_field<T>([&](auto member) { link(from.*member, to.*member, pending); });
  }
}

// One deep node's copy into its placeholder: its own level, with
// placeholders for the deep nodes below, which are queued.
template <class T>
void fill(const void* from_ptr, void* to_ptr, std::vector<Fill>& pending) {
  const T& from = *static_cast<const T*>(from_ptr);
  T& to = *static_cast<T*>(to_ptr);
  if constexpr (std::is_same_v<T, Expr> || std::is_same_v<T, Statement>) {
    to.kind = shallow(from.kind);
    to.span = from.span;
    link(from.kind, to.kind, pending);
  } else if constexpr (std::is_same_v<T, DataType>) {
    plain(to) = shallow(plain(from));
    link(plain(from), plain(to), pending);
  } else {
    to = shallow(from);
    link(from, to, pending);
  }
}

template <class T>
void copy_deep(const T& from, T& to) {
  std::vector<Fill> pending{Fill{&from, &to, &fill<T>}};
  while (!pending.empty()) {
    const Fill next = pending.back();
    pending.pop_back();
    next.fill(next.from, next.to, pending);
  }
}

// ---- comparison ----

struct Compare {
  const void* a;
  const void* b;
  bool (*same)(const void* a, const void* b, std::vector<Compare>& pending);
};

template <class T>
bool same_level(const void* a, const void* b, std::vector<Compare>& pending);

// Whether `a` and `b` agree down to their deep nodes, whose pairs are queued.
template <class T>
bool same(const T& a, const T& b, std::vector<Compare>& pending) {
  if constexpr (held_deep<T>) {
    pending.push_back(Compare{&a, &b, &same_level<T>});
    return true;
  } else if constexpr (is_box<T>::value) {
    using P = Pointee<T>;
    if constexpr (deep<P>) {
      pending.push_back(Compare{&*a, &*b, &same_level<P>});
      return true;
    } else {
      return same(*a, *b, pending);
    }
  } else if constexpr (is_optional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a || same(*a, *b, pending);
  } else if constexpr (is_vector<T>::value) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i], pending)) return false;
    }
    return true;
  } else if constexpr (is_variant<T>::value) {
    if (a.index() != b.index()) return false;
    return with_alternative<T>(
        a.index(), [&]<std::size_t I>() { return same(*std::get_if<I>(&a), *std::get_if<I>(&b), pending); });
  } else if constexpr (DescribedRecord<T>) {
    bool equal = true;
    std::apply([&](const auto&... field) { equal = (same(a.*(field.member), b.*(field.member), pending) && ...); },
               RecordInfo<T>::fields);
    return equal;
  } else {
    return a == b;
  }
}

template <class T>
bool same_level(const void* a_ptr, const void* b_ptr, std::vector<Compare>& pending) {
  const T& a = *static_cast<const T*>(a_ptr);
  const T& b = *static_cast<const T*>(b_ptr);
  if constexpr (std::is_same_v<T, Expr> || std::is_same_v<T, Statement>) {
    return a.span == b.span && same(a.kind, b.kind, pending);
  } else if constexpr (std::is_same_v<T, DataType>) {
    return same(plain(a), plain(b), pending);
  } else {
    return same(a, b, pending);
  }
}

template <class T>
bool equal_deep(const T& a, const T& b) {
  std::vector<Compare> pending{Compare{&a, &b, &same_level<T>}};
  while (!pending.empty()) {
    const Compare next = pending.back();
    pending.pop_back();
    if (!next.same(next.a, next.b, pending)) return false;
  }
  return true;
}

}  // namespace

Expr::Expr(const ExprKind& k, Span s) : kind(k), span(s) {}
Expr::Expr(ExprKind&& k, Span s) : kind(std::move(k)), span(s) {}

Expr::Expr(const Expr& other) : span(other.span) {
  if (Level::available()) {
    Level level;
    kind = other.kind;
  } else {
    copy_deep(other, *this);
  }
}

Expr& Expr::operator=(const Expr& other) {
  if (this != &other) *this = Expr(other);
  return *this;
}

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    Expr old(std::move(*this));
    kind = std::move(other.kind);
    span = other.span;
  }
  return *this;
}

Expr::~Expr() { release(*this); }

bool operator==(const Expr& a, const Expr& b) {
  if (Level::available()) {
    Level level;
    return a.span == b.span && a.kind == b.kind;
  }
  return equal_deep(a, b);
}

DataType::DataType(const DataType& other) : DataTypeVariant() {
  if (Level::available()) {
    Level level;
    plain(*this) = plain(other);
  } else {
    copy_deep(other, *this);
  }
}

DataType& DataType::operator=(const DataType& other) {
  if (this != &other) *this = DataType(other);
  return *this;
}

DataType& DataType::operator=(DataType&& other) noexcept {
  if (this != &other) {
    DataType old(std::move(*this));
    plain(*this) = std::move(plain(other));
  }
  return *this;
}

DataType::~DataType() { release(*this); }

bool operator==(const DataType& a, const DataType& b) {
  if (Level::available()) {
    Level level;
    return plain(a) == plain(b);
  }
  return equal_deep(a, b);
}

template <class T>
DeepBox<T>::DeepBox(T value) : p_(new T(std::move(value))) {}

template <class T>
DeepBox<T>::DeepBox(const DeepBox& other) : p_(nullptr) {
  if (Level::available()) {
    Level level;
    p_ = new T(*other.p_);
  } else {
    p_ = new T(placeholder<T>());
    copy_deep(*other.p_, *p_);
  }
}

template <class T>
DeepBox<T>& DeepBox<T>::operator=(const DeepBox& other) {
  if (this != &other) *this = DeepBox(other);
  return *this;
}

template <class T>
DeepBox<T>& DeepBox<T>::operator=(DeepBox&& other) noexcept {
  if (this != &other) {
    DeepBox old(std::move(*this));
    p_ = std::exchange(other.p_, nullptr);
  }
  return *this;
}

template <class T>
DeepBox<T>::~DeepBox() {
  if (p_ == nullptr) return;
  if (Level::available()) {
    Level level;
    delete p_;
    return;
  }
  delete_released(p_);
}

template <class T>
bool DeepBox<T>::equals(const DeepBox& other) const {
  if (Level::available()) {
    Level level;
    return *p_ == *other.p_;
  }
  return equal_deep(*p_, *other.p_);
}

template class DeepBox<Statement>;
template class DeepBox<QueryBody>;
template class DeepBox<FromItem>;

}  // namespace quivel_sql::ast
