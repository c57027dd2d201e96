#pragma once

// The range-change journal of a write transaction of the embedded
// database: the fixed journal name and number, and which table each
// secondary index of the committed catalog belongs to, so that staging
// can name the table of every index entry the transaction changed.

#include "sql/catalog/persistent.h"
#include "sql/storage/journal.h"

namespace quivel_embedded {

// Built from the committed catalog (the caller holds its read lock) before
// the transaction's first statement; indexes the transaction itself
// creates are not in it. An index id listed under two tables goes with the later.
quivel_sql::LocalRangeChangeJournal local_journal_scope(const quivel_sql::catalog::PersistentCatalog& catalog);

}  // namespace quivel_embedded
