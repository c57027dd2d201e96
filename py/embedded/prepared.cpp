#include "py/embedded/prepared.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "embedded/prepared_statement.h"
#include "py/embedded/convert.h"
#include "py/embedded/database.h"
#include "py/embedded/sql.h"
#include "py/error.h"
#include "py/gil.h"

namespace quivel_py {

namespace {

namespace nb = nanobind;
using quivel_embedded::Error;

// The engine statement, and whether finalize already ran: bind checks it
// before it renders its value, so a finalized statement refuses a value it
// could not render with the finalized error.
struct PreparedState {
  std::shared_ptr<PreparedSlot> slot;
  bool finalized = false;
  // Its results' column names, the same from one execution to the next.
  sql::ColumnNames names;
};

// The binding names slots without the engine's "prepared" prefix.
nb::python_error prepared_err(const Error& e) {
  if (const auto* v = e.get_if<Error::PreparedIndexOutOfRange>()) {
    return error::to_py_err(fmt::format("parameter index {} is outside 1..={}", v->index, v->count));
  }
  if (const auto* v = e.get_if<Error::PreparedParameterUnbound>()) {
    return error::to_py_err(fmt::format("parameter ?{} is unbound", v->index));
  }
  return error::embedded_err(e);
}

void raise_if_failed(const quivel_embedded::Result<void>& result) {
  if (!result) throw prepared_err(result.error());
}

// `use` on the engine statement under the slot's lock, which is waited for
// without the interpreter lock (a close may hold it while a run on another
// thread ends). `use` must not call into Python objects: one that closed the
// database from there would wait for this very lock.
template <class F>
decltype(auto) with_statement(PreparedSlot& slot, F&& use) {
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock.owns_lock()) without_gil([&] { lock.lock(); });
  if (!slot.statement) throw error::to_py_err("database is closed");
  return use(*slot.statement);
}

// Runs a method body holding the statement exclusively for the whole call.
template <class F>
PyObject* exclusively(PyObject* self, F&& body) {
  return error::guard([&] {
    auto& object = record::as<PreparedState>(self);
    BorrowFlag::Exclusive exclusive(object.borrow);
    return body(object.value);
  });
}

PyObject* ps_bind(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"index", "value", nullptr};
    PyObject* index_arg = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:bind", const_cast<char**>(keywords), &index_arg, &value)) {
      error::throw_current();
    }
    const std::uint64_t index = record::from_py<std::uint64_t>(index_arg, "argument 'index'");
    return exclusively(self, [&](PreparedState& state) {
      const std::size_t count = with_statement(*state.slot, [&](quivel_embedded::PreparedStatement& statement) {
        if (state.finalized) throw prepared_err(Error::PreparedFinalized{});
        return statement.parameter_count();
      });
      if (index == 0 || index > count) throw prepared_err(Error::PreparedIndexOutOfRange{index, count});
      // Rendered first, without the slot's lock: a refused value leaves the
      // slot as it was.
      // A vector's text is written only should the statement be spliced.
      std::vector<double> vector;
      std::size_t text_size = 0;
      std::string literal = sql::render_param(value, static_cast<std::size_t>(index - 1), &vector, &text_size);
      with_statement(*state.slot, [&](quivel_embedded::PreparedStatement& statement) {
        raise_if_failed(statement.bind_literal(static_cast<std::size_t>(index), std::move(literal), std::move(vector),
                                               text_size));
      });
      return Py_NewRef(Py_None);
    });
  });
}

PyObject* ps_reset(PyObject* self, PyObject*) {
  return exclusively(self, [](PreparedState& state) {
    with_statement(*state.slot,
                   [](quivel_embedded::PreparedStatement& statement) { raise_if_failed(statement.reset()); });
    return Py_NewRef(Py_None);
  });
}

PyObject* ps_finalize(PyObject* self, PyObject*) {
  return exclusively(self, [](PreparedState& state) {
    with_statement(*state.slot,
                   [](quivel_embedded::PreparedStatement& statement) { raise_if_failed(statement.finalize()); });
    state.finalized = true;
    return Py_NewRef(Py_None);
  });
}

// No Database gate: the statement runs from any thread. A close meanwhile
// waits for the run, under the slot's lock, before it lets go of the
// statement.
PyObject* ps_execute(PyObject* self, PyObject*) {
  return exclusively(self, [](PreparedState& state) {
    PreparedSlot& slot = *state.slot;
    auto result = without_gil([&]() -> std::optional<quivel_embedded::Result<quivel_sql::ExecutionResult>> {
      std::lock_guard lock(slot.mutex);
      if (!slot.statement) return std::nullopt;
      return slot.statement->execute();
    });
    if (!result) throw error::to_py_err("database is closed");
    if (!*result) throw prepared_err(result->error());
    return sql::execution_result_to_py(**result, state.names).release().ptr();
  });
}

PyObject* ps_parameter_count(PyObject* self, PyObject*) {
  return error::guard([&] {
    auto& object = record::as<PreparedState>(self);
    BorrowFlag::Shared shared(object.borrow);
    const std::size_t count = with_statement(
        *object.value.slot, [](quivel_embedded::PreparedStatement& statement) { return statement.parameter_count(); });
    return error::checked(PyLong_FromSize_t(count)).release().ptr();
  });
}

PyMethodDef methods[] = {
    {"bind", cfunction(&ps_bind), METH_VARARGS | METH_KEYWORDS, "bind($self, index, value)\n--\n\n"},
    {"reset", cfunction(&ps_reset), METH_NOARGS, "reset($self)\n--\n\n"},
    {"finalize", cfunction(&ps_finalize), METH_NOARGS, "finalize($self)\n--\n\n"},
    {"execute", cfunction(&ps_execute), METH_NOARGS, "execute($self)\n--\n\n"},
    {"parameter_count", cfunction(&ps_parameter_count), METH_NOARGS, "parameter_count($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* database_prepare(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"sql", nullptr};
    PyObject* sql_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:prepare", const_cast<char**>(keywords), &sql_arg)) {
      error::throw_current();
    }
    std::string text(sql::str_argument(sql_arg, "sql"));
    return with_open_database(self, [&](DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& db) {
      // Refused as every SQL road of the binding refuses it, before the
      // engine's own refusal of it.
      sql::count_placeholders(text);
      auto prepared = error::value_or_raise(
          without_gil([&] { return quivel_embedded::PreparedStatement::prepare(db, std::move(text)); }));
      auto slot = std::make_shared<PreparedSlot>(std::move(prepared));
      state.prepared->enter(slot);
      return record::make(prepared_statement_type(), PreparedState{std::move(slot), false, {}});
    });
  });
}

void PreparedTracking::enter(const std::shared_ptr<PreparedSlot>& slot) {
  std::lock_guard lock(mutex_);
  entries_.push_back(slot);
  if (entries_.size() >= 2 * std::max(size_after_pruning_, kPruneFloor)) {
    std::erase_if(entries_, [](const std::weak_ptr<PreparedSlot>& entry) { return entry.expired(); });
    size_after_pruning_ = entries_.size();
  }
}

void PreparedTracking::release_all() {
  std::lock_guard lock(mutex_);
  for (const std::weak_ptr<PreparedSlot>& entry : entries_) {
    const std::shared_ptr<PreparedSlot> slot = entry.lock();
    if (!slot) continue;
    std::lock_guard slot_lock(slot->mutex);
    slot->statement.reset();
  }
  entries_.clear();
  size_after_pruning_ = 0;
}

PyTypeObject* prepared_statement_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    type = record::make_type<PreparedState>("database.PreparedStatement", nullptr, nullptr, nullptr, methods);
  }
  return type;
}

}  // namespace quivel_py
