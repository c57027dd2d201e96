#pragma once

// Readers of the DDL payloads and data types whose rule the table cannot express.

#include "sql/ast/msgpack_read.h"
