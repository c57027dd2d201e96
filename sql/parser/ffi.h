#pragma once

// The parser library as the bridge reaches it: its C functions behind one
// small table, so that a test can put a double in the library's place
// without a second link of the same symbols. Outside tests the table is the
// linked library, for the life of the process.

#include <cstdint>

#include "parser/quivel_sql_parser.h"

namespace quivel_sql::parser_ffi {

struct Library {
  void (*init)() noexcept;
  const char* (*version)() noexcept;
  ParseResult (*parse_sql)(const char* text, std::int32_t length) noexcept;
  void (*free_buffer)(void* buffer) noexcept;
};

// The library in use, started: its init has run exactly once before this
// returns. Concurrent first callers wait for that one init to finish.
const Library& started_library();

// Whether the library in use is the linked one, no test's double in its
// place: only then may a road around the library stand for its answer.
bool linked_library_in_use();

struct LibraryBinding;

// Puts `library` in place of the current one until destruction, with a start
// of its own. For tests only: no parse may run while one is made or undone.
class ScopedLibrary {
 public:
  explicit ScopedLibrary(const Library& library);
  ~ScopedLibrary();
  ScopedLibrary(const ScopedLibrary&) = delete;
  ScopedLibrary& operator=(const ScopedLibrary&) = delete;

 private:
  LibraryBinding* binding_;
  LibraryBinding* previous_;
};

}  // namespace quivel_sql::parser_ffi
