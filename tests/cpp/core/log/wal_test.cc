/*
 * Checks the log's byte format and how a store's commits reach it. Frames are compared with fixed
 * bytes or taken apart by an independent reader, so a change of layout shows up even if the writer
 * stays consistent with itself. The fixture gives each test a directory of its own and can build a
 * store that owns a log writer; the tests then read the file back while the writer is still open.
 * Other tests drive the writer directly through append, sync, reopening and truncation.
 */
#include "core/log/wal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/binary_record.h"
#include "core/crc32.h"
#include "core/kv/any.h"
#include "core/kv/memory.h"
#include "test_bytes.h"

namespace quivel_core::log::wal {
namespace {

using quivel_test::hex;
using quivel_test::unhex;

std::string frame(const WalRecord& r) {
  std::string out;
  append_frame(r, out);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits a log into its records, checking each frame's length and CRC.
std::vector<WalRecord> parse_log(std::string_view log) {
  std::vector<WalRecord> out;
  BinaryReader in(log);
  while (in.remaining() > 0) {
    const std::uint32_t length = *in.u32();
    const std::uint32_t crc = *in.u32();
    const std::string_view payload = *in.raw(length);
    EXPECT_EQ(crc32(payload), crc);
    // A second reader limited to the payload lets the check after the switch catch a frame whose
    // stated length covers more than its fields.
    BinaryReader p(payload);
    const std::uint32_t kind = *p.u32();
    const std::uint64_t txn = *p.u64();
    switch (kind) {
      case 0: out.push_back(Begin{txn}); break;
      case 1: {
        std::string key = *p.bytes();
        out.push_back(Put{txn, std::move(key), *p.bytes()});
        break;
      }
      case 2: out.push_back(Delete{txn, *p.bytes()}); break;
      default: out.push_back(Commit{txn}); break;
    }
    EXPECT_EQ(p.remaining(), 0u);
  }
  return out;
}

class CommitLogTest : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run at once apart. Removing the directory first
  // matters because the log appends to a file it finds, so leftovers would show up as extra
  // records.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quivel-wal-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The writer moves into the params and on into the store, so a test can look at the log only
  // through the file at path.
  std::shared_ptr<MemoryKV> store_with_log(const std::filesystem::path& path) {
    auto writer = WalWriter::open(path);
    EXPECT_TRUE(writer) << writer.error().message();
    MemoryKVParams params;
    params.log = std::make_unique<WalWriter>(std::move(*writer));
    return MemoryKV::new_with_params(std::move(params));
  }

  std::filesystem::path dir_;
};

// The bytes are the length 12 in little-endian order, the CRC, then a 4-byte kind of 0 and an
// 8-byte transaction id of 1. The length counts only the last two, 4 + 8 = 12.
TEST(WalFrameTest, GoldenBeginFrame) {
  EXPECT_EQ(hex(frame(Begin{1})), "0C 00 00 00 F1 C6 7F B7 00 00 00 00 01 00 00 00 00 00 00 00");
}

TEST(WalFrameTest, PayloadLengthsAndKinds) {
  struct Case {
    WalRecord record;
    std::uint32_t length;
    std::uint32_t kind;
  };
  const Case cases[] = {
      {Begin{7}, 12, 0},
      {Put{7, "key", "value"}, 28 + 3 + 5, 1},
      {Delete{7, "key"}, 20 + 3, 2},
      {Commit{7}, 12, 3},
  };
  for (const Case& c : cases) {
    const std::string f = frame(c.record);
    BinaryReader in(f);
    EXPECT_EQ(*in.u32(), c.length);
    // The first 8 bytes are the length and the CRC itself, so the checksum covers the payload
    // alone.
    EXPECT_EQ(*in.u32(), crc32(std::string_view(f).substr(8)));
    EXPECT_EQ(*in.u32(), c.kind);
    EXPECT_EQ(*in.u64(), 7u);
    EXPECT_EQ(f.size(), 8 + c.length);
  }
  EXPECT_EQ(hex(frame(Put{7, "k", "v"}).substr(8)),
            "01 00 00 00 07 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 6B 01 00 00 00 00 00 00 00 76");
}

TEST_F(CommitLogTest, EachCommitAppendsOneGroupInKeyOrder) {
  const auto path = dir_ / "memory.log";
  auto store = store_with_log(path);
  AnyKV kv(store);
  auto t = kv.begin(TxnMode::ReadWrite);
  const std::uint64_t id = t.memory()->id();
  // Written as b, a, c, the keys must come out of the log as a, b, c. The empty value of c must
  // stay a put and not turn into a delete.
  ASSERT_TRUE(t.put("b", "2"));
  ASSERT_TRUE(t.del("a"));
  ASSERT_TRUE(t.put("c", ""));
  ASSERT_TRUE(t.commit_self());
  // Synced at commit: visible in the file before the writer is gone.
  EXPECT_EQ(parse_log(read_file(path)), (std::vector<WalRecord>{Begin{id}, Delete{id, "a"}, Put{id, "b", "2"},
                                                                Put{id, "c", ""}, Commit{id}}));

  // A read-only or empty commit writes nothing.
  const auto size = std::filesystem::file_size(path);
  auto ro = kv.begin(TxnMode::ReadOnly);
  ASSERT_TRUE(ro.commit_self());
  auto empty = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(empty.commit_self());
  EXPECT_EQ(std::filesystem::file_size(path), size);

  auto t2 = kv.begin(TxnMode::ReadWrite);
  const std::uint64_t id2 = t2.memory()->id();
  ASSERT_TRUE(t2.put("a", "x"));
  ASSERT_TRUE(t2.commit_self());
  const auto records = parse_log(read_file(path));
  // The first group holds five records and this one three, so the new Begin is at index 5 and its
  // Commit at index 7.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[5], WalRecord(Begin{id2}));
  EXPECT_EQ(records[7], WalRecord(Commit{id2}));
}

TEST_F(CommitLogTest, OpeningAppendsToAnExistingLog) {
  const auto path = dir_ / "memory.log";
  {
    auto w = WalWriter::open(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->append(Begin{1}));
    ASSERT_TRUE(w->sync());
  }
  auto w = WalWriter::open(path);
  ASSERT_TRUE(w);
  // The reopened writer counts what the file already holds: one Begin frame is an 8-byte header
  // and a 12-byte payload, 20 in all.
  EXPECT_EQ(w->length(), 20u);
  ASSERT_TRUE(w->append(Commit{1}));
  EXPECT_EQ(w->length(), 40u);
  ASSERT_TRUE(w->sync());
  EXPECT_EQ(parse_log(read_file(path)), (std::vector<WalRecord>{Begin{1}, Commit{1}}));
}

TEST_F(CommitLogTest, AFailedLogWriteFailsTheCommitAndAppliesNothing) {
  // Opening and writing to this device work as for a file until the bytes are flushed, when the
  // write fails for lack of space. The put below therefore succeeds and the error appears at
  // commit.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto store = store_with_log("/dev/full");
  AnyKV kv(store);
  auto t = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put("k", "v"));
  EXPECT_EQ(t.commit_self().error().message(), "io error: No space left on device");
  auto reader = kv.begin(TxnMode::ReadOnly);
  EXPECT_EQ(*reader.get("k"), std::nullopt);
  EXPECT_EQ(store->used_bytes(), 0u);
  // The version spent before the write was never made visible.
  EXPECT_EQ(store->commit_version(), 0u);
}

TEST_F(CommitLogTest, TruncateDropsBufferedAndWrittenBytes) {
  const auto path = dir_ / "memory.log";
  auto w = WalWriter::open(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->append(Begin{1}));
  ASSERT_TRUE(w->sync());
  ASSERT_TRUE(w->append(Begin{2}));
  ASSERT_TRUE(w->truncate(20));  // only buffered bytes go
  ASSERT_TRUE(w->append(Put{2, "k", std::string(WalWriter::kBufferSize, 'v')}));  // fills the buffer: written out
  // More than 20 bytes in the file shows that part of the put has left the buffer, so the next
  // truncate has to cut the file as well.
  EXPECT_GT(std::filesystem::file_size(path), 20u);
  ASSERT_TRUE(w->truncate(20));
  ASSERT_TRUE(w->append(Commit{1}));
  // The Commit must land right after the first 20 bytes; a stale write position would leave a gap
  // that parse_log could not read as frames.
  ASSERT_TRUE(w->sync());
  EXPECT_EQ(parse_log(read_file(path)), (std::vector<WalRecord>{Begin{1}, Commit{1}}));
}

}  // namespace
}  // namespace quivel_core::log::wal
