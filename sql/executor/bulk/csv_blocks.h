#pragma once

// CsvBlocks: CSV input cut into blocks that each end where a record ends,
// so that every block can be read by a CsvRecordReader of its own, on a
// thread of its own, and give the records one reader of the whole input
// gives. A cut falls only after a line break that ends a record: one
// outside a quoted field, read with the record reader's rules (a quote
// opens a quoted field only at the start of a field, "" inside one is a
// quote, and text after the closing quote is plain). A lone CR is a cut
// where the byte after it is known and is no LF, so that a CR LF stays in
// one block.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sql/executor/bulk/byte_source.h"

namespace quivel_sql::bulk {

class CsvBlocks {
 public:
  struct Block {
    // Held apart, so that a reader of the block may keep a view of it.
    std::shared_ptr<const std::string> bytes;
    std::uint64_t offset = 0;  // of its first byte in the input
  };

  // Blocks of at least `block_bytes` where the input has them.
  CsvBlocks(std::unique_ptr<ByteSource> source, std::size_t block_bytes);

  // The next block, none past the end of the input; the last one holds
  // whatever follows the last cut. A failing source fails with its own
  // text once the records read before the failure have gone out in
  // blocks, as a reader of the whole input meets it after them.
  std::expected<std::optional<Block>, std::string> next();

 private:
  enum class State : std::uint8_t { FieldStart, Plain, Quoted, AfterQuote };

  // Scans pending_ from scanned_ on, moving last_cut_.
  void scan();
  std::optional<Block> cut(std::size_t at);

  std::unique_ptr<ByteSource> source_;
  std::size_t block_bytes_;
  // Bytes read and not handed out yet, from input offset offset_.
  std::string pending_;
  std::uint64_t offset_ = 0;
  std::size_t scanned_ = 0;
  // Where the last cut found in pending_ falls (0: none).
  std::size_t last_cut_ = 0;
  State state_ = State::FieldStart;
  bool after_cr_ = false;  // the last byte scanned ended a record with a CR
  bool input_done_ = false;
  std::optional<std::string> failed_;
};

}  // namespace quivel_sql::bulk
