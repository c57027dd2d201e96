#include "sql/executor/query/columnar_fold.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "core/msgpack/describe.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/aggregate/hash_aggregate.h"
#include "sql/executor/query/columnar_value.h"

namespace quivel_sql::query::columnar_fold {

namespace {

namespace col = quivel_core::columnar;
namespace te = typed_expr;
using V = SqlValue;
using RT = ResolvedType;

// The domain a value is computed in, as the evaluator pairs its operands:
// two INTEGERs in 32 bits, integers of both widths in 64, anything with a
// DOUBLE in doubles.
enum class Domain : std::uint8_t { I32, I64, F64 };

Domain pairing(Domain a, Domain b) {
  if (a == Domain::F64 || b == Domain::F64) return Domain::F64;
  return a == Domain::I32 && b == Domain::I32 ? Domain::I32 : Domain::I64;
}

// One step of an argument's program; a step's operands come before it.
struct Step {
  enum class Op : std::uint8_t { Column, Constant, Add, Sub, Mul, Div, ToDouble };
  Op op;
  Domain domain;
  std::size_t column = 0;  // a Column's table column
  std::int64_t integer = 0;  // a Constant's value
  double real = 0.0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

enum class CallKind : std::uint8_t { CountRows, Count, WholeSum, RealSum, Avg, Min, Max };

struct Call {
  CallKind kind;
  std::uint32_t arg = 0;  // the root step of its argument, but for CountRows
  Domain domain = Domain::I64;
  bool narrow = false;  // a sum of INTEGER result, kept in 32 bits
};

struct Key {
  std::size_t column;
  Domain domain;  // I32 or I64 for integer keys
  bool text;
};

// Keys are coded for the table of groups by value: an integer from 0 to
// kSmallIntegers - 1 as itself plus one, a text as its place among the
// first kDictionary texts met plus one, NULL as 0; a key of no code takes
// the index by bytes. Within a chunk a value is coded or not whatever row
// it is met in, so each group is found by one road alone.
constexpr std::uint32_t kSmallIntegers = 1024;
constexpr std::uint32_t kDictionary = 15;
constexpr std::size_t kMostCodes = std::size_t{1} << 16;
constexpr std::uint32_t kNoGroup = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kNoCode = std::numeric_limits<std::uint32_t>::max();
// Rows computed at once: a slice's lanes, a few kilobytes each, stay in
// cache from the step that writes them to the call that reads them.
constexpr std::size_t kSliceRows = 4096;

std::optional<Domain> domain_of(const RT& type) {
  if (type.is<RT::Integer>()) return Domain::I32;
  if (type.is<RT::BigInt>()) return Domain::I64;
  if (type.is<RT::Double>()) return Domain::F64;
  return std::nullopt;
}

bool same_step(const Step& a, const Step& b) {
  // Constants compare by their bits, so that 0.0 and -0.0 stay two.
  return a.op == b.op && a.domain == b.domain && a.column == b.column && a.integer == b.integer &&
         std::bit_cast<std::uint64_t>(a.real) == std::bit_cast<std::uint64_t>(b.real) && a.left == b.left &&
         a.right == b.right;
}

// The step, or the same step made before: a column read by several calls
// (price, price * (1 - disc), ...) is read once a group.
std::optional<std::uint32_t> push(std::vector<Step>& steps, Step step) {
  const auto it = std::ranges::find_if(steps, [&](const Step& s) { return same_step(s, step); });
  if (it != steps.end()) return static_cast<std::uint32_t>(it - steps.begin());
  steps.push_back(step);
  return static_cast<std::uint32_t>(steps.size() - 1);
}

std::optional<std::uint32_t> compile_value(const TypedExpr& expr, const std::vector<catalog::ColumnMetadata>& columns,
                                           std::vector<Step>& steps) {
  if (const auto* c = std::get_if<te::ColumnRef>(&expr.kind)) {
    if (c->column_index >= columns.size()) return std::nullopt;
    const auto domain = domain_of(columns[c->column_index].data_type);
    if (!domain) return std::nullopt;
    return push(steps, {Step::Op::Column, *domain, static_cast<std::size_t>(c->column_index)});
  }
  if (std::holds_alternative<te::Literal>(expr.kind)) {
    // A literal reads no row.
    const auto value = evaluator::evaluate(expr, evaluator::EvalContext{});
    if (!value) return std::nullopt;
    if (const auto* i = value->get_if<V::Integer>()) return push(steps, {Step::Op::Constant, Domain::I32, 0, i->value});
    if (const auto* b = value->get_if<V::BigInt>()) return push(steps, {Step::Op::Constant, Domain::I64, 0, b->value});
    if (const auto* d = value->get_if<V::Double>()) {
      return push(steps, {Step::Op::Constant, Domain::F64, 0, 0, d->value});
    }
    return std::nullopt;
  }
  if (const auto* b = std::get_if<te::BinaryOp>(&expr.kind)) {
    Step::Op op;
    switch (b->op) {
      case ast::BinaryOp::Add: op = Step::Op::Add; break;
      case ast::BinaryOp::Sub: op = Step::Op::Sub; break;
      case ast::BinaryOp::Mul: op = Step::Op::Mul; break;
      case ast::BinaryOp::Div: op = Step::Op::Div; break;
      default: return std::nullopt;
    }
    const auto left = compile_value(*b->left, columns, steps);
    if (!left) return std::nullopt;
    const auto right = compile_value(*b->right, columns, steps);
    if (!right) return std::nullopt;
    const Domain domain = pairing(steps[*left].domain, steps[*right].domain);
    // Whole-number division truncates and fails in ways not worth copying.
    if (op == Step::Op::Div && domain != Domain::F64) return std::nullopt;
    // An integer literal beside a DOUBLE, widened once as the evaluator
    // widens it a row (the 1 of 1 - disc).
    const auto widened = [&](std::uint32_t s) {
      const Step& c = steps[s];
      if (domain != Domain::F64 || c.op != Step::Op::Constant || c.domain == Domain::F64) return std::optional(s);
      return push(steps, {Step::Op::Constant, Domain::F64, 0, 0, static_cast<double>(c.integer)});
    };
    const auto wide_left = widened(*left);
    const auto wide_right = widened(*right);
    if (!wide_left || !wide_right) return std::nullopt;
    return push(steps, {op, domain, 0, 0, 0.0, *wide_left, *wide_right});
  }
  if (const auto* c = std::get_if<te::Cast>(&expr.kind)) {
    const auto inner = compile_value(*c->expr, columns, steps);
    if (!inner) return std::nullopt;
    const Domain from = steps[*inner].domain;
    const auto to = domain_of(c->target_type);
    if (to == from) return inner;
    // An INTEGER is exactly a DOUBLE.
    if (from == Domain::I32 && to == Domain::F64) return push(steps, {Step::Op::ToDouble, Domain::F64, 0, 0, 0.0, *inner});
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Call> compile_call(const AggregateExpr& call, const std::vector<catalog::ColumnMetadata>& columns,
                                 std::vector<Step>& steps) {
  if (call.distinct || call.filter || !call.order_by.empty() || !call.extra_args.empty()) return std::nullopt;
  const bool count = std::holds_alternative<aggregate_function::Count>(call.function);
  if (count && !call.arg) return Call{CallKind::CountRows};
  if (!call.arg) return std::nullopt;
  const auto arg = compile_value(*call.arg, columns, steps);
  if (!arg) return std::nullopt;
  Call out{CallKind::Count, *arg, steps[*arg].domain};
  if (count) return out;
  if (std::holds_alternative<aggregate_function::Sum>(call.function)) {
    if (call.result_type.is<RT::Double>()) {
      out.kind = CallKind::RealSum;
    } else if (call.result_type.is<RT::BigInt>() || (call.result_type.is<RT::Integer>() && out.domain == Domain::I32)) {
      if (out.domain == Domain::F64) return std::nullopt;
      out.kind = CallKind::WholeSum;
      out.narrow = call.result_type.is<RT::Integer>();
    } else {
      return std::nullopt;
    }
    return out;
  }
  if (std::holds_alternative<aggregate_function::Avg>(call.function)) {
    if (!call.result_type.is<RT::Double>()) return std::nullopt;
    out.kind = CallKind::Avg;
    return out;
  }
  if (std::holds_alternative<aggregate_function::Min>(call.function)) {
    out.kind = CallKind::Min;
    return out;
  }
  if (std::holds_alternative<aggregate_function::Max>(call.function)) {
    out.kind = CallKind::Max;
    return out;
  }
  return std::nullopt;
}

}  // namespace

struct BatchFold::Plan {
  std::vector<Key> keys;
  std::vector<Step> steps;
  std::vector<Call> calls;
  // Each key's weight in its group's code, and the codes there are; no
  // weights where the keys have too many codes for a table.
  std::vector<std::size_t> weights;
  std::size_t codes = 0;
};

BatchFold::BatchFold() = default;
BatchFold::BatchFold(BatchFold&&) noexcept = default;
BatchFold& BatchFold::operator=(BatchFold&&) noexcept = default;
BatchFold::~BatchFold() = default;

std::optional<BatchFold> BatchFold::compile(std::span<const TypedExpr> group_keys,
                                            std::span<const AggregateExpr> aggregates,
                                            const std::vector<catalog::ColumnMetadata>& columns) {
  auto plan = std::make_unique<Plan>();
  std::vector<std::size_t> read;
  std::vector<std::size_t> text_keys;
  for (const TypedExpr& key : group_keys) {
    const auto* c = std::get_if<te::ColumnRef>(&key.kind);
    if (c == nullptr || c->column_index >= columns.size()) return std::nullopt;
    const RT& type = columns[c->column_index].data_type;
    const auto column = static_cast<std::size_t>(c->column_index);
    if (type.is<RT::Text>()) {
      plan->keys.push_back({column, Domain::I64, true});
      text_keys.push_back(column);
    } else if (const auto domain = domain_of(type); domain && *domain != Domain::F64) {
      plan->keys.push_back({column, *domain, false});
    } else {
      return std::nullopt;
    }
    read.push_back(column);
  }
  for (const AggregateExpr& call : aggregates) {
    const auto compiled = compile_call(call, columns, plan->steps);
    if (!compiled) return std::nullopt;
    plan->calls.push_back(*compiled);
  }
  for (const Step& step : plan->steps) {
    if (step.op == Step::Op::Column) read.push_back(step.column);
  }
  std::size_t codes = 1;
  for (const Key& key : plan->keys) {
    plan->weights.push_back(codes);
    codes *= 1 + (key.text ? kDictionary : kSmallIntegers);
    if (codes > kMostCodes) break;
  }
  if (codes > kMostCodes) {
    plan->weights.clear();
  } else {
    plan->codes = codes;
  }
  std::ranges::sort(read);
  const auto [first, last] = std::ranges::unique(read);
  read.erase(first, last);
  std::ranges::sort(text_keys);
  const auto [text_first, text_last] = std::ranges::unique(text_keys);
  text_keys.erase(text_first, text_last);
  BatchFold out;
  out.plan_ = std::move(plan);
  out.columns_ = std::move(read);
  out.text_keys_ = std::move(text_keys);
  return out;
}

// What one chunk has folded, and what it reuses from group to group.
struct BatchFold::Chunk::State {
  State(const Plan& p, std::atomic<std::uint64_t>& g) : plan(p), shared_groups(g) {}

  // A group's states for one call.
  struct CallStates {
    std::vector<std::uint64_t> counts;
    std::vector<std::int64_t> integers;
    std::vector<double> reals;
    std::vector<std::uint8_t> has;
  };
  // Where a key's values are read in the group folded: a column of the
  // batch, or a packed text column.
  struct KeySource {
    const std::optional<col::Bitmap>* nulls = nullptr;
    const std::vector<std::int64_t>* integers = nullptr;
    const std::vector<std::string>* strings = nullptr;
    const col::PackedBinary* packed = nullptr;
    std::size_t size = 0;

    bool is_null(std::size_t r) const { return columnar_scan::is_null_cell(*nulls, r); }
    std::string_view text(std::size_t r) const {
      return packed != nullptr ? (*packed)[r] : std::string_view((*strings)[r]);
    }
  };
  // One step's values over the rows folded, NULL where `nulls` is set.
  struct Lane {
    std::vector<std::int64_t> integers;
    std::vector<double> reals;
    std::vector<std::uint8_t> nulls;
    bool any_null = false;  // whether some entry of `nulls` is set
    // The values read: the lane's own, or a column's array in place where
    // the rows are consecutive and the column holds them as they are read.
    const std::int64_t* integer_values = nullptr;
    const double* real_values = nullptr;

    std::size_t size() const { return nulls.size(); }
  };

  bool evaluate(std::size_t s, const col::segment_v2::RecordBatch& batch, std::span<const std::size_t> positions,
                std::span<const std::uint32_t> rows);
  // Step s's values as doubles, integers widened into scratch `scratch`.
  const double* reals_of(std::uint32_t s, std::size_t scratch);
  // The code of a text key's value: its place among the texts coded so
  // far, plus one; kNoCode once kDictionary texts were coded before it.
  std::uint32_t text_code(std::size_t key, std::string_view text);
  std::uint32_t coded_text(std::size_t key, std::string_view text);
  // Where each key is read; false where one is in neither place, or not
  // in the form its type is stored in.
  bool find_keys(const col::segment_v2::RecordBatch& batch, std::span<const std::size_t> positions,
                 std::span<const PackedText> texts, std::size_t rows_needed);
  bool find_groups(std::span<const std::uint32_t> rows);
  // The group of row `r`, made when new; kNoGroup where the group gives way.
  std::uint32_t group_by_bytes(std::size_t r);
  std::uint32_t make_group(std::size_t r);
  // Every call's fresh state for the next group.
  void add_states() {
    for (CallStates& states : calls) {
      states.counts.push_back(0);
      states.integers.push_back(0);
      states.reals.push_back(-0.0);
      states.has.push_back(0);
    }
  }
  bool fold(const Call& call, CallStates& states);

  const Plan& plan;
  std::atomic<std::uint64_t>& shared_groups;
  std::size_t group_count = 0;
  std::vector<SqlValue> key_values;  // the keys of group g at g * keys
  std::vector<std::uint32_t> coded;  // the group of each code
  // A text key's coded texts, and where each may be found by its length
  // and its last byte (kNoCode where none is).
  std::vector<std::vector<std::string>> dictionaries;
  std::vector<std::array<std::uint32_t, 256>> dictionary_slots;
  // The code of each one-byte text met (kNoCode for one not yet met).
  std::vector<std::array<std::uint32_t, 256>> one_byte_codes;
  // The groups of the keys without a code, numbered in the index in the
  // order it met them, and the group of each.
  aggregate::GroupIndex index;
  std::vector<std::uint32_t> by_bytes;
  std::string bytes;
  std::vector<CallStates> calls;
  // Scratch of the group folded.
  std::vector<std::uint32_t> groups;  // of each row folded
  std::vector<std::uint32_t> codes;   // of each row folded, kNoCode for none
  std::vector<Lane> lanes;
  std::vector<double> widened[2];
  std::vector<KeySource> key_sources;
};

namespace {

// The batch column holding table column `position`; none where the batch
// lacks it.
std::optional<std::size_t> batch_column(std::span<const std::size_t> positions, std::size_t position) {
  const auto it = std::ranges::find(positions, position);
  if (it == positions.end()) return std::nullopt;
  return static_cast<std::size_t>(it - positions.begin());
}

template <class I>
bool whole_step(Step::Op op, I a, I b, I& out) {
  switch (op) {
    case Step::Op::Add: return !__builtin_add_overflow(a, b, &out);
    case Step::Op::Sub: return !__builtin_sub_overflow(a, b, &out);
    case Step::Op::Mul: return !__builtin_mul_overflow(a, b, &out);
    default: return false;
  }
}

}  // namespace

bool BatchFold::Chunk::State::evaluate(std::size_t s, const col::segment_v2::RecordBatch& in,
                                       std::span<const std::size_t> positions, std::span<const std::uint32_t> rows) {
  const Step& step = plan.steps[s];
  Lane& lane = lanes[s];
  const std::size_t n = rows.size();
  lane.nulls.assign(n, 0);
  lane.any_null = false;
  if (step.domain == Domain::F64) {
    lane.reals.resize(n);
  } else {
    lane.integers.resize(n);
  }
  lane.integer_values = lane.integers.data();
  lane.real_values = lane.reals.data();
  // Ascending rows are consecutive where they span no more than they count.
  const bool consecutive = n > 0 && rows.back() - rows.front() == n - 1;
  switch (step.op) {
    case Step::Op::Column: {
      const auto j = batch_column(positions, step.column);
      if (!j) return false;
      const col::Column& column = in.columns[*j];
      const auto& nulls = in.null_bitmaps[*j];
      if (!rows.empty() && rows.back() >= column.size()) return false;
      if (nulls) {
        for (std::size_t i = 0; i < n; ++i) lane.nulls[i] = columnar_scan::is_null_cell(nulls, rows[i]);
        lane.any_null = std::ranges::find(lane.nulls, 1) != lane.nulls.end();
      }
      if (step.domain == Domain::F64) {
        const auto* values = column.get_if<col::Column::Float64>();
        if (values == nullptr) return false;
        if (consecutive) {
          lane.real_values = values->values.data() + rows.front();
        } else {
          for (std::size_t i = 0; i < n; ++i) lane.reals[i] = values->values[rows[i]];
        }
        return true;
      }
      const auto* values = column.get_if<col::Column::Int64>();
      if (values == nullptr) return false;
      if (step.domain == Domain::I32) {
        // An INTEGER is its value's low 32 bits: read, not in place.
        for (std::size_t i = 0; i < n; ++i) lane.integers[i] = columnar_scan::stored_integer(values->values[rows[i]]);
      } else if (consecutive) {
        lane.integer_values = values->values.data() + rows.front();
      } else {
        for (std::size_t i = 0; i < n; ++i) lane.integers[i] = values->values[rows[i]];
      }
      return true;
    }
    case Step::Op::Constant:
      if (step.domain == Domain::F64) {
        std::ranges::fill(lane.reals, step.real);
      } else {
        std::ranges::fill(lane.integers, step.integer);
      }
      return true;
    case Step::Op::ToDouble: {
      const Lane& a = lanes[step.left];
      lane.nulls = a.nulls;
      lane.any_null = a.any_null;
      for (std::size_t i = 0; i < n; ++i) lane.reals[i] = static_cast<double>(a.integer_values[i]);
      return true;
    }
    default: break;
  }
  const Lane& a = lanes[step.left];
  const Lane& b = lanes[step.right];
  lane.any_null = a.any_null || b.any_null;
  if (lane.any_null) {
    for (std::size_t i = 0; i < n; ++i) lane.nulls[i] = a.nulls[i] | b.nulls[i];
  }
  if (step.domain == Domain::F64) {
    const double* x = reals_of(step.left, 0);
    const double* y = reals_of(step.right, 1);
    double* out = lane.reals.data();
    switch (step.op) {
      case Step::Op::Add: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] + y[i]; break;
      case Step::Op::Sub: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] - y[i]; break;
      case Step::Op::Mul: for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * y[i]; break;
      default:
        for (std::size_t i = 0; i < n; ++i) {
          if (y[i] == 0.0) {
            // NULL over zero is NULL; anything else over zero fails.
            if (!lane.nulls[i]) return false;
            out[i] = 0.0;
          } else {
            out[i] = x[i] / y[i];
          }
        }
        break;
    }
    return true;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (lane.nulls[i]) {
      lane.integers[i] = 0;
      continue;
    }
    if (step.domain == Domain::I32) {
      std::int32_t out;
      if (!whole_step<std::int32_t>(step.op, static_cast<std::int32_t>(a.integer_values[i]),
                                    static_cast<std::int32_t>(b.integer_values[i]), out)) {
        return false;
      }
      lane.integers[i] = out;
    } else if (!whole_step<std::int64_t>(step.op, a.integer_values[i], b.integer_values[i], lane.integers[i])) {
      return false;
    }
  }
  return true;
}

const double* BatchFold::Chunk::State::reals_of(std::uint32_t s, std::size_t scratch) {
  if (plan.steps[s].domain == Domain::F64) return lanes[s].real_values;
  // Integers of either width, exactly as the evaluator widens them.
  std::vector<double>& out = widened[scratch];
  const std::int64_t* in = lanes[s].integer_values;
  out.resize(lanes[s].size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<double>(in[i]);
  return out.data();
}

std::uint32_t BatchFold::Chunk::State::make_group(std::size_t r) {
  // The shared count keeps its increment past the limit, as the row
  // fold's does.
  if (shared_groups.fetch_add(1, std::memory_order_relaxed) + 1 > aggregate::kMaxGroups) return kNoGroup;
  for (std::size_t k = 0; k < plan.keys.size(); ++k) {
    const KeySource& source = key_sources[k];
    if (source.is_null(r)) {
      key_values.emplace_back();
    } else if (plan.keys[k].text) {
      const std::string_view text = source.text(r);
      if (quivel_core::msgpack::check_utf8(text)) return kNoGroup;
      key_values.push_back(V::text(std::string(text)));
    } else {
      const std::int64_t v = (*source.integers)[r];
      key_values.push_back(plan.keys[k].domain == Domain::I32 ? V::integer(columnar_scan::stored_integer(v))
                                                              : V::bigint(v));
    }
  }
  add_states();
  return static_cast<std::uint32_t>(group_count++);
}

std::uint32_t BatchFold::Chunk::State::group_by_bytes(std::size_t r) {
  bytes.clear();
  for (std::size_t k = 0; k < plan.keys.size(); ++k) {
    const KeySource& source = key_sources[k];
    if (source.is_null(r)) {
      bytes.push_back('\0');
      continue;
    }
    bytes.push_back('\1');
    if (plan.keys[k].text) {
      const std::string_view text = source.text(r);
      const auto size = static_cast<std::uint32_t>(text.size());
      bytes.append(reinterpret_cast<const char*>(&size), sizeof size);
      bytes.append(text);
    } else {
      std::int64_t v = (*source.integers)[r];
      if (plan.keys[k].domain == Domain::I32) v = columnar_scan::stored_integer(v);
      bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  const std::uint32_t hash = aggregate::GroupIndex::hash_of(bytes);
  const auto [entry, fresh] = index.find_or_insert(bytes, hash, by_bytes.size());
  if (!fresh) return by_bytes[entry];
  // A group that cannot be made gives the chunk way, index and all.
  by_bytes.push_back(make_group(r));
  return by_bytes.back();
}

namespace {

// Key texts are short: compared in place, without a call.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::size_t dictionary_slot(std::string_view text) {
  return (text.size() * 31 + (text.empty() ? 0 : static_cast<unsigned char>(text.back()))) & 255;
}

}  // namespace

std::uint32_t BatchFold::Chunk::State::text_code(std::size_t key, std::string_view text) {
  // A one-byte text, the commonest flag, by its byte alone.
  std::uint32_t* by_byte = text.size() == 1 ? &one_byte_codes[key][static_cast<unsigned char>(text[0])] : nullptr;
  if (by_byte != nullptr && *by_byte != kNoCode) return *by_byte;
  const std::uint32_t code = coded_text(key, text);
  if (by_byte != nullptr) *by_byte = code;
  return code;
}

std::uint32_t BatchFold::Chunk::State::coded_text(std::size_t key, std::string_view text) {
  std::vector<std::string>& known = dictionaries[key];
  std::uint32_t& slot = dictionary_slots[key][dictionary_slot(text)];
  if (slot != kNoCode && same_text(known[slot], text)) return slot + 1;
  const auto it = std::ranges::find_if(known, [&](const std::string& k) { return same_text(k, text); });
  if (it != known.end()) return static_cast<std::uint32_t>(it - known.begin()) + 1;
  if (known.size() == kDictionary) return kNoCode;
  known.emplace_back(text);
  if (slot == kNoCode) slot = static_cast<std::uint32_t>(known.size() - 1);
  return static_cast<std::uint32_t>(known.size());
}

bool BatchFold::Chunk::State::find_keys(const col::segment_v2::RecordBatch& in, std::span<const std::size_t> positions,
                                        std::span<const PackedText> texts, std::size_t rows_needed) {
  key_sources.clear();
  for (const Key& key : plan.keys) {
    KeySource source;
    const auto packed = key.text ? std::ranges::find(texts, key.column, &PackedText::position) : texts.end();
    if (packed != texts.end()) {
      source.nulls = &packed->chunk->nulls;
      source.packed = &packed->chunk->values;
      source.size = source.packed->size();
    } else {
      const auto j = batch_column(positions, key.column);
      if (!j) return false;
      const col::Column& column = in.columns[*j];
      source.nulls = &in.null_bitmaps[*j];
      if (key.text) {
        const auto* strings = column.get_if<col::Column::Binary>();
        if (strings == nullptr) return false;
        source.strings = &strings->values;
      } else {
        const auto* integers = column.get_if<col::Column::Int64>();
        if (integers == nullptr) return false;
        source.integers = &integers->values;
      }
      source.size = column.size();
    }
    if (rows_needed > source.size) return false;
    key_sources.push_back(source);
  }
  return true;
}

bool BatchFold::Chunk::State::find_groups(std::span<const std::uint32_t> rows) {
  const std::size_t n = rows.size();
  groups.assign(n, 0);
  if (plan.keys.empty()) return true;
  if (dictionaries.empty()) {
    dictionaries.resize(plan.keys.size());
    std::array<std::uint32_t, 256> none;
    none.fill(kNoCode);
    dictionary_slots.assign(plan.keys.size(), none);
    one_byte_codes.assign(plan.keys.size(), none);
  }
  if (coded.empty() && plan.codes > 0) coded.assign(plan.codes, kNoGroup);
  // Each row's code, a key at a time; kNoCode once a key of it has none.
  codes.assign(n, plan.weights.empty() ? kNoCode : 0);
  for (std::size_t k = 0; k < plan.keys.size() && !plan.weights.empty(); ++k) {
    const KeySource& source = key_sources[k];
    const auto& nulls = *source.nulls;
    const auto weight = static_cast<std::uint32_t>(plan.weights[k]);
    if (plan.keys[k].text && source.packed != nullptr && source.packed->width() == 1) {
      // One-byte texts, the commonest flags, by their byte alone.
      const auto* bytes = reinterpret_cast<const unsigned char*>(source.packed->data());
      const std::array<std::uint32_t, 256>& by_byte = one_byte_codes[k];
      for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] == kNoCode || columnar_scan::is_null_cell(nulls, rows[i])) continue;
        std::uint32_t c = by_byte[bytes[rows[i]]];
        if (c == kNoCode) c = text_code(k, (*source.packed)[rows[i]]);
        codes[i] = c == kNoCode ? kNoCode : codes[i] + c * weight;
      }
    } else if (plan.keys[k].text) {
      const auto code_all = [&](const auto& texts) {
        for (std::size_t i = 0; i < n; ++i) {
          if (codes[i] == kNoCode || columnar_scan::is_null_cell(nulls, rows[i])) continue;
          const std::uint32_t c = text_code(k, texts[rows[i]]);
          codes[i] = c == kNoCode ? kNoCode : codes[i] + c * weight;
        }
      };
      source.packed != nullptr ? code_all(*source.packed) : code_all(*source.strings);
    } else {
      const auto& values = *source.integers;
      const bool narrow = plan.keys[k].domain == Domain::I32;
      for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] == kNoCode || columnar_scan::is_null_cell(nulls, rows[i])) continue;
        const std::int64_t v = narrow ? columnar_scan::stored_integer(values[rows[i]]) : values[rows[i]];
        codes[i] = v >= 0 && v < kSmallIntegers ? codes[i] + (static_cast<std::uint32_t>(v) + 1) * weight : kNoCode;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t group;
    if (codes[i] != kNoCode) {
      group = coded[codes[i]];
      if (group == kNoGroup) group = coded[codes[i]] = make_group(rows[i]);
    } else {
      group = group_by_bytes(rows[i]);
    }
    if (group == kNoGroup) return false;
    groups[i] = group;
  }
  return true;
}

bool BatchFold::Chunk::State::fold(const Call& call, CallStates& states) {
  // Through unaliased pointers: a store to `has`, a byte, could otherwise
  // be any of the others, which every row would then read again.
  const std::size_t n = groups.size();
  const std::uint32_t* __restrict in_group = groups.data();
  std::uint64_t* __restrict counts = states.counts.data();
  std::int64_t* __restrict integers = states.integers.data();
  double* __restrict reals = states.reals.data();
  std::uint8_t* __restrict has = states.has.data();
  if (call.kind == CallKind::CountRows) {
    for (std::size_t i = 0; i < n; ++i) ++counts[in_group[i]];
    return true;
  }
  const Lane& lane = lanes[call.arg];
  const std::uint8_t* __restrict nulls = lane.nulls.data();
  const bool real = call.domain == Domain::F64;
  switch (call.kind) {
    case CallKind::Count:
      for (std::size_t i = 0; i < n; ++i) counts[in_group[i]] += nulls[i] ? 0 : 1;
      return true;
    case CallKind::WholeSum: {
      const std::int64_t* __restrict x = lane.integer_values;
      for (std::size_t i = 0; i < n; ++i) {
        if (nulls[i]) continue;
        // A sum starts at 0, to which its first value adds exactly.
        const std::uint32_t g = in_group[i];
        has[g] = 1;
        if (call.narrow) {
          std::int32_t out;
          if (__builtin_add_overflow(static_cast<std::int32_t>(integers[g]), static_cast<std::int32_t>(x[i]), &out)) {
            return false;
          }
          integers[g] = out;
        } else if (__builtin_add_overflow(integers[g], x[i], &integers[g])) {
          return false;
        }
      }
      return true;
    }
    case CallKind::RealSum:
    case CallKind::Avg: {
      // A sum starts at -0.0, to which its first value adds as itself (0.0
      // would make a -0.0 0.0).
      const double* __restrict x = reals_of(call.arg, 0);
      const auto add = [&]<bool kAvg, bool kNulls>() {
        for (std::size_t i = 0; i < n; ++i) {
          if (kNulls && nulls[i]) continue;
          const std::uint32_t g = in_group[i];
          reals[g] += x[i];
          has[g] = 1;
          if (kAvg) ++counts[g];
        }
      };
      const bool avg = call.kind == CallKind::Avg;
      if (lane.any_null) {
        avg ? add.operator()<true, true>() : add.operator()<false, true>();
      } else {
        avg ? add.operator()<true, false>() : add.operator()<false, false>();
      }
      return true;
    }
    case CallKind::Min:
    case CallKind::Max: {
      const bool max = call.kind == CallKind::Max;
      for (std::size_t i = 0; i < n; ++i) {
        if (nulls[i]) continue;
        const std::uint32_t g = in_group[i];
        if (real) {
          const double x = lane.real_values[i];
          // The row fold fails on a NaN met beside another value.
          if (std::isnan(x)) return false;
          if (!has[g] || (max ? x > reals[g] : x < reals[g])) reals[g] = x;
        } else {
          const std::int64_t x = lane.integer_values[i];
          if (!has[g] || (max ? x > integers[g] : x < integers[g])) integers[g] = x;
        }
        has[g] = 1;
      }
      return true;
    }
    case CallKind::CountRows: break;
  }
  return true;
}

BatchFold::Chunk::Chunk(const Plan& plan, std::atomic<std::uint64_t>& groups)
    : state_(std::make_unique<State>(plan, groups)) {
  state_->calls.resize(plan.calls.size());
  state_->lanes.resize(plan.steps.size());
  if (plan.keys.empty()) {
    // The one group of an aggregate without keys, which no input also has.
    state_->add_states();
    state_->group_count = 1;
  }
}

BatchFold::Chunk::~Chunk() = default;

bool BatchFold::counts_rows_only() const {
  return plan_->keys.empty() &&
         std::ranges::all_of(plan_->calls, [](const Call& call) { return call.kind == CallKind::CountRows; });
}

void BatchFold::Chunk::add_rows(std::size_t n) {
  for (State::CallStates& states : state_->calls) states.counts[0] += n;
}

std::unique_ptr<BatchFold::Chunk> BatchFold::start(std::atomic<std::uint64_t>& groups) const {
  return std::make_unique<Chunk>(*plan_, groups);
}

bool BatchFold::Chunk::add(const col::segment_v2::RecordBatch& batch, std::span<const std::size_t> positions,
                           std::span<const std::uint32_t> rows, std::span<const PackedText> texts) {
  State& s = *state_;
  if (rows.empty()) return true;
  if (batch.columns.size() != positions.size() || batch.null_bitmaps.size() != positions.size()) {
    if (!positions.empty()) return false;
  }
  if (!s.find_keys(batch, positions, texts, rows.back() + std::size_t{1})) return false;
  // A slice of the rows at a time, in order, so that the lanes stay in
  // cache between the steps that write them and the calls that read them.
  for (std::size_t first = 0; first < rows.size(); first += kSliceRows) {
    const std::span<const std::uint32_t> slice = rows.subspan(first, std::min(kSliceRows, rows.size() - first));
    for (std::size_t step = 0; step < s.plan.steps.size(); ++step) {
      if (!s.evaluate(step, batch, positions, slice)) return false;
    }
    if (!s.find_groups(slice)) return false;
    for (std::size_t c = 0; c < s.plan.calls.size(); ++c) {
      if (!s.fold(s.plan.calls[c], s.calls[c])) return false;
    }
  }
  return true;
}

std::vector<Row> BatchFold::Chunk::partial_rows() const {
  const State& s = *state_;
  const std::size_t key_count = s.plan.keys.size();
  std::vector<Row> out;
  out.reserve(s.group_count);
  for (std::size_t g = 0; g < s.group_count; ++g) {
    std::vector<SqlValue> values;
    values.reserve(key_count + 2 * s.plan.calls.size());
    for (std::size_t k = 0; k < key_count; ++k) values.push_back(s.key_values[g * key_count + k]);
    for (std::size_t c = 0; c < s.plan.calls.size(); ++c) {
      const Call& call = s.plan.calls[c];
      const State::CallStates& states = s.calls[c];
      const bool has = states.has[g] != 0;
      switch (call.kind) {
        case CallKind::CountRows:
        case CallKind::Count: values.push_back(aggregate::bigint_count(states.counts[g])); break;
        case CallKind::WholeSum:
          values.push_back(!has         ? V()
                           : call.narrow ? V::integer(static_cast<std::int32_t>(states.integers[g]))
                                         : V::bigint(states.integers[g]));
          break;
        case CallKind::RealSum: values.push_back(has ? V::float64(states.reals[g]) : V()); break;
        case CallKind::Avg:
          values.push_back(V::float64(has ? states.reals[g] : 0.0));
          values.push_back(aggregate::bigint_count(states.counts[g]));
          break;
        case CallKind::Min:
        case CallKind::Max:
          if (!has) {
            values.emplace_back();
          } else if (call.domain == Domain::F64) {
            values.push_back(V::float64(states.reals[g]));
          } else {
            values.push_back(call.domain == Domain::I32 ? V::integer(static_cast<std::int32_t>(states.integers[g]))
                                                         : V::bigint(states.integers[g]));
          }
          break;
      }
    }
    out.emplace_back(g, std::move(values));
  }
  return out;
}

}  // namespace quivel_sql::query::columnar_fold
