#include "sql/planner/nesting.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace quivel_sql::planner {

namespace {

// The sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackReserve = std::size_t{256} << 10;
#else
constexpr std::size_t kStackReserve = std::size_t{128} << 10;
#endif

struct StackBounds {
  std::uintptr_t lowest = 0;  // 0: unknown, never refused
  std::size_t size = 0;
  bool asked = false;
};

StackBounds current_thread_stack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
  void* address = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &address, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known) return {};
  return {reinterpret_cast<std::uintptr_t>(address), size, true};
}

// Asked once per thread: the lookup reads the process's memory map for the
// main thread. Constant-initialized, so that reading it is a plain
// thread-local load on the evaluator's path.
thread_local constinit StackBounds t_bounds;

const StackBounds& stack_bounds() {
  if (!t_bounds.asked) {
    t_bounds = current_thread_stack();
    t_bounds.asked = true;
  }
  return t_bounds;
}

}  // namespace

bool stack_nearly_exhausted() {
  const StackBounds& bounds = stack_bounds();
  // The frame's address, not a local's: a sanitizer may keep locals on a
  // stack of its own.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return bounds.lowest != 0 && here - bounds.lowest < kStackReserve;
}

PlannerError stack_depth_error() {
  return PlannerError::invalid_expression(
      fmt::format("statement nests too deeply for the {} KiB stack of this thread", stack_bounds().size >> 10));
}

std::size_t plan_depth(const LogicalPlan& plan, std::size_t limit) {
  std::vector<std::pair<const LogicalPlan*, std::size_t>> pending{{&plan, 1}};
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
