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
// its end, and the larger parts of queries, tables and DML statements
// through the templates listed there, which one source file each
// instantiates: each file compiles only its own part of the tree.

#include "sql/ast/msgpack_reader.h"

namespace quivel_sql::ast::msgpack {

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
                                        r.dialect(), next_field_));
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
  QUIVEL_TRY_ASSIGN(Opened opened, open_record(item, mode, kRecordDescription<T>, r.dialect()));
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

// Variant I of V read in a source file of its own (the lists near the end
// of this file): start_tagged() calls start_variant_apart<V, I> for it.
template <class V, std::size_t I>
inline constexpr bool kVariantApart = false;
template <class V, std::size_t I>
Decoded<Step> start_variant_apart(Reader& r, const TagFound& tag, void* dest, Put<V> put);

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
  return with_index<std::variant_size_v<V>>(tag.variant, [&]<std::size_t I>() {
    if constexpr (kVariantApart<V, I>) {
      return start_variant_apart<V, I>(r, tag, dest, put);
    } else {
      return start_variant<V, I>(r, tag, dest, put);
    }
  });
}

// Not inline: only the source file that instantiates it for a variant
// compiles that variant's reading.
template <class V, std::size_t I>
Decoded<Step> start_variant_apart(Reader& r, const TagFound& tag, void* dest, Put<V> put) {
  return start_variant<V, I>(r, tag, dest, put);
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

  QUIVEL_TRY_ASSIGN(Opened opened, open_record(item, mode, kRecordDescription<T>, r.dialect()));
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
      return fail(quivel_core::invalid_type(describe_found(*payload, r.dialect()), "unit variant " + std::string(VariantInfo<V>::name) +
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
      Decoded<AdjacentKey> key = match_adjacent_key(key_item, r.dialect());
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
    QUIVEL_TRY_ASSIGN(std::size_t variant, read_variant_identifier(tag, names, Mode::Buffered, r.dialect()));
    if (item.length() < 2) return fail(quivel_core::invalid_length(1, kAdjacentDescription<V>.text()));
    Item payload;
    QUIVEL_TRY(r.next(payload));
    QUIVEL_TRY_ASSIGN(V value, read_adjacent_payload<V>(r, variant, &payload));
    if (item.length() > 2) return fail(quivel_core::invalid_length(item.length(), "2 elements in sequence"));
    return value;
  }
  return fail(quivel_core::invalid_type(describe_found(item, r.dialect()), kAdjacentDescription<V>.text()));
}

// ---- the starts of the records that nest across source files ----

Decoded<Step> start_expr(Reader& r, const Item& item, void* dest, Put<Expr> put, Mode mode);
Decoded<Step> start_statement(Reader& r, const Item& item, void* dest, Put<Statement> put, Mode mode);
Decoded<Step> start_statement_kind(Reader& r, const Item& item, void* dest, Put<StatementKind> put, Mode mode);
Decoded<Step> start_data_type(Reader& r, const Item& item, void* dest, Put<DataType> put, Mode mode);

#include "sql/ast/msgpack_apart.inc"

// ---- values by type ----

// A value of a type that cannot nest, read where the reader stands.
template <class C>
Decoded<C> read_in_place(Reader& r, const Item& item, const Leaf& leaf) {
  if constexpr (HasCustomReader<C>) {
    return CustomReader<C>::read(item);
  } else if constexpr (std::is_same_v<C, bool>) {
    return read_bool(item, r.dialect());
  } else if constexpr (std::is_same_v<C, std::string>) {
    return read_text(item, r.dialect());
  } else if constexpr (std::is_same_v<C, double>) {
    return read_f64(item, r.dialect());
  } else if constexpr (std::is_integral_v<C> && std::is_unsigned_v<C>) {
    QUIVEL_TRY_ASSIGN(std::uint64_t v,
                      read_unsigned(item, std::numeric_limits<C>::max(),
                                    leaf.integer_name.empty() ? integer_type_name<C>() : leaf.integer_name, leaf.mode,
                                    r.dialect()));
    return static_cast<C>(v);
  } else if constexpr (std::is_integral_v<C> && std::is_signed_v<C>) {
    QUIVEL_TRY_ASSIGN(std::int64_t v,
                      read_signed(item, std::numeric_limits<C>::min(), std::numeric_limits<C>::max(),
                                  leaf.integer_name.empty() ? integer_type_name<C>() : leaf.integer_name, r.dialect()));
    return static_cast<C>(v);
  } else if constexpr (is_optional<C>::value) {
    if (item.kind() == Kind::Unit) return C{};
    QUIVEL_TRY_ASSIGN(auto v, read_in_place<typename C::value_type>(r, item, leaf));
    return C{std::move(v)};
  } else if constexpr (is_vector<C>::value) {
    QUIVEL_TRY_ASSIGN(Opened opened, open_list(item, leaf.mode, r.dialect()));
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
    QUIVEL_TRY_ASSIGN(Opened opened, open_record(item, leaf.mode, kRecordDescription<C>, r.dialect()));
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
    QUIVEL_TRY_ASSIGN(C value, read_text(item, r.dialect()));
    Into::template put<C>(dest, std::move(value));
    return Step::Done;
  } else if constexpr (reads_in_place<C>()) {
    QUIVEL_TRY_ASSIGN(C value, read_in_place<C>(r, item, leaf));
    Into::template put<C>(dest, std::move(value));
    return Step::Done;
  } else if constexpr (is_box<C>::value) {
    return start<std::remove_cvref_t<decltype(*std::declval<C&>())>, Into>(r, item, dest, leaf);
  } else if constexpr (kStartsApart<C>) {
    return start_apart<C>(r, item, dest, &Into::template put_made<C>, leaf.mode);
  } else if constexpr (std::is_same_v<C, Expr>) {
    return start_expr(r, item, dest, &Into::template put_made<Expr>, leaf.mode);
  } else if constexpr (std::is_same_v<C, Statement>) {
    return start_statement(r, item, dest, &Into::template put_made<Statement>, leaf.mode);
  } else if constexpr (std::is_same_v<C, StatementKind>) {
    return start_statement_kind(r, item, dest, &Into::template put_made<StatementKind>, leaf.mode);
  } else if constexpr (std::is_same_v<C, DataType>) {
    return start_data_type(r, item, dest, &Into::template put_made<DataType>, leaf.mode);
  } else if constexpr (is_vector<C>::value) {
    QUIVEL_TRY_ASSIGN(Opened opened, open_list(item, leaf.mode, r.dialect()));
    return r.push<ListFrame<typename C::value_type>>(dest, &Into::template put_made<C>, opened, leaf);
  } else if constexpr (DescribedVariant<C>) {
    return start_tagged<C>(r, item, dest, &Into::template put_made<C>, leaf.mode);
  } else {
    return start_record<C>(r, item, dest, &Into::template put_made<C>, leaf.mode);
  }
}

// One whole reading: the value at the start of `bytes`, a document in
// `dialect`, started by `start_value(reader, item, dest)`.
template <class T, class Start>
Decoded<T> read_document(std::string_view bytes, Dialect dialect, Start&& start_value) {
  Reader r(bytes, dialect);
  Item item;
  QUIVEL_TRY(r.next(item));
  std::optional<T> out;
  QUIVEL_TRY_ASSIGN(Step s, start_value(r, item, static_cast<void*>(&out)));
  if (s == Step::Pushed) QUIVEL_TRY(r.run());
  return std::move(*out);
}

// One value of type T at the start of `bytes`, by the buffered rules.
template <class T>
Decoded<T> read_value(std::string_view bytes, Dialect dialect = Dialect::MessagePack) {
  return read_document<T>(bytes, dialect, [](Reader& r, const Item& item, void* dest) {
    return start<T, IntoSlot<T>>(r, item, dest, Leaf{});
  });
}

}  // namespace quivel_sql::ast::msgpack

// The readers of types the tables cannot describe, declared here so that
// every source file instantiating the engine sees them.
#include "sql/ast/msgpack_read_ddl.h"
