// The PromQL C entry on arbitrary bytes: every call returns a well formed
// result record; a document is one minimal MessagePack value; an error is
// one of the library's own messages, never a defect.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "parser/msgpack_text.h"
#include "parser/quivel_sql_parser.h"
#include "tests/fuzz/driver.h"

namespace {

[[noreturn]] void broken(std::string_view what, std::string_view input) {
  std::fprintf(stderr, "promql fuzz: %.*s\n  input (%zu bytes): %.*s\n", static_cast<int>(what.size()), what.data(),
               input.size(), static_cast<int>(std::min<std::size_t>(input.size(), 200)), input.data());
  std::abort();
}

bool known_message(std::string_view m) {
  return m.starts_with("PromQL parse error at line ") || m.starts_with("PromQL input ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return 0;
  const ParseResult r = quivel_parse_promql(input.data(), static_cast<std::int32_t>(size));
  if (r.reserved0 || r.reserved1 || r.reserved2) broken("reserved field set", input);
  if (r.status == QUIVEL_PARSE_OK) {
    if (!r.payload || r.payload_len <= 0 || r.message || r.message_len) broken("malformed success record", input);
    const std::string_view doc(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
    // A long chain of left-associative operators is legitimately deeper
    // than the text tool reads.
    const std::string text = quivel_parser::testing::msgpack_text(doc);
    if (!text.starts_with("<error: nesting deeper than ")) {
      if (text.starts_with("<error")) broken("malformed document: " + text, input);
      if (auto wide = quivel_parser::testing::non_minimal_encoding(doc)) broken(*wide, input);
    }
  } else {
    if (r.status != QUIVEL_PARSE_ERROR || r.payload || r.payload_len || !r.message) {
      broken("malformed error record", input);
    }
    const std::string_view message(r.message, static_cast<std::size_t>(r.message_len));
    if (r.message[r.message_len] != '\0' || std::strlen(r.message) != message.size()) {
      broken("message length or terminator wrong", input);
    }
    if (!known_message(message)) broken("unexpected message: " + std::string(message), input);
  }
  quivel_free_buffer(r.payload);
  quivel_free_buffer(r.message);
  return 0;
}

namespace quivel_fuzz {

std::vector<std::string> seed_inputs() {
  return {
      "up",
      "rate(x[5m])",
      "sum by (job, instance) (rate(http_requests_total{code=~\"5..\", method!=\"GET\"}[5m] offset -1h30m))",
      "avg(x) without (a,)",
      "count without () ({__name__=\"a\", b!~'c'})",
      "topk(3, foo:bar_total{a=`raw\\x`}) / 2 ^ -1 % .5e-3",
      "-(1 + 2) * +3 - 4",
      "x offset 1y2w3d4h5m6s7ms",
      "f(\"s\\n\\t\", 'q\"', 1.5h)",
      "((((((((((((((((x",
      "1+1+1+1+1+",
      "x{a=\"b\" c}",
      "x[5m:1m] offset",
      "!~ ; # @",
  };
}

std::string_view insert_alphabet() { return " \n\t,()[]{}\"'`\\=!~+-*/%^.:0123456789emshdwyxsumbyoffsetwithout"; }

}  // namespace quivel_fuzz
