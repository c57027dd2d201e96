#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "grouping_fixture.h"
#include "sql/evaluator/context.h"
#include "sql/executor/aggregate/parallel.h"

namespace quivel_sql::aggregate {
namespace {

using namespace testing;

// The rows a = key(0), key(1), ...: one INTEGER column, as narrow as the
// large inputs here can be.
template <class Key>
std::vector<Row> keyed_row_list(std::size_t n, Key key) {
  std::vector<Row> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back(Row{i + 1, {V::integer(static_cast<std::int32_t>(key(i)))}});
  }
  return rows;
}

template <class Key>
RowIteratorPtr keyed_rows(std::size_t n, Key key) {
  return std::make_unique<query::VecIterator>(grouping_input_schema(), keyed_row_list(n, key));
}

RowIteratorPtr distinct_rows(std::size_t n) {
  return keyed_rows(n, [](std::size_t i) { return i; });
}

// What the hooks saw of one run.
struct Watch {
  struct Chunk {
    std::size_t index;
    std::size_t first_row;
    std::size_t rows;
    std::thread::id thread;
    friend bool operator<(const Chunk& a, const Chunk& b) { return a.index < b.index; }
  };
  std::mutex mu;
  std::vector<Chunk> chunks;
  int reruns = 0;

  std::vector<Chunk> sorted() {
    std::lock_guard lock(mu);
    std::vector<Chunk> out = chunks;
    std::sort(out.begin(), out.end());
    return out;
  }
};

class ParallelAggregateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ParallelAggregateHooks hooks;
    hooks.worker_started = [this](std::size_t k, std::size_t first, std::size_t rows) {
      std::lock_guard lock(watch_.mu);
      watch_.chunks.push_back({k, first, rows, std::this_thread::get_id()});
    };
    hooks.rerun = [this] {
      std::lock_guard lock(watch_.mu);
      ++watch_.reruns;
    };
    set_parallel_aggregate_hooks(std::move(hooks));
  }
  void TearDown() override { set_parallel_aggregate_hooks({}); }

  static Outcome parallel(const lp::Aggregate& node, RowIteratorPtr input, std::size_t workers,
                          std::optional<MemoryPolicy> memory = std::nullopt) {
    return outcome_of(execute_parallel_aggregate_rows_with_policy(
        std::move(input), node.having ? &*node.having : nullptr, node.group_keys, node.aggregates,
        output_schema_of(node), std::move(memory), workers));
  }
  static Outcome over_rows(const lp::Aggregate& node, std::span<const Row> rows, std::size_t workers) {
    return outcome_of(execute_parallel_aggregate_over_rows(rows, node.having ? &*node.having : nullptr,
                                                           node.group_keys, node.aggregates, output_schema_of(node),
                                                           std::nullopt, workers));
  }
  static Outcome serial(const lp::Aggregate& node, RowIteratorPtr input) {
    return outcome_of(execute_single_aggregate_rows(std::move(input), node.having ? &*node.having : nullptr,
                                                    node.group_keys, node.aggregates, output_schema_of(node),
                                                    std::nullopt, kMaxGroups));
  }

  GroupingNodes nodes_;
  Watch watch_;
};

// Chunk k starts at floor(k * N / n), with n = min(N, workers), and no
// worker starts below 65,536 rows or two workers.
TEST_F(ParallelAggregateTest, ChunksAreContiguousAndWithinOneRowOfEqualSize) {
  const auto grouped = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a");
  ASSERT_TRUE(grouped.plan);
  struct Case {
    std::size_t rows;
    std::size_t workers;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;  // first row, rows
  };
  std::vector<std::pair<std::size_t, std::size_t>> eighths;
  for (std::size_t k = 0; k < 8; ++k) eighths.push_back({k * 8192, 8192});
  const std::vector<Case> cases = {
      {65'537, 3, {{0, 21'845}, {21'845, 21'846}, {43'691, 21'846}}},
      {65'536, 8, eighths},
      {65'535, 8, {}},
      {100'000, 1, {}},
      {100'000, 0, {}},
      {70'000, 2, {{0, 35'000}, {35'000, 35'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    watch_.chunks.clear();
    const auto key = [](std::size_t i) { return i % 1000; };
    const Outcome got = parallel(grouped.node(), keyed_rows(c.rows, key), c.workers);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(sorted_texts(got.rows), sorted_texts(serial(grouped.node(), keyed_rows(c.rows, key)).rows));
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    for (const auto& chunk : watch_.sorted()) seen.push_back({chunk.first_row, chunk.rows});
    EXPECT_EQ(seen, c.chunks);
  }
}

TEST_F(ParallelAggregateTest, EveryChunkRunsOnAThreadOfItsOwn) {
  const auto planned = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  ASSERT_EQ(parallel(planned.node(), distinct_rows(100'000), 4).error, "");
  std::set<std::thread::id> threads;
  for (const auto& chunk : watch_.sorted()) threads.insert(chunk.thread);
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Merging in chunk order gives integer results exactly equal to one run
// over all rows, whatever the number of workers.
TEST_F(ParallelAggregateTest, IntegerResultsEqualTheSerialOnes) {
  const auto by_a = nodes_.plan(
      "SELECT a, count(*), sum(CAST(a AS BIGINT) * 1000003), min(-a), max(a), bit_and(a), bit_or(a), "
      "bit_xor(a), sum(a) FILTER (WHERE a % 3 = 0) FROM t GROUP BY a");
  ASSERT_TRUE(by_a.plan);
  const auto key = [](std::size_t i) { return (i * 7919) % 4099; };
  const Outcome expected = serial(by_a.node(), keyed_rows(300'000, key));
  ASSERT_EQ(expected.error, "");
  for (std::size_t workers : {2u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    watch_.chunks.clear();
    const Outcome got = parallel(by_a.node(), keyed_rows(300'000, key), workers);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(sorted_texts(got.rows), sorted_texts(expected.rows));
    EXPECT_EQ(watch_.sorted().size(), workers);
  }
}

TEST_F(ParallelAggregateTest, PlainAggregateFoldsEveryChunkIntoOneRow) {
  const auto planned = nodes_.plan("SELECT count(*), sum(a), min(a) FROM t HAVING count(*) > 0");
  ASSERT_TRUE(planned.plan);
  const Outcome got = parallel(planned.node(), distinct_rows(100'000), 4);
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(sorted_texts(got.rows),
            (std::vector<std::string>{row_text({V::bigint(100'000), V::bigint(4'999'950'000), V::integer(0)})}));
  EXPECT_EQ(watch_.sorted().size(), 4u);
  const auto dropped = nodes_.plan("SELECT count(*) FROM t HAVING count(*) > 100000");
  EXPECT_EQ(parallel(dropped.node(), distinct_rows(100'000), 4).rows.size(), 0u);
}

// A call whose state cannot be split keeps the node on the calling
// thread; FILTER does not.
TEST_F(ParallelAggregateTest, OnlySplittableCallsRunInParallel) {
  struct Case {
    std::string select;
    bool parallel;
  };
  const std::vector<Case> cases = {
      {"sum(a) FILTER (WHERE a > 5)", true},
      {"count(*), avg(a), bit_xor(a), bool_or(a > 5)", true},
      {"sum(DISTINCT a)", false},
      {"median(a)", false},
      {"any_value(a)", false},
      {"count(*), array_agg(a ORDER BY a)", false},
      {"string_agg(CAST(a AS TEXT), ',' ORDER BY a)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    watch_.chunks.clear();
    const auto planned = nodes_.plan("SELECT " + c.select + " FROM t");
    ASSERT_TRUE(planned.plan);
    EXPECT_EQ(parallel_aggregate_eligible(planned.node().aggregates, false), c.parallel);
    const auto key = [](std::size_t i) { return i % 100; };
    const Outcome got = parallel(planned.node(), keyed_rows(70'000, key), 4);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(sorted_texts(got.rows), sorted_texts(serial(planned.node(), keyed_rows(70'000, key)).rows));
    EXPECT_EQ(watch_.sorted().size(), c.parallel ? 4u : 0u);
  }
  const auto sets = nodes_.plan("SELECT a, count(*) FROM t GROUP BY GROUPING SETS ((a), ())");
  EXPECT_FALSE(parallel_aggregate_eligible(sets.node().aggregates, true));
}

// The 1,000,000th group is accepted and the next one refused, on the
// calling thread and across workers alike.
TEST_F(ParallelAggregateTest, GroupLimitHoldsOnBothPaths) {
  const auto planned = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  const std::string refused = "resource exhausted: GROUP BY result exceeds memory limit (max groups: 1000000)";
  EXPECT_EQ(serial(planned.node(), distinct_rows(1'000'000)).rows.size(), 1'000'000u);
  EXPECT_EQ(serial(planned.node(), distinct_rows(1'000'001)).error, refused);
  EXPECT_EQ(parallel(planned.node(), distinct_rows(1'000'000), 4).rows.size(), 1'000'000u);
  EXPECT_EQ(watch_.reruns, 0);
  EXPECT_EQ(parallel(planned.node(), distinct_rows(1'000'001), 4).error, refused);
  EXPECT_EQ(watch_.reruns, 1);
}

// Keys met in two chunks count twice in the parallel run; the rerun on
// the kept copy decides with the true number of groups.
TEST_F(ParallelAggregateTest, TheRerunDecidesWithTheTrueGroupCount) {
  const auto planned = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  // With two chunks of 750,000 rows every key below 600,000 is in both.
  const auto twice = [](std::size_t i) { return i % 900'000; };
  const Outcome got = parallel(planned.node(), keyed_rows(1'500'000, twice), 2);
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.rows.size(), 900'000u);
  EXPECT_EQ(watch_.reruns, 1);

  const auto many = [](std::size_t i) { return i % 1'200'000; };
  EXPECT_EQ(parallel(planned.node(), keyed_rows(1'500'000, many), 2).error,
            "resource exhausted: GROUP BY result exceeds memory limit (max groups: 1000000)");
  EXPECT_EQ(watch_.reruns, 2);
}

// Rows the caller keeps are chunked as an input read into memory would
// be, left as they were, and read again by a rerun.
TEST_F(ParallelAggregateTest, RowsTheCallerKeepsAreReadInPlace) {
  const auto planned = nodes_.plan("SELECT a, count(*), sum(a) FROM t GROUP BY a HAVING count(*) > 1");
  ASSERT_TRUE(planned.plan);
  const auto key = [](std::size_t i) { return (i * 7919) % 4099; };
  const std::vector<Row> rows = keyed_row_list(100'000, key);
  const Outcome expected = serial(planned.node(), keyed_rows(100'000, key));
  ASSERT_EQ(expected.error, "");
  for (const std::size_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    watch_.chunks.clear();
    const Outcome got = over_rows(planned.node(), rows, workers);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(sorted_texts(got.rows), sorted_texts(expected.rows));
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    for (const auto& chunk : watch_.sorted()) seen.push_back({chunk.first_row, chunk.rows});
    using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;
    const Chunks thirds = {{0, 33'333}, {33'333, 33'333}, {66'666, 33'334}};
    EXPECT_EQ(seen, workers == 1 ? Chunks() : thirds);
  }
  EXPECT_EQ(rows, keyed_row_list(100'000, key));

  const auto grouped = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a");
  const std::vector<Row> twice = keyed_row_list(1'500'000, [](std::size_t i) { return i % 900'000; });
  const Outcome rerun = over_rows(grouped.node(), twice, 2);
  ASSERT_EQ(rerun.error, "");
  EXPECT_EQ(rerun.rows.size(), 900'000u);
  EXPECT_EQ(watch_.reruns, 1);
}

TEST_F(ParallelAggregateTest, AWorkersErrorIsTheOutcome) {
  const auto divided = nodes_.plan("SELECT count(*), sum(100 / a) FROM t");
  ASSERT_TRUE(divided.plan);
  // Row 70,000 (of the second chunk) divides by zero.
  const auto key = [](std::size_t i) -> std::size_t { return i == 70'000 ? 0 : i + 1; };
  EXPECT_EQ(parallel(divided.node(), keyed_rows(100'000, key), 2).error, "evaluation error: division by zero");
  EXPECT_EQ(watch_.sorted().size(), 2u);
  EXPECT_EQ(watch_.reruns, 0);
}

// Whatever a worker throws is caught on its thread and raised again on
// the caller's once every worker has finished.
TEST_F(ParallelAggregateTest, AWorkersFaultIsRaisedOnTheCallingThread) {
  const auto planned = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  std::atomic<int> finished{0};
  ParallelAggregateHooks hooks;
  hooks.worker_started = [&](std::size_t k, std::size_t, std::size_t) {
    if (k == 1) quivel_core::internal_fault("broken chunk");
    ++finished;
  };
  set_parallel_aggregate_hooks(hooks);
  EXPECT_THROW(parallel(planned.node(), distinct_rows(80'000), 4), quivel_core::InternalFault);
  EXPECT_EQ(finished.load(), 3);

  hooks.worker_started = [](std::size_t k, std::size_t, std::size_t) {
    if (k == 0) throw std::runtime_error("worker failed");
  };
  set_parallel_aggregate_hooks(hooks);
  EXPECT_THROW(parallel(planned.node(), distinct_rows(80'000), 3), std::runtime_error);
}

// A worker whose thread cannot be made for want of memory (its state not
// allocated, or the system's EAGAIN) leaves its chunk and the later ones
// to the calling thread, with the same rows; any other refusal is a fault,
// raised once the workers already started have finished.
TEST_F(ParallelAggregateTest, AThreadThatCannotBeMadeLeavesItsChunkToTheCaller) {
  const auto planned = nodes_.plan("SELECT a, count(*), sum(a) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  const auto key = [](std::size_t i) { return i % 5000; };
  const Outcome expected = serial(planned.node(), keyed_rows(100'000, key));
  ASSERT_EQ(expected.error, "");
  struct Case {
    const char* refusal;
    std::size_t first_refused;
    std::function<void()> refuse;
  };
  const std::vector<Case> cases = {
      {"no memory for its state", 2, [] { throw std::bad_alloc(); }},
      {"EAGAIN", 0,
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
      {"EAGAIN", 3,
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.refusal) + " from chunk " + std::to_string(c.first_refused));
    watch_.chunks.clear();
    ParallelAggregateHooks hooks;
    hooks.worker_started = [this](std::size_t k, std::size_t first, std::size_t rows) {
      std::lock_guard lock(watch_.mu);
      watch_.chunks.push_back({k, first, rows, std::this_thread::get_id()});
    };
    hooks.spawning = [&c](std::size_t k) {
      if (k >= c.first_refused) c.refuse();
    };
    set_parallel_aggregate_hooks(hooks);
    const Outcome got = parallel(planned.node(), keyed_rows(100'000, key), 4);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(sorted_texts(got.rows), sorted_texts(expected.rows));
    const std::vector<Watch::Chunk> chunks = watch_.sorted();
    ASSERT_EQ(chunks.size(), 4u);
    // A chunk handed over runs on a worker of its own while the pool has
    // one for each; a refused chunk always runs here.
    const bool worker_each = usable_processors().value_or(1) >= 4;
    for (const Watch::Chunk& chunk : chunks) {
      const bool here = chunk.thread == std::this_thread::get_id();
      if (chunk.index >= c.first_refused || worker_each) {
        EXPECT_EQ(here, chunk.index >= c.first_refused) << chunk.index;
      }
    }
  }

  std::atomic<int> finished{0};
  ParallelAggregateHooks refusing;
  refusing.worker_started = [&](std::size_t, std::size_t, std::size_t) { ++finished; };
  refusing.spawning = [](std::size_t k) {
    if (k == 2) throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
  };
  set_parallel_aggregate_hooks(refusing);
  try {
    (void)parallel(planned.node(), keyed_rows(100'000, key), 4);
    ADD_FAILURE() << "no fault";
  } catch (const quivel_core::InternalFault& e) {
    EXPECT_STREQ(e.what(), "failed to spawn thread");
  }
  EXPECT_EQ(finished.load(), 2);
}

// Exhausted memory on a worker is raised on the calling thread as itself.
TEST_F(ParallelAggregateTest, AWorkerOutOfMemoryEndsTheRunAsExhaustedMemory) {
  const auto planned = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  ParallelAggregateHooks hooks;
  hooks.worker_started = [](std::size_t k, std::size_t, std::size_t) {
    if (k == 2) throw std::bad_alloc();
  };
  set_parallel_aggregate_hooks(hooks);
  EXPECT_THROW(parallel(planned.node(), distinct_rows(100'000), 4), std::bad_alloc);
}

namespace {

std::uint64_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// In a child process: limits the address space to what it uses plus half
// of one more thread's stack of 8 MiB (ThreadSanitizer's own allocator
// needs some of that room, more on a loaded machine), aggregates on four
// workers, and exits with 0 when the rows are the expected ones.
[[noreturn]] void aggregate_without_room_for_threads(const lp::Aggregate& node, const std::vector<Row>& rows,
                                                     const std::vector<std::string>& expected) {
  const rlimit lowered{address_space_bytes() + (4u << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &lowered) != 0) std::_Exit(2);
  auto got = execute_parallel_aggregate_over_rows(rows, nullptr, node.group_keys, node.aggregates,
                                                  output_schema_of(node), std::nullopt, 4);
  std::_Exit(got && sorted_texts(*got) == expected ? 0 : 1);
}

}  // namespace

// The system itself refuses the workers' stacks: the caller aggregates.
TEST_F(ParallelAggregateTest, WithoutRoomForAThreadTheCallerAggregates) {
  const auto planned = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a");
  ASSERT_TRUE(planned.plan);
  const std::vector<Row> rows = keyed_row_list(70'000, [](std::size_t i) { return i % 10; });
  const std::vector<std::string> expected = sorted_texts(over_rows(planned.node(), rows, 1).rows);
  ASSERT_EQ(expected.size(), 10u);
  // The child starts threads: it must not be a fork of a process that has
  // some (the pool's, from the tests before), which ThreadSanitizer refuses.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(aggregate_without_room_for_threads(planned.node(), rows, expected), ::testing::ExitedWithCode(0), "");
}

// Every worker evaluates at the caller's statement instant.
TEST_F(ParallelAggregateTest, WorkersReadTheCallersStatementInstant) {
  const auto plain = nodes_.plan("SELECT min(now()), max(now()), count(*) FROM t");
  ASSERT_TRUE(plain.plan);
  const auto statement = evaluator::context::begin_statement_at(1'234'567);
  const Outcome got = parallel(plain.node(), distinct_rows(200'000), 4);
  ASSERT_EQ(got.error, "");
  const V at = V(V::Timestamp{1'234'567});
  EXPECT_EQ(sorted_texts(got.rows), (std::vector<std::string>{row_text({at, at, V::bigint(200'000)})}));
  EXPECT_EQ(watch_.sorted().size(), 4u);
}

// now() is one moment over every row whatever the number of workers,
// inside a statement of the caller's and without one.
TEST_F(ParallelAggregateTest, NowIsOneMomentOnEveryWorker) {
  // The node yields min, max and count; the comparison is projected above.
  const auto planned = nodes_.plan("SELECT min(now()) = max(now()), count(*) FROM t");
  ASSERT_TRUE(planned.plan);
  for (const bool open : {true, false}) {
    for (const std::size_t workers : {2u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(workers) + (open ? " workers in a statement" : " workers"));
      watch_.chunks.clear();
      std::optional<evaluator::context::StatementTimestampGuard> statement;
      if (open) statement.emplace(evaluator::context::begin_statement());
      const Outcome got = parallel(planned.node(), distinct_rows(200'000), workers);
      ASSERT_EQ(got.error, "");
      ASSERT_EQ(got.rows.size(), 1u);
      const std::vector<V>& row = got.rows.front().values;
      ASSERT_EQ(row.size(), 3u);
      EXPECT_FALSE(row[0].is_null());
      EXPECT_EQ(row_text({row[0]}), row_text({row[1]}));
      EXPECT_EQ(row_text({row[2]}), row_text({V::bigint(200'000)}));
      EXPECT_EQ(watch_.sorted().size(), workers);
    }
  }
}

// Under a limit the input is read only up to half of it; past that the
// rest streams through the single-threaded aggregation.
TEST_F(ParallelAggregateTest, MemoryLimitStopsMaterialisingAndBoundsThePartialRows) {
  const auto plain = nodes_.plan("SELECT count(*), sum(a) FROM t");
  ASSERT_TRUE(plain.plan);
  const Outcome streamed = parallel(plain.node(), distinct_rows(100'000), 4, MemoryPolicy{1000, nullptr, {}});
  ASSERT_EQ(streamed.error, "");
  EXPECT_EQ(sorted_texts(streamed.rows),
            (std::vector<std::string>{row_text({V::bigint(100'000), V::bigint(4'999'950'000)})}));
  EXPECT_EQ(watch_.sorted().size(), 0u);

  // 400,000 bytes read stay under half the limit; the workers' partial
  // rows (12 bytes a group) then pass it, and the rerun on the calling
  // thread charges more still.
  const auto grouped = nodes_.plan("SELECT a, count(*) FROM t GROUP BY a");
  const Outcome refused = parallel(grouped.node(), distinct_rows(100'000), 4, MemoryPolicy{1'000'000, nullptr, {}});
  EXPECT_TRUE(refused.error.starts_with("resource exhausted: query memory limit exceeded: ")) << refused.error;
  EXPECT_TRUE(refused.error.ends_with(" bytes (limit 1000000)")) << refused.error;
  EXPECT_EQ(watch_.sorted().size(), 4u);
  EXPECT_EQ(watch_.reruns, 1);
}

TEST_F(ParallelAggregateTest, ChainedRowsComeBeforeTheRestOfTheInput) {
  class Failing final : public RowIterator {
   public:
    RowResult next_row() override {
      if (served_++ == 0) return Row{9, {V::integer(3)}};
      return std::unexpected(ExecutorError::invalid_operation("scan", "broken"));
    }
    const Schema& schema() const override { return schema_; }

   private:
    int served_ = 0;
    Schema schema_;
  };
  ChainRowIterator chain({Row{1, {V::integer(1)}}, Row{2, {V::integer(2)}}}, std::make_unique<Failing>(),
                         grouping_input_schema());
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto row = chain.next_row();
    ASSERT_TRUE(row.has_value() && row->has_value());
    ids.push_back((*row)->row_id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 9}));
  const auto failed = chain.next_row();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "invalid operation: scan - broken");
  EXPECT_EQ(chain.schema().size(), grouping_input_schema().size());
}

TEST(ParallelAggregatePlatformTest, UsableProcessorsFollowTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const auto processors = usable_processors();
  ASSERT_TRUE(processors.has_value());
  EXPECT_EQ(*processors, static_cast<std::size_t>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace quivel_sql::aggregate
