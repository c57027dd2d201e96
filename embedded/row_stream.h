#pragma once

// SqlRowStream: the rows of one preflighted SELECT, produced one at a time
// from a KV cursor over the table's row keys. On a database it reads in a
// read session of its own (the committed data as of its opening, whatever
// commits meanwhile); inside an owned transaction it holds the
// transaction's lease until it ends, so the transaction's other calls are
// refused meanwhile. Each row is decoded, filtered, skipped for OFFSET,
// projected and counted for LIMIT as the plan says.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/kv/owned.h"
#include "embedded/error.h"
#include "embedded/leased_step.h"
#include "embedded/owned_sql.h"
#include "sql/storage/value.h"

namespace quivel_embedded {

class Database;
class OwnedEmbeddedTransaction;

class SqlRowStream {
 public:
  static Result<SqlRowStream> open(std::shared_ptr<Database> database, OwnedSqlStreamPlan plan);
  static Result<SqlRowStream> open_in(const OwnedEmbeddedTransaction& transaction, OwnedSqlStreamPlan plan);

  SqlRowStream(SqlRowStream&& other) noexcept
      : database_(std::move(other.database_)),
        plan_(std::move(other.plan_)),
        read_lease_(std::move(other.read_lease_)),
        transaction_lease_(std::move(other.transaction_lease_)),
        cursor_(std::move(other.cursor_)),
        row_(std::move(other.row_)),
        statement_timestamp_(other.statement_timestamp_),
        ended_(other.ended_) {
    other.ended_ = true;
  }
  SqlRowStream& operator=(SqlRowStream&&) = delete;
  // Ends the stream as close does.
  ~SqlRowStream();

  const std::vector<quivel_sql::ColumnInfo>& columns() const { return plan_.columns; }

  // The next row's values, one per result column; none once the rows or
  // the LIMIT are exhausted. An error ends the stream.
  Result<std::optional<std::vector<quivel_sql::SqlValue>>> next_row();

  // Releases the cursor and the session or lease; later calls of next_row
  // find the end.
  Result<void> close();

 private:
  SqlRowStream(std::shared_ptr<Database> database, OwnedSqlStreamPlan plan) noexcept;

  Result<void> end(std::uint8_t read_outcome);

  std::shared_ptr<Database> database_;  // keeps the store alive
  OwnedSqlStreamPlan plan_;
  std::optional<quivel_core::OwnedReadLease> read_lease_;
  std::optional<LeasedStep> transaction_lease_;
  quivel_core::OwnedKVScanPtr cursor_;
  std::vector<quivel_sql::SqlValue> row_;  // the row being decoded
  // The stream is one statement: every row reads the instant it opened at.
  std::int64_t statement_timestamp_ = 0;
  bool ended_ = false;
};

}  // namespace quivel_embedded
