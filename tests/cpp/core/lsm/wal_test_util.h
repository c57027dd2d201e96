/*
 * Gives write-ahead log tests a private directory, a small ring configuration and helpers that
 * read or damage the log file directly. Segment headers are read, changed in memory and written
 * back with a fresh checksum, while patch_bytes and flip_byte leave stored checksums as they are.
 * replay then reopens the file to show what recovery makes of it. The file helpers keep no state
 * between calls.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "core/crc32.h"
#include "core/lsm/wal.h"

namespace quivel_core {

// Readable test failure output for log entries.
inline void PrintTo(const WalEntry& e, std::ostream* os) {
  *os << "WalEntry{lsn=" << e.lsn << ", kind=" << static_cast<int>(e.kind()) << ", body=" << e.encode_body().size()
      << " bytes}";
}

}  // namespace quivel_core

namespace quivel_core::wal_testing {

// A fresh directory per test, removed afterwards.
class WalDirTest : public ::testing::Test {
 protected:
  // The process id keeps parallel test processes apart, and the suite and test names keep tests of
  // one process apart. remove_all comes first because a reused process id could meet files left by
  // an aborted run; a missing directory is no error for it.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / ("quivel_wal_" + std::to_string(::getpid()) + "_" +
                                                     info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path log_path() const { return dir_ / "lsm.wal"; }

  std::filesystem::path dir_;
};

// Four segments of 100 data bytes: a 400-byte ring.
inline WalConfig small_config(WalSyncMode mode = WalSyncMode::never()) { return WalConfig{mode, 128, 4}; }

// A put whose frame is exactly `frame_size` bytes (20 to 147, or 149 and more).
inline WalEntry put_of_size(std::uint64_t lsn, std::uint64_t frame_size) {
  // The value fills what 20 bytes of overhead leave, or 21 once it reaches 128 bytes: 147 gives a
  // 127-byte value, 149 gives 128. A size of 148 would yield 127 again, and one below 20 would
  // wrap around to a huge length.
  std::uint64_t value_len = frame_size - 20 < 128 ? frame_size - 20 : frame_size - 21;
  return WalEntry{lsn, WalEntry::Put{"k", std::string(value_len, static_cast<char>('a' + lsn % 26))}};
}

// Problems are reported with EXPECT because ASSERT needs a void function; a failed read yields an
// empty string.
inline std::string read_bytes(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t len) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto bytes = wal_read_at(fd, offset, len);
  ::close(fd);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : std::string();
}

inline void patch_bytes(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor is closed before the result is asserted, because a failing ASSERT_TRUE returns
  // at once.
  auto w = wal_write_at(fd, offset, bytes);
  ::close(fd);
  ASSERT_TRUE(w) << w.error();
}

inline void flip_byte(const std::filesystem::path& path, std::uint64_t offset, unsigned char mask = 0x01) {
  std::string b = read_bytes(path, offset, 1);
  // The default mask toggles only the lowest bit, so the same call made twice restores the byte.
  b[0] = static_cast<char>(b[0] ^ mask);
  patch_bytes(path, offset, b);
}

// Rewrites segment `index`'s header with a valid checksum over the given fields.
inline void write_segment_header(const std::filesystem::path& path, const RingLayout& layout, std::uint64_t index,
                                 WalSegmentHeader header) {
  // The checksum covers the first 22 encoded bytes, so the header is encoded once to compute it
  // and again to store it. Taking the header by value leaves the caller's copy unchanged.
  header.crc = crc32(std::string_view(header.encode()).substr(0, 22));
  patch_bytes(path, layout.segment_header_offset(index), header.encode());
}

inline WalSegmentHeader segment_header_of(const std::filesystem::path& path, const RingLayout& layout,
                                          std::uint64_t index) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto h = read_segment_header_allow_legacy(fd, layout.segment_size, index);
  ::close(fd);
  EXPECT_TRUE(h) << h.error();
  return h ? *h : WalSegmentHeader{};
}

inline WalSectionHeader section_header_of(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto h = load_section_header(fd);
  ::close(fd);
  EXPECT_TRUE(h) << h.error();
  return h ? *h : WalSectionHeader{};
}

// Marks every segment header of the log with `version`, as a legacy log has it.
inline void set_segment_versions(const std::filesystem::path& path, const RingLayout& layout, std::uint16_t version) {
  for (std::uint64_t i = 0; i < layout.max_segments; ++i) {
    auto h = segment_header_of(path, layout, i);
    h.version = version;
    write_segment_header(path, layout, i, h);
  }
}

inline Result<WalReplayOutcome> replay(const std::filesystem::path& path, const WalConfig& config) {
  auto reader = WalReader::open(path, config);
  if (!reader) return fail(reader.error());
  return reader->replay_with_resync();
}

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

}  // namespace quivel_core::wal_testing
