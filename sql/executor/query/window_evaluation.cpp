/*
 * Computes a window call over one partition of rows already sorted by the window's keys and writes
 * each result to the slot given by the row's row_id. evaluate_partition builds a short-lived
 * PartitionEvaluation, whose run() picks the routine for the function's kind. Value functions and
 * framed aggregates first work out every row's frame; ranking, CUME_DIST and running aggregates
 * walk peer groups instead. Outputs and accumulator state are reserved in the WindowMemory the
 * caller passes, and costly explicit frames are charged to the caller's WindowBudgets before the
 * work starts. window_constants gathers the expressions these routines will evaluate.
 */
#include "sql/executor/query/window_evaluation.h"

#include <fmt/format.h>

#include <cmath>
#include <compare>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/aggregate/factory.h"
#include "sql/executor/aggregate/hash_aggregate.h"
#include "sql/executor/query/sort.h"
#include "sql/executor/query/sort_order.h"

namespace quivel_sql::query {

namespace {

namespace wf = window_function;
namespace vf = value_window_function;
namespace fb = ast::frame_bound;
using quivel_core::Overloaded;
using aggregate::Accumulator;

// ---- errors ----

std::unexpected<ExecutorError> fail(std::string operation, std::string reason) {
  return std::unexpected(ExecutorError::invalid_operation(std::move(operation), std::move(reason)));
}

// The error helpers return a bare unexpected, which converts to an ExecutorResult of any value
// type, so the same helper serves functions with different results.
std::unexpected<ExecutorError> function_error(std::string_view name, std::string reason) {
  return fail(fmt::format("{} window function", name), std::move(reason));
}

std::unexpected<ExecutorError> window_argument_overflow(std::string_view name) {
  return function_error(name, "partition or argument exceeds supported range");
}

std::unexpected<ExecutorError> frame_overflow() {
  return fail("window frame", "window frame offset or resource count overflow");
}

std::unexpected<ExecutorError> range_error(std::string reason) { return fail("RANGE window frame", std::move(reason)); }

// `what` is a format string known only at run time and must hold one {} placeholder, which
// receives the budget limit.
std::unexpected<ExecutorError> budget_exceeded(std::string_view what) {
  return std::unexpected(ExecutorError(ExecutorError::ResourceExhausted{fmt::format(fmt::runtime(what), kWindowFrameBudget)}));
}

// ---- one partition's evaluation ----

// A frame: the inclusive positions [start, end]; none for an empty frame.
struct Frame {
  // Both ends count, so a frame covers end - start + 1 rows and cannot express zero rows; that is
  // why emptiness needs the optional around it.
  std::size_t start;
  std::size_t end;
};
using FrameRange = std::optional<Frame>;

// A window without a frame, or with RANGE from UNBOUNDED PRECEDING to
// CURRENT ROW, takes the default paths; every other frame is explicit.
bool explicit_frame(const WindowExpr& w) {
  // The units matter as well as the bounds: ROWS from UNBOUNDED PRECEDING to CURRENT ROW is
  // explicit, because it stops at the row itself, while the RANGE form runs on to the row's last
  // peer.
  if (!w.frame) return false;
  const ast::WindowFrame& f = *w.frame;
  return !(f.units == ast::WindowFrameUnits::Range && std::holds_alternative<fb::UnboundedPreceding>(f.start_bound) &&
           std::holds_alternative<fb::CurrentRow>(f.end_bound));
}

// A key of a RANGE frame as a number.
using RangeNumber = std::variant<__int128, double>;

// Lives for one partition and one window call. It holds references to the window, outputs, budgets
// and memory and a span over the rows, so all of them must outlive it. The statement timestamp is
// read once in the constructor so that every row is evaluated at the same time. The partition must
// not be empty, since several routines compute n_ - 1.
class PartitionEvaluation {
 public:
  PartitionEvaluation(const WindowExpr& window, std::span<const Row> rows, std::vector<SqlValue>& outputs,
                      WindowBudgets& budgets, WindowMemory& memory, evaluator::ConstantValues* constants)
      : w_(window),
        rows_(rows),
        n_(rows.size()),
        outputs_(outputs),
        budgets_(budgets),
        memory_(memory),
        timestamp_(evaluator::context::current_statement_timestamp()),
        constants_(constants) {}

  // The visit has no catch-all branch, so a new window function alternative fails to compile until
  // it is given a routine here.
  ExecutorResult<void> run() {
    return std::visit(Overloaded{
                          [&](const wf::RowNumber&) { return ranking(Ranking::RowNumber); },
                          [&](const wf::Rank&) { return ranking(Ranking::Rank); },
                          [&](const wf::DenseRank&) { return ranking(Ranking::DenseRank); },
                          [&](const wf::PercentRank&) { return ranking(Ranking::PercentRank); },
                          [&](const wf::CumeDist&) { return cume_dist(); },
                          [&](const wf::Ntile& f) { return ntile(f.buckets); },
                          [&](const wf::Aggregate& f) { return aggregate(f.aggregate); },
                          [&](const wf::Value& f) { return value(f.function); },
                          [&](const wf::Lag& f) { return evaluate_offset_window(f.function, false); },
                          [&](const wf::Lead& f) { return evaluate_offset_window(f.function, true); },
                      },
                      w_.function);
  }

 private:
  enum class Ranking { RowNumber, Rank, DenseRank, PercentRank };

  // `i` is a position in the sorted partition, not the row's place in the input; only set_output
  // translates between the two.
  ExecutorResult<SqlValue> eval(const TypedExpr& expr, std::size_t i) const {
    return evaluator::evaluate(expr, evaluator::EvalContext{rows_[i].values, timestamp_, constants_});
  }

  ExecutorResult<KeyValues> order_values(std::size_t i) const {
    return evaluate_sort_keys(w_.order_by, rows_[i].values, timestamp_, constants_);
  }

  // Peers are rows whose ORDER BY keys all compare equivalent, under the same ordering rules the
  // key list carries. RANGE offsets, by contrast, look at the first key alone.
  bool same_peers(const KeyValues& a, const KeyValues& b) const {
    return compare_key_values(a, b, w_.order_by) == std::weak_ordering::equivalent;
  }

  // ---- outputs ----

  ExecutorResult<void> set_output(std::size_t i, SqlValue value) {
    // The reservation comes before the value is stored, and it stays in place after this returns
    // because the output lives on in outputs_.
    QUIVEL_TRY(memory_.reserve_bytes(value.estimated_bytes()));
    const std::uint64_t position = rows_[i].row_id;
    if (position >= outputs_.size()) {
      return fail("window function", fmt::format("input row index {} is out of bounds", position));
    }
    // Results arrive in sorted order but land by row_id. If the first sorted row has row_id 7, its
    // result goes to slot 7, which keeps the outputs in input order.
    outputs_[position] = std::move(value);
    return {};
  }

  // Rows [from, to) all get `value`; its size is held once while the copies
  // are made.
  ExecutorResult<void> set_repeated_output(std::size_t from, std::size_t to, const SqlValue& value) {
    const std::uint64_t bytes = value.estimated_bytes();
    QUIVEL_TRY(memory_.reserve_bytes(bytes));
    for (std::size_t i = from; i < to; ++i) QUIVEL_TRY(set_output(i, value));
    return memory_.release_bytes(bytes);
  }

  // ---- ranking ----

  ExecutorResult<void> ranking(Ranking kind) {
    // Only the preceding row's keys are kept, which is enough because sorting puts peers next to
    // each other. For keys 10, 20, 20, 30 the rank runs 1, 2, 2, 4 and the dense rank 1, 2, 2, 3.
    KeyValues previous;
    std::int64_t rank = 1;
    std::int64_t dense = 1;
    for (std::size_t i = 0; i < n_; ++i) {
      QUIVEL_TRY_ASSIGN(KeyValues current, order_values(i));
      if (i > 0 && !same_peers(previous, current)) {
        // The rank jumps to the one-based position, leaving gaps after ties, while the dense rank
        // moves up by one per new peer group.
        rank = static_cast<std::int64_t>(i) + 1;
        ++dense;
      }
      previous = std::move(current);
      switch (kind) {
        case Ranking::RowNumber: QUIVEL_TRY(set_output(i, SqlValue::bigint(static_cast<std::int64_t>(i) + 1))); break;
        case Ranking::Rank: QUIVEL_TRY(set_output(i, SqlValue::bigint(rank))); break;
        case Ranking::DenseRank: QUIVEL_TRY(set_output(i, SqlValue::bigint(dense))); break;
        case Ranking::PercentRank: {
          // A single row would divide zero by zero, so it is given 0. Otherwise ranks 1, 2, 2, 4
          // over four rows give 0, 1/3, 1/3 and 1.
          const double percent = n_ == 1 ? 0.0 : static_cast<double>(rank - 1) / static_cast<double>(n_ - 1);
          QUIVEL_TRY(set_output(i, SqlValue::float64(percent)));
          break;
        }
      }
    }
    return {};
  }

  // Calls `visit(from, to)` for each peer group [from, to) in order; each
  // row is compared once, with its group's first row.
  template <class Visit>
  ExecutorResult<void> for_each_peer_group(Visit visit) const {
    std::size_t i = 0;
    std::optional<KeyValues> first;
    while (i < n_) {
      if (!first) {
        QUIVEL_TRY_ASSIGN(first, order_values(i));
      }
      std::size_t e = i + 1;
      // The row that ends one group starts the next, so its keys are carried over instead of being
      // evaluated again. At the end of the partition it stays empty and the outer loop finishes.
      std::optional<KeyValues> next_first;
      while (e < n_) {
        QUIVEL_TRY_ASSIGN(KeyValues next, order_values(e));
        if (!same_peers(*first, next)) {
          next_first = std::move(next);
          break;
        }
        ++e;
      }
      // A failing visit ends the walk at once, and groups after it are not visited.
      QUIVEL_TRY(visit(i, e));
      first = std::move(next_first);
      i = e;
    }
    return {};
  }

  // The end (one past the last row) of every row's peer group.
  ExecutorResult<std::vector<std::size_t>> peer_group_ends() const {
    // Stores the group's exclusive end for each of its rows, so keys 10, 20, 20, 30 give 1, 3, 3,
    // 4. A caller that needs an inclusive end subtracts one.
    std::vector<std::size_t> ends(n_);
    QUIVEL_TRY(for_each_peer_group([&](std::size_t from, std::size_t to) -> ExecutorResult<void> {
      for (std::size_t j = from; j < to; ++j) ends[j] = to;
      return {};
    }));
    return ends;
  }

  // The share of rows up to and including the row's last peer: for keys 10, 20, 20, 30 the results
  // are 0.25, 0.75, 0.75 and 1.
  ExecutorResult<void> cume_dist() {
    return for_each_peer_group([&](std::size_t from, std::size_t to) {
      return set_repeated_output(from, to, SqlValue::float64(static_cast<double>(to) / static_cast<double>(n_)));
    });
  }

  // ---- NTILE and NTH_VALUE arguments ----

  static ExecutorResult<std::uint64_t> positive_integer_argument(std::string_view name, const SqlValue& v) {
    // Null, zero, negative values and other types all fall through both tests to the same error,
    // so callers may divide by the result or subtract one from it.
    if (const auto* i = v.get_if<SqlValue::Integer>(); i != nullptr && i->value > 0) {
      return static_cast<std::uint64_t>(i->value);
    }
    if (const auto* b = v.get_if<SqlValue::BigInt>(); b != nullptr && b->value > 0) {
      return static_cast<std::uint64_t>(b->value);
    }
    return function_error(name, "argument must be a positive INTEGER");
  }

  // Checks the bucket count on every row before writing any output. The partition is not empty, so
  // after the loop `buckets` holds a positive value and the division is defined.
  ExecutorResult<void> ntile(const TypedExpr& argument) {
    std::uint64_t buckets = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      QUIVEL_TRY_ASSIGN(const SqlValue v, eval(argument, i));
      QUIVEL_TRY_ASSIGN(const std::uint64_t b, positive_integer_argument("NTILE", v));
      if (i == 0) {
        buckets = b;
      } else if (b != buckets) {
        return function_error("NTILE", "argument must be constant within a partition");
      }
    }
    const std::uint64_t n = n_;
    // Ten rows in 4 buckets give q = 2 and r = 2, so `large` is 6: rows 0 to 5 fill buckets 1 and
    // 2 with three rows each, and rows 6 to 9 fill buckets 3 and 4 with two each.
    const std::uint64_t q = n / buckets;
    const std::uint64_t r = n % buckets;
    std::uint64_t large = 0;  // the rows of the first r buckets, q + 1 each
    if (__builtin_mul_overflow(r, q + 1, &large)) {
      return window_argument_overflow("NTILE");
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t bucket = 0;
      // With fewer rows than buckets q is 0. Each row then gets a bucket of its own, and the
      // division by q in the last branch is not reached.
      if (n < buckets) {
        bucket = i + 1;
      } else if (i < large) {
        bucket = i / (q + 1) + 1;
      } else {
        bucket = (i - large) / q + r + 1;
      }
      QUIVEL_TRY(set_output(i, SqlValue::bigint(static_cast<std::int64_t>(bucket))));
    }
    return {};
  }

  // ---- LAG and LEAD ----

  ExecutorResult<void> evaluate_offset_window(const OffsetWindowFunction& f, bool lead) {
    // The offset is evaluated for each row, so it may differ between rows of one partition. A null
    // offset yields a default SqlValue for that row and skips both the value and the default
    // expression.
    for (std::size_t i = 0; i < n_; ++i) {
      std::uint64_t offset = 1;
      if (f.offset) {
        QUIVEL_TRY_ASSIGN(const SqlValue v, eval(*f.offset, i));
        if (v.is_null()) {
          QUIVEL_TRY(set_output(i, SqlValue()));
          continue;
        }
        std::int64_t given = 0;
        if (const auto* a = v.get_if<SqlValue::Integer>()) {
          given = a->value;
        } else if (const auto* b = v.get_if<SqlValue::BigInt>()) {
          given = b->value;
        } else {
          return fail("window offset", fmt::format("offset must be INTEGER, got {}", v.type_name()));
        }
        if (given < 0) return fail("window offset", "offset must be non-negative");
        offset = static_cast<std::uint64_t>(given);
      }
      std::optional<std::size_t> target;
      if (lead) {
        // Comparing with the rows that remain, rather than adding first, keeps a huge offset from
        // wrapping around. With 5 rows and i = 3, offset 1 reaches row 4 and offset 2 has no
        // target.
        if (offset < n_ - i) target = i + offset;
      } else if (offset <= i) {
        target = i - offset;
      }
      SqlValue result;
      if (target) {
        // The value is read from the target row but the default from the current one. The default
        // applies only when the target lies outside the partition; a null found at the target is
        // kept.
        QUIVEL_TRY_ASSIGN(result, eval(f.value, *target));
      } else if (f.default_value) {
        QUIVEL_TRY_ASSIGN(result, eval(*f.default_value, i));
      }
      QUIVEL_TRY(set_output(i, std::move(result)));
    }
    return {};
  }

  // ---- frames ----

  ExecutorResult<FrameRange> rows_frame_range(std::size_t i) const {
    const ast::WindowFrame& f = *w_.frame;
    std::size_t start = 0;
    bool empty = false;
    // Only FOLLOWING adds to the position, and it fails on overflow instead of wrapping to an
    // early row that would look like a valid bound.
    auto plus = [&](std::uint64_t k) -> ExecutorResult<std::size_t> {
      std::size_t sum = 0;
      if (__builtin_add_overflow(i, k, &sum)) return frame_overflow();
      return sum;
    };
    using R = ExecutorResult<void>;
    // A start before the partition is clamped to row 0, but a start past the last row leaves
    // nothing to read and makes the frame empty.
    QUIVEL_TRY(std::visit(Overloaded{
                              [&](const fb::UnboundedPreceding&) -> R { start = 0; return {}; },
                              [&](const fb::Preceding& p) -> R { start = p.value > i ? 0 : i - p.value; return {}; },
                              [&](const fb::CurrentRow&) -> R { start = i; return {}; },
                              [&](const fb::Following& p) -> R {
                                QUIVEL_TRY_ASSIGN(start, plus(p.value));
                                if (start >= n_) empty = true;
                                return {};
                              },
                              [&](const fb::UnboundedFollowing&) -> R { start = n_ - 1; return {}; },
                          },
                          f.start_bound));
    std::size_t end = 0;
    // The end bound mirrors the start: past the last row it is clamped, and before row 0 the frame
    // is empty. With 6 rows and i = 4, 1 FOLLOWING to 3 FOLLOWING gives 5 and 7, clamped to the
    // frame [5, 5].
    QUIVEL_TRY(std::visit(Overloaded{
                              [&](const fb::UnboundedPreceding&) -> R { end = 0; return {}; },
                              [&](const fb::Preceding& p) -> R {
                                if (p.value > i) empty = true; else end = i - p.value;
                                return {};
                              },
                              [&](const fb::CurrentRow&) -> R { end = i; return {}; },
                              [&](const fb::Following& p) -> R {
                                QUIVEL_TRY_ASSIGN(end, plus(p.value));
                                end = std::min(end, n_ - 1);
                                return {};
                              },
                              [&](const fb::UnboundedFollowing&) -> R { end = n_ - 1; return {}; },
                          },
                          f.end_bound));
    // The bounds can also cross inside the partition, as with 1 PRECEDING to 2 PRECEDING, and that
    // too is an empty frame.
    if (empty || end < start) return FrameRange{};
    return Frame{start, end};
  }

  // Integers are widened to 128 bits so that a 64-bit offset can be added or subtracted without
  // overflow. Null is rejected here like any non-numeric kind, so callers test for it first.
  static ExecutorResult<RangeNumber> range_numeric(const SqlValue& v) {
    switch (v.kind()) {
      case SqlValue::Kind::Integer: return RangeNumber{static_cast<__int128>(v.get_if<SqlValue::Integer>()->value)};
      case SqlValue::Kind::BigInt: return RangeNumber{static_cast<__int128>(v.get_if<SqlValue::BigInt>()->value)};
      case SqlValue::Kind::Float: return RangeNumber{static_cast<double>(v.get_if<SqlValue::Float>()->value)};
      case SqlValue::Kind::Double: return RangeNumber{v.get_if<SqlValue::Double>()->value};
      default: return range_error(fmt::format("ORDER BY value must be numeric, got {}", v.type_name()));
    }
  }

  // Integers beyond 2^53 in size may round here, which is why compare_numbers avoids this
  // conversion when both sides are integers.
  static double as_double(const RangeNumber& n) {
    if (const auto* i = std::get_if<__int128>(&n)) return static_cast<double>(*i);
    return std::get<double>(n);
  }

  // A key against the target: integers exactly, anything with a float as
  // floats; a NaN on either side cannot be placed.
  static ExecutorResult<std::partial_ordering> compare_numbers(const RangeNumber& key, const RangeNumber& target) {
    const auto* a = std::get_if<__int128>(&key);
    const auto* b = std::get_if<__int128>(&target);
    if (a != nullptr && b != nullptr) return *a < *b ? std::partial_ordering::less
                                             : *a > *b ? std::partial_ordering::greater
                                                       : std::partial_ordering::equivalent;
    const double x = as_double(key);
    const double y = as_double(target);
    if (std::isnan(x) || std::isnan(y)) return frame_overflow();
    return x <=> y;
  }

  // The values a RANGE frame reads, evaluated once per partition: every
  // row's ORDER BY values and the first key's value.
  struct RangeKeys {
    std::vector<KeyValues> order;
  };

  // Keys are kept by sorted position, so order[r] belongs to rows_[r]. Finding the frames scans
  // these keys again for every row, and evaluating the expressions each time would repeat that
  // work.
  ExecutorResult<RangeKeys> range_keys() const {
    RangeKeys keys;
    keys.order.reserve(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      QUIVEL_TRY_ASSIGN(auto v, order_values(i));
      keys.order.push_back(std::move(v));
    }
    return keys;
  }

  // Turns one bound into a position, or into nothing when no key satisfies an offset bound.
  // `is_start` decides which end of the peer group CURRENT ROW means and which way the offset scan
  // settles.
  ExecutorResult<std::optional<std::size_t>> range_boundary(const ast::WindowFrameBound& bound, bool is_start,
                                                            std::size_t first_peer, std::size_t last_peer,
                                                            const RangeKeys& keys, std::size_t i) const {
    using R = ExecutorResult<std::optional<std::size_t>>;
    const bool ascending = w_.order_by.front().asc;
    const auto peer = [&]() -> R { return is_start ? first_peer : last_peer; };
    const auto offset = [&](std::uint64_t k, bool preceding) -> R {
      const SqlValue& current = keys.order[i].front();
      // A null key has no distance to other keys, so an offset bound falls back to the row's own
      // peer group.
      if (current.is_null()) return peer();
      QUIVEL_TRY_ASSIGN(const RangeNumber number, range_numeric(current));
      // PRECEDING means smaller keys in ascending order and larger ones in descending order. From
      // key 10, 3 PRECEDING aims at 7 when ascending and at 13 when descending.
      const bool subtract = preceding == ascending;
      RangeNumber target;
      if (const auto* integer = std::get_if<__int128>(&number)) {
        const __int128 step = static_cast<__int128>(k);
        target = subtract ? *integer - step : *integer + step;
      } else {
        const double step = static_cast<double>(k);
        const double t = subtract ? std::get<double>(number) - step : std::get<double>(number) + step;
        // An infinite or NaN key, or a step that overflows to infinity, fails here, so the scan
        // always compares with a finite target.
        if (!std::isfinite(t)) return frame_overflow();
        target = t;
      }
      std::optional<std::size_t> found;
      // With ascending keys 1, 3, 4, 8 and the current key 4, 2 PRECEDING aims at 2 and starts at
      // row 1, while 2 FOLLOWING aims at 6 and ends at row 2.
      for (std::size_t r = 0; r < n_; ++r) {
        const SqlValue& v = keys.order[r].front();
        // Null keys are passed over without ending the scan, so it works whether they sort before
        // or after the other keys.
        if (v.is_null()) continue;
        QUIVEL_TRY_ASSIGN(const RangeNumber key, range_numeric(v));
        QUIVEL_TRY_ASSIGN(const std::partial_ordering c, compare_numbers(key, target));
        // Ascending keys run up to the target, descending ones down to it.
        const bool before_target = ascending ? c < 0 : c > 0;
        if (is_start) {
          // The first key at or past the target starts the frame, so the earliest of several equal
          // keys is chosen.
          if (!before_target) return std::optional<std::size_t>(r);
          continue;
        }
        // Keys equal to the target do not stop the scan, so the end settles on the last of them.
        // The first key beyond the target stops it, which relies on the rows being sorted.
        if (!before_target && c != 0) break;
        found = r;
      }
      return found;
    };
    return std::visit(Overloaded{
                          [&](const fb::UnboundedPreceding&) -> R { return std::size_t{0}; },
                          [&](const fb::UnboundedFollowing&) -> R { return n_ - 1; },
                          [&](const fb::CurrentRow&) -> R { return peer(); },
                          [&](const fb::Preceding& p) -> R { return offset(p.value, true); },
                          [&](const fb::Following& p) -> R { return offset(p.value, false); },
                      },
                      bound);
  }

  // The caller has checked that the window has ORDER BY keys.
  ExecutorResult<FrameRange> range_frame_range(std::size_t i, const RangeKeys& keys) const {
    // The peer group is found by walking outwards from the row, comparing every ORDER BY key. Both
    // bounds then share its first and last positions.
    std::size_t first = i;
    while (first > 0 && same_peers(keys.order[first - 1], keys.order[i])) --first;
    std::size_t last = i;
    while (last + 1 < n_ && same_peers(keys.order[last + 1], keys.order[i])) ++last;
    const ast::WindowFrame& f = *w_.frame;
    QUIVEL_TRY_ASSIGN(const auto start, range_boundary(f.start_bound, true, first, last, keys, i));
    QUIVEL_TRY_ASSIGN(const auto end, range_boundary(f.end_bound, false, first, last, keys, i));
    // A missing bound means that no key lies on the needed side of the target, for example a start
    // beyond the largest ascending key.
    if (!start || !end || *end < *start) return FrameRange{};
    return Frame{*start, *end};
  }

  // Charges three passes over the partition per row, matching the peer walk and the two boundary
  // scans: 1,000 rows cost 3,000,000 probes. The total adds up in the shared budgets, so
  // partitions given the same WindowBudgets draw on one limit.
  ExecutorResult<void> charge_probes() {
    std::uint64_t probes = 0;
    if (__builtin_mul_overflow(std::uint64_t{3}, std::uint64_t{n_}, &probes) ||
        __builtin_mul_overflow(probes, std::uint64_t{n_}, &probes) ||
        __builtin_add_overflow(budgets_.probes, probes, &budgets_.probes)) {
      return frame_overflow();
    }
    if (budgets_.probes > kWindowFrameBudget) {
      return budget_exceeded("explicit RANGE frame requires more than {} boundary probes");
    }
    return {};
  }

  // Every row's frame. An explicit RANGE frame charges the probe budget
  // first; the default frame is the partition (without ORDER BY) or the
  // rows up to the end of the row's peer group.
  ExecutorResult<std::vector<FrameRange>> frames() {
    std::vector<FrameRange> out;
    out.reserve(n_);
    // All default frames start at row 0. With ORDER BY, keys 10, 20, 20, 30 give the ends 0, 2, 2,
    // 3, so peers share one frame.
    if (!explicit_frame(w_)) {
      if (w_.order_by.empty()) {
        out.assign(n_, Frame{0, n_ - 1});
        return out;
      }
      QUIVEL_TRY_ASSIGN(const auto ends, peer_group_ends());
      for (std::size_t i = 0; i < n_; ++i) out.push_back(Frame{0, ends[i] - 1});
      return out;
    }
    if (w_.frame->units == ast::WindowFrameUnits::Rows) {
      for (std::size_t i = 0; i < n_; ++i) {
        QUIVEL_TRY_ASSIGN(auto frame, rows_frame_range(i));
        out.push_back(frame);
      }
      return out;
    }
    // The charge is made before the keys are evaluated, so an oversized partition is refused ahead
    // of the quadratic scan.
    QUIVEL_TRY(charge_probes());
    if (w_.order_by.empty()) return range_error("ORDER BY is required");
    QUIVEL_TRY_ASSIGN(const RangeKeys keys, range_keys());
    for (std::size_t i = 0; i < n_; ++i) {
      QUIVEL_TRY_ASSIGN(auto frame, range_frame_range(i, keys));
      out.push_back(frame);
    }
    return out;
  }

  // ---- FIRST_VALUE, LAST_VALUE, NTH_VALUE ----

  ExecutorResult<SqlValue> value_from_frame(const ValueWindowFunction& f, std::size_t i, FrameRange frame) const {
    using R = ExecutorResult<SqlValue>;
    return std::visit(Overloaded{
                          [&](const vf::FirstValue& v) -> R {
                            if (!frame) return SqlValue();
                            return eval(v.value, frame->start);
                          },
                          [&](const vf::LastValue& v) -> R {
                            if (!frame) return SqlValue();
                            return eval(v.value, frame->end);
                          },
                          [&](const vf::NthValue& v) -> R {
                            // The position argument is evaluated on the current row and checked
                            // even when the frame is empty, so an invalid argument is an error for
                            // any frame.
                            QUIVEL_TRY_ASSIGN(const SqlValue nth_value, eval(v.nth, i));
                            QUIVEL_TRY_ASSIGN(const std::uint64_t nth,
                                              positive_integer_argument("NTH_VALUE", nth_value));
                            if (!frame) return SqlValue();
                            std::size_t target = 0;
                            // The argument counts from one at the frame's start. In the frame [2,
                            // 5], 3 reads row 4, while 5 would need row 6 and yields a default
                            // SqlValue.
                            if (__builtin_add_overflow(frame->start, nth - 1, &target) || target > frame->end) {
                              return SqlValue();
                            }
                            return eval(v.value, target);
                          },
                      },
                      f);
  }

  ExecutorResult<void> value(const ValueWindowFunction& f) {
    QUIVEL_TRY_ASSIGN(const auto all, frames());
    for (std::size_t i = 0; i < n_; ++i) {
      QUIVEL_TRY_ASSIGN(auto v, value_from_frame(f, i, all[i]));
      QUIVEL_TRY(set_output(i, std::move(v)));
    }
    return {};
  }

  // ---- aggregates ----

  // One row into the accumulator, its reservation kept equal to what the
  // accumulator retains.
  ExecutorResult<void> update_accumulator(Accumulator& acc, std::uint64_t& last_retained) {
    // The inputs are reserved for the length of the update, on top of what the accumulator already
    // holds, so both are counted while they exist together.
    std::uint64_t input_bytes = 0;
    for (const auto& v : inputs_) input_bytes = aggregate::saturating_add(input_bytes, v.estimated_bytes());
    QUIVEL_TRY(memory_.reserve_bytes(input_bytes));
    QUIVEL_TRY(acc.update_values(inputs_));
    const std::uint64_t retained = acc.retained_bytes();
    // Only the change is booked: growth from 100 to 140 bytes reserves 40 more, and shrinking
    // gives the difference back. `last_retained` must then follow, because callers release exactly
    // that amount at the end.
    if (retained > last_retained) {
      QUIVEL_TRY(memory_.reserve_bytes(retained - last_retained));
    } else {
      QUIVEL_TRY(memory_.release_bytes(last_retained - retained));
    }
    last_retained = retained;
    return memory_.release_bytes(input_bytes);
  }

  // Fills the shared inputs_ buffer with the row's arguments and feeds it at once, so the buffer's
  // contents matter only until the next call.
  ExecutorResult<void> feed(const AggregateExpr& call, Accumulator& acc, std::uint64_t& retained, std::size_t i) {
    QUIVEL_TRY(aggregate::evaluate_aggregate_values(call, rows_[i].values, timestamp_, inputs_, constants_));
    return update_accumulator(acc, retained);
  }

  ExecutorResult<void> aggregate(const AggregateExpr& call) {
    if (call.filter || !call.order_by.empty()) {
      return fail("window aggregate", "FILTER and aggregate ORDER BY are not supported in window aggregate calls");
    }
    // The remaining paths need a single accumulator for the whole partition, because their frames
    // only ever grow. Explicit frames can also drop rows, so they are recomputed row by row.
    if (explicit_frame(w_)) return evaluate_framed_aggregate(call);

    std::unique_ptr<Accumulator> acc = aggregate::create_accumulator_for_aggregate(call);
    std::uint64_t retained = acc->retained_bytes();
    QUIVEL_TRY(memory_.reserve_bytes(retained));
    if (w_.order_by.empty()) {
      for (std::size_t i = 0; i < n_; ++i) QUIVEL_TRY(feed(call, *acc, retained, i));
      QUIVEL_TRY_ASSIGN(const SqlValue result, acc->finalize());
      QUIVEL_TRY(set_repeated_output(0, n_, result));
      return memory_.release_bytes(retained);
    }
    // Each peer group sees every row from the partition's start through
    // the end of its own group.
    QUIVEL_TRY(for_each_peer_group([&](std::size_t from, std::size_t to) -> ExecutorResult<void> {
      for (std::size_t r = from; r < to; ++r) QUIVEL_TRY(feed(call, *acc, retained, r));
      // The accumulator goes on taking rows after this, so finalize() must leave its state usable.
      // Summing 1, 2, 2, 5 ordered by value gives 1, 5, 5, 10, with both 2s added before either
      // gets its result.
      QUIVEL_TRY_ASSIGN(const SqlValue result, acc->finalize());
      return set_repeated_output(from, to, result);
    }));
    return memory_.release_bytes(retained);
  }

  // Counts the visits of all frames before feeding any row, so a call over budget fails before
  // aggregation starts. ROWS from UNBOUNDED PRECEDING to CURRENT ROW over 1,000 rows costs 500,500
  // visits.
  ExecutorResult<void> evaluate_framed_aggregate(const AggregateExpr& call) {
    QUIVEL_TRY_ASSIGN(const auto all, frames());
    for (const FrameRange& frame : all) {
      if (!frame) continue;
      if (__builtin_add_overflow(budgets_.visits, std::uint64_t{frame->end - frame->start + 1}, &budgets_.visits)) {
        return frame_overflow();
      }
    }
    if (budgets_.visits > kWindowFrameBudget) {
      return budget_exceeded("explicit window frame requires more than {} aggregate input visits");
    }
    for (std::size_t i = 0; i < n_; ++i) {
      // Each row starts from a fresh accumulator, so nothing leaks from one frame to the next. An
      // empty frame is still finalized and yields the aggregate's own result for no input.
      std::unique_ptr<Accumulator> acc = aggregate::create_accumulator_for_aggregate(call);
      std::uint64_t retained = acc->retained_bytes();
      QUIVEL_TRY(memory_.reserve_bytes(retained));
      if (all[i]) {
        for (std::size_t r = all[i]->start; r <= all[i]->end; ++r) QUIVEL_TRY(feed(call, *acc, retained, r));
      }
      QUIVEL_TRY_ASSIGN(SqlValue result, acc->finalize());
      QUIVEL_TRY(set_output(i, std::move(result)));
      QUIVEL_TRY(memory_.release_bytes(retained));
    }
    return {};
  }

  const WindowExpr& w_;
  std::span<const Row> rows_;
  std::size_t n_;
  std::vector<SqlValue>& outputs_;
  WindowBudgets& budgets_;
  WindowMemory& memory_;
  std::int64_t timestamp_;
  evaluator::ConstantValues* constants_;
  std::vector<SqlValue> inputs_;  // one row's aggregate inputs, reused
};

}  // namespace

// The values come back in the order of `exprs`, all evaluated at one timestamp. The first failing
// expression ends the call and its error is returned.
ExecutorResult<std::vector<SqlValue>> evaluate_exprs(std::span<const SqlValue> row, std::span<const TypedExpr> exprs,
                                                     evaluator::ConstantValues* constants) {
  std::vector<SqlValue> values;
  values.reserve(exprs.size());
  const evaluator::EvalContext ctx{row, evaluator::context::current_statement_timestamp(), constants};
  for (const auto& e : exprs) {
    QUIVEL_TRY_ASSIGN(auto v, evaluator::evaluate(e, ctx));
    values.push_back(std::move(v));
  }
  return values;
}

ExecutorResult<void> evaluate_partition(const WindowExpr& window, std::span<const Row> partition,
                                        std::vector<SqlValue>& outputs, WindowBudgets& budgets,
                                        WindowMemory& memory, evaluator::ConstantValues* constants) {
  // An empty partition has no outputs to write, and returning here upholds the non-empty rule that
  // PartitionEvaluation depends on.
  if (partition.empty()) return {};
  return PartitionEvaluation(window, partition, outputs, budgets, memory, constants).run();
}

// This list has to keep pace with the expressions evaluated for a window: function arguments,
// partition keys and ORDER BY keys. An aggregate's FILTER and own ORDER BY are left out because
// aggregate() rejects such calls.
evaluator::ConstantValues window_constants(const WindowExpr& window) {
  evaluator::ConstantValues constants;
  const auto offsets = [&](const OffsetWindowFunction& f) {
    constants.add(f.value);
    if (f.offset) constants.add(*f.offset);
    if (f.default_value) constants.add(*f.default_value);
  };
  // The last, generic branch takes the functions without arguments, such as RANK. A new function
  // that carries expressions would also compile through it, so it needs a branch of its own to
  // have them added.
  std::visit(Overloaded{
                 [&](const wf::Ntile& f) { constants.add(f.buckets); },
                 [&](const wf::Aggregate& f) {
                   if (f.aggregate.arg) constants.add(*f.aggregate.arg);
                   for (const auto& extra : f.aggregate.extra_args) constants.add(extra);
                 },
                 [&](const wf::Value& f) {
                   std::visit(Overloaded{
                                  [&](const value_window_function::NthValue& v) {
                                    constants.add(v.value);
                                    constants.add(v.nth);
                                  },
                                  [&](const auto& v) { constants.add(v.value); },
                              },
                              f.function);
                 },
                 [&](const wf::Lag& f) { offsets(f.function); },
                 [&](const wf::Lead& f) { offsets(f.function); },
                 [](const auto&) {},
             },
             window.function);
  for (const auto& key : window.partition_by) constants.add(key);
  for (const auto& key : window.order_by) constants.add(key.expr);
  return constants;
}

}  // namespace quivel_sql::query
