/*
 * Models a function call as two nested variants: ExprFunction holds one of three family classes,
 * and each family holds one of its own small structs with the arguments. All four classes have the
 * same shape: implicit construction from an alternative, read access through variant(), comparison
 * by value and a debug rendering. Nothing here checks an argument.
 */
#pragma once

// The string, date-time and list functions that a `Function` expression
// applies to its input. The evaluator's kernels give their meaning; here
// they are plain values with their arguments, rendered by name.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "core/variant_util.h"

namespace quivel_dataframe {

// Has no default constructor, because the converting one is declared, so a value is built from a
// chosen function.
class StringFunction {
 public:
  // The empty structs still need operator==, since comparing variants requires it of every
  // alternative. Two values of an empty struct are always equal, so here the choice of function
  // alone decides.
  struct ToLowercase {
    friend bool operator==(const ToLowercase&, const ToLowercase&) = default;
  };
  struct ToUppercase {
    friend bool operator==(const ToUppercase&, const ToUppercase&) = default;
  };
  struct Contains {
    std::string pattern;
    friend bool operator==(const Contains&, const Contains&) = default;
  };
  struct Replace {
    std::string pattern;
    std::string replacement;
    friend bool operator==(const Replace&, const Replace&) = default;
  };
  struct StripChars {
    // nullopt is a state of its own and compares unequal to any given text.
    std::optional<std::string> chars;
    friend bool operator==(const StripChars&, const StripChars&) = default;
  };
  struct Split {
    std::string separator;
    friend bool operator==(const Split&, const Split&) = default;
  };
  struct LenChars {
    friend bool operator==(const LenChars&, const LenChars&) = default;
  };
  struct Extract {
    std::string pattern;
    // Stored as given; it isn't compared with the number of groups in `pattern` here.
    std::size_t capture_group;
    friend bool operator==(const Extract&, const Extract&) = default;
  };
  using Variant = std::variant<ToLowercase, ToUppercase, Contains, Replace, StripChars, Split, LenChars, Extract>;

  // The constraint matters: an unconstrained forwarding constructor would be preferred to the copy
  // constructor when copying a non-const StringFunction.
  template <quivel_core::AlternativeOf<Variant> V>
  StringFunction(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  // Refers into this object, so the reference must not outlive it.
  const Variant& variant() const { return v_; }
  void append_debug(std::string& out) const;
  friend bool operator==(const StringFunction&, const StringFunction&) = default;

 private:
  Variant v_;
};

class DatetimeFunction {
 public:
  struct Year {
    friend bool operator==(const Year&, const Year&) = default;
  };
  struct Month {
    friend bool operator==(const Month&, const Month&) = default;
  };
  struct Day {
    friend bool operator==(const Day&, const Day&) = default;
  };
  struct Weekday {
    friend bool operator==(const Weekday&, const Weekday&) = default;
  };
  struct ToString {
    friend bool operator==(const ToString&, const ToString&) = default;
  };
  // Both offsets are kept and compared as plain text, so two spellings of the same offset, such as
  // "+00:00" and "Z", make unequal values.
  struct ConvertTimeZone {
    std::string from_offset;
    std::string to_offset;
    friend bool operator==(const ConvertTimeZone&, const ConvertTimeZone&) = default;
  };
  using Variant = std::variant<Year, Month, Day, Weekday, ToString, ConvertTimeZone>;

  template <quivel_core::AlternativeOf<Variant> V>
  DatetimeFunction(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  const Variant& variant() const { return v_; }
  void append_debug(std::string& out) const;
  friend bool operator==(const DatetimeFunction&, const DatetimeFunction&) = default;

 private:
  Variant v_;
};

// Arguments are texts here as well, including the value that Contains looks for.
class ListFunction {
 public:
  struct Join {
    std::string separator;
    std::optional<std::string> null_value;
    friend bool operator==(const Join&, const Join&) = default;
  };
  struct Len {
    friend bool operator==(const Len&, const Len&) = default;
  };
  struct Contains {
    std::string value;
    friend bool operator==(const Contains&, const Contains&) = default;
  };
  using Variant = std::variant<Join, Len, Contains>;

  template <quivel_core::AlternativeOf<Variant> V>
  ListFunction(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  const Variant& variant() const { return v_; }
  void append_debug(std::string& out) const;
  friend bool operator==(const ListFunction&, const ListFunction&) = default;

 private:
  Variant v_;
};

// One of the three families: String(...), Datetime(...), List(...).
class ExprFunction {
 public:
  using Variant = std::variant<StringFunction, DatetimeFunction, ListFunction>;

  // Takes a family value, not a single function: StringFunction::LenChars has to become a
  // StringFunction before it can be stored here.
  template <quivel_core::AlternativeOf<Variant> V>
  ExprFunction(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  const Variant& variant() const { return v_; }
  void append_debug(std::string& out) const;
  // Equal only when the family, the function and its arguments all match, so the Contains of the
  // string family never equals that of the list family.
  friend bool operator==(const ExprFunction&, const ExprFunction&) = default;

 private:
  Variant v_;
};

}  // namespace quivel_dataframe
