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
// The forms the parser library writes (keys in declaration order as short
// strs, one-byte integers, ASCII text, a union's tag first, spans of small
// positions) are taken straight from the bytes, a key by one comparison and
// a span at fixed offsets; any other form takes nothing there and goes by
// the rules from where it begins, so what is accepted, and every message,
// is theirs.
//
// Nesting costs no native stack. A value whose type can nest without bound
// (expressions, queries, statements, data types, and whatever holds them) is
// read by a frame on the reader's own stack, built up and taken down as the
// document opens and closes; a value whose type cannot (spans, names,
// options, literals) is read in place by the same routines. Which is which
// follows from the types (reads_in_place), with one look at the bytes: an
// expression whose kind, by its tag, nests nothing (a column, a literal)
// cannot nest either, and is read in place (start_union_led_record).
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
#include "core/internal_fault.h"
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
  void pop() {
    Frame* frame = top_;
    top_ = frame->below_;
    if (frame->block_ != block_) [[unlikely]] enter(frame->block_);
    used_ = frame->used_;
    frame->~Frame();
  }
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

  // Nearly every frame fits the block in use.
  void* allocate(std::size_t size, std::size_t align) {
    const std::size_t at = (used_ + align - 1) / align * align;
    if (at + size <= size_) [[likely]] {
      used_ = at + size;
      return data_ + at;
    }
    return allocate_in_next_block(size, align);
  }
  void* allocate_in_next_block(std::size_t size, std::size_t align);
  // Makes `block` the block in use, its start and size at hand.
  void enter(std::size_t block) {
    block_ = block;
    data_ = block == 0 ? inline_ : blocks_[block - 1].data.get();
    size_ = block == 0 ? kInlineBytes : blocks_[block - 1].size;
  }

  Frame* top_ = nullptr;
  std::size_t block_ = 0;  // 0: the inline block; k: blocks_[k - 1]
  std::size_t used_ = 0;
  std::byte* data_ = inline_;
  std::size_t size_ = kInlineBytes;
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
  // The same, its error left for the caller to report by cut_short(): a
  // caller on the way of every value spares itself a DecodeError.
  [[gnu::always_inline]] mp::Result<void> next_item(Item& out) { return cursor_.next(out); }
  // A map key's item: a str is taken as text unchecked, since keys are
  // compared byte for byte.
  [[gnu::always_inline]] Decoded<void> next_key(Item& out) {
    if (mp::Result<void> read = cursor_.next(out, false); !read) [[unlikely]] return cut_short(read.error());
    return {};
  }
  // The bytes ahead when they are `run`, else nothing (Cursor::take).
  template <std::size_t N>
  [[gnu::always_inline]] bool take(const std::array<char, N>& run) {
    return cursor_.take(run);
  }
  [[gnu::always_inline]] bool take_unsigned(std::uint64_t& out) { return cursor_.take_unsigned(out); }
  // The bytes not yet read, for a reader that matches a fixed form in
  // them, and passing `n` of them once it has.
  [[gnu::always_inline]] std::string_view ahead() const {
    return std::string_view(cursor_.bytes().data() + cursor_.position(), cursor_.remaining());
  }
  [[gnu::always_inline]] void pass(std::size_t n) { cursor_.pass(n); }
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

  // The message of bytes that end inside a value, or hold the reserved marker.
  static std::unexpected<DecodeError> cut_short(mp::Error e);

  // The tag site of the map whose entries begin at `entries_at`; none when
  // its first key is its only tag, or when it has no tag at all. The first
  // call walks the whole document once.
  Decoded<std::optional<TagSite>> tag_site(std::size_t entries_at);

 private:
  mp::Cursor cursor_;
  FrameStack frames_;
  std::unique_ptr<TagIndex> tags_;
};

// ---- shared rules, defined in msgpack_engine.cpp ----

// The rules are those of the syntax tree's JSON form as well, read from a
// JSON text's buffered content transcoded to this form; only the words for
// a value found differ with the language the document came in (nil is
// "unit value" in MessagePack and "null" in JSON, and each writes floats
// and strings its own way). A reading runs on one thread from start to
// end, so the language of the one under way is the thread's.
enum class Dialect : std::uint8_t { MessagePack, Json };
class DialectScope {
 public:
  explicit DialectScope(Dialect dialect);
  ~DialectScope();
  DialectScope(const DialectScope&) = delete;
  DialectScope& operator=(const DialectScope&) = delete;

 private:
  Dialect saved_;
};
// What was found, in the words of the reading's language.
std::string describe_found(const Item& item);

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
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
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

// The names of a union's variants or an enumeration's values by length,
// so that a name is compared only with those as long as it is.
template <std::size_t N>
struct NameIndex {
  static constexpr std::size_t kLongest = 31;  // as long as a fixstr holds
  std::array<std::uint8_t, N> order{};        // positions, shortest name first
  std::array<std::uint8_t, kLongest + 2> from{};  // order[from[n]], ..., order[from[n + 1] - 1] have length n

  constexpr explicit NameIndex(const std::array<std::string_view, N>& names) {
    static_assert(N < 256);
    std::size_t at = 0;
    for (std::size_t n = 0; n <= kLongest; ++n) {
      from[n] = static_cast<std::uint8_t>(at);
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i].size() == n) order[at++] = static_cast<std::uint8_t>(i);
      }
    }
    from[kLongest + 1] = static_cast<std::uint8_t>(at);
  }

  // The position of `text` among `names` (those the index was built from).
  [[gnu::always_inline]] std::optional<std::size_t> find(std::string_view text,
                                                          const std::array<std::string_view, N>& names) const {
    const std::size_t n = text.size();
    if (n > kLongest) return find_name(text, names);
    for (std::size_t k = from[n]; k < from[n + 1]; ++k) {
      if (same_text(names[order[k]], text)) return order[k];
    }
    return std::nullopt;
  }
};

template <class V>
inline constexpr NameIndex<VariantInfo<V>::names.size()> kVariantIndex{VariantInfo<V>::names};
template <class E>
inline constexpr NameIndex<EnumInfo<E>::names.size()> kEnumIndex{EnumInfo<E>::names};

inline bool is_text(const Item& item) { return item.kind() == Kind::String || item.kind() == Kind::Bytes; }

// A position by the form it was written in: the buffered rules take only
// the unsigned widths the node tree kept apart as 8 and 64 bits.
inline bool is_position(const Item& item, Mode mode) {
  if (mode == Mode::Direct) return mp::is_unsigned(item.kind());
  return item.kind() == Kind::U8 || item.kind() == Kind::U64;
}

[[gnu::always_inline]] inline Decoded<Opened> open_record(const Item& item, Mode mode, const Description& description) {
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

// The tag's key as the parser library writes it.
inline constexpr std::array<char, 8> kTagKey = {'\xa7', 'v', 'a', 'r', 'i', 'a', 'n', 't'};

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

// A value of type X not yet built: its container builds it in its own
// storage by converting this (a conversion whose result the compiler
// builds in place), so a value handed up the tree is not first made in a
// temporary and moved at every level.
template <class X>
struct Made {
  X (*build)(void* from);
  void* from;
  operator X() const { return build(from); }  // NOLINT: converts where the value goes
};

// The same for a value built by a callable, where no pointer is needed.
template <class F>
struct Lazy {
  F make;
  operator std::invoke_result_t<F&>() { return make(); }  // NOLINT: as Made
};
template <class F>
Lazy(F) -> Lazy<F>;

// An existing value, moved once into its place.
template <class X>
Made<X> moved(X& value) {
  return Made<X>{[](void* from) { return std::move(*static_cast<X*>(from)); }, &value};
}

// Where a value read goes, chosen by the value's container: a field's slot
// or a list's next element. X is what the reader of the value builds, S
// what the container holds (an X, or an optional or box around one).
template <class X>
using Put = void (*)(void* dest, const Made<X>& value);

template <class S>
struct IntoSlot {
  template <class X>
  static void put(void* dest, X&& value) {
    static_cast<std::optional<S>*>(dest)->emplace(std::move(value));
  }
  // A Put<X>.
  template <class X>
  static void put_made(void* dest, const Made<X>& value) {
    static_cast<std::optional<S>*>(dest)->emplace(value);
  }
  // The value built where it goes from what it is made of.
  template <class... A>
  static void emplace(void* dest, A&&... args) {
    static_cast<std::optional<S>*>(dest)->emplace(std::forward<A>(args)...);
  }
};
template <class S>
struct IntoList {
  template <class X>
  static void put(void* dest, X&& value) {
    static_cast<std::vector<S>*>(dest)->emplace_back(std::move(value));
  }
  template <class X>
  static void put_made(void* dest, const Made<X>& value) {
    static_cast<std::vector<S>*>(dest)->emplace_back(value);
  }
  template <class... A>
  static void emplace(void* dest, A&&... args) {
    static_cast<std::vector<S>*>(dest)->emplace_back(std::forward<A>(args)...);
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
  // Mostly every field was there, which is told without a result to build.
  [[gnu::always_inline]] static Decoded<void> complete(Slots& slots) {
    const bool all = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (std::get<I>(slots).has_value() && ...);
    }(std::make_index_sequence<count>());
    if (all) return {};
    return complete_missing(slots);
  }
  [[gnu::noinline]] static Decoded<void> complete_missing(Slots& slots) {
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

  // Field I's key as the parser library writes it, header and all: the
  // shortest str of its name.
  template <std::size_t I>
  static constexpr auto key_run = [] {
    constexpr std::string_view name = names[I];
    static_assert(name.size() < 256);
    constexpr std::size_t header = name.size() < 32 ? 1 : 2;
    std::array<char, header + name.size()> run{};
    if constexpr (header == 1) {
      run[0] = static_cast<char>(0xa0 | name.size());
    } else {
      run[0] = static_cast<char>(0xd9);
      run[1] = static_cast<char>(name.size());
    }
    for (std::size_t k = 0; k < name.size(); ++k) run[header + k] = name[k];
    return run;
  }();

  static T build(Slots&& slots) {
    return std::apply([](auto&&... s) { return T{std::move(*s)...}; }, std::move(slots));
  }
};

// ---- exact forms ----

template <std::size_t A, std::size_t B>
constexpr std::array<char, A + B> joined(const std::array<char, A>& a, const std::array<char, B>& b) {
  std::array<char, A + B> out{};
  for (std::size_t k = 0; k < A; ++k) out[k] = a[k];
  for (std::size_t k = 0; k < B; ++k) out[A + k] = b[k];
  return out;
}

inline constexpr std::array<char, 1> kPairMap = {static_cast<char>(0x82)};

// A record that the parser library writes in one form nearly everywhere,
// taken straight from its bytes: ExactReader<T> for it has `static bool
// read(Reader&, const Item&, T&)`, which takes nothing when the bytes are
// otherwise, so that the record rules judge them from their start and
// what they accept and refuse stays theirs.
template <class T>
struct ExactReader;
template <class T>
concept HasExactReader = requires(Reader& r, const Item& item, T& out) { ExactReader<T>::read(r, item, out); };

// Spans and their locations are a third of every document: two-key maps,
// keys in order, around unsigned integers.
template <>
struct ExactReader<Location> {
  static constexpr auto line = RecordShape<Location>::key_run<0>;
  static constexpr auto column = RecordShape<Location>::key_run<1>;

  // The entries of the map whose header has been read.
  [[gnu::always_inline]] static bool read_entries(Reader& r, Location& out) {
    return r.take(line) && r.take_unsigned(out.line) && r.take(column) && r.take_unsigned(out.column);
  }
  static bool read(Reader& r, const Item& item, Location& out) {
    if (item.marker() != 0x82) return false;
    const std::size_t at = r.position();
    if (read_entries(r, out)) return true;
    r.seek(at);
    return false;
  }
};

template <>
struct ExactReader<Span> {
  static constexpr auto start = joined(RecordShape<Span>::key_run<0>, kPairMap);
  static constexpr auto end = joined(RecordShape<Span>::key_run<1>, kPairMap);

  // Both locations of one-byte integers, at fixed offsets: the form of
  // every span in a statement of fewer than 128 lines and columns.
  static constexpr auto start_line = joined(start, ExactReader<Location>::line);
  static constexpr auto end_line = joined(end, ExactReader<Location>::line);
  static constexpr std::size_t kColumn1 = start_line.size() + 1;
  static constexpr std::size_t kEnd = kColumn1 + ExactReader<Location>::column.size() + 1;
  static constexpr std::size_t kColumn2 = kEnd + end_line.size() + 1;
  static constexpr std::size_t kSize = kColumn2 + ExactReader<Location>::column.size() + 1;

  // `from`: where the entries begin among the bytes ahead.
  [[gnu::always_inline]] static bool read_small(Reader& r, std::size_t from, Span& out) {
    const std::string_view ahead = r.ahead();
    if (ahead.size() < from + kSize) return false;
    const char* p = ahead.data() + from;
    const auto byte = [p](std::size_t at) { return static_cast<std::uint8_t>(p[at]); };
    if (!mp::same_bytes(p, start_line) || !mp::same_bytes(p + kColumn1, ExactReader<Location>::column) ||
        !mp::same_bytes(p + kEnd, end_line) || !mp::same_bytes(p + kColumn2, ExactReader<Location>::column) ||
        ((byte(kColumn1 - 1) | byte(kEnd - 1) | byte(kColumn2 - 1) | byte(kSize - 1)) & 0x80) != 0) {
      return false;
    }
    out = Span{{byte(kColumn1 - 1), byte(kEnd - 1)}, {byte(kColumn2 - 1), byte(kSize - 1)}};
    r.pass(from + kSize);
    return true;
  }

  // The entries of the map whose header has been read, integers of any width.
  static bool read_entries(Reader& r, Span& out) {
    const std::size_t at = r.position();
    if (r.take(start) && ExactReader<Location>::read_entries(r, out.start) && r.take(end) &&
        ExactReader<Location>::read_entries(r, out.end)) {
      return true;
    }
    r.seek(at);
    return false;
  }

  static bool read(Reader& r, const Item& item, Span& out) {
    if (item.marker() != 0x82) return false;
    return read_small(r, 0, out) || read_entries(r, out);
  }
};

// ---- plain values ----

// Whether values of type M have a plain form take_plain() reads.
template <class M>
constexpr bool has_plain_form() {
  if constexpr (is_optional<M>::value) {
    return true;
  } else {
    return std::is_same_v<M, std::string> || std::is_same_v<M, bool> || std::is_same_v<M, Span> ||
           (std::is_integral_v<M> && std::is_unsigned_v<M>) || DescribedEnum<M> || is_vector<M>::value ||
           (DescribedVariant<M> && tagging_of<M>() == Tagging::Adjacent);
  }
}

inline constexpr std::array<char, 6> kValueKey = {'\xa5', 'v', 'a', 'l', 'u', 'e'};

// A field's value in the form the parser library nearly always writes it
// (ASCII text, a small integer, nil, an empty list, a name), built in its
// slot straight from the bytes, without an item in between. Any other form
// takes nothing and returns false, for the rules to read; whatever this
// takes, they would have read to the same value.
template <class M>
[[gnu::always_inline]] inline bool take_plain(Reader& r, std::optional<M>& slot) {
  const std::string_view ahead = r.ahead();
  if (ahead.empty()) return false;
  const auto m = static_cast<std::uint8_t>(ahead[0]);
  if constexpr (is_optional<M>::value) {
    using X = typename M::value_type;
    if (m == 0xc0) {
      slot.emplace();
      r.pass(1);
      return true;
    }
    if constexpr (std::is_same_v<X, std::string>) {
      const std::size_t n = m & 0x1fu;
      if ((m & 0xe0u) != 0xa0u || ahead.size() <= n || !mp::ascii_only(ahead.data() + 1, n)) return false;
      slot.emplace(std::in_place, ahead.data() + 1, n);
      r.pass(1 + n);
      return true;
    } else if constexpr (has_plain_form<X>() && !is_optional<X>::value) {
      std::optional<X> value;
      if (!take_plain(r, value)) return false;
      slot.emplace(std::move(*value));
      return true;
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<M, std::string>) {
    const std::size_t n = m & 0x1fu;
    if ((m & 0xe0u) != 0xa0u || ahead.size() <= n || !mp::ascii_only(ahead.data() + 1, n)) return false;
    slot.emplace(ahead.data() + 1, n);
    r.pass(1 + n);
    return true;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (m != 0xc2 && m != 0xc3) return false;
    slot.emplace(m == 0xc3);
    r.pass(1);
    return true;
  } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
    if (m > 0x7f) return false;
    slot.emplace(static_cast<M>(m));
    r.pass(1);
    return true;
  } else if constexpr (std::is_same_v<M, Span>) {
    // Positions past 127, which take more than a byte, are left to the
    // rules: they are rarer, and this path is on the way of every span.
    Span span;
    if (m != 0x82 || !ExactReader<Span>::read_small(r, 1, span)) return false;
    slot.emplace(span);
    return true;
  } else if constexpr (DescribedEnum<M>) {
    const std::size_t n = m & 0x1fu;
    if ((m & 0xe0u) != 0xa0u || ahead.size() <= n) return false;
    const std::optional<std::size_t> index =
        kEnumIndex<M>.find(std::string_view(ahead.data() + 1, n), EnumInfo<M>::names);
    if (!index) return false;
    slot.emplace(static_cast<M>(*index));
    r.pass(1 + n);
    return true;
  } else if constexpr (is_vector<M>::value) {
    // The slot of a field not yet read is empty; saying so spares the
    // compiler a path that would destroy a list there.
    if (m == 0x90 && !slot.has_value()) {
      slot.emplace();
      r.pass(1);
      return true;
    }
    if constexpr (std::is_same_v<typename M::value_type, std::string>) {
      // Names (of columns, mostly): a short array of short ASCII strs,
      // looked over whole before any is taken.
      if ((m & 0xf0u) != 0x90u) return false;
      const std::size_t count = m & 0x0fu;
      std::size_t end = 1;
      for (std::size_t k = 0; k < count; ++k) {
        if (end >= ahead.size()) return false;
        const auto str = static_cast<std::uint8_t>(ahead[end]);
        const std::size_t n = str & 0x1fu;
        if ((str & 0xe0u) != 0xa0u || ahead.size() - end <= n || !mp::ascii_only(ahead.data() + end + 1, n)) {
          return false;
        }
        end += 1 + n;
      }
      M& names = slot.emplace();
      names.reserve(count);
      for (std::size_t at = 1; at < end; at += 1 + (static_cast<std::uint8_t>(ahead[at]) & 0x1fu)) {
        names.emplace_back(ahead.data() + at + 1, static_cast<std::uint8_t>(ahead[at]) & 0x1fu);
      }
      r.pass(end);
      return true;
    } else {
      return false;
    }
  } else {
    // An adjacently tagged union: {"variant": name} for a unit variant,
    // {"variant": name, "value": payload} with a plain payload otherwise.
    constexpr std::size_t name_at = 1 + kTagKey.size();
    if ((m != 0x81 && m != 0x82) || ahead.size() <= name_at || !mp::same_bytes(ahead.data() + 1, kTagKey)) {
      return false;
    }
    const auto name_m = static_cast<std::uint8_t>(ahead[name_at]);
    const std::size_t n = name_m & 0x1fu;
    const std::size_t value_at = name_at + 1 + n;
    if ((name_m & 0xe0u) != 0xa0u || ahead.size() < value_at) return false;
    const std::optional<std::size_t> variant =
        kVariantIndex<M>.find(std::string_view(ahead.data() + name_at + 1, n), VariantInfo<M>::names);
    if (!variant) return false;
    return with_index<std::variant_size_v<M>>(*variant, [&]<std::size_t I>() {
      using Alt = std::variant_alternative_t<I, M>;
      if constexpr (requires { &Alt::value; }) {
        using P = std::remove_cvref_t<decltype(Alt::value)>;
        if constexpr (has_plain_form<P>() && !DescribedVariant<P>) {
          if (m != 0x82 || ahead.size() < value_at + kValueKey.size() ||
              !mp::same_bytes(ahead.data() + value_at, kValueKey)) {
            return false;
          }
          if constexpr (std::is_same_v<P, std::string>) {
            // Text, the payload of most literals, built in the variant.
            const std::size_t text_at = value_at + kValueKey.size();
            const auto text_m = static_cast<std::uint8_t>(ahead.size() > text_at ? ahead[text_at] : 0);
            const std::size_t text_n = text_m & 0x1fu;
            if ((text_m & 0xe0u) == 0xa0u && ahead.size() > text_at + text_n &&
                mp::ascii_only(ahead.data() + text_at + 1, text_n)) {
              const char* text = ahead.data() + text_at + 1;
              slot.emplace(std::in_place_index<I>, Lazy{[text, text_n] { return Alt{std::string(text, text_n)}; }});
              r.pass(text_at + 1 + text_n);
              return true;
            }
          }
          const std::size_t at = r.position();
          r.pass(value_at + kValueKey.size());
          std::optional<P> payload;
          if (!take_plain(r, payload)) {
            r.seek(at);
            return false;
          }
          slot.emplace(std::in_place_index<I>, Alt{std::move(*payload)});
          return true;
        } else {
          return false;
        }
      } else {
        if (m != 0x81) return false;
        r.pass(value_at);
        slot.emplace(std::in_place_index<I>);
        return true;
      }
    });
  }
}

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

  // Field 0, when the caller reads it itself (start_union_led_record): its
  // slot, and going on from the entry after it.
  void* first_slot() { return &std::get<0>(slots_); }
  void took_first() {
    at_ = 1;
    next_field_ = 1;
  }

  // The rest of a map that holds the fields from next_field_ on, in order,
  // each in its plain form (take_plain), and nothing else: read without the
  // loop of run(). False when it holds anything else, with whatever came
  // before it read, for run() to go on from.
  bool take_plain_rest(Reader& r) {
    if (form_ != Opened::Form::Map) return false;
    bool plain = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(((I < next_field_) || (plain = take_plain_field<I>(r))) && ...);
    }(std::make_index_sequence<Shape::count>());
    return plain && at_ == length_;
  }

  // The buffered reading found a repeated tag before reading any field, so
  // a repeat still ahead of the failing field is the error that counts.
  void unwind(Reader& r, DecodeError& error) const {
    if (!tagged_ || !repeat_ahead_ || form_ != Opened::Form::Map || at_ >= length_) return;
    Decoded<std::optional<TagSite>> site = r.tag_site(entries_at_);
    if (site && *site && (*site)->repeated) error = DecodeError{quivel_core::duplicate_field("variant")};
  }

 private:
  Decoded<Step> run_map(Reader& r) {
    while (at_ < length_) {
      if (ordered_) {
        Decoded<Step> failed = Step::Done;
        const Flow flow = run_ordered(r, failed);
        if (flow == Flow::Pushed) return Step::Pushed;
        if (flow == Flow::Failed) return failed;
        if (at_ >= length_) break;
      }
      QUIVEL_TRY_ASSIGN(Step s, read_entry(r));
      if (s == Step::Pushed) return s;
    }
    QUIVEL_TRY(Shape::complete(slots_));
    return Step::Done;
  }

  // How far the entries in field order went: on to the next field, stopped
  // at an entry for the general rules, or out with a frame or an error.
  enum class Flow : std::uint8_t { Next, Stop, Pushed, Failed };

  // The entries ahead whose keys are the names of the fields from
  // next_field_ on, in declaration order, as the parser library writes
  // them: each key is one compare, and needs neither matching nor a check
  // for a repeat, since while `ordered_` no field at or after next_field_
  // has been read. Any other entry is left to read_entry().
  Flow run_ordered(Reader& r, Decoded<Step>& failed) {
    Flow flow = Flow::Next;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(((I < next_field_) || (flow = take_in_order<I>(r, failed)) == Flow::Next) && ...);
    }(std::make_index_sequence<Shape::count>());
    return flow;
  }

  template <std::size_t I>
  [[gnu::always_inline]] Flow take_in_order(Reader& r, Decoded<Step>& failed) {
    // A second tag in a tagged record is an error of the general rules.
    if constexpr (Shape::names[I] == "variant") {
      if (tagged_) return Flow::Stop;
    }
    if (at_ >= length_ || at_ == tag_entry_ || !r.take(Shape::template key_run<I>)) return Flow::Stop;
    using M = typename Shape::template Member<I>;
    if constexpr (!has_field_reader<I>() && has_plain_form<M>()) {
      if (take_plain(r, std::get<I>(slots_))) {
        next_field_ = static_cast<std::uint32_t>(I + 1);
        ++at_;
        return Flow::Next;
      }
    }
    Item value;
    if (mp::Result<void> read = r.next_item(value); !read) [[unlikely]] {
      failed = Reader::cut_short(read.error());
      return Flow::Failed;
    }
    Decoded<Step> s = read_field_at<I>(r, value);
    if (!s) [[unlikely]] {
      failed = std::move(s);
      return Flow::Failed;
    }
    next_field_ = static_cast<std::uint32_t>(I + 1);
    ++at_;
    return *s == Step::Pushed ? Flow::Pushed : Flow::Next;
  }

  template <std::size_t I>
  [[gnu::always_inline]] bool take_plain_field(Reader& r) {
    using M = typename Shape::template Member<I>;
    if constexpr (!has_field_reader<I>() && has_plain_form<M>() && Shape::names[I] != "variant") {
      if (at_ >= length_ || at_ == tag_entry_ || !r.take(Shape::template key_run<I>)) return false;
      if (!take_plain(r, std::get<I>(slots_))) {
        r.seek(r.position() - Shape::template key_run<I>.size());
        return false;
      }
      next_field_ = static_cast<std::uint32_t>(I + 1);
      ++at_;
      return true;
    } else {
      return false;
    }
  }

  // One entry by the general rules: any key form, unknown keys, repeats,
  // fields out of order.
  Decoded<Step> read_entry(Reader& r) {
    if (at_ == tag_entry_) {
      QUIVEL_TRY(r.skip());
      QUIVEL_TRY(r.skip());
      ++at_;
      return Step::Done;
    }
    Item key;
    QUIVEL_TRY(r.next_key(key));
    if (tagged_ && is_tag_key(key)) return fail(quivel_core::duplicate_field("variant"));
    if constexpr (Shape::count == 0) {
      // A record without fields passes over every entry, whatever its key.
      QUIVEL_TRY(r.skip_inside(key));
      QUIVEL_TRY(r.skip());
      ++at_;
      return Step::Done;
    } else {
      QUIVEL_TRY_ASSIGN(KeyMatch match,
                        match_field_key(key, Shape::names, refuses_unknown_keys<T> && mode_ == Mode::Buffered, mode_,
                                        next_field_));
      if (!match.known) {
        QUIVEL_TRY(r.skip());
        ++at_;
        return Step::Done;
      }
      if (Shape::seen(slots_, match.index)) return fail(quivel_core::duplicate_field(Shape::names[match.index]));
      if (match.index < next_field_) ordered_ = false;
      next_field_ = static_cast<std::uint32_t>(match.index + 1);
      Item value;
      QUIVEL_TRY(r.next(value));
      QUIVEL_TRY_ASSIGN(Step s, read_field(r, match.index, value));
      ++at_;
      return s;
    }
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
  static constexpr bool has_field_reader() {
    return requires(Reader& r, const Item& value, std::optional<typename Shape::template Member<I>>* slot) {
      FieldReader<T, I>::start(r, value, slot);
    };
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
  // Every field read so far came after the one before it (run_ordered).
  bool ordered_ = true;
};

// How a record read becomes the value delivered: as it is, or as variant I
// of the union it is the fields of.
template <class T>
struct AsRecord {
  using Out = T;
  static Decoded<void> deliver(RecordReader<T>& reader, void* dest, Put<Out> put) {
    put(dest, Made<T>{[](void* from) { return static_cast<RecordReader<T>*>(from)->build(); }, &reader});
    return {};
  }
};
template <class V, std::size_t I>
struct AsVariant {
  using Out = V;
  using Alt = std::variant_alternative_t<I, V>;
  static V build(void* from) {
    return V(std::in_place_index<I>, Lazy{[from] { return static_cast<RecordReader<Alt>*>(from)->build(); }});
  }
  static Decoded<void> deliver(RecordReader<Alt>& reader, void* dest, Put<Out> put) {
    put(dest, Made<V>{&build, &reader});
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
    QUIVEL_TRY(As::deliver(reader_, dest_, put_));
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
      } else if (mp::Result<void> read = r.next_item(element); !read) [[unlikely]] {
        return Reader::cut_short(read.error());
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
    put_(dest_, Made<std::vector<X>>{[](void* from) { return static_cast<ListReader<X>*>(from)->build(); }, &reader_});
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
    Decoded<Step> s = Step::Done;
    if (!reader.take_plain_rest(r)) s = reader.run(r);
    if (!s) {
      DecodeError error = std::move(s).error();
      reader.unwind(r, error);
      return std::unexpected(std::move(error));
    }
    put(dest, Made<V>{&AsVariant<V, I>::build, &reader});
    return Step::Done;
  } else {
    return r.push<RecordFrame<Alt, AsVariant<V, I>>>(dest, put, tag, kVariantDescription<V, I>);
  }
}

// The tag of an internally tagged union's map as the parser library writes
// it: the first key, naming a variant as a short str; what find_tag()
// would have found, without items. False, taking nothing, otherwise.
template <class V>
[[gnu::always_inline]] inline bool take_leading_tag(Reader& r, const Item& item, TagFound& tag) {
  constexpr std::size_t name_at = kTagKey.size();
  const std::string_view ahead = r.ahead();
  if (item.kind() != Kind::Map || item.length() == 0 || ahead.size() <= name_at ||
      !mp::same_bytes(ahead.data(), kTagKey)) {
    return false;
  }
  const auto m = static_cast<std::uint8_t>(ahead[name_at]);
  const std::size_t n = m & 0x1fu;
  if ((m & 0xe0u) != 0xa0u || ahead.size() <= name_at + n) return false;
  const std::optional<std::size_t> variant =
      kVariantIndex<V>.find(std::string_view(ahead.data() + name_at + 1, n), VariantInfo<V>::names);
  if (!variant) return false;
  tag.variant = *variant;
  tag.rest = Opened{Opened::Form::Map, item.length(), {}};
  tag.entries_at = r.position();
  tag.first = 1;
  tag.repeat_ahead = true;
  r.pass(name_at + 1 + n);
  return true;
}

// An internally tagged union: the tag, then the chosen variant's fields
// from the rest of the map or array.
template <class V>
Decoded<Step> start_tagged(Reader& r, const Item& item, void* dest, Put<V> put, Mode mode) {
  TagFound tag;
  if (!take_leading_tag<V>(r, item, tag)) {
    QUIVEL_TRY_ASSIGN(tag, find_tag(r, item, variant_names<V>(), kTaggedDescription<V>, mode));
  }
  return with_index<std::variant_size_v<V>>(
      tag.variant, [&]<std::size_t I>() { return start_variant<V, I>(r, tag, dest, put); });
}

// A record whose first field is an internally tagged union and whose other
// fields all read in place (an expression: its kind and its span) nests
// only through that union. When its map begins with that field and the
// union's tag, and the tag names a variant that nests nothing (a column, a
// literal), the record cannot nest either and is read here, without a
// frame; anything else takes the frame. Only the bytes decide, so the
// rules read the same either way.
template <class T>
Decoded<Step> start_union_led_record(Reader& r, const Item& item, void* dest, Put<T> put, Mode mode) {
  using Shape = RecordShape<T>;
  using V = typename Shape::template Member<0>;
  static_assert(tagging_of<V>() == Tagging::Internal);
  static_assert([]<std::size_t... I>(std::index_sequence<I...>) {
    return (reads_in_place<typename Shape::template Member<I + 1>>() && ...);
  }(std::make_index_sequence<Shape::count - 1>()));
  static constexpr auto in_place = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool, sizeof...(I)>{reads_in_place<std::variant_alternative_t<I, V>>()...};
  }(std::make_index_sequence<std::variant_size_v<V>>());
  constexpr auto& key = Shape::template key_run<0>;
  constexpr std::size_t name_at = key.size() + 1 + kTagKey.size();

  const std::string_view ahead = r.ahead();
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(ahead[at]); };
  if (item.kind() != Kind::Map || item.length() == 0 || ahead.size() <= name_at ||
      !mp::same_bytes(ahead.data(), key) || (byte(key.size()) & 0xf0u) != 0x80u || byte(key.size()) == 0x80u ||
      !mp::same_bytes(ahead.data() + key.size() + 1, kTagKey) || (byte(name_at) & 0xe0u) != 0xa0u ||
      ahead.size() <= name_at + (byte(name_at) & 0x1fu)) {
    return start_record<T>(r, item, dest, put, mode);
  }
  const std::size_t name_size = byte(name_at) & 0x1fu;
  const std::optional<std::size_t> variant =
      kVariantIndex<V>.find(std::string_view(ahead.data() + name_at + 1, name_size), VariantInfo<V>::names);
  if (!variant || !in_place[*variant]) return start_record<T>(r, item, dest, put, mode);

  QUIVEL_TRY_ASSIGN(Opened opened, open_record(item, mode, kRecordDescription<T>));
  RecordReader<T> reader(opened, kRecordDescription<T>, mode);
  // The union's key, its map and its tag are as the record rules and
  // take_leading_tag() would have found them: what they would do next is
  // done here, and the record goes on from its second entry.
  TagFound tag;
  tag.variant = *variant;
  tag.rest = Opened{Opened::Form::Map, byte(key.size()) & 0x0fu, {}};
  tag.first = 1;
  tag.repeat_ahead = true;
  r.pass(key.size() + 1);
  tag.entries_at = r.position();
  r.pass(kTagKey.size() + 1 + name_size);
  Decoded<Step> s = with_index<std::variant_size_v<V>>(*variant, [&]<std::size_t I>() -> Decoded<Step> {
    if constexpr (reads_in_place<std::variant_alternative_t<I, V>>()) {
      return start_variant<V, I>(r, tag, reader.first_slot(), &IntoSlot<V>::template put_made<V>);
    } else {
      quivel_core::internal_fault("a variant that nests read in place");
    }
  });
  if (s) {
    reader.took_first();
    if (!reader.take_plain_rest(r)) s = reader.run(r);
  }
  if (!s) {
    DecodeError error = std::move(s).error();
    reader.unwind(r, error);
    return std::unexpected(std::move(error));
  }
  if (*s != Step::Done) quivel_core::internal_fault("a record of variants that nest nothing pushed a frame");
  put(dest, Made<T>{[](void* from) { return static_cast<RecordReader<T>*>(from)->build(); }, &reader});
  return Step::Done;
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
      return fail(quivel_core::invalid_type(describe_found(*payload), "unit variant " + std::string(VariantInfo<V>::name) +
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
  // As the parser library writes it: the variant's name first, as a short
  // str, then its "value", if any; what the rules below do with that, done
  // without reading the keys as items.
  if (item.kind() == Kind::Map && (item.length() == 1 || item.length() == 2)) {
    constexpr std::size_t name_at = kTagKey.size();
    const std::string_view ahead = r.ahead();
    if (ahead.size() > name_at && mp::same_bytes(ahead.data(), kTagKey)) {
      const auto m = static_cast<std::uint8_t>(ahead[name_at]);
      const std::size_t n = m & 0x1fu;
      const std::size_t value_at = name_at + 1 + n;
      if ((m & 0xe0u) == 0xa0u && ahead.size() >= value_at + (item.length() == 2 ? kValueKey.size() : 0) &&
          (item.length() == 1 || mp::same_bytes(ahead.data() + value_at, kValueKey))) {
        if (std::optional<std::size_t> variant =
                kVariantIndex<V>.find(std::string_view(ahead.data() + name_at + 1, n), VariantInfo<V>::names)) {
          if (item.length() == 1) {
            r.pass(value_at);
            return read_adjacent_payload<V>(r, *variant, nullptr);
          }
          r.pass(value_at + kValueKey.size());
          Item payload;
          QUIVEL_TRY(r.next(payload));
          return read_adjacent_payload<V>(r, *variant, &payload);
        }
      }
    }
  }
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
  return fail(quivel_core::invalid_type(describe_found(item), kAdjacentDescription<V>.text()));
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
    if constexpr (HasExactReader<C>) {
      C exact;
      if (ExactReader<C>::read(r, item, exact)) return exact;
    }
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
  } else if constexpr (std::is_same_v<C, std::string>) {
    // Text is nearly always a str of valid UTF-8: built in its place
    // rather than moved there.
    if (item.kind() == Kind::String) {
      Into::emplace(dest, item.as_string());
      return Step::Done;
    }
    QUIVEL_TRY_ASSIGN(C value, read_text(item));
    Into::template put<C>(dest, std::move(value));
    return Step::Done;
  } else if constexpr (reads_in_place<C>()) {
    QUIVEL_TRY_ASSIGN(C value, read_in_place<C>(r, item, leaf));
    Into::template put<C>(dest, std::move(value));
    return Step::Done;
  } else if constexpr (is_box<C>::value) {
    return start<std::remove_cvref_t<decltype(*std::declval<C&>())>, Into>(r, item, dest, leaf);
  } else if constexpr (std::is_same_v<C, Expr>) {
    return start_expr(r, item, dest, &Into::template put_made<Expr>, leaf.mode);
  } else if constexpr (std::is_same_v<C, Statement>) {
    return start_statement(r, item, dest, &Into::template put_made<Statement>, leaf.mode);
  } else if constexpr (std::is_same_v<C, StatementKind>) {
    return start_statement_kind(r, item, dest, &Into::template put_made<StatementKind>, leaf.mode);
  } else if constexpr (std::is_same_v<C, DataType>) {
    return start_data_type(r, item, dest, &Into::template put_made<DataType>, leaf.mode);
  } else if constexpr (is_vector<C>::value) {
    QUIVEL_TRY_ASSIGN(Opened opened, open_list(item, leaf.mode));
    return r.push<ListFrame<typename C::value_type>>(dest, &Into::template put_made<C>, opened, leaf);
  } else if constexpr (DescribedVariant<C>) {
    return start_tagged<C>(r, item, dest, &Into::template put_made<C>, leaf.mode);
  } else {
    return start_record<C>(r, item, dest, &Into::template put_made<C>, leaf.mode);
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
