/*
 * Entries made here are written through write_sstable into the fixture's directory, and the
 * resulting file can then be read back or altered as raw bytes. Larger edits work on a string from
 * file_bytes, which goes back to disk through write_file; if bytes ahead of the footer changed,
 * reseal has to run in between for the whole-file checksum to match.
 */
#pragma once

// Shared helpers of the SSTable tests: a private directory per test and
// raw access to the bytes of a file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/binary_record.h"
#include "core/crc32.h"
#include "core/lsm/sstable.h"

namespace quivel_core {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SSTableEntry. An entry put("a", "x", 4, 1) prints as {"a" = "x" @4.1}.
inline void PrintTo(const SSTableEntry& e, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(e.key) << " = "
      << (e.value ? ::testing::PrintToString(*e.value) : std::string("<deleted>")) << " @" << e.seq << "." << e.op_index
      << "}";
}

}  // namespace quivel_core

namespace quivel_core::testing {

inline SSTableEntry put(std::string key, std::string value, std::uint64_t seq, std::uint64_t op = 0) {
  return SSTableEntry{std::move(key), std::move(value), seq, op};
}

// A deletion is an entry with no value, which differs from put with an empty string.
inline SSTableEntry del(std::string key, std::uint64_t seq, std::uint64_t op = 0) {
  return SSTableEntry{std::move(key), std::nullopt, seq, op};
}

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwrites one byte in place (cheaper than rewriting the file).
inline void patch_byte(const std::filesystem::path& p, std::size_t pos, char byte) {
  // Opening with both in and out keeps the existing contents; out alone would truncate the file.
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(pos));
  f.put(byte);
}

inline std::uint32_t le_u32(std::string_view b, std::size_t pos) {
  // At least four bytes must remain at pos, as the result is dereferenced unchecked.
  BinaryReader r(b.substr(pos, 4));
  return *r.u32();
}

inline std::uint64_t le_u64(std::string_view b, std::size_t pos) {
  BinaryReader r(b.substr(pos, 8));
  return *r.u64();
}

inline void set_u32(std::string& b, std::size_t pos, std::uint32_t v) {
  BinaryWriter w;
  w.u32(v);
  b.replace(pos, 4, w.data());
}

inline void set_u64(std::string& b, std::size_t pos, std::uint64_t v) {
  BinaryWriter w;
  w.u64(v);
  b.replace(pos, 8, w.data());
}

// Recomputes the footer's whole-file checksum after an edit, so a test
// reaches the checks behind it.
inline void reseal(std::string& b) {
  // Needs at least a whole footer in b, or the unsigned subtraction wraps.
  const std::size_t footer = b.size() - kSSTableFooterSize;
  // The sum covers only the bytes before the footer, and no other checksum in the file is
  // refreshed.
  set_u32(b, footer + 40, crc32(std::string_view(b).substr(0, footer)));
}

inline std::string error_text(const Error& e) { return e.message(); }

// A fresh directory under the system's temporary directory, removed with the fixture.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps concurrent runs apart, the suite and test names the tests within one.
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("quivel_sstable_") + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" +
            info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path file(const std::string& name = "1.sst") const { return dir_ / name; }

  // Entries are passed on in the order given. A failed write is recorded as a test failure, yet
  // the path is still returned.
  std::filesystem::path write(const std::vector<SSTableEntry>& entries, const SSTableWriterOptions& options = {},
                              const std::string& name = "1.sst") const {
    auto p = file(name);
    auto r = write_sstable(p, entries, options);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return p;
  }

  // TearDown removes whatever this names at the end, so a derived SetUp that repoints it must
  // remove the first directory itself.
  std::filesystem::path dir_;
};

}  // namespace quivel_core::testing
