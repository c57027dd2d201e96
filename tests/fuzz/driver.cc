// A stand-alone fuzz driver for compilers without libFuzzer. It has no
// coverage feedback: it mutates the target's seeds, keeps a sample of the
// mutants the target did not reject (returned -1 for, as under libFuzzer)
// to mutate further, and mixes in random inputs.
//
//   target SECONDS [SEED] [DIR...]   runs for SECONDS from the target's
//                                    seeds and the files of each DIR; the
//                                    same SEED and seeds replay the same
//                                    sequence of inputs
//   target FILE...                   runs each file once
//
// Either way a target that counts its decoders' errors has the count
// printed at the end (and each text with QUIVEL_FUZZ_LIST_ERRORS set).
//
// When a run dies (a sanitizer report, an abort, a crash) the input is
// written to fuzz-crash-input in the working directory first.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/driver.h"

#if defined(__has_include)
#if __has_include(<sanitizer/common_interface_defs.h>) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__))
#include <sanitizer/common_interface_defs.h>
#define QUIVEL_FUZZ_DEATH_CALLBACK 1
#endif
#endif

#ifdef QUIVEL_FUZZ_DEATH_CALLBACK
// GCC links UBSan as a runtime of its own beside ASan's, whose death
// callback UBSan never calls: its reports abort instead, so that the
// SIGABRT handler below writes the input as for a target's failed check.
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }
#endif

namespace {

constexpr std::size_t kMaxInput = 1 << 16;
constexpr std::size_t kMaxPool = 1024;
constexpr const char* kCrashFile = "fuzz-crash-input";

// The input being run, for the crash dump; written only between runs.
const std::string* g_current = nullptr;

void dump_current() {
  if (g_current == nullptr) return;
  int fd = ::open(kCrashFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const char* p = g_current->data();
  std::size_t left = g_current->size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  static const char kNote[] = "fuzz driver: input written to fuzz-crash-input\n";
  (void)!::write(2, kNote, sizeof kNote - 1);
}

void on_signal(int sig) {
  dump_current();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install_crash_dump() {
#ifdef QUIVEL_FUZZ_DEATH_CALLBACK
  // The sanitizers call this before they exit on a report of theirs.
  __sanitizer_set_death_callback(dump_current);
#endif
  // The fatal signals nobody handles yet: all of them in a plain build; in
  // a sanitizer build the ones the sanitizer leaves alone, SIGABRT among
  // them by default, so a target's own failed check is dumped as well.
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_DFL) {
      std::signal(sig, on_signal);
    }
  }
}

// False when the target rejects the input as a base for further mutation.
bool run(const std::string& input) {
  g_current = &input;
  int r = LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  g_current = nullptr;
  return r != -1;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::string_view alphabet) : rng_(seed), alphabet_(alphabet) {
    if (alphabet_.empty()) alphabet_ = std::string_view("\0\xff", 2);
  }

  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool one_in(std::size_t n) { return below(n) == 0; }

  char token() { return alphabet_[below(alphabet_.size())]; }

  std::string random_input() {
    std::string s(below(257), '\0');
    for (char& c : s) c = one_in(4) ? static_cast<char>(below(256)) : token();
    return s;
  }

  void mutate(std::string& s, const std::vector<std::string>& pool) {
    // Mostly one or two steps: each one tends to break the input's shape.
    std::size_t steps = 1;
    while (steps < 8 && one_in(2)) ++steps;
    for (std::size_t k = 0; k < steps; ++k) {
      switch (below(8)) {
        case 0:  // flip one bit
          if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:  // replace a byte
          if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
          break;
        case 2: {  // insert a few structural bytes
          std::string ins(1 + below(4), '\0');
          for (char& c : ins) c = token();
          s.insert(below(s.size() + 1), ins);
          break;
        }
        case 3: {  // insert a run of digits
          std::string ins(1 + below(24), '0');
          for (char& c : ins) c = static_cast<char>('0' + below(10));
          s.insert(below(s.size() + 1), ins);
          break;
        }
        case 4:  // truncate
          s.resize(below(s.size() + 1));
          break;
        case 5:  // erase a range
          if (!s.empty()) {
            std::size_t at = below(s.size());
            s.erase(at, 1 + below(std::min<std::size_t>(16, s.size() - at)));
          }
          break;
        case 6:  // duplicate a slice in place
          if (!s.empty()) {
            std::size_t at = below(s.size());
            std::string slice = s.substr(at, 1 + below(s.size() - at));
            s.insert(below(s.size() + 1), slice);
          }
          break;
        default: {  // splice in part of another input
          const std::string& other = pool[below(pool.size())];
          if (!other.empty()) {
            std::size_t at = below(other.size());
            s.insert(below(s.size() + 1), other.substr(at, 1 + below(other.size() - at)));
          }
          break;
        }
      }
      if (s.size() > kMaxInput) s.resize(kMaxInput);
    }
  }

 private:
  std::mt19937_64 rng_;
  std::string_view alphabet_;
};

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void report_errors(const char* argv0) {
  if (quivel_fuzz::distinct_errors == nullptr) return;
  const std::vector<std::string> errors = quivel_fuzz::distinct_errors();
  const std::string name = std::filesystem::path(argv0).filename().string();
  std::fprintf(stderr, "%s: %zu distinct errors\n", name.c_str(), errors.size());
  if (std::getenv("QUIVEL_FUZZ_LIST_ERRORS") == nullptr) return;
  for (const std::string& e : errors) std::fprintf(stderr, "  %s\n", e.c_str());
}

int run_files(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::optional<std::string> input = read_file(argv[i]);
    if (!input) {
      std::fprintf(stderr, "fuzz driver: cannot read %s\n", argv[i]);
      return 2;
    }
    run(*input);
    std::fprintf(stderr, "fuzz driver: %s ok\n", argv[i]);
  }
  return 0;
}

// The files of `dir` in the order of their names, so that a seed replays
// the same run wherever the corpus is checked out.
bool add_corpus(const char* dir, std::vector<std::string>& pool) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  if (ec) {
    std::fprintf(stderr, "fuzz driver: cannot read the corpus %s: %s\n", dir, ec.message().c_str());
    return false;
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::optional<std::string> input = read_file(file.c_str());
    if (!input) {
      std::fprintf(stderr, "fuzz driver: cannot read %s\n", file.c_str());
      return false;
    }
    pool.push_back(std::move(*input));
  }
  return true;
}

int run_for(double seconds, std::uint64_t seed, int dirs, char** dir) {
  std::vector<std::string> pool = quivel_fuzz::seed_inputs();
  for (int i = 0; i < dirs; ++i) {
    if (!add_corpus(dir[i], pool)) return 2;
  }
  if (pool.empty()) pool.emplace_back();
  const std::size_t seeds = pool.size();
  Mutator m(seed, quivel_fuzz::insert_alphabet());
  std::fprintf(stderr, "fuzz driver: %zu seeds, seed %llu, %.0f s\n", seeds, static_cast<unsigned long long>(seed),
               seconds);

  for (const std::string& s : pool) run(s);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
  std::uint64_t runs = 0;
  std::string input;
  while ((runs & 63) != 0 || std::chrono::steady_clock::now() < end) {
    if (m.one_in(10)) {
      input = m.random_input();
    } else {
      input = pool[m.below(pool.size())];
      m.mutate(input, pool);
    }
    bool keep = run(input);
    ++runs;
    // A sample of the mutants joins the pool, so mutations stack up.
    if (keep && m.one_in(8)) {
      if (pool.size() < kMaxPool) {
        pool.push_back(input);
      } else {
        pool[seeds + m.below(kMaxPool - seeds)] = input;
      }
    }
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "fuzz driver: %llu runs in %.1f s (%.0f/s), no failure\n", static_cast<unsigned long long>(runs),
               elapsed, static_cast<double>(runs) / elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  install_crash_dump();
  if (argc >= 2) {
    char* end = nullptr;
    double seconds = std::strtod(argv[1], &end);
    if (end != argv[1] && *end == '\0') {
      int next = 2;
      std::uint64_t seed = std::random_device{}();
      if (argc > next) {
        char* seed_end = nullptr;
        const unsigned long long given = std::strtoull(argv[next], &seed_end, 10);
        if (seed_end != argv[next] && *seed_end == '\0') {
          seed = given;
          ++next;
        }
      }
      const int rc = run_for(seconds, seed, argc - next, argv + next);
      if (rc == 0) report_errors(argv[0]);
      return rc;
    }
    const int rc = run_files(argc, argv);
    if (rc == 0) report_errors(argv[0]);
    return rc;
  }
  std::fprintf(stderr, "usage: %s SECONDS [SEED] [DIR...] | %s FILE...\n", argv[0], argv[0]);
  return 2;
}
