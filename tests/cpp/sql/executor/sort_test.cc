/*
 * Checks that a sort gives the same stable order whether it stays in memory or writes sorted runs
 * to disk and merges them. Many tests build a sort over literal rows, drain it and compare row
 * ids, which carry the input positions, so the order of ties shows as well as the order of values.
 * The spilling tests share a directory and two counters fed by the sort's callback, and from these
 * they tell whether runs were written and later removed. The last tests drive run writing and
 * merging by hand: entries with ready keys go into run files, which are then handed over to a
 * merge that is pulled row by row.
 */
#include "sql/executor/query/sort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "iterator_fixture.h"
#include "sql/executor/query/external_sort.h"
#include "sql/executor/query/sort_order.h"
#include "sql/storage/codec.h"

namespace quivel_sql::query {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

V json(std::string text) { return V::Json(JsonValue::parse(text).value()); }

// Folds both ways a sort can fail into one result: an error while it is built comes back as an
// empty row list with the message, and an error while rows are pulled comes from drain. A test
// that uses this helper therefore cannot tell the two apart.
Drained sorted(RowIteratorPtr input, const std::vector<SortExpr>& keys, const MemoryPolicy& policy = {}) {
  auto sort = SortIterator::new_with_policy(std::move(input), keys, policy);
  if (!sort) return Drained{{}, sort.error().message()};
  return drain(**sort);
}

// `ascending` and `nulls_first` are independent: reversing the direction does not move the NULLs,
// so the cases have to state both.
struct SortCase {
  std::vector<V> values;
  bool ascending;
  bool nulls_first;
  std::vector<std::uint64_t> want;  // row ids: input positions from 1
};

// For 2, 1, 2, 1 the ones are rows 2 and 4 and the twos rows 1 and 3, so ascending gives 2, 4, 1,
// 3. Descending gives 1, 3, 2, 4 and not the reverse of that list: the direction turns the
// comparison round, never the order of ties.
TEST(SortIteratorTest, OrdersByOneKey) {
  const std::vector<SortCase> cases = {
      // NULL, 2, 1: nulls first, nulls last, and DESC nulls last.
      {{V{}, V::integer(2), V::integer(1)}, true, true, {1, 3, 2}},
      {{V{}, V::integer(2), V::integer(1)}, true, false, {3, 2, 1}},
      {{V{}, V::integer(2), V::integer(1)}, false, false, {2, 3, 1}},
      // 3, NULL, 1 in all four forms.
      {{V::integer(3), V{}, V::integer(1)}, true, false, {3, 1, 2}},
      {{V::integer(3), V{}, V::integer(1)}, false, false, {1, 3, 2}},
      {{V::integer(3), V{}, V::integer(1)}, true, true, {2, 3, 1}},
      {{V::integer(3), V{}, V::integer(1)}, false, true, {2, 1, 3}},
      // Equal keys keep their input order, ascending and descending.
      {{V::integer(2), V::integer(1), V::integer(2), V::integer(1)}, true, false, {2, 4, 1, 3}},
      {{V::integer(2), V::integer(1), V::integer(2), V::integer(1)}, false, false, {1, 3, 2, 4}},
      // Doubles 1.0, NaN, -1.0: -1, 1, NaN ascending; NaN, 1, -1 descending.
      {{V::float64(1.0), V::float64(kNaN), V::float64(-1.0)}, true, false, {3, 1, 2}},
      {{V::float64(1.0), V::float64(kNaN), V::float64(-1.0)}, false, false, {2, 1, 3}},
      // An integer and a text: by kind, the integer first.
      {{V::text("a"), V::integer(9)}, true, false, {2, 1}},
      // Different values are never one key: an Integer against a BigInt by
      // value, JSON by text, arrays element by element.
      {{V::integer(3), V::bigint(2)}, true, false, {2, 1}},
      {{V::integer(5), V::bigint(2), V::bigint(7)}, true, false, {2, 1, 3}},
      {{json(R"({"a":2})"), json(R"({"a":1})"), json(R"({"a":2})")}, true, false, {2, 1, 3}},
      {{V::array({V::integer(2)}), V::array({V::integer(1), V::integer(5)}), V::array({V::integer(1)})}, true, false,
       {3, 2, 1}},
      // An empty input ends at once.
      {{}, true, false, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    const Drained out = sorted(column_of(c.values), {key(0, c.ascending, c.nulls_first)});
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(row_ids(out.rows), c.want);
  }
}

TEST(SortIteratorTest, LaterKeysBreakTies) {
  // Row 2 has the smallest first key. Rows 1 and 3 tie on 1, and the descending second key puts
  // "b" before "a", hence 2, 1, 3. Input order alone would give the same for the tie, so the text
  // key has to agree with it here.
  const Drained out = sorted(rows_of({{V::integer(1), V::text("b")},
                                      {V::integer(0), V::text("z")},
                                      {V::integer(1), V::text("a")}}),
                             {key(0), key(1, false)});
  EXPECT_EQ(row_ids(out.rows), (std::vector<std::uint64_t>{2, 1, 3}));
}

TEST(SortIteratorTest, WithoutKeysKeepsInputOrder) {
  const Drained out = sorted(column_of({V::integer(3), V::integer(1), V::integer(2)}), {});
  EXPECT_EQ(row_ids(out.rows), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(SortIteratorTest, KeyAndInputErrorsFailConstruction) {
  EXPECT_EQ(sorted(column_of({V::integer(1)}), {SortExpr{failing(), true, false}}).error,
            "evaluation error: division by zero");
}

// `keyed` chooses between a sort on the first column and one with no keys, since rows have to be
// counted against the limit in both.
struct LimitCase {
  std::vector<V> values;
  bool keyed;
  std::string error;
};

// With a limit and nowhere to spill, what the sort holds must fit.
TEST(SortIteratorTest, LimitWithoutSpillDirectory) {
  // The 4 bytes are one Integer. The keyed case reports 4 as well, not 8, because the row already
  // breaks the limit before its key is added.
  const std::string over = "resource exhausted: query memory limit exceeded: 4 bytes (limit 0)";
  const std::vector<LimitCase> cases = {
      // A limit of 0 refuses any non-NULL value; rows of NULLs count 0 bytes.
      {{V::integer(1)}, true, over},
      {{V::integer(1)}, false, over},
      {{V{}, V{}}, true, ""},
      {{V{}, V{}}, false, ""},
  };
  for (const auto& c : cases) {
    const Drained out =
        sorted(column_of(c.values), c.keyed ? std::vector<SortExpr>{key(0)} : std::vector<SortExpr>{},
               MemoryPolicy{0, nullptr, {}});
    EXPECT_EQ(out.error, c.error);
  }
  // The row is counted before its keys: 8 bytes of row, then 4 of key.
  EXPECT_EQ(sorted(rows_of({{V::integer(1), V::integer(2)}}), {key(0)}, MemoryPolicy{8, nullptr, {}}).error,
            "resource exhausted: query memory limit exceeded: 12 bytes (limit 8)");
  // A total equal to the limit is accepted: the two integers take 8 bytes and the copied key 4,
  // which is exactly 12.
  EXPECT_EQ(sorted(rows_of({{V::integer(1), V::integer(2)}}), {key(0)}, MemoryPolicy{12, nullptr, {}}).error, "");
}

// The fast orders (over key prefixes, with NULLs set apart) against a
// plain stable sort by compare_key_values, over keys of every kind that has
// a prefix, with duplicates, NULLs, shared text prefixes and NaN.
TEST(StableKeyOrderTest, AgreesWithAStableSortByTheComparator) {
  // The fixed seed makes the generated keys the same in each run, so a mismatch can be reproduced.
  std::mt19937_64 rng(7);
  // One draw decides everything about a value: a multiple of 7 becomes NULL whatever the kind,
  // otherwise small remainders pick from a narrow range so that 300 entries hold many duplicates.
  const auto pick = [&](int kind) -> V {
    const auto r = rng();
    if (r % 7 == 0) return V{};
    switch (kind) {
      case 0: return V::integer(static_cast<std::int32_t>(r % 9) - 4);
      // Odd draws keep their full 64-bit width while even ones shrink to 0 to 4, which mixes far
      // apart values with frequent ties; the factor then flips the sign of draws divisible by 3.
      case 1: return V::bigint(static_cast<std::int64_t>(r % 2 ? r : r % 5) * (r % 3 ? 1 : -1));
      case 2: return V::float64(r % 11 == 0 ? kNaN : (r % 13 == 0 ? -0.0 : static_cast<double>(r % 17) - 8.5));
      // The first eight characters are the same in each of these texts, so an order that looked at
      // those alone would see ties where the comparator sees a difference.
      case 3: return V::text(std::string("prefix__") + std::string(r % 3, static_cast<char>('a' + r % 4)));
      // Between 0 and 9 repeats of one letter: two such texts differ in length alone, and the
      // shorter is a prefix of the longer.
      case 4: return V::text(std::string(r % 10, 'z'));
      case 5: return V::boolean(r % 2 == 0);
      case 6: return V::Date{static_cast<std::int32_t>(r % 5) - 2};
      default: return V::float32(static_cast<float>(r % 7) - 3.0f);
    }
  };
  for (int kind = 0; kind < 8; ++kind) {
    // The three bits of `shape` cover the key forms: bit 0 adds a second key, bit 1 makes the
    // first descending, bit 2 puts its NULLs first. Shape 5, binary 101, is thus two keys with the
    // first ascending and NULLs first.
    for (int shape = 0; shape < 8; ++shape) {
      SCOPED_TRACE(::testing::Message() << "kind " << kind << " shape " << shape);
      const bool two_keys = shape & 1;
      std::vector<SortExpr> keys = {key(0, (shape & 2) == 0, (shape & 4) != 0)};
      // The second key keeps one fixed form, descending with NULLs first, so that it differs from
      // the first key in most shapes and a mix-up of the two directions would show.
      if (two_keys) keys.push_back(key(1, false, true));
      std::vector<SortEntry> buffer;
      for (std::uint64_t i = 0; i < 300; ++i) {
        KeyValues k{pick(kind)};
        if (two_keys) k.push_back(pick(0));
        // The rows carry no values because the order depends on the keys alone.
        buffer.push_back(SortEntry{Row{i, {}}, std::move(k)});
      }
      std::vector<std::size_t> want(buffer.size());
      std::iota(want.begin(), want.end(), std::size_t{0});
      // Sorts positions, not entries, since stable_key_order returns positions into the buffer.
      // Starting from 0, 1, 2 and so on, a stable sort leaves equal keys in ascending position,
      // which makes the expected permutation unique.
      std::stable_sort(want.begin(), want.end(), [&](std::size_t a, std::size_t b) {
        return compare_key_values(buffer[a].keys, buffer[b].keys, keys) < 0;
      });
      EXPECT_EQ(stable_key_order(buffer, keys), want);
    }
  }
}

// GoogleTest builds a new fixture object for each test, so the counters start at 0 and the
// directory starts out unmade; within one test they accumulate over every policy handed out.
class SpillingSortTest : public ::testing::Test {
 protected:
  // An unmade directory counts as empty. Tests that must know whether anything was ever written
  // therefore check made() or `runs_` as well.
  std::vector<fs::path> files() const {
    const auto made = dir_->made();
    if (!made) return {};
    return {fs::directory_iterator(*made), fs::directory_iterator()};
  }

  // The callback captures this fixture, so a sort or run that reports through it must not outlive
  // the test. It adds to the totals instead of replacing them, as one sort may report more than
  // once.
  MemoryPolicy policy(std::uint64_t limit) {
    return MemoryPolicy{limit, dir_, [this](std::uint64_t bytes, std::uint64_t runs) {
                          bytes_ += bytes;
                          runs_ += runs;
                        }};
  }

  std::shared_ptr<SpillDirectory> dir_ = SpillDirectory::private_temporary();
  std::uint64_t bytes_ = 0;
  std::uint64_t runs_ = 0;
};

// 200,000 rows of a key with many duplicates and a 16-byte text, under
// 1 MiB: several runs, the same rows in the same order as in memory.
TEST_F(SpillingSortTest, SpilledSortEqualsInMemorySort) {
  constexpr std::size_t kRows = 200'000;
  std::mt19937_64 rng(43);
  std::vector<std::vector<V>> data;
  for (std::size_t i = 0; i < kRows; ++i) {
    // 5,000 possible keys over 200,000 rows give about 40 rows per key, spread over the whole
    // input, so ties fall into different runs and the merge has to keep them in order.
    data.push_back({V::bigint(static_cast<std::int64_t>(rng() % 5000)), V::text(std::string(16, 'a' + i % 26))});
  }
  const std::vector<SortExpr> keys = {key(0, false)};
  const Drained memory = sorted(rows_of(data), keys);
  ASSERT_EQ(memory.error, "");

  auto sort = SortIterator::new_with_policy(rows_of(data), keys, policy(1 << 20));
  ASSERT_TRUE(sort) << sort.error().message();
  // Checked before a row is pulled: building the sort already consumes the input and writes the
  // runs. A BigInt and a 16-byte text make 24 bytes per row, 4,800,000 in all, which is more than
  // four times 1,048,576.
  EXPECT_GE(runs_, 4u);
  EXPECT_EQ(files().size(), runs_);
  // The texts alone take 3,200,000 bytes, so a smaller total would mean that rows were not written
  // in full.
  EXPECT_GT(bytes_, std::uint64_t{kRows} * 16);
  const Drained spilled = drain(**sort);
  ASSERT_EQ(spilled.error, "");
  ASSERT_EQ(spilled.rows.size(), kRows);
  EXPECT_EQ(row_ids(spilled.rows), row_ids(memory.rows));  // equal keys in input order across runs
  // ASSERT leaves the test at the first differing row instead of reporting up to 200,000 of them.
  for (std::size_t i = 0; i < kRows; ++i) ASSERT_EQ(spilled.rows[i].values, memory.rows[i].values) << i;
  // Every run was read to its end and is gone; so is the rest once the
  // sort is dropped.
  EXPECT_TRUE(files().empty());
  sort->reset();
  EXPECT_TRUE(files().empty());
  // Shows that files() is empty because the runs were removed, not because the directory was never
  // made.
  EXPECT_TRUE(dir_->made());
}

TEST_F(SpillingSortTest, DroppedBeforeTheEndLeavesNoRun) {
  std::vector<V> values;
  for (int i = 0; i < 5000; ++i) values.push_back(V::integer(i % 7));
  const std::vector<SortExpr> keys = {key(0)};
  auto sort = SortIterator::new_with_policy(column_of(values), keys, policy(1000));
  ASSERT_TRUE(sort);
  EXPECT_GT(files().size(), 1u);
  // One pull puts the merge midway through its runs, so dropping the sort has to remove files that
  // are still being read.
  ASSERT_TRUE((*sort)->next_row());
  sort->reset();
  EXPECT_TRUE(files().empty());
}

// 1 / (c0 - at): a key that fails at the row whose c0 is `at`.
SortExpr failing_at(int at) {
  // The divisor is 0 for the one row whose first column equals `at`; with 3000, the row before it
  // divides by -1 and the row after it by 1, and both succeed.
  auto minus = TypedExpr::binary_op(
      column(0), ast::BinaryOp::Sub,
      TypedExpr{typed_expr::Literal{ast::literal::Number{std::to_string(at)}}, RT::Integer{}, {}}, RT::Integer{}, {});
  auto one = TypedExpr{typed_expr::Literal{ast::literal::Number{"1"}}, RT::Integer{}, {}};
  return SortExpr{TypedExpr::binary_op(std::move(one), ast::BinaryOp::Div, std::move(minus), RT::Integer{}, {}), true,
                  false};
}

struct FailureCase {
  int rows;
  std::uint64_t limit;
  int fail_at;
  std::uint64_t min_runs;  // written before the failing row
};

// A key that fails after runs were written fails the sort and removes them.
TEST_F(SpillingSortTest, FailureAfterARunLeavesTheDirectoryEmpty) {
  // The first column counts from 0, so 150,000 good rows come before the failure in the second
  // case. At 20 bytes of values and 4 of key they take 3,600,000 bytes, which fills 1,048,576
  // three times and explains the minimum of 3 runs.
  const std::vector<FailureCase> cases = {
      {5000, 1000, 3000, 2},
      // 200,000 rows of an integer and a 16-byte text under 1 MiB.
      {200'000, 1 << 20, 150'000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows under " << c.limit << " bytes");
    // The counter belongs to the fixture and would otherwise carry the runs of the previous case
    // into this one's minimum.
    runs_ = 0;
    std::vector<std::vector<V>> data;
    for (int i = 0; i < c.rows; ++i) data.push_back({V::integer(i), V::text(std::string(16, 'a' + i % 26))});
    const Drained out = sorted(rows_of(data), {failing_at(c.fail_at)}, policy(c.limit));
    EXPECT_EQ(out.error, "evaluation error: division by zero");
    EXPECT_GE(runs_, c.min_runs);
    EXPECT_TRUE(dir_->made());
    EXPECT_TRUE(files().empty());
  }
}

// The 1,000 integers take 4,000 bytes against a limit of 10 and still pass. Once a spill directory
// is given, a sort without keys is neither refused nor written out, unlike the same sort with no
// directory, which fails on its limit.
TEST_F(SpillingSortTest, UnkeyedSortNeverSpills) {
  std::vector<V> values;
  for (int i = 0; i < 1000; ++i) values.push_back(V::integer(i));
  const Drained out = sorted(column_of(values), {}, policy(10));
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.rows.size(), 1000u);
  EXPECT_EQ(runs_, 0u);
  EXPECT_FALSE(dir_->made());
}

TEST_F(SpillingSortTest, UnderTheLimitNothingIsWritten) {
  const Drained out = sorted(column_of({V::integer(2), V::integer(1)}), {key(0)}, policy(1000));
  EXPECT_EQ(row_ids(out.rows), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(runs_, 0u);
  // The directory is made on the first spill, not when the policy is set up, so a sort that fits
  // leaves no trace on disk.
  EXPECT_FALSE(dir_->made());
}

// A spill directory that cannot be made fails the sort with the spill's
// own message.
TEST_F(SpillingSortTest, UnusableSpillDirectoryFailsTheSort) {
  // The process id keeps test processes that run side by side from sharing the file.
  const fs::path blocked = fs::temp_directory_path() / ("quivel_sort_blocked_" + std::to_string(::getpid()));
  // A regular file stands where a parent directory is needed, so making "runs" below it must fail.
  // The temporary stream closes at the end of this statement, so the file is there before the sort
  // starts.
  std::ofstream(blocked) << "x";
  std::vector<V> values;
  for (int i = 0; i < 1000; ++i) values.push_back(V::integer(i));
  const Drained out =
      sorted(column_of(values), {key(0)}, MemoryPolicy{100, SpillDirectory::at(blocked / "runs"), {}});
  EXPECT_EQ(out.error, "invalid operation: sort spill - sort spill: Not a directory");
  fs::remove(blocked);
}

// ---- the run machinery itself ----

std::vector<SortEntry> entries(std::vector<std::pair<std::int32_t, std::uint64_t>> keyed) {
  std::vector<SortEntry> out;
  // The key is repeated as the row's first column, next to its evaluated form: spill_run writes
  // keys that are already computed and does not evaluate the sort expressions here.
  for (auto [k, id] : keyed) out.push_back(SortEntry{Row{id, {V::integer(k), V::text("r")}}, KeyValues{V::integer(k)}});
  return out;
}

TEST_F(SpillingSortTest, SpillRunWithoutDirectoryFails) {
  auto buffer = entries({{1, 1}});
  auto run = spill_run(buffer, std::vector<SortExpr>{key(0)}, MemoryPolicy{10, nullptr, {}});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "invalid operation: sort spill - sort spill: spill directory not configured");
  // A failed spill leaves the entries in the buffer; a successful one empties it, as the merge
  // test checks.
  EXPECT_EQ(buffer.size(), 1u);
}

TEST_F(SpillingSortTest, MergeOfEmptyAndEqualKeyedRuns) {
  const std::vector<SortExpr> keys = {key(0)};
  std::vector<RunFile> runs;
  for (std::uint64_t run = 0; run < 3; ++run) {
    // The higher id comes first in each buffer, so a merge that broke ties by row id instead of
    // buffer position would be caught. Run 1, for example, holds 12 and then 11.
    auto buffer = entries({{7, run * 10 + 2}, {7, run * 10 + 1}});
    auto file = spill_run(buffer, keys, policy(1));
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE(buffer.empty());
    runs.push_back(std::move(*file));
  }
  std::vector<SortEntry> none;
  // An empty buffer still yields a run: a file of 0 bytes that the callback counts, which brings
  // `runs_` to 4.
  auto empty = spill_run(none, keys, policy(1));
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(empty->path()), 0u);
  // Placed between run 0 and run 1, the empty run must be passed over without disturbing ties,
  // which follow the order of this vector.
  runs.insert(runs.begin() + 1, std::move(*empty));
  EXPECT_EQ(runs_, 4u);

  auto merge = ExternalSortState::open(keys, std::move(runs));
  ASSERT_TRUE(merge) << merge.error().message();
  std::vector<std::uint64_t> ids;
  // Each pull has two layers: the outer one tells failure from success, the inner one a row from
  // the end.
  for (;;) {
    auto r = merge->next_row();
    ASSERT_TRUE(r) << r.error().message();
    if (!*r) break;
    EXPECT_EQ((*r)->values, (std::vector<V>{V::integer(7), V::text("r")}));
    ids.push_back((*r)->row_id);
  }
  // Run 0 first, then run 1, then run 2; inside a run, buffer order.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 1, 12, 11, 22, 21}));
  // Pulling again after the end gives the end once more, not an error. The files are gone although
  // the merge object still exists, so reading a run to its end is enough to remove it.
  EXPECT_FALSE(*merge->next_row());
  EXPECT_TRUE(files().empty());
}

struct DamageCase {
  std::string name;
  std::string bytes;  // appended after one good entry
  std::string error;  // of the merge's second pull; "" for a clean end
};

TEST_F(SpillingSortTest, DamagedRunEndsOrFailsTheMerge) {
  const std::string bad_row = RowCodec::encode({V::integer(1)}).substr(0, 3);
  const std::string good_key = RowCodec::encode({V::integer(9)});
  // Builds one entry as it lies in a run: 8 bytes of row id, 4 of key length, 4 of row length,
  // then key and row. Lengths are little-endian with just the low byte set, so both parts must
  // stay below 256 bytes; the three-byte row is written as 3, 0, 0, 0.
  auto entry_with = [&](const std::string& key, const std::string& row) {
    std::string out(8, '\0');
    out.push_back(static_cast<char>(key.size()));
    out.append(3, '\0');
    out.push_back(static_cast<char>(row.size()));
    out.append(3, '\0');
    return out + key + row;
  };
  // A tail shorter than the 8-byte row id, such as 4 bytes, counts as the end of the run. With 10
  // bytes the id is complete and the key length has 2 of its 4 bytes, which is an error.
  const std::vector<DamageCase> cases = {
      {"cut inside a row id", std::string(4, '\0'), ""},
      {"cut inside the key length", std::string(10, '\0'),
       "invalid operation: sort spill - sort spill: unexpected end of file"},
      {"row that does not decode", entry_with(good_key, bad_row),
       "invalid operation: sort spill - sort spill: corrupted data: "},
  };
  const std::vector<SortExpr> keys = {key(0)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = entries({{1, 1}});
    auto file = spill_run(buffer, keys, policy(1));
    ASSERT_TRUE(file);
    // Appending after spill_run puts the damage behind a well-formed entry. The temporary stream
    // closes with this statement, so the bytes are in the file before the merge opens it.
    std::ofstream(file->path(), std::ios::binary | std::ios::app) << c.bytes;
    std::vector<RunFile> runs;
    runs.push_back(std::move(*file));
    auto merge = ExternalSortState::open(keys, std::move(runs));
    ASSERT_TRUE(merge);
    // A damaged second entry already fails this first pull, since the merge reads on in the run
    // before it hands out the entry it holds.
    auto first = merge->next_row();
    if (c.error.empty()) {
      ASSERT_TRUE(first && *first);
      EXPECT_FALSE(*merge->next_row());
    } else {
      ASSERT_FALSE(first);
      // Compared by prefix, because the decoder's own reason follows the last colon.
      EXPECT_TRUE(first.error().message().starts_with(c.error)) << first.error().message();
    }
  }
  // Files and merges go out of scope with each case, so runs that ended in an error must be gone
  // as well.
  EXPECT_TRUE(files().empty());
}

TEST(SpillErrorTest, CoreErrorsMapByCase) {
  using quivel_core::Error;
  EXPECT_EQ(map_core_spill_error(Error::SpillFailed{"sort spill: failed to allocate spill file"}).message(),
            "invalid operation: sort spill - sort spill: failed to allocate spill file");
  EXPECT_EQ(map_core_spill_error(Error::Io{quivel_core::IoError::other("disk full")}).message(),
            "invalid operation: sort spill - spill failed: sort spill: disk full");
  // The error takes the limit first and the requested bytes second, while the message names them
  // the other way round.
  EXPECT_EQ(map_core_spill_error(Error::MemoryLimitExceeded{4096, 5000}).message(),
            "resource exhausted: query memory limit exceeded: 5000 bytes (limit 4096)");
  // A transaction conflict is not a spill failure and gets neither the "sort spill" wording nor
  // the memory limit's.
  EXPECT_EQ(map_core_spill_error(Error::TxnConflict{}).message(), "hnsw error: transaction conflict");
}

}  // namespace
}  // namespace quivel_sql::query
