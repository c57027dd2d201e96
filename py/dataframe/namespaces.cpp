/*
 * Applies one engine function to one column of a frame for each Python method call and returns the
 * outcome as a new DataFrame. Each method supplies a parse format, its parameter names and a
 * builder that turns converted arguments into an ExprFunction; apply does the remaining steps for
 * all of them. The three Python types hold the same NamespaceValue and differ only in type name
 * and method table. Failures travel as C++ exceptions up to the error::guard wrapped round each
 * method.
 */
#include "py/dataframe/namespaces.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataframe/expr.h"
#include "py/dataframe/errors.h"
#include "py/error.h"
#include "py/method.h"
#include "py/types/record.h"

namespace quivel_py::dataframe {

namespace {

using quivel_dataframe::DatetimeFunction;
using quivel_dataframe::Expr;
using quivel_dataframe::ExprFunction;
using quivel_dataframe::ListFunction;
using quivel_dataframe::StringFunction;

// One layout serves the three types, which is what lets apply read self without knowing which kind
// of namespace it was called on.
struct NamespaceValue {
  quivel_dataframe::DataFrame frame;
  std::string column;
  std::shared_ptr<DatabaseControl> control;
};

// A method's arguments, converted in parameter order by the builder.
class Arguments {
 public:
  // Entries follow the order of the method's keyword list, and a null entry is an optional
  // parameter the call left out. The pointers are stored without taking references, so an
  // Arguments object must not outlive the call.
  explicit Arguments(std::vector<PyObject*> values) : values_(std::move(values)) {}

  // Has no null check, so use it only for parameters that stand before the '|' in the format
  // string, such as index 0 of "O|O:contains".
  std::string str(std::size_t i, const char* name) const {
    return record::from_py<std::string>(values_[i], label(name));
  }
  // Only an omitted argument stops at the null test; an object that was passed, None included,
  // goes on to the optional conversion.
  std::optional<std::string> optional_str(std::size_t i, const char* name) const {
    if (values_[i] == nullptr) return std::nullopt;
    return record::from_py<std::optional<std::string>>(values_[i], label(name));
  }
  // The fallback covers omission only: extract(pattern) yields capture group 1, while a None
  // passed explicitly goes to the integer conversion.
  std::size_t unsigned_or(std::size_t i, const char* name, std::size_t fallback) const {
    if (values_[i] == nullptr) return fallback;
    return static_cast<std::size_t>(record::from_py<std::uint64_t>(values_[i], label(name)));
  }

 private:
  static std::string label(const char* name) { return std::string("argument '") + name + "'"; }
  std::vector<PyObject*> values_;
};

// Parses the call against `keywords` (the method's own parameters, then
// "output"), builds the function from the converted arguments, checks the
// control and runs the aliased expression through with_columns.
template <class Build>
PyObject* apply(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                std::initializer_list<const char*> names, Build&& build) {
  // Python's keyword lists end with a null pointer, but count leaves it out. For contains, names
  // holds "pattern" and "output", so count is 2, keywords has 3 entries and "output" sits at index
  // count - 1 = 1. "output" must therefore stay last in every name list.
  std::vector<const char*> keywords(names);
  keywords.push_back(nullptr);
  const std::size_t count = names.size();
  Arguments arguments(record::parse_arguments(args, kwargs, format, keywords.data(), count));
  // The method's own arguments are converted before "output", so when several are wrong the error
  // names the earliest one.
  ExprFunction function = build(arguments);
  std::optional<std::string> output = arguments.optional_str(count - 1, "output");
  const NamespaceValue& value = record::as<NamespaceValue>(self).value;
  Expr expr = Expr::Function{Expr::column(value.column), std::move(function)};
  // Comes after the conversions, so a bad argument is reported even when the database is closed,
  // and before with_columns, so no work starts on a closed one.
  value.control->ensure_open();
  // The test is on the optional, not on the text: an empty string counts as a given name, and the
  // source column's name is used only when there is no value.
  Expr aliased = std::move(expr).alias(output ? *output : value.column);
  // Filled by push_back because a braced list would copy its elements instead of moving them.
  std::vector<Expr> exprs;
  exprs.push_back(std::move(aliased));
  auto result = value.frame.with_columns(std::move(exprs));
  if (!result) throw dataframe_err(std::move(result).error());
  return new_dataframe(*std::move(result), value.control);
}

// The body becomes a lambda that sees only `a`. The preprocessor splits macro arguments at commas
// outside parentheses, and braces do not protect them; hence the names go through QUIVEL_NAMES,
// and a comma in a body must stay inside parentheses.
#define QUIVEL_NAMESPACE_METHOD(fn, format, names, body)                                 \
  PyObject* fn(PyObject* self, PyObject* args, PyObject* kwargs) {                       \
    return error::guard([&] {                                                            \
      return apply(self, args, kwargs, format, names, [](const Arguments& a) -> ExprFunction body); \
    });                                                                                  \
  }

// For functions without parameters of their own: F is default-constructed and "output" is the sole
// name, so count is 1 and apply finds it at index 0.
template <class Family, class F>
PyObject* output_only(PyObject* self, PyObject* args, PyObject* kwargs, const char* format) {
  return error::guard([&] {
    return apply(self, args, kwargs, format, {"output"}, [](const Arguments&) -> ExprFunction { return Family(F{}); });
  });
}

// The name must be a string literal, since it is joined to the format at compile time: "year"
// gives "|O:year".
#define QUIVEL_OUTPUT_ONLY(fn, Family, F, name)                          \
  PyObject* fn(PyObject* self, PyObject* args, PyObject* kwargs) {       \
    return output_only<Family, Family::F>(self, args, kwargs, "|O:" name); \
  }

// The text after the colon is the function name Python puts in argument errors. Nothing ties it to
// the method tables below, so a rename has to be made in both places.
QUIVEL_OUTPUT_ONLY(str_to_lowercase, StringFunction, ToLowercase, "to_lowercase")
QUIVEL_OUTPUT_ONLY(str_to_uppercase, StringFunction, ToUppercase, "to_uppercase")
QUIVEL_OUTPUT_ONLY(str_len_chars, StringFunction, LenChars, "len_chars")
QUIVEL_OUTPUT_ONLY(dt_year, DatetimeFunction, Year, "year")
QUIVEL_OUTPUT_ONLY(dt_month, DatetimeFunction, Month, "month")
QUIVEL_OUTPUT_ONLY(dt_day, DatetimeFunction, Day, "day")
QUIVEL_OUTPUT_ONLY(dt_weekday, DatetimeFunction, Weekday, "weekday")
QUIVEL_OUTPUT_ONLY(dt_to_string, DatetimeFunction, ToString, "to_string")
QUIVEL_OUTPUT_ONLY(list_len, ListFunction, Len, "len")

#define QUIVEL_NAMES(...) {__VA_ARGS__}

QUIVEL_NAMESPACE_METHOD(str_contains, "O|O:contains", QUIVEL_NAMES("pattern", "output"),
                        { return StringFunction(StringFunction::Contains{a.str(0, "pattern")}); })
QUIVEL_NAMESPACE_METHOD(str_replace, "OO|O:replace", QUIVEL_NAMES("pattern", "replacement", "output"), {
  std::string pattern = a.str(0, "pattern");
  return StringFunction(StringFunction::Replace{std::move(pattern), a.str(1, "replacement")});
})
QUIVEL_NAMESPACE_METHOD(str_strip_chars, "|OO:strip_chars", QUIVEL_NAMES("chars", "output"),
                        { return StringFunction(StringFunction::StripChars{a.optional_str(0, "chars")}); })
QUIVEL_NAMESPACE_METHOD(str_split, "O|O:split", QUIVEL_NAMES("separator", "output"),
                        { return StringFunction(StringFunction::Split{a.str(0, "separator")}); })
QUIVEL_NAMESPACE_METHOD(str_extract, "O|OO:extract", QUIVEL_NAMES("pattern", "capture_group", "output"), {
  std::string pattern = a.str(0, "pattern");
  return StringFunction(StringFunction::Extract{std::move(pattern), a.unsigned_or(1, "capture_group", 1)});
})
QUIVEL_NAMESPACE_METHOD(dt_convert_time_zone, "OO|O:convert_time_zone",
                        QUIVEL_NAMES("from_offset", "to_offset", "output"), {
                          std::string from = a.str(0, "from_offset");
                          return DatetimeFunction(DatetimeFunction::ConvertTimeZone{std::move(from), a.str(1, "to_offset")});
                        })
QUIVEL_NAMESPACE_METHOD(list_join, "O|OO:join", QUIVEL_NAMES("separator", "null_value", "output"), {
  std::string separator = a.str(0, "separator");
  return ListFunction(ListFunction::Join{std::move(separator), a.optional_str(1, "null_value")});
})
QUIVEL_NAMESPACE_METHOD(list_contains, "O|O:contains", QUIVEL_NAMES("value", "output"),
                        { return ListFunction(ListFunction::Contains{a.str(0, "value")}); })

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// The method descriptors point into this array, so it needs static storage, and the null entry
// ends it. Defaults in the signature texts are only shown to users; the working ones are in the
// builders, so capture_group=1 must agree with the fallback in str_extract.
PyMethodDef string_methods[] = {
    {"to_lowercase", cfunction(&str_to_lowercase), kKeywords, "to_lowercase($self, output=None)\n--\n\n"},
    {"to_uppercase", cfunction(&str_to_uppercase), kKeywords, "to_uppercase($self, output=None)\n--\n\n"},
    {"contains", cfunction(&str_contains), kKeywords, "contains($self, pattern, output=None)\n--\n\n"},
    {"replace", cfunction(&str_replace), kKeywords, "replace($self, pattern, replacement, output=None)\n--\n\n"},
    {"strip_chars", cfunction(&str_strip_chars), kKeywords, "strip_chars($self, chars=None, output=None)\n--\n\n"},
    {"split", cfunction(&str_split), kKeywords, "split($self, separator, output=None)\n--\n\n"},
    {"len_chars", cfunction(&str_len_chars), kKeywords, "len_chars($self, output=None)\n--\n\n"},
    {"extract", cfunction(&str_extract), kKeywords,
     "extract($self, pattern, capture_group=1, output=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef datetime_methods[] = {
    {"year", cfunction(&dt_year), kKeywords, "year($self, output=None)\n--\n\n"},
    {"month", cfunction(&dt_month), kKeywords, "month($self, output=None)\n--\n\n"},
    {"day", cfunction(&dt_day), kKeywords, "day($self, output=None)\n--\n\n"},
    {"weekday", cfunction(&dt_weekday), kKeywords, "weekday($self, output=None)\n--\n\n"},
    {"to_string", cfunction(&dt_to_string), kKeywords, "to_string($self, output=None)\n--\n\n"},
    {"convert_time_zone", cfunction(&dt_convert_time_zone), kKeywords,
     "convert_time_zone($self, from_offset, to_offset, output=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The value given to contains is converted as a string, just like the separator of join.
PyMethodDef list_methods[] = {
    {"join", cfunction(&list_join), kKeywords, "join($self, separator, null_value=None, output=None)\n--\n\n"},
    {"len", cfunction(&list_len), kKeywords, "len($self, output=None)\n--\n\n"},
    {"contains", cfunction(&list_contains), kKeywords, "contains($self, value, output=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* namespace_type(const char* name, PyMethodDef* methods) {
  return record::make_type<NamespaceValue>(name, nullptr, nullptr, nullptr, methods);
}

}  // namespace

// Created on the first call and reused afterwards. If creation throws, the static stays
// uninitialised and the next call tries again.
PyTypeObject* string_namespace_type() {
  static PyTypeObject* type = namespace_type("types.StringNamespace", string_methods);
  return type;
}

PyTypeObject* datetime_namespace_type() {
  static PyTypeObject* type = namespace_type("types.DatetimeNamespace", datetime_methods);
  return type;
}

PyTypeObject* list_namespace_type() {
  static PyTypeObject* type = namespace_type("types.ListNamespace", list_methods);
  return type;
}

// List is the final branch, so a new NamespaceKind would get the list methods until it has a
// branch of its own. The control is not checked here; apply does that on each method call.
PyObject* new_namespace(NamespaceKind kind, const PyDataFrame& frame, std::string column) {
  PyTypeObject* type = kind == NamespaceKind::String     ? string_namespace_type()
                       : kind == NamespaceKind::Datetime ? datetime_namespace_type()
                                                         : list_namespace_type();
  return record::make(type, NamespaceValue{frame.frame.clone(), std::move(column), frame.control});
}

}  // namespace quivel_py::dataframe
