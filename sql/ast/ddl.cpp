// Compiled on its own so the header stays self-contained.
#include "sql/ast/ddl.h"
