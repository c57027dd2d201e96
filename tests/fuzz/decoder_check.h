#pragma once

// What the fuzz targets of the stored-byte and outside-text decoders share:
// the tally of the distinct errors a run reached, and the abort that shows
// a broken rule with the input in hex.
//
// A decoder's error names offsets, counts and lengths of the input at hand,
// so the targets fold every number in it to "#": one check counts once
// however many inputs it refused.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.h"

namespace quivel_fuzz {

// `text` with every number in it replaced by "#"; digits that end a word
// (V08, u64) are part of its name and stay.
inline std::string fold_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      out += text[i];
      continue;
    }
    const bool in_word = i > 0 && std::isalpha(static_cast<unsigned char>(text[i - 1]));
    const std::size_t start = i;
    while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
    if (in_word) {
      out.append(text.substr(start, i + 1 - start));
    } else {
      out += '#';
    }
  }
  return out;
}

// `text` with what stands between each pair of `quote` characters replaced
// by "?": the part of a message that quotes the input.
inline std::string fold_quoted(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] != quote) continue;
    const std::size_t close = text.find(quote, i + 1);
    if (close == std::string_view::npos) continue;
    out += '?';
    out += quote;
    i = close;
  }
  return out;
}

class ErrorTally {
 public:
  // Notes `text` as given: the caller folds what varies with the input.
  void note(std::string_view text) {
    if (seen_.find(text) == seen_.end()) seen_.emplace(text);
  }
  std::vector<std::string> texts() const { return {seen_.begin(), seen_.end()}; }

 private:
  std::set<std::string, std::less<>> seen_;
};

// The target's one tally.
inline ErrorTally& error_tally() {
  static ErrorTally tally;
  return tally;
}

inline std::string hex_prefix(std::string_view bytes, std::size_t limit = 256) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < std::min(bytes.size(), limit); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

[[noreturn]] inline void broken(std::string_view target, std::string_view what, std::string_view input) {
  std::fprintf(stderr, "%.*s: %.*s\n  input (%zu bytes): %s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(what.size()), what.data(), input.size(), hex_prefix(input).c_str());
  std::abort();
}

// Replaces the file at `path` with `bytes`, for the targets whose decoders
// read files; false when it could not be written whole.
inline bool write_input_file(const char* path, std::string_view bytes) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = quivel_core::write_all(fd, bytes).has_value();
  return ::close(fd) == 0 && written;
}

// Runs `f`: an exception out of a decoder is a broken rule too, be it an
// internal fault or an allocation the input's claims made too large.
template <class F>
int guarded(std::string_view target, std::string_view input, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    broken(target, std::string("exception: ") + e.what(), input);
  }
}

}  // namespace quivel_fuzz
