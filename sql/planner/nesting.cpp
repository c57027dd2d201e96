#include "sql/planner/nesting.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "sql/ast/ast.h"
#include "sql/ast/type_traits.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::planner {

namespace {

// The deepest stretch between two of the checks (a query block's planning
// with the walks over its own clauses), and what the walks that cannot
// check take per level of the statement below where they start. The
// sanitizer's frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackReserve = std::size_t{192} << 10;
constexpr std::size_t kLevelBytes = 960;
#else
constexpr std::size_t kStackReserve = std::size_t{96} << 10;
constexpr std::size_t kLevelBytes = 320;
#endif

struct ThreadStack {
  std::uintptr_t lowest = 0;  // 0: unknown, never refused
  std::size_t size = 0;
  bool asked = false;
  std::size_t reserve = kStackReserve;
};

// Constant-initialized, so that reading it is a plain thread-local load
// on the evaluator's path.
thread_local constinit ThreadStack t_stack;

// Asked once per thread: the lookup reads the process's memory map for the
// main thread.
const ThreadStack& thread_stack() {
  if (!t_stack.asked) {
    t_stack.asked = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return t_stack;
    void* address = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &address, &size) == 0) {
      t_stack.lowest = reinterpret_cast<std::uintptr_t>(address);
      t_stack.size = size;
    }
    pthread_attr_destroy(&attr);
  }
  return t_stack;
}

// ---- the statement's depth ----

// A node through which the tree nests without bound, still to be entered.
struct Pending;
// Inline room for the pending nodes of a common statement, so that
// measuring it allocates nothing.
using PendingStack = absl::InlinedVector<Pending, 32>;
struct Pending {
  const void* node;
  void (*enter)(const void* node, std::size_t depth, PendingStack& pending);
  std::size_t depth;
};

template <class T>
constexpr bool deep = std::is_same_v<T, ast::Expr> || std::is_same_v<T, ast::Statement> ||
                      std::is_same_v<T, ast::QueryBody> || std::is_same_v<T, ast::FromItem>;

template <class T>
void enter(const void* node, std::size_t depth, PendingStack& pending);

// Queues the deep nodes `value` holds, up to and not below the first on
// each path; the types in between do not nest.
template <class T>
void queue(const T& value, std::size_t depth, PendingStack& pending) {
  if constexpr (deep<T>) {
    pending.push_back({&value, &enter<T>, depth});
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, ast::DataType>) {
    // nothing nests below
  } else if constexpr (ast::is_optional<T>::value) {
    if (value) queue(*value, depth, pending);
  } else if constexpr (ast::is_vector<T>::value) {
    for (const auto& element : value) queue(element, depth, pending);
  } else if constexpr (ast::is_box<T>::value) {
    if (value.operator->() != nullptr) queue(*value, depth, pending);  // null once moved from
  } else if constexpr (ast::is_variant<T>::value) {
    std::visit([&](const auto& alternative) { queue(alternative, depth, pending); }, value);
  } else if constexpr (ast::DescribedRecord<T>) {
    std::apply([&](const auto&... field) { (queue(value.*(field.member), depth, pending), ...); },
               ast::RecordInfo<T>::fields);
  } else if constexpr (requires { value.value; }) {
    queue(value.value, depth, pending);  // the payload of an adjacently tagged variant
  } else {
    static_assert(std::is_empty_v<T>, "a syntax-tree type without a field description");
  }
}

template <class T>
void enter(const void* node, std::size_t depth, PendingStack& pending) {
  const T& value = *static_cast<const T*>(node);
  if constexpr (std::is_same_v<T, ast::Expr> || std::is_same_v<T, ast::Statement>) {
    queue(value.kind, depth + 1, pending);
  } else {
    std::visit([&](const auto& alternative) { queue(alternative, depth + 1, pending); }, value);
  }
}

}  // namespace

bool stack_nearly_exhausted() {
  const ThreadStack& stack = thread_stack();
  // The frame's address, not a local's: a sanitizer may keep locals on a
  // stack of its own.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return stack.lowest != 0 && here - stack.lowest < stack.reserve;
}

PlannerError stack_depth_error() {
  return PlannerError::invalid_expression(
      fmt::format("statement nests too deeply for the {} KiB stack of this thread", thread_stack().size >> 10));
}

std::size_t statement_depth(const ast::Statement& statement) {
  PendingStack pending{{&statement, &enter<ast::Statement>, 1}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, next.depth);
    next.enter(next.node, next.depth, pending);
  }
  return deepest;
}

StatementReserve::StatementReserve(const ast::Statement& statement) : previous_(t_stack.reserve) {
  // Capped far beyond any stack: a document nests at most a few thousand levels.
  const std::size_t depth = std::min<std::size_t>(statement_depth(statement), std::size_t{1} << 20);
  t_stack.reserve = std::max(previous_, kStackReserve + depth * kLevelBytes);
}

StatementReserve::~StatementReserve() { t_stack.reserve = previous_; }

std::size_t plan_depth(const LogicalPlan& plan, std::size_t limit) {
  absl::InlinedVector<std::pair<const LogicalPlan*, std::size_t>, 32> pending{{&plan, 1}};
  std::size_t deepest = 0;
  while (!pending.empty() && deepest <= limit) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const LogicalPlan* child : node->explain_children()) pending.emplace_back(child, depth + 1);
  }
  return deepest;
}

PlannerError plan_depth_error() {
  return PlannerError::invalid_expression(fmt::format("query plan is nested more than {} deep", kMaxPlanDepth));
}

}  // namespace quivel_sql::planner
