// The bridge against a stand-in library: every failure it maps, the bounds
// of the pre-scan, and the release of every buffer on every road.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/msgpack/prescan.h"
#include "sql/ast/debug.h"
#include "sql/ast/msgpack_builder.h"
#include "sql/ast/msgpack_read.h"
#include "sql/parser/bridge.h"
#include "sql/parser/fake_parser_library.h"
#include "sql/unified_error.h"

namespace quivel_sql::parser_bridge {
namespace {

using testing::FakeParserLibrary;
namespace mb = ast::msgpack_build;

// The statements' kinds, or the unified error's display text.
std::string outcome(std::string_view text) {
  // The error goes through SqlError first, so the compared strings also cover the error code and
  // any line and column added to the message.
  auto r = parse_sql_via_ffi(text);
  if (!r) return SqlError::from(r.error()).display();
  std::string out = "ok:";
  for (const Statement& s : *r) out += " " + ast::debug_string(s.kind);
  return out;
}

// The display form of a QUIVEL-P001 error. Rows with a position append " at line L, column C" to
// it themselves.
std::string unexpected(std::string_view expected, std::string_view found) {
  return "error[QUIVEL-P001]: unexpected token: expected " + std::string(expected) + ", found " + std::string(found);
}
// Failures of the pre-scan and of the decoder share this wording, so only the found part tells
// which of them refused the payload.
std::string bounded(std::string_view found) {
  return unexpected("bounded MessagePack AST matching docs/ffi-ast-contract.md", found);
}
// Runs the decoder directly, without the bridge or its pre-scan. A row that expects this message
// thereby shows that the payload passed the pre-scan and that the decoder's own error came through
// unchanged. The document must be one the decoder rejects.
std::string decode_message(const std::string& document) {
  auto r = ast::msgpack::read_statement_list(document);
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error().message;
}

// 0x91 opens an array of one element and 0x90 is an empty array, so 3 levels give the bytes 91 91
// 90. The level count must be at least 1, since the last byte is replaced.
std::string nested_arrays(int levels) { return std::string(static_cast<std::size_t>(levels), '\x91').replace(levels - 1, 1, "\x90"); }
// Yields n + 1 values as the pre-scan counts them, because the array itself is one.
std::string array_of_ints(std::size_t n) { return mb::array_header(n) + std::string(n, '\x01'); }

const std::string kLimit = unexpected("SQL input at most 1048576 UTF-8 bytes", "SQL input exceeds byte limit");
const std::string kNul = unexpected("valid SQL without interior NUL bytes", "interior NUL byte");
const std::string kEmpty = unexpected("MessagePack AST matching docs/ffi-ast-contract.md",
                                      "empty payload from Zarn parser (leaked exception at FFI boundary; see issue #40)");

// The answer receives the fake so that its buffers come from there and are included in the fake's
// balance.
struct Row {
  std::string name;
  std::function<ParseResult(FakeParserLibrary&)> answer;
  std::string expected;
};

TEST(ParserBridgeTest, EveryLibraryOutcomeMapsToItsErrorAndReleasesEveryBuffer) {
  namespace lim = quivel_core::msgpack;
  // The messages below spell this number out, so a changed constant should stop the test here and
  // not in scattered rows.
  ASSERT_EQ(lim::kScanMaxBytes, 134217728u);
  // A str32 value has a marker byte and a 4-byte length before its text, so taking 5 off makes the
  // whole document exactly as long as the limit.
  const std::string big(lim::kScanMaxBytes - 5, 'x');
  const std::string exactly_limit = mb::marker(0xdb) + mb::be(big.size(), 4) + big;
  ASSERT_EQ(exactly_limit.size(), lim::kScanMaxBytes);
  // The extra byte would also count as trailing data; the expected size error shows that the
  // length is checked first.
  const std::string over_limit = exactly_limit + "y";

  // Each bound has a row on either side. 33,554,431 integers and their array make the permitted
  // 33,554,432 values. The array32 and map32 rows hold only a header, so they must fail on the
  // announced count before the absent elements are reported as truncated; 16,777,217 pairs count
  // as 33,554,434 values. A position is taken from a message only if line and column are numbers
  // that fit and a colon follows, otherwise the message stands alone.
  const std::vector<Row> rows = {
      {"status 2, reason 1", [](auto& f) { return f.rejected(1); }, kLimit},
      {"status 2, reason 0", [](auto& f) { return f.rejected(0); }, kNul},
      {"status 2, reason 7", [](auto& f) { return f.rejected(7); }, kNul},
      {"positioned message", [](auto& f) { return f.message("Parse error at line 3, col 7: bad token"); },
       unexpected("valid SQL", "Parse error at line 3, col 7: bad token") + " at line 3, column 7"},
      {"plus signs", [](auto& f) { return f.message("Parse error at line +3, col +7: x"); },
       unexpected("valid SQL", "Parse error at line +3, col +7: x") + " at line 3, column 7"},
      {"line not a number", [](auto& f) { return f.message("Parse error at line x, col 7: bad"); },
       unexpected("valid SQL", "Parse error at line x, col 7: bad")},
      {"no colon", [](auto& f) { return f.message("Parse error at line 3, col 7 bad"); },
       unexpected("valid SQL", "Parse error at line 3, col 7 bad")},
      {"line past u64", [](auto& f) { return f.message("Parse error at line 18446744073709551616, col 1: z"); },
       unexpected("valid SQL", "Parse error at line 18446744073709551616, col 1: z")},
      {"unpositioned message", [](auto& f) { return f.message("nesting too deep"); },
       unexpected("valid SQL", "nesting too deep")},
      {"invalid UTF-8 message", [](auto& f) { return f.message("bad \xff byte"); },
       unexpected("valid SQL", "bad \xef\xbf\xbd byte")},
      {"null message",
       [](auto&) {
         // Value-initialised, so the message pointer is null; the bridge must treat that as an
         // empty text.
         ParseResult r{};
         r.status = 1;
         return r;
       },
       unexpected("valid SQL", "")},
      {"defect prefix alone",
       [](auto& f) { return f.message("internal parser defect (this is a parser bug, not invalid SQL): "); },
       "error[QUIVEL-P007]: internal parser defect (this is a parser bug, not invalid SQL): "},
      {"defect",
       [](auto& f) { return f.message("internal parser defect (this is a parser bug, not invalid SQL): bad_alloc"); },
       "error[QUIVEL-P007]: internal parser defect (this is a parser bug, not invalid SQL): bad_alloc"},
      {"null payload",
       [](auto&) {
         // Status 0 reports success, yet there is no payload, which has to become an error and not
         // an empty statement list.
         ParseResult r{};
         return r;
       },
       kEmpty},
      {"zero length payload", [](auto& f) { return f.document_claiming("\x90", 0); }, kEmpty},
      {"negative length payload", [](auto& f) { return f.document_claiming("\x90", -1); }, kEmpty},
      {"payload over the limit", [&](auto& f) { return f.document(over_limit); },
       bounded("MessagePack payload exceeds 134217728 bytes")},
      {"payload at the limit is read", [&](auto& f) { return f.document(exactly_limit); },
       bounded(decode_message(exactly_limit))},
      {"3,072 levels pass the pre-scan", [](auto& f) { return f.document(nested_arrays(3072)); },
       bounded(decode_message(nested_arrays(3072)))},
      {"3,073 levels", [](auto& f) { return f.document(nested_arrays(3073)); },
       bounded("MessagePack nesting exceeds 3072 levels")},
      {"33,554,432 values pass the pre-scan", [](auto& f) { return f.document(array_of_ints(33554431)); },
       bounded(decode_message(array_of_ints(33554431)))},
      {"33,554,433 values", [](auto& f) { return f.document(array_of_ints(33554432)); },
       bounded("MessagePack collection limit of 33554432 values exceeded")},
      {"array32 announcing 33,554,433", [](auto& f) { return f.document(mb::marker(0xdd) + mb::be(33554433, 4)); },
       bounded("MessagePack collection limit of 33554432 values exceeded")},
      {"map32 announcing 16,777,217 pairs",
       [](auto& f) { return f.document(mb::marker(0xdf) + mb::be(16777217, 4)); },
       bounded("MessagePack collection limit of 33554432 values exceeded")},
      {"string past the end", [](auto& f) { return f.document(mb::arr({"\xa5" "ab"})); },
       bounded("truncated MessagePack payload")},
      {"array16 header cut short", [](auto& f) { return f.document(std::string("\xdc\x00", 2)); },
       bounded("truncated MessagePack payload")},
      {"reserved marker", [](auto& f) { return f.document(mb::arr({mb::marker(0xc1)})); },
       bounded("reserved MessagePack marker 0xc1")},
      {"trailing value", [](auto& f) { return f.document(mb::arr({}) + mb::arr({})); },
       bounded("trailing bytes after MessagePack payload")},
      {"decoder error", [](auto& f) { return f.document(mb::arr({mb::fix(1)})); },
       bounded(decode_message(mb::arr({mb::fix(1)})))},
      {"document", [](auto& f) { return f.document(mb::arr({mb::statement(mb::commit())})); }, "ok: Commit"},
      {"unknown status",
       [](auto& f) {
         // Starts from a real message so that a buffer exists: an unknown status must still
         // release it.
         ParseResult r = f.message("stray");
         r.status = 3;
         return r;
       },
       "error[QUIVEL-P007]: internal parser defect (this is a parser bug, not invalid SQL): parse result with "
       "unknown status 3"},
      {"payload beside a message",
       [](auto& f) {
         ParseResult r = f.message("Parse error at line 1, col 1: x");
         // The result now owns two buffers, although status 1 makes use of the message alone. Both
         // must be released for the balance to be zero.
         r.payload = f.document("\x90").payload;
         return r;
       },
       unexpected("valid SQL", "Parse error at line 1, col 1: x") + " at line 1, column 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fake for each row, which stands in for the library while it lives, so the call counts
    // and the start of the library begin afresh.
    FakeParserLibrary fake;
    fake.answer = [&](std::string_view) { return row.answer(fake); };
    EXPECT_EQ(outcome("select 1"), row.expected);
    EXPECT_EQ(fake.texts.size(), 1u);
    EXPECT_EQ(fake.unbalanced_buffers(), 0);
  }
}

// The version is compared byte for byte, so a trailing newline or leading space is a mismatch. A
// null version reads as empty text, and an invalid byte is shown as U+FFFD.
TEST(ParserBridgeTest, ContractVersionMustMatchExactly) {
  const std::pair<const char*, std::string> versions[] = {
      {"0.25.1", "linked Zarn parser contract 0.25.1"},
      {"0.25.0\n", "linked Zarn parser contract 0.25.0\n"},
      {" 0.25.0", "linked Zarn parser contract  0.25.0"},
      {nullptr, "linked Zarn parser contract "},
      {"0.25.\xff", "linked Zarn parser contract 0.25.\xef\xbf\xbd"},
  };
  for (const auto& [version, found] : versions) {
    FakeParserLibrary fake;
    fake.version = version;
    EXPECT_EQ(outcome("select 1"), unexpected("linked Zarn parser contract 0.25.0", found));
    // The second parse must fail in the same way without starting the library again, as the single
    // init call below confirms.
    EXPECT_EQ(outcome("select 2"), unexpected("linked Zarn parser contract 0.25.0", found));
    EXPECT_TRUE(fake.texts.empty());  // never called
    EXPECT_EQ(fake.init_calls, 1);
  }
}

TEST(ParserBridgeTest, StartsOnceAndChecksTheTextBeforeTheCall) {
  FakeParserLibrary fake;
  EXPECT_EQ(fake.init_calls, 0);  // not before the first parse
  EXPECT_EQ(parser_contract_version(), "0.25.0");
  // The length is given explicitly because a view made from the bare literal would end at the NUL:
  // 6 letters, the NUL, a space and the digit make 9 bytes.
  EXPECT_EQ(outcome(std::string_view("select\0 1", 9)), kNul);
  EXPECT_EQ(outcome("select 1"), unexpected("valid SQL", "no answer set"));
  EXPECT_EQ(fake.init_calls, 1);
  EXPECT_EQ(fake.texts.size(), 1u);  // the text with a NUL never reached it
}

TEST(ParserBridgeTest, ConcurrentFirstUsesStartTheLibraryOnce) {
  FakeParserLibrary fake;
  fake.answer = [&](std::string_view) { return fake.document(mb::arr({mb::statement(mb::commit())})); };
  std::vector<std::thread> threads;
  // Sized before the threads start and never grown, so each thread can write its own element
  // without a lock; the results are read only after every join.
  std::vector<std::string> outcomes(8);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = outcome("commit"); });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fake.init_calls, 1);
  for (const std::string& o : outcomes) EXPECT_EQ(o, "ok: Commit");
  EXPECT_EQ(fake.unbalanced_buffers(), 0);
  // Each of the 8 parses received a document of its own, so 8 buffers must have been given back.
  EXPECT_EQ(fake.released_buffers(), 8);
}

TEST(ParserBridgeTest, LibrarySeesTheTextFoldedOutsideQuotesAndComments) {
  const std::pair<std::string, std::string> cases[] = {
      {"Select \"Ab\" FROM T", "select \"Ab\" from t"},
      {"SELECT 'It''S' FROM T", "select 'It''S' from t"},
      {"SELECT A -- Keep Me\nFROM T", "select a -- Keep Me\nfrom t"},
      {"SELECT /* Keep */ A /*/ Still Kept */ B", "select /* Keep */ a /*/ Still Kept */ b"},
      {"SELECT 'Open To The End", "select 'Open To The End"},
      {"SELECT \xc3\x89T\xc3\xa9 /* Open", "select \xc3\x89t\xc3\xa9 /* Open"},
      {"A-B/C", "a-b/c"},
  };
  for (const auto& [text, folded] : cases) {
    EXPECT_EQ(fold_ascii_case(text), folded) << text;
  }
  FakeParserLibrary fake;
  // The outcome is ignored: no answer is set, so the parse fails, but the fake has recorded the
  // text it was handed.
  outcome(cases[0].first);
  ASSERT_EQ(fake.texts.size(), 1u);
  EXPECT_EQ(fake.texts[0], cases[0].second);
}

TEST(ParserBridgeTest, LinkedLibraryDocumentsAreReadAndReleased) {
  FakeParserLibrary fake;
  fake.answer = [&](std::string_view text) { return fake.linked(text); };
  EXPECT_EQ(outcome("COMMIT; ROLLBACK"), "ok: Commit Rollback");
  const std::string error = outcome("SELECT FROM");
  // Only the start is compared, since the column and the rest of the wording come from the
  // library.
  EXPECT_TRUE(error.starts_with("error[QUIVEL-P001]: unexpected token: expected valid SQL, found Parse error at line 1"))
      << error;
  EXPECT_EQ(fake.unbalanced_buffers(), 0);
  // One document and one error message, one buffer from each of the two parses.
  EXPECT_EQ(fake.released_buffers(), 2);
}

}  // namespace
}  // namespace quivel_sql::parser_bridge
