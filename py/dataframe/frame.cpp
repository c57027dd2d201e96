/*
 * Implements the Python DataFrame and Series types over the engine's frames, with the helpers that
 * build, unwrap and concatenate them. A call from Python runs inside error::guard, parses its
 * arguments, has the object's control checked before its data is used, and returns a new Python
 * object. explode and implode build a one-step logical plan over a clone of the frame and collect
 * it at once. Frames and Series derived from a frame share its control, so closing the source
 * stops them too; frames built from Python values get a separate control.
 */
#include "py/dataframe/frame.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <nanobind/nanobind.h>

#include "dataframe/lazy/lazy_frame.h"
#include "py/dataframe/convert.h"
#include "py/dataframe/errors.h"
#include "py/dataframe/lazyframe.h"
#include "py/dataframe/namespaces.h"
#include "py/error.h"
#include "py/method.h"
#include "py/types/record.h"

namespace quivel_py::dataframe {

namespace {

namespace nb = nanobind;
using error::checked;
using quivel_dataframe::DataFrame;
using quivel_dataframe::LazyFrame;
using quivel_dataframe::LogicalPlan;

// Reads the value without asking the control. A caller must check it before using the data or pass
// the value to a function that does.
const PyDataFrame& frame_value(PyObject* self) { return record::as<PyDataFrame>(self).value; }

// The frame of a member call, once the control lets it be used.
const PyDataFrame& open_frame(PyObject* self) {
  const PyDataFrame& value = frame_value(self);
  // Nothing is returned to test here: a refusal leaves as an exception, so this has to run under
  // error::guard.
  value.control->ensure_open();
  return value;
}

// A Series holds the same control as the frame it was taken from, so it is refused as soon as that
// frame would be.
const PySeries& open_series(PyObject* self) {
  const PySeries& value = record::as<PySeries>(self).value;
  value.control->ensure_open();
  return value;
}

[[noreturn]] void not_implemented(const char* message) {
  // The Python exception must be set first, because throw_current raises whatever exception is
  // pending at that moment.
  PyErr_SetString(PyExc_NotImplementedError, message);
  error::throw_current();
}

// None, absent or a dict (a subclass included); the argument TypeError
// naming `name` otherwise. Null for None and absent.
PyObject* optional_dict(PyObject* value, const char* name) {
  if (value == nullptr || value == Py_None) return nullptr;
  if (!PyDict_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%.200s' object is not a dict", name, Py_TYPE(value)->tp_name);
    error::throw_current();
  }
  // This is the pointer passed in, with no new reference, so it is valid only while the caller's
  // arguments are.
  return value;
}

// The typed options are converted before any option is refused, so strict="x" is reported as a bad
// argument even if orient was given as well. The data is looked at last.
PyObject* frame_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"data",   "schema",     "schema_overrides", "strict", "orient",
                                           "infer_schema_length", "nan_to_null", "height", nullptr};
    // The `$` makes everything after data and schema keyword-only. The indices into v follow the
    // order of keywords, so inserting a name shifts the ones after it and changes the count 8.
    const auto v = record::parse_arguments(args, kwargs, "|OO$OOOOOO:DataFrame", keywords, 8);
    PyObject* data = v[0];
    PyObject* schema_overrides = v[2];
    PyObject* orient = v[4];
    PyObject* schema = optional_dict(v[1], "schema");
    const bool strict = record::argument_or<bool>(v[3], "strict", true);
    const auto infer_schema_length =
        record::argument_or<std::optional<std::uint64_t>>(v[5], "infer_schema_length", std::uint64_t{100});
    const bool nan_to_null = record::argument_or<bool>(v[6], "nan_to_null", false);
    const auto height = record::argument_or<std::optional<std::uint64_t>>(v[7], "height", std::nullopt);

    // An option that differs from its default raises instead of being ignored. The tests follow
    // the order of the signature, so with several such options the leftmost is reported.
    if (schema_overrides != nullptr && schema_overrides != Py_None) unimplemented_option("schema_overrides");
    if (!strict) unimplemented_option("strict=False");
    if (orient != nullptr && orient != Py_None) unimplemented_option("orient");
    // Both sides are optionals, and an empty one equals no number, so an empty value is refused
    // just as 50 is, while an explicit 100 passes.
    if (infer_schema_length != std::optional<std::uint64_t>(100)) unimplemented_option("infer_schema_length");
    if (nan_to_null) unimplemented_option("nan_to_null=True");
    if (height) unimplemented_option("height");

    if (data == nullptr || data == Py_None) return new_dataframe(DataFrame());
    if (!PyDict_Check(data)) not_implemented("DataFrame data currently supports mappings of column names to values");
    return new_dataframe(dataframe_from_py(data, schema));
  });
}

// The strict counterpart of the constructor: columns is required, and anything but a dict is a
// TypeError here, where the constructor raises NotImplementedError.
PyObject* frame_from_columns(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"columns", "schema", nullptr};
    const auto values = record::parse_arguments(args, kwargs, "O|O:from_columns", keywords, 2);
    if (!PyDict_Check(values[0])) {
      PyErr_Format(PyExc_TypeError, "argument 'columns': '%.200s' object is not a dict", Py_TYPE(values[0])->tp_name);
      error::throw_current();
    }
    PyObject* schema = optional_dict(values[1], "schema");
    return new_dataframe(dataframe_from_py(values[0], schema));
  });
}

PyObject* frame_height(PyObject* self, void*) {
  return error::guard([&] {
    std::int64_t rows = 0;
    // Batches of 3 and 4 rows give 7, and a frame without batches gives 0. The cost grows with the
    // number of batches, not of rows.
    for (const auto& batch : open_frame(self).frame.batches()) rows += batch->num_rows();
    // checked turns a null result into a throw and owns the object until release hands the
    // reference to Python.
    return checked(PyLong_FromLongLong(rows)).release().ptr();
  });
}

PyObject* frame_width(PyObject* self, void*) {
  return error::guard([&] {
    // Taken from the schema rather than a batch, so a frame with no batches still reports its
    // columns.
    return checked(PyLong_FromLong(open_frame(self).frame.schema()->num_fields())).release().ptr();
  });
}

nb::object name_of(const std::string& name) { return record::to_py(name); }

PyObject* frame_to_dict(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"as_series", nullptr};
    const auto values = record::parse_arguments(args, kwargs, "|$O:to_dict", keywords, 1);
    const bool as_series = record::argument_or<bool>(values[0], "as_series", true);
    const PyDataFrame& value = open_frame(self);
    // Held by an nb::object so that a failure halfway through the loop frees the partly filled
    // dict.
    nb::object dict = checked(PyDict_New());
    for (quivel_dataframe::Series& column : value.frame.columns()) {
      // The key has to be made first, because the Series branch below moves the whole column away,
      // its name included.
      nb::object key = name_of(column.name);
      // A Series keeps the frame's control and stops working with it; a list holds plain Python
      // values and stays usable after a close. Both calls return a new reference, hence steal.
      nb::object item = as_series
                            ? nb::steal(record::make(series_type(), PySeries{std::move(column), value.control}))
                            : nb::steal(series_to_py_list(column));
      // PyDict_SetItem takes references of its own, so key and item may drop theirs at the end of
      // each round.
      if (PyDict_SetItem(dict.ptr(), key.ptr(), item.ptr()) != 0) error::throw_current();
    }
    return dict.release().ptr();
  });
}

// One body serves str, dt and list. Kind selects both the parse format, whose tail names the
// method in argument errors, and the namespace that is built.
template <NamespaceKind Kind>
PyObject* frame_namespace(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"column", nullptr};
    // Indexed by the numeric value of Kind, so the order must stay that of NamespaceKind: String,
    // Datetime, List.
    static constexpr const char* kFormats[] = {"O:str", "O:dt", "O:list"};
    const auto values = record::parse_arguments(args, kwargs, kFormats[static_cast<int>(Kind)], keywords, 1);
    std::string column = record::from_py<std::string>(values[0], "argument 'column'");
    return new_namespace(Kind, open_frame(self), std::move(column));
  });
}

// Runs the plan to its end. An engine failure comes back as a value and becomes an exception here;
// a result gets the source frame's control, not a new one.
PyObject* collected(const PyDataFrame& value, LogicalPlan plan) {
  auto result = LazyFrame(std::move(plan)).collect();
  if (!result) throw dataframe_err(std::move(result).error());
  return new_dataframe(*std::move(result), value.control);
}

// The plan owns a clone, so the frame inside the Python object is neither moved from nor referred
// to while the plan runs.
LogicalPlan::Box scan_of(const DataFrame& frame) { return LogicalPlan(LogicalPlan::DataFrameScan{frame.clone()}); }

PyObject* frame_explode(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    // (columns, *more_columns, empty_as_null=None, keep_nulls=True), parsed
    // by hand for the variadic middle.
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    // A borrowed reference, as are the ones from PyDict_Next below; args and kwargs keep them
    // alive for the whole call.
    PyObject* columns = positional > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    PyObject* empty_as_null = nullptr;
    PyObject* keep_nulls_arg = nullptr;
    if (kwargs != nullptr) {
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* item = nullptr;
      while (PyDict_Next(kwargs, &position, &key, &item)) {
        if (PyUnicode_CompareWithASCIIString(key, "empty_as_null") == 0) {
          empty_as_null = item;
        } else if (PyUnicode_CompareWithASCIIString(key, "keep_nulls") == 0) {
          keep_nulls_arg = item;
        } else if (PyUnicode_CompareWithASCIIString(key, "columns") == 0 && positional == 0) {
          // Accepted by keyword only when no positional argument was given: explode("a",
          // columns="b") falls to the next branch and is a duplicate.
          columns = item;
        } else if (PyUnicode_CompareWithASCIIString(key, "columns") == 0) {
          PyErr_SetString(PyExc_TypeError, "explode() got multiple values for argument 'columns'");
          error::throw_current();
        } else {
          PyErr_Format(PyExc_TypeError, "explode() got an unexpected keyword argument '%U'", key);
          error::throw_current();
        }
      }
    }
    if (columns == nullptr) {
      PyErr_SetString(PyExc_TypeError, "explode() missing required argument 'columns' (pos 1)");
      error::throw_current();
    }
    const bool more_columns = positional > 1;
    // Three states are kept apart: absent or None leaves this empty, while True and False both
    // count as given and are refused below.
    std::optional<bool> empty;
    if (empty_as_null != nullptr && empty_as_null != Py_None) {
      empty = record::from_py<bool>(empty_as_null, "argument 'empty_as_null'");
    }
    const bool keep_nulls = record::argument_or<bool>(keep_nulls_arg, "keep_nulls", true);
    // The control is checked before the refusals, so a closed frame reports that it is closed and
    // not that an option is unimplemented.
    const PyDataFrame& value = open_frame(self);
    if (more_columns) unimplemented_option("multiple explode columns");
    if (empty) unimplemented_option("empty_as_null");
    if (!keep_nulls) unimplemented_option("keep_nulls=False");
    // A list of names or an expression ends here, with NotImplementedError and not TypeError.
    if (!PyUnicode_Check(columns)) not_implemented("explode currently supports one column name");
    std::string column = record::from_py<std::string>(columns, "argument 'columns'");
    return collected(value, LogicalPlan::Explode{scan_of(value.frame), std::move(column)});
  });
}

PyObject* frame_implode(PyObject* self, PyObject*) {
  return error::guard([&] {
    const PyDataFrame& value = open_frame(self);
    return collected(value, LogicalPlan::Implode{scan_of(value.frame)});
  });
}

PyObject* frame_lazy(PyObject* self, PyObject*) {
  // Uses the unchecked accessor because lazyframe_from checks the control itself.
  return error::guard([&] { return lazyframe_from(frame_value(self)); });
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// Python takes the part of each doc text before `--` as the method's signature, so it has to agree
// with the parse format or the hand-written parsing. The null entry ends the table.
PyMethodDef frame_methods[] = {
    {"from_columns", cfunction(&frame_from_columns), kKeywords | METH_STATIC,
     "from_columns(columns, schema=None)\n--\n\n"},
    {"to_dict", cfunction(&frame_to_dict), kKeywords, "to_dict($self, *, as_series=True)\n--\n\n"},
    {"str", cfunction(&frame_namespace<NamespaceKind::String>), kKeywords, "str($self, column)\n--\n\n"},
    {"dt", cfunction(&frame_namespace<NamespaceKind::Datetime>), kKeywords, "dt($self, column)\n--\n\n"},
    {"list", cfunction(&frame_namespace<NamespaceKind::List>), kKeywords, "list($self, column)\n--\n\n"},
    {"explode", cfunction(&frame_explode), kKeywords,
     "explode($self, columns, *more_columns, empty_as_null=None, keep_nulls=True)\n--\n\n"},
    {"implode", cfunction(&frame_implode), METH_NOARGS, "implode($self)\n--\n\n"},
    {"lazy", cfunction(&frame_lazy), METH_NOARGS,
     "lazy($self)\n--\n\nCreate a lazy plan while retaining this DataFrame's thread/close policy."},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the setter, which makes both attributes read-only.
PyGetSetDef frame_getset[] = {
    {"height", &frame_height, nullptr, nullptr, nullptr},
    {"width", &frame_width, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* series_name(PyObject* self, void*) {
  return error::guard([&] { return name_of(open_series(self).series.name).release().ptr(); });
}

PyObject* series_to_list(PyObject* self, PyObject*) {
  return error::guard([&] { return series_to_py_list(open_series(self).series); });
}

PyMethodDef series_methods[] = {
    {"to_list", cfunction(&series_to_list), METH_NOARGS, "to_list($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef series_getset[] = {
    {"name", &series_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Builds the type on first use and returns the same one afterwards. Callers must hold the GIL: a
// Python object is created and the pointer is stored without a lock.
PyTypeObject* dataframe_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    type = record::make_type<PyDataFrame>(
        "types.DataFrame",
        "DataFrame(data=None, schema=None, *, schema_overrides=None, strict=True, orient=None, "
        "infer_schema_length=100, nan_to_null=False, height=None)\n--\n\n"
        "Python wrapper of the DataFrame engine's API: an immutable frame of Arrow record batches.",
        frame_getset, &frame_new, frame_methods);
  }
  return type;
}

PyTypeObject* series_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    // No constructor is passed, unlike for DataFrame; Series objects are made from C++ through
    // record::make.
    type = record::make_type<PySeries>("types.Series", "One column of a DataFrame, as DataFrame.to_dict(as_series=True) returns it.",
                                       series_getset, nullptr, series_methods);
  }
  return type;
}

std::shared_ptr<DatabaseControl> own_control() { return std::make_shared<DatabaseControl>(ThreadMode::Multi); }

PyObject* new_dataframe(DataFrame frame, std::shared_ptr<DatabaseControl> control) {
  return record::make(dataframe_type(), PyDataFrame{std::move(frame), std::move(control)});
}

PyObject* new_dataframe(DataFrame frame) { return new_dataframe(std::move(frame), own_control()); }

// Instances of subclasses are accepted. The control is not checked, and the pointer reaches into
// the object, so the caller must keep that object alive.
const PyDataFrame* dataframe_of(PyObject* object) {
  if (!PyObject_TypeCheck(object, dataframe_type())) return nullptr;
  return &frame_value(object);
}

std::vector<DataFrame> concat_input_frames(PyObject* const* objects, std::size_t count) {
  std::vector<DataFrame> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const PyDataFrame* value = dataframe_of(objects[i]);
    // The eager concat checks the type of every item before it calls this, so another object here
    // is a programming error and not a TypeError for the user.
    if (value == nullptr) error::internal_fault("a frame to concatenate is not a DataFrame");
    value->control->ensure_open();
    frames.push_back(value->frame.clone());
  }
  return frames;
}

PyObject* series_to_py_list(const quivel_dataframe::Series& series) {
  // With one chunk its list is returned as it is, which saves copying it into a second list.
  if (series.chunks.size() == 1) return array_to_py_list(series.chunks.front()).release().ptr();
  nb::object list = checked(PyList_New(0));
  for (const auto& chunk : series.chunks) {
    nb::object values = array_to_py_list(chunk);
    const Py_ssize_t end = PyList_GET_SIZE(list.ptr());
    // Assigning to the empty slice at the end appends: after [1, 2], end is 2 and the chunk [3]
    // gives [1, 2, 3]. A series without chunks stays an empty list.
    if (PyList_SetSlice(list.ptr(), end, end, values.ptr()) != 0) error::throw_current();
  }
  return list.release().ptr();
}

}  // namespace quivel_py::dataframe
