/*
 * Tests the move of a legacy log to the current format. The fixture writes a log with the ordinary
 * writer and then overwrites the version in its segment headers, so that it looks old. Tests then
 * detect the version or run the migration, and inspect the new log, its backup and the checkpoint.
 * The logs have four 128-byte segments with 28 bytes of header each, which leaves a ring of 400
 * data bytes. Marking has to come after the appends, because an append rewrites the header of a
 * segment it enters.
 */
#include <fstream>
#include <iterator>
#include <vector>

#include "core/fs.h"
#include "core/lsm/checkpoint.h"
#include "core/lsm/wal.h"
#include "wal_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::wal_testing;

std::string whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds logs that look legacy by rewriting their segment header versions.
class WalMigrateTest : public WalDirTest {
 protected:
  // Has to describe the same shape as small_config, since it locates headers in logs written with
  // that config.
  const RingLayout layout_ = *compute_ring_layout(128, 4);

  std::filesystem::path checkpoint_path() const { return dir_ / "checkpoint.meta"; }

  // A log holding `entries`, its headers marked with `version`.
  void write_log(const std::vector<WalEntry>& entries, std::uint16_t version, std::uint64_t skip_first = 0) {
    // Replaces a log already at the path, so a test can call this repeatedly. An empty log is
    // numbered from LSN 1.
    auto w = WalWriter::create(log_path(), small_config(), entries.empty() ? 1 : entries.front().lsn);
    ASSERT_TRUE(w);
    std::uint64_t skipped = 0;
    for (std::uint64_t i = 0; i < entries.size(); ++i) {
      auto s = w->append_with_stats(entries[i]);
      ASSERT_TRUE(s);
      // The ring starts at offset 0, so the bytes of the skipped entries add up to the offset
      // where the first kept entry begins.
      if (i < skip_first) skipped += s->bytes_written;
    }
    if (skip_first) {
      ASSERT_TRUE(w->advance_start(skipped));
    }
    set_segment_versions(log_path(), layout_, version);
  }

  std::vector<WalEntry> entries(std::uint64_t first_lsn, std::uint64_t count) {
    std::vector<WalEntry> out;
    // entries(5, 4) gives LSNs 5 to 8 with frames of 40, 41, 42 and 43 bytes.
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(put_of_size(first_lsn + i, 40 + i));
    return out;
  }
};

TEST_F(WalMigrateTest, DetectsTheSegmentHeaderVersion) {
  for (std::uint16_t version : {0, 1, 2}) {
    write_log({}, version);
    auto detected = detect_wal_format_version(log_path(), 128, 4);
    ASSERT_TRUE(detected) << detected.error();
    EXPECT_EQ(*detected, version);
  }
  // One past the current version must be refused, not reported as a version.
  write_log({}, 3);
  EXPECT_EQ(error_text(detect_wal_format_version(log_path(), 128, 4)),
            "corrupted segment 0: WAL segment header invalid: invalid format: unsupported WAL version: 3");
  EXPECT_EQ(error_text(detect_wal_format_version(log_path(), 28, 4)),
            "invalid format: WAL segment size too small for segment header");
  // rfind from position 0 can match only at the start, so this compares just the prefix.
  EXPECT_EQ(error_text(detect_wal_format_version(dir_ / "none", 128, 4)).rfind("io error: ", 0), 0u);
}

TEST_F(WalMigrateTest, RewritesALegacyLogAndKeepsTheOldOne) {
  auto all = entries(5, 4);
  write_log(all, 1, 1);  // the first entry lies before the start
  // A damaged last frame: only the entries before it are carried over.
  std::uint64_t last_at = 0;
  for (std::size_t i = 0; i < 3; ++i) last_at += all[i].encode_frame()->size();
  // The last frame starts at 40 + 41 + 42 = 123. Byte 14 of it is past the 12-byte frame header,
  // and ring offset 137 lies in segment 1.
  flip_byte(log_path(), layout_.file_offset(last_at + 14));
  // Taken after the damage, so the backup has to match the log with its broken frame included.
  const std::string legacy = whole_file(log_path());
  EXPECT_EQ(error_text(WalReader::open(log_path(), small_config())),
            "corrupted segment 0: WAL segment header invalid: invalid format: unsupported WAL version: 1");

  auto migrated = migrate_legacy_wal(log_path(), checkpoint_path(), small_config(WalSyncMode::always()));
  ASSERT_TRUE(migrated) << migrated.error();
  // Of LSNs 5 to 8, the first lies before the start and the last is damaged, which leaves 6 and 7.
  EXPECT_EQ(migrated->entries, 2u);
  EXPECT_EQ(migrated->first_lsn, 6u);
  EXPECT_EQ(migrated->checkpoint_lsn, 0u);

  EXPECT_EQ(*detect_wal_format_version(log_path(), 128, 4), 2);
  auto outcome = replay(log_path(), small_config());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->entries, (std::vector<WalEntry>{all[1], all[2]}));
  EXPECT_FALSE(outcome->stop);
  // The kept entries are written from the beginning of a new ring; the old start of 40 is not
  // carried over.
  EXPECT_EQ(section_header_of(log_path()).start_offset, 0u);
  EXPECT_EQ(segment_header_of(log_path(), layout_, 0).first_lsn, 6u);

  const auto backup = dir_ / "lsm.wal.bak";
  EXPECT_EQ(with_extension(log_path(), "wal.bak"), backup);
  EXPECT_EQ(whole_file(backup), legacy);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lsm.wal.migrate"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lsm.wal.migrate.tmp"));

  auto checkpoint = load_checkpoint_meta(checkpoint_path());
  ASSERT_TRUE(checkpoint && *checkpoint);
  // There was no checkpoint before, yet the migration writes one.
  EXPECT_EQ((*checkpoint)->lsn, 0u);
  EXPECT_GT((*checkpoint)->timestamp_ms, 0u);
}

TEST_F(WalMigrateTest, ReplacesLeftoverMigrationFiles) {
  write_log(entries(1, 2), 0);
  { std::ofstream(dir_ / "lsm.wal.migrate") << "stale"; }
  { std::ofstream(dir_ / "lsm.wal.bak") << "older backup"; }
  const std::string legacy = whole_file(log_path());
  auto migrated = migrate_legacy_wal(log_path(), checkpoint_path(), small_config());
  ASSERT_TRUE(migrated) << migrated.error();
  // The earlier backup is overwritten, not kept beside the new one.
  EXPECT_EQ(whole_file(dir_ / "lsm.wal.bak"), legacy);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lsm.wal.migrate"));
  EXPECT_EQ(replay(log_path(), small_config())->entries.size(), 2u);
}

TEST_F(WalMigrateTest, AnEmptyLegacyLogExpectsLsnOne) {
  write_log({}, 1);
  auto migrated = migrate_legacy_wal(log_path(), checkpoint_path(), small_config());
  ASSERT_TRUE(migrated);
  EXPECT_EQ(migrated->entries, 0u);
  EXPECT_EQ(migrated->first_lsn, 1u);
  EXPECT_EQ(segment_header_of(log_path(), layout_, 0).first_lsn, 1u);
  EXPECT_EQ(replay(log_path(), small_config())->entries.size(), 0u);
}

// The rewritten checkpoint lets every migrated entry replay without lowering
// an existing checkpoint below what the SSTables may already hold.
TEST_F(WalMigrateTest, CheckpointEndsBelowTheMigratedEntries) {
  struct Case {
    std::optional<std::uint64_t> old_lsn;
    std::uint64_t first_lsn;
    std::uint64_t count;
    std::uint64_t want;
  };
  // With an old checkpoint and entries, the result is the lower of the old LSN and the first
  // migrated LSN minus one: min(100, 101 - 1) = 100 and min(100, 50 - 1) = 49. Without an old
  // checkpoint it is 0.
  const Case cases[] = {
      {std::nullopt, 5, 3, 0},
      {100, 1, 0, 100},  // an emptied log: the counter must stay above 100
      {100, 101, 3, 100},
      {100, 50, 3, 49},
  };
  for (const auto& c : cases) {
    // The previous round left a checkpoint behind, and a case without old_lsn must start with
    // none.
    std::filesystem::remove(checkpoint_path());
    if (c.old_lsn) {
      ASSERT_TRUE(save_checkpoint_meta(checkpoint_path(), CheckpointMeta::at(*c.old_lsn)));
    }
    write_log(entries(c.first_lsn, c.count), 1);
    auto migrated = migrate_legacy_wal(log_path(), checkpoint_path(), small_config());
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_EQ(migrated->checkpoint_lsn, c.want);
    EXPECT_EQ((*load_checkpoint_meta(checkpoint_path()))->lsn, c.want);
  }
}

TEST_F(WalMigrateTest, ADamagedLegacyLogIsLeftAlone) {
  write_log(entries(1, 2), 1);
  // Valid offsets run from 0 to 399, so an end of 400 is just out of range.
  patch_bytes(log_path(), 0, WalSectionHeader::make(0, 400, false).encode());
  EXPECT_EQ(error_text(migrate_legacy_wal(log_path(), checkpoint_path(), small_config())),
            "invalid format: WAL end offset exceeds ring length");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lsm.wal.bak"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "lsm.wal.migrate"));
  EXPECT_FALSE(std::filesystem::exists(checkpoint_path()));
  // Detection still answers here, so it does not depend on the end offset being in range.
  EXPECT_EQ(*detect_wal_format_version(log_path(), 128, 4), 1);
}

}  // namespace
}  // namespace quivel_core
