// SQL sequences through scripts on both stores, and their stored record.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/binary_record.h"
#include "script_fixture.h"
#include "sql/executor/sequence.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;

// Sends sequence statements through the script executor and reads the record they leave in the
// store, so a test can also check state that no SELECT shows, such as the exhaustion mark. The
// fixture is parameterised, so each TEST_P body runs once for each backend.
class SqlSequenceScript : public ScriptFixture {
 protected:
  // One nextval in a script of its own: the value, or the error text.
  std::string draw(std::string_view name = "s") {
    // The name goes between the quotes unescaped, so it must not contain a single quote itself.
    const auto out = last(fmt::format("SELECT nextval('{}')", name));
    if (!out.ok()) return out.error;
    // nextval has to yield a BigInt: std::get throws on another kind, which fails the test instead
    // of passing a converted number along.
    return std::to_string(std::get<SqlValue::BigInt>(out.value().variant()).value);
  }
  // Each draw is a script of its own, so a refused one does not undo those before it. The error
  // text takes the value's place and the loop goes on: three draws under MAXVALUE 2 give "1", "2"
  // and the exhaustion message.
  std::vector<std::string> draws(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(draw());
    return out;
  }
  // Gives nullopt both for a missing record and for one that does not decode, but the second case
  // also records a test failure, so a plain nullopt in a green test means the key is absent.
  std::optional<sequence::SequenceState> stored(std::string_view name) {
    auto bytes = store_.get(sequence::key(name));
    if (!bytes) return std::nullopt;
    auto state = sequence::decode(*bytes);
    EXPECT_TRUE(state) << state.error().message();
    return state ? std::optional(*state) : std::nullopt;
  }
};

// Compared as a whole, prefix included, because draw() returns the error text unchanged.
constexpr std::string_view kExhausted = "invalid operation: nextval - sequence exhausted";

TEST_P(SqlSequenceScript, NextvalCurrvalAndRestart) {
  run_ok("CREATE SEQUENCE s");
  EXPECT_EQ(draws(3), (std::vector<std::string>{"1", "2", "3"}));
  // currval reports the value handed out last, 3, and not the 4 that would come next.
  const auto current = last("SELECT currval('s')");
  ASSERT_TRUE(current.ok()) << current.error;
  EXPECT_EQ(current.value(), SqlValue::bigint(3));
  EXPECT_EQ(current.columns, std::vector<std::string>{"currval"});
  // Without WITH, RESTART goes back to the start value. It also forgets the last value, so currval
  // fails as on a new sequence until nextval runs again.
  run_ok("ALTER SEQUENCE s RESTART");
  EXPECT_EQ(error_of("SELECT currval('s')"),
            "invalid operation: currval - nextval has not been called for sequence: s");
  EXPECT_EQ(draw(), "1");
}

TEST_P(SqlSequenceScript, DrawsInOneScriptAdvanceTogetherAndRollBackTogether) {
  run_ok("CREATE SEQUENCE s");
  // The statements of one script see each other's changes before anything is committed: the second
  // draw continues from the first, and currval reads the second.
  const auto outcomes = script("SELECT nextval('s'); SELECT nextval('s'); SELECT currval('s')");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1].value(), SqlValue::bigint(2));
  EXPECT_EQ(outcomes[2].value(), SqlValue::bigint(2));
  // A failing statement rolls the script back: its draws come again.
  EXPECT_EQ(error_of("SELECT nextval('s'); SELECT nextval('missing')"),
            "invalid operation: nextval - sequence not found: missing");
  // The first script left the sequence at 2. The failed one drew 3 and lost it, so 3 comes again;
  // a draw that survived the rollback would make this 4.
  EXPECT_EQ(draw(), "3");
}

// One CREATE SEQUENCE, given by the text that follows the sequence name, with the draws expected
// from it in order.
struct BoundsCase {
  std::string options;
  std::vector<std::string> values;  // successive nextval results; "E" for exhausted
};

// Adds nothing to the fixture. The separate suite name groups the bounds tests and needs an
// instantiation of its own further down.
class SqlSequenceBounds : public SqlSequenceScript {};

// Every value inside the bounds is handed out; only the one after the last
// is refused, and the refusal lasts across scripts.
TEST_P(SqlSequenceBounds, EveryValueInsideTheBoundsIsHandedOut) {
  // INCREMENT 5 MAXVALUE 12 stops after 11 because 16 is past the maximum. CYCLE wraps to the
  // minimum and not to the start value, so START 5 MAXVALUE 5 CYCLE goes 5, 1, 2. The cases at the
  // ends of the 64-bit range have no representable next value: the last one must still be handed
  // out, and the step after it must count as exhaustion, not overflow.
  const std::vector<BoundsCase> cases = {
      {"MAXVALUE 3", {"1", "2", "3", "E", "E"}},
      {"MAXVALUE 3 CYCLE", {"1", "2", "3", "1", "2"}},
      {"START 5 MAXVALUE 5", {"5", "E"}},
      {"START 5 MAXVALUE 5 CYCLE", {"5", "1", "2"}},
      {"INCREMENT 5 MAXVALUE 12", {"1", "6", "11", "E"}},
      {"INCREMENT -1 MINVALUE -3 MAXVALUE -1", {"-1", "-2", "-3", "E"}},
      {"INCREMENT -1", {"-1", "-2", "-3"}},
      {"START 9223372036854775806", {"9223372036854775806", "9223372036854775807", "E"}},
      {"START 9223372036854775807 CYCLE", {"9223372036854775807", "1"}},
      {"INCREMENT -1 START -9223372036854775807",
       {"-9223372036854775807", "-9223372036854775808", "E"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.options);
    // All cases of one run share a store, so the index gives each sequence a name of its own.
    run_ok(fmt::format("CREATE SEQUENCE q{} {}", i, c.options));
    for (const auto& expected : c.values) {
      const std::string got = draw(fmt::format("q{}", i));
      // "E" stands for the whole exhaustion message; other entries are compared as decimal text.
      EXPECT_EQ(got, expected == "E" ? std::string(kExhausted) : expected);
    }
  }
}

TEST_P(SqlSequenceBounds, AlterRevivesAnExhaustedSequence) {
  run_ok("CREATE SEQUENCE s MAXVALUE 2");
  EXPECT_EQ(draws(3), (std::vector<std::string>{"1", "2", std::string(kExhausted)}));
  // The refused third draw was rolled back with its script, so the mark found here was written by
  // the draw that handed out 2.
  ASSERT_TRUE(stored("s")->exhausted);
  // Changing something else keeps it exhausted.
  run_ok("ALTER SEQUENCE s CACHE 5");
  EXPECT_EQ(draw(), kExhausted);
  // A higher maximum gives the values after the last one.
  run_ok("ALTER SEQUENCE s MAXVALUE 4");
  // The sequence resumes from its last value, 2, with increment 1, and is exhausted again once 4
  // is out.
  EXPECT_EQ(draws(3), (std::vector<std::string>{"3", "4", std::string(kExhausted)}));
  // 2 lies inside the bounds 1 to 4, so the restart is accepted and clears the exhaustion even
  // though 2 was handed out before.
  run_ok("ALTER SEQUENCE s RESTART WITH 2");
  EXPECT_EQ(draw(), "2");
}

TEST_P(SqlSequenceScript, StatementErrors) {
  run_ok("CREATE SEQUENCE s");
  // The statements run in this order on one store where only s exists, and n must stay missing
  // throughout. An empty text means success. INCREMENT 0 CACHE 0 shows that the increment is
  // checked before the cache. MINVALUE 10 alone fails because the start value does not follow the
  // minimum upwards. The IF EXISTS and IF NOT EXISTS rows succeed despite INCREMENT 0, so
  // existence is settled before the options are checked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE SEQUENCE s", "invalid operation: CREATE SEQUENCE - sequence already exists: s"},
      {"CREATE SEQUENCE n INCREMENT 0", "invalid operation: CREATE SEQUENCE - INCREMENT must not be zero"},
      {"CREATE SEQUENCE n CACHE 0", "invalid operation: CREATE SEQUENCE - CACHE must be greater than zero"},
      {"CREATE SEQUENCE n MINVALUE 5 MAXVALUE 5",
       "invalid operation: CREATE SEQUENCE - MINVALUE must be less than MAXVALUE"},
      {"CREATE SEQUENCE n MINVALUE 10", "invalid operation: CREATE SEQUENCE - START value is outside sequence bounds"},
      {"CREATE SEQUENCE n INCREMENT 0 CACHE 0", "invalid operation: CREATE SEQUENCE - INCREMENT must not be zero"},
      {"ALTER SEQUENCE n INCREMENT 2", "invalid operation: ALTER SEQUENCE - sequence not found: n"},
      {"ALTER SEQUENCE s INCREMENT 0",
       "invalid operation: ALTER SEQUENCE - sequence increment, bounds, or cache is invalid"},
      {"ALTER SEQUENCE s MINVALUE 9 MAXVALUE 3",
       "invalid operation: ALTER SEQUENCE - sequence increment, bounds, or cache is invalid"},
      {"ALTER SEQUENCE s CACHE 0",
       "invalid operation: ALTER SEQUENCE - sequence increment, bounds, or cache is invalid"},
      {"ALTER SEQUENCE s RESTART WITH 0",
       "invalid operation: ALTER SEQUENCE - sequence value is outside sequence bounds"},
      {"DROP SEQUENCE n", "invalid operation: DROP SEQUENCE - sequence not found: n"},
      {"SELECT nextval('n')", "invalid operation: nextval - sequence not found: n"},
      {"SELECT currval('n')", "invalid operation: currval - sequence not found: n"},
      {"SELECT currval('s')", "invalid operation: currval - nextval has not been called for sequence: s"},
      {"CREATE SEQUENCE IF NOT EXISTS s INCREMENT 0", ""},
      {"ALTER SEQUENCE IF EXISTS n INCREMENT 0", ""},
      {"DROP SEQUENCE IF EXISTS n", ""},
  };
  for (const auto& [sql, error] : cases) EXPECT_EQ(error_of(sql), error) << sql;
  // Still the first value: none of the refused ALTERs, nor the skipped CREATE, changed s.
  EXPECT_EQ(draw(), "1");
}

TEST_P(SqlSequenceScript, AlterKeepsWhatItIsNotGiven) {
  run_ok("CREATE SEQUENCE s START 10 INCREMENT 2 CYCLE OWNED BY t.c");
  EXPECT_EQ(draws(2), (std::vector<std::string>{"10", "12"}));
  // The draws 10 and 12 left 14 as the next value. It is beyond 13, so the new maximum is refused,
  // although the start and the last value would fit.
  EXPECT_EQ(error_of("ALTER SEQUENCE s MAXVALUE 13"),
            "invalid operation: ALTER SEQUENCE - sequence value is outside sequence bounds");
  // The next value was fixed by the previous draw, so it stays 12 + 2 = 14 and does not become 15;
  // the new increment counts from the draw after that.
  run_ok("ALTER SEQUENCE s INCREMENT 3");
  const auto state = stored("s");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->start_value, 10);
  EXPECT_EQ(state->next_value, 14);
  EXPECT_EQ(state->last_value, 12);
  EXPECT_EQ(state->increment, 3);
  EXPECT_TRUE(state->cycle);
  EXPECT_EQ(state->owned_by, "t.c");
  run_ok("DROP SEQUENCE s");
  // Dropping removes the record itself, not just its visibility to SQL.
  EXPECT_FALSE(stored("s"));
}

TEST_P(SqlSequenceScript, ReadOnlyTransactionReadsButDoesNotDraw) {
  run_ok("CREATE SEQUENCE s; SELECT nextval('s')");
  // nextval arrives as a SELECT and is refused with the transaction's own error, while CREATE
  // SEQUENCE below is refused by statement name. Both texts are fixed here.
  EXPECT_EQ(error_of("SELECT nextval('s')", TxnMode::ReadOnly), "hnsw error: transaction is read-only");
  const auto current = last("SELECT currval('s')", TxnMode::ReadOnly);
  ASSERT_TRUE(current.ok()) << current.error;
  // currval needs no write, and 1 shows that the refused draw did not advance the sequence.
  EXPECT_EQ(current.value(), SqlValue::bigint(1));
  EXPECT_EQ(error_of("CREATE SEQUENCE r", TxnMode::ReadOnly), "read-only transaction: cannot execute CREATE SEQUENCE");
}

TEST_P(SqlSequenceScript, DirectCallShapes) {
  run_ok("CREATE SEQUENCE s; CREATE TABLE t (a INTEGER)");
  // The function name matches in any case, and an alias replaces the column name that would
  // otherwise be nextval.
  const auto aliased = last("SELECT NEXTVAL('s') AS id");
  EXPECT_EQ(aliased.columns, std::vector<std::string>{"id"});
  EXPECT_EQ(aliased.value(), SqlValue::bigint(1));
  const auto plain = last("SELECT nextval('s')");
  EXPECT_EQ(plain.columns, std::vector<std::string>{"nextval"});
  const auto values = last("VALUES (nextval('s'))");
  EXPECT_EQ(values.value(), SqlValue::bigint(3));
  // A FROM, a WHERE or a LIMIT makes it an ordinary query: no value is
  // drawn for rows that are never produced.
  for (const char* sql : {"SELECT nextval('s') FROM t WHERE false", "SELECT nextval('s') FROM t",
                          "SELECT nextval('s') WHERE false", "SELECT nextval('s') LIMIT 0"}) {
    const auto out = last(sql);
    // Either an error or an empty result is accepted; what must hold is checked by the next draw.
    EXPECT_TRUE(!out.ok() || out.rows.empty()) << sql;
  }
  // Three values were drawn above, so 4 proves that none of the four queries took one.
  EXPECT_EQ(draw(), "4");
}

TEST_P(SqlSequenceScript, DropOwnedByRemovesExactlyTheTablesSequences) {
  // Two of these belong to table t: own through OWNED BY, and the automatic sequence of id through
  // the column metadata set below. The others are near misses: a quoted upper-case T, tables whose
  // names begin with t, a column that t does not have, and an automatic name that shares the
  // prefix of t's.
  for (const char* sql : {"CREATE SEQUENCE own OWNED BY t.id", "CREATE SEQUENCE upper OWNED BY \"T\".id",
                          "CREATE SEQUENCE other OWNED BY t__x.id", "CREATE SEQUENCE near OWNED BY tx.id",
                          "CREATE SEQUENCE gone OWNED BY t.missing", "CREATE SEQUENCE __quivel_auto__t__id",
                          "CREATE SEQUENCE __quivel_auto__t__x__id"}) {
    run_ok(sql);
  }
  catalog::TableMetadata table = catalog::testing::make_table("t", {"id", "name"});
  // This link is the only tie between the table and its automatic sequence, which was created
  // without OWNED BY.
  table.columns[0].generated_sequence = "__quivel_auto__t__id";
  {
    // The removal happens in this transaction and is committed before the remaining keys are read.
    auto kv = store_.kv().begin(TxnMode::ReadWrite);
    ASSERT_TRUE(sequence::drop_owned_by(kv, table));
    ASSERT_TRUE(kv.commit_self());
  }
  std::vector<std::string> left;
  // Cuts the key prefix off, leaving the bare sequence name.
  for (const auto& key : store_.keys(sequence::kKeyPrefix)) left.push_back(key.substr(sequence::kKeyPrefix.size()));
  EXPECT_EQ(left, (std::vector<std::string>{"__quivel_auto__t__x__id", "gone", "near", "other", "upper"}));
}

// googletest instantiates by suite name, so the derived suite needs a line of its own, and the
// base suite's tests are not repeated for it. Tests of these suites defined further down are
// included too.
INSTANTIATE_TEST_SUITE_P(Backends, SqlSequenceScript, ::testing::ValuesIn(all_backends()), backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, SqlSequenceBounds, ::testing::ValuesIn(all_backends()), backend_name);

// ---- The stored record ----

TEST(SqlSequenceRecord, LayoutSizes) {
  sequence::SequenceState s;
  // Six 8-byte numbers (start, next, increment, minimum, maximum, cache) make 48, and the flags
  // for last value, cycle and owner add 3.
  EXPECT_EQ(sequence::encode(s).size(), 51u);
  s.last_value = 7;
  s.owned_by = "t.c";
  const std::string bytes = sequence::encode(s);
  // The 51 bytes grow by 8 for the last value, 8 for the owner's length and 3 for "t.c".
  EXPECT_EQ(bytes.size(), 70u);
  EXPECT_EQ(sequence::decode(bytes).value(), s);
  // The exhaustion mark is one byte more, and survives a round trip.
  s.exhausted = true;
  EXPECT_EQ(sequence::encode(s).size(), 71u);
  EXPECT_EQ(sequence::decode(sequence::encode(s)).value(), s);
}

TEST(SqlSequenceRecord, FieldsAtTheirOffsets) {
  sequence::SequenceState s;
  s.start_value = -2;
  s.next_value = 0x0102030405060708;
  s.increment = -1;
  s.min_value = -10;
  s.max_value = -2;
  s.cache = 3;
  s.cycle = true;
  const std::string bytes = sequence::encode(s);
  // Each read moves the reader forward, so the order of these lines is the field order of the
  // record.
  quivel_core::BinaryReader r(bytes);
  EXPECT_EQ(r.i64().value(), -2);
  EXPECT_EQ(r.i64().value(), 0x0102030405060708);
  EXPECT_EQ(r.u8().value(), 0);  // no last value
  EXPECT_EQ(r.i64().value(), -1);
  EXPECT_EQ(r.i64().value(), -10);
  EXPECT_EQ(r.i64().value(), -2);
  EXPECT_EQ(r.u64().value(), 3u);
  EXPECT_EQ(r.u8().value(), 1);
  EXPECT_EQ(r.u8().value(), 0);  // no owner
  // A sequence that is not exhausted writes no mark, so nothing follows the owner flag.
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(SqlSequenceRecord, OlderLayoutStillReads) {
  // This layout holds start, increment, minimum, maximum and cycle: 4 * 8 + 1 = 33 bytes, below
  // the 51 of the smallest current record. What it lacks is filled in by decode: next becomes the
  // start, cache becomes 1, and last value and owner stay absent.
  quivel_core::BinaryWriter w;
  w.i64(5);
  w.i64(2);
  w.i64(1);
  w.i64(100);
  w.u8(1);
  const std::string older = w.take();
  ASSERT_EQ(older.size(), 33u);
  const auto state = sequence::decode(older);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->start_value, 5);
  EXPECT_EQ(state->next_value, 5);
  EXPECT_EQ(state->increment, 2);
  EXPECT_EQ(state->min_value, 1);
  EXPECT_EQ(state->max_value, 100);
  EXPECT_TRUE(state->cycle);
  EXPECT_EQ(state->cache, 1u);
  EXPECT_FALSE(state->last_value);
  EXPECT_FALSE(state->owned_by);

  // One byte short, so the cycle flag is missing.
  const auto short_record = sequence::decode(older.substr(0, 32));
  ASSERT_FALSE(short_record);
  EXPECT_TRUE(short_record.error().message().starts_with("invalid operation: sequence - ")) << short_record.error();
  std::string bad_cycle = older;
  // Offset 32 is the cycle flag, after four 8-byte numbers; only 0 and 1 are accepted there.
  bad_cycle[32] = 2;
  EXPECT_FALSE(sequence::decode(bad_cycle));
}

TEST(SqlSequenceRecord, GoldenBytes) {
  sequence::SequenceState s;
  s.start_value = 1;
  s.next_value = 3;
  s.last_value = 2;
  s.increment = 1;
  s.min_value = -1;
  s.max_value = 258;
  s.cache = 20;
  s.cycle = true;
  s.owned_by = "t.c";
  // Numbers are little-endian two's complement: 258 is 0x0102 and is stored as 02 01, 20 is 14,
  // and -1 is all ff. A round trip would still pass if encode and decode changed together; this
  // text would not.
  const std::string expected =
      "0100000000000000"  // start
      "0300000000000000"  // next
      "01"                // last value present
      "0200000000000000"  // last value
      "0100000000000000"  // increment
      "ffffffffffffffff"  // minimum
      "0201000000000000"  // maximum
      "1400000000000000"  // cache
      "01"                // cycle
      "01"                // owner present
      "0300000000000000"  // owner length
      "742e63";           // "t.c"
  std::string hex;
  // As unsigned char, each byte formats as a number from 0 to 255, which is exactly two hex
  // digits.
  for (const unsigned char c : sequence::encode(s)) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex, expected);
}

TEST_P(SqlSequenceScript, ListingIsOrderedByNameBytes) {
  run_ok("CREATE SEQUENCE b; CREATE SEQUENCE a1 START 5 OWNED BY t.c; CREATE SEQUENCE a");
  auto txn = store_.kv().begin(TxnMode::ReadOnly);
  const auto rows = sequence::list(txn);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> names;
  for (const auto& row : *rows) names.push_back(row.name);
  // The creation order was b, a1, a. A name that is a prefix of another comes first, so a precedes
  // a1.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a1", "b"}));
  EXPECT_EQ((*rows)[1].state.start_value, 5);
  EXPECT_EQ((*rows)[1].state.owned_by, std::optional<std::string>("t.c"));
}

TEST_P(SqlSequenceScript, ListingRefusesANameThatIsNotUtf8) {
  run_ok("CREATE SEQUENCE a");
  // Written straight to the store, past the SQL layer. The record is valid, so only the name can
  // cause the error: x is fine at index 0 and the byte ff at index 1 is not.
  store_.put(std::string(sequence::kKeyPrefix) + "x\xff", sequence::encode(sequence::SequenceState{}));
  auto txn = store_.kv().begin(TxnMode::ReadOnly);
  const auto rows = sequence::list(txn);
  // One bad name fails the whole listing, although a could be listed.
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(),
            "invalid operation: sequence introspection - invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(SqlSequenceRecord, StateFromOptionsDefaults) {
  // With no options the sequence ascends from 1, its default minimum.
  const auto up = sequence::state_from_options({}).value();
  EXPECT_EQ(up.min_value, 1);
  EXPECT_EQ(up.max_value, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(up.next_value, 1);
  // A negative increment mirrors the default bounds: they run from the smallest 64-bit value to
  // -1, and the restart value -5 lies inside them.
  ast::SequenceOptions o;
  o.increment = -2;
  o.restart = -5;
  o.start = -3;
  o.owned_by = "t.c";
  const auto down = sequence::state_from_options(o).value();
  EXPECT_EQ(down.min_value, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(down.max_value, -1);
  EXPECT_EQ(down.start_value, -5);  // RESTART's value wins
  EXPECT_EQ(down.next_value, -5);
  EXPECT_EQ(down.owned_by, "t.c");
}

}  // namespace
}  // namespace quivel_sql::testing
