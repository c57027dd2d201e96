#pragma once

// CSV text as a COPY FROM source. The text carries no types, so every field
// is converted to its target column's type here and the loaders receive
// rows ready to store. Files, standard input and the binding's Python
// reader all come in as a ByteSource, so they share this one reader.
//
// A file is read ahead in blocks cut where records end (csv_blocks.h),
// whose records are read and converted on the engine's workers a window
// of blocks at a time, then handed out in file order: the rows, the
// batches and the first failure are those of the one reader, which reads
// standard input and the caller's readers, where reading ahead would wait
// on input the statement may never need.

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/executor/bulk/bulk_reader.h"
#include "sql/executor/bulk/byte_source.h"
#include "sql/executor/bulk/csv_blocks.h"
#include "sql/executor/bulk/csv_record_reader.h"
#include "sql/executor/bulk/source_file.h"
#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::bulk {

class CsvReader final : public BulkReader {
 public:
  // With `header`, the first record is read now and names the schema's
  // fields (names beyond the columns are dropped; columns beyond the names
  // stay unnamed); an empty input is an empty header. Every field has its
  // column's type.
  static ExecutorResult<std::unique_ptr<CsvReader>> from_reader(std::unique_ptr<ByteSource> source,
                                                                const std::vector<catalog::ColumnMetadata>& columns,
                                                                bool header);
  // Bytes a block of a file holds at the least.
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  // The file was opened and checked by the caller; the reader owns it now.
  static ExecutorResult<std::unique_ptr<CsvReader>> open(SourceFile file,
                                                         const std::vector<catalog::ColumnMetadata>& columns,
                                                         bool header, std::size_t block_bytes = kBlockBytes);

  const std::vector<CopyField>& schema() const override { return schema_; }
  // A record with more fields than columns whose last column is a VECTOR
  // has its trailing fields joined back with commas: an unquoted vector
  // literal [1,2,3] splits at its commas. Any other count that differs
  // from the columns fails. The rows of a failing call are dropped.
  ExecutorResult<std::optional<RowBatch>> next_batch(std::size_t max_rows) override;
  // A file's blocks are encoded and checked by the workers that read them.
  bool prepares_rows() const override { return blocks_ != nullptr && !handed_batches_; }
  ExecutorResult<std::optional<PreparedRows>> next_prepared(std::size_t max_rows, std::size_t batch_rows) override;

 private:
  // A block's rows as its own reader read them, and what ended them.
  struct Parsed {
    CsvBlocks::Block block;  // its bytes kept only where its reader failed
    RowBatch rows;
    // Where the rows are prepared: their values end to end, where each
    // ends, and the first refused.
    std::shared_ptr<std::string> encoded;
    std::vector<std::size_t> ends;
    std::optional<PreparedRows::Refusal> refused;
    std::size_t taken = 0;  // rows handed out
    std::optional<ExecutorError> error;  // met after the rows
    // The record reader's failure, whose text names where the record lies.
    bool at_record = false;
    // The reader's records and line as it started and as it ended.
    CsvRecordReader::Start start;
    CsvRecordReader::Start end;
  };

  explicit CsvReader(const std::vector<catalog::ColumnMetadata>& columns);
  // The record `records` read last as a row of the columns' types.
  ExecutorResult<std::vector<SqlValue>> convert_record(const CsvRecordReader& records, std::string& joined) const;
  ExecutorResult<void> read_header(CsvRecordReader& records);
  ExecutorResult<std::optional<RowBatch>> next_read_ahead_batch(std::size_t max_rows);
  // Hands the ready blocks' rows out in file order, one call of `take` a
  // row, until `count` reaches `max_rows` or `take` asks for no more,
  // reading windows as they run out; the reader is exhausted at the end
  // of the file. A block's failure comes once its rows are taken.
  ExecutorResult<void> take_rows(std::size_t max_rows, std::size_t& count, absl::FunctionRef<bool(Parsed&)> take);
  // Cuts and reads the next window of blocks; false past the end.
  bool read_window();
  Parsed parse(const CsvBlocks::Block& block, std::unique_ptr<CsvRecordReader> records) const;
  // The failure a block met, where its record is named from the records
  // and lines before the block.
  ExecutorError failure_of(Parsed& block) const;

  // The one reader, or the blocks of a file read ahead.
  std::optional<CsvRecordReader> records_;
  std::unique_ptr<CsvBlocks> blocks_;
  // The first block, whose reader took the header.
  std::optional<CsvBlocks::Block> first_block_;
  std::unique_ptr<CsvRecordReader> first_records_;
  // Blocks read and not yet handed out in full, in file order.
  std::deque<Parsed> ready_;
  // Where the first block of ready_ starts: the records and lines before.
  CsvRecordReader::Start at_;
  bool blocks_done_ = false;
  std::vector<CopyField> schema_;
  std::vector<catalog::ColumnMetadata> columns_;
  std::vector<ResolvedType> types_;
  // Whether the blocks' rows are prepared, and whether next_batch handed
  // any out.
  bool prepare_ = false;
  bool handed_batches_ = false;
  bool last_is_vector_ = false;
  bool exhausted_ = false;
  // The joined vector text, reused from record to record.
  std::string joined_;
};

}  // namespace quivel_sql::bulk
