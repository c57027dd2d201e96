// The PromQL C entry on arbitrary bytes: every call returns a well formed
// result record; a document is one minimal MessagePack value; an error is
// one of the library's own messages, never a defect.

#include <limits>
#include <string>
#include <string_view>

#include "tests/fuzz/driver.h"
#include "tests/fuzz/parse_result_check.h"

namespace {

bool known_message(std::string_view m) {
  return m.starts_with("PromQL parse error at line ") || m.starts_with("PromQL input ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return 0;
  const ParseResult result = quivel_parse_promql(input.data(), static_cast<std::int32_t>(size));
  quivel_fuzz::check_parse_result(result, input, "promql fuzz", known_message);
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
