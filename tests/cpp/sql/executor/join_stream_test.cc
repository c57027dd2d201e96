// The streamed hash join against the join of drained lists: over the same
// rows both give the same rows in the same order, numbered alike, and the
// same failures, whether pulled one by one or offered to a fold, and so do
// probes of a table built once, chunk after chunk.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/join.h"
#include "sql/storage/codec.h"
#include "table_rows.h"

namespace quivel_sql {
namespace {

using logical_plan::JoinType;
using query::execute_join_reading;
using query::hash_join_keys;
using query::stream_hash_join;
using query::VecIterator;
using testing::I;
using testing::N;
using testing::T;
using testing::Values;
using RT = ResolvedType;
using V = SqlValue;

V big(std::int64_t v) { return V::bigint(v); }
V dbl(double v) { return V::float64(v); }
V dec(Int128 coefficient, std::uint8_t scale) { return DecimalValue{coefficient, scale}; }

// Input rows are numbered from 100, since the size is read before the row goes in. The joins
// number their output from 0, so an input id that slipped through to the output would show up in
// the rendered lines.
std::vector<Row> numbered_rows(const std::vector<Values>& values) {
  std::vector<Row> rows;
  for (const auto& v : values) rows.push_back(Row{100 + rows.size(), v});
  return rows;
}

// Row id and the positions `read` marks (all without marks), one line per
// row; the others are left to the join, which need not fill them.
std::vector<std::string> render(const std::vector<Row>& rows, const std::vector<bool>& read) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    std::string line = std::to_string(row.row_id) + ":";
    for (std::size_t p = 0; p < row.values.size(); ++p) {
      if (read.empty() || (p < read.size() && read[p])) line += " " + row.values[p].debug_text();
    }
    out.push_back(std::move(line));
  }
  return out;
}

// A failure becomes a single line with the message, so that rows and failures go through the same
// comparison. Nothing tells how many rows came before the failure.
std::vector<std::string> rendered(const ExecutorResult<std::vector<Row>>& rows, const std::vector<bool>& read) {
  return rows ? render(*rows, read) : std::vector<std::string>{"error: " + rows.error().message()};
}

query::Schema columns(std::initializer_list<const char*> names) {
  query::Schema schema;
  for (const char* name : names) schema.push_back(catalog::ColumnMetadata::create(name, RT::Integer{}));
  return schema;
}

// l(k, a) and r(k, b), empty: only the planned conditions are taken from
// them, the rows joined are the cases' own.
class JoinStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tables_.fill("l", {{"k", RT::Integer{}}, {"a", RT::Text{}}}, {});
    tables_.fill("r", {{"k", RT::Integer{}}, {"b", RT::Text{}}}, {});
  }

  std::optional<TypedExpr> condition(JoinType kind) {
    // The equality names r first, so the keys must be sorted out by side rather than by operand
    // order. Any kind other than the first three falls through to FULL JOIN, so a cross join must
    // not be asked for here.
    const std::string words = kind == JoinType::Inner ? "JOIN" : kind == JoinType::Left ? "LEFT JOIN"
                              : kind == JoinType::Right                                 ? "RIGHT JOIN"
                                                                                        : "FULL JOIN";
    return tables_.join_of("SELECT * FROM l " + words + " r ON r.k = l.k").condition;
  }

  // Both joins of the rows; each side's row k is a key in position 0.
  void expect_same(const std::string& name, const std::vector<Values>& left, const std::vector<Values>& right) {
    // Marks over the four positions of the joined row: l.k, l.a, r.k, r.b. The second set leaves
    // out the right key, the third reads nothing so that just the count and the numbers of the
    // rows are compared, and the last leaves out the left key. The join still has to compare keys
    // that nobody reads.
    const std::vector<std::vector<bool>> reads = {
        {}, {true, false, false, true}, {false, false, false, false}, {false, true, true, false}};
    for (const JoinType kind : {JoinType::Inner, JoinType::Left, JoinType::Right, JoinType::Full}) {
      const auto on = condition(kind);
      const auto keys = hash_join_keys(kind, on, 2);
      ASSERT_TRUE(keys.has_value());
      for (const auto& read : reads) {
        const auto listed =
            execute_join_reading(numbered_rows(left), numbered_rows(right), kind, on, 2, 2, read);
        auto stream = stream_hash_join(std::make_unique<VecIterator>(columns({"k", "a"}), numbered_rows(left)),
                                       std::make_unique<VecIterator>(columns({"k", "b"}), numbered_rows(right)),
                                       kind, *keys, 2, 2, read, columns({"k", "a", "k", "b"}));
        std::vector<Row> streamed;
        std::vector<std::string> got;
        for (;;) {
          auto row = stream->next_row();
          if (!row) {
            // The failure replaces the rows pulled before it, since the list join gives either all
            // its rows or just an error.
            got = {"error: " + row.error().message()};
            break;
          }
          if (!*row) {
            got = render(streamed, read);
            break;
          }
          streamed.push_back(std::move(**row));
        }
        EXPECT_EQ(got, rendered(listed, read)) << name << ", kind " << static_cast<int>(kind) << ", "
                                               << read.size() << " marks";
        // The end stays the end.
        if (got.empty() || got.front().rfind("error", 0) != 0) {
          // A further pull after the end must give an empty result again, not a failure or a row.
          // After a failure nothing more is asked of the stream. Testing for emptiness first keeps
          // front() off an empty list.
          auto again = stream->next_row();
          ASSERT_TRUE(again.has_value());
          EXPECT_FALSE(again->has_value()) << name;
        }
        // With 0 nothing is taken and one call runs through the whole join; with 1 each offered
        // row is taken, so offers and plain pulls alternate; with 3 two rows are refused before
        // one is taken.
        for (const std::size_t every : {0, 1, 3}) {
          EXPECT_EQ(offered(left, right, kind, *keys, read, every), rendered(listed, read))
              << name << ", kind " << static_cast<int>(kind) << ", " << read.size() << " marks, taking every "
              << every;
        }
        // A probe sees only its own chunk of left rows. A right row without a partner in one chunk
        // may have one in the next, so Right and Full joins could not be put together from
        // separate probes.
        if (kind == JoinType::Inner || kind == JoinType::Left) {
          for (const std::size_t chunk : {1, 2, 7}) {
            EXPECT_EQ(probed(left, right, kind, *keys, read, chunk), unnumbered(rendered(listed, read)))
                << name << ", kind " << static_cast<int>(kind) << ", " << read.size() << " marks, chunks of "
                << chunk;
          }
        }
      }
    }
  }

  // The rows next_row_if offers, pulled as a fold pulls them: each row
  // offered is rendered where it lies, and every `every`-th one is taken
  // (none for 0), mixed with plain pulls after each taken one.
  static std::vector<std::string> offered(const std::vector<Values>& left, const std::vector<Values>& right,
                                          JoinType kind, query::HashJoinKeys keys, const std::vector<bool>& read,
                                          std::size_t every) {
    auto stream = stream_hash_join(std::make_unique<VecIterator>(columns({"k", "a"}), numbered_rows(left)),
                                   std::make_unique<VecIterator>(columns({"k", "b"}), numbered_rows(right)), kind,
                                   keys, 2, 2, read, columns({"k", "a", "k", "b"}));
    std::vector<std::string> seen;
    std::size_t count = 0;
    // True takes the row, false lets the join go on to the next one. For `every` = 3 the first two
    // offers are refused and the third is taken; the count covers offers only, not plain pulls.
    // The test for 0 comes first and keeps the remainder from dividing by zero.
    const auto keep = [&](const Row& row) -> ExecutorResult<bool> {
      seen.push_back(render({row}, read).front());
      return every != 0 && ++count % every == 0;
    };
    for (;;) {
      auto row = stream->next_row_if(keep);
      if (!row) return {"error: " + row.error().message()};
      if (!*row) break;
      // A taken row is the one offered last.
      EXPECT_EQ(render({**row}, read).front(), seen.back());
      // A plain pull does not go through `keep`, so its row is added here by hand; without that it
      // would be missing from the comparison. The pull also shows that the stream goes on right
      // after the row it handed out.
      auto plain = stream->next_row();
      if (!plain) return {"error: " + plain.error().message()};
      if (!*plain) break;
      seen.push_back(render({**plain}, read).front());
    }
    auto again = stream->next_row_if(keep);
    EXPECT_TRUE(again.has_value() && !again->has_value());
    return seen;
  }

  // The rows of probes of one table built from the right rows, each over
  // `chunk` left rows in turn, without their numbers, which restart with
  // each probe; the first failure ends them.
  static std::vector<std::string> probed(const std::vector<Values>& left, const std::vector<Values>& right,
                                         JoinType kind, query::HashJoinKeys keys, const std::vector<bool>& read,
                                         std::size_t chunk) {
    VecIterator right_rows(columns({"k", "b"}), numbered_rows(right));
    // One table serves all the probes below, so a probe that changed it or used it up would spoil
    // the rows of a later chunk.
    auto table = query::build_join_table(right_rows, keys, 2, 2, read);
    if (!table) return {"error: " + table.error().message()};
    std::vector<Row> all = numbered_rows(left);
    std::vector<std::string> out;
    // Testing for `first == 0` lets an empty left list still run one probe, over no rows. Five
    // rows in chunks of 2 give the ranges 0 to 2, 2 to 4 and 4 to 5, the last cut short by the
    // min.
    for (std::size_t first = 0; first == 0 || first < all.size(); first += chunk) {
      std::vector<Row> part(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())),
                            all.begin() + static_cast<std::ptrdiff_t>(std::min(first + chunk, all.size())));
      auto probe = query::probe_join_table(std::make_unique<VecIterator>(columns({"k", "a"}), std::move(part)),
                                           *table, kind, keys, 2, 2, read, columns({"k", "a", "k", "b"}));
      std::size_t count = 0;
      const auto fold = [&](const Row& row) -> ExecutorResult<bool> {
        out.push_back(render({row}, read).front());
        return ++count % 2 == 0;
      };
      for (;;) {
        auto row = probe->next_row_if(fold);
        if (!row) return {"error: " + row.error().message()};
        if (!*row) break;
      }
    }
    return unnumbered(out);
  }

  // Rendered rows without their numbers.
  static std::vector<std::string> unnumbered(std::vector<std::string> rows) {
    for (std::string& row : rows) {
      // The cut keeps the colon, so "3:" and its values become ":" and the same values. Error
      // lines hold a colon too and are left whole, or the word that marks them would be lost.
      if (row.rfind("error", 0) != 0) row = row.substr(row.find(':'));
    }
    return rows;
  }

  testing::TableRows tables_;
};

// Key 2 stands twice on the left and three times on the right, which gives six pairs, and key 1
// gives one. NULL and 3 on the left and NULL and 4 on the right stay alone, so the inner join has
// 7 rows, the left and right joins 9 each and the full join 11.
TEST_F(JoinStreamTest, GivesTheListJoinsRowsInItsOrder) {
  const std::vector<Values> l = {{I(1), T("a")}, {N, T("n")}, {I(2), T("b")}, {I(3), T("c")}, {I(2), T("d")}};
  const std::vector<Values> r = {{I(2), T("x")}, {I(1), T("y")}, {I(2), T("z")},
                                 {N, T("m")},    {I(4), T("w")}, {I(2), T("v")}};
  expect_same("duplicates and NULL keys", l, r);
  expect_same("empty left", {}, r);
  expect_same("empty right", l, {});
  expect_same("both empty", {}, {});
  expect_same("only NULL keys", {{N, T("a")}, {N, T("b")}}, {{N, T("c")}});
}

TEST_F(JoinStreamTest, NumbersOfEveryKindMeetAsTheListJoinMeetsThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The value 3 comes in six kinds here and in three on the right, so one key gathers 18 pairs
  // whose order must agree. The float 0.1 and the double 0.1 differ once the float is widened.
  const std::vector<Values> l = {{I(3), T("int")},
                                 {big(3), T("bigint")},
                                 {dbl(3.0), T("double")},
                                 {V::float32(3.0F), T("float")},
                                 {V(V::Timestamp{3}), T("timestamp")},
                                 {dbl(-0.0), T("minus zero")},
                                 {dbl(nan), T("nan")},
                                 {dbl(2.5), T("2.5")},
                                 {dec(250, 2), T("2.50")},
                                 {dec(300, 2), T("3.00")},
                                 {dbl(1e300), T("1e300")},
                                 {big(std::numeric_limits<std::int64_t>::max()), T("max")},
                                 {V::float32(0.1F), T("float 0.1")},
                                 {dbl(0.1), T("double 0.1")},
                                 {dbl(-inf), T("-inf")}};
  // The literal 9223372036854775807.0 rounds to 2^63 as a double, one more than the largest bigint
  // on the left. A join that turned the bigint into a double would wrongly let them meet.
  const std::vector<Values> r = {{dbl(nan), T("x")},    {I(0), T("zero")},
                                 {dec(25, 1), T("2.5")}, {big(3), T("three")},
                                 {dbl(1e300), T("huge")}, {dbl(0.1), T("0.1")},
                                 {dbl(9223372036854775807.0), T("2^63")}, {dbl(-inf), T("-inf")},
                                 {N, T("null")},        {dec(3, 0), T("3")},
                                 {dbl(3.0), T("3.0")}};
  expect_same("mixed number kinds", l, r);
  expect_same("mixed number kinds, swapped", r, l);
}

// One column mixes texts, numbers, a boolean and NULL, so a table of keys cannot settle on one
// kind. The integer 1 still meets the double 1.0 by value, while the boolean true must meet only
// the boolean.
TEST_F(JoinStreamTest, KeysOfOtherKindsMeetByTheirBytes) {
  const std::vector<Values> l = {{T("a"), T("1")}, {N, T("2")}, {T("b"), T("3")}, {I(1), T("4")}, {T("a"), T("5")},
                                 {V::boolean(true), T("6")}};
  const std::vector<Values> r = {{T("a"), T("x")}, {I(1), T("y")}, {T("c"), T("z")},
                                 {T("a"), T("w")}, {dbl(1.0), T("v")}, {V::boolean(true), T("u")}};
  expect_same("texts beside numbers", l, r);
  expect_same("texts beside numbers, swapped", r, l);
}

TEST_F(JoinStreamTest, ManyRowsWithRepeatedKeys) {
  std::vector<Values> l;
  std::vector<Values> r;
  std::uint32_t state = 7;
  const auto next = [&] { return state = state * 1103515245U + 12345U; };
  for (int n = 0; n < 600; ++n) {
    l.push_back({next() % 10 == 0 ? N : I(static_cast<int>(next() % 60)), T("left " + std::to_string(n))});
  }
  for (int n = 0; n < 400; ++n) {
    r.push_back({next() % 10 == 0 ? N : big(next() % 80), T("right row " + std::to_string(n) + " past any buffer")});
  }
  expect_same("many rows", l, r);
  // Thousands of distinct keys, so that the table of keys grows many times.
  std::vector<Values> distinct_left;
  std::vector<Values> distinct_right;
  for (int n = 0; n < 3000; ++n) {
    // Multiples of 3 meet multiples of 7 at multiples of 21. The left keys end at 8997, so the
    // partners are 0, 21 and so on up to 8988, 429 keys in all.
    distinct_left.push_back({big(n * 3), T("l" + std::to_string(n))});
    distinct_right.push_back({I(n * 7), T("r" + std::to_string(n))});
  }
  expect_same("distinct keys", distinct_left, distinct_right);
}

// Right keys of whole numbers that nearly fill their range are filed by
// their distance from the least one; left keys just outside the range, at
// either end of the 64-bit range, and of other number kinds must meet as
// the list join meets them.
TEST_F(JoinStreamTest, KeysThatFillTheirRangeMeetAsTheListJoinMeetsThem) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::vector<Values> ids;
  // 37 and 200 share no factor, so n * 37 % 200 goes through 0 to 199 once each, out of order: 0,
  // 37, 74, 111, 148, 185, 22. The repeats of 17 and 150 and the NULL come after.
  for (int n = 0; n < 200; ++n) ids.push_back({I((n * 37) % 200), T("id " + std::to_string(n))});
  ids.push_back({I(17), T("repeated 17")});
  ids.push_back({N, T("null")});
  ids.push_back({big(150), T("bigint 150")});
  // -1 and 200 lie one step outside the ids. 5.0, the decimal 150.0 and the timestamp 42 are whole
  // numbers of other kinds that name an id, and 150.0 finds two rows, the integer and the bigint.
  // 5.5 must not be cut down to 5.
  const std::vector<Values> probes = {{I(-1), T("below")},     {I(0), T("least")},        {I(199), T("most")},
                                      {I(200), T("above")},    {I(17), T("17")},          {dbl(5.0), T("5.0")},
                                      {dbl(5.5), T("5.5")},    {dec(1500, 1), T("150.0")}, {big(kMax), T("max")},
                                      {big(kMin), T("min")},   {N, T("null")},            {dbl(1e300), T("huge")},
                                      {V(V::Timestamp{42}), T("timestamp 42")}};
  expect_same("ids", probes, ids);
  expect_same("ids on the left", ids, probes);
  // Gaps, negatives and the ends of the range.
  const std::vector<Values> negative = {{I(-3), T("a")}, {I(-1), T("b")}, {I(-2), T("c")}, {I(-3), T("d")}};
  // The least key is -3 here, so its distance to the largest bigint among the probes is 2^63 + 2,
  // too much for a signed 64-bit number.
  expect_same("negative", probes, negative);
  expect_same("negative against negative", negative, negative);
  const std::vector<Values> top = {{big(kMax), T("max")}, {big(kMax - 1), T("max - 1")}};
  const std::vector<Values> bottom = {{big(kMin + 1), T("min + 1")}, {big(kMin), T("min")}};
  expect_same("top of the range", probes, top);
  expect_same("bottom of the range", probes, bottom);
  // The distance between these two keys is 2^64 - 1, so counting the places of the range, one more
  // than that, would wrap to 0 in 64 bits.
  expect_same("both ends", probes, {{big(kMax), T("max")}, {big(kMin), T("min")}});
  expect_same("one key", probes, {{I(0), T("zero")}});
  expect_same("sparse", probes, {{I(0), T("zero")}, {I(199), T("most")}, {I(1000), T("far")}});
  expect_same("a float among them", probes, {{I(0), T("zero")}, {dbl(1.0), T("one")}, {I(2), T("two")}});
}

TEST_F(JoinStreamTest, AKeyPastTheEndOfARowFailsAsTheListJoinFails) {
  // The empty row has no position 0 to take a key from. A full row stands before it, so the stream
  // may have given a joined row by the time it fails, and the message must still be the list
  // join's.
  expect_same("short right row", {{I(1), T("a")}}, {{I(1), T("x")}, {}});
  expect_same("short left row", {{I(1), T("a")}, {}}, {{I(1), T("x")}});
}

// The rows of probes of `table` by `left`, rendered without their numbers,
// or the failure.
std::vector<std::string> probe_all(const ExecutorResult<std::shared_ptr<const query::JoinTable>>& table,
                                   const std::vector<Values>& left, JoinType kind, const std::vector<bool>& read) {
  if (!table) return {"error: " + table.error().message()};
  auto probe = query::probe_join_table(std::make_unique<VecIterator>(columns({"k", "a"}), numbered_rows(left)),
                                       *table, kind, {0, 0}, 2, 2, read, columns({"k", "a", "k", "b"}));
  std::vector<std::string> out;
  const auto fold = [&](const Row& row) -> ExecutorResult<bool> {
    const std::string line = render({row}, read).front();
    out.push_back(line.substr(line.find(':')));
    return false;
  };
  // The fold refuses each row, so this single call runs through the whole probe and a loop would
  // have nothing left to pull. Only a failure matters in its result; the rows are already in
  // `out`.
  auto row = probe->next_row_if(fold);
  if (!row) return {"error: " + row.error().message()};
  return out;
}

// A table built from stored rows decoded on several threads gives the
// probes and the failures of one built from the same rows read in order:
// keys of every kind, hashed, and whole numbers that fill their range,
// filed by offset, each with NULLs and repeats across the chunks.
class StoredJoinTableTest : public ::testing::TestWithParam<bool> {};

TEST_P(StoredJoinTableTest, MeetsAndFailsAsATableReadInOrder) {
  const bool dense = GetParam();
  std::vector<Values> right;
  std::uint32_t state = 11;
  const auto next = [&] { return state = state * 1103515245U + 12345U; };
  for (int n = 0; n < 50000; ++n) {
    const std::uint32_t pick = next() % 20;
    // The first test that holds decides, so pick 0 gives NULL in both layouts. Dense keys run from
    // -1000 to 38999; the other layout mixes texts, halves such as 0.5 and integers below 30000.
    V key = pick == 0   ? N
            : dense     ? I(static_cast<int>(next() % 40000) - 1000)
            : pick == 1 ? T("t" + std::to_string(next() % 50))
            : pick == 2 ? dbl(static_cast<double>(next() % 100) + 0.5)
                        : I(static_cast<int>(next() % 30000));
    right.push_back({std::move(key), T("r" + std::to_string(n))});
  }
  std::vector<Values> left;
  for (int n = 0; n < 300; ++n) {
    const std::uint32_t pick = next() % 10;
    // In the dense layout the whole keys are drawn from -1500 to 40499, past both ends of the
    // right keys' range of -1000 to 38999, so probes outside it can come up too.
    left.push_back({pick == 0 ? T("t" + std::to_string(next() % 60))
                    : pick == 1 ? dbl(static_cast<double>(next() % 100) + 0.5)
                    : dense     ? big(static_cast<std::int64_t>(next() % 42000) - 1500)
                                : big(next() % 31000),
                    T("l" + std::to_string(n))});
  }
  const auto stored = [&](std::size_t corrupt) {
    query::StoredRowBlocks rows;
    for (std::size_t n = 0; n < right.size(); ++n) {
      std::string bytes;
      RowCodec::encode_into(right[n], bytes);
      if (n == corrupt) bytes.resize(bytes.size() - 1);
      rows.add(bytes);
    }
    return rows;
  };
  // The reference decodes as the scan does, and fails where it does.
  const auto in_order = [&](std::size_t corrupt, const std::vector<bool>& decoding,
                            const std::optional<ExecutorError>& failed, const std::vector<bool>& read)
      -> ExecutorResult<std::shared_ptr<const query::JoinTable>> {
    const query::StoredRowBlocks rows = stored(corrupt);
    std::vector<Row> decoded;
    for (std::size_t n = 0; n < rows.size(); ++n) {
      Row row{n, {}};
      auto ok = RowCodec::decode_columns_into(rows.row(n), decoding, row.values);
      // The first row that does not decode ends the reference at once, before a table is built, so
      // its error comes ahead of any from the keys or the scan.
      if (!ok) return std::unexpected(ExecutorError::storage(std::move(ok).error()));
      decoded.push_back(std::move(row));
    }
    VecIterator input(columns({"k", "b"}), std::move(decoded));
    auto table = query::build_join_table(input, {0, 0}, 2, 2, read);
    // A failed scan counts only once the stored rows have been decoded and filed without an error.
    // When a row fails to decode and the scan failed as well, the reference gives the row's error,
    // and the stored build must choose the same one.
    if (table && failed) return std::unexpected(*failed);
    return table;
  };
  const std::size_t none = std::numeric_limits<std::size_t>::max();
  const std::optional<ExecutorError> scan_failed = ExecutorError::ResourceExhausted{"the scan ran out"};
  const std::vector<std::vector<bool>> reads = {{}, {true, true, false, true}, {false, false, true, false}};
  for (const std::size_t corrupt : {none, std::size_t{0}, std::size_t{40000}}) {
    for (const auto& failed : {std::optional<ExecutorError>{}, scan_failed}) {
      for (const auto& read : reads) {
        for (const std::vector<bool>& decoding : {std::vector<bool>{}, std::vector<bool>{true, false}}) {
          for (const JoinType kind : {JoinType::Inner, JoinType::Left}) {
            for (const std::size_t workers : {1, 4}) {
              const auto expected = probe_all(in_order(corrupt, decoding, failed, read), left, kind, read);
              const auto got = probe_all(
                  query::build_stored_join_table(stored(corrupt), failed, decoding, {0, 0}, 2, 2, read, workers), left,
                  kind, read);
              EXPECT_EQ(got, expected) << "corrupt row " << corrupt << ", scan failed " << failed.has_value()
                                       << ", " << read.size() << " marks, " << decoding.size() << " columns, "
                                       << workers << " workers";
            }
          }
        }
      }
    }
  }
}

// Stored rows read apart in runs, each run's blocks lined up after the
// last one's, short or not: the table built from them meets and fails as
// one built from the same rows read in one.
TEST_P(StoredJoinTableTest, MeetsAndFailsAsRowsReadInOneWhenLinedUpFromRunsReadApart) {
  const bool dense = GetParam();
  std::vector<Values> right;
  std::uint32_t state = 11;
  const auto next = [&] { return state = state * 1103515245U + 12345U; };
  for (int n = 0; n < 50000; ++n) {
    const std::uint32_t pick = next() % 20;
    V key = pick == 0   ? N
            : dense     ? I(static_cast<int>(next() % 40000) - 1000)
            : pick == 1 ? T("t" + std::to_string(next() % 50))
            : pick == 2 ? dbl(static_cast<double>(next() % 100) + 0.5)
                        : I(static_cast<int>(next() % 30000));
    right.push_back({std::move(key), T("r" + std::to_string(n))});
  }
  std::vector<Values> left;
  for (int n = 0; n < 300; ++n) {
    const std::uint32_t pick = next() % 10;
    left.push_back({pick == 0 ? T("t" + std::to_string(next() % 60))
                    : pick == 1 ? dbl(static_cast<double>(next() % 100) + 0.5)
                    : dense     ? big(static_cast<std::int64_t>(next() % 42000) - 1500)
                                : big(next() % 31000),
                    T("l" + std::to_string(n))});
  }
  const auto encoded = [&](std::size_t n, std::size_t corrupt) {
    std::string bytes;
    RowCodec::encode_into(right[n], bytes);
    if (n == corrupt) bytes.resize(bytes.size() - 1);
    return bytes;
  };
  // Runs of no rows, of fewer than a block, of whole blocks and across blocks.
  const std::vector<std::size_t> cuts = {0, 1000, 1000, 1001, 1001 + 2 * query::StoredRowBlocks::kRowsPerBlock, 30000,
                                         right.size()};
  const auto lined_up = [&](std::size_t corrupt) {
    query::StoredRowBlocks rows;
    // Each pair of neighbouring cuts is one run, and 1000 twice gives the empty one. The cuts must
    // not go down: 1001 plus two blocks has to stay within 30000, which holds for blocks of up to
    // 14499 rows. Past that, rows would be added twice.
    for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
      query::StoredRowBlocks run;
      for (std::size_t n = cuts[p]; n < cuts[p + 1]; ++n) run.add(encoded(n, corrupt));
      rows.append_blocks(std::move(run));
    }
    return rows;
  };
  const auto in_one = [&](std::size_t corrupt) {
    query::StoredRowBlocks rows;
    for (std::size_t n = 0; n < right.size(); ++n) rows.add(encoded(n, corrupt));
    return rows;
  };
  const std::size_t none = std::numeric_limits<std::size_t>::max();
  const std::vector<std::vector<bool>> reads = {{}, {true, true, false, true}, {false, false, true, false}};
  for (const std::size_t corrupt : {none, std::size_t{999}, std::size_t{25000}}) {
    for (const auto& read : reads) {
      for (const std::size_t workers : {1, 4}) {
        for (const JoinType kind : {JoinType::Inner, JoinType::Left}) {
          // Both sides go through the same build, so this compares only how the blocks are laid
          // out; the test above holds that build against rows read in order.
          const auto expected = probe_all(
              query::build_stored_join_table(in_one(corrupt), std::nullopt, {}, {0, 0}, 2, 2, read, workers), left,
              kind, read);
          const auto got = probe_all(
              query::build_stored_join_table(lined_up(corrupt), std::nullopt, {}, {0, 0}, 2, 2, read, workers), left,
              kind, read);
          EXPECT_EQ(got, expected) << "corrupt row " << corrupt << ", " << read.size() << " marks, " << workers
                                   << " workers";
          // Two equal failures would pass the comparison above, so whole rows must also be seen to
          // give rows. front() needs at least one, which the generated keys have to provide for
          // the inner join too.
          if (corrupt == none) {
            EXPECT_FALSE(got.front().starts_with("error")) << got.front();
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KeyLayouts, StoredJoinTableTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DenseWholeNumbers" : "EveryKind"; });

}  // namespace
}  // namespace quivel_sql
