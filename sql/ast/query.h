#pragma once

// The query records of the syntax tree: SELECT and VALUES blocks, the
// clauses around them, set-operation chains and the parts of a SELECT
// block. Queries hold expressions, and expressions hold queries again
// through their subquery statements.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/box.h"
#include "sql/ast/deep_box.h"
#include "sql/ast/expr.h"
#include "sql/ast/fields.h"
#include "sql/ast/span.h"

namespace quivel_sql::ast {

// Kept apart from the logical plan's set operator and join kind: the tree
// records what was written, the plan what runs.
enum class SetOperator : std::uint8_t { Union, Intersect, Except };
enum class JoinType : std::uint8_t { Inner, Left, Right, Full, Cross };

template <> struct EnumInfo<SetOperator> {
  static constexpr std::array<std::string_view, 3> names = {"Union", "Intersect", "Except"};
};
template <> struct EnumInfo<JoinType> {
  static constexpr std::array<std::string_view, 5> names = {"Inner", "Left", "Right", "Full", "Cross"};
};

// An absent direction or null placement stays absent: planning applies the
// defaults, so the tree can tell what was written.
struct OrderByExpr {
  Expr expr;
  std::optional<bool> asc;
  std::optional<bool> nulls_first;
  Span span;
  QUIVEL_AST_EQ(OrderByExpr)
};

struct Select;
struct Values;

// The payload is held directly; set operations and common table
// expressions box the body instead, since they sit inside it.
using QueryBody = std::variant<Select, Values>;

}  // namespace quivel_sql::ast

template <>
class quivel_core::Box<quivel_sql::ast::QueryBody> : public quivel_sql::ast::DeepBox<quivel_sql::ast::QueryBody> {
 public:
  using DeepBox::DeepBox;
};

namespace quivel_sql::ast {

using QueryBodyBox = quivel_core::Box<QueryBody>;

struct SetOperation {
  SetOperator op = SetOperator::Union;  // "operator" in the tree
  bool all = false;
  QueryBodyBox right;
  Span span;
  QUIVEL_AST_EQ(SetOperation)
};

struct CommonTableExpr {
  std::string name;
  std::vector<std::string> columns;
  QueryBodyBox query;
  Span span;
  QUIVEL_AST_EQ(CommonTableExpr)
};

struct WithClause {
  bool recursive = false;
  std::vector<CommonTableExpr> ctes;
  Span span;
  QUIVEL_AST_EQ(WithClause)
};

namespace select_item {
struct Wildcard {
  Span span;
  QUIVEL_AST_EQ(Wildcard)
};
struct QualifiedWildcard {
  std::string table;
  Span span;
  QUIVEL_AST_EQ(QualifiedWildcard)
};
struct Expr {
  ast::Expr expr;
  std::optional<std::string> alias;
  Span span;
  QUIVEL_AST_EQ(Expr)
};
}  // namespace select_item

using SelectItem = std::variant<select_item::Wildcard, select_item::QualifiedWildcard, select_item::Expr>;

namespace from_item {
struct Table;
struct Join;
struct Derived;
struct Function;
}  // namespace from_item

using FromItem = std::variant<from_item::Table, from_item::Join, from_item::Derived, from_item::Function>;

}  // namespace quivel_sql::ast

template <>
class quivel_core::Box<quivel_sql::ast::FromItem> : public quivel_sql::ast::DeepBox<quivel_sql::ast::FromItem> {
 public:
  using DeepBox::DeepBox;
};

namespace quivel_sql::ast {

using FromItemBox = quivel_core::Box<FromItem>;

namespace from_item {
struct Table {
  std::string name;
  std::optional<std::string> alias;
  std::vector<std::string> columns;
  Span span;
  QUIVEL_AST_EQ(Table)
};
struct Join {
  FromItemBox left;
  FromItemBox right;
  JoinType join_type = JoinType::Inner;
  std::optional<Expr> condition;
  // Absent without a USING clause, which an empty list would not tell apart.
  std::optional<std::vector<std::string>> using_columns;  // "using" in the tree
  bool natural = false;
  Span span;
  QUIVEL_AST_EQ(Join)
};
struct Derived {
  QueryBodyBox subquery;
  std::optional<std::string> alias;
  std::vector<std::string> columns;
  bool lateral = false;
  Span span;
  QUIVEL_AST_EQ(Derived)
};
struct Function {
  std::string name;
  std::vector<Expr> args;
  std::optional<std::string> alias;
  std::vector<std::string> columns;
  bool lateral = false;
  bool with_ordinality = false;
  Span span;
  QUIVEL_AST_EQ(Function)
};
}  // namespace from_item

namespace group_by_item {
struct Expr {
  ast::Expr expr;
  QUIVEL_AST_EQ(Expr)
};
struct Rollup {
  std::vector<ast::Expr> exprs;
  QUIVEL_AST_EQ(Rollup)
};
struct Cube {
  std::vector<ast::Expr> exprs;
  QUIVEL_AST_EQ(Cube)
};
struct GroupingSets {
  std::vector<std::vector<ast::Expr>> sets;
  QUIVEL_AST_EQ(GroupingSets)
};
}  // namespace group_by_item

using GroupByItem =
    std::variant<group_by_item::Expr, group_by_item::Rollup, group_by_item::Cube, group_by_item::GroupingSets>;

struct NamedWindow {
  std::string name;
  WindowSpec spec;
  Span span;
  QUIVEL_AST_EQ(NamedWindow)
};

struct Select {
  std::optional<WithClause> with;
  bool distinct = false;
  std::vector<Expr> distinct_on;
  std::vector<SelectItem> projection;
  std::vector<FromItem> from;
  std::optional<Expr> selection;
  // Absent without GROUP BY; present and empty is a different query.
  std::optional<std::vector<GroupByItem>> group_by;
  std::optional<Expr> having;
  std::vector<NamedWindow> windows;
  std::optional<Expr> qualify;
  std::vector<SetOperation> set_operations;  // this block is the leftmost operand
  // The ordering and row limits below apply to the whole chain.
  std::vector<OrderByExpr> order_by;
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  bool limit_with_ties = false;
  Span span;
  QUIVEL_AST_EQ(Select)
};

struct Values {
  std::optional<WithClause> with;
  std::vector<std::vector<Expr>> rows;
  std::vector<SetOperation> set_operations;
  std::vector<OrderByExpr> order_by;
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  bool limit_with_ties = false;
  Span span;
  QUIVEL_AST_EQ(Values)
};

// ---- the expressions of one GROUP BY item ----

// A forward range over the item's own expressions (not their
// subexpressions): the one expression, the ROLLUP or CUBE list, or every
// grouping set in turn. E is Expr or const Expr.
template <class E>
class GroupByExprRange {
  using Item = std::conditional_t<std::is_const_v<E>, const GroupByItem, GroupByItem>;
  template <class T>
  using List = std::conditional_t<std::is_const_v<E>, const std::vector<T>, std::vector<T>>;

 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<E>;
    using difference_type = std::ptrdiff_t;
    using pointer = E*;
    using reference = E&;

    iterator() = default;

    reference operator*() const {
      if (single_ != nullptr) return *single_;
      if (sets_ != nullptr) return (*sets_)[set_][pos_];
      return (*list_)[pos_];
    }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      if (single_ != nullptr) {
        single_ = nullptr;
      } else {
        ++pos_;
        if (sets_ != nullptr) skip_exhausted_sets();
      }
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    friend class GroupByExprRange;

    // Leaves the iterator on an element, or past the last set.
    void skip_exhausted_sets() {
      while (set_ < sets_->size() && pos_ >= (*sets_)[set_].size()) {
        ++set_;
        pos_ = 0;
      }
      if (set_ == sets_->size()) {  // compares equal to end()
        sets_ = nullptr;
        set_ = 0;
      }
    }

    E* single_ = nullptr;
    List<Expr>* list_ = nullptr;
    List<std::vector<Expr>>* sets_ = nullptr;
    std::size_t set_ = 0;
    std::size_t pos_ = 0;
  };

  explicit GroupByExprRange(Item& item) {
    if (auto* e = std::get_if<group_by_item::Expr>(&item)) {
      begin_.single_ = &e->expr;
    } else if (auto* r = std::get_if<group_by_item::Rollup>(&item)) {
      set_list(r->exprs);
    } else if (auto* c = std::get_if<group_by_item::Cube>(&item)) {
      set_list(c->exprs);
    } else if (auto* g = std::get_if<group_by_item::GroupingSets>(&item)) {
      begin_.sets_ = &g->sets;
      begin_.skip_exhausted_sets();
    }
  }

  iterator begin() const { return begin_; }
  iterator end() const { return end_; }

 private:
  void set_list(List<Expr>& list) {
    if (list.empty()) return;
    begin_.list_ = end_.list_ = &list;
    end_.pos_ = list.size();
  }

  iterator begin_;
  iterator end_;
};

inline GroupByExprRange<const Expr> group_by_exprs(const GroupByItem& item) {
  return GroupByExprRange<const Expr>(item);
}
inline GroupByExprRange<Expr> group_by_exprs_mut(GroupByItem& item) { return GroupByExprRange<Expr>(item); }

// ---- field tables ----

// Each variant is a whole query block, whose errors name the block.
template <> struct VariantInfo<QueryBody> {
  static constexpr std::string_view name = "QueryBody";
  static constexpr std::array<std::string_view, 2> names = {"Select", "Values"};
  static constexpr std::array<bool, 2> wraps_record = {true, true};
};
template <> struct VariantInfo<SelectItem> {
  static constexpr std::string_view name = "SelectItem";
  static constexpr std::array<std::string_view, 3> names = {"Wildcard", "QualifiedWildcard", "Expr"};
};
template <> struct VariantInfo<FromItem> {
  static constexpr std::string_view name = "FromItem";
  static constexpr std::array<std::string_view, 4> names = {"Table", "Join", "Derived", "Function"};
};
template <> struct VariantInfo<GroupByItem> {
  static constexpr std::string_view name = "GroupByItem";
  static constexpr std::array<std::string_view, 4> names = {"Expr", "Rollup", "Cube", "GroupingSets"};
};

#define QUIVEL_QUERY_RECORD(Type, Name, ...)                 \
  template <> struct RecordInfo<Type> {                      \
    using T = Type;                                          \
    static constexpr std::string_view name = Name;           \
    static constexpr auto fields = std::tuple{__VA_ARGS__};  \
  }

QUIVEL_QUERY_RECORD(OrderByExpr, "OrderByExpr", required("expr", &T::expr), optional("asc", &T::asc),
                    optional("nulls_first", &T::nulls_first), required("span", &T::span));
QUIVEL_QUERY_RECORD(SetOperation, "SetOperation", required("operator", &T::op), required("all", &T::all),
                    required("right", &T::right), defaulted("span", &T::span));
QUIVEL_QUERY_RECORD(CommonTableExpr, "CommonTableExpr", required("name", &T::name), defaulted("columns", &T::columns),
                    required("query", &T::query), required("span", &T::span));
QUIVEL_QUERY_RECORD(WithClause, "WithClause", required("recursive", &T::recursive), required("ctes", &T::ctes),
                    required("span", &T::span));
QUIVEL_QUERY_RECORD(select_item::Wildcard, "Wildcard", required("span", &T::span));
QUIVEL_QUERY_RECORD(select_item::QualifiedWildcard, "QualifiedWildcard", required("table", &T::table),
                    required("span", &T::span));
QUIVEL_QUERY_RECORD(select_item::Expr, "Expr", required("expr", &T::expr), optional("alias", &T::alias),
                    required("span", &T::span));
QUIVEL_QUERY_RECORD(from_item::Table, "Table", required("name", &T::name), optional("alias", &T::alias),
                    defaulted("columns", &T::columns), required("span", &T::span));
QUIVEL_QUERY_RECORD(from_item::Join, "Join", required("left", &T::left), required("right", &T::right),
                    required("join_type", &T::join_type), optional("condition", &T::condition),
                    optional("using", &T::using_columns), defaulted("natural", &T::natural),
                    required("span", &T::span));
QUIVEL_QUERY_RECORD(from_item::Derived, "Derived", required("subquery", &T::subquery), optional("alias", &T::alias),
                    defaulted("columns", &T::columns), defaulted("lateral", &T::lateral), required("span", &T::span));
QUIVEL_QUERY_RECORD(from_item::Function, "Function", required("name", &T::name), required("args", &T::args),
                    optional("alias", &T::alias), defaulted("columns", &T::columns), defaulted("lateral", &T::lateral),
                    defaulted("with_ordinality", &T::with_ordinality), required("span", &T::span));
QUIVEL_QUERY_RECORD(group_by_item::Expr, "Expr", required("expr", &T::expr));
QUIVEL_QUERY_RECORD(group_by_item::Rollup, "Rollup", required("exprs", &T::exprs));
QUIVEL_QUERY_RECORD(group_by_item::Cube, "Cube", required("exprs", &T::exprs));
QUIVEL_QUERY_RECORD(group_by_item::GroupingSets, "GroupingSets", required("sets", &T::sets));
QUIVEL_QUERY_RECORD(NamedWindow, "NamedWindow", required("name", &T::name), required("spec", &T::spec),
                    defaulted("span", &T::span));
// The parser library writes no span for a SELECT block; an absent one is
// the empty span. The two blocks differ on purpose: a SELECT must carry its
// ORDER BY list and give LIMIT and OFFSET their places in the array form, a
// VALUES block need not.
QUIVEL_QUERY_RECORD(Select, "Select", defaulted("with", &T::with), required("distinct", &T::distinct),
                    defaulted("distinct_on", &T::distinct_on), required("projection", &T::projection),
                    required("from", &T::from), optional("selection", &T::selection),
                    optional("group_by", &T::group_by), optional("having", &T::having),
                    defaulted("windows", &T::windows), defaulted("qualify", &T::qualify),
                    defaulted("set_operations", &T::set_operations), required("order_by", &T::order_by),
                    optional("limit", &T::limit), optional("offset", &T::offset),
                    defaulted("limit_with_ties", &T::limit_with_ties), defaulted("span", &T::span));
QUIVEL_QUERY_RECORD(Values, "Values", defaulted("with", &T::with), required("rows", &T::rows),
                    defaulted("set_operations", &T::set_operations), defaulted("order_by", &T::order_by),
                    defaulted("limit", &T::limit), defaulted("offset", &T::offset),
                    defaulted("limit_with_ties", &T::limit_with_ties), defaulted("span", &T::span));

#undef QUIVEL_QUERY_RECORD

// Whether each variant's record carries its variant's name, as the debug
// rendering of a tagged union relies on.
template <class V, std::size_t... I>
constexpr bool variant_names_match(std::index_sequence<I...>) {
  return ((RecordInfo<std::variant_alternative_t<I, V>>::name == VariantInfo<V>::names[I]) && ...);
}
template <class V>
constexpr bool variant_names_match() {
  return VariantInfo<V>::names.size() == std::variant_size_v<V> &&
         variant_names_match<V>(std::make_index_sequence<std::variant_size_v<V>>());
}

// A tagged union renders as its active variant's record.
void debug(DebugWriter& w, const QueryBody& v);
void debug(DebugWriter& w, const SelectItem& v);
void debug(DebugWriter& w, const FromItem& v);
void debug(DebugWriter& w, const GroupByItem& v);

}  // namespace quivel_sql::ast
