/*
 * Keeps the parser library's function table behind an atomic pointer that a test scope can swap,
 * and starts each binding on its first request.
 */
#include "sql/parser/ffi.h"

#include <atomic>
#include <mutex>

namespace quivel_sql::parser_ffi {

// A library with its once-only start.
struct LibraryBinding {
  Library library;
  std::once_flag started;
};

namespace {

LibraryBinding& linked_binding() {
  static LibraryBinding binding{
      Library{&quivel_parser_init, &quivel_parser_version, &quivel_parse_sql, &quivel_free_buffer}, {}};
  return binding;
}

// Null means the linked library.
std::atomic<LibraryBinding*> active_binding{nullptr};

LibraryBinding& current() {
  LibraryBinding* b = active_binding.load(std::memory_order_acquire);
  return b != nullptr ? *b : linked_binding();
}

}  // namespace

const Library& started_library() {
  LibraryBinding& b = current();
  // The flag lives in the binding, so a library restored after a test is not started twice.
  std::call_once(b.started, [&] { b.library.init(); });
  return b.library;
}

bool linked_library_in_use() { return active_binding.load(std::memory_order_acquire) == nullptr; }

ScopedLibrary::ScopedLibrary(const Library& library)
    : binding_(new LibraryBinding{library, {}}), previous_(active_binding.load(std::memory_order_acquire)) {
  active_binding.store(binding_, std::memory_order_release);
}

ScopedLibrary::~ScopedLibrary() {
  // Nested scopes must end in reverse order, or this would make a freed binding current.
  active_binding.store(previous_, std::memory_order_release);
  delete binding_;
}

}  // namespace quivel_sql::parser_ffi
