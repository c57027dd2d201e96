#pragma once

// The hash and encoding functions: the md5 and sha256 digests, hexadecimal
// and Base64 text (hex, unhex, encode, decode), the version 4 and 7 UUID
// generators, and simhash with hamming_distance, a 64-bit fingerprint of a
// text's tokens and the distance between two fingerprints. Failures name
// the function in upper case.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "sql/evaluator/registry.h"

namespace quivel_sql::evaluator::hash {

// The largest input any of these functions reads, in bytes.
inline constexpr std::size_t kMaxInputBytes = 16'777'216;

std::span<const ScalarBinding> bindings();

// The hash function `name` over evaluated arguments; a name of no hash
// function is refused as unsupported.
ExecutorResult<SqlValue> eval_named(std::string_view name, std::span<SqlValue> values);

// Two digits per byte from the given 16-digit alphabet.
std::string hex_encode(std::string_view bytes, const char* digits);
// Digits of either case, pairwise; the reason on failure.
std::expected<std::string, std::string> hex_decode(std::string_view text);
// Standard alphabet, "=" padded.
std::string base64_encode(std::string_view bytes);
// Standard alphabet with canonical padding; the reason on failure.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// The first 8 bytes of each token's SHA-256 digest, big-endian, combined
// over the tokens split at ASCII white space other than vertical tab.
std::int64_t simhash(std::string_view text);

}  // namespace quivel_sql::evaluator::hash
