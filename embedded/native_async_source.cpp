#include "embedded/native_async_source.h"

#include <limits>
#include <string>
#include <utility>

#include "core/variant_util.h"
#include "embedded/stream_value_bytes.h"

namespace quivel_embedded {

namespace {

// Rows one run holds at most.
constexpr std::size_t kSqlRunRows = 256;

}  // namespace

std::uint64_t payload_bytes(const NativeAsyncPayload& payload) {
  return std::visit(quivel_core::Overloaded{
                        [](const NativeSqlRow& row) {
                          std::uint64_t bytes = 0;
                          for (const auto& value : row.values) bytes += estimated_value_bytes(value);
                          return bytes;
                        },
                        [](const NativeDataFrameBatch&) { return std::numeric_limits<std::uint64_t>::max(); },
                    },
                    payload);
}

StreamResult<std::optional<NativeAsyncPayload>> NativeAsyncSqlSource::next() {
  auto row = stream_->next_native_row();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::optional<NativeAsyncPayload>();
  return std::optional<NativeAsyncPayload>(std::in_place, std::move(**row));
}

std::size_t NativeAsyncSqlSource::max_run() const { return kSqlRunRows; }

std::optional<NativeStreamError> NativeAsyncSqlSource::ended_outside() const {
  // The check made before every read, made again before every row handed
  // out: a closed database delivers nothing more, even of a stream read to
  // its end.
  auto open = stream_->lease().ensure_native_open();
  if (!open && open.error().code == stream_code::kClosed) return std::move(open).error();
  return std::nullopt;
}

void NativeAsyncSqlSource::reuse(std::vector<NativeAsyncPayload> spent) {
  std::vector<std::vector<quivel_sql::SqlValue>> rows;
  rows.reserve(spent.size());
  for (NativeAsyncPayload& payload : spent) {
    if (auto* row = std::get_if<NativeSqlRow>(&payload)) rows.push_back(std::move(row->values));
  }
  stream_->give_back_rows(std::move(rows));
}

}  // namespace quivel_embedded
