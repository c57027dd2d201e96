/*
 * Implements the Python LazyFrame type and the eager concat function. A LazyFrame pairs a logical
 * plan with a control: static methods start a plan from a path, a DataFrame or other plans, while
 * select, filter and with_columns wrap a clone of the receiver's plan in a new object. Nothing is
 * computed until collect or collect_batches runs another clone, so one LazyFrame can be extended
 * or run repeatedly. Results carry the control of the object they came from; file scans get one of
 * their own. Unimplemented options are accepted at their defaults and refused otherwise.
 */
#include "py/dataframe/lazyframe.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nanobind/nanobind.h>

#include "dataframe/concat.h"
#include "dataframe/error.h"
#include "dataframe/lazy/lazy_frame.h"
#include "py/dataframe/errors.h"
#include "py/dataframe/expr.h"
#include "py/dataframe/frame.h"
#include "py/dataframe/stream.h"
#include "py/error.h"
#include "py/method.h"
#include "py/types/record.h"

namespace quivel_py::dataframe {

namespace {

namespace nb = nanobind;
using quivel_dataframe::DataFrameError;
using quivel_dataframe::Expr;
using quivel_dataframe::LazyFrame;
using quivel_dataframe::LogicalPlan;

// Does not check the control; member calls go through open_lazy instead.
const PyLazyFrame& lazy_value(PyObject* self) { return record::as<PyLazyFrame>(self).value; }

// The receiver of a member call, once its control lets it be used.
const PyLazyFrame& open_lazy(PyObject* self) {
  // The reference points into the Python object, so whatever holds that object must outlive its
  // use.
  const PyLazyFrame& value = lazy_value(self);
  value.control->ensure_open();
  return value;
}

// A plan over files belongs to no database.
PyObject* new_free_lazyframe(LogicalPlan plan) { return new_lazyframe(std::move(plan), own_control()); }

[[noreturn]] void type_error(const std::string& message) {
  // PyErr_SetString makes a Python str of its own from the text, so callers may pass a temporary.
  PyErr_SetString(PyExc_TypeError, message.c_str());
  error::throw_current();
}

// For example, from_dataframe(3) gives "argument 'dataframe': 'int' object cannot be converted to
// 'DataFrame'".
[[noreturn]] void cannot_convert(PyObject* value, std::string_view name, std::string_view target) {
  type_error(fmt::format("argument '{}': '{}' object cannot be converted to '{}'", name, Py_TYPE(value)->tp_name, target));
}

// The items of a sequence argument, each of `type`; a str is no sequence
// of frames, though Python would iterate it.
std::vector<nb::object> sequence_of(PyObject* value, std::string_view name, PyTypeObject* type,
                                    std::string_view type_name) {
  if (PyUnicode_Check(value)) type_error(fmt::format("argument '{}': Can't extract `str` to `Vec`", name));
  // Sets and generators stop here, since they offer no access by index; a generator has to be
  // turned into a list first.
  if (!PySequence_Check(value)) cannot_convert(value, name, "Sequence");
  const Py_ssize_t size = PySequence_Size(value);
  // A __len__ written in Python can raise; the size is then -1 with the exception already set, and
  // that exception is passed on.
  if (size < 0) error::throw_current();
  std::vector<nb::object> items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Each item is a new reference, kept in the result, so the frames stay alive even if the
    // caller's sequence changes. Should the sequence shrink during the loop, the IndexError is
    // raised through checked.
    nb::object item = error::checked(PySequence_GetItem(value, i));
    if (!PyObject_TypeCheck(item.ptr(), type)) cannot_convert(item.ptr(), name, type_name);
    items.push_back(std::move(item));
  }
  return items;
}

// Shared by both scans, which differ only in the format, whose tail names the method in argument
// errors.
std::string path_argument(PyObject* args, PyObject* kwargs, const char* format) {
  static const char* const keywords[] = {"path", nullptr};
  const auto values = record::parse_arguments(args, kwargs, format, keywords, 1);
  return record::from_py<std::string>(values[0], "argument 'path'");
}

PyObject* lazy_scan_csv(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    // Only the path is recorded. Nothing opens the file here, so a missing file is not reported by
    // this call.
    return new_free_lazyframe(LogicalPlan::CsvScan{path_argument(args, kwargs, "O:scan_csv"), {}, {}});
  });
}

PyObject* lazy_scan_parquet(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    return new_free_lazyframe(LogicalPlan::ParquetScan{path_argument(args, kwargs, "O:scan_parquet"), {}, {}});
  });
}

PyObject* lazy_from_dataframe(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"dataframe", nullptr};
    const auto values = record::parse_arguments(args, kwargs, "O:from_dataframe", keywords, 1);
    const PyDataFrame* frame = dataframe_of(values[0]);
    if (frame == nullptr) cannot_convert(values[0], "dataframe", "DataFrame");
    // lazyframe_from checks the frame's control and clones the frame, so the plan does not depend
    // on the DataFrame object staying alive.
    return lazyframe_from(*frame);
  });
}

PyObject* lazy_concat(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"inputs", nullptr};
    const auto values = record::parse_arguments(args, kwargs, "O:concat", keywords, 1);
    const std::vector<nb::object> inputs = sequence_of(values[0], "inputs", lazyframe_type(), "LazyFrame");
    // At least two inputs are needed, whereas the eager concat also takes a single frame.
    if (inputs.size() < 2) {
      throw dataframe_err(DataFrameError::InvalidOperation{"concat requires at least two LazyFrame inputs"});
    }
    // The new plan will carry the first input's control. The loop below checks the control of each
    // input before cloning its plan.
    const PyLazyFrame& first = open_lazy(inputs.front().ptr());
    std::vector<LazyFrame> plans;
    plans.reserve(inputs.size());
    for (const nb::object& input : inputs) plans.emplace_back(open_lazy(input.ptr()).plan.clone());
    // The engine consumes the clones and reports inputs it cannot join as an error value, which
    // becomes an exception on the next line.
    auto concatenated = LazyFrame::concat(std::move(plans));
    if (!concatenated) throw dataframe_err(std::move(concatenated).error());
    return new_lazyframe(std::move(*concatenated).into_plan(), first.control);
  });
}

// Serves both select and with_columns: the two build the same plan node and differ only in the
// Kind stored in it.
template <quivel_dataframe::ProjectionKind Kind>
PyObject* lazy_project(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    const PyLazyFrame& receiver = open_lazy(self);
    // select("a", b=1) yields the column a and the literal 1 aliased as b. Column names are not
    // compared with the plan here.
    std::vector<Expr> exprs = expressions_from_args(args, kwargs);
    return new_lazyframe(LogicalPlan::Projection{receiver.plan.clone(), std::move(exprs), Kind}, receiver.control);
  });
}

PyObject* lazy_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    const PyLazyFrame& receiver = open_lazy(self);
    // The keywords are held back, because in a filter they are equality constraints and not
    // aliases.
    std::vector<Expr> predicates = expressions_from_args(args, nullptr);
    if (kwargs != nullptr) {
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(kwargs, &position, &key, &value)) {
        std::string column = record::from_py<std::string>(key, "keyword");
        // city="Rome" becomes the test that column city equals the literal "Rome". A str is a
        // value here, though a positional one names a column, and an Expr as the value is
        // py_scalar's TypeError.
        predicates.push_back(Expr::column(std::move(column)).eq(Expr::literal(py_scalar(value))));
      }
    }
    // Reached by filter() and also by filter([]), since an empty list flattens to no expressions.
    if (predicates.empty()) {
      PyErr_SetString(PyExc_TypeError, "filter requires at least one predicate");
      error::throw_current();
    }
    Expr predicate = std::move(predicates.front());
    // Folds from the left, so p, q, r become (p and q) and r, with keyword constraints after the
    // positional predicates. A single predicate is used as it is.
    for (std::size_t i = 1; i < predicates.size(); ++i) predicate = std::move(predicate).and_(std::move(predicates[i]));
    return new_lazyframe(LazyFrame(receiver.plan.clone()).filter(std::move(predicate)).into_plan(), receiver.control);
  });
}

// The flag means "differs from the default", so callers pass the negation for an option that
// defaults to true.
void reject_non_default(bool flag, std::string_view option) {
  if (flag) unimplemented_option(option);
}

// The optimiser switches of collect, in refusal order; each defaults to on.
constexpr std::array<std::string_view, 9> kCollectSwitches = {
    "type_coercion",  "predicate_pushdown",   "projection_pushdown", "simplify_expression", "slice_pushdown",
    "comm_subplan_elim", "comm_subexpr_elim", "cluster_with_columns", "collapse_joins"};

// Gathers what the caller passed before any of it is judged. The initial values are the ones
// lazy_collect accepts, so an untouched object means a plain collect().
struct CollectOptions {
  // Runs parallel to kCollectSwitches by index. A new name there needs another true here: an
  // element without an initialiser would be false, and every collect() would be refused.
  std::array<bool, kCollectSwitches.size()> switches{true, true, true, true, true, true, true, true, true};
  bool no_optimization = false;
  std::string engine = "auto";
  bool background = false;
  bool optimizations = false;  // given and not None
  // Records only that an unknown keyword was present, not which one.
  bool further_keyword = false;
};

std::string label(std::string_view name) { return "argument '" + std::string(name) + "'"; }

// Parsed by hand because the signature ends in **_kwargs: an unknown name must not fail as an
// argument error but be refused later as an unimplemented option.
CollectOptions collect_options(PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 0) {
    PyErr_Format(PyExc_TypeError, "collect() takes 0 positional arguments but %zd were given", PyTuple_GET_SIZE(args));
    error::throw_current();
  }
  CollectOptions options;
  // Python passes null when the call has no keywords, and the defaults then stand.
  if (kwargs == nullptr) return options;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    const std::string name = record::from_py<std::string>(key, "keyword");
    bool known = false;
    for (std::size_t i = 0; i < kCollectSwitches.size() && !known; ++i) {
      // This continue belongs to the inner loop and tries the next switch; the one after the loop
      // skips the remaining names once a switch has matched.
      if (name != kCollectSwitches[i]) continue;
      options.switches[i] = record::from_py<bool>(value, label(name));
      known = true;
    }
    if (known) continue;
    if (name == "no_optimization") {
      options.no_optimization = record::from_py<bool>(value, label(name));
    } else if (name == "engine") {
      options.engine = record::from_py<std::string>(value, label(name));
    } else if (name == "background") {
      options.background = record::from_py<bool>(value, label(name));
    } else if (name == "optimizations") {
      // The value's type is not examined: anything but None counts as given and is refused.
      options.optimizations = value != Py_None;
    } else {
      options.further_keyword = true;
    }
  }
  return options;
}

PyObject* lazy_collect(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    // Parsing comes before the control check, so a value of the wrong type is reported even when
    // the LazyFrame's database is closed.
    const CollectOptions options = collect_options(args, kwargs);
    const PyLazyFrame& receiver = open_lazy(self);
    // Refusals follow this fixed order and not that of the call: collect(background=True,
    // slice_pushdown=False) reports slice_pushdown=False.
    for (std::size_t i = 0; i < kCollectSwitches.size(); ++i) {
      reject_non_default(!options.switches[i], std::string(kCollectSwitches[i]) + "=False");
    }
    reject_non_default(options.no_optimization, "no_optimization=True");
    reject_non_default(options.engine != "auto", "non-default collect engine");
    reject_non_default(options.background, "background=True");
    reject_non_default(options.optimizations, "optimizations");
    reject_non_default(options.further_keyword, "collect keyword");
    // The receiver is const and has to stay usable for further calls, so a clone is run.
    auto frame = LazyFrame(receiver.plan.clone()).collect();
    if (!frame) throw dataframe_err(std::move(frame).error());
    return new_dataframe(*std::move(frame), receiver.control);
  });
}

// A bounded stream of the plan's batches, in no database's registry and
// without a deadline: it belongs to the frame's control, whose close and
// thread policy each of its batches obeys.
PyObject* lazy_collect_batches(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"chunk_size", "maintain_order", "lazy", "engine", "optimizations", nullptr};
    // All five are keyword-only, and an unknown keyword already fails in this parse, unlike in
    // collect.
    const auto values = record::parse_arguments(args, kwargs, "|$OOOOO:collect_batches", keywords, 5);
    const auto chunk_size = record::argument_or<std::optional<std::uint64_t>>(values[0], "chunk_size", std::nullopt);
    const bool maintain_order = record::argument_or<bool>(values[1], "maintain_order", true);
    const bool lazy = record::argument_or<bool>(values[2], "lazy", false);
    const std::string engine = record::argument_or<std::string>(values[3], "engine", "auto");
    const bool optimizations = values[4] != nullptr && values[4] != Py_None;
    const PyLazyFrame& receiver = open_lazy(self);
    reject_non_default(!maintain_order, "maintain_order=False");
    reject_non_default(lazy, "lazy=True");
    reject_non_default(engine != "auto", "non-default collect_batches engine");
    reject_non_default(optimizations, "optimizations");
    const std::uint64_t batch_rows = chunk_size.value_or(kDefaultBatchRows);
    // Catches an explicit chunk_size=0 before a stream is started; None has been replaced by the
    // default above.
    if (batch_rows == 0) throw error::stream_error("stream_resource_limit", "batch_rows must be positive");
    // chunk_size sets only the rows per batch. The number of batches in flight and the byte limit
    // are constants the caller cannot change.
    const quivel_dataframe::StreamOptions limits{kBatchesInFlight, static_cast<std::size_t>(batch_rows),
                                                 quivel_embedded::kDefaultResourceLimitBytes};
    auto stream = LazyFrame(receiver.plan.clone()).collect_streaming(limits);
    if (!stream) throw dataframe_err(std::move(stream).error());
    return new_dataframe_stream(PyDataFrameStream::make(*std::move(stream), receiver.control, nullptr, std::nullopt));
  });
}

PyObject* concat(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"items", "how", "rechunk", "parallel", "strict", nullptr};
    const auto values = record::parse_arguments(args, kwargs, "O|$OOOO:concat", keywords, 5);
    // The items are type-checked before the options are read, so a wrong item is reported ahead of
    // a refused option.
    const std::vector<nb::object> items = sequence_of(values[0], "items", dataframe_type(), "DataFrame");
    const std::string how = record::argument_or<std::string>(values[1], "how", "vertical");
    const bool rechunk = record::argument_or<bool>(values[2], "rechunk", false);
    const bool parallel = record::argument_or<bool>(values[3], "parallel", true);
    const bool strict = values[4] != nullptr && values[4] != Py_None;
    // Converted only for the type error a non-bool raises; the result is dropped, because True and
    // False are both refused below.
    if (strict) record::from_py<bool>(values[4], "argument 'strict'");

    reject_non_default(how != "vertical", "non-vertical concat");
    reject_non_default(rechunk, "rechunk=True");
    reject_non_default(!parallel, "parallel=False");
    reject_non_default(strict, "strict");
    if (items.empty()) {
      throw dataframe_err(DataFrameError::InvalidOperation{"concat requires at least one DataFrame input"});
    }
    // The dereference relies on sequence_of having checked every item's type; the items vector
    // keeps the object alive to the end of the call.
    const PyDataFrame& first = *dataframe_of(items.front().ptr());
    first.control->ensure_open();
    if (items.size() == 1) {
      first.control->ensure_open();
      // One frame needs no engine call: the caller gets a new object with a clone under the same
      // control, not the object passed in.
      return new_dataframe(first.frame.clone(), first.control);
    }
    std::vector<PyObject*> objects;
    objects.reserve(items.size());
    // Borrowed pointers, valid while items holds its references.
    for (const nb::object& item : items) objects.push_back(item.ptr());
    // concat_input_frames checks the control of every frame before cloning it, so a closed input
    // anywhere in the list stops the call before anything is joined.
    auto frame = quivel_dataframe::concat(concat_input_frames(objects.data(), objects.size()));
    if (!frame) throw dataframe_err(std::move(frame).error());
    return new_dataframe(*std::move(frame), first.control);
  });
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// The first four entries are static and need no instance. The concat among them joins LazyFrames;
// the module function of that name, defined below, joins DataFrames at once.
PyMethodDef lazy_methods[] = {
    {"scan_csv", cfunction(&lazy_scan_csv), kKeywords | METH_STATIC, "scan_csv(path)\n--\n\n"},
    {"scan_parquet", cfunction(&lazy_scan_parquet), kKeywords | METH_STATIC, "scan_parquet(path)\n--\n\n"},
    {"from_dataframe", cfunction(&lazy_from_dataframe), kKeywords | METH_STATIC, "from_dataframe(dataframe)\n--\n\n"},
    {"concat", cfunction(&lazy_concat), kKeywords | METH_STATIC,
     "concat(inputs)\n--\n\nConstruct strict vertical lazy concatenation with Phase 3's schema and row-order rules."},
    {"select", cfunction(&lazy_project<quivel_dataframe::ProjectionKind::Select>), kKeywords,
     "select($self, *exprs, **named_exprs)\n--\n\n"},
    {"filter", cfunction(&lazy_filter), kKeywords, "filter($self, *predicates, **constraints)\n--\n\n"},
    {"with_columns", cfunction(&lazy_project<quivel_dataframe::ProjectionKind::WithColumns>), kKeywords,
     "with_columns($self, *exprs, **named_exprs)\n--\n\n"},
    {"collect", cfunction(&lazy_collect), kKeywords,
     "collect($self, *, type_coercion=True, predicate_pushdown=True, projection_pushdown=True, "
     "simplify_expression=True, slice_pushdown=True, comm_subplan_elim=True, comm_subexpr_elim=True, "
     "cluster_with_columns=True, collapse_joins=True, no_optimization=False, engine='auto', background=False, "
     "optimizations=None, **_kwargs)\n--\n\n"},
    {"collect_batches", cfunction(&lazy_collect_batches), kKeywords,
     "collect_batches($self, *, chunk_size=None, maintain_order=True, lazy=False, engine='auto', "
     "optimizations=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Stands outside the unnamed namespace so that other source files can refer to it for
// registration.
PyMethodDef concat_def = {"concat", cfunction(&concat), kKeywords,
                          "concat(items, *, how='vertical', rechunk=False, parallel=True, strict=None)\n--\n\n"
                          "Strict vertical eager concatenation using Phase 3's schema/null/row-order semantics."};

// The type is made once and reused. The two nulls are the attribute table and the constructor:
// instances come from the static methods, from DataFrame.lazy or from C++.
PyTypeObject* lazyframe_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    type = record::make_type<PyLazyFrame>("types.LazyFrame",
                                          "Python lazy DataFrame facade over Phase 3's compiler and batch sources.",
                                          nullptr, nullptr, lazy_methods);
  }
  return type;
}

PyObject* new_lazyframe(LogicalPlan plan, std::shared_ptr<DatabaseControl> control) {
  return record::make(lazyframe_type(), PyLazyFrame{std::move(plan), std::move(control)});
}

PyObject* lazyframe_from(const PyDataFrame& frame) {
  // Both DataFrame.lazy and LazyFrame.from_dataframe pass a frame they have not checked and rely
  // on this line.
  frame.control->ensure_open();
  return new_lazyframe(LogicalPlan::DataFrameScan{frame.frame.clone()}, frame.control);
}

// Accepts subclasses and returns null for other objects. The control is left unchecked, so the
// caller has to call ensure_open before using the plan.
const PyLazyFrame* lazyframe_of(PyObject* object) {
  if (!PyObject_TypeCheck(object, lazyframe_type())) return nullptr;
  return &lazy_value(object);
}

}  // namespace quivel_py::dataframe
