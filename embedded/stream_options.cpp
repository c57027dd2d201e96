/*
 * Turns a caller's raw byte limit and timeout into checked stream options. The timeout becomes an
 * absolute instant on the monotonic clock, so later checks only compare readings. The limit is
 * checked first: when both options are bad, its error is the one returned.
 */
#include "embedded/stream_options.h"

#include <time.h>

#include <cmath>

namespace quivel_embedded {

MonotonicInstant MonotonicInstant::now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

StreamResult<std::uint64_t> resource_limit_option(std::optional<std::uint64_t> resource_limit_bytes) {
  if (!resource_limit_bytes) return kDefaultResourceLimitBytes;
  if (*resource_limit_bytes == 0) return stream_fail(stream_code::kResourceLimit, "resource_limit_bytes must be positive");
  return *resource_limit_bytes;
}

// A timeout of 1.5 at 10 s and 700'000'000 ns adds up to 1'200'000'000 ns, which leaves
// 200'000'000 and carries one: the deadline is 12 s and 200'000'000 ns.
StreamResult<std::optional<MonotonicInstant>> deadline_option(std::optional<double> timeout) {
  if (!timeout) return std::optional<MonotonicInstant>();
  const double seconds = *timeout;
  // Negative zero is not below zero, so it passes as zero.
  if (!std::isfinite(seconds) || seconds < 0.0) {
    return stream_fail(stream_code::kTimeout, "timeout must be a finite non-negative number of seconds");
  }
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // Casting a double of 2^63 or more to int64_t is undefined, so this must precede the cast.
  if (seconds >= kTwoTo63) return stream_fail(stream_code::kTimeout, "timeout is too large");
  const double whole = std::floor(seconds);
  auto add_seconds = static_cast<std::int64_t>(whole);
  auto add_nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
  // Rounding can reach a full second: 0.9999999999 gives 1'000'000'000 ns, which becomes 1 s and 0
  // ns.
  if (add_nanos >= 1'000'000'000) {
    add_nanos -= 1'000'000'000;
    if (__builtin_add_overflow(add_seconds, 1, &add_seconds)) {
      return stream_fail(stream_code::kTimeout, "timeout is too large");
    }
  }
  MonotonicInstant deadline = MonotonicInstant::now();
  deadline.nanos += add_nanos;
  std::int64_t carry = 0;
  // Both parts are below one second, so one carry is enough. Nanoseconds must end below a second
  // for instants to compare correctly.
  if (deadline.nanos >= 1'000'000'000) {
    deadline.nanos -= 1'000'000'000;
    carry = 1;
  }
  if (__builtin_add_overflow(deadline.seconds, add_seconds, &deadline.seconds) ||
      __builtin_add_overflow(deadline.seconds, carry, &deadline.seconds)) {
    return stream_fail(stream_code::kTimeout, "timeout is too large");
  }
  return std::optional<MonotonicInstant>(deadline);
}

StreamResult<StreamOptions> StreamOptions::make(std::optional<std::uint64_t> resource_limit_bytes,
                                                std::optional<double> timeout) {
  auto limit = resource_limit_option(resource_limit_bytes);
  if (!limit) return std::unexpected(std::move(limit).error());
  auto deadline = deadline_option(timeout);
  if (!deadline) return std::unexpected(std::move(deadline).error());
  return StreamOptions{*limit, *deadline};
}

}  // namespace quivel_embedded
