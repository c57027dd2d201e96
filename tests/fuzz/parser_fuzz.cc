// The SQL parser's C entry on arbitrary bytes: every call returns a well
// formed result record; a document is one minimal MessagePack value; an
// error is one of the library's own messages, never a defect.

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
  std::fprintf(stderr, "parser fuzz: %.*s\n  input (%zu bytes): %.*s\n", static_cast<int>(what.size()), what.data(),
               input.size(), static_cast<int>(std::min<std::size_t>(input.size(), 200)), input.data());
  std::abort();
}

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
  const ParseResult r = quivel_parse_sql(input.data(), static_cast<std::int32_t>(size));
  if (r.reserved0 || r.reserved1 || r.reserved2) broken("reserved field set", input);
  if (r.status == QUIVEL_PARSE_OK) {
    if (!r.payload || r.payload_len <= 0 || r.message || r.message_len) broken("malformed success record", input);
    const std::string_view doc(reinterpret_cast<const char*>(r.payload), static_cast<std::size_t>(r.payload_len));
    if (quivel_parser::testing::msgpack_text(doc).starts_with("<error")) broken("malformed document", input);
    if (auto wide = quivel_parser::testing::non_minimal_encoding(doc)) broken(*wide, input);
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
