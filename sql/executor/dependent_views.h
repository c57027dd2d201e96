#pragma once

// A table or view that a stored view reads can be neither dropped nor
// altered: the view's text would name a relation that is gone or changed.
// Views list the relations they read in a catalog property when they are
// created; that list is what is checked here.

#include <string_view>

#include "sql/catalog/overlay.h"
#include "sql/types/executor_error.h"

namespace quivel_sql {

// Fails with InvalidOperation "DependencyCheck" naming, in ascending byte
// order, every view the transaction sees that reads `relation`. A view
// whose dependency list is not a JSON array of strings reads nothing here.
ExecutorResult<void> ensure_no_dependent_views(const catalog::TxnCatalogView& view, std::string_view relation);

}  // namespace quivel_sql
