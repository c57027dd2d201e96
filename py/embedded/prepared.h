#pragma once

// The Python class PreparedStatement (submodule `database`), made only by
// Database.prepare: one checked SQL statement whose `?` slots take Python
// values as SQL literals. It holds its own handle on the engine database,
// so it keeps working after the Database it came from is closed.

#include <Python.h>

namespace quivel_py {

PyTypeObject* prepared_statement_type();

}  // namespace quivel_py
