#pragma once

// The reader engine: one routine per reading rule, driven by the field and
// variant tables of the syntax tree (fields.h), walking the document with
// the cursor and building every value in place. A record is read from a map
// or an array by its RecordInfo, an enumeration by its EnumInfo, a tagged
// union by its VariantInfo; values of other shapes (bool, text, integers,
// floats, lists, optionals, boxes) by the rule of their type. The messages
// copy the document contract word for word.
//
// Two sets of rules apply (Mode). The statement list, its statements, their
// own spans and the tags of their kinds follow the direct rules; everything
// inside a statement kind follows the buffered rules, named after the
// reading that once took each kind into a node tree first. The tree is
// gone, its messages are not: where a buffered rule looks at a value twice
// (a tag behind other keys, a payload ahead of its variant), the reader goes
// back in the document to it instead of copying it.
//
// Nesting costs no native stack. A value whose type can nest without bound
// (expressions, queries, statements, data types, and whatever holds them) is
// read by a frame on the reader's own stack, built up and taken down as the
// document opens and closes; a value whose type cannot (spans, names,
// options, literals) is read in place by the same routines. Which is which
// follows from the types (reads_in_place).
//
// Only the reader's source files include this header. Expressions,
// statements and data types start through the non-template functions at
// its end, so each source file instantiates only its own part of the tree.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/box.h"
#include "core/msgpack/cursor.h"
#include "core/msgpack/describe.h"
#include "core/try.h"
#include "sql/ast/ast.h"
#include "sql/ast/type_traits.h"
#include "sql/ast/fields.h"
#include "sql/ast/msgpack_read.h"

namespace quivel_sql::ast::msgpack {

namespace mp = quivel_core::msgpack;
using mp::Item;
using mp::Kind;

inline std::unexpected<DecodeError> fail(std::string message) { return std::unexpected(DecodeError{std::move(message)}); }

// An expected-description ("struct Expr", "struct variant ExprKind::Row"),
// kept in fragments and joined only when a message needs it.
struct Description {
  std::string_view parts[4] = {};
  std::string text() const {
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
  }
};

// The set of rules a value is read by (see the top of this file).
enum class Mode : std::uint8_t { Buffered, Direct };

// What a value is read with besides its type.
struct Leaf {
  Mode mode = Mode::Buffered;
  // The type name an integer is called in messages, when not its own.
  std::string_view integer_name = {};
};

// Where a frame stands after a step: its value delivered, or a frame for a
// value inside it pushed above it, after which it is stepped again.
enum class Step : std::uint8_t { Done, Pushed };

class Reader;

// One value being read whose fields or elements may nest without bound.
class Frame {
 public:
  Frame() = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  virtual ~Frame() = default;

  virtual Decoded<Step> step(Reader& r) = 0;
  // An error on its way out through this frame. The buffered reading judged
  // some things about a value before anything inside it (a repeated tag);
  // a frame whose judgement that was puts its own error in place.
  virtual void unwind(Reader&, DecodeError&) {}

  Frame* below() const { return below_; }

 private:
  friend class FrameStack;
  Frame* below_ = nullptr;
  std::size_t block_ = 0;
  std::size_t used_ = 0;
};

// The frames of one reading, last in first out, in memory of their own: a
// block held inline, then heap blocks that are kept until the reading ends,
// so a document's nesting is paid for once, not per frame.
class FrameStack {
 public:
  FrameStack() = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  ~FrameStack() { clear(); }

  template <class F, class... A>
  void push(A&&... args) {
    const std::size_t block = block_;
    const std::size_t used = used_;
    F* frame = ::new (allocate(sizeof(F), alignof(F))) F(std::forward<A>(args)...);
    frame->below_ = top_;
    frame->block_ = block;
    frame->used_ = used;
    top_ = frame;
  }
  Frame* top() const { return top_; }
  void pop();
  void clear() {
    while (top_ != nullptr) pop();
  }

 private:
  static constexpr std::size_t kInlineBytes = 16 * 1024;
  static constexpr std::size_t kFirstBlockBytes = 64 * 1024;

  struct Block {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;
  };

  void* allocate(std::size_t size, std::size_t align);
  std::byte* block_data(std::size_t block) { return block == 0 ? inline_ : blocks_[block - 1].data.get(); }
  std::size_t block_size(std::size_t block) const { return block == 0 ? kInlineBytes : blocks_[block - 1].size; }

  Frame* top_ = nullptr;
  std::size_t block_ = 0;  // 0: the inline block; k: blocks_[k - 1]
  std::size_t used_ = 0;
  std::vector<Block> blocks_;
  alignas(std::max_align_t) std::byte inline_[kInlineBytes];
};

// Where the first "variant" key of a map stands, for the maps whose first
// key is not their tag or that repeat it.
struct TagSite {
  std::uint32_t entry = 0;   // its entry
  std::size_t value_at = 0;  // where its value begins
  bool repeated = false;     // a later key says "variant" again
};

class TagIndex;

// The document, the position in it and the frames of one reading.
class Reader {
 public:
  explicit Reader(std::string_view document);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A value's first item, into `out`: a scalar, str, bin or ext whole, an
  // array or map as its header. A str is checked for UTF-8.
  [[gnu::always_inline]] Decoded<void> next(Item& out) {
    if (mp::Result<void> read = cursor_.next(out); !read) [[unlikely]] return cut_short(read.error());
    return {};
  }
  // A map key's item: a str is taken as text unchecked, since keys are
  // compared byte for byte.
  [[gnu::always_inline]] Decoded<void> next_key(Item& out) {
    if (mp::Result<void> read = cursor_.next(out, false); !read) [[unlikely]] return cut_short(read.error());
    return {};
  }
  Decoded<void> skip();                         // one whole value
  Decoded<void> skip_inside(const Item& item);  // what follows an array or map header just read

  std::size_t position() const { return cursor_.position(); }
  void seek(std::size_t position) { cursor_.seek(position); }

  template <class F, class... A>
  Decoded<Step> push(A&&... args) {
    frames_.push<F>(std::forward<A>(args)...);
    return Step::Pushed;
  }
  // Steps the frames until none is left, or takes them all down with the
  // first error.
  Decoded<void> run();

  // The tag site of the map whose entries begin at `entries_at`; none when
  // its first key is its only tag, or when it has no tag at all. The first
  // call walks the whole document once.
  Decoded<std::optional<TagSite>> tag_site(std::size_t entries_at);

 private:
  static std::unexpected<DecodeError> cut_short(mp::Error e);

  mp::Cursor cursor_;
  FrameStack frames_;
  std::unique_ptr<TagIndex> tags_;
};

// ---- shared rules, defined in msgpack_engine.cpp ----

// A record or list as its first item opens it.
struct Opened {
  enum class Form : std::uint8_t { Map, Array, Bytes } form = Form::Map;
  std::uint32_t length = 0;  // entries, elements or bytes
  std::string_view bytes;    // Bytes: a bin read as a list of unsigned bytes (direct rules)
};
Decoded<Opened> open_list(const Item& item, Mode mode);

// A bin's byte as the unsigned 8-bit integer it stands for in a list.
Item byte_item(std::uint8_t b);



// The variant a name or position stands for.
Decoded<std::size_t> read_variant_identifier(const Item& item, std::span<const std::string_view> names, Mode mode);
// The variant of a field-less enumeration: a text name, or a one-entry map
// whose key identifies the variant and whose value is nil or an empty map.
Decoded<std::size_t> read_enum_index(Reader& r, const Item& item, std::span<const std::string_view> names);

Decoded<bool> read_bool(const Item& item);
Decoded<std::string> read_text(const Item& item);
// Any integer whose value lies in the range; `type_name` is "u64", "u32",
// "usize", "i64" ... as the messages name the field's type (the unsigned
// reader is with the inline rules below).
Decoded<std::int64_t> read_signed(const Item& item, std::int64_t min, std::int64_t max, std::string_view type_name);
Decoded<double> read_f64(const Item& item);

// ---- the rules every value meets, inline ----

// The refusals behind them, out of line: a value the rules do not take (a
// str of invalid UTF-8 says so under the direct rules), a map key, an
// unsigned integer.
std::unexpected<DecodeError> refuse(const Item& item, std::string_view expected, Mode mode);
// `unknown`: a name or position of no field, else a key of no such form.
std::unexpected<DecodeError> refuse_field_key(const Item& key, std::span<const std::string_view> names, bool unknown);
std::unexpected<DecodeError> refuse_unsigned(const Item& item, std::string_view type_name, Mode mode);

template <class Word>
Word load_word(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Names are short: compared as two words that may overlap, the first and
// the last of the text, rather than byte by byte or through a call.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(x, y, n) == 0;
    return load_word<std::uint64_t>(x) == load_word<std::uint64_t>(y) &&
           load_word<std::uint64_t>(x + n - 8) == load_word<std::uint64_t>(y + n - 8);
  }
  if (n >= 4) {
    return load_word<std::uint32_t>(x) == load_word<std::uint32_t>(y) &&
           load_word<std::uint32_t>(x + n - 4) == load_word<std::uint32_t>(y + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

inline std::optional<std::size_t> find_name(std::string_view text, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (same_text(names[i], text)) return i;
  }
  return std::nullopt;
}

inline bool is_text(const Item& item) { return item.kind() == Kind::String || item.kind() == Kind::Bytes; }

// A position by the form it was written in: the buffered rules take only
// the unsigned widths the node tree kept apart as 8 and 64 bits.
inline bool is_position(const Item& item, Mode mode) {
  if (mode == Mode::Direct) return mp::is_unsigned(item.kind());
  return item.kind() == Kind::U8 || item.kind() == Kind::U64;
}

inline Decoded<Opened> open_record(const Item& item, Mode mode, const Description& description) {
  if (item.kind() == Kind::Map) return Opened{Opened::Form::Map, item.length(), {}};
  if (item.kind() == Kind::Array) return Opened{Opened::Form::Array, item.length(), {}};
  if (mode == Mode::Direct && mp::is_bin(item.form())) return Opened{Opened::Form::Bytes, item.length(), item.data()};
  return refuse(item, description.text(), mode);
}

// Which field a map key names: a text key by name, a position by number;
// any other key is refused. `refuse_unknown` turns an unknown name or
// position into an error instead of a key to skip. `expected` is the field
// looked at first: the parser library writes the fields in their order, so
// the one after the last is nearly always next.
struct KeyMatch {
  bool known = false;
  std::size_t index = 0;
};
inline Decoded<KeyMatch> match_field_key(const Item& key, std::span<const std::string_view> names,
                                         bool refuse_unknown, Mode mode, std::size_t expected = 0) {
  if (is_text(key)) {
    if (expected < names.size() && same_text(names[expected], key.data())) return KeyMatch{true, expected};
    if (auto index = find_name(key.data(), names)) return KeyMatch{true, *index};
  } else if (is_position(key, mode)) {
    const std::uint64_t position = key.as_unsigned();
    if (position < names.size()) return KeyMatch{true, static_cast<std::size_t>(position)};
  }
  if (!is_text(key) && !is_position(key, mode)) return refuse_field_key(key, names, false);
  if (!refuse_unknown) return KeyMatch{};
  return refuse_field_key(key, names, true);
}

// A key that is the tag of a tagged record: "variant" as str or bin.
inline bool is_tag_key(const Item& key) { return is_text(key) && same_text(key.data(), "variant"); }

inline Decoded<std::uint64_t> read_unsigned(const Item& item, std::uint64_t max, std::string_view type_name,
                                            Mode mode) {
  if (item.is_integer()) {
    const std::optional<std::uint64_t> v = item.to_u64();
    if (v && *v <= max) return *v;
  }
  return refuse_unsigned(item, type_name, mode);
}

// An internally tagged record with its tag read: the variant, and where its
// fields stand.
struct TagFound {
  std::size_t variant = 0;
  Opened rest;                // Map: all entries, the tag's included; Array: the elements after the tag
  std::uint32_t first = 0;    // the first entry still to read
  std::uint32_t tag_entry = std::numeric_limits<std::uint32_t>::max();  // an entry to pass over: the tag
  std::size_t entries_at = 0;  // Map: where its entries begin
  // The tag was the first key, so a repeat of it can only be met ahead.
  bool repeat_ahead = false;
};
Decoded<TagFound> find_tag(Reader& r, const Item& item, std::span<const std::string_view> names,
                           const Description& description, Mode mode);

// The key of an adjacently tagged record's map.
enum class AdjacentKey : std::uint8_t { Variant, Value, Ignored };
Decoded<AdjacentKey> match_adjacent_key(const Item& key);

// ---- type classification ----


template <class V>
concept DescribedVariant = requires { VariantInfo<V>::names; };

// A type with a reader of its own: specialise CustomReader<T> with
// `static Decoded<T> read(const Item&)` for a value of one item.
template <class T>
struct CustomReader;
template <class T>
concept HasCustomReader = requires(const Item& item) { CustomReader<T>::read(item); };

// A PRAGMA value carries no tag: an integer that fits i64, else text.
template <>
struct CustomReader<PragmaValue> {
  static Decoded<PragmaValue> read(const Item& item);
};

// The type name an integer field is called in messages, unless the field
// overrides it (see field_integer_name).
template <class I>
constexpr std::string_view integer_type_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

// Fields whose integer is called by another type name than its C++ type.
template <class Record, std::size_t I>
inline constexpr std::string_view field_integer_name = "";

// Records that refuse keys they do not know.
template <class Record>
inline constexpr bool refuses_unknown_keys = false;

// A parameter's position is read as a machine-word index.
template <>
inline constexpr std::string_view field_integer_name<expr_kind::Parameter, 0> = "usize";

// A field whose document form is not its member's: specialise with
// `static Decoded<Step> start(Reader&, const Item&, std::optional<Member>* slot)`.
template <class Record, std::size_t I>
struct FieldReader {};

template <class V>
constexpr auto variant_names() {
  constexpr auto& names = VariantInfo<V>::names;
  return std::span<const std::string_view>(names.data(), names.size());
}

template <class V>
constexpr Tagging tagging_of() {
  if constexpr (requires { VariantInfo<V>::tagging; }) {
    return VariantInfo<V>::tagging;
  } else {
    return Tagging::Internal;
  }
}

template <class V, std::size_t I>
constexpr bool wraps_record() {
  if constexpr (requires { VariantInfo<V>::wraps_record; }) {
    return VariantInfo<V>::wraps_record[I];
  } else {
    return false;
  }
}

template <class T>
inline constexpr Description kRecordDescription{{"struct ", RecordInfo<T>::name}};
template <class V>
inline constexpr Description kTaggedDescription{{"internally tagged enum ", VariantInfo<V>::name}};
template <class V>
inline constexpr Description kAdjacentDescription{{"adjacently tagged enum ", VariantInfo<V>::name}};

// The expected-description of variant I's fields: "struct variant V::Name",
// or "struct Record" for a variant that wraps a record of its own.
template <class V, std::size_t I>
constexpr Description variant_description() {
  using Alt = std::variant_alternative_t<I, V>;
  if constexpr (wraps_record<V, I>()) {
    return Description{{"struct ", RecordInfo<Alt>::name}};
  } else {
    return Description{{"struct variant ", VariantInfo<V>::name, "::", VariantInfo<V>::names[I]}};
  }
}
template <class V, std::size_t I>
inline constexpr Description kVariantDescription = variant_description<V, I>();

// Whether a value of type T is read in place rather than by a frame: true
// when T cannot hold itself. Every cycle of the tree's types passes an
// internally tagged union or a box, so those are frames and the question
// ends there; adjacently tagged unions carry scalars only.
template <class T>
constexpr bool reads_in_place();

template <class T, std::size_t... I>
constexpr bool fields_read_in_place(std::index_sequence<I...>) {
  return (reads_in_place<std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(RecordInfo<T>::fields).member))>>() &&
          ...);
}

template <class T>
constexpr bool reads_in_place() {
  if constexpr (HasCustomReader<T> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                DescribedEnum<T>) {
    return true;
  } else if constexpr (is_optional<T>::value || is_vector<T>::value) {
    return reads_in_place<typename T::value_type>();
  } else if constexpr (is_box<T>::value) {
    return false;
  } else if constexpr (DescribedVariant<T>) {
    return tagging_of<T>() == Tagging::Adjacent;
  } else {
    static_assert(DescribedRecord<T>, "no reading rule for this type");
    return fields_read_in_place<T>(std::make_index_sequence<field_count<T>()>());
  }
}

// Returns f.template operator()<I>() for the I equal to `index`, which is
// below N.
template <std::size_t N, std::size_t I = 0, class F>
decltype(auto) with_index(std::size_t index, F&& f) {
  if constexpr (I + 1 >= N) {
    return f.template operator()<I>();
  } else {
    if (index == I) return f.template operator()<I>();
    return with_index<N, I + 1>(index, f);
  }
}

// ---- delivering a value ----

// Where a value read goes, chosen by the value's container: a field's slot
// or a list's next element. X is what the reader of the value builds, S
// what the container holds (an X, or an optional or box around one).
template <class X>
using Put = void (*)(void* dest, X&& value);

template <class S>
struct IntoSlot {
  template <class X>
  static void put(void* dest, X&& value) {
    static_cast<std::optional<S>*>(dest)->emplace(std::move(value));
  }
};
template <class S>
struct IntoList {
  template <class X>
  static void put(void* dest, X&& value) {
    static_cast<std::vector<S>*>(dest)->emplace_back(std::move(value));
  }
};

template <class C, class Into>
Decoded<Step> start(Reader& r, const Item& item, void* dest, const Leaf& leaf);
template <class C>
Decoded<C> read_in_place(Reader& r, const Item& item, const Leaf& leaf);

// ---- records ----

template <class T>
struct RecordShape {
  static constexpr auto& fields = RecordInfo<T>::fields;
  static constexpr std::size_t count = field_count<T>();

  template <std::size_t I>
  using Member = std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(fields).member))>;

  static constexpr auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, fields);

  template <std::size_t... I>
  static auto slots_type(std::index_sequence<I...>) -> std::tuple<std::optional<Member<I>>...>;
  using Slots = decltype(slots_type(std::make_index_sequence<count>()));

  static bool seen(const Slots& slots, std::size_t index) {
    bool present = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I ? (present = std::get<I>(slots).has_value(), true) : false) || ...);
    }(std::make_index_sequence<count>());
    return present;
  }

  // Field I when it was not read: its empty value, or missing when it is
  // required and `required_fails`.
  template <std::size_t I>
  static bool take_default(Slots& slots, bool required_fails, Decoded<void>& result) {
    if constexpr (std::is_default_constructible_v<Member<I>>) {
      if (!required_fails || std::get<I>(fields).rule != FieldRule::Required) {
        std::get<I>(slots).emplace();
        return true;
      }
    }
    result = fail(quivel_core::missing_field(names[I]));
    return false;
  }

  // The fields not read, in declaration order: the first required one is
  // missing; optional and defaulted ones take their empty value.
  static Decoded<void> complete(Slots& slots) {
    Decoded<void> result;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(slots).has_value() || take_default<I>(slots, true, result)) && ...);
    }(std::make_index_sequence<count>());
    return result;
  }

  // A list that ended before field `first`: defaulted fields take their
  // default; the position of the first other one is returned, as the
  // too-short message names it.
  static std::optional<std::size_t> default_from(std::size_t first, Slots& slots) {
    std::optional<std::size_t> missing;
    Decoded<void> ignored;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I < first || (std::get<I>(fields).rule == FieldRule::Defaulted ? take_default<I>(slots, false, ignored)
                                                                              : (missing = I, false))) &&
             ...);
    }(std::make_index_sequence<count>());
    return missing;
  }

  static T build(Slots&& slots) {
    return std::apply([](auto&&... s) { return T{std::move(*s)...}; }, std::move(slots));
  }
};

// One record being read: its fields as they arrive, and where it stands in
// its map or array. run() reads fields until a field needs a frame of its
// own (Pushed) or the record is complete (Done).
template <DescribedRecord T>
class RecordReader {
 public:
  using Shape = RecordShape<T>;

  RecordReader(const Opened& opened, const Description& description, Mode mode)
      : description_(&description), bytes_(opened.bytes), length_(opened.length), form_(opened.form), mode_(mode) {}

  // The fields of an internally tagged record, past its tag.
  RecordReader(const TagFound& tag, const Description& description)
      : RecordReader(tag.rest, description, Mode::Buffered) {
    at_ = tag.first;
    tag_entry_ = tag.tag_entry;
    entries_at_ = tag.entries_at;
    tagged_ = true;
    repeat_ahead_ = tag.repeat_ahead;
  }

  Decoded<Step> run(Reader& r) {
    if (form_ == Opened::Form::Map) return run_map(r);
    return run_list(r);
  }

  T build() { return Shape::build(std::move(slots_)); }

  // The buffered reading found a repeated tag before reading any field, so
  // a repeat still ahead of the failing field is the error that counts.
  void unwind(Reader& r, DecodeError& error) const {
    if (!tagged_ || !repeat_ahead_ || form_ != Opened::Form::Map || at_ >= length_) return;
    Decoded<std::optional<TagSite>> site = r.tag_site(entries_at_);
    if (site && *site && (*site)->repeated) error = DecodeError{quivel_core::duplicate_field("variant")};
  }

 private:
  Decoded<Step> run_map(Reader& r) {
    for (; at_ < length_; ++at_) {
      if (at_ == tag_entry_) {
        QUIVEL_TRY(r.skip());
        QUIVEL_TRY(r.skip());
        continue;
      }
      Item key;
      QUIVEL_TRY(r.next_key(key));
      if (tagged_ && is_tag_key(key)) return fail(quivel_core::duplicate_field("variant"));
      if constexpr (Shape::count == 0) {
        // A record without fields passes over every entry, whatever its key.
        QUIVEL_TRY(r.skip_inside(key));
        QUIVEL_TRY(r.skip());
        continue;
      } else {
        QUIVEL_TRY_ASSIGN(KeyMatch match,
                          match_field_key(key, Shape::names, refuses_unknown_keys<T> && mode_ == Mode::Buffered, mode_,
                                          next_field_));
        if (!match.known) {
          QUIVEL_TRY(r.skip());
          continue;
        }
        if (Shape::seen(slots_, match.index)) return fail(quivel_core::duplicate_field(Shape::names[match.index]));
        next_field_ = static_cast<std::uint32_t>(match.index + 1);
        Item value;
        QUIVEL_TRY(r.next(value));
        QUIVEL_TRY_ASSIGN(Step s, read_field(r, match.index, value));
        if (s == Step::Pushed) {
          ++at_;
          return s;
        }
      }
    }
    QUIVEL_TRY(Shape::complete(slots_));
    return Step::Done;
  }

  Decoded<Step> run_list(Reader& r) {
    const bool bytes = form_ == Opened::Form::Bytes;
    const std::uint32_t in_document = std::min<std::uint32_t>(length_, Shape::count);
    for (; at_ < in_document; ++at_) {
      Item element;
      if (bytes) {
        element = byte_item(static_cast<std::uint8_t>(bytes_[at_]));
      } else {
        QUIVEL_TRY(r.next(element));
      }
      QUIVEL_TRY_ASSIGN(Step s, read_field(r, at_, element));
      if (s == Step::Pushed) {
        ++at_;
        return s;
      }
    }
    if (length_ < Shape::count) {
      if (auto missing = Shape::default_from(length_, slots_)) {
        return fail(quivel_core::invalid_length(*missing, mp::with_elements(description_->text(), Shape::count)));
      }
    }
    if (length_ > Shape::count) {
      if (mode_ == Mode::Buffered) {
        return fail(quivel_core::invalid_length(length_, mp::elements_in_sequence(Shape::count)));
      }
      // Bytes beyond the fields are ignored; surplus elements are refused unread.
      if (!bytes) return fail(mp::array_length_mismatch(Shape::count));
    }
    return Step::Done;
  }

  Decoded<Step> read_field(Reader& r, std::size_t index, const Item& value) {
    if constexpr (Shape::count == 0) {
      return Step::Done;
    } else {
      return read_field_of(r, index, value);
    }
  }

  template <std::size_t I>
  Decoded<Step> read_field_at(Reader& r, const Item& value) {
    using M = typename Shape::template Member<I>;
    auto* slot = &std::get<I>(slots_);
    if constexpr (requires { FieldReader<T, I>::start(r, value, slot); }) {
      return FieldReader<T, I>::start(r, value, slot);
    } else {
      return start<M, IntoSlot<M>>(r, value, slot, Leaf{mode_, field_integer_name<T, I>});
    }
  }

  // One call through a table of the fields' readers.
  Decoded<Step> read_field_of(Reader& r, std::size_t index, const Item& value) {
    using Read = Decoded<Step> (RecordReader::*)(Reader&, const Item&);
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Read, sizeof...(I)>{&RecordReader::read_field_at<I>...};
    }(std::make_index_sequence<Shape::count>());
    return (this->*readers[index])(r, value);
  }

  typename Shape::Slots slots_;
  const Description* description_;
  std::string_view bytes_;
  std::uint32_t length_ = 0;
  std::uint32_t at_ = 0;
  std::uint32_t next_field_ = 0;
  std::uint32_t tag_entry_ = std::numeric_limits<std::uint32_t>::max();
  std::size_t entries_at_ = 0;
  Opened::Form form_;
  Mode mode_;
  // The fields of an internally tagged map, where "variant" is the tag's key.
  bool tagged_ = false;
  bool repeat_ahead_ = false;
};

// How a record read becomes the value delivered: as it is, or as variant I
// of the union it is the fields of.
template <class T>
struct AsRecord {
  using Out = T;
  static Decoded<void> deliver(T&& value, void* dest, Put<Out> put) {
    put(dest, std::move(value));
    return {};
  }
};
template <class V, std::size_t I>
struct AsVariant {
  using Out = V;
  static Decoded<void> deliver(std::variant_alternative_t<I, V>&& value, void* dest, Put<Out> put) {
    put(dest, V(std::in_place_index<I>, std::move(value)));
    return {};
  }
};

template <class T, class As>
class RecordFrame final : public Frame {
 public:
  template <class... A>
  RecordFrame(void* dest, Put<typename As::Out> put, A&&... reader_args)
      : reader_(std::forward<A>(reader_args)...), dest_(dest), put_(put) {}

  Decoded<Step> step(Reader& r) override {
    QUIVEL_TRY_ASSIGN(Step s, reader_.run(r));
    if (s == Step::Pushed) return s;
    QUIVEL_TRY(As::deliver(reader_.build(), dest_, put_));
    return Step::Done;
  }
  void unwind(Reader& r, DecodeError& error) override { reader_.unwind(r, error); }

 private:
  RecordReader<T> reader_;
  void* dest_;
  Put<typename As::Out> put_;
};

// A record of type T that holds something nested: by a frame.
template <class T, class As = AsRecord<T>>
Decoded<Step> start_record(Reader& r, const Item& item, void* dest, Put<typename As::Out> put, Mode mode) {
  QUIVEL_TRY_ASSIGN(Opened opened, open_record(item, mode, kRecordDescription<T>));
  return r.push<RecordFrame<T, As>>(dest, put, opened, kRecordDescription<T>, mode);
}

// ---- lists ----

template <class X>
class ListReader {
 public:
  ListReader(const Opened& opened, const Leaf& leaf) : bytes_(opened.bytes), length_(opened.length), leaf_(leaf) {
    // As much as a list of this length can hold, up to a bound: a declared
    // length costs nothing beyond it until its elements arrive.
    items_.reserve(std::min<std::size_t>(length_, std::max<std::size_t>(16, (std::size_t{1} << 20) / sizeof(X))));
  }

  Decoded<Step> run(Reader& r) {
    while (at_ < length_) {
      Item element;
      if (!bytes_.empty()) {
        element = byte_item(static_cast<std::uint8_t>(bytes_[at_]));
      } else {
        QUIVEL_TRY(r.next(element));
      }
      ++at_;
      QUIVEL_TRY_ASSIGN(Step s, (start<X, IntoList<X>>(r, element, &items_, leaf_)));
      if (s == Step::Pushed) return s;
    }
    return Step::Done;
  }

  std::vector<X> build() { return std::move(items_); }

 private:
  std::vector<X> items_;
  std::string_view bytes_;
  std::uint32_t length_;
  std::uint32_t at_ = 0;
  Leaf leaf_;
};

template <class X>
class ListFrame final : public Frame {
 public:
  ListFrame(void* dest, Put<std::vector<X>> put, const Opened& opened, const Leaf& leaf)
      : reader_(opened, leaf), dest_(dest), put_(put) {}

  Decoded<Step> step(Reader& r) override {
    QUIVEL_TRY_ASSIGN(Step s, reader_.run(r));
    if (s == Step::Pushed) return s;
    put_(dest_, reader_.build());
    return Step::Done;
  }

 private:
  ListReader<X> reader_;
  void* dest_;
  Put<std::vector<X>> put_;
};

// ---- tagged unions ----

template <class V, std::size_t I>
Decoded<Step> start_variant(Reader& r, const TagFound& tag, void* dest, Put<V> put) {
  using Alt = std::variant_alternative_t<I, V>;
  if constexpr (reads_in_place<Alt>()) {
    RecordReader<Alt> reader(tag, kVariantDescription<V, I>);
    Decoded<Step> s = reader.run(r);
    if (!s) {
      DecodeError error = std::move(s).error();
      reader.unwind(r, error);
      return std::unexpected(std::move(error));
    }
    put(dest, V(std::in_place_index<I>, reader.build()));
    return Step::Done;
  } else {
    return r.push<RecordFrame<Alt, AsVariant<V, I>>>(dest, put, tag, kVariantDescription<V, I>);
  }
}

// An internally tagged union: the tag, then the chosen variant's fields
// from the rest of the map or array.
template <class V>
Decoded<Step> start_tagged(Reader& r, const Item& item, void* dest, Put<V> put, Mode mode) {
  QUIVEL_TRY_ASSIGN(TagFound tag, find_tag(r, item, variant_names<V>(), kTaggedDescription<V>, mode));
  return with_index<std::variant_size_v<V>>(
      tag.variant, [&]<std::size_t I>() { return start_variant<V, I>(r, tag, dest, put); });
}

// The payload of an adjacently tagged variant: nothing for a unit variant
// (nil when given), else the variant's one `value` member. `payload` is
// null when the map leaves it out.
template <class V, std::size_t I>
Decoded<V> read_adjacent_payload(Reader& r, const Item* payload) {
  using Alt = std::variant_alternative_t<I, V>;
  if constexpr (requires { &Alt::value; }) {
    if (payload == nullptr) return fail(quivel_core::missing_field("value"));
    using M = std::remove_cvref_t<decltype(Alt::value)>;
    static_assert(reads_in_place<M>(), "an adjacently tagged payload is read in place");
    QUIVEL_TRY_ASSIGN(M value, read_in_place<M>(r, *payload, Leaf{}));
    return V(std::in_place_index<I>, Alt{std::move(value)});
  } else {
    if (payload != nullptr && payload->kind() != Kind::Unit) {
      return fail(quivel_core::invalid_type(mp::describe(*payload), "unit variant " + std::string(VariantInfo<V>::name) +
                                                                        "::" + std::string(VariantInfo<V>::names[I])));
    }
    return V(std::in_place_index<I>, Alt{});
  }
}

template <class V>
Decoded<V> read_adjacent_payload(Reader& r, std::size_t variant, const Item* payload) {
  return with_index<std::variant_size_v<V>>(
      variant, [&]<std::size_t I>() { return read_adjacent_payload<V, I>(r, payload); });
}

// {"variant": ..., "value": ...} or [variant, payload]. Keys after both
// "variant" and "value" are judged only once the payload has been read, so
// their error waits; a payload met before its variant is read once the
// variant is known.
template <class V>
Decoded<V> read_adjacent(Reader& r, const Item& item) {
  const auto names = variant_names<V>();
  if (item.kind() == Kind::Map) {
    std::optional<std::size_t> variant;
    std::optional<V> value;
    bool have_payload = false;
    std::optional<std::size_t> payload_at;
    std::optional<DecodeError> after_payload;
    for (std::uint32_t k = 0; k < item.length(); ++k) {
      const bool both = variant.has_value() && have_payload;
      Item key_item;
      QUIVEL_TRY(r.next_key(key_item));
      Decoded<AdjacentKey> key = match_adjacent_key(key_item);
      if (both) {
        if (!key) {
          after_payload = std::move(key).error();
        } else if (*key == AdjacentKey::Variant) {
          after_payload = DecodeError{quivel_core::duplicate_field("variant")};
        } else if (*key == AdjacentKey::Value) {
          after_payload = DecodeError{quivel_core::duplicate_field("value")};
        } else {
          QUIVEL_TRY(r.skip());
          continue;
        }
        break;
      }
      if (!key) return std::unexpected(std::move(key).error());
      if (*key == AdjacentKey::Ignored) {
        QUIVEL_TRY(r.skip());
      } else if (*key == AdjacentKey::Variant) {
        if (variant) return fail(quivel_core::duplicate_field("variant"));
        Item tag;
        QUIVEL_TRY(r.next(tag));
        QUIVEL_TRY_ASSIGN(variant, read_enum_index(r, tag, names));
      } else {
        if (have_payload) return fail(quivel_core::duplicate_field("value"));
        have_payload = true;
        if (variant) {
          Item payload;
          QUIVEL_TRY(r.next(payload));
          QUIVEL_TRY_ASSIGN(value, read_adjacent_payload<V>(r, *variant, &payload));
        } else {
          payload_at = r.position();
          QUIVEL_TRY(r.skip());
        }
      }
    }
    if (!variant) return fail(quivel_core::missing_field("variant"));
    if (!value) {
      if (payload_at) {
        const std::size_t resume_at = r.position();
        r.seek(*payload_at);
        Item payload;
        QUIVEL_TRY(r.next(payload));
        QUIVEL_TRY_ASSIGN(value, read_adjacent_payload<V>(r, *variant, &payload));
        r.seek(resume_at);
      } else {
        QUIVEL_TRY_ASSIGN(value, read_adjacent_payload<V>(r, *variant, nullptr));
      }
    }
    if (after_payload) return std::unexpected(std::move(*after_payload));
    return std::move(*value);
  }
  if (item.kind() == Kind::Array) {
    if (item.length() == 0) return fail(quivel_core::invalid_length(0, kAdjacentDescription<V>.text()));
    Item tag;
    QUIVEL_TRY(r.next(tag));
    QUIVEL_TRY_ASSIGN(std::size_t variant, read_variant_identifier(tag, names, Mode::Buffered));
    if (item.length() < 2) return fail(quivel_core::invalid_length(1, kAdjacentDescription<V>.text()));
    Item payload;
    QUIVEL_TRY(r.next(payload));
    QUIVEL_TRY_ASSIGN(V value, read_adjacent_payload<V>(r, variant, &payload));
    if (item.length() > 2) return fail(quivel_core::invalid_length(item.length(), "2 elements in sequence"));
    return value;
  }
  return fail(quivel_core::invalid_type(mp::describe(item), kAdjacentDescription<V>.text()));
}

// ---- the starts of the records that nest across source files ----

Decoded<Step> start_expr(Reader& r, const Item& item, void* dest, Put<Expr> put, Mode mode);
Decoded<Step> start_statement(Reader& r, const Item& item, void* dest, Put<Statement> put, Mode mode);
Decoded<Step> start_statement_kind(Reader& r, const Item& item, void* dest, Put<StatementKind> put, Mode mode);
Decoded<Step> start_data_type(Reader& r, const Item& item, void* dest, Put<DataType> put, Mode mode);

// ---- values by type ----

// A value of a type that cannot nest, read where the reader stands.
template <class C>
Decoded<C> read_in_place(Reader& r, const Item& item, const Leaf& leaf) {
  if constexpr (HasCustomReader<C>) {
    return CustomReader<C>::read(item);
  } else if constexpr (std::is_same_v<C, bool>) {
    return read_bool(item);
  } else if constexpr (std::is_same_v<C, std::string>) {
    return read_text(item);
  } else if constexpr (std::is_same_v<C, double>) {
    return read_f64(item);
  } else if constexpr (std::is_integral_v<C> && std::is_unsigned_v<C>) {
    QUIVEL_TRY_ASSIGN(std::uint64_t v,
                      read_unsigned(item, std::numeric_limits<C>::max(),
                                    leaf.integer_name.empty() ? integer_type_name<C>() : leaf.integer_name, leaf.mode));
    return static_cast<C>(v);
  } else if constexpr (std::is_integral_v<C> && std::is_signed_v<C>) {
    QUIVEL_TRY_ASSIGN(std::int64_t v,
                      read_signed(item, std::numeric_limits<C>::min(), std::numeric_limits<C>::max(),
                                  leaf.integer_name.empty() ? integer_type_name<C>() : leaf.integer_name));
    return static_cast<C>(v);
  } else if constexpr (is_optional<C>::value) {
    if (item.kind() == Kind::Unit) return C{};
    QUIVEL_TRY_ASSIGN(auto v, read_in_place<typename C::value_type>(r, item, leaf));
    return C{std::move(v)};
  } else if constexpr (is_vector<C>::value) {
    QUIVEL_TRY_ASSIGN(Opened opened, open_list(item, leaf.mode));
    ListReader<typename C::value_type> list(opened, leaf);
    QUIVEL_TRY(list.run(r));
    return list.build();
  } else if constexpr (DescribedEnum<C>) {
    constexpr auto& names = EnumInfo<C>::names;
    QUIVEL_TRY_ASSIGN(std::size_t index,
                      read_enum_index(r, item, std::span<const std::string_view>(names.data(), names.size())));
    return static_cast<C>(index);
  } else if constexpr (DescribedVariant<C>) {
    static_assert(tagging_of<C>() == Tagging::Adjacent);
    return read_adjacent<C>(r, item);
  } else {
    static_assert(DescribedRecord<C>, "no reading rule for this type");
    QUIVEL_TRY_ASSIGN(Opened opened, open_record(item, leaf.mode, kRecordDescription<C>));
    RecordReader<C> record(opened, kRecordDescription<C>, leaf.mode);
    QUIVEL_TRY(record.run(r));
    return record.build();
  }
}

// Starts reading a value of type C whose first item is `item`, for the
// container behind `dest`: read at once when it cannot nest (Done), else by
// a frame (Pushed) that delivers it when done.
template <class C, class Into>
Decoded<Step> start(Reader& r, const Item& item, void* dest, const Leaf& leaf) {
  if constexpr (is_optional<C>::value) {
    if (item.kind() == Kind::Unit) {
      Into::template put<C>(dest, C{});
      return Step::Done;
    }
    return start<typename C::value_type, Into>(r, item, dest, leaf);
  } else if constexpr (reads_in_place<C>()) {
    QUIVEL_TRY_ASSIGN(C value, read_in_place<C>(r, item, leaf));
    Into::template put<C>(dest, std::move(value));
    return Step::Done;
  } else if constexpr (is_box<C>::value) {
    return start<std::remove_cvref_t<decltype(*std::declval<C&>())>, Into>(r, item, dest, leaf);
  } else if constexpr (std::is_same_v<C, Expr>) {
    return start_expr(r, item, dest, &Into::template put<Expr>, leaf.mode);
  } else if constexpr (std::is_same_v<C, Statement>) {
    return start_statement(r, item, dest, &Into::template put<Statement>, leaf.mode);
  } else if constexpr (std::is_same_v<C, StatementKind>) {
    return start_statement_kind(r, item, dest, &Into::template put<StatementKind>, leaf.mode);
  } else if constexpr (std::is_same_v<C, DataType>) {
    return start_data_type(r, item, dest, &Into::template put<DataType>, leaf.mode);
  } else if constexpr (is_vector<C>::value) {
    QUIVEL_TRY_ASSIGN(Opened opened, open_list(item, leaf.mode));
    return r.push<ListFrame<typename C::value_type>>(dest, &Into::template put<C>, opened, leaf);
  } else if constexpr (DescribedVariant<C>) {
    return start_tagged<C>(r, item, dest, &Into::template put<C>, leaf.mode);
  } else {
    return start_record<C>(r, item, dest, &Into::template put<C>, leaf.mode);
  }
}

// One whole reading: the value at the start of `bytes`, started by
// `start_value(reader, item, dest)`.
template <class T, class Start>
Decoded<T> read_document(std::string_view bytes, Start&& start_value) {
  Reader r(bytes);
  Item item;
  QUIVEL_TRY(r.next(item));
  std::optional<T> out;
  QUIVEL_TRY_ASSIGN(Step s, start_value(r, item, static_cast<void*>(&out)));
  if (s == Step::Pushed) QUIVEL_TRY(r.run());
  return std::move(*out);
}

// One value of type T at the start of `bytes`, by the buffered rules.
template <class T>
Decoded<T> read_value(std::string_view bytes) {
  return read_document<T>(bytes, [](Reader& r, const Item& item, void* dest) {
    return start<T, IntoSlot<T>>(r, item, dest, Leaf{});
  });
}

}  // namespace quivel_sql::ast::msgpack

// The readers of types the tables cannot describe, declared here so that
// every source file instantiating the engine sees them.
#include "sql/ast/msgpack_read_ddl.h"
