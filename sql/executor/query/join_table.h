#pragma once

// The right side of a hash join read whole, as stream_hash_join and the
// probes of build_join_table's table read it: each right row's key filed
// in the table of keys, and the values the join reads of it kept in their
// stored encoding. Once built it is only read, by as many probes as like.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/executor/query/join.h"
#include "sql/executor/query/join_keys.h"
#include "sql/storage/codec.h"

namespace quivel_sql::query {

namespace hash_join {

// The values of the right rows, each row encoded once into large blocks
// that never move as more are added: a few bytes a value where a decoded
// row takes a vector and a tagged value for each.
class EncodedRows {
 public:
  ExecutorResult<void> add(std::span<const SqlValue> values) {
    scratch_.clear();
    RowCodec::encode_into(values, scratch_);
    if (scratch_.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ExecutorError::ResourceExhausted{"hash join: a right row of more than 4 GiB"});
    }
    if (blocks_.empty() || blocks_.back().size() + scratch_.size() > blocks_.back().capacity()) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(kBlockBytes, scratch_.size()));
    }
    std::string& block = blocks_.back();
    refs_.push_back({static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.size()),
                     static_cast<std::uint32_t>(scratch_.size())});
    block.append(scratch_);
    return {};
  }

  std::size_t size() const { return refs_.size(); }

  ExecutorResult<void> decode(std::uint32_t row, std::vector<SqlValue>& out) const {
    const Ref& ref = refs_[row];
    auto decoded = RowCodec::decode_into(std::string_view(blocks_[ref.block]).substr(ref.offset, ref.size), out);
    if (!decoded) return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
    return {};
  }

 private:
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 22;
  struct Ref {
    std::uint32_t block;
    std::uint32_t offset;
    std::uint32_t size;
  };
  std::vector<std::string> blocks_;
  std::vector<Ref> refs_;
  std::string scratch_;
};

}  // namespace hash_join

// The right side of a hash join, read whole: each row's key in the table of
// keys and the values the join reads of it, in their stored encoding.
class JoinTable {
 public:
  JoinTable(HashJoinKeys keys, std::size_t left_width, std::size_t right_width, const std::vector<bool>& read)
      : key_column_(keys.right), right_width_(right_width), every_value_(read.empty()) {
    if (!every_value_) {
      for (std::size_t p = 0; p < right_width_; ++p) {
        if (left_width + p < read.size() && read[left_width + p]) stored_.push_back(p);
      }
    }
  }

  // Reads `right` to its end, in order, as the list join's build does,
  // each row where its source holds it.
  ExecutorResult<void> read_all(RowIterator& right);

  // Takes a row table's stored rows as the right rows: read_all over the
  // table's scan of them with `columns` and, once they are read, the
  // failure `failed` that ended their reading, with the same failures in
  // the same order. Each row is decoded on one of up to `worker_count`
  // threads for its key and, when only some positions are read, the few
  // values a pair reads of it, which that thread encodes anew; a row read
  // whole is decoded again from its stored bytes as each pair is made.
  ExecutorResult<void> read_stored(StoredRowBlocks rows, std::optional<ExecutorError> failed,
                                   std::vector<bool> columns, std::size_t worker_count);

  // The same straight from the table's `scan`: its rows are read here,
  // and each block of them is keyed on another thread as soon as it is
  // full, while the next ones are read.
  ExecutorResult<void> read_stored_scan(TableScanIterator& scan, std::vector<bool> columns, std::size_t worker_count);

  // Takes a row table's rows from its `stretches`, each read to its end
  // and keyed on a thread of its own as it is read: the rows and keys
  // read_stored takes from one scan over the same rows, a stretch's rows
  // numbered from the block after the last one's, and the rows themselves
  // kept only when the join reads them whole. False, with nothing taken,
  // where a stretch fails: the single reader meets the failure again.
  bool read_stretches(std::span<RowStretch> stretches, std::uint32_t table_id, const Schema& columns,
                      std::vector<bool> decoding);

  std::size_t size() const { return stored_rows_ ? stored_count_ : rows_.size(); }

  // The first right row of `value`'s key, or kNoRow.
  ExecutorResult<std::uint32_t> first(const SqlValue& value, std::string& scratch) const {
    return keys_.first(value, scratch);
  }
  std::uint32_t after(std::uint32_t row) const { return keys_.after(row); }

  // Right row `j`'s values from position `at` of `out`, which ends after
  // them: all of them, or those kept, each at its position among the
  // right width. `decoded` is the caller's buffer.
  ExecutorResult<void> place(std::uint32_t j, std::size_t at, std::vector<SqlValue>& decoded,
                             std::vector<SqlValue>& out) const {
    if (stored_rows_ && every_value_) {
      auto read = RowCodec::decode_columns_into(stored_rows_->row(j), stored_columns_, decoded);
      if (!read) return std::unexpected(ExecutorError::storage(std::move(read).error()));
    } else if (stored_rows_) {
      const KeptValues& block = kept_[j / StoredRowBlocks::kRowsPerBlock];
      auto read = RowCodec::decode_into(block.row(j % StoredRowBlocks::kRowsPerBlock), decoded);
      if (!read) return std::unexpected(ExecutorError::storage(std::move(read).error()));
    } else {
      QUIVEL_TRY(rows_.decode(j, decoded));
    }
    if (every_value_) {
      out.resize(at + decoded.size());
      std::move(decoded.begin(), decoded.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
      return {};
    }
    out.resize(at + right_width_);
    for (std::size_t k = 0; k < stored_.size(); ++k) out[at + stored_[k]] = std::move(decoded[k]);
    return {};
  }

 private:
  std::size_t key_column_;
  std::size_t right_width_;
  bool every_value_;
  // The right positions kept when only some are read, ascending.
  std::vector<std::size_t> stored_;
  // The values kept of some rows, each row's encoded anew, in order.
  struct KeptValues {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::string_view row(std::size_t at) const {
      const std::size_t begin = at == 0 ? 0 : ends[at - 1];
      return std::string_view(bytes).substr(begin, ends[at] - begin);
    }
  };
  // The keys of the stored rows of one block, each kind in row order: the
  // number keys with their rows; the rows of the other kinds with the end
  // of their key bytes in `bytes`. A NULL has no key. Then, when only some
  // positions are read, the values kept of each row; last the failure that
  // ended the block early, if any.
  struct StoredKeys {
    std::vector<hash_join::BuildKeys::PendingKey> numbers;
    std::vector<std::pair<std::uint32_t, std::size_t>> byte_keys;
    std::string bytes;
    KeptValues kept;
    std::optional<ExecutorError> failed;
  };

  // Keys the blocks of `rows` from the first that `blocks` has no keys of
  // yet, on up to `worker_count` threads.
  void key_blocks(const StoredRowBlocks& rows, std::deque<StoredKeys>& blocks, std::size_t worker_count) const;

  // Files the keys of every block, in order, and takes the rows: the
  // failures are read_all's, in its order, with `failed` after those of
  // every row read.
  ExecutorResult<void> take_stored(StoredRowBlocks rows, std::deque<StoredKeys>& blocks,
                                   std::optional<ExecutorError> failed);

  // The same for `count` rows numbered, which `rows` holds unless only
  // some of their values are read.
  ExecutorResult<void> take_stored(StoredRowBlocks rows, std::size_t count, std::deque<StoredKeys>& blocks,
                                   std::optional<ExecutorError> failed);

  // The keys of the rows of `block`, the first of which is row `first`,
  // up to row `end`.
  StoredKeys key_block(const StoredRowBlocks::Block& block, std::size_t first, std::size_t end) const;

  // Files the key of the stored row `bytes`, row `row`, and the values kept
  // of it in `out`, `values` and `kept` being the caller's buffers; false,
  // with the failure in `out`, when the row fails.
  bool key_row(std::string_view bytes, std::uint32_t row, StoredKeys& out, std::vector<SqlValue>& values,
               std::vector<SqlValue>& kept) const;

  hash_join::BuildKeys keys_;
  hash_join::EncodedRows rows_;
  // The right rows when they are a table's stored rows, and the columns
  // their scan decodes.
  std::optional<StoredRowBlocks> stored_rows_;
  std::size_t stored_count_ = 0;
  std::vector<bool> stored_columns_;
  // The values kept of the stored rows, a block of them a block of rows,
  // when only some are read: a pair decodes those few bytes rather than
  // its whole right row again.
  std::vector<KeptValues> kept_;
};

}  // namespace quivel_sql::query
