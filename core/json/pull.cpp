/*
 * Lets a caller take a JSON text apart value by value, using one cursor and a stack of the
 * containers it has opened. The caller learns the kind ahead from peek() and then calls the method
 * for that kind; after open() it asks for a key and colon, or for an element, before each value
 * until the container's end pops the stack, and finish() checks the tail. The methods for a value
 * of known kind read the byte at the cursor without a bounds check, so a successful peek() must
 * come first. skip() and buffer() share walk(), which checks bounds itself and leaves open_
 * unchanged.
 */
#include "core/json/pull.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "core/msgpack/write.h"
#include "core/text_format.h"

namespace quivel_core::json {

using namespace detail;

PullReader::PullReader(std::string_view text, std::size_t max_depth) : Lexer(text), max_depth_(max_depth) {}

// Judges by the first byte alone and leaves the cursor on it, so calling it twice gives the same
// answer. A lone '-' is still a Number here; number() refuses it.
Result<PullReader::Token> PullReader::peek() {
  skip_whitespace();
  if (i_ == n_) {
    fail_eof(kEofValue);
    return std::unexpected(error());
  }
  switch (p_[i_]) {
    case 'n': return Token::Null;
    case 't': return Token::True;
    case 'f': return Token::False;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return Token::Number;
    default:
      fail_at(kExpectedValue, i_);
      return std::unexpected(error());
  }
}

Result<void> PullReader::literal() {
  // Any first byte other than n or t is taken as the start of false, which holds only after peek()
  // has told a literal.
  const std::string_view w = p_[i_] == 'n' ? "null" : p_[i_] == 't' ? "true" : "false";
  if (!word(w)) return syntax_error();
  return {};
}

Result<std::string> PullReader::string() {
  ++i_;
  std::string out;
  if (!Lexer::string(out)) return std::unexpected(error());
  return out;
}

// number_end() checks the JSON syntax first, so from_chars sees only a well-formed text. The
// cursor moves only on success. 18446744073709551615 becomes Unsigned, one more becomes Float, and
// 1e2 is Float although its value is whole.
Result<PullReader::Number> PullReader::number() {
  std::size_t end = 0;
  if (!number_end(end)) return std::unexpected(error());
  const char* first = reinterpret_cast<const char*>(p_ + i_);
  const char* last = reinterpret_cast<const char*>(p_ + end);
  Number n;
  bool integral = true;
  for (const char* c = first; c != last; ++c) {
    if (*c == '.' || *c == 'e' || *c == 'E') integral = false;
  }
  if (integral) {
    if (*first == '-') {
      // An integer out of range reports an error code and falls through to the double below.
      auto r = std::from_chars(first, last, n.i);
      // "-0" has a sign no integer keeps: it is the float -0.0.
      if (r.ec == std::errc() && r.ptr == last && n.i != 0) {
        n.form = Number::Form::Signed;
        i_ = end;
        return n;
      }
    } else {
      auto r = std::from_chars(first, last, n.u);
      if (r.ec == std::errc() && r.ptr == last) {
        n.form = Number::Form::Unsigned;
        i_ = end;
        return n;
      }
    }
  }
  // Anything else is a double; past its range the text is refused rather
  // than read as an infinity.
  n.form = Number::Form::Float;
  auto r = std::from_chars(first, last, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows_double(std::string_view(first, static_cast<std::size_t>(last - first)))) {
      // end - 1 is the last byte of the number, so the error points there and not at its start.
      fail_at(kNumberOutOfRange, end - 1);
      return std::unexpected(error());
    }
    // Too small, as in 1e-400. from_chars leaves n.f unset on a range error, so the zero is stored
    // here, with the sign of the text.
    n.f = *first == '-' ? -0.0 : 0.0;
  }
  i_ = end;
  return n;
}

// The check comes before the push: with a limit of 127 and 127 containers open, the next one fails
// at its own opening byte.
Result<void> PullReader::open() {
  if (open_.size() >= max_depth_) {
    fail_at(kRecursionLimit, i_);
    return syntax_error();
  }
  // The kind is read from the byte at the cursor, so the push must come before the step past it.
  open_.push_back(Open{p_[i_] == '{', true});
  ++i_;
  return {};
}

// Before the next entry of the container opened last: false, its closing
// byte passed, when the container ends here; else true, past the comma
// that follows the entry before.
Result<bool> PullReader::advance(char close, const char* eof_inside, const char* expected_comma) {
  // Needs an open container. For [1, 2] the first call stops at the 1, the second passes the comma
  // and stops at the 2, and the third passes the bracket, pops the entry and returns false. o is
  // not used after the pop.
  Open& o = open_.back();
  skip_whitespace();
  if (i_ == n_) {
    fail_eof(eof_inside);
    return std::unexpected(error());
  }
  if (p_[i_] == close) {
    ++i_;
    open_.pop_back();
    return false;
  }
  if (!o.first) {
    if (p_[i_] != ',') {
      fail_at(expected_comma, i_);
      return std::unexpected(error());
    }
    ++i_;
    skip_whitespace();
    if (i_ == n_) {
      // As the whole-document parser says it: the object is what ends.
      fail_eof(close == '}' ? kEofObject : kEofValue);
      return std::unexpected(error());
    }
    // A closing byte straight after a comma must be caught here, because the next call would
    // accept it as a normal end.
    if (p_[i_] == close) {
      fail_at(kTrailingComma, i_);
      return std::unexpected(error());
    }
  }
  o.first = false;
  return true;
}

Result<bool> PullReader::next_key(std::string& key) {
  Result<bool> more = advance('}', kEofObject, kExpectedObjectCommaOrEnd);
  // Passes on an error or the end of the object; key is then left untouched.
  if (!more || !*more) return more;
  if (p_[i_] != '"') {
    fail_at(kKeyMustBeString, i_);
    return std::unexpected(error());
  }
  ++i_;
  // Lexer::string() appends, so clearing lets a caller reuse one string for all keys.
  key.clear();
  if (!Lexer::string(key)) return std::unexpected(error());
  return true;
}

Result<void> PullReader::colon() {
  skip_whitespace();
  if (i_ == n_) {
    fail_eof(kEofObject);
    return syntax_error();
  }
  if (p_[i_] != ':') {
    fail_at(kExpectedColon, i_);
    return syntax_error();
  }
  ++i_;
  return {};
}

Result<bool> PullReader::next_element() { return advance(']', kEofList, kExpectedListCommaOrEnd); }

Result<void> PullReader::close_array() {
  skip_whitespace();
  if (i_ == n_) {
    fail_eof(kEofList);
    return syntax_error();
  }
  if (p_[i_] == ']') {
    ++i_;
    open_.pop_back();
    return {};
  }
  // Stepping over the comma makes the error point at the surplus element: for a record of two,
  // [1,2,3] fails at the 3, and [1,2,] is a trailing comma.
  if (p_[i_] == ',') {
    ++i_;
    skip_whitespace();
    if (i_ < n_ && p_[i_] == ']') {
      fail_at(kTrailingComma, i_);
      return syntax_error();
    }
  }
  if (i_ == n_) {
    fail_eof(kTrailingCharacters);
  } else {
    fail_at(kTrailingCharacters, i_);
  }
  return syntax_error();
}

Result<void> PullReader::skip() { return walk(nullptr); }

// On failure, whatever was already appended stays in out.
Result<void> PullReader::buffer(std::string& out) { return walk(&out); }

// The same walk as the whole-document parser's, keeping only the stack of
// open containers, so it costs no native stack. With `out` the value is
// buffered there on the reader's depth counter; without, it is only
// checked for its syntax, at any depth.
Result<void> PullReader::walk(std::string* out) {
  // An entry for a container that walk() itself has entered; those the caller opened are in open_.
  struct Container {
    bool object;
    std::size_t header;  // where its header goes in *out
    std::size_t count;
  };
  std::vector<Container> open;
  // Lexer::string() needs somewhere to write even when the text is only checked; one buffer serves
  // all strings.
  std::string scratch;
  // The string at the quote ahead: unescaped into *out behind a header
  // fixed afterwards, or only checked.
  auto string = [&] {
    ++i_;
    if (out == nullptr) {
      scratch.clear();
      return Lexer::string(scratch);
    }
    // The unescaped length is known only at the closing quote, so the header's place is taken
    // first and settled by close_str().
    const std::size_t header = msgpack::append_header_placeholder(*out);
    if (!Lexer::string(*out)) return false;
    msgpack::close_str(header, *out);
    return true;
  };
  // The key at the quote ahead, and its colon.
  auto key = [&]() -> Result<void> {
    if (p_[i_] != '"') {
      fail_at(kKeyMustBeString, i_);
      return syntax_error();
    }
    return string() ? colon() : syntax_error();
  };
  for (;;) {
    skip_whitespace();
    if (i_ == n_) {
      fail_eof(kEofValue);
      return syntax_error();
    }
    bool complete = true;
    switch (p_[i_]) {
      case '[':
      case '{': {
        const bool object = p_[i_] == '{';
        // Adds the caller's open containers to those of this walk: with 125 and 2 and a limit of
        // 127, the next one fails. Empty containers count too, since the test comes before they
        // are recognized.
        if (out != nullptr && open_.size() + open.size() >= max_depth_) {
          fail_at(kRecursionLimit, i_);
          return syntax_error();
        }
        ++i_;
        skip_whitespace();
        if (i_ == n_) {
          fail_eof(object ? kEofObject : kEofList);
          return syntax_error();
        }
        // An empty container is a complete value: its header is written with count 0 and nothing
        // is pushed.
        if (p_[i_] == (object ? '}' : ']')) {
          ++i_;
          if (out != nullptr) object ? msgpack::append_map_header(0, *out) : msgpack::append_array_header(0, *out);
          break;
        }
        // The count starts at 1 because a first entry, or an error, must follow. The header is
        // kept as an offset, since *out may reallocate as it grows.
        open.push_back(Container{object, out != nullptr ? msgpack::append_header_placeholder(*out) : 0, 1});
        complete = false;
        // Taking the first key and colon here means the outer loop always starts before a value,
        // in arrays and objects alike.
        if (object) {
          if (Result<void> k = key(); !k) return k;
        }
        break;
      }
      case '"':
        if (!string()) return syntax_error();
        break;
      case 'n':
      case 't':
      case 'f': {
        // Saved because literal() moves the cursor past the word.
        const char c = static_cast<char>(p_[i_]);
        if (Result<void> l = literal(); !l) return l;
        if (out != nullptr) c == 'n' ? msgpack::append_nil(*out) : msgpack::append_bool(c == 't', *out);
        break;
      }
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        // Only the syntax is checked, so skip() accepts 1e400 while buffer() refuses it as out of
        // range.
        if (out == nullptr) {
          std::size_t end = 0;
          if (!number_end(end)) return syntax_error();
          i_ = end;
          break;
        }
        Result<Number> n = number();
        if (!n) return std::unexpected(n.error());
        switch (n->form) {
          case Number::Form::Unsigned: msgpack::append_unsigned(n->u, *out); break;
          case Number::Form::Signed: msgpack::append_signed(n->i, *out); break;
          case Number::Form::Float: msgpack::append_f64(n->f, *out); break;
        }
        break;
      }
      default:
        fail_at(kExpectedValue, i_);
        return syntax_error();
    }
    if (!complete) continue;
    // After a complete value: close what ends here, then stand before the
    // next value, or be done.
    for (;;) {
      // The outermost value is done; whitespace after it is left unread.
      if (open.empty()) return {};
      Container& c = open.back();
      const char close = c.object ? '}' : ']';
      skip_whitespace();
      if (i_ == n_) {
        fail_eof(c.object ? kEofObject : kEofList);
        return syntax_error();
      }
      // A closed container is itself a complete value of its parent, so the loop goes round again.
      // In [[1],2] the inner array closes with count 1, the comma then raises the outer count to
      // 2, and the break leads to reading the 2.
      if (p_[i_] == close) {
        ++i_;
        if (out != nullptr) {
          c.object ? msgpack::close_map(c.header, c.count, *out) : msgpack::close_array(c.header, c.count, *out);
        }
        open.pop_back();
        continue;
      }
      if (p_[i_] != ',') {
        fail_at(c.object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd, i_);
        return syntax_error();
      }
      ++i_;
      skip_whitespace();
      // After a comma an array is waiting for a value and an object for a key, hence the two
      // messages, the same as in advance().
      if (i_ == n_) {
        fail_eof(c.object ? kEofObject : kEofValue);
        return syntax_error();
      }
      if (p_[i_] == close) {
        fail_at(kTrailingComma, i_);
        return syntax_error();
      }
      // Reached only when the comma is followed by something other than the closing byte, so a
      // trailing comma is never counted.
      ++c.count;
      if (c.object) {
        if (Result<void> k = key(); !k) return k;
      }
      break;
    }
  }
}

// Looks only at the remaining bytes, not at open_.
Result<void> PullReader::finish() {
  skip_whitespace();
  if (i_ != n_) {
    fail_at(kTrailingCharacters, i_);
    return syntax_error();
  }
  return {};
}

// Moves only the cursor, so that error_here() gives the wanted position; open_ keeps its entry, so
// reading should not go on afterwards. In {"a":1 } with the 1 just read, it passes the space and
// the brace, and the column becomes 8.
void PullReader::settle() {
  skip_whitespace();
  if (open_.empty() || i_ == n_) return;
  if (open_.back().object) {
    if (p_[i_] == '}') ++i_;
    return;
  }
  // Closing an array takes its closing bracket, or a comma that stands
  // where it should be and the whitespace after it.
  if (p_[i_] == ']') {
    ++i_;
  } else if (p_[i_] == ',') {
    ++i_;
    skip_whitespace();
  }
}

// The form decides the wording, not the value: 5 gives an integer, while 1e2 was read as Float and
// is described as floating point.
std::string describe(const PullReader::Number& n) {
  switch (n.form) {
    case PullReader::Number::Form::Unsigned: return fmt::format("integer `{}`", n.u);
    case PullReader::Number::Form::Signed: return fmt::format("integer `{}`", n.i);
    case PullReader::Number::Form::Float: break;
  }
  return fmt::format("floating point `{}`", format_float_json(n.f));
}

}  // namespace quivel_core::json
