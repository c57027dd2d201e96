/*
 * Turns a statement's result into Python objects by choosing the shape from the kind of result,
 * then converting each cell through one visitor that calls itself for nested values. Column names
 * pass through a cache so that the rows of a result share their key objects. New objects sit in
 * owning handles until a container takes them, so a failure at any depth releases the partial
 * result.
 */
#include "py/embedded/convert.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "py/error.h"

namespace quivel_py::sql {

namespace {

namespace nb = nanobind;
using error::checked;
using quivel_sql::SqlValue;

// The proleptic Gregorian ordinal of 1970-01-01, the day SQL dates count from.
constexpr std::int64_t kUnixEpochOrdinal = 719163;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

nb::object text(const std::string& s) {
  return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

nb::object integer(std::int64_t v) { return checked(PyLong_FromLongLong(v)); }

// `module.name`, the module imported now: nothing is cached between values.
nb::object standard(const char* module, const char* name) {
  nb::object m = checked(PyImport_ImportModule(module));
  return checked(PyObject_GetAttrString(m.ptr(), name));
}

// The array only borrows the arguments, which the caller's handles keep alive through the call. At
// least one argument is needed, since an empty pack would declare an array of no elements.
template <class... Args>
nb::object call(const nb::object& callable, const Args&... args) {
  PyObject* argv[] = {args.ptr()...};
  return checked(PyObject_Vectorcall(callable.ptr(), argv, sizeof...(Args), nullptr));
}

void set_item(const nb::object& dict, const nb::object& key, const nb::object& value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) error::throw_current();
}

nb::object float_list(const std::vector<float>& values) {
  nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Widened exactly: a stored 0.1f reads back as 0.10000000149011612.
    nb::object item = checked(PyFloat_FromDouble(static_cast<double>(values[i])));
    // PyList_SET_ITEM takes over the reference, hence the release. It also checks nothing, so it
    // suits only a new list whose slots are still empty.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
  }
  return list;
}

nb::object time_of_day(std::int64_t micros) {
  // Seconds rounded down, so the microsecond part is never negative; a value
  // outside one day is refused by datetime.time itself.
  std::int64_t seconds = micros / kMicrosPerSecond;
  // Division in C++ truncates toward zero, so -1 microsecond first gives second 0 and fraction -1;
  // the correction makes that second -1 and fraction 999999.
  std::int64_t fraction = micros % kMicrosPerSecond;
  if (fraction < 0) {
    --seconds;
    fraction += kMicrosPerSecond;
  }
  // For 3661000005 microseconds the seconds are 3661 and the fraction 5, giving 01:01:01.000005. A
  // full day gives hour 24, and -1 microsecond gives second -1, both of which datetime.time
  // rejects.
  const std::int64_t hour = seconds / 3600;
  const std::int64_t minute = seconds / 60 - hour * 60;
  const std::int64_t second = seconds % 60;
  return call(standard("datetime", "time"), integer(hour), integer(minute), integer(second), integer(fraction));
}

}  // namespace

nb::object sql_value_to_py(const SqlValue& value) {
  return std::visit(
      [](const auto& v) -> nb::object {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SqlValue::Null>) {
          return nb::none();
        } else if constexpr (std::is_same_v<V, SqlValue::Integer> || std::is_same_v<V, SqlValue::BigInt>) {
          return integer(v.value);
        } else if constexpr (std::is_same_v<V, SqlValue::Float> || std::is_same_v<V, SqlValue::Double>) {
          return checked(PyFloat_FromDouble(static_cast<double>(v.value)));
        } else if constexpr (std::is_same_v<V, SqlValue::Text>) {
          return text(v.value);
        } else if constexpr (std::is_same_v<V, SqlValue::Blob>) {
          return checked(PyBytes_FromStringAndSize(v.value.data(), static_cast<Py_ssize_t>(v.value.size())));
        } else if constexpr (std::is_same_v<V, SqlValue::Boolean>) {
          return nb::borrow(v.value ? Py_True : Py_False);
        } else if constexpr (std::is_same_v<V, SqlValue::Timestamp>) {
          // Stays a plain int of microseconds, so in Python it cannot be told from an integer
          // column.
          return integer(v.micros);
        } else if constexpr (std::is_same_v<V, SqlValue::Vector>) {
          return float_list(v.value);
        } else if constexpr (std::is_same_v<V, SqlValue::Date>) {
          nb::object date = standard("datetime", "date");
          nb::object fromordinal = checked(PyObject_GetAttrString(date.ptr(), "fromordinal"));
          // Day 0 gives ordinal 719163, which is 1970-01-01, and day -1 gives 1969-12-31. The day
          // count is widened before the addition so that the sum cannot overflow a narrower type.
          return call(fromordinal, integer(static_cast<std::int64_t>(v.days) + kUnixEpochOrdinal));
        } else if constexpr (std::is_same_v<V, SqlValue::Time>) {
          return time_of_day(v.micros);
        } else if constexpr (std::is_same_v<V, SqlValue::Interval>) {
          // The three parts stay separate because a month has no fixed number of days.
          nb::object dict = checked(PyDict_New());
          set_item(dict, text("months"), integer(v.months));
          set_item(dict, text("days"), integer(v.days));
          set_item(dict, text("microseconds"), integer(v.micros));
          return dict;
        } else if constexpr (std::is_same_v<V, SqlValue::Decimal>) {
          // From its text, so the scale survives (1.50 stays 1.50).
          return call(standard("decimal", "Decimal"), text(v.to_string()));
        } else if constexpr (std::is_same_v<V, SqlValue::Json>) {
          return call(standard("json", "loads"), text(v.text()));
        } else if constexpr (std::is_same_v<V, SqlValue::Array>) {
          nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(v.elements.size())));
          for (std::size_t i = 0; i < v.elements.size(); ++i) {
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), sql_value_to_py(v.elements[i]).release().ptr());
          }
          return list;
        } else if constexpr (std::is_same_v<V, SqlValue::Map>) {
          // A key Python cannot hash (a list, a dict) fails here with TypeError.
          nb::object dict = checked(PyDict_New());
          // Keys that Python holds equal merge, such as 1 and 1.0: the first key object stays and
          // the last value wins.
          for (const auto& entry : v.entries) {
            nb::object key = sql_value_to_py(entry.key);
            set_item(dict, key, sql_value_to_py(entry.value));
          }
          return dict;
        } else {
          // A new alternative in the variant stops the build here until it gets a branch of its
          // own.
          static_assert(std::is_same_v<V, SqlValue::Struct>);
          nb::object dict = checked(PyDict_New());
          for (const auto& field : v.fields) set_item(dict, text(field.name), sql_value_to_py(field.value));
          return dict;
        }
      },
      value.variant());
}

// Compares by position: going from columns a, b to a, c makes only the string for c. The returned
// reference is to the member vector, so the next call may change what it shows.
const std::vector<nb::object>& ColumnNames::of(const std::vector<quivel_sql::ColumnInfo>& columns) {
  names_.resize(columns.size());
  objects_.resize(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // The validity test matters for a fresh slot, whose stored name is empty and would otherwise
    // match a column with an empty name and leave a null handle.
    if (objects_[c].is_valid() && names_[c] == columns[c].name) continue;
    objects_[c] = text(columns[c].name);
    names_[c] = columns[c].name;
  }
  return objects_;
}

// The cache lives for this call only; the row dicts hold their own references to the keys.
nb::object execution_result_to_py(const quivel_sql::ExecutionResult& result) {
  ColumnNames names;
  return execution_result_to_py(result, names);
}

nb::object execution_result_to_py(const quivel_sql::ExecutionResult& result, ColumnNames& column_names) {
  // A statement that changed nothing returns 0; None is left for results that are neither a count
  // nor a query.
  if (const auto* rows = result.get_if<quivel_sql::ExecutionResult::RowsAffected>()) {
    return checked(PyLong_FromUnsignedLongLong(rows->count));
  }
  const quivel_sql::QueryResult* query = result.query();
  if (query == nullptr) return nb::none();

  const std::vector<nb::object>& names = column_names.of(query->columns);
  // A query without rows returns an empty list, not None.
  nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(query->rows.size())));
  for (std::size_t r = 0; r < query->rows.size(); ++r) {
    const auto& row = query->rows[r];
    nb::object dict = checked(PyDict_New());
    // Paired up to the shorter of the two lists.
    const std::size_t n = std::min(row.size(), names.size());
    for (std::size_t c = 0; c < n; ++c) set_item(dict, names[c], sql_value_to_py(row[c]));
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(r), dict.release().ptr());
  }
  return list;
}

}  // namespace quivel_py::sql
