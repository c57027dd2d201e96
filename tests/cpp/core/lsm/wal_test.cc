/*
 * Exercises the ring log by writing real files, checking the bytes on disk and replaying them. The
 * small config has a 20-byte section header followed by four 128-byte segments, each with a
 * 28-byte header and 100 data bytes, so ring offset 0 is file offset 48 and the ring holds 400
 * bytes. Start, end and a full flag describe the live region, and the fixture compares the
 * writer's copy of them with the header in the file. Damage is made by patching a closed or idle
 * log, then opening or replaying it. The sync tests add a clock that moves only when told to.
 */
#include "core/lsm/wal.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "wal_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::wal_testing;
using std::chrono::milliseconds;

constexpr const char* kBufferFull = "invalid format: WAL buffer is full; cannot append entry";

// Creates, appends and replays one log per test in its own directory.
class WalWriterTest : public WalDirTest {
 protected:
  // first_lsn ends up in the header of segment 0; the other segments hold 0 until a frame reaches
  // them.
  WalWriter create(const WalConfig& config = small_config(), std::uint64_t first_lsn = 1) {
    auto w = WalWriter::create(log_path(), config, first_lsn);
    EXPECT_TRUE(w) << w.error();
    return std::move(*w);
  }
  // A failed append is recorded and yields empty stats, so the test runs on.
  WalAppendStats append(WalWriter& w, const WalEntry& e) {
    auto s = w.append_with_stats(e);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : WalAppendStats{};
  }
  // For logs expected to replay to their end: an early stop counts as a failure. Tests that expect
  // a stop call replay directly.
  std::vector<WalEntry> replay_all(const WalConfig& config = small_config()) {
    auto outcome = replay(log_path(), config);
    EXPECT_TRUE(outcome) << outcome.error();
    if (!outcome) return {};
    // The message is evaluated only when the expectation fails, so stop is dereferenced only when
    // it is set.
    EXPECT_FALSE(outcome->stop) << outcome->stop->stop_reason;
    return outcome->entries;
  }
  // The header on disk says what the writer holds.
  void expect_header_matches(const WalWriter& w) {
    // Reads the file again, so a change that reached only the writer's memory shows up here.
    auto h = section_header_of(log_path());
    EXPECT_EQ(h.start_offset, w.start_offset());
    EXPECT_EQ(h.end_offset, w.end_offset());
    EXPECT_EQ(h.is_full, w.is_full());
    EXPECT_EQ(h.crc, w.header_crc());
  }
};

// A long value is written from the operation's own bytes after the rest
// of its frame: the operations after it are heard of before its bytes
// are in the file, and a commit's memtable fill goes on meanwhile. Once the
// append returns, the frame is whole, across the segments it spans: a
// frame of a few megabytes, and one large enough to be sent on to the
// device a stretch at a time as it is written.
TEST_F(WalWriterTest, ALongValueIsWrittenAfterTheRestOfItsFrame) {
  struct Case {
    std::size_t value_bytes;
    std::uint64_t segment_size;
  };
  // The 3 MiB value fits inside the first 4 MiB segment. The 20 MiB value is longer than a 16 MiB
  // segment and runs on into the second.
  for (const Case c : {Case{3u << 20, 4u << 20}, Case{20u << 20, 16u << 20}}) {
    SCOPED_TRACE(c.value_bytes);
    std::filesystem::remove(log_path());
    const std::string long_value(c.value_bytes, 'L');
    std::vector<WalBatchOp> ops = {{WalOpType::Put, "a", std::string(10, 'x')},
                                   {WalOpType::Put, "b", long_value},
                                   {WalOpType::Put, "c", std::string(10, 'y')}};
    const WalEntry entry{1, WalEntry::Batch{ops}};
    const WalConfig config{WalSyncMode::never(), c.segment_size, 4};
    auto w = create(config);
    const auto frame = entry.encode_frame();
    ASSERT_TRUE(frame);
    // This is the first frame in a new ring, so a position within the frame is also its ring
    // offset.
    const std::uint64_t value_at = frame->find(long_value);
    ASSERT_NE(value_at, std::string::npos);
    // Whether the value's bytes are in the file, a segment's stretch at a time.
    const auto value_written = [&] {
      const RingLayout& layout = w.layout();
      for (std::uint64_t at = value_at; at < value_at + long_value.size();) {
        // A read must end where the segment's data ends, because the next segment's header lies
        // between the two stretches in the file. Each chunk is the smaller of what is left of the
        // value and what is left of the segment.
        const std::uint64_t chunk =
            std::min(value_at + long_value.size() - at, layout.segment_data_len - at % layout.segment_data_len);
        if (read_bytes(log_path(), layout.file_offset(at), chunk) != std::string(chunk, 'L')) return false;
        at += chunk;
      }
      return true;
    };
    std::vector<std::size_t> heard;
    bool all_heard_before_the_value = false;
    auto appended = w.append_with_stats(entry, [&](std::size_t encoded) {
      heard.push_back(encoded);
      // Runs inside the append. The report that all three operations are encoded must come while
      // at least part of the value is still missing from the file.
      if (encoded == ops.size()) all_heard_before_the_value = !value_written();
    });
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_TRUE(all_heard_before_the_value);
    EXPECT_TRUE(value_written());
    // Reported counts may repeat but must not go down.
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_EQ(heard.back(), ops.size());
    EXPECT_EQ(replay_all(config), std::vector<WalEntry>{entry});
  }
}

TEST_F(WalWriterTest, DefaultSizedLogIsSparseAndNumbered) {
  auto w = create(WalConfig{}, 42);
  struct stat st {};
  ASSERT_EQ(::stat(log_path().c_str(), &st), 0);
  // Eight segments of 64 MiB are 536870912 bytes, plus 20 for the section header. The file has its
  // full size from creation.
  EXPECT_EQ(st.st_size, 536870932);
  EXPECT_FALSE(std::filesystem::exists(log_path().string() + ".tmp"));

  // The explicit length keeps the embedded zero bytes in the string. The only bit set is the top
  // one of byte 7, the valid marker that OpenRefusesDamagedHeaders clears.
  EXPECT_EQ(read_bytes(log_path(), 0, 16), std::string("\0\0\0\0\0\0\0\x80\0\0\0\0\0\0\0\0", 16));
  auto section = section_header_of(log_path());
  EXPECT_EQ(section.start_offset, 0u);
  EXPECT_EQ(section.end_offset, 0u);
  EXPECT_FALSE(section.is_full);

  auto layout = w.layout();
  EXPECT_EQ(layout.ring_len, 8 * ((64ull << 20) - 28));
  for (std::uint64_t i = 0; i < 8; ++i) {
    auto seg = segment_header_of(log_path(), layout, i);
    EXPECT_EQ(seg.segment_id, i + 1);
    // Segment ids count from 1 and are all assigned at creation, while only segment 0 gets a first
    // LSN.
    EXPECT_EQ(seg.first_lsn, i == 0 ? 42u : 0u);
    EXPECT_EQ(seg.version, 2);
    EXPECT_EQ(seg.reserved, 0);
  }
  EXPECT_EQ(w.used_bytes(), 0u);
  EXPECT_EQ(w.first_segment_id(), 1u);
  EXPECT_EQ(w.config().sync_mode, WalSyncMode::batched(1024, 10));
  EXPECT_EQ(replay_all(WalConfig{}).size(), 0u);
}

TEST_F(WalWriterTest, CreateRefusesBadLayoutsWithoutLeavingAFile) {
  // 28 bytes are used up by the segment header, leaving no room for data.
  auto w = WalWriter::create(log_path(), WalConfig{WalSyncMode::never(), 28, 8}, 1);
  EXPECT_EQ(error_text(w), "invalid format: WAL segment size too small for segment header");
  EXPECT_EQ(error_text(WalWriter::create(log_path(), WalConfig{WalSyncMode::never(), 64, 0}, 1)),
            "invalid format: max_segments must be >= 1");
  EXPECT_FALSE(std::filesystem::exists(log_path()));
  // The parent directory is not created on demand.
  EXPECT_EQ(error_text(WalWriter::create(dir_ / "missing" / "lsm.wal", small_config(), 1)).rfind("io error: ", 0), 0u);
}

TEST_F(WalWriterTest, OneDataBytePerSegment) {
  // 29 bytes less the 28-byte header leave one data byte, so the ring holds 40 bytes and every
  // byte of the frame lands in a different segment.
  WalConfig config{WalSyncMode::never(), 29, 40};
  auto w = create(config, 5);
  auto e = WalEntry{5, WalEntry::Put{"k", ""}};  // a 20-byte frame over 20 segments
  auto stats = append(w, e);
  EXPECT_EQ(stats.file_offset, 48u);
  EXPECT_EQ(stats.bytes_written, 20u);
  for (std::uint64_t i = 0; i < 40; ++i) {
    auto seg = segment_header_of(log_path(), w.layout(), i);
    EXPECT_EQ(seg.segment_id, i + 1);
    // Each segment the frame touches records its LSN, even where the frame only continues.
    EXPECT_EQ(seg.first_lsn, i < 20 ? 5u : 0u) << i;
  }
  EXPECT_EQ(replay_all(config), std::vector<WalEntry>{e});
}

TEST_F(WalWriterTest, ExactFitSetsFullAndRefusesTheNextAppend) {
  auto w = create();
  append(w, put_of_size(1, 120));
  append(w, put_of_size(2, 120));
  append(w, put_of_size(3, 120));
  // 360 of 400 bytes are used, so 40 are free.
  EXPECT_FALSE(w.is_full());
  append(w, put_of_size(4, 40));  // exactly the 40 free bytes
  EXPECT_TRUE(w.is_full());
  EXPECT_EQ(w.used_bytes(), 400u);
  // Start and end are both 0, just as in an empty ring; only the full flag tells the two apart.
  EXPECT_EQ(w.start_offset(), 0u);
  EXPECT_EQ(w.end_offset(), 0u);
  expect_header_matches(w);

  EXPECT_EQ(error_text(w.append_with_stats(put_of_size(5, 20))), kBufferFull);
  EXPECT_EQ(replay_all().size(), 4u);

  // On a full ring the start equal to the end releases the whole ring.
  ASSERT_TRUE(w.advance_start(w.end_offset()));
  EXPECT_EQ(w.used_bytes(), 0u);
  EXPECT_FALSE(w.is_full());
  expect_header_matches(w);
  // The released ring takes frames again from offset 0.
  EXPECT_EQ(append(w, put_of_size(5, 20)).file_offset, 48u);
}

TEST_F(WalWriterTest, TooLittleFreeSpaceIsRefusedWithStateUnchanged) {
  auto w = create();
  append(w, put_of_size(1, 120));
  append(w, put_of_size(2, 120));
  append(w, put_of_size(3, 120));
  // One byte more than the 40 that are free. The refusal must leave both the writer and the header
  // as they were.
  EXPECT_EQ(error_text(w.append_with_stats(put_of_size(4, 41))), kBufferFull);
  EXPECT_EQ(w.used_bytes(), 360u);
  EXPECT_EQ(w.end_offset(), 360u);
  expect_header_matches(w);
}

TEST_F(WalWriterTest, FrameLargerThanTheRingIsRefusedEvenWhenEmpty) {
  // Four segments with one data byte each make a ring of 4 bytes, too small even for a delete with
  // an empty key.
  auto tiny = create(WalConfig{WalSyncMode::never(), 29, 4});
  EXPECT_EQ(error_text(tiny.append_with_stats(WalEntry{1, WalEntry::Delete{""}})),
            "invalid format: WAL entry exceeds ring capacity");
  auto w = create();
  // This error differs from the full-buffer one: releasing old entries could not make room for 401
  // bytes in a ring of 400.
  EXPECT_EQ(error_text(w.append_with_stats(put_of_size(1, 401))), "invalid format: WAL entry exceeds ring capacity");
  EXPECT_EQ(w.used_bytes(), 0u);
}

TEST_F(WalWriterTest, FrameCrossingASegmentEndSkipsTheNextHeader) {
  auto w = create();
  append(w, put_of_size(1, 90));
  auto e = put_of_size(2, 30);
  auto stats = append(w, e);
  EXPECT_EQ(stats.file_offset, 20u + 28 + 90);
  std::string frame = *e.encode_frame();
  // The frame starts at ring offset 90, so 10 bytes finish segment 0. The other 20 go to file
  // offset 176, past the header of segment 1.
  EXPECT_EQ(read_bytes(log_path(), 20 + 28 + 90, 10), frame.substr(0, 10));
  EXPECT_EQ(read_bytes(log_path(), 20 + 128 + 28, 20), frame.substr(10));
  auto seg1 = segment_header_of(log_path(), w.layout(), 1);
  EXPECT_EQ(seg1.segment_id, 2u);
  // Segment 1 records LSN 2 although that frame began in segment 0.
  EXPECT_EQ(seg1.first_lsn, 2u);
  EXPECT_EQ(segment_header_of(log_path(), w.layout(), 0).first_lsn, 1u);
  EXPECT_EQ(replay_all().size(), 2u);
}

TEST_F(WalWriterTest, FrameCrossingTheLastSegmentWrapsToSegmentZero) {
  auto w = create();
  for (std::uint64_t lsn = 1; lsn <= 4; ++lsn) append(w, put_of_size(lsn, 95));
  // Four frames of 95 bytes end at 380. Releasing three moves the start to 285 and frees the front
  // of the ring for the wrap.
  ASSERT_TRUE(w.advance_start(285));  // only the fourth frame stays live
  auto e = put_of_size(5, 40);
  auto stats = append(w, e);
  // Ring offset 380 is byte 80 of segment 3. Of the 40 bytes, 20 fit before the end of the ring
  // and 20 continue at offset 0.
  EXPECT_EQ(stats.file_offset, 20u + 3 * 128 + 28 + 80);
  std::string frame = *e.encode_frame();
  EXPECT_EQ(read_bytes(log_path(), stats.file_offset, 20), frame.substr(0, 20));
  EXPECT_EQ(read_bytes(log_path(), 48, 20), frame.substr(20));
  // Reusing segment 0 replaces its old first LSN, 1, with that of the wrapping frame.
  EXPECT_EQ(segment_header_of(log_path(), w.layout(), 0).first_lsn, 5u);
  EXPECT_EQ(w.end_offset(), 20u);
  // 95 bytes of the fourth frame plus the new 40. The end, 20, is now below the start, 285.
  EXPECT_EQ(w.used_bytes(), 135u);
  expect_header_matches(w);
  EXPECT_EQ(replay_all(), (std::vector<WalEntry>{put_of_size(4, 95), e}));
}

TEST_F(WalWriterTest, AnEmptiedRingRestartsAtOffsetZero) {
  auto w = create();
  append(w, put_of_size(1, 100));
  append(w, put_of_size(2, 60));
  // Releasing everything also resets both offsets, which were at 160.
  ASSERT_TRUE(w.advance_start(w.end_offset()));
  EXPECT_EQ(w.start_offset(), 0u);
  EXPECT_EQ(w.end_offset(), 0u);
  expect_header_matches(w);
  auto e = put_of_size(3, 30);
  EXPECT_EQ(append(w, e).file_offset, 48u);  // not the old end, 160
  EXPECT_EQ(replay_all(), std::vector<WalEntry>{e});
}

TEST_F(WalWriterTest, AdvanceStartChecks) {
  auto w = create();
  append(w, put_of_size(1, 50));
  append(w, put_of_size(2, 50));
  EXPECT_EQ(error_text(w.advance_start(400)), "invalid format: WAL start offset exceeds ring length");
  // Only 100 bytes are live, so a start of 101 would pass the end.
  EXPECT_EQ(error_text(w.advance_start(101)), "invalid format: WAL start offset advances beyond written data");
  // A release has to land on a frame boundary for replay to find the next entry; here 50 is where
  // the second frame begins.
  ASSERT_TRUE(w.advance_start(50));
  EXPECT_EQ(w.start_offset(), 50u);
  EXPECT_EQ(w.used_bytes(), 50u);
  expect_header_matches(w);
  auto replayed = replay_all();
  ASSERT_EQ(replayed.size(), 1u);
  EXPECT_EQ(replayed[0].lsn, 2u);
  // Not full: the start itself is no distance at all.
  ASSERT_TRUE(w.advance_start(50));
  EXPECT_EQ(w.used_bytes(), 50u);
}

TEST_F(WalWriterTest, TruncateTailToTheStartEmptiesButKeepsTheStart) {
  auto w = create();
  append(w, put_of_size(1, 20));
  append(w, put_of_size(2, 30));
  ASSERT_TRUE(w.advance_start(20));
  EXPECT_EQ(error_text(w.truncate_tail_to(400)), "invalid format: WAL end offset exceeds ring length");
  // Cutting back to the start drops the remaining frame. Unlike advance_start, it leaves the
  // offsets at 20 and does not reset them.
  ASSERT_TRUE(w.truncate_tail_to(20));
  EXPECT_EQ(w.used_bytes(), 0u);
  EXPECT_EQ(w.start_offset(), 20u);
  EXPECT_EQ(w.end_offset(), 20u);
  expect_header_matches(w);
  EXPECT_EQ(replay_all().size(), 0u);
  // The append itself moves an empty ring back to offset 0; continuing at 20 would have given file
  // offset 68.
  EXPECT_EQ(append(w, put_of_size(3, 20)).file_offset, 48u);
}

TEST_F(WalWriterTest, ReopenedWriterContinuesAtTheEnd) {
  std::vector<WalEntry> written;
  {
    // The scope closes this writer before the log is opened again, so the second one takes its
    // state from the file.
    auto w = create();
    for (std::uint64_t lsn = 1; lsn <= 3; ++lsn) written.push_back(put_of_size(lsn, 70));
    for (const auto& e : written) append(w, e);
  }
  auto w = WalWriter::open(log_path(), small_config());
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->used_bytes(), 210u);
  EXPECT_EQ(w->end_offset(), 210u);
  EXPECT_EQ(w->first_segment_id(), 1u);
  expect_header_matches(*w);
  written.push_back(WalEntry{4, WalEntry::Batch{{{WalOpType::Put, "a", "1"}, {WalOpType::Delete, "b", std::nullopt}}}});
  // The old end, 210, is byte 10 of segment 2.
  EXPECT_EQ(append(*w, written.back()).file_offset, 20u + 2 * 128 + 28 + 10);
  EXPECT_EQ(replay_all(), written);
}

TEST_F(WalWriterTest, ReplayFollowsTheRingAroundTheWrap) {
  auto w = create();
  std::vector<WalEntry> live;
  std::uint64_t lsn = 1;
  for (int round = 0; round < 12; ++round) {
    // Frames grow from 57 to 90 bytes and total 882, so the end passes the ring's 400 bytes twice.
    auto next = put_of_size(lsn++, 57 + round * 3);
    const std::uint64_t size = next.encode_frame()->size();
    // After six frames 387 bytes are used and 13 are free. The seventh needs 75, so two frames go,
    // 57 and 60 bytes, which frees 130.
    while (400 - w.used_bytes() < size) {
      // Release the oldest frame, as a converge releases everything before some end.
      ASSERT_TRUE(w.advance_start((w.start_offset() + live.front().encode_frame()->size()) % 400));
      live.erase(live.begin());
    }
    live.push_back(next);
    append(w, next);
  }
  // The last four frames, 81 + 84 + 87 + 90 = 342 bytes, are live from offset 140 round to 82.
  EXPECT_GT(w.start_offset(), w.end_offset());  // the live region wraps
  EXPECT_EQ(replay_all(), live);
}

TEST_F(WalWriterTest, ReplayOfAnEmptyRing) {
  create();
  auto outcome = replay(log_path(), small_config());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->entries.empty());
  EXPECT_TRUE(outcome->warnings.empty());
  EXPECT_FALSE(outcome->stop);
}

TEST_F(WalWriterTest, AnyFlippedByteStopsReplayAtThatFrame) {
  auto w = create();
  auto first = put_of_size(1, 60);
  auto second =
      WalEntry{2, WalEntry::Batch{{{WalOpType::Put, "key", "value"}, {WalOpType::Delete, "k2", std::nullopt}}}};
  auto third = put_of_size(3, 40);
  append(w, first);
  auto damaged_at = append(w, second);
  append(w, third);
  for (std::uint64_t i = 0; i < damaged_at.bytes_written; ++i) {
    // Adding to a file offset works only within one segment; past its end, the next header would
    // be in the way.
    std::uint64_t pos = damaged_at.file_offset + i;  // the frame lies inside segment 0
    for (unsigned char mask : {0x01, 0x80}) {
      flip_byte(log_path(), pos, mask);
      auto outcome = replay(log_path(), small_config());
      ASSERT_TRUE(outcome);
      // The third frame is intact but must not be returned, because replay does not search for
      // entries beyond a damaged one.
      ASSERT_EQ(outcome->entries, std::vector<WalEntry>{first}) << "byte " << i;
      ASSERT_TRUE(outcome->stop) << "byte " << i;
      EXPECT_EQ(outcome->stop->stop_offset, 60u);
      // The first 12 bytes are the frame header, including the length, where another check may
      // object first. From byte 12 on it has to be the checksum.
      if (i >= 12) {
        EXPECT_EQ(outcome->stop->stop_reason, "WAL entry decode failed: checksum mismatch") << i;
      }
      // The same flip again restores the byte, so each round damages exactly one bit.
      flip_byte(log_path(), pos, mask);
    }
  }
  EXPECT_EQ(replay_all().size(), 3u);
}

TEST_F(WalWriterTest, RecoveryCutsTheDamagedTailAndAppendsOverIt) {
  auto first = put_of_size(1, 60);
  {
    auto w = create();
    append(w, first);
    append(w, put_of_size(2, 50));
    append(w, put_of_size(3, 50));
  }
  // Byte 20 of the second frame, which starts at ring offset 60.
  flip_byte(log_path(), 20 + 28 + 60 + 20);
  auto outcome = replay(log_path(), small_config());
  ASSERT_TRUE(outcome && outcome->stop);
  EXPECT_EQ(outcome->stop->stop_reason, "WAL entry decode failed: checksum mismatch");
  // Opening succeeds despite the damaged frame. The writer still counts the tail as live, so it
  // has to be cut at the stop offset before appending.
  auto w = WalWriter::open(log_path(), small_config());
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->truncate_tail_to(outcome->stop->stop_offset));
  EXPECT_EQ(w->used_bytes(), 60u);
  expect_header_matches(*w);
  auto next = put_of_size(4, 45);
  EXPECT_EQ(append(*w, next).file_offset, 20u + 28 + 60);
  // The new frame ends at 105, inside the old second frame. Leftover bytes after that are past the
  // end offset and are not read.
  EXPECT_EQ(replay_all(), (std::vector<WalEntry>{first, next}));
}

TEST_F(WalWriterTest, ReplayStopsAtAnUnreadableTail) {
  struct Case {
    std::uint64_t end;
    const char* reason;
  };
  // The second frame starts at 40 and has a 12-byte header. Cutting at 45 leaves part of the
  // header, at 52 the header alone, and at 79 all but the last byte.
  const Case cases[] = {
      {40 + 5, "WAL entry header truncated"},
      {40 + 12, "WAL entry truncated at tail"},
      {40 + 39, "WAL entry truncated at tail"},
  };
  for (const auto& c : cases) {
    auto w = create();
    append(w, put_of_size(1, 40));
    append(w, put_of_size(2, 40));
    ASSERT_TRUE(w.truncate_tail_to(c.end));
    auto outcome = replay(log_path(), small_config());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->entries.size(), 1u);
    ASSERT_TRUE(outcome->stop);
    EXPECT_EQ(outcome->stop->stop_offset, 40u);
    EXPECT_EQ(outcome->stop->stop_reason, c.reason) << c.end;
  }
}

TEST_F(WalWriterTest, ReplayStopsAtAnImpossibleLength) {
  auto w = create();
  append(w, put_of_size(1, 40));
  append(w, put_of_size(2, 40));
  // Overwrites the length, four bytes at offset 8 of the second frame. The value itself is
  // rejected, with a different reason from that of a frame cut off by the tail.
  patch_bytes(log_path(), 20 + 28 + 40 + 8, std::string("\xF0\xFF\xFF\x7F", 4));
  auto outcome = replay(log_path(), small_config());
  ASSERT_TRUE(outcome && outcome->stop);
  EXPECT_EQ(outcome->entries.size(), 1u);
  EXPECT_EQ(outcome->stop->stop_reason, "WAL entry length is invalid");
}

TEST_F(WalWriterTest, ReplayStopsAtANonIncreasingLsn) {
  // A repeated LSN and a lower one. The writer accepts both, so the order is enforced only in
  // replay, which does not get as far as LSN 9.
  for (std::uint64_t second_lsn : {7u, 6u}) {
    auto w = create();
    append(w, put_of_size(7, 30));
    append(w, put_of_size(second_lsn, 30));
    append(w, put_of_size(9, 30));
    auto outcome = replay(log_path(), small_config());
    ASSERT_TRUE(outcome && outcome->stop);
    ASSERT_EQ(outcome->entries.size(), 1u);
    EXPECT_EQ(outcome->entries[0].lsn, 7u);
    EXPECT_EQ(outcome->stop->stop_offset, 30u);
    EXPECT_EQ(outcome->stop->stop_reason, "WAL LSN is not strictly increasing");
  }
}

TEST_F(WalWriterTest, FullFlagWithDifferentBoundsOpensForAppendingOnly) {
  create();
  // A full ring has equal offsets, so 0 and 10 contradict the flag. The writer goes by the flag
  // and counts 400 used bytes, while the reader refuses the log.
  patch_bytes(log_path(), 0, WalSectionHeader::make(0, 10, true).encode());
  auto w = WalWriter::open(log_path(), small_config());
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(w->is_full());
  EXPECT_EQ(w->used_bytes(), 400u);
  EXPECT_EQ(error_text(WalReader::open(log_path(), small_config())),
            "invalid format: WAL section header inconsistent: is_full=true but start_offset != end_offset");
}

TEST_F(WalWriterTest, OpenRefusesDamagedHeaders) {
  const RingLayout layout = *compute_ring_layout(128, 4);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    const char* error;
  };
  // Reads a header, changes one field and writes it back, so that the check on that field is
  // reached and not the checksum. The change is captured by value because the damage runs later,
  // when the lambda passed in is gone.
  auto segment = [&](std::uint64_t i, auto change) {
    return [&layout, i, change](const std::filesystem::path& p) {
      auto h = segment_header_of(p, layout, i);
      change(h);
      write_segment_header(p, layout, i, h);
    };
  };
  // Most segment errors name the segment by its index from 0. The id chain error names it by the
  // id found, 9; with the first id at 1, index 2 should hold 3.
  const Case cases[] = {
      {"marker", [](const auto& p) { flip_byte(p, 7, 0x80); },
       "invalid format: WAL section header valid marker missing"},
      {"section crc", [](const auto& p) { flip_byte(p, 17); }, "checksum mismatch"},
      {"start", [](const auto& p) { patch_bytes(p, 0, WalSectionHeader::make(400, 0, false).encode()); },
       "invalid format: WAL start offset exceeds ring length"},
      {"end", [](const auto& p) { patch_bytes(p, 0, WalSectionHeader::make(0, 400, false).encode()); },
       "invalid format: WAL end offset exceeds ring length"},
      {"magic", [&](const auto& p) { flip_byte(p, layout.segment_header_offset(2)); },
       "corrupted segment 2: WAL segment header invalid: invalid format: WAL magic mismatch"},
      {"version 3", segment(1, [](WalSegmentHeader& h) { h.version = 3; }),
       "corrupted segment 1: WAL segment header invalid: invalid format: unsupported WAL version: 3"},
      {"legacy version", segment(1, [](WalSegmentHeader& h) { h.version = 1; }),
       "corrupted segment 1: WAL segment header invalid: invalid format: unsupported WAL version: 1"},
      {"segment crc", [&](const auto& p) { flip_byte(p, layout.segment_header_offset(3) + 10); },
       "corrupted segment 3: WAL segment header invalid: checksum mismatch"},
      {"id chain", segment(2, [](WalSegmentHeader& h) { h.segment_id = 9; }),
       "corrupted segment 9: WAL segment_id sequence mismatch: expected 3, got 9"},
  };
  for (const auto& c : cases) {
    { create(); }
    // The writer above is already closed. Each round creates a new log, so damage does not add up.
    c.damage(log_path());
    EXPECT_EQ(error_text(WalWriter::open(log_path(), small_config())), c.error) << c.name;
    EXPECT_EQ(error_text(WalReader::open(log_path(), small_config())), c.error) << c.name;
  }
}

TEST_F(WalWriterTest, AShiftedIdChainIsAccepted) {
  {
    create();
  }
  const RingLayout layout = *compute_ring_layout(128, 4);
  // Ids 11 to 14 are consecutive, and only the first one sets where the chain begins.
  for (std::uint64_t i = 0; i < 4; ++i) write_segment_header(log_path(), layout, i, WalSegmentHeader::make(11 + i, 0));
  auto w = WalWriter::open(log_path(), small_config());
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->first_segment_id(), 11u);
  append(*w, put_of_size(1, 120));  // rewrites segment 1's header with its own id
  EXPECT_EQ(segment_header_of(log_path(), layout, 1).segment_id, 12u);
  EXPECT_EQ(replay_all().size(), 1u);
}

TEST_F(WalWriterTest, ReaderRefusesAShortFileAndOtherSettings) {
  {
    create();
  }
  // Five segments need 20 + 5 * 128 = 660 bytes, but the file has 532.
  EXPECT_EQ(error_text(WalReader::open(log_path(), WalConfig{WalSyncMode::never(), 128, 5})),
            "invalid format: WAL file is smaller than configured section size");
  // A single missing byte is enough for the refusal.
  std::filesystem::resize_file(log_path(), 20 + 4 * 128 - 1);
  EXPECT_EQ(error_text(WalReader::open(log_path(), small_config())),
            "invalid format: WAL file is smaller than configured section size");
  EXPECT_EQ(error_text(WalReader::open(dir_ / "absent.wal", small_config())).rfind("io error: ", 0), 0u);
  EXPECT_EQ(error_text(WalWriter::open(dir_ / "absent.wal", small_config())).rfind("io error: ", 0), 0u);
}

// The writer's sync decisions under a clock the test moves by hand.
class WalSyncTest : public WalWriterTest {
 protected:
  // The clock reads now_ through this fixture, so a later change to now_ is seen by writers
  // already made.
  WalWriter create_with_clock(WalSyncMode mode) {
    auto w = create(small_config(mode));
    w.set_clock([this] { return now_; });
    return w;
  }
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(WalSyncTest, BatchedSyncsOnTheByteThreshold) {
  // The 400-byte ring of the small config could not hold the 1024 bytes needed to reach the
  // threshold.
  WalConfig big{WalSyncMode::batched(1024, 10), 4096, 2};
  auto w = create(big);
  w.set_clock([this] { return now_; });
  append(w, put_of_size(1, 600));
  EXPECT_EQ(w.bytes_since_sync(), 600u);
  // One millisecond short of the delay, so only the byte count can cause the next sync.
  now_ += milliseconds(9);
  append(w, put_of_size(2, 600));  // 1200 >= 1024
  EXPECT_EQ(w.bytes_since_sync(), 0u);
  append(w, put_of_size(3, 600));
  EXPECT_EQ(w.bytes_since_sync(), 600u);
}

TEST_F(WalSyncTest, BatchedSyncsOnTheDelayOrWhenForced) {
  WalConfig big{WalSyncMode::batched(1024, 10), 4096, 2};
  auto w = create(big);
  w.set_clock([this] { return now_; });
  append(w, put_of_size(1, 600));
  // Neither limit is reached: 620 bytes are below 1024, and 9 ms are below 10.
  now_ += milliseconds(9);
  append(w, put_of_size(2, 20));
  EXPECT_EQ(w.bytes_since_sync(), 620u);
  now_ += milliseconds(1);  // 10 ms since the last sync
  append(w, put_of_size(3, 20));
  EXPECT_EQ(w.bytes_since_sync(), 0u);

  // The sync above restarted the delay, so these bytes wait again.
  append(w, put_of_size(4, 600));
  EXPECT_EQ(w.bytes_since_sync(), 600u);
  auto forced = w.force_sync();
  ASSERT_TRUE(forced);
  EXPECT_EQ(*forced, 0u);  // the hand-moved clock did not advance during the sync
  EXPECT_EQ(w.bytes_since_sync(), 0u);

  // A clock that reads earlier than the last sync counts as no time.
  append(w, put_of_size(5, 20));
  now_ -= milliseconds(50);
  // 50 ms backwards must not be taken for a long delay, so both 20-byte frames stay unsynced.
  append(w, put_of_size(6, 20));
  EXPECT_EQ(w.bytes_since_sync(), 40u);
}

TEST_F(WalSyncTest, MaybeSyncCountsWhatItIsGiven) {
  auto w = create_with_clock(WalSyncMode::batched(100, 10));
  // The argument is added to the count without an append. 99 stays below the threshold, and one
  // more byte makes exactly 100, which syncs.
  EXPECT_EQ(*w.maybe_sync_with_stats(99), 0u);
  EXPECT_EQ(w.bytes_since_sync(), 99u);
  EXPECT_EQ(*w.maybe_sync_with_stats(1), 0u);
  EXPECT_EQ(w.bytes_since_sync(), 0u);
}

TEST_F(WalSyncTest, AlwaysAndNever) {
  auto always = create_with_clock(WalSyncMode::always());
  append(always, put_of_size(1, 50));
  EXPECT_EQ(always.bytes_since_sync(), 0u);

  // Creates a new log at the same path, replacing the one written above.
  auto never = create_with_clock(WalSyncMode::never());
  // Even an hour without a sync triggers nothing in this mode.
  now_ += std::chrono::hours(1);
  auto stats = append(never, put_of_size(1, 50));
  EXPECT_EQ(stats.sync_ms, 0u);
  EXPECT_EQ(never.bytes_since_sync(), 0u);  // never counted
  EXPECT_EQ(*never.maybe_sync_with_stats(5000), 0u);
  EXPECT_EQ(never.bytes_since_sync(), 0u);
}

TEST_F(WalWriterTest, MovedWritersKeepTheirFile) {
  auto a = create();
  WalWriter b = std::move(a);
  append(b, put_of_size(1, 40));
  auto c = WalWriter::open(log_path(), small_config());
  ASSERT_TRUE(c);
  *c = std::move(b);  // closes the second handle, takes over the first
  append(*c, put_of_size(2, 40));
  // 40 bytes from before the moves plus 40 after, so the offsets moved along with the file.
  EXPECT_EQ(c->used_bytes(), 80u);
  EXPECT_EQ(replay_all().size(), 2u);
}

}  // namespace
}  // namespace quivel_core
