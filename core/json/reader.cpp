// The parser: one pass over the bytes with an explicit stack of open
// arrays and objects, so nesting costs heap, never native stack. The values
// of open containers gather on two shared stacks and move into a vector of
// their exact size when the container closes, so each array or object
// allocates once however it grows.

#include <absl/hash/hash.h>

#include <array>
#include <cstring>
#include <memory>

#include "core/hash_table.h"
#include "core/json/json.h"
#include "core/json/lexer.h"

namespace quivel_core::json {

using namespace detail;

namespace {

// Members of a large object by key, so repeated keys are found without a
// scan per member. It holds indexes into the member vector, which may
// reallocate while the object fills.
struct KeyHash {
  using is_transparent = void;
  const Object* members;
  std::size_t operator()(std::size_t i) const { return absl::Hash<std::string_view>{}((*members)[i].key); }
  std::size_t operator()(std::string_view k) const { return absl::Hash<std::string_view>{}(k); }
};

struct KeyEq {
  using is_transparent = void;
  const Object* members;
  bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].key == (*members)[b].key; }
  bool operator()(std::size_t a, std::string_view b) const { return (*members)[a].key == b; }
  bool operator()(std::string_view a, std::size_t b) const { return a == (*members)[b].key; }
};

// Destroys a value's tree without recursing once per level: whatever
// max_depth a caller allows, dropping a partial or replaced value must not
// exhaust the stack.
void dismantle(Value& v) {
  std::vector<Value> pending;
  auto detach = [&pending](Value& from) {
    auto nested = [](const Value& e) {
      return (e.is_array() && !e.as_array().empty()) || (e.is_object() && !e.as_object().empty());
    };
    if (from.is_array()) {
      for (Value& e : from.as_array()) {
        if (nested(e)) pending.push_back(std::move(e));
      }
    } else if (from.is_object()) {
      for (Member& m : from.as_object()) {
        if (nested(m.value)) pending.push_back(std::move(m.value));
      }
    }
    from = Value();
  };
  detach(v);
  while (!pending.empty()) {
    Value e = std::move(pending.back());
    pending.pop_back();
    detach(e);
  }
}

using KeyIndex = FlatHashSet<std::size_t, KeyHash, KeyEq>;

// Below this many members a linear scan finds a repeated key faster than
// building an index.
constexpr std::size_t kIndexedObjectSize = 16;

}  // namespace

class Reader : detail::Lexer {
 public:
  Reader(std::string_view text, const ParseOptions& options)
      : Lexer(text),
        max_depth_(options.max_depth),
        keep_all_(options.duplicates == ParseOptions::Duplicates::KeepAll) {}

  Result<Value> run() {
    if (!document()) {
      dismantle(root_);
      for (Value& v : values_) dismantle(v);
      for (Member& m : members_) dismantle(m.value);
      return std::unexpected(error());
    }
    return std::move(root_);
  }

 private:
  // An open array or object. Its elements or members so far are the tail
  // of values_ or members_ from `start`; on closing they move into one
  // vector of exactly their size.
  struct Frame {
    bool object;
    std::size_t start;
    std::size_t pending = 0;  // the member whose value is being read
    std::unique_ptr<KeyIndex> index;
  };

  // Where a finished value goes: the document, the open array, or the
  // member of the open object whose key was just read.
  Value& slot() {
    if (frames_.empty()) return root_;
    Frame& f = frames_.back();
    if (f.object) return members_[f.pending].value;
    return values_.emplace_back();
  }

  bool document();
  bool open_container(bool& closed);
  void close_container();
  bool next_in_container(bool& done);
  bool member();
  void add_member(std::string&& key);
  bool number(Value& out);

  std::size_t max_depth_;
  bool keep_all_;
  Value root_;
  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<Member> members_;
};

bool Reader::document() {
  for (;;) {
    skip_whitespace();
    if (i_ == n_) return fail_eof(kEofValue);
    switch (p_[i_]) {
      case '[':
      case '{': {
        bool closed = false;
        if (!open_container(closed)) return false;
        if (!closed) continue;
        break;
      }
      case '"': {
        ++i_;
        std::string s;
        if (!string(s)) return false;
        slot().v_ = std::move(s);
        break;
      }
      case 't':
        if (!word("true")) return false;
        slot().v_ = true;
        break;
      case 'f':
        if (!word("false")) return false;
        slot().v_ = false;
        break;
      case 'n':
        if (!word("null")) return false;
        slot();  // a slot starts out null
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!number(slot())) return false;
        break;
      default:
        return fail_at(kExpectedValue, i_);
    }
    bool done = false;
    if (!next_in_container(done)) return false;
    if (done) return true;
  }
}

// At '[' or '{'. Either the container is empty and `closed` at once, or
// its first value (after the first key) is to be read next.
bool Reader::open_container(bool& closed) {
  const bool object = p_[i_] == '{';
  if (frames_.size() >= max_depth_) return fail_at(kRecursionLimit, i_);
  ++i_;
  frames_.push_back(Frame{object, object ? members_.size() : values_.size(), 0, nullptr});
  skip_whitespace();
  if (i_ == n_) return fail_eof(object ? kEofObject : kEofList);
  if (p_[i_] == (object ? '}' : ']')) {
    ++i_;
    close_container();
    closed = true;
    return true;
  }
  if (!object) return true;
  if (p_[i_] != '"') return fail_at(kKeyMustBeString, i_);
  return member();
}

void Reader::close_container() {
  Frame& f = frames_.back();
  if (f.object) {
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(f.start);
    Object members(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
    members_.erase(first, members_.end());
    frames_.pop_back();
    slot().v_ = std::move(members);
  } else {
    auto first = values_.begin() + static_cast<std::ptrdiff_t>(f.start);
    Array elements(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    frames_.pop_back();
    slot().v_ = std::move(elements);
  }
}

// After a complete value: closes every container that ends here, then
// either stands before the next value or reports the document `done`.
bool Reader::next_in_container(bool& done) {
  for (;;) {
    skip_whitespace();
    if (frames_.empty()) {
      if (i_ != n_) return fail_at(kTrailingCharacters, i_);
      done = true;
      return true;
    }
    const bool object = frames_.back().object;
    const char close = object ? '}' : ']';
    if (i_ == n_) return fail_eof(object ? kEofObject : kEofList);
    unsigned char c = p_[i_];
    if (c == close) {
      ++i_;
      close_container();
      continue;
    }
    if (c != ',') return fail_at(object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd, i_);
    ++i_;
    skip_whitespace();
    if (i_ == n_) return fail_eof(object ? kEofObject : kEofValue);
    if (p_[i_] == close) return fail_at(kTrailingComma, i_);
    if (!object) return true;
    if (p_[i_] != '"') return fail_at(kKeyMustBeString, i_);
    return member();
  }
}

// At the opening quote of a key: reads the key and its colon, and makes
// its member the one whose value is read next.
bool Reader::member() {
  ++i_;
  std::string key;
  if (!string(key)) return false;
  skip_whitespace();
  if (i_ == n_) return fail_eof(kEofObject);
  if (p_[i_] != ':') return fail_at(kExpectedColon, i_);
  ++i_;
  add_member(std::move(key));
  return true;
}

void Reader::add_member(std::string&& key) {
  Frame& f = frames_.back();
  if (!keep_all_) {
    std::size_t existing = members_.size();
    if (f.index) {
      auto it = f.index->find(std::string_view(key));
      if (it != f.index->end()) existing = *it;
    } else {
      for (std::size_t k = f.start; k < members_.size(); ++k) {
        if (members_[k].key == key) {
          existing = k;
          break;
        }
      }
    }
    if (existing < members_.size()) {
      dismantle(members_[existing].value);
      f.pending = existing;
      return;
    }
  }
  f.pending = members_.size();
  members_.push_back(Member{std::move(key), Value()});
  if (keep_all_) return;
  if (f.index) {
    f.index->insert(f.pending);
  } else if (members_.size() - f.start >= kIndexedObjectSize) {
    f.index = std::make_unique<KeyIndex>(2 * kIndexedObjectSize, KeyHash{&members_}, KeyEq{&members_});
    for (std::size_t k = f.start; k < members_.size(); ++k) f.index->insert(k);
  }
}

// At '-' or a digit; the text is kept exactly as written.
bool Reader::number(Value& out) {
  std::size_t end = 0;
  if (!number_end(end)) return false;
  const std::string_view text(reinterpret_cast<const char*>(p_ + i_), end - i_);
  out.v_ = Number{std::string(text)};
  i_ = end;
  return true;
}

Result<Value> parse(std::string_view text, const ParseOptions& options) { return Reader(text, options).run(); }

}  // namespace quivel_core::json
