// The hash join as an operator: the right input read whole into a join
// table (or a table built beforehand), the left rows then streamed through
// it one at a time, each joined row made as it is pulled.

#include "sql/executor/query/join.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/executor/query/join_keys.h"
#include "sql/executor/query/join_rows.h"
#include "sql/executor/query/join_table.h"

namespace quivel_sql::query {

using logical_plan::JoinType;
using namespace hash_join;

namespace {

class HashJoinStream final : public RowIterator {
 public:
  // Over a right input still to be read (`right`), or a table already
  // built from one that others may probe too (`built`).
  HashJoinStream(RowIteratorPtr left, RowIteratorPtr right, std::shared_ptr<const JoinTable> built,
                 JoinType join_type, HashJoinKeys keys, std::size_t left_width, std::size_t right_width,
                 std::vector<bool> read, Schema schema)
      : left_(std::move(left)),
        right_(std::move(right)),
        table_(std::move(built)),
        join_type_(join_type),
        key_column_(keys.left),
        left_width_(left_width),
        right_width_(right_width),
        read_(std::move(read)),
        schema_(std::move(schema)) {
    if (right_) {
      owned_ = std::make_shared<JoinTable>(keys, left_width_, right_width_, read_);
      table_ = owned_;
    } else {
      matched_.assign(keeps_right(join_type_) ? table_->size() : 0, false);
    }
  }

  RowResult next_row() override {
    if (right_) QUIVEL_TRY(build());
    for (;;) {
      if (partner_ != kNoRow) {
        const std::uint32_t j = partner_;
        partner_ = table_->after(j);
        mark(j);
        Row row{emitted_++, {}};
        if (partner_ == kNoRow) {
          row.values = std::move(probe_);
        } else {
          copy_read(probe_, 0, read_, row.values);
        }
        QUIVEL_TRY(table_->place(j, row.values.size(), decoded_, row.values));
        return row;
      }
      if (left_) {
        QUIVEL_TRY_ASSIGN(auto row, left_->next_row());
        if (!row) {
          left_.reset();
          continue;
        }
        if (key_column_ >= row->values.size()) return missing_column(key_column_);
        QUIVEL_TRY_ASSIGN(partner_, table_->first(row->values[key_column_], scratch_));
        probe_ = std::move(row->values);
        if (partner_ == kNoRow && keeps_left(join_type_)) {
          Row padded{emitted_++, std::move(probe_)};
          padded.values.resize(padded.values.size() + right_width_);
          return padded;
        }
        continue;
      }
      if (!keeps_right(join_type_)) return std::nullopt;
      while (unmatched_ < matched_.size() && matched_[unmatched_]) ++unmatched_;
      if (unmatched_ == matched_.size()) return std::nullopt;
      Row padded{emitted_++, {}};
      padded.values.resize(left_width_);
      QUIVEL_TRY(table_->place(static_cast<std::uint32_t>(unmatched_++), left_width_, decoded_, padded.values));
      return padded;
    }
  }

  // The pulls of a fold (an aggregate above the join): each joined row is
  // made in one reused row and offered to `keep`, and the left rows are
  // offered to this join where their source holds them, so that a refused
  // row costs no allocation on either side. The rows, their numbers, their
  // order and the failures are next_row's.
  RowResult next_row_if(RowTest keep) override {
    if (right_) QUIVEL_TRY(build());
    for (;;) {
      if (partner_ != kNoRow) {
        const std::uint32_t j = partner_;
        partner_ = table_->after(j);
        QUIVEL_TRY(pair_into(probe_, j));
        QUIVEL_TRY_ASSIGN(const bool kept, keep(out_));
        if (kept) return std::move(out_);
        continue;
      }
      if (left_) {
        // A joined row `keep` takes ends the left pull; the left row is
        // then taken too if partners of it are still to come.
        std::optional<Row> taken;
        const auto join_left = [&](const Row& probe) -> ExecutorResult<bool> {
          if (key_column_ >= probe.values.size()) return missing_column(key_column_);
          QUIVEL_TRY_ASSIGN(std::uint32_t j, table_->first(probe.values[key_column_], scratch_));
          if (j == kNoRow) {
            if (!keeps_left(join_type_)) return false;
            left_padded_into(probe.values);
            QUIVEL_TRY_ASSIGN(const bool kept, keep(out_));
            if (kept) taken = std::move(out_);
            return kept;
          }
          while (j != kNoRow) {
            const std::uint32_t after = table_->after(j);
            QUIVEL_TRY(pair_into(probe.values, j));
            QUIVEL_TRY_ASSIGN(const bool kept, keep(out_));
            if (kept) {
              taken = std::move(out_);
              partner_ = after;
              return true;
            }
            j = after;
          }
          return false;
        };
        QUIVEL_TRY_ASSIGN(auto row, left_->next_row_if(join_left));
        if (!row) {
          left_.reset();
          continue;
        }
        if (!taken) quivel_core::internal_fault("hash join: a left row taken without a joined row");
        if (partner_ != kNoRow) probe_ = std::move(row->values);
        return std::move(*taken);
      }
      if (!keeps_right(join_type_)) return std::nullopt;
      for (;;) {
        while (unmatched_ < matched_.size() && matched_[unmatched_]) ++unmatched_;
        if (unmatched_ == matched_.size()) return std::nullopt;
        QUIVEL_TRY(right_padded_into(static_cast<std::uint32_t>(unmatched_++)));
        QUIVEL_TRY_ASSIGN(const bool kept, keep(out_));
        if (kept) return std::move(out_);
      }
    }
  }

  const Schema& schema() const override { return schema_; }

 private:
  ExecutorResult<void> build() {
    QUIVEL_TRY(owned_->read_all(*right_));
    matched_.assign(owned_->size(), false);
    right_.reset();
    return {};
  }

  // Only a join that keeps unmatched right rows asks which were matched.
  void mark(std::uint32_t j) {
    if (!matched_.empty()) matched_[j] = true;
  }

  // Starts the next joined row in `out_` with `width` left positions. The
  // positions a row writes are the same for every row of that width, so
  // the others hold NULL from before; a row of another width starts anew.
  void start_out(std::size_t width) {
    out_.row_id = emitted_++;
    if (out_width_ != width || out_.values.size() < width) {
      out_.values.clear();
      out_.values.resize(width);
      out_width_ = width;
    }
  }

  // The left part of `out_`: `left`'s values (those read). The right part
  // is sized when it is written.
  void left_into(const std::vector<SqlValue>& left) {
    start_out(left.size());
    for (std::size_t p = 0; p < left.size(); ++p) {
      if (read_.empty() || (p < read_.size() && read_[p])) out_.values[p] = left[p];
    }
  }

  // `left` joined with right row `j`.
  ExecutorResult<void> pair_into(const std::vector<SqlValue>& left, std::uint32_t j) {
    mark(j);
    left_into(left);
    return table_->place(j, out_width_, decoded_, out_.values);
  }

  // `left` followed by the right width of NULLs.
  void left_padded_into(const std::vector<SqlValue>& left) {
    left_into(left);
    const std::size_t at = out_width_;
    out_.values.resize(at + right_width_);
    for (std::size_t p = 0; p < right_width_; ++p) {
      if (read_.empty() || (at + p < read_.size() && read_[at + p])) out_.values[at + p] = SqlValue();
    }
  }

  // The left width of NULLs followed by right row `j`.
  ExecutorResult<void> right_padded_into(std::uint32_t j) {
    start_out(left_width_);
    for (std::size_t p = 0; p < left_width_; ++p) {
      if (read_.empty() || (p < read_.size() && read_[p])) out_.values[p] = SqlValue();
    }
    return table_->place(j, left_width_, decoded_, out_.values);
  }

  RowIteratorPtr left_;   // null once read to its end
  RowIteratorPtr right_;  // null once built
  std::shared_ptr<JoinTable> owned_;
  std::shared_ptr<const JoinTable> table_;
  JoinType join_type_;
  std::size_t key_column_;
  std::size_t left_width_;
  std::size_t right_width_;
  std::vector<bool> read_;
  Schema schema_;
  std::vector<bool> matched_;
  // The left row being joined and its next partner.
  std::vector<SqlValue> probe_;
  std::uint32_t partner_ = kNoRow;
  std::size_t unmatched_ = 0;
  std::size_t emitted_ = 0;
  std::vector<SqlValue> decoded_;
  std::string scratch_;
  // The joined row next_row_if offers, and the width of its left part.
  Row out_;
  std::size_t out_width_ = 0;
};

}  // namespace

RowIteratorPtr stream_hash_join(RowIteratorPtr left, RowIteratorPtr right, JoinType join_type, HashJoinKeys keys,
                                std::size_t left_width, std::size_t right_width, std::vector<bool> read,
                                Schema schema) {
  return std::make_unique<HashJoinStream>(std::move(left), std::move(right), nullptr, join_type, keys, left_width,
                                          right_width, std::move(read), std::move(schema));
}

RowIteratorPtr probe_join_table(RowIteratorPtr left, std::shared_ptr<const JoinTable> table, JoinType join_type,
                                HashJoinKeys keys, std::size_t left_width, std::size_t right_width,
                                std::vector<bool> read, Schema schema) {
  if (keeps_right(join_type)) quivel_core::internal_fault("hash join: a shared table probed by a right join");
  return std::make_unique<HashJoinStream>(std::move(left), nullptr, std::move(table), join_type, keys, left_width,
                                          right_width, std::move(read), std::move(schema));
}

}  // namespace quivel_sql::query
