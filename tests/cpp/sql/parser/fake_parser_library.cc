/*
 * Puts a table of four functions in the parser library's place and counts how often each buffer it
 * hands out comes back. A parse call records the text it received and returns whatever the answer
 * callback gives, which can be built with the result methods here. Each buffer made here or taken
 * from the linked library is entered in two maps, one for its release count and one for the
 * allocator it belongs to. Release looks the buffer up, counts it and frees it the first time. One
 * mutex guards those maps and the counts, as parses may overlap.
 */
#include "sql/parser/fake_parser_library.h"

#include <cstdlib>
#include <cstring>

namespace quivel_sql::testing {

namespace {
// The functions in the table are static and get no context argument, so they reach the living
// instance through this pointer. It is null outside a fake's lifetime, and a second fake would
// overwrite it.
FakeParserLibrary* active = nullptr;
}  // namespace

FakeParserLibrary::FakeParserLibrary()
    : scope_(parser_ffi::Library{&FakeParserLibrary::init, &FakeParserLibrary::current_version,
                                 &FakeParserLibrary::parse, &FakeParserLibrary::release}) {
  active = this;
}

FakeParserLibrary::~FakeParserLibrary() {
  // Whatever a test left behind goes back where it came from.
  for (auto& [buffer, times] : releases_) {
    // A count of 0 means the buffer never came back. Any other count means release() has freed it
    // already, so freeing it here again would be a double free.
    if (times == 0) from_linked_[buffer] ? quivel_free_buffer(buffer) : std::free(buffer);
  }
  active = nullptr;
}

void* FakeParserLibrary::own(std::string_view bytes, bool nul_terminated) {
  // The spare byte keeps the request above zero: malloc(0) may return null, and an empty document
  // would then have no buffer to track.
  void* buffer = std::malloc(bytes.size() + (nul_terminated ? 1 : 0) + 1);
  std::memcpy(buffer, bytes.data(), bytes.size());
  if (nul_terminated) static_cast<char*>(buffer)[bytes.size()] = '\0';
  const std::lock_guard lock(mutex_);
  // malloc may hand out an address that was freed earlier. Setting the count back to 0 makes the
  // next release the first one again, so the new buffer is freed.
  releases_[buffer] = 0;
  from_linked_[buffer] = false;
  return buffer;
}

ParseResult FakeParserLibrary::document(std::string_view bytes) {
  return document_claiming(bytes, static_cast<std::int32_t>(bytes.size()));
}

// The claimed length goes into payload_len unchecked, while the buffer holds bytes.size() bytes,
// so the two can be made to disagree.
ParseResult FakeParserLibrary::document_claiming(std::string_view bytes, std::int32_t length) {
  ParseResult r{};
  r.status = 0;
  r.payload = static_cast<std::uint8_t*>(own(bytes, false));
  r.payload_len = length;
  return r;
}

ParseResult FakeParserLibrary::message(std::string_view text) {
  ParseResult r{};
  r.status = 1;
  r.message = static_cast<char*>(own(text, true));
  r.message_len = static_cast<std::int32_t>(text.size());
  return r;
}

ParseResult FakeParserLibrary::rejected(std::uint8_t reason) {
  ParseResult r{};
  r.status = 2;
  // The byte is written at offset 4 of the result's raw memory, so this line depends on the layout
  // of ParseResult and must follow any change to it.
  std::memcpy(reinterpret_cast<unsigned char*>(&r) + 4, &reason, 1);
  return r;
}

// The linked library allocates these buffers, so they are marked as its own and release() gives
// them to quivel_free_buffer instead of std::free.
ParseResult FakeParserLibrary::linked(std::string_view text) {
  ParseResult r = quivel_parse_sql(text.data(), static_cast<std::int32_t>(text.size()));
  const std::lock_guard lock(mutex_);
  for (void* buffer : {static_cast<void*>(r.payload), static_cast<void*>(r.message)}) {
    if (buffer == nullptr) continue;
    releases_[buffer] = 0;
    from_linked_[buffer] = true;
  }
  return r;
}

int FakeParserLibrary::released_buffers() const {
  const std::lock_guard lock(mutex_);
  return released_;
}

int FakeParserLibrary::unbalanced_buffers() const {
  const std::lock_guard lock(mutex_);
  int n = 0;
  // Both a forgotten and a repeated release count as one: release counts of 1, 0 and 2 give 2.
  for (const auto& [buffer, times] : releases_) n += times != 1 ? 1 : 0;
  return n;
}

void FakeParserLibrary::init() noexcept { ++active->init_calls; }

const char* FakeParserLibrary::current_version() noexcept { return active->version; }

ParseResult FakeParserLibrary::parse(const char* text, std::int32_t length) noexcept {
  const std::string_view received(text, static_cast<std::size_t>(length));
  {
    // The lock ends before the answer runs, because message() and document() take the same
    // non-recursive mutex in own() and would deadlock under it.
    const std::lock_guard lock(active->mutex_);
    active->texts.emplace_back(received);
  }
  if (!active->answer) return active->message("no answer set");
  return active->answer(received);
}

void FakeParserLibrary::release(void* buffer) noexcept {
  if (buffer == nullptr) return;
  const std::lock_guard lock(active->mutex_);
  ++active->released_;
  auto it = active->releases_.find(buffer);
  if (it == active->releases_.end()) std::abort();  // not one of ours: the bridge freed something foreign
  // Only the first release frees. A second one just raises the count, so it shows up in
  // unbalanced_buffers() instead of corrupting the heap.
  if (++it->second == 1) active->from_linked_[buffer] ? quivel_free_buffer(buffer) : std::free(buffer);
}

}  // namespace quivel_sql::testing
