#pragma once

// The two bounds of every SQL row stream the binding opens: a byte limit
// that each handed-out row must stay within, and a deadline on the
// monotonic clock. They are checked once, when the stream opens, by the one
// validator every stream opener shares, so that a bad option fails before
// any storage is touched. NativeStreamError is the message-and-code error of
// the stream operations that run without Python objects.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quivel_embedded {

namespace stream_code {
inline constexpr std::string_view kClosed = "stream_closed";
inline constexpr std::string_view kCancelled = "stream_cancelled";
inline constexpr std::string_view kTimeout = "stream_timeout";
inline constexpr std::string_view kResourceLimit = "stream_resource_limit";
inline constexpr std::string_view kFailure = "stream_failure";
inline constexpr std::string_view kThreadModeViolation = "thread_mode_violation";
}  // namespace stream_code

struct NativeStreamError {
  std::string message;
  // A stream code above, or a SQL error's own code ("QUIVEL-E020").
  std::string code;
};

template <class T>
using StreamResult = std::expected<T, NativeStreamError>;

inline std::unexpected<NativeStreamError> stream_fail(std::string_view code, std::string message) {
  return std::unexpected(NativeStreamError{std::move(message), std::string(code)});
}

// A reading of the monotonic clock: seconds, then nanoseconds below one
// second.
struct MonotonicInstant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;

  static MonotonicInstant now();
  friend auto operator<=>(const MonotonicInstant&, const MonotonicInstant&) = default;
};

inline constexpr std::uint64_t kDefaultResourceLimitBytes = 67'108'864;

struct StreamOptions {
  std::uint64_t resource_limit_bytes = kDefaultResourceLimitBytes;
  std::optional<MonotonicInstant> deadline;

  // The options of an opening stream: an absent limit is the default, 0 is
  // refused; an absent timeout sets no deadline.
  static StreamResult<StreamOptions> make(std::optional<std::uint64_t> resource_limit_bytes,
                                          std::optional<double> timeout);

  // Whether the clock has reached the deadline (a timeout of 0 expires at
  // once).
  bool expired() const { return deadline && MonotonicInstant::now() >= *deadline; }
};

// The checks of each option on its own, for openers that take only one of
// them: the limit (absent: the default) and the deadline `timeout` seconds
// from now (absent: none).
StreamResult<std::uint64_t> resource_limit_option(std::optional<std::uint64_t> resource_limit_bytes);
StreamResult<std::optional<MonotonicInstant>> deadline_option(std::optional<double> timeout);

}  // namespace quivel_embedded
