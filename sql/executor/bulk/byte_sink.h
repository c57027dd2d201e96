#pragma once

// The bytes a CSV export writes into an object of the caller's (the
// binding's Python writer), as the counterpart of ByteSource: the export
// renders its lines and hands them over without knowing who keeps them.

#include <expected>
#include <string>
#include <string_view>

namespace quivel_sql::bulk {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // All of `chunk`, or the text the export reports. An empty chunk is not
  // handed over.
  virtual std::expected<void, std::string> write_all(std::string_view chunk) = 0;
  // Once, after the last chunk.
  virtual std::expected<void, std::string> flush() = 0;
};

}  // namespace quivel_sql::bulk
