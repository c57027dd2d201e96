/*
 * Builds the table that resolves a scalar function name to its implementation. The constructor
 * walks the signature rows, finds each name in the families' binding tables and stores an entry in
 * entries_, with by_name giving its position. A row without a binding still gets an entry, so such
 * a call fails when it is evaluated and not when it is looked up. Nothing changes after
 * construction, which is why find can hand out pointers into entries_.
 */
#include "sql/evaluator/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "core/hash_table.h"
#include "parser/ascii.h"
#include "sql/evaluator/conditional.h"
#include "sql/evaluator/datetime/datetime.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/fts_functions.h"
#include "sql/evaluator/hash.h"
#include "sql/evaluator/json_functions.h"
#include "sql/evaluator/nested_functions.h"
#include "sql/evaluator/numeric.h"
#include "sql/evaluator/string/functions.h"
#include "sql/evaluator/type_fn.h"
#include "sql/evaluator/vector_functions.h"

namespace quivel_sql::evaluator {

namespace {

// Out of line and by reference: GCC 12 misreads the nested variant moves
// inlined into every caller as reads of uninitialised members.
[[gnu::noinline]] std::unexpected<ExecutorError> unsupported_function(const std::string& message) {
  return fail(EvaluationError::UnsupportedFunction{message});
}

ExecutorResult<SqlValue> statement_only(std::string_view name) {
  return unsupported_function(fmt::format("{} is supported only as a statement of its own", name));
}

constexpr ScalarBinding kSystemBindings[] = {
    {"memory_stats", [](std::span<SqlValue>) { return statement_only("memory_stats"); }},
    {"io_stats", [](std::span<SqlValue>) { return statement_only("io_stats"); }},
    {"clear_cache", [](std::span<SqlValue>) { return statement_only("clear_cache"); }},
    {"nextval", [](std::span<SqlValue>) { return statement_only("nextval"); }},
    {"currval", [](std::span<SqlValue>) { return statement_only("currval"); }},
};

// Every family's binding table. A family that lands adds its table here.
constexpr std::array kFamilies = {
    &conditional::bindings,
    &type_fn::bindings,
    &vector_functions::bindings,
    &numeric::bindings,
    &hash::bindings,
    &datetime::bindings,
    &string::bindings,
    &json::bindings,
    &nested::bindings,
    &fts::bindings,
    &registry::system_bindings,
};

// The first match in kFamilies order is returned, so a name bound by two families goes to the
// earlier one. The linear scan runs only while the registry is built, once per signature row.
const ScalarBinding* binding_of(std::string_view name) {
  for (const auto family : kFamilies) {
    for (const ScalarBinding& b : family()) {
      if (b.name == name) return &b;
    }
  }
  return nullptr;
}

bool has_upper_ascii(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

// The row names are static text, so the map borrows them.
struct ScalarFunctionRegistry::Index {
  quivel_core::FlatHashMap<std::string_view, std::size_t> by_name;
};

ScalarFunctionRegistry::ScalarFunctionRegistry() {
  auto index = std::make_unique<Index>();
  entries_.reserve(scalar::SIGNATURES.size());
  for (const scalar::ScalarSignature& row : scalar::SIGNATURES) {
    const ScalarBinding* b = binding_of(row.name);
    ScalarFunction entry{&row, b != nullptr ? b->eval : &registry::unsupported, b != nullptr ? b->lazy_eval : nullptr};
    // Should two rows carry one name, the later row's entry wins.
    const auto [it, inserted] = index->by_name.try_emplace(row.name, entries_.size());
    // The size passed to try_emplace was taken before the push, so it is the position the new
    // entry gets. A repeated name reuses the stored position and adds no second entry.
    if (inserted) {
      entries_.push_back(entry);
    } else {
      entries_[it->second] = entry;
    }
  }
  index_ = std::move(index);
}

// Defined here because Index is incomplete in the header, and unique_ptr needs the whole type to
// delete it.
ScalarFunctionRegistry::~ScalarFunctionRegistry() = default;

const ScalarFunctionRegistry& ScalarFunctionRegistry::instance() {
  // A function-local static is initialised once, even if several threads make the first call
  // together.
  static const ScalarFunctionRegistry registry;
  return registry;
}

const ScalarFunction* ScalarFunctionRegistry::find(std::string_view name) const {
  const auto lookup = [this](std::string_view key) -> const ScalarFunction* {
    const auto it = index_->by_name.find(key);
    return it == index_->by_name.end() ? nullptr : &entries_[it->second];
  };
  if (!has_upper_ascii(name)) return lookup(name);
  // The lowered copy is a temporary that lives until lookup has returned; that is enough, as the
  // result points into entries_ and not at the key.
  return lookup(quivel_parser::ascii_lower(name));
}

namespace registry {

ExecutorResult<SqlValue> unsupported(std::span<SqlValue> args) {
  return unsupported_function(fmt::format("unregistered scalar with {} argument(s)", args.size()));
}

std::span<const ScalarBinding> system_bindings() { return kSystemBindings; }

}  // namespace registry

}  // namespace quivel_sql::evaluator
