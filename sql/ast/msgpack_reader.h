#pragma once

// The reader engine's groundwork (see msgpack_engine.h, which builds the
// rules of values by type on it and is what the reader's source files
// include): the frames and their stack, the Reader, the shared and inline
// rules every value meets, the classification of types, the delivery of
// values into their containers, the record readers and the exact forms
// taken straight from the bytes.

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
  Reader(std::string_view document, Dialect dialect);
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
  // The language the document came in, for the words of its refusals.
  Dialect dialect() const { return dialect_; }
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
  Dialect dialect_;
  FrameStack frames_;
  std::unique_ptr<TagIndex> tags_;
};

// ---- shared rules, defined in msgpack_engine.cpp ----

// The rules are those of the syntax tree's JSON form as well, read from a
// JSON text's buffered content transcoded to this form; only the words for
// a value found differ with the language the document came in (Dialect,
// which the reader carries and every refusal is handed).
// What was found, in the words of the document's language.
std::string describe_found(const Item& item, Dialect dialect);

// A record or list as its first item opens it.
struct Opened {
  enum class Form : std::uint8_t { Map, Array, Bytes } form = Form::Map;
  std::uint32_t length = 0;  // entries, elements or bytes
  std::string_view bytes;    // Bytes: a bin read as a list of unsigned bytes (direct rules)
};
Decoded<Opened> open_list(const Item& item, Mode mode, Dialect dialect);

// A bin's byte as the unsigned 8-bit integer it stands for in a list.
Item byte_item(std::uint8_t b);



// The variant a name or position stands for.
Decoded<std::size_t> read_variant_identifier(const Item& item, std::span<const std::string_view> names, Mode mode,
                                             Dialect dialect);
// The variant of a field-less enumeration: a text name, or a one-entry map
// whose key identifies the variant and whose value is nil or an empty map.
Decoded<std::size_t> read_enum_index(Reader& r, const Item& item, std::span<const std::string_view> names);

Decoded<bool> read_bool(const Item& item, Dialect dialect);
Decoded<std::string> read_text(const Item& item, Dialect dialect);
// Any integer whose value lies in the range; `type_name` is "u64", "u32",
// "usize", "i64" ... as the messages name the field's type (the unsigned
// reader is with the inline rules below).
Decoded<std::int64_t> read_signed(const Item& item, std::int64_t min, std::int64_t max, std::string_view type_name,
                                  Dialect dialect);
Decoded<double> read_f64(const Item& item, Dialect dialect);

// ---- the rules every value meets, inline ----

// The refusals behind them, out of line: a value the rules do not take (a
// str of invalid UTF-8 says so under the direct rules), a map key, an
// unsigned integer.
std::unexpected<DecodeError> refuse(const Item& item, std::string_view expected, Mode mode, Dialect dialect);
// `unknown`: a name or position of no field, else a key of no such form.
std::unexpected<DecodeError> refuse_field_key(const Item& key, std::span<const std::string_view> names, bool unknown,
                                              Dialect dialect);
std::unexpected<DecodeError> refuse_unsigned(const Item& item, std::string_view type_name, Mode mode,
                                             Dialect dialect);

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

[[gnu::always_inline]] inline Decoded<Opened> open_record(const Item& item, Mode mode, const Description& description,
                                                          Dialect dialect) {
  if (item.kind() == Kind::Map) return Opened{Opened::Form::Map, item.length(), {}};
  if (item.kind() == Kind::Array) return Opened{Opened::Form::Array, item.length(), {}};
  if (mode == Mode::Direct && mp::is_bin(item.form())) return Opened{Opened::Form::Bytes, item.length(), item.data()};
  return refuse(item, description.text(), mode, dialect);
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
                                         bool refuse_unknown, Mode mode, Dialect dialect,
                                         std::size_t expected = 0) {
  if (is_text(key)) {
    if (expected < names.size() && same_text(names[expected], key.data())) return KeyMatch{true, expected};
    if (auto index = find_name(key.data(), names)) return KeyMatch{true, *index};
  } else if (is_position(key, mode)) {
    const std::uint64_t position = key.as_unsigned();
    if (position < names.size()) return KeyMatch{true, static_cast<std::size_t>(position)};
  }
  if (!is_text(key) && !is_position(key, mode)) return refuse_field_key(key, names, false, dialect);
  if (!refuse_unknown) return KeyMatch{};
  return refuse_field_key(key, names, true, dialect);
}

// The tag's key as the parser library writes it.
inline constexpr std::array<char, 8> kTagKey = {'\xa7', 'v', 'a', 'r', 'i', 'a', 'n', 't'};

// A key that is the tag of a tagged record: "variant" as str or bin.
inline bool is_tag_key(const Item& key) { return is_text(key) && same_text(key.data(), "variant"); }

inline Decoded<std::uint64_t> read_unsigned(const Item& item, std::uint64_t max, std::string_view type_name,
                                            Mode mode, Dialect dialect) {
  if (item.is_integer()) {
    const std::optional<std::uint64_t> v = item.to_u64();
    if (v && *v <= max) return *v;
  }
  return refuse_unsigned(item, type_name, mode, dialect);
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
Decoded<AdjacentKey> match_adjacent_key(const Item& key, Dialect dialect);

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

}  // namespace quivel_sql::ast::msgpack
