#pragma once

// Readers of the query and DML payloads whose rule the table cannot express.

#include "sql/ast/msgpack_read.h"
