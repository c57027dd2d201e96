/*
 * Evaluates the digest, encoding, UUID and fingerprint functions of SQL. A call arrives through a
 * registry binding, which finds its row in kNames by enumerator, or through eval_named, which
 * finds it by name; both lead to eval_fn. There the argument count is checked first, then the
 * arguments are borrowed as byte views, and a NULL input ends the call with NULL. The encoders,
 * decoders and simhash below work on plain strings and know nothing of SQL values, so eval_fn
 * wraps their results and puts the function's name on their errors. Digests and random bytes come
 * from OpenSSL, and a failure there is an internal fault, not an SQL error.
 */
#include "sql/evaluator/hash.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <bit>
#include <chrono>
#include <optional>
#include <utility>

#include "core/internal_fault.h"
#include "parser/ascii.h"
#include "sql/evaluator/evaluator.h"

namespace quivel_sql::evaluator::hash {

namespace {

using V = SqlValue;

constexpr const char kUpperDigits[] = "0123456789ABCDEF";
constexpr const char kLowerDigits[] = "0123456789abcdef";
constexpr const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A new function needs an enumerator here, a row in kNames, a case in eval_fn and an entry in
// kBindings.
enum class Fn { Hex, Encode, Sha256, Md5, Uuidv7, Decode, Simhash, HammingDistance, GenRandomUuid, Unhex };

// `name` is the exact, case-sensitive spelling eval_named looks for; `upper` is the one used in
// error messages.
struct Named {
  std::string_view name;
  std::string_view upper;
  Fn fn;
  std::size_t arity;
};

constexpr Named kNames[] = {
    {"hex", "HEX", Fn::Hex, 1},
    {"encode", "ENCODE", Fn::Encode, 2},
    {"sha256", "SHA256", Fn::Sha256, 1},
    {"md5", "MD5", Fn::Md5, 1},
    {"uuidv7", "UUIDV7", Fn::Uuidv7, 0},
    {"decode", "DECODE", Fn::Decode, 2},
    {"simhash", "SIMHASH", Fn::Simhash, 1},
    {"hamming_distance", "HAMMING_DISTANCE", Fn::HammingDistance, 2},
    {"gen_random_uuid", "GEN_RANDOM_UUID", Fn::GenRandomUuid, 0},
    {"unhex", "UNHEX", Fn::Unhex, 1},
};

std::unexpected<ExecutorError> invalid(std::string_view function, std::string reason) {
  return fail(EvaluationError::InvalidArgument{std::string(function), std::move(reason)});
}

// A Text's or Blob's bytes, borrowed; none for NULL.
ExecutorResult<std::optional<std::string_view>> input_bytes(std::string_view function, const SqlValue& v) {
  // The view points into `v`, so the value must stay alive while the bytes are in use. The outer
  // failure means a refused input, the inner empty optional a NULL, and an empty string is
  // neither.
  std::string_view bytes;
  if (v.is_null()) return std::nullopt;
  if (const auto* t = v.get_if<V::Text>()) {
    bytes = t->value;
  } else if (const auto* b = v.get_if<V::Blob>()) {
    bytes = b->value;
  } else {
    return invalid(function, fmt::format("expected Text or Blob, got {}", v.type_name()));
  }
  // The limit is inclusive: an input of exactly kMaxInputBytes is accepted.
  if (bytes.size() > kMaxInputBytes) return invalid(function, fmt::format("input exceeds {} bytes", kMaxInputBytes));
  return bytes;
}

// As input_bytes, but a Blob is refused: unhex, decode and simhash read characters.
ExecutorResult<std::optional<std::string_view>> text_input(std::string_view function, const SqlValue& v) {
  if (v.is_null()) return std::nullopt;
  const auto* t = v.get_if<V::Text>();
  if (t == nullptr) return invalid(function, fmt::format("expected Text, got {}", v.type_name()));
  if (t->value.size() > kMaxInputBytes) {
    return invalid(function, fmt::format("input exceeds {} bytes", kMaxInputBytes));
  }
  return std::string_view(t->value);
}

ExecutorResult<std::optional<std::string_view>> format_name(std::string_view function, const SqlValue& v) {
  if (v.is_null()) return std::nullopt;
  const auto* t = v.get_if<V::Text>();
  if (t == nullptr) return invalid(function, "format must be Text");
  return std::string_view(t->value);
}

enum class Format { Hex, Base64 };

// "HEX" and "Base64" are accepted as well; a refusal quotes the format as the caller spelled it.
ExecutorResult<Format> decode_format(std::string_view function, std::string_view format) {
  if (quivel_parser::equals_ignoring_case(format, "hex")) return Format::Hex;
  if (quivel_parser::equals_ignoring_case(format, "base64")) return Format::Base64;
  return invalid(function, fmt::format("unsupported format '{}'", format));
}

// `N` must be the digest size of `md`: 16 for MD5, 32 for SHA-256. EVP_Digest writes the full
// digest into `out`, so a smaller `N` would overrun the array before the length could be compared.
template <std::size_t N>
std::array<unsigned char, N> digest(std::string_view bytes, const EVP_MD* md) {
  std::array<unsigned char, N> out{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) != 1 || length != N) {
    quivel_core::internal_fault("message digest failed");
  }
  return out;
}

// Borrows: the bytes must outlive the view.
std::string_view as_chars(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A character as a quoted literal: printable ASCII as is, quotes and
// backslashes escaped, other bytes as their code point.
std::string quoted_char(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  // A lone byte above 0x7F isn't valid UTF-8, so it is written as two. For 0xE9 the top two bits
  // give 0xC3 and the low six give 0xA9, which is the UTF-8 form of U+00E9.
  if (c >= 0xA0) {
    // Latin-1 code points, written as UTF-8.
    const char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    return fmt::format("'{}'", std::string_view(utf8, 2));
  }
  return fmt::format("'\\u{{{:x}}}'", c);
}

// -1 marks a byte that is no digit; hex_decode tests for it before it combines the two halves.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL alphabet's "-" and "_" have no value here and give -1.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_token_space(unsigned char c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

// RFC 9562 layout of 16 bytes: the version in the high nibble of byte 6,
// the variant 10 in the top bits of byte 8.
std::string uuid_text(std::array<unsigned char, 16> b, unsigned version) {
  // The low nibble keeps its random bits: 0xAB with version 7 becomes 0x7B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | (version << 4));
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kLowerDigits[b[i] >> 4];
    out += kLowerDigits[b[i] & 0xF];
  }
  return out;
}

std::array<unsigned char, 16> random_bytes() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) quivel_core::internal_fault("random source failed");
  return b;
}

std::string uuid_v7() {
  auto b = random_bytes();
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  // The low 48 bits of the millisecond count replace the first six random bytes, highest byte
  // first, so the texts sort by time. The shift runs from 40 for byte 0 down to 0 for byte 5.
  // There is no counter, so two values of the same millisecond sort by their random part.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  return uuid_text(b, 7);
}

ExecutorResult<SqlValue> eval_fn(const Named& n, std::span<SqlValue> values) {
  // The cases below index `values` without a further test, so this check has to come first.
  if (values.size() != n.arity) {
    return invalid(n.upper, fmt::format("expected {} argument(s), got {}", n.arity, values.size()));
  }
  switch (n.fn) {
    case Fn::Md5:
    case Fn::Sha256:
    case Fn::Hex: {
      const auto data = input_bytes(n.upper, values[0]);
      if (!data) return std::unexpected(data.error());
      if (!*data) return SqlValue{};
      // The digest is a temporary that lives to the end of the statement; hex_encode has copied it
      // into its own string by then. The next line copies the bytes for the same reason.
      if (n.fn == Fn::Md5) return V::text(hex_encode(as_chars(digest<16>(**data, EVP_md5())), kLowerDigits));
      if (n.fn == Fn::Sha256) return V::blob(std::string(as_chars(digest<32>(**data, EVP_sha256()))));
      return V::text(hex_encode(**data, kUpperDigits));
    }
    case Fn::Unhex:
    case Fn::Simhash: {
      const auto text = text_input(n.upper, values[0]);
      if (!text) return std::unexpected(text.error());
      if (!*text) return SqlValue{};
      // A fingerprint with its top bit set shows as a negative BigInt.
      if (n.fn == Fn::Simhash) return V::bigint(simhash(**text));
      auto bytes = hex_decode(**text);
      if (!bytes) return invalid(n.upper, std::move(bytes).error());
      return V::blob(std::move(*bytes));
    }
    case Fn::Encode:
    case Fn::Decode: {
      // encode takes raw bytes, so Text or Blob; decode takes Text alone.
      const auto data = n.fn == Fn::Encode ? input_bytes(n.upper, values[0]) : text_input(n.upper, values[0]);
      if (!data) return std::unexpected(data.error());
      const auto format_text = format_name(n.upper, values[1]);
      if (!format_text) return std::unexpected(format_text.error());
      // Both arguments have passed their type checks before NULL decides, so encode(NULL, 5) is an
      // error. The format's spelling is checked only afterwards, so encode(NULL, 'zzz') is NULL.
      if (!*data || !*format_text) return SqlValue{};
      const auto format = decode_format(n.upper, **format_text);
      if (!format) return std::unexpected(format.error());
      if (n.fn == Fn::Encode) {
        return V::text(*format == Format::Hex ? hex_encode(**data, kLowerDigits) : base64_encode(**data));
      }
      if (*format == Format::Hex) {
        auto bytes = hex_decode(**data);
        if (!bytes) return invalid(n.upper, std::move(bytes).error());
        return V::blob(std::move(*bytes));
      }
      const std::string_view text = **data;
      // This catches the common faults with one message before base64_decode would word its own:
      // "YQ" is refused here for its length, though its symbols are valid.
      if (text.size() % 4 != 0 || text.find_first_of("\t\n\f\r ") != std::string_view::npos) {
        return invalid(n.upper, "base64 must be padded and contain no whitespace");
      }
      auto bytes = base64_decode(text);
      if (!bytes) return invalid(n.upper, std::move(bytes).error());
      return V::blob(std::move(*bytes));
    }
    case Fn::HammingDistance: {
      // NULL is tested before the types, so a NULL beside a Text gives NULL and not an error.
      if (values[0].is_null() || values[1].is_null()) return SqlValue{};
      const auto* a = values[0].get_if<V::BigInt>();
      const auto* b = values[1].get_if<V::BigInt>();
      if (a == nullptr || b == nullptr) return invalid(n.upper, "arguments must be BigInt");
      // The XOR leaves a 1 where the two differ: 5 and 3 give 110 in binary, distance 2. The
      // unsigned cast makes the sign bit count as one more position, so -1 and 0 are 64 apart.
      return V::integer(std::popcount(static_cast<std::uint64_t>(a->value ^ b->value)));
    }
    case Fn::GenRandomUuid: return V::text(uuid_text(random_bytes(), 4));
    case Fn::Uuidv7: return V::text(uuid_v7());
  }
  // Each enumerator returns inside the switch; this line serves a value outside the enumeration.
  return fail(EvaluationError::UnsupportedFunction{std::string(n.name)});
}

// A binding holds a plain function pointer with no room for context, so each function gets its own
// instantiation that carries its enumerator.
template <Fn fn>
ExecutorResult<SqlValue> entry(std::span<SqlValue> values) {
  for (const Named& n : kNames) {
    if (n.fn == fn) return eval_fn(n, values);
  }
  return fail(EvaluationError::UnsupportedFunction{"hash"});
}

constexpr ScalarBinding kBindings[] = {
    {"hex", &entry<Fn::Hex>},
    {"encode", &entry<Fn::Encode>},
    {"sha256", &entry<Fn::Sha256>},
    {"md5", &entry<Fn::Md5>},
    {"uuidv7", &entry<Fn::Uuidv7>},
    {"decode", &entry<Fn::Decode>},
    {"simhash", &entry<Fn::Simhash>},
    {"hamming_distance", &entry<Fn::HammingDistance>},
    {"gen_random_uuid", &entry<Fn::GenRandomUuid>},
    {"unhex", &entry<Fn::Unhex>},
};

}  // namespace

std::span<const ScalarBinding> bindings() { return kBindings; }

ExecutorResult<SqlValue> eval_named(std::string_view name, std::span<SqlValue> values) {
  for (const Named& n : kNames) {
    if (n.name == name) return eval_fn(n, values);
  }
  // The arity test comes first even for a name of no hash function.
  if (values.size() != 1) {
    return invalid(quivel_parser::ascii_upper(name), fmt::format("expected 1 argument(s), got {}", values.size()));
  }
  return fail(EvaluationError::UnsupportedFunction{std::string(name)});
}

// `digits` must hold at least 16 characters. Byte 0xAF gives "AF" or "af" according to the
// alphabet.
std::string hex_encode(std::string_view bytes, const char* digits) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[b >> 4];
    out[2 * i + 1] = digits[b & 0xF];
  }
  return out;
}

// The length is checked before the characters, so an odd text is refused for its length even when
// it also holds bad digits. Empty text gives empty bytes.
std::expected<std::string, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("Odd number of digits");
  std::string out;
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(static_cast<unsigned char>(text[i]));
    // Positions count from 0 and the high digit is tested first: "4G" fails with 'G' at position
    // 1.
    if (hi < 0) return std::unexpected(fmt::format("Invalid character {} at position {}", quoted_char(text[i]), i));
    const int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) {
      return std::unexpected(fmt::format("Invalid character {} at position {}", quoted_char(text[i + 1]), i + 1));
    }
    out[i / 2] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Written as i + 3 <= size because size - 3 would wrap for inputs shorter than three bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t w = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kBase64Alphabet[(w >> s) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. A single "M", 0x4D, gives the values 19 and 16, so the
    // text is "TQ==".
    const std::uint32_t w = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kBase64Alphabet[(w >> 18) & 0x3F];
    out += kBase64Alphabet[(w >> 12) & 0x3F];
    out += rest == 2 ? kBase64Alphabet[(w >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Only trailing "=" count as padding. One inside the text stays among the symbols and is refused
  // below, as in "ab=c" at offset 2.
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  const std::size_t padding = text.size() - symbols;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // fmt prints an unsigned char as a number, so "-" is reported as symbol 45.
    if (base64_value(c) < 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  // A single symbol left over carries 6 bits, too few for a byte, so no padding could complete it.
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  // Canonical padding fills the last group of four and nothing more.
  if (padding > 2 || (symbols + padding) % 4 != 0) return std::unexpected("Invalid padding");
  std::string out;
  out.reserve(symbols / 4 * 3 + 2);
  // Older bits shift out of the top of `acc` without harm, because only its low `bits` bits are
  // still pending. At most 6 remain after a step.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Canonical text leaves the unused low bits of the last symbol zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR==" ends here: T gives 010011 and R gives 010001, the first eight bits make 0x4D, and the
    // four left over are 0001. Accepting it would let two texts decode to the same bytes.
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[symbols - 1]), symbols - 1));
  }
  return out;
}

std::int64_t simhash(std::string_view text) {
  // A bit of the result is set where any token's fingerprint has it set,
  // so the per-position counts reduce to one OR.
  std::uint64_t result = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_token_space(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_token_space(static_cast<unsigned char>(text[i]))) ++i;
    // Reached after trailing white space, when no token follows. A text without tokens gives 0.
    if (i == start) break;
    // The token's bytes are hashed as they are, so upper and lower case differ. Repeating a token
    // or changing the order leaves the result as it was.
    const auto d = digest<32>(text.substr(start, i - start), EVP_sha256());
    std::uint64_t fingerprint = 0;
    for (int k = 0; k < 8; ++k) fingerprint = fingerprint << 8 | d[k];
    result |= fingerprint;
  }
  return static_cast<std::int64_t>(result);
}

}  // namespace quivel_sql::evaluator::hash
