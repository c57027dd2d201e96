#pragma once

// Python parameters as SQL literal text. The engine has no bound-parameter
// protocol, so every SQL road of the binding renders its parameters here
// and splices them into the statement text in place of its `?`
// placeholders. Runs under the interpreter lock (rendering calls into the
// parameter objects); callers release it only around execution.

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/params.h"

// The arguments, results and argument errors that the execute_sql
// docstrings of Database and Transaction share; each adds its own first
// line and its QuivelError line.
#define QUIVEL_EXECUTE_SQL_DOC_BODY \
  "Args:\n" \
  "    sql: 実行する SQL 文字列。\n" \
  "    params: `?` プレースホルダへ順番に割り当てる値の list / tuple。\n" \
  "\n" \
  "Returns:\n" \
  "    SELECT: 行の list（各行は列名 -> 値の dict、列順を保持）。\n" \
  "    INSERT/UPDATE/DELETE: 影響行数 (int)。\n" \
  "    DDL: None。\n" \
  "\n" \
  "Raises:\n" \
  "    ValueError: プレースホルダ数とパラメータ数の不一致、不正なパラメータ値。\n" \
  "    TypeError: 未対応のパラメータ型。\n" \
  "    NotImplementedError: bytes パラメータ（BLOB リテラルは SQL パーサー未対応）。\n"

namespace quivel_py::sql {

// The SQL text with `params` (null or None: none; else a list or tuple)
// rendered and spliced in. Checks in order: a NUL in the text, the type of
// `params`, each parameter, the placeholder scan (a joined placeholder),
// the placeholder count.
std::string bind_params(std::string_view sql, PyObject* params);

// The same checks in the same order, the parameters' literals left
// unspliced, one per placeholder, for an engine road that splices them
// itself.
std::vector<std::string> rendered_params(std::string_view sql, PyObject* params);

// The parameters as values, for an engine road that takes them so, when
// `params` is a list or tuple of exactly that type holding only None,
// bools, ints, floats and strs of exactly those types, each of which
// render_param would render; its placeholder checks as rendered_params
// makes them. None otherwise, for rendered_params to render or refuse.
std::optional<std::vector<quivel_sql::params::PlainParam>> plain_params(std::string_view sql, PyObject* params);

// One parameter's literal; `position` (zero-based) only names it in
// messages. With `vector`, a vector's values go there as its literal holds
// them (else it is left empty); with `counted` as well, a vector's literal
// is only counted (VectorLiteral): its "[" is returned and its text's size
// goes there (else 0).
std::string render_param(PyObject* value, std::size_t position, std::vector<double>* vector = nullptr,
                         std::size_t* counted = nullptr);

// The placeholders of a text; one that a character beside it would join
// into another token with its literal ("?1", "x?") raises QUIVEL-PY019.
std::size_t count_placeholders(std::string_view sql);

// The splice of already rendered parameters; a joined placeholder raises
// QUIVEL-PY019 and a count mismatch QUIVEL-PY015.
std::string bind_rendered_params(std::string_view sql, const std::vector<std::string>& rendered);

// A type's __name__, or "<unknown>" when it cannot be read as text.
std::string type_name(PyTypeObject* type);

// The UTF-8 text of a `str` argument named `name`; TypeError otherwise.
std::string_view str_argument(PyObject* value, const char* name);

// The arguments (sql, params=None) of the SQL roads, by position or
// keyword; `format` names the method ("O|O:execute_sql"). The text is
// checked to be a str; `params` is null when left out.
struct SqlArguments {
  std::string_view text;
  PyObject* params = nullptr;
};
SqlArguments sql_arguments(PyObject* args, PyObject* kwargs, const char* format);

// The module function _bind_sql_params(sql, params=None).
extern PyMethodDef bind_sql_params_def;

}  // namespace quivel_py::sql
