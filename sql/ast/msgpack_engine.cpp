/*
 * Holds the parts of the reader that need no templates. Reader::run() drives the frames on an
 * explicit stack, the frames pull items through the cursor, and the helpers here turn an item into
 * a value, an index or a worded error. The helpers that read on take an item whose head is already
 * consumed, so the cursor stands at its contents. Tags of unions are looked for at the front of
 * their map first. When one is not there, find_tag() asks tag_site(), which builds an index of the
 * whole document on first need and keeps it in the Reader.
 */
#include "sql/ast/msgpack_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/internal_fault.h"
#include "core/text_format.h"

namespace quivel_sql::ast::msgpack {

namespace {

using quivel_core::duplicate_field;
using quivel_core::invalid_length;
using quivel_core::invalid_type;
using quivel_core::invalid_value;
using quivel_core::missing_field;
using quivel_core::unknown_field;
using quivel_core::unknown_variant;

std::unexpected<DecodeError> cut_short(mp::Error e) { return fail(std::string(mp::error_message(e))); }







}  // namespace

// Only the kinds that JSON words differently are handled here: an absent value is "null" there,
// for instance. The remaining kinds leave the switch and share the MessagePack wording.
std::string describe_found(const Item& item, Dialect dialect) {
  if (dialect == Dialect::Json) {
    switch (item.kind()) {
      case Kind::Unit: return "null";
      case Kind::F64: return fmt::format("floating point `{}`", quivel_core::format_float_json(item.as_f64()));
      case Kind::String: return "string " + quivel_core::debug_quote(item.as_string());
      default: break;
    }
  }
  return mp::describe(item);
}

// A value the direct rules do not take: a str of invalid UTF-8 says so, any
// other value is of the wrong type.
std::unexpected<DecodeError> refuse(const Item& item, std::string_view expected, Mode mode, Dialect dialect) {
  if (mode == Mode::Direct && item.kind() == Kind::Bytes && item.bytes_from_str()) {
    return fail(mp::invalid_utf8_string(item.as_bytes()));
  }
  return fail(invalid_type(describe_found(item, dialect), expected));
}

// ---- frames ----

void* FrameStack::allocate_in_next_block(std::size_t size, std::size_t align) {
  // A block kept from earlier use may be too small for this request, so the loop moves on until
  // one fits. It ends at the latest with a newly made block, which is sized for the request.
  for (;;) {
    // The next block, made when missing; each is twice the last.
    if (block_ == blocks_.size()) {
      // Here size_ is still that of the block being left. Leaving 4096 bytes asks for at least
      // 8192, while a frame of 10000 bytes aligned to 16 raises that to 10016.
      const std::size_t bytes = std::max({kFirstBlockBytes, 2 * size_, size + align});
      blocks_.push_back(Block{std::make_unique<std::byte[]>(bytes), bytes});
    }
    enter(block_ + 1);
    used_ = 0;
    const std::size_t at = (used_ + align - 1) / align * align;
    if (at + size <= size_) {
      used_ = at + size;
      return data_ + at;
    }
  }
}

// ---- the tag index ----

// The sites of the maps whose first "variant" key is not their first key,
// or that have a second one, by where their entries begin. The buffered
// reading judged a tagged record's tag before anything else in it; a reader
// going forward learns of these two cases from here instead of scanning
// each such map ahead of its fields, which nested maps would make quadratic.
class TagIndex {
 public:
  static Decoded<TagIndex> build(std::string_view document);

  // The argument is the position just behind a map's header. Null covers both a map without a tag
  // and one whose only tag comes first, so a caller must already know the first key to tell these
  // apart.
  const TagSite* find(std::size_t entries_at) const {
    auto it = std::lower_bound(sites_.begin(), sites_.end(), entries_at,
                               [](const auto& site, std::size_t at) { return site.first < at; });
    if (it == sites_.end() || it->first != entries_at) return nullptr;
    return &it->second;
  }

 private:
  // Kept sorted by position once build() returns, as the binary search in find() requires.
  std::vector<std::pair<std::size_t, TagSite>> sites_;
};

// One pass over every item, with open containers on a heap vector instead of the native stack.
// UTF-8 is not checked, so bad text does not fail the index and is left for the reading rules to
// judge.
Decoded<TagIndex> TagIndex::build(std::string_view document) {
  // An open array or map and the values it still owes (keys and values
  // for a map).
  struct Open {
    bool map = false;
    std::uint64_t owed = 0;
    std::uint32_t pairs = 0;
    std::size_t entries_at = 0;
    std::uint32_t tags = 0;
    TagSite first;
  };
  TagIndex index;
  std::vector<Open> open;
  // A document is one value, so the walk stops after it even when more bytes follow.
  std::uint64_t owed_at_top = 1;
  std::size_t pos = 0;
  for (;;) {
    // One value can complete several containers at once, as the last element of an array that
    // itself ends a map, hence a loop. It runs before the next read so that the item is charged to
    // the right container.
    while (!open.empty() && open.back().owed == 0) {
      const Open& done = open.back();
      if (done.tags > 1 || (done.tags == 1 && done.first.entry != 0)) {
        TagSite site = done.first;
        site.repeated = done.tags > 1;
        index.sites_.emplace_back(done.entries_at, site);
      }
      open.pop_back();
    }
    if (open.empty() && owed_at_top == 0) break;
    Open* in = open.empty() ? nullptr : &open.back();
    // Keys and values alternate and a map starts with an even count, so an even number still owed
    // means a key is next. This must be worked out before the count drops below.
    const bool key = in != nullptr && in->map && in->owed % 2 == 0;
    // With 3 pairs, 6 values are owed at the first key, giving 3 - 3 = 0. At the last key 2 are
    // owed, giving 3 - 1 = 2.
    const std::uint32_t entry = key ? in->pairs - static_cast<std::uint32_t>(in->owed / 2) : 0;
    mp::Result<Item> item = mp::read_item(document, pos, /*check_utf8=*/false);
    if (!item) return cut_short(item.error());
    // All use of `in` has to come before the push_back calls below, which may move the vector's
    // elements and leave the pointer dangling.
    --(in != nullptr ? in->owed : owed_at_top);
    if (key && is_tag_key(*item)) {
      // The key has been read, so pos is now where the tag's value begins, which is where
      // find_tag() seeks to.
      if (in->tags++ == 0) in->first = TagSite{entry, pos, false};
    }
    if (item->kind() == Kind::Array && item->length() > 0) {
      open.push_back(Open{false, item->length(), 0, pos, 0, {}});
    } else if (item->kind() == Kind::Map && item->length() > 0) {
      // The position recorded is the one Reader::position() gives after reading the same map
      // header, so lookups match exactly. Doubling in 64 bits keeps the count from wrapping for
      // lengths of 2^31 and more.
      open.push_back(Open{true, 2 * std::uint64_t{item->length()}, item->length(), pos, 0, {}});
    }
  }
  // Maps are finished inner first; their entries begin in document order.
  std::sort(index.sites_.begin(), index.sites_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return index;
}

// ---- the reader ----

Reader::Reader(std::string_view document, Dialect dialect) : cursor_(document), dialect_(dialect) {}
// Defined here because destroying the owned TagIndex needs its complete type.
Reader::~Reader() = default;

std::unexpected<DecodeError> Reader::cut_short(mp::Error e) { return msgpack::cut_short(e); }

Decoded<void> Reader::skip() {
  if (auto skipped = cursor_.skip(); !skipped) return cut_short(skipped.error());
  return {};
}

// Passes over the contents of an item whose head is already read: a map of 3 entries leaves 6
// values to skip, and a scalar leaves none.
Decoded<void> Reader::skip_inside(const Item& item) {
  std::uint64_t values = 0;
  if (item.kind() == Kind::Array) values = item.length();
  if (item.kind() == Kind::Map) values = 2 * std::uint64_t{item.length()};
  if (values == 0) return {};
  if (auto skipped = cursor_.skip(values); !skipped) return cut_short(skipped.error());
  return {};
}

// A step that returns Pushed has put a new frame on top, which runs to its end before the one
// below is stepped again and resumes where it stopped.
Decoded<void> Reader::run() {
  while (Frame* frame = frames_.top()) {
    Decoded<Step> s = frame->step(*this);
    if (!s) {
      // The frames must outlive this loop, since unwind() consults their state and may replace the
      // error.
      DecodeError error = std::move(s).error();
      // Innermost first, so the outermost frame's judgement has the last word.
      for (Frame* f = frames_.top(); f != nullptr; f = f->below()) f->unwind(*this, error);
      frames_.clear();
      return std::unexpected(std::move(error));
    }
    // Done removes whatever frame is on top, so a frame may report it only after delivering its
    // value and with no frame of its own still pending.
    if (*s == Step::Done) frames_.pop();
  }
  return {};
}

// The walk covers the whole document, so a document cut short far behind this map fails here
// already. A failed build stores nothing.
Decoded<std::optional<TagSite>> Reader::tag_site(std::size_t entries_at) {
  if (!tags_) {
    QUIVEL_TRY_ASSIGN(TagIndex index, TagIndex::build(cursor_.bytes()));
    tags_ = std::make_unique<TagIndex>(std::move(index));
  }
  const TagSite* site = tags_->find(entries_at);
  if (site == nullptr) return std::optional<TagSite>();
  return std::optional<TagSite>(*site);
}

// ---- forms ----


Decoded<Opened> open_list(const Item& item, Mode mode, Dialect dialect) {
  if (item.kind() == Kind::Array) return Opened{Opened::Form::Array, item.length(), {}};
  // The direct rules also take a bin as a list of its bytes, which the list and record readers
  // turn into elements with byte_item().
  if (mode == Mode::Direct && mp::is_bin(item.form())) return Opened{Opened::Form::Bytes, item.length(), item.data()};
  return refuse(item, "a sequence", mode, dialect);
}

// Gives a raw byte the form of an element read from the document, so the same field rules apply to
// it. Each byte has a two-byte uint 8 encoding in the table: 5 is found at offset 10 as cc 05. The
// table is static, so an item that refers to its bytes stays valid, and as each pair is complete
// the read cannot fail.
Item byte_item(std::uint8_t b) {
  static const std::array<char, 512> encodings = [] {
    std::array<char, 512> e{};
    for (int i = 0; i < 256; ++i) {
      e[2 * i] = static_cast<char>(0xcc);
      e[2 * i + 1] = static_cast<char>(i);
    }
    return e;
  }();
  std::size_t pos = 2 * std::size_t{b};
  return *mp::read_item(std::string_view(encodings.data(), encodings.size()), pos);
}

// ---- keys and identifiers ----



Decoded<std::size_t> read_variant_identifier(const Item& item, std::span<const std::string_view> names, Mode mode,
                                             Dialect dialect) {
  // The result is an index into `names`, which callers use directly as the enumerator or variant
  // number. Names may come as text or bytes.
  if (item.kind() == Kind::String) {
    if (auto index = find_name(item.as_string(), names)) return *index;
    return fail(unknown_variant(item.as_string(), names));
  }
  if (item.kind() == Kind::Bytes) {
    if (mode == Mode::Direct && item.bytes_from_str()) return fail(mp::invalid_utf8_string(item.as_bytes()));
    if (auto index = find_name(item.as_bytes(), names)) return *index;
    return fail(unknown_variant(mp::utf8_lossy(item.as_bytes()), names));
  }
  if (is_position(item, mode)) {
    const std::uint64_t position = item.as_unsigned();
    // With 3 names, positions 0 to 2 are taken and 3 is refused as a bad value, not a bad type.
    if (position < names.size()) return static_cast<std::size_t>(position);
    return fail(invalid_value(describe_found(item, dialect), fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return fail(invalid_type(describe_found(item, dialect), "variant identifier"));
}

Decoded<std::size_t> read_enum_index(Reader& r, const Item& item, std::span<const std::string_view> names) {
  // A bare position is not accepted for an enumeration; it can only stand as the key of the
  // single-entry map below.
  if (item.kind() == Kind::String) return read_variant_identifier(item, names, Mode::Buffered, r.dialect());
  if (item.kind() == Kind::Map) {
    if (item.length() != 1) return fail(invalid_value("map", "map with a single key"));
    Item key;
    QUIVEL_TRY(r.next(key));
    QUIVEL_TRY_ASSIGN(std::size_t index, read_variant_identifier(key, names, Mode::Buffered, r.dialect()));
    Item value;
    QUIVEL_TRY(r.next(value));
    // Nil and an empty map have no contents, so after either the cursor already stands behind the
    // whole enumeration.
    if (value.kind() != Kind::Unit && !(value.kind() == Kind::Map && value.length() == 0)) {
      return fail(invalid_type(describe_found(value, r.dialect()), "unit"));
    }
    return index;
  }
  return fail(invalid_type(describe_found(item, r.dialect()), "string or map"));
}

// On success the cursor stands where the fields start: behind a leading tag, or at the first entry
// when the tag comes later, with tag_entry naming the entry the record reader must skip.
Decoded<TagFound> find_tag(Reader& r, const Item& item, std::span<const std::string_view> names,
                           const Description& description, Mode mode) {
  TagFound tag;
  if (item.kind() == Kind::Map) {
    tag.rest = Opened{Opened::Form::Map, item.length(), {}};
    tag.entries_at = r.position();
    if (item.length() == 0) return fail(missing_field("variant"));
    // The parser library writes the tag first, so its key is nearly always
    // the bytes ahead.
    Item key;
    bool tag_first = r.take(kTagKey);
    if (!tag_first) {
      QUIVEL_TRY(r.next_key(key));
      tag_first = is_tag_key(key);
    }
    if (tag_first) {
      Item value;
      QUIVEL_TRY(r.next(value));
      QUIVEL_TRY_ASSIGN(tag.variant, read_variant_identifier(value, names, mode, r.dialect()));
      tag.first = 1;
      // Whether a second tag follows is not looked up here, as that would need the index. The
      // record reader reports it on reaching it, or from unwind() when another field fails first.
      tag.repeat_ahead = true;
      return tag;
    }
    // The tag stands behind other keys, or nowhere: the index knows which.
    QUIVEL_TRY_ASSIGN(std::optional<TagSite> site, r.tag_site(tag.entries_at));
    // The first key was not the tag, so having no site can only mean that the map has no tag.
    if (!site) return fail(missing_field("variant"));
    r.seek(site->value_at);
    Item value;
    QUIVEL_TRY(r.next(value));
    QUIVEL_TRY_ASSIGN(tag.variant, read_variant_identifier(value, names, mode, r.dialect()));
    // Checked after the tag's value is read, so an unknown variant is reported ahead of the
    // repeat.
    if (site->repeated) return fail(duplicate_field("variant"));
    r.seek(tag.entries_at);
    tag.tag_entry = site->entry;
    return tag;
  }
  if (item.kind() == Kind::Array) {
    if (item.length() == 0) return fail(missing_field("variant"));
    Item value;
    QUIVEL_TRY(r.next(value));
    QUIVEL_TRY_ASSIGN(tag.variant, read_variant_identifier(value, names, mode, r.dialect()));
    // Elements are counted without the tag, so an array of 4 leaves 3 fields starting at 0. A map
    // keeps its full length and counts the tag as an entry.
    tag.rest = Opened{Opened::Form::Array, item.length() - 1, {}};
    return tag;
  }
  return refuse(item, description.text(), mode, r.dialect());
}

// Unknown text and positions from 2 up are ignored along with their values; a key of any other
// kind is an error.
Decoded<AdjacentKey> match_adjacent_key(const Item& key, Dialect dialect) {
  if (is_text(key)) {
    if (key.data() == "variant") return AdjacentKey::Variant;
    if (key.data() == "value") return AdjacentKey::Value;
    return AdjacentKey::Ignored;
  }
  if (is_position(key, Mode::Buffered)) {
    const std::uint64_t position = key.as_unsigned();
    if (position == 0) return AdjacentKey::Variant;
    if (position == 1) return AdjacentKey::Value;
    return AdjacentKey::Ignored;
  }
  return fail(invalid_type(describe_found(key, dialect), "\"variant\", \"value\", or other ignored fields"));
}

std::unexpected<DecodeError> refuse_field_key(const Item& key, std::span<const std::string_view> names, bool unknown,
                                              Dialect dialect) {
  // `unknown` separates a key that could name a field but matches none from one whose kind cannot
  // name a field at all. Past the text case below, the key is a position beyond the last field.
  if (!unknown) return fail(invalid_type(describe_found(key, dialect), "field identifier"));
  // A key read unchecked may hold invalid UTF-8; shown with replacements
  // as the buffered reading showed its bytes.
  if (is_text(key)) return fail(unknown_field(mp::utf8_lossy(key.data()), names));
  return fail(invalid_value(describe_found(key, dialect), fmt::format("field index 0 <= i < {}", names.size())));
}

std::unexpected<DecodeError> refuse_unsigned(const Item& item, std::string_view type_name, Mode mode,
                                             Dialect dialect) {
  // An integer has the right type and only the wrong range, so -1 or 300 for an 8-bit field is an
  // invalid value.
  if (item.is_integer()) return fail(invalid_value(describe_found(item, dialect), type_name));
  // Straight from the bytes, a value that is no number names its marker.
  if (mode == Mode::Direct && item.kind() != Kind::Unit && item.kind() != Kind::Bool && !mp::is_float(item.kind())) {
    return fail(mp::wrong_marker(item.marker()));
  }
  return fail(invalid_type(describe_found(item, dialect), type_name));
}

// ---- leaves ----

Decoded<bool> read_bool(const Item& item, Dialect dialect) {
  if (item.kind() == Kind::Bool) return item.as_bool();
  return fail(invalid_type(describe_found(item, dialect), "a boolean"));
}

Decoded<std::string> read_text(const Item& item, Dialect dialect) {
  if (item.kind() == Kind::String) return std::string(item.as_string());
  // Bytes pass as text when they are valid UTF-8. A str that was not valid also arrives as bytes
  // and is refused here.
  if (item.kind() == Kind::Bytes) {
    if (mp::is_utf8(item.as_bytes())) return std::string(item.as_bytes());
    return fail(invalid_value("byte array", "a string"));
  }
  return fail(invalid_type(describe_found(item, dialect), "a string"));
}


Decoded<std::int64_t> read_signed(const Item& item, std::int64_t min, std::int64_t max, std::string_view type_name,
                                  Dialect dialect) {
  if (!item.is_integer()) return fail(invalid_type(describe_found(item, dialect), type_name));
  const std::optional<std::int64_t> v = item.to_i64();
  // The empty case is tested first, for integers that have no signed 64-bit form. For an 8-bit
  // field 200 converts but exceeds the maximum of 127, and gets the same error.
  if (!v || *v < min || *v > max) return fail(invalid_value(describe_found(item, dialect), type_name));
  return *v;
}

Decoded<double> read_f64(const Item& item, Dialect dialect) {
  if (mp::is_float(item.kind())) return item.as_f64();
  // Integers are accepted for a float field. Beyond 2^53 the conversion may round:
  // 9007199254740993 becomes 9007199254740992.
  if (mp::is_unsigned(item.kind())) return static_cast<double>(item.as_unsigned());
  if (mp::is_signed(item.kind())) return static_cast<double>(item.as_signed());
  return fail(invalid_type(describe_found(item, dialect), "f64"));
}

}  // namespace quivel_sql::ast::msgpack
