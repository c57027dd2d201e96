/*
 * Compiles a glob into bit masks and runs them over a key as an automaton whose live states are
 * the set bits. compile turns each literal or ? into a step to the next state and each star into a
 * self-loop, then fills enter_ and loop_ from them. matches starts with state 0 alone and, for
 * each key byte, shifts the set, filters it by that byte's mask and adds back the looping states.
 * The key matches if the accepting state is live at the end.
 */
#include "core/kv/glob.h"

#include <utility>

namespace quivel_core {

namespace {

constexpr std::size_t kWordBits = 64;

void set_bit(std::uint64_t* set, std::size_t state) {
  set[state / kWordBits] |= std::uint64_t{1} << (state % kWordBits);
}

bool has_bit(const std::uint64_t* set, std::size_t state) {
  return (set[state / kWordBits] >> (state % kWordBits)) & 1;
}

}  // namespace

Result<GlobMatcher> GlobMatcher::compile(std::string_view glob) {
  // State i means "the first i byte-matching glob items are matched"; a star
  // becomes a self-loop on the state it follows.
  struct Item {
    bool any;
    unsigned char byte;
  };
  std::vector<Item> items;
  std::vector<bool> loops(1, false);
  GlobMatcher m;
  bool escaped = false;
  bool in_prefix = true;
  auto literal = [&](unsigned char b) {
    items.push_back({false, b});
    loops.push_back(false);
    // An escaped star comes through here too, so the glob a\*b*c has the prefix a*b.
    if (in_prefix) m.prefix_.push_back(static_cast<char>(b));
  };
  for (char ch : glob) {
    auto b = static_cast<unsigned char>(ch);
    if (escaped) {
      escaped = false;
      literal(b);
    } else if (b == '\\') {
      escaped = true;
    } else if (b == '*') {
      in_prefix = false;
      // Repeated stars set the same flag, so a**b compiles exactly as a*b does.
      loops.back() = true;
    } else if (b == '?') {
      in_prefix = false;
      items.push_back({true, 0});
      loops.push_back(false);
    } else {
      literal(b);
    }
  }
  if (escaped) return fail(Error::InvalidParameter{"pattern", "glob ends with an escape byte"});

  m.tokens_ = items.size();
  // There are tokens_ + 1 states to hold, so 63 items still fit one word, (63 + 64) / 64 = 1,
  // while 64 items take two.
  m.words_ = (m.tokens_ + kWordBits) / kWordBits;
  m.enter_.assign(256 * m.words_, 0);
  m.loop_.assign(m.words_, 0);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].any) {
      for (std::size_t c = 0; c < 256; ++c) set_bit(&m.enter_[c * m.words_], i + 1);
    } else {
      set_bit(&m.enter_[items[i].byte * m.words_], i + 1);
    }
  }
  for (std::size_t s = 0; s < loops.size(); ++s) {
    if (loops[s]) set_bit(m.loop_.data(), s);
  }
  return m;
}

bool GlobMatcher::matches(std::string_view key) const {
  // Once the accepting state loops, every continuation matches.
  const bool accept_loops = has_bit(loop_.data(), tokens_);
  if (words_ == 1) {
    // One word means tokens_ is at most 63, which keeps this shift in range.
    const std::uint64_t accept = std::uint64_t{1} << tokens_;
    const std::uint64_t loop = loop_[0];
    std::uint64_t states = 1;
    for (char ch : key) {
      if (accept_loops && (states & accept)) return true;
      // With a*b and the key axb, the set goes from 001 to 010 on a, stays 010 on x through the
      // loop, and becomes 110 on b, where bit 2 accepts.
      states = ((states << 1) & enter_[static_cast<unsigned char>(ch)]) | (states & loop);
      if (states == 0) return false;
    }
    return (states & accept) != 0;
  }

  std::vector<std::uint64_t> states(words_, 0);
  std::vector<std::uint64_t> next(words_, 0);
  states[0] = 1;
  for (char ch : key) {
    if (accept_loops && has_bit(states.data(), tokens_)) return true;
    const std::uint64_t* enter = &enter_[static_cast<unsigned char>(ch) * words_];
    std::uint64_t carry = 0;
    std::uint64_t any = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      std::uint64_t shifted = (states[w] << 1) | carry;
      // The top bit moves into bit 0 of the next word, so state 63 can step to state 64.
      carry = states[w] >> (kWordBits - 1);
      next[w] = (shifted & enter[w]) | (states[w] & loop_[w]);
      any |= next[w];
    }
    if (any == 0) return false;
    states.swap(next);
  }
  return has_bit(states.data(), tokens_);
}

}  // namespace quivel_core
