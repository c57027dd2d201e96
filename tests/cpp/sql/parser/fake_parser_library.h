#pragma once

// A stand-in for the parser library behind the bridge's function table:
// the same C functions, answering with canned versions, statuses and
// documents, and keeping account of every buffer it hands out and gets back.
// One at a time; it takes the library's place while it lives.

#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "parser/quivel_sql_parser.h"
#include "sql/parser/ffi.h"

namespace quivel_sql::testing {

class FakeParserLibrary {
 public:
  FakeParserLibrary();
  ~FakeParserLibrary();
  FakeParserLibrary(const FakeParserLibrary&) = delete;
  FakeParserLibrary& operator=(const FakeParserLibrary&) = delete;

  // Canned answers; the default answer is an error message.
  const char* version = "0.25.0";
  std::function<ParseResult(std::string_view text)> answer;

  // Results whose buffers come from this fake.
  ParseResult document(std::string_view bytes);
  ParseResult document_claiming(std::string_view bytes, std::int32_t length);  // payload_len as given
  ParseResult message(std::string_view text);
  ParseResult rejected(std::uint8_t reason);
  // The linked library's own answer, its buffers accounted for as well.
  ParseResult linked(std::string_view text);

  std::atomic<int> init_calls = 0;
  std::vector<std::string> texts;  // every text parse_sql received, in order

  // Buffers handed out and not released exactly once (0: all went back once).
  int unbalanced_buffers() const;
  int released_buffers() const;

 private:
  static void init() noexcept;
  static const char* current_version() noexcept;
  static ParseResult parse(const char* text, std::int32_t length) noexcept;
  static void release(void* buffer) noexcept;

  void* own(std::string_view bytes, bool nul_terminated);

  mutable std::mutex mutex_;  // parses may overlap
  std::map<void*, int> releases_;  // handed-out buffer -> times released
  std::map<void*, bool> from_linked_;
  int released_ = 0;
  parser_ffi::ScopedLibrary scope_;
};

}  // namespace quivel_sql::testing
