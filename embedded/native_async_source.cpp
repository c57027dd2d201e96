#include "embedded/native_async_source.h"

#include <utility>

namespace quivel_embedded {

StreamResult<std::optional<NativeAsyncPayload>> NativeAsyncSqlSource::next() {
  auto row = stream_->next_native_row();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::optional<NativeAsyncPayload>();
  return std::optional<NativeAsyncPayload>(std::in_place, std::move(**row));
}

}  // namespace quivel_embedded
