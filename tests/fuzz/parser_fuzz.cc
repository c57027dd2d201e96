// The SQL parser's C entry on arbitrary bytes: every call returns a well
// formed result record; a document is one minimal MessagePack value; an
// error is one of the library's own messages, never a defect.

#include <limits>
#include <string>
#include <string_view>

#include "tests/fuzz/driver.h"
#include "tests/fuzz/parse_result_check.h"

namespace {

bool known_message(std::string_view m) {
  for (std::string_view prefix :
       {"Parse error at line ", "SQL input ", "maximum SQL syntactic nesting depth of 128 exceeded",
        "Parsed integer outside of valid range", "unsupported statement node for MessagePack: "}) {
    if (m.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return 0;
  const ParseResult result = quivel_parse_sql(input.data(), static_cast<std::int32_t>(size));
  quivel_fuzz::check_parse_result(result, input, "parser fuzz", known_message);
  return 0;
}

namespace quivel_fuzz {

std::vector<std::string> seed_inputs() {
  return {
      "BEGIN",
      "start transaction isolation level read committed, read only",
      "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ WRITE",
      "COMMIT TRANSACTION; ROLLBACK",
      "ROLLBACK TRANSACTION TO SAVEPOINT sp1",
      "SAVEPOINT \"My Point\"; RELEASE SAVEPOINT begin",
      "; ;; COMMIT -- done\n/* c */ ROLLBACK TO x",
      "SAVEPOINT 'open",
      "COMMIT /* open",
      "((((((((((((((((",
      "1+1+1+1+1+",
      "SELECT a, b FROM t WHERE a = 1 AND b <> 'x' ORDER BY a DESC LIMIT 3",
  };
}

std::string_view insert_alphabet() { return " \n;,()'\"-*/=<>!|#.?0123456789abcSELECTROLBK"; }

}  // namespace quivel_fuzz
