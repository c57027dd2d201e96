/*
 * Exercises the sorted table file that a MemoryKV writes on flush, from both ends. Some tests
 * commit through transactions, flush, and compare the bytes on disk and the lookups through
 * sstable_get. Others hand SstableReader files assembled by FileParts, or drive SstableWriter
 * directly, to see what is refused. two_entries joins the two groups: the flush test expects
 * exactly its bytes, while the reader tests take it whole or damage it. The fixture gives a test
 * its own directory and removes it afterwards.
 */
#include "core/storage/memory_sstable.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/binary_record.h"
#include "core/crc32.h"
#include "core/kv/any.h"
#include "core/kv/memory.h"
#include "test_bytes.h"

namespace quivel_core {
namespace {

using quivel_test::hex;
using quivel_test::unhex;

// Opens in binary mode so that the bytes arrive unchanged. A file that cannot be opened gives an
// empty string, which then fails the caller's comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content. The stream closes when the function returns, so the bytes are
// written out before a reader opens the path.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Turns success into a text too, so that an unexpected success fails as a plain string mismatch
// instead of reading an error that is not there.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// A file of the given parts, built by hand.
struct FileParts {
  std::string header_magic = "QVTS";
  std::uint16_t version = 1;
  // Kept apart from footer_count so that a test can make the two disagree.
  std::uint64_t header_count = 0;
  std::string entries;
  std::string footer_magic = "SSTF";
  std::uint64_t footer_count = 0;
  std::optional<std::uint32_t> crc;  // of `entries` unless given

  // Lays out a 16-byte header (4 magic, 2 version, 2 zero, 8 count), the entries, and a 16-byte
  // footer (4 magic, 8 count, 4 checksum). A file without entries is therefore 32 bytes long.
  std::string bytes() const {
    BinaryWriter w;
    w.raw(header_magic);
    w.u16(version);
    w.u16(0);
    w.u64(header_count);
    w.raw(entries);
    w.raw(footer_magic);
    w.u64(footer_count);
    w.u32(crc ? *crc : crc32(entries));
    return w.take();
  }
};

// Two 4-byte lengths come before the key and the value, so entry("a", "xyz") takes 8 + 1 + 3 = 12
// bytes and entry("b", "") takes 9.
std::string entry(std::string_view key, std::string_view value) {
  BinaryWriter w;
  w.u32(static_cast<std::uint32_t>(key.size()));
  w.u32(static_cast<std::uint32_t>(value.size()));
  w.raw(key);
  w.raw(value);
  return w.take();
}

FileParts two_entries() {
  FileParts f;
  f.header_count = f.footer_count = 2;
  f.entries = entry("a", "xyz") + entry("b", "");
  return f;
}

class MemorySstableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("quivel-memsst-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<MemoryKV> store_at(const std::filesystem::path& path) {
    MemoryKVParams params;
    params.sstable_path = path;
    return MemoryKV::new_with_params(std::move(params));
  }

  // Commits one change in its own transaction; an empty optional deletes the key. A failed ASSERT
  // in here leaves only this helper, so the calling test goes on.
  static void put(MemoryKV& store, std::string key, std::optional<std::string> value) {
    auto t = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(value ? t.put(std::move(key), std::move(*value)) : t.del(std::move(key)));
    ASSERT_TRUE(t.commit_self());
  }

  std::filesystem::path dir_;
};

TEST_F(MemorySstableTest, FlushingAnEmptyStoreWrites32Bytes) {
  auto store = store_at(dir_ / "data.sst");
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(hex(read_file(dir_ / "data.sst")),
            "51 56 54 53 01 00 00 00 00 00 00 00 00 00 00 00 "
            "53 53 54 46 00 00 00 00 00 00 00 00 00 00 00 00");
  // The outer dereference takes the value out of the result, which must be a success; the nullopt
  // inside it means that the key is absent.
  EXPECT_EQ(*store->sstable_get("a"), std::nullopt);
}

TEST_F(MemorySstableTest, FlushWritesTheCommittedDataAndItsCompanion) {
  // SetUp creates only dir_, so flush has to create the two directories below it.
  const auto path = dir_ / "nested" / "deeper" / "data.sst";
  auto store = store_at(path);
  EXPECT_EQ(*store->sstable_get("a"), std::nullopt);  // nothing installed yet
  // Committed out of key order, and with a key that is deleted again, so the expected file shows
  // that flush sorts and leaves no trace of "gone".
  put(*store, "b", "");
  put(*store, "a", "xyz");
  put(*store, "gone", "1");
  put(*store, "gone", std::nullopt);
  ASSERT_TRUE(store->flush());
  // Header count rewritten, entries in key order, footer with the CRC of the entries.
  EXPECT_EQ(hex(read_file(path)), hex(two_entries().bytes()));
  // The checksum is also pinned as literal bytes. The comparison above gets its expected value
  // from crc32, so it could miss a fault that the writer shares with that function.
  EXPECT_EQ(hex(read_file(path).substr(read_file(path).size() - 4)), "50 84 A4 AC");
  EXPECT_EQ(hex(read_file(dir_ / "nested" / "deeper" / "data.vec")),
            "51 56 53 47 01 00 03 00 00 01 00 00 00 01 00 00 00 00");
  EXPECT_EQ(*store->sstable_get("a"), "xyz");
  EXPECT_EQ(*store->sstable_get("b"), "");
  EXPECT_EQ(*store->sstable_get("gone"), std::nullopt);
  EXPECT_EQ(*store->sstable_get("c"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nested" / "deeper" / "data.sst.tmp"));
}

TEST_F(MemorySstableTest, FlushWithoutAPathDoesNothing) {
  auto store = MemoryKV::new_with_params(MemoryKVParams{});
  put(*store, "a", "1");
  EXPECT_TRUE(store->flush());
  EXPECT_EQ(*store->sstable_get("a"), std::nullopt);
}

TEST_F(MemorySstableTest, AKeyDeletedAfterTheFlushStaysDeleted) {
  auto store = store_at(dir_ / "data.sst");
  put(*store, "k", "old");
  ASSERT_TRUE(store->flush());
  put(*store, "k", std::nullopt);
  auto t = store->begin(TxnMode::ReadOnly);
  // A read through a transaction must not fall back to the flushed file, or the deleted key would
  // come back.
  EXPECT_EQ(*t.get("k"), std::nullopt);
  // The file is only a copy as of the flush.
  EXPECT_EQ(*store->sstable_get("k"), "old");
}

TEST_F(MemorySstableTest, EveryFlushReplacesTheFile) {
  auto store = store_at(dir_ / "data.sst");
  put(*store, "k", "1");
  ASSERT_TRUE(store->flush());
  put(*store, "k", "2");
  put(*store, "m", "3");
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(*store->sstable_get("k"), "2");
  EXPECT_EQ(*store->sstable_get("m"), "3");
  auto reader = SstableReader::open(dir_ / "data.sst");
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->index().size(), 2u);
  EXPECT_EQ(reader->index()[1].key, "m");
  // The offset is where the entry starts, not its value: 16 header bytes, then the entry of "k"
  // with 8 bytes of lengths, 1 of key and 1 of value, which gives 26.
  EXPECT_EQ(reader->index()[1].offset, 16u + 8 + 1 + 1);
  EXPECT_EQ(reader->index()[1].value_len, 1u);
}

TEST_F(MemorySstableTest, AFailedFlushKeepsThePreviousReader) {
  const auto path = dir_ / "data.sst";
  auto store = store_at(path);
  put(*store, "k", "1");
  ASSERT_TRUE(store->flush());
  put(*store, "k", "2");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // the new copy cannot take its place
  EXPECT_EQ(error_text(store->flush()), "io error: Is a directory");
  // The path is now a directory, so this lookup works only if the installed reader does not open
  // the path again.
  EXPECT_EQ(*store->sstable_get("k"), "1");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data.sst.tmp"));
}

TEST_F(MemorySstableTest, ACompanionFailureIsAColumnarErrorAndInstallsNothing) {
  const auto path = dir_ / "data.sst";
  auto store = store_at(path);
  put(*store, "k", "1");
  ASSERT_TRUE(store->flush());
  put(*store, "k", "2");
  std::filesystem::remove(dir_ / "data.vec");
  // A directory in the companion's place makes that write fail while the table itself can still be
  // written.
  std::filesystem::create_directory(dir_ / "data.vec");
  auto r = store->flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Columnar>());
  EXPECT_EQ(r.error().message(), "columnar error: io error: Is a directory");
  // The new file was written and validated, but not installed.
  ASSERT_TRUE(SstableReader::open(path));
  EXPECT_EQ(*SstableReader::open(path)->get("k"), "2");
  // Disk and store differ at this point: the table at the path already holds "2", but the store
  // still answers from the reader of the first flush.
  EXPECT_EQ(*store->sstable_get("k"), "1");
}

TEST_F(MemorySstableTest, ReaderRefusesBrokenFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  std::vector<Case> cases;
  // 31 bytes is one less than header and footer need together.
  cases.push_back({"too small", two_entries().bytes().substr(0, 31), "invalid format: file too small for SSTable"});
  {
    FileParts f = two_entries();
    f.header_magic = "QVTX";
    cases.push_back({"header magic", f.bytes(), "invalid format: invalid SSTable header magic"});
  }
  {
    FileParts f = two_entries();
    f.version = 2;
    cases.push_back({"version", f.bytes(), "invalid format: unsupported SSTable version: 2"});
  }
  {
    FileParts f = two_entries();
    f.footer_magic = "SSTG";
    cases.push_back({"footer magic", f.bytes(), "invalid format: invalid SSTable footer magic"});
  }
  {
    FileParts f = two_entries();
    f.footer_count = 3;
    cases.push_back({"counts", f.bytes(), "invalid format: header/footer entry counts do not match"});
  }
  {
    FileParts f = two_entries();
    f.entries.push_back('\0');
    // The checksum is that of the 21 real entry bytes, so the two entries parse and match it, and
    // one zero byte is left over before the footer.
    f.crc = crc32(f.entries.substr(0, f.entries.size() - 1));
    cases.push_back({"padding", f.bytes(), "invalid format: unexpected padding or trailing bytes before footer"});
  }
  {
    FileParts f = two_entries();
    // Both counts are raised, so they agree and pass that check. The search for a third entry then
    // meets the footer.
    f.header_count = f.footer_count = 3;
    cases.push_back({"missing entry", f.bytes(), "invalid format: truncated entry header before footer"});
  }
  {
    FileParts f = two_entries();
    // Seven bytes are too few for the two lengths, which take eight.
    f.entries = entry("a", "xyz") + entry("b", "").substr(0, 7);
    cases.push_back({"short header", f.bytes(), "invalid format: truncated entry header before footer"});
  }
  {
    FileParts f = two_entries();
    // The cut entry has its full 8 bytes of lengths, which announce 1 + 5 bytes, but only 3 follow
    // before the footer.
    f.entries = entry("a", "xyz") + entry("b", "12345").substr(0, 11);
    cases.push_back({"long entry", f.bytes(), "invalid format: entry extends beyond footer boundary"});
  }
  {
    FileParts f = two_entries();
    // Bytes 0 to 7 are the lengths, 8 is the key and 9 to 11 the value, so this changes the "y".
    // The lengths stay intact, and only the checksum can reveal it.
    f.entries[10] ^= 0x01;  // inside the value "xyz"
    f.crc = crc32(two_entries().entries);
    cases.push_back({"flipped value bit", f.bytes(), "checksum mismatch"});
  }
  for (const Case& c : cases) {
    const auto path = dir_ / "bad.sst";
    write_file(path, c.bytes);
    auto r = SstableReader::open(path);
    EXPECT_EQ(error_text(r), c.error) << c.name;
  }
  EXPECT_EQ(error_text(SstableReader::open(dir_ / "missing.sst")), "io error: No such file or directory");
}

TEST_F(MemorySstableTest, AValidHandWrittenFileReadsBack) {
  write_file(dir_ / "good.sst", two_entries().bytes());
  auto r = SstableReader::open(dir_ / "good.sst");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->get("a"), "xyz");
  EXPECT_EQ(*r->get("b"), "");
  EXPECT_EQ(*r->get(""), std::nullopt);
}

TEST_F(MemorySstableTest, LargeValuesCrossTheBuffers) {
  auto store = store_at(dir_ / "data.sst");
  // Values differ in length and letter, so a lookup that lands on a neighbouring entry is noticed.
  // For k137, i is 37: 10,037 times the letter at 37 % 26 = 11, an "l".
  for (int i = 0; i < 50; ++i) put(*store, "k" + std::to_string(100 + i), std::string(10'000 + i, static_cast<char>('a' + i % 26)));
  put(*store, "huge", std::string(200'000, 'h'));
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(*store->sstable_get("k137"), std::string(10'037, static_cast<char>('a' + 37 % 26)));
  EXPECT_EQ(*store->sstable_get("huge"), std::string(200'000, 'h'));
}

TEST_F(MemorySstableTest, WriterRefusesOrderAndSizeViolations) {
  auto w = SstableWriter::create(dir_ / "w.sst");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add("b", "1"));
  EXPECT_EQ(error_text(w->add("a", "1")), "invalid format: keys must be appended in sorted order");
  // An equal key is refused as well, so keys must strictly ascend.
  EXPECT_EQ(error_text(w->add("b", "2")), "invalid format: keys must be appended in sorted order");

  // A value one byte past the u32 range, backed by untouched zero pages.
  const std::size_t too_long = std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  void* big = ::mmap(nullptr, too_long, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  // "c" sorts after "b", so the size and not the order is the reason for the refusal.
  EXPECT_EQ(error_text(w->add("c", std::string_view(static_cast<const char*>(big), too_long))),
            "invalid format: key or value too large for SSTable");
  ::munmap(big, too_long);

  ASSERT_TRUE(w->finish());
  EXPECT_EQ(error_text(w->finish()), "invalid format: writer already closed");
  auto r = SstableReader::open(dir_ / "w.sst");
  ASSERT_TRUE(r);
  // The refused calls left nothing in the file, and the writer could still be finished after them.
  EXPECT_EQ(r->index().size(), 1u);
}

}  // namespace
}  // namespace quivel_core
