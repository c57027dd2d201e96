/*
 * Defines the Python Expr type and the functions col, lit and concat_str, which build expression
 * trees without evaluating them. A method clones its receiver's tree, converts its operands and
 * wraps the result in a new Expr, so the Expr objects it was given do not change. Each Expr also
 * carries a database control, which is checked before use and passed on from the receiver to the
 * result. Functions that Python calls run inside error::guard, so the helpers can report failure
 * by throwing. A str operand is a literal in a method but a column name in concat_str and in plan
 * arguments.
 */
#include "py/dataframe/expr.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "dataframe/error.h"
#include "py/dataframe/errors.h"
#include "py/dataframe/frame.h"
#include "py/error.h"
#include "py/method.h"
#include "py/types/record.h"

namespace quivel_py::dataframe {

namespace {

namespace nb = nanobind;
using quivel_dataframe::Expr;
using quivel_dataframe::Operator;
using quivel_dataframe::Scalar;

const PyExpr& expr_value(PyObject* self) { return record::as<PyExpr>(self).value; }

// The receiver of a method, once its control lets it be used.
const PyExpr& open_expr(PyObject* self) {
  const PyExpr& value = expr_value(self);
  value.control->ensure_open();
  return value;
}

// Null means the object is no Expr and sets no Python error, so the caller can go on to other
// kinds.
const PyExpr* expr_of(PyObject* object) {
  if (!PyObject_TypeCheck(object, expr_type())) return nullptr;
  return &expr_value(object);
}

PyObject* new_expr(Expr expr, std::shared_ptr<DatabaseControl> control) {
  return record::make(expr_type(), PyExpr{std::move(expr), std::move(control)});
}

// Expressions made by the module functions belong to no database.
PyObject* new_free_expr(Expr expr) { return new_expr(std::move(expr), own_control()); }

// An Expr's tree (its control checked) or nothing.
std::optional<Expr> copied_expr(PyObject* value) {
  const PyExpr* expr = expr_of(value);
  if (expr == nullptr) return std::nullopt;
  // An Expr used as an operand must pass its own control's check, although that control is not
  // carried into the result.
  expr->control->ensure_open();
  return expr->expr.clone();
}

// An operand of a method: a str is a string literal here.
Expr expression_from_operand(PyObject* value) {
  // So col('a').eq('b') compares column a with the text b, not with a column b.
  if (auto expr = copied_expr(value)) return *std::move(expr);
  return Expr::literal(py_scalar(value));
}

// An argument of concat_str or of a plan builder: a str names a column.
Expr expression_from_any(PyObject* value) {
  if (auto expr = copied_expr(value)) return *std::move(expr);
  // Has to come before py_scalar, which would make the str a literal: concat_str('a', lit('b'))
  // joins column a and the text b.
  if (PyUnicode_Check(value)) return Expr::column(record::from_py<std::string>(value, "expression"));
  return Expr::literal(py_scalar(value));
}

// Lists and tuples nest to any depth; Python's recursion limit bounds the
// C stack this takes.
void append_expression_args(PyObject* value, std::vector<Expr>& out) {
  // Order is kept while flattening: (a, [b, (c,)]) gives a, b, c, and an empty list adds nothing.
  // Only lists and tuples are opened; a generator goes on as one value and is refused by
  // py_scalar.
  const bool list = PyList_Check(value);
  if (!list && !PyTuple_Check(value)) {
    out.push_back(expression_from_any(value));
    return;
  }
  if (Py_EnterRecursiveCall(" while flattening expressions") != 0) error::throw_current();
  // Leaves the level even when a conversion throws. It is made after the check, since a refused
  // entry must not be left.
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  // A list's length is read again each step: converting an item may run
  // Python code (__index__, __float__), which may change the list.
  for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(value) : PyTuple_GET_SIZE(value)); ++i) {
    // The item is held because converting it may run code that drops it from the list.
    nb::object item = nb::borrow(list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i));
    append_expression_args(item.ptr(), out);
  }
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// The method formats in operator order (Add .. Le).
constexpr const char* kBinaryFormats[] = {"O:add", "O:sub", "O:mul", "O:div", "O:eq",
                                          "O:neq", "O:gt",  "O:lt",  "O:ge",  "O:le"};

template <Operator Op>
PyObject* expr_binary(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"other", nullptr};
    // The operator's value is the index into kBinaryFormats, so Add to Le must keep the values 0
    // to 9 in that order. Arguments are parsed first, so a malformed call fails before the
    // receiver's control is looked at.
    const auto values =
        record::parse_arguments(args, kwargs, kBinaryFormats[static_cast<int>(Op)], keywords, 1);
    const PyExpr& receiver = open_expr(self);
    Expr left = receiver.expr.clone();
    Expr right = expression_from_operand(values[0]);
    if constexpr (Op == Operator::Eq) {
      return new_expr(std::move(left).eq(std::move(right)), receiver.control);
    } else {
      return new_expr(Expr::BinaryOp{std::move(left), Op, std::move(right)}, receiver.control);
    }
  });
}

template <Operator Op>
PyObject* expr_fold(PyObject* self, PyObject* args) {
  return error::guard([&] {
    const PyExpr& receiver = open_expr(self);
    // Folds to the left: a.or_(b, c) builds (a or b) or c. With no operands the result is a copy
    // of the receiver.
    Expr folded = receiver.expr.clone();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
      Expr operand = expression_from_operand(PyTuple_GET_ITEM(args, i));
      if constexpr (Op == Operator::And) {
        folded = std::move(folded).and_(std::move(operand));
      } else {
        folded = Expr::BinaryOp{std::move(folded), Op, std::move(operand)};
      }
    }
    return new_expr(std::move(folded), receiver.control);
  });
}

PyObject* expr_not(PyObject* self, PyObject*) {
  return error::guard([&] {
    const PyExpr& receiver = open_expr(self);
    return new_expr(Expr::UnaryOp{quivel_dataframe::UnaryOperator::Not, receiver.expr.clone()}, receiver.control);
  });
}

PyObject* expr_alias(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name", nullptr};
    const auto values = record::parse_arguments(args, kwargs, "O:alias", keywords, 1);
    std::string name = record::from_py<std::string>(values[0], "argument 'name'");
    const PyExpr& receiver = open_expr(self);
    return new_expr(receiver.expr.clone().alias(name), receiver.control);
  });
}

// The text up to the -- line is the form from which CPython reads a method's signature. and_ and
// or_ lack METH_KEYWORDS, so Python itself refuses keywords for them. The null entry ends the
// table.
PyMethodDef expr_methods[] = {
    {"alias", cfunction(&expr_alias), kKeywords, "alias($self, name)\n--\n\n"},
    {"add", cfunction(&expr_binary<Operator::Add>), kKeywords, "add($self, other)\n--\n\n"},
    {"sub", cfunction(&expr_binary<Operator::Sub>), kKeywords, "sub($self, other)\n--\n\n"},
    {"mul", cfunction(&expr_binary<Operator::Mul>), kKeywords, "mul($self, other)\n--\n\n"},
    {"div", cfunction(&expr_binary<Operator::Div>), kKeywords, "div($self, other)\n--\n\n"},
    {"eq", cfunction(&expr_binary<Operator::Eq>), kKeywords, "eq($self, other)\n--\n\n"},
    {"neq", cfunction(&expr_binary<Operator::Neq>), kKeywords, "neq($self, other)\n--\n\n"},
    {"gt", cfunction(&expr_binary<Operator::Gt>), kKeywords, "gt($self, other)\n--\n\n"},
    {"lt", cfunction(&expr_binary<Operator::Lt>), kKeywords, "lt($self, other)\n--\n\n"},
    {"ge", cfunction(&expr_binary<Operator::Ge>), kKeywords, "ge($self, other)\n--\n\n"},
    {"le", cfunction(&expr_binary<Operator::Le>), kKeywords, "le($self, other)\n--\n\n"},
    {"and_", cfunction(&expr_fold<Operator::And>), METH_VARARGS, "and_($self, *others)\n--\n\n"},
    {"or_", cfunction(&expr_fold<Operator::Or>), METH_VARARGS, "or_($self, *others)\n--\n\n"},
    {"not_", cfunction(&expr_not), METH_NOARGS, "not_($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* col(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"name", nullptr};
    const auto values = record::parse_arguments(args, kwargs, "O:col", keywords, 1);
    return new_free_expr(Expr::column(record::from_py<std::string>(values[0], "argument 'name'")));
  });
}

PyObject* lit(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"value", "dtype", "allow_object", nullptr};
    // value is required, dtype may come by position or keyword, and allow_object, after the $, by
    // keyword only.
    const auto values = record::parse_arguments(args, kwargs, "O|O$O:lit", keywords, 3);
    const bool allow_object = record::argument_or<bool>(values[2], "allow_object", false);
    if (values[1] != nullptr && values[1] != Py_None) unimplemented_option("lit dtype");
    if (allow_object) unimplemented_option("allow_object=True");
    return new_free_expr(Expr::literal(py_scalar(values[0])));
  });
}

// The keyword-only settings of concat_str; a positional `exprs` may also
// come by keyword when nothing else is positional.
struct ConcatStrKeywords {
  PyObject* exprs = nullptr;
  std::string separator;
  bool ignore_nulls = false;
};

ConcatStrKeywords concat_str_keywords(PyObject* kwargs, bool exprs_positional) {
  ConcatStrKeywords read;
  if (kwargs == nullptr) return read;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  // Keywords are matched by hand, because Python's argument parser has no format for an open-ended
  // run of positional arguments.
  while (PyDict_Next(kwargs, &position, &key, &item)) {
    if (PyUnicode_CompareWithASCIIString(key, "separator") == 0) {
      read.separator = record::from_py<std::string>(item, "argument 'separator'");
    } else if (PyUnicode_CompareWithASCIIString(key, "ignore_nulls") == 0) {
      read.ignore_nulls = record::from_py<bool>(item, "argument 'ignore_nulls'");
    } else if (PyUnicode_CompareWithASCIIString(key, "exprs") == 0 && !exprs_positional) {
      // concat_str(exprs=[a, b]) is accepted, while concat_str(a, exprs=b) raises TypeError, as
      // the first positional has already filled exprs.
      read.exprs = item;
    } else if (PyUnicode_CompareWithASCIIString(key, "exprs") == 0) {
      PyErr_SetString(PyExc_TypeError, "concat_str() got multiple values for argument 'exprs'");
      error::throw_current();
    } else {
      PyErr_Format(PyExc_TypeError, "concat_str() got an unexpected keyword argument '%U'", key);
      error::throw_current();
    }
  }
  return read;
}

PyObject* concat_str(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    ConcatStrKeywords read = concat_str_keywords(kwargs, positional > 0);
    if (positional == 0 && read.exprs == nullptr) {
      PyErr_SetString(PyExc_TypeError, "concat_str() missing required argument 'exprs' (pos 1)");
      error::throw_current();
    }
    std::vector<Expr> inputs;
    // Only one of these two lines adds inputs, since a keyword exprs is refused when there are
    // positional arguments.
    if (read.exprs != nullptr) append_expression_args(read.exprs, inputs);
    for (Py_ssize_t i = 0; i < positional; ++i) append_expression_args(PyTuple_GET_ITEM(args, i), inputs);
    // Counted after flattening, so concat_str([a, b]) passes with its single argument, and
    // concat_str(a) does not.
    if (inputs.size() < 2) {
      throw dataframe_err(quivel_dataframe::DataFrameError::InvalidOperation{"concat_str requires at least two Expr inputs"});
    }
    quivel_dataframe::ConcatStrNullBehavior nulls = quivel_dataframe::ConcatStrNullBehavior::Propagate{};
    if (read.ignore_nulls) nulls = quivel_dataframe::ConcatStrNullBehavior::Ignore{};
    return new_free_expr(Expr::ConcatStr{std::move(inputs), std::move(read.separator), std::move(nulls)});
  });
}

// Float conversion fails on -1.0 only when an error is pending.
std::optional<double> as_double(PyObject* value) {
  const double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred() != nullptr) {
    // A failed try must leave no error pending, because py_scalar goes on to the next kind.
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

std::optional<std::int64_t> as_i64(PyObject* value) {
  // Fails for a float, which has no __index__, so 1.5 and 1.0 are both left to as_double.
  const long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace

PyMethodDef col_def = {"col", cfunction(&col), kKeywords,
                       "col(name)\n--\n\nConstruct a column-reference expression for lazy DataFrame plans."};
PyMethodDef lit_def = {"lit", cfunction(&lit), kKeywords,
                       "lit(value, dtype=None, *, allow_object=False)\n--\n\n"
                       "Construct a supported scalar literal expression for lazy DataFrame plans."};
PyMethodDef concat_str_def = {"concat_str", cfunction(&concat_str), kKeywords,
                              "concat_str(exprs, *more_exprs, separator='', ignore_nulls=False)\n--\n\n"
                              "Construct a Phase 3 row-wise string concatenation expression."};

PyTypeObject* expr_type() {
  // Built at the first call and kept for the rest of the process, so each type check sees the same
  // object.
  static PyTypeObject* type = nullptr;
  if (type == nullptr) {
    type = record::make_type<PyExpr>("types.Expr", "Python expression wrapper used only to construct Phase 3 lazy plans.",
                                     nullptr, nullptr, expr_methods);
  }
  return type;
}

Scalar py_scalar(PyObject* value) {
  if (value == Py_None) return Scalar::Null{};
  // Python's bool is a subclass of int, so it has to be tested first; otherwise True would become
  // Int64 1.
  if (PyBool_Check(value)) return Scalar::Boolean{value == Py_True};
  // Integers come before floats, so 3 stays Int64 3. An int beyond 64 bits fails here and is tried
  // as a float: 2**63 becomes Float64 9223372036854775808.0.
  if (auto i = as_i64(value)) return Scalar::Int64{*i};
  if (auto d = as_double(value)) return Scalar::Float64{*d};
  // Both number conversions refuse a str, so '5' arrives here and stays text.
  if (PyUnicode_Check(value)) return Scalar::Utf8{record::from_py<std::string>(value, "literal")};
  PyErr_SetString(PyExc_TypeError, "lit accepts None, bool, int, float, or str");
  error::throw_current();
}

std::vector<Expr> expressions_from_args(PyObject* args, PyObject* kwargs) {
  std::vector<Expr> exprs;
  // Positional expressions come first, then the keywords in call order: the arguments ('a',
  // total='b') give column a and column b aliased as total.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) append_expression_args(PyTuple_GET_ITEM(args, i), exprs);
  if (kwargs == nullptr) return exprs;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(kwargs, &position, &key, &item)) {
    const std::string name = record::from_py<std::string>(key, "keyword");
    // A keyword's value is not flattened, so a list here raises TypeError.
    exprs.push_back(expression_from_any(item).alias(name));
  }
  return exprs;
}

}  // namespace quivel_py::dataframe
