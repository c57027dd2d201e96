#pragma once

// The whole syntax tree. Its types refer to each other (expressions hold
// statements, statements hold expressions), so code that copies, compares or
// renders them includes this header.

#include "sql/ast/data_type.h"
#include "sql/ast/ddl.h"
#include "sql/ast/dml.h"
#include "sql/ast/expr.h"
#include "sql/ast/query.h"
#include "sql/ast/statement.h"
