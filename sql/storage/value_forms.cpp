/*
 * Converts SqlValue to and from its stored and exchanged forms: a binary record, a tagged JSON
 * text, and a plain JSON tree that is written only. The binary writer, the size calculation and
 * read_value describe one layout three times, so a change to one needs the same change in the
 * others. The tagged JSON writer and TaggedReader are paired in the same way, and there the
 * variant name tells the reader which type to build. Nested values are handled by recursion in
 * each direction. Reading stops at the first error and hands it up to the caller in the result,
 * while plain JSON answers nullopt for a value it cannot express.
 */
#include "sql/storage/value_forms.h"

#include <fmt/format.h>


#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/calendar.h"
#include "core/hash_table.h"
#include "core/internal_fault.h"
#include "core/text_format.h"

namespace quivel_sql {

using quivel_core::Overloaded;

namespace json = quivel_core::json;
using quivel_core::BinaryReader;
using quivel_core::BinaryRecordError;
using quivel_core::BinaryWriter;
using quivel_core::RecordResult;

namespace {

// Stored values are written by the engine itself; the limit only keeps a
// damaged record from exhausting the stack.
constexpr int kMaxBinaryDepth = 128;

// Writes the low 64 bits first and the high 64 bits second, the order in which read_value takes
// them back. Going through the unsigned type keeps the bit pattern of negative numbers: -1 becomes
// two words with all bits set, and 2^64 + 5 becomes 5 and then 1.
void write_i128(Int128 v, BinaryWriter& out) {
  const auto u = static_cast<unsigned __int128>(v);
  out.u64(static_cast<std::uint64_t>(u));
  out.u64(static_cast<std::uint64_t>(u >> 64));
}

// Carries the error of a read of one type into a result of another type. Call it only after
// testing that r holds no value, since error() on a result that has one is undefined.
template <class T>
std::unexpected<BinaryRecordError> fail_with(const RecordResult<T>& r) {
  return std::unexpected(r.error());
}

RecordResult<SqlValue> read_value(BinaryReader& in, int depth);

// Reads a length and then that many elements through read_one, which must consume exactly one
// element per call. The first failing element ends the read and drops those already collected.
template <class Elem, class ReadOne>
RecordResult<std::vector<Elem>> read_sequence(BinaryReader& in, std::size_t elem_size, ReadOne&& read_one) {
  auto n = in.length();
  if (!n) return fail_with(n);
  std::vector<Elem> out;
  // The count comes from the input, so it is not reserved directly but goes through capped_reserve
  // with the in-memory element size. A smaller reserve costs only reallocations, as push_back
  // still grows the vector.
  out.reserve(BinaryReader::capped_reserve(*n, elem_size));
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto e = read_one();
    if (!e) return fail_with(e);
    out.push_back(std::move(*e));
  }
  return out;
}

// Reads a tag and the payload that belongs to it. The depth is the number of containers around
// this value: 0 at the top, and one more for each Array, Map or Struct entered. Payload parts must
// be read in the order write_binary writes them, because nothing but the leading tag identifies
// them.
RecordResult<SqlValue> read_value(BinaryReader& in, int depth) {
  // Checked before anything is consumed. Depths 0 to 128 are accepted, so a value inside 129
  // nested containers fails here instead of recursing further.
  if (depth > kMaxBinaryDepth) return std::unexpected(BinaryRecordError::recursion_limit());
  // The tag is the numeric Kind, so renumbering the enum would change the meaning of records
  // already written.
  auto index = in.variant(SqlValue::kVariantCount);
  if (!index) return fail_with(index);
  using K = SqlValue::Kind;
  using V = SqlValue;
  // Turns the read of a simple payload into a SqlValue result: an error passes through unchanged,
  // and a good payload is moved into make.
  auto wrap = [](auto r, auto make) -> RecordResult<SqlValue> {
    if (!r) return std::unexpected(r.error());
    return make(std::move(*r));
  };
  switch (static_cast<K>(*index)) {
    case K::Null:
      return SqlValue();
    case K::Integer:
      return wrap(in.i32(), [](std::int32_t v) { return V::integer(v); });
    case K::BigInt:
      return wrap(in.i64(), [](std::int64_t v) { return V::bigint(v); });
    case K::Float:
      return wrap(in.f32(), [](float v) { return V::float32(v); });
    case K::Double:
      return wrap(in.f64(), [](double v) { return V::float64(v); });
    // Text and Blob are both written with out.bytes, so only the tag tells them apart in the
    // record.
    case K::Text:
      return wrap(in.string(), [](std::string v) { return V::text(std::move(v)); });
    case K::Blob:
      return wrap(in.bytes(), [](std::string v) { return V::blob(std::move(v)); });
    case K::Boolean:
      return wrap(in.boolean(), [](bool v) { return V::boolean(v); });
    case K::Timestamp:
      return wrap(in.i64(), [](std::int64_t v) { return SqlValue(V::Timestamp{v}); });
    case K::Vector:
      return wrap(read_sequence<float>(in, sizeof(float), [&] { return in.f32(); }),
                  [](std::vector<float> v) { return SqlValue(V::Vector{std::move(v)}); });
    case K::Date:
      return wrap(in.i32(), [](std::int32_t v) { return SqlValue(V::Date{v}); });
    case K::Time:
      return wrap(in.i64(), [](std::int64_t v) { return SqlValue(V::Time{v}); });
    // Each part is tested before the next is read, so a record that ends early reports the first
    // part that could not be read.
    case K::Interval: {
      auto months = in.i32();
      if (!months) return fail_with(months);
      auto days = in.i32();
      if (!days) return fail_with(days);
      auto micros = in.i64();
      if (!micros) return fail_with(micros);
      return SqlValue(IntervalValue{*months, *days, *micros});
    }
    case K::Decimal: {
      auto lo = in.u64();
      if (!lo) return fail_with(lo);
      auto hi = in.u64();
      if (!hi) return fail_with(hi);
      auto scale = in.u8();
      if (!scale) return fail_with(scale);
      // The halves are joined as unsigned and cast to signed only at the end. The sign then comes
      // from the top bit of hi: two words with all bits set give -1 again.
      const auto u = (static_cast<unsigned __int128>(*hi) << 64) | *lo;
      return SqlValue(DecimalValue{static_cast<Int128>(u), *scale});
    }
    // The text is taken without parsing it. JsonValue compares by its text, so equality of values
    // read here rests on the record having been written from a canonical JsonValue.
    case K::Json:
      return wrap(in.string(), [](std::string v) { return SqlValue(JsonValue::from_canonical_text(std::move(v))); });
    case K::Array:
      return wrap(read_sequence<SqlValue>(in, sizeof(SqlValue), [&] { return read_value(in, depth + 1); }),
                  [](std::vector<SqlValue> v) { return V::array(std::move(v)); });
    case K::Map:
      // The length counts entries, not values, so each step reads a key and then its value. Both
      // lie one level deeper than the map. Entry order and repeated keys are kept as stored.
      return wrap(read_sequence<MapEntry>(in, sizeof(MapEntry),
                                          [&]() -> RecordResult<MapEntry> {
                                            auto k = read_value(in, depth + 1);
                                            if (!k) return fail_with(k);
                                            auto v = read_value(in, depth + 1);
                                            if (!v) return fail_with(v);
                                            return MapEntry{std::move(*k), std::move(*v)};
                                          }),
                  [](std::vector<MapEntry> v) { return V::map(std::move(v)); });
    case K::Struct:
      return wrap(read_sequence<StructField>(in, sizeof(StructField),
                                             [&]() -> RecordResult<StructField> {
                                               // The field name is a bare string without a tag;
                                               // only the field's value is a full tagged value.
                                               auto name = in.string();
                                               if (!name) return fail_with(name);
                                               auto v = read_value(in, depth + 1);
                                               if (!v) return fail_with(v);
                                               return StructField{std::move(*name), std::move(*v)};
                                             }),
                  [](std::vector<StructField> v) { return V::structure(std::move(v)); });
  }
  // Every Kind returns inside the switch, so this only gives the function a result on the path
  // past it.
  return SqlValue();
}

// ---- tagged JSON writing ----

void write_json_float(double v, bool single, std::string& out) {
  // JSON has no spelling for NaN or the infinities, so null stands in for them. The single flag
  // tells the formatter that the number was a 32-bit float before it was widened to double.
  if (!std::isfinite(v)) {
    out += "null";
  } else {
    out += quivel_core::format_float_json(v, single);
  }
}

// ---- tagged JSON reading ----

// The position of a shape error: the document is read whole before its
// shape is checked, so shape errors point just past it.
struct ShapeErrors {
  std::size_t line = 1;
  std::size_t column = 0;

  explicit ShapeErrors(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    std::size_t last_line_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        last_line_start = i + 1;
      }
    }
    column = text.size() - last_line_start;
  }

  // Returns the bare unexpected object, which converts to a json::Result of any type, so every
  // reader below can return it directly whatever it produces.
  std::unexpected<json::Error> operator()(std::string message) const {
    return std::unexpected(json::Error{std::move(message), line, column, true});
  }
};

// Indexed by the Kind number: variant_of casts the position of a match straight to Kind, so the
// order here must follow the enum. The names must also equal those of type_name(), which
// write_tagged_json puts in the text.
constexpr std::string_view kVariantNames[SqlValue::kVariantCount] = {
    "Null", "Integer", "BigInt", "Float", "Double", "Text",     "Blob",    "Boolean", "Timestamp",
    "Vector", "Date",  "Time",   "Interval", "Decimal", "Json", "Array", "Map",     "Struct"};

// Builds values from a parsed tree, checking the shape on the way. The methods value and named
// call each other, since a Struct payload is a list of named values and each of those is a tagged
// value again.
class TaggedReader {
 public:
  explicit TaggedReader(const ShapeErrors& err) : err_(err) {}

  // Accepts a bare variant name for Null, or an object with one member whose name is the variant
  // and whose value is the payload. {"Integer":5} gives Integer 5, while "Integer" alone is an
  // error because its payload is absent.
  json::Result<SqlValue> value(const json::Value& v) {
    using K = SqlValue::Kind;
    if (v.is_string()) {
      auto kind = variant_of(v.as_string());
      if (!kind) return std::unexpected(kind.error());
      if (*kind != K::Null) return err_(json::invalid_type("unit variant", "newtype variant"));
      return SqlValue();
    }
    if (!v.is_object()) return err_(json::invalid_type(json::describe(v), "enum SqlValue"));
    const auto& members = v.as_object();
    // Repeated names survive the parse, so {"Integer":1,"Integer":2} has two members and is
    // refused here, as is an empty object.
    if (members.size() != 1) {
      return err_(json::invalid_length(members.size(), "map with a single key"));
    }
    auto kind = variant_of(members[0].key);
    if (!kind) return std::unexpected(kind.error());
    const json::Value& p = members[0].value;
    using V = SqlValue;
    switch (*kind) {
      // {"Null":null} is read as well, although the writer emits the bare string.
      case K::Null:
        if (!p.is_null()) return err_(json::invalid_type(json::describe(p), "unit"));
        return SqlValue();
      case K::Integer:
        return integer<std::int32_t>(p, "i32", [](auto x) { return V::integer(x); });
      case K::BigInt:
        return integer<std::int64_t>(p, "i64", [](auto x) { return V::bigint(x); });
      case K::Timestamp:
        return integer<std::int64_t>(p, "i64", [](auto x) { return SqlValue(V::Timestamp{x}); });
      case K::Date:
        return integer<std::int32_t>(p, "i32", [](auto x) { return SqlValue(V::Date{x}); });
      case K::Time:
        return integer<std::int64_t>(p, "i64", [](auto x) { return SqlValue(V::Time{x}); });
      case K::Float: {
        auto f = number(p, "f32");
        if (!f) return std::unexpected(f.error());
        return V::float32(static_cast<float>(*f));
      }
      case K::Double: {
        auto f = number(p, "f64");
        if (!f) return std::unexpected(f.error());
        return V::float64(*f);
      }
      case K::Text:
        if (!p.is_string()) return err_(json::invalid_type(json::describe(p), "a string"));
        return V::text(p.as_string());
      // The payload is a string that holds the text of the document, not the document as nested
      // JSON. It is stored as it stands, without being brought into canonical form.
      case K::Json:
        if (!p.is_string()) return err_(json::invalid_type(json::describe(p), "a string"));
        return SqlValue(JsonValue::from_canonical_text(p.as_string()));
      case K::Boolean:
        if (!p.is_bool()) return err_(json::invalid_type(json::describe(p), "a boolean"));
        return V::boolean(p.as_bool());
      // Bytes come as an array of numbers from 0 to 255. The cast to char keeps the bit pattern,
      // so 255 becomes the byte 0xFF; 256 or -1 is refused by integer_in.
      case K::Blob: {
        if (!p.is_array()) return err_(json::invalid_type(json::describe(p), "a sequence"));
        std::string bytes;
        bytes.reserve(p.as_array().size());
        for (const auto& e : p.as_array()) {
          auto b = integer_in<std::uint8_t>(e, "u8");
          if (!b) return std::unexpected(b.error());
          bytes.push_back(static_cast<char>(*b));
        }
        return V::blob(std::move(bytes));
      }
      case K::Vector: {
        if (!p.is_array()) return err_(json::invalid_type(json::describe(p), "a sequence"));
        std::vector<float> elems;
        elems.reserve(p.as_array().size());
        for (const auto& e : p.as_array()) {
          auto f = number(e, "f32");
          if (!f) return std::unexpected(f.error());
          elems.push_back(static_cast<float>(*f));
        }
        return SqlValue(V::Vector{std::move(elems)});
      }
      case K::Interval:
        return interval(p);
      case K::Decimal:
        return decimal(p);
      case K::Array: {
        if (!p.is_array()) return err_(json::invalid_type(json::describe(p), "a sequence"));
        std::vector<SqlValue> elems;
        elems.reserve(p.as_array().size());
        for (const auto& e : p.as_array()) {
          auto x = value(e);
          if (!x) return x;
          elems.push_back(std::move(*x));
        }
        return V::array(std::move(elems));
      }
      // Entries are [key, value] pairs and not object members, because a key may be of any variant
      // while JSON object names are strings. Order and repeated keys are kept.
      case K::Map: {
        if (!p.is_array()) return err_(json::invalid_type(json::describe(p), "a sequence"));
        std::vector<MapEntry> entries;
        entries.reserve(p.as_array().size());
        for (const auto& e : p.as_array()) {
          auto pair = tuple2(e);
          if (!pair) return std::unexpected(pair.error());
          // pair is a result holding a pointer, so the first star takes out the pointer and the
          // second reaches the array it points to.
          auto k = value((**pair)[0]);
          if (!k) return k;
          auto x = value((**pair)[1]);
          if (!x) return x;
          entries.push_back(MapEntry{std::move(*k), std::move(*x)});
        }
        return V::map(std::move(entries));
      }
      // The payload has the form of a named value list, for example [["a",{"Integer":1}]], so
      // named does the checking and the fields are moved over from its result.
      case K::Struct: {
        auto fields = named(p);
        if (!fields) return std::unexpected(fields.error());
        std::vector<StructField> out;
        out.reserve(fields->size());
        for (auto& [name, x] : *fields) out.push_back(StructField{std::move(name), std::move(x)});
        return V::structure(std::move(out));
      }
    }
    return SqlValue();
  }

  // Reads an array of [name, value] pairs. Order and repeated names are kept, and an empty array
  // gives an empty list.
  json::Result<NamedValues> named(const json::Value& v) {
    if (!v.is_array()) return err_(json::invalid_type(json::describe(v), "a sequence"));
    NamedValues out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto pair = tuple2(e);
      if (!pair) return std::unexpected(pair.error());
      const json::Value& name = (**pair)[0];
      if (!name.is_string()) return err_(json::invalid_type(json::describe(name), "a string"));
      auto x = value((**pair)[1]);
      if (!x) return std::unexpected(x.error());
      out.emplace_back(name.as_string(), std::move(*x));
    }
    return out;
  }

 private:
  // The match is exact, including case; "integer" is an unknown variant.
  json::Result<SqlValue::Kind> variant_of(const std::string& name) {
    for (std::uint32_t i = 0; i < SqlValue::kVariantCount; ++i) {
      if (kVariantNames[i] == name) return static_cast<SqlValue::Kind>(i);
    }
    return err_(json::unknown_variant(name, kVariantNames));
  }

  // Returns a pointer into the parsed tree to spare a copy, so the result must not be used after
  // the tree is gone.
  json::Result<const json::Array*> tuple2(const json::Value& v) {
    if (!v.is_array()) return err_(json::invalid_type(json::describe(v), "a tuple of size 2"));
    if (v.as_array().size() != 2) return err_(json::invalid_length(v.as_array().size(), "a tuple of size 2"));
    return &v.as_array();
  }

  json::Result<double> number(const json::Value& v, std::string_view expected) {
    if (v.is_number()) {
      if (auto f = v.as_f64()) return *f;
    }
    return err_(json::invalid_type(json::describe(v), expected));
  }

  // Sorts failures into two kinds: an integer that does not fit T is an invalid value, and
  // anything else is an invalid type. For std::uint8_t, 255 is accepted, while 256 and -1 are
  // invalid values.
  template <class T>
  json::Result<T> integer_in(const json::Value& v, std::string_view expected) {
    if (!v.is_number()) return err_(json::invalid_type(json::describe(v), expected));
    if (auto i = v.as_i64()) {
      // The upper limit is cast so that the comparison is made in signed 64 bits. That loses
      // nothing for the types used here, whose maximum fits std::int64_t.
      if (*i >= std::numeric_limits<T>::min() && *i <= static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return static_cast<T>(*i);
      }
      return err_(json::invalid_value(json::describe(v), expected));
    }
    // An integer above the signed 64-bit range, such as 9223372036854775808, is reported as out of
    // range and not as a wrong type.
    if (v.as_u64()) return err_(json::invalid_value(json::describe(v), expected));
    return err_(json::invalid_type(json::describe(v), expected));
  }

  // Does the range check for T and leaves the choice of variant to make, so that Integer and Date,
  // or BigInt, Timestamp and Time, can share it.
  template <class T, class Make>
  json::Result<SqlValue> integer(const json::Value& v, std::string_view expected, Make&& make) {
    auto i = integer_in<T>(v, expected);
    if (!i) return std::unexpected(i.error());
    return make(*i);
  }

  // A record given as an object (any order, unknown members skipped, each
  // field once) or as an array of its fields in order.
  template <std::size_t N>
  json::Result<std::array<const json::Value*, N>> record(const json::Value& v,
                                                          const std::array<std::string_view, N>& names,
                                                          std::string_view expected) {
    // A null pointer means that the field has not been seen yet. Both the duplicate test and the
    // missing test below depend on this. The pointers lead into the parsed tree and are valid only
    // as long as it is.
    std::array<const json::Value*, N> fields{};
    if (v.is_array()) {
      const auto& a = v.as_array();
      if (a.size() != N) return err_(json::invalid_length(a.size(), fmt::format("{} with {} elements", expected, N)));
      for (std::size_t i = 0; i < N; ++i) fields[i] = &a[i];
      return fields;
    }
    if (!v.is_object()) return err_(json::invalid_type(json::describe(v), expected));
    for (const auto& m : v.as_object()) {
      for (std::size_t i = 0; i < N; ++i) {
        if (m.key != names[i]) continue;
        // This can only trigger because the document is parsed with repeated names kept. Otherwise
        // one of the two values would be lost without an error.
        if (fields[i]) return err_(json::duplicate_field(names[i]));
        fields[i] = &m.value;
      }
    }
    // Missing fields are looked for in the order of names, so with several absent the first one in
    // that list is reported.
    for (std::size_t i = 0; i < N; ++i) {
      if (!fields[i]) return err_(json::missing_field(names[i]));
    }
    return fields;
  }

  // The indexes follow the order of the names passed to record. The three parts are range checked
  // one by one and are not carried into each other: 14 months stay 14 months.
  json::Result<SqlValue> interval(const json::Value& v) {
    auto f = record<3>(v, {"months", "days", "micros"}, "struct variant SqlValue::Interval");
    if (!f) return std::unexpected(f.error());
    auto months = integer_in<std::int32_t>(*(*f)[0], "i32");
    if (!months) return std::unexpected(months.error());
    auto days = integer_in<std::int32_t>(*(*f)[1], "i32");
    if (!days) return std::unexpected(days.error());
    auto micros = integer_in<std::int64_t>(*(*f)[2], "i64");
    if (!micros) return std::unexpected(micros.error());
    return SqlValue(IntervalValue{*months, *days, *micros});
  }

  // Reads the unscaled integer and its scale, as an object or as a two-element array:
  // {"coefficient":12345,"scale":2} and [12345,2] both stand for 123.45.
  json::Result<SqlValue> decimal(const json::Value& v) {
    auto f = record<2>(v, {"coefficient", "scale"}, "struct DecimalValue");
    if (!f) return std::unexpected(f.error());
    const json::Value& c = *(*f)[0];
    auto coefficient = c.as_i128();
    if (!coefficient) {
      // Tells an integer too large for 128 bits from something that is not an integer at all. A
      // literal of 40 digits has no point or exponent and becomes an invalid value; 1.5 or a
      // string becomes an invalid type.
      if (c.is_number() && c.as_i64() == std::nullopt && c.number_text().find_first_of(".eE") == std::string::npos) {
        return err_(json::invalid_value(json::describe(c), "i128"));
      }
      return err_(json::invalid_type(json::describe(c), "i128"));
    }
    auto scale = integer_in<std::uint8_t>(*(*f)[1], "u8");
    if (!scale) return std::unexpected(scale.error());
    return SqlValue(DecimalValue{*coefficient, *scale});
  }

  // Held by reference, so the ShapeErrors object must live at least as long as the reader.
  const ShapeErrors& err_;
};

// ---- plain JSON ----

// Builds an object whose repeated names keep their first position and take
// the later value. Names point into the source value, which outlives it.
class ObjectBuilder {
 public:
  // Putting a=1, b=2 and then a=3 gives {"a":3,"b":2}.
  void put(std::string_view key, json::Value value) {
    // obj_.size() is taken before the push, so it is the position that a new member is about to
    // get.
    auto [it, inserted] = index_.try_emplace(key, obj_.size());
    if (inserted) {
      obj_.push_back(json::Member{std::string(key), std::move(value)});
    } else {
      obj_[it->second].value = std::move(value);
    }
  }
  // Moves the members out while index_ keeps its old positions, so this must be the last call on
  // the builder.
  json::Value finish() { return json::Value::object(std::move(obj_)); }

 private:
  json::Object obj_;
  // Maps a name to its position in obj_. The keys must not be views of the names stored in obj_,
  // because those strings move when the vector grows.
  quivel_core::FlatHashMap<std::string_view, std::size_t> index_;
};

// Gives nullopt for NaN and the infinities, where the tagged writer puts null. The callers pass
// this on, so the whole enclosing value then has no plain form.
std::optional<json::Value> plain_float(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return json::Value::number(quivel_core::format_float_json(v));
}

}  // namespace

// Writes the tag and then the payload. Array elements, map keys and values, and struct field
// values are written by this same function and so carry tags of their own; the floats of a Vector
// do not.
void write_binary(const SqlValue& value, BinaryWriter& out) {
  using V = SqlValue;
  out.variant(static_cast<std::uint32_t>(value.kind()));
  // The handlers have no catch-all, so a variant added to SqlValue does not compile until its
  // layout is given here.
  std::visit(Overloaded{
                 [&](const V::Null&) {},
                 [&](const V::Integer& x) { out.i32(x.value); },
                 [&](const V::BigInt& x) { out.i64(x.value); },
                 [&](const V::Float& x) { out.f32(x.value); },
                 [&](const V::Double& x) { out.f64(x.value); },
                 [&](const V::Text& x) { out.bytes(x.value); },
                 [&](const V::Blob& x) { out.bytes(x.value); },
                 [&](const V::Boolean& x) { out.boolean(x.value); },
                 [&](const V::Timestamp& x) { out.i64(x.micros); },
                 [&](const V::Vector& x) {
                   // The count goes ahead of the elements because there is no end marker; the
                   // reader relies on it to know when to stop.
                   out.length(x.value.size());
                   for (float f : x.value) out.f32(f);
                 },
                 [&](const V::Date& x) { out.i32(x.days); },
                 [&](const V::Time& x) { out.i64(x.micros); },
                 [&](const V::Interval& x) {
                   out.i32(x.months);
                   out.i32(x.days);
                   out.i64(x.micros);
                 },
                 [&](const V::Decimal& x) {
                   write_i128(x.coefficient, out);
                   out.u8(x.scale);
                 },
                 [&](const V::Json& x) { out.bytes(x.text()); },
                 [&](const V::Array& x) {
                   out.length(x.elements.size());
                   for (const auto& e : x.elements) write_binary(e, out);
                 },
                 [&](const V::Map& x) {
                   // A map of three entries writes the length 3, followed by six values.
                   out.length(x.entries.size());
                   for (const auto& e : x.entries) {
                     write_binary(e.key, out);
                     write_binary(e.value, out);
                   }
                 },
                 [&](const V::Struct& x) {
                   out.length(x.fields.size());
                   for (const auto& f : x.fields) {
                     out.bytes(f.name);
                     write_binary(f.value, out);
                   }
                 },
             },
             value.variant());
}

// Computes the number of bytes write_binary produces, without writing them. An Array of Integer 1
// and Null takes 4 for its tag, 8 for its length, 4 + 4 for the Integer and 4 for the Null, 24 in
// all.
std::size_t binary_size(const SqlValue& value) {
  using V = SqlValue;
  // The leading 4 is the tag, and the 8 in variable-sized payloads is the length prefix. An
  // Interval is 4 + 4 + 8 bytes; a Decimal is two 8-byte halves and one byte of scale.
  return 4 + std::visit(Overloaded{
                            [](const V::Null&) -> std::size_t { return 0; },
                            [](const V::Integer&) -> std::size_t { return 4; },
                            [](const V::BigInt&) -> std::size_t { return 8; },
                            [](const V::Float&) -> std::size_t { return 4; },
                            [](const V::Double&) -> std::size_t { return 8; },
                            [](const V::Text& x) -> std::size_t { return 8 + x.value.size(); },
                            [](const V::Blob& x) -> std::size_t { return 8 + x.value.size(); },
                            [](const V::Boolean&) -> std::size_t { return 1; },
                            [](const V::Timestamp&) -> std::size_t { return 8; },
                            [](const V::Vector& x) -> std::size_t { return 8 + 4 * x.value.size(); },
                            [](const V::Date&) -> std::size_t { return 4; },
                            [](const V::Time&) -> std::size_t { return 8; },
                            [](const V::Interval&) -> std::size_t { return 16; },
                            [](const V::Decimal&) -> std::size_t { return 17; },
                            [](const V::Json& x) -> std::size_t { return 8 + x.text().size(); },
                            [](const V::Array& x) -> std::size_t {
                              std::size_t n = 8;
                              for (const auto& e : x.elements) n += binary_size(e);
                              return n;
                            },
                            [](const V::Map& x) -> std::size_t {
                              std::size_t n = 8;
                              for (const auto& e : x.entries) n += binary_size(e.key) + binary_size(e.value);
                              return n;
                            },
                            [](const V::Struct& x) -> std::size_t {
                              std::size_t n = 8;
                              // The name has a length prefix but no tag, so it adds 8 plus its
                              // bytes; the value's tag is already counted by the recursive call.
                              for (const auto& f : x.fields) n += 8 + f.name.size() + binary_size(f.value);
                              return n;
                            },
                        },
                        value.variant());
}

// Reads one value and does not check that the input ends after it, so a caller can go on reading
// from the same reader.
RecordResult<SqlValue> read_binary(BinaryReader& in) { return read_value(in, 0); }

// Appends to out without clearing it, which lets nested values and surrounding text share one
// buffer. A Map from Text "a" to Integer 1 becomes {"Map":[[{"Text":"a"},{"Integer":1}]]}.
void write_tagged_json(const SqlValue& value, std::string& out) {
  using V = SqlValue;
  // Null is a bare string without a payload, so it has to leave before the object is opened; the
  // handler for it in the visit has nothing to do.
  if (value.is_null()) {
    out += "\"Null\"";
    return;
  }
  out += "{\"";
  out += value.type_name();
  out += "\":";
  // Supplies the brackets and commas, so item writes only the element at its index. With n = 0 the
  // result is [].
  auto list = [&](std::size_t n, auto&& item) {
    out += '[';
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      item(i);
    }
    out += ']';
  };
  std::visit(Overloaded{
                 [&](const V::Null&) {},
                 [&](const V::Integer& x) { out += std::to_string(x.value); },
                 [&](const V::BigInt& x) { out += std::to_string(x.value); },
                 [&](const V::Float& x) { write_json_float(x.value, true, out); },
                 [&](const V::Double& x) { write_json_float(x.value, false, out); },
                 [&](const V::Text& x) { json::write_string(x.value, out); },
                 [&](const V::Blob& x) {
                   // Without the cast, byte 0xFF would print as -1 where char is signed, and the
                   // reader accepts only 0 to 255.
                   list(x.value.size(), [&](std::size_t i) { out += std::to_string(static_cast<unsigned char>(x.value[i])); });
                 },
                 [&](const V::Boolean& x) { out += x.value ? "true" : "false"; },
                 [&](const V::Timestamp& x) { out += std::to_string(x.micros); },
                 [&](const V::Vector& x) {
                   list(x.value.size(), [&](std::size_t i) { write_json_float(x.value[i], true, out); });
                 },
                 [&](const V::Date& x) { out += std::to_string(x.days); },
                 [&](const V::Time& x) { out += std::to_string(x.micros); },
                 [&](const V::Interval& x) {
                   // Doubled braces are how fmt writes a literal brace. The member names must
                   // match those that the reader passes to record.
                   out += fmt::format("{{\"months\":{},\"days\":{},\"micros\":{}}}", x.months, x.days, x.micros);
                 },
                 [&](const V::Decimal& x) {
                   // The coefficient is written as a bare JSON number with all its digits and may
                   // exceed 64 bits, which is why the reader fetches it with as_i128.
                   out += fmt::format("{{\"coefficient\":{},\"scale\":{}}}", int128_to_string(x.coefficient), x.scale);
                 },
                 [&](const V::Json& x) { json::write_string(x.text(), out); },
                 [&](const V::Array& x) {
                   list(x.elements.size(), [&](std::size_t i) { write_tagged_json(x.elements[i], out); });
                 },
                 [&](const V::Map& x) {
                   list(x.entries.size(), [&](std::size_t i) {
                     out += '[';
                     write_tagged_json(x.entries[i].key, out);
                     out += ',';
                     write_tagged_json(x.entries[i].value, out);
                     out += ']';
                   });
                 },
                 [&](const V::Struct& x) {
                   list(x.fields.size(), [&](std::size_t i) {
                     out += '[';
                     json::write_string(x.fields[i].name, out);
                     out += ',';
                     write_tagged_json(x.fields[i].value, out);
                     out += ']';
                   });
                 },
             },
             value.variant());
  out += '}';
}

std::string to_tagged_json(const SqlValue& value) {
  std::string out;
  write_tagged_json(value, out);
  return out;
}

// Produces the same form as the payload of a Struct, such as [["a",{"Integer":1}]], and [] for an
// empty list.
std::string named_values_to_json(const NamedValues& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += '[';
    json::write_string(values[i].first, out);
    out += ',';
    write_tagged_json(values[i].second, out);
    out += ']';
  }
  return out + "]";
}

json::Result<SqlValue> sql_value_from_json(std::string_view text) {
  // Repeated names are kept so that TaggedReader can see and refuse them where they matter, in the
  // variant object and in the fields of a record.
  auto tree = json::parse(text, {.duplicates = json::ParseOptions::Duplicates::KeepAll});
  if (!tree) return std::unexpected(std::move(tree.error()));
  // A named local, because the reader keeps a reference to it. The end position is worked out here
  // even if no shape error follows.
  ShapeErrors err(text);
  return TaggedReader(err).value(*tree);
}

// The top level is the list itself, without a variant name around it, so reading starts at named
// and not at value.
json::Result<NamedValues> named_values_from_json(std::string_view text) {
  auto tree = json::parse(text, {.duplicates = json::ParseOptions::Duplicates::KeepAll});
  if (!tree) return std::unexpected(std::move(tree.error()));
  ShapeErrors err(text);
  return TaggedReader(err).named(*tree);
}

// Day 0 gives 1970-01-01 and day -1 gives 1969-12-31.
std::string date_text(std::int32_t days) {
  const auto [y, m, d] = quivel_core::calendar::civil_from_days(days);
  // Years beyond these bounds are given as a day count. The test comes first, so the negation of y
  // further down works on a small number.
  if (y < -262143 || y > 262142) return fmt::format("{} days since 1970-01-01", days);
  if (y >= 0 && y <= 9999) return fmt::format("{:04}-{:02}-{:02}", y, m, d);
  // Years outside 0 to 9999 carry an explicit sign, as in +10000-01-01. The sign is printed apart
  // from the digits because a width of 4 would count it: -5 would come out as -005 instead of
  // -0005.
  return fmt::format("{}{:04}-{:02}-{:02}", y < 0 ? '-' : '+', y < 0 ? -y : y, m, d);
}

// 3661000005 microseconds are 3661 seconds and 5 microseconds, which gives 01:01:01.000005.
std::string time_text(std::int64_t micros) {
  std::int64_t s = micros / 1000000, f = micros % 1000000;
  // Division truncates toward zero, so -1 first gives s = 0 and f = -1. Borrowing a second makes
  // that s = -1 and f = 999999; without it, -1 would pass the range check below as a time of day.
  if (f < 0) {
    s -= 1;
    f += 1000000;
  }
  // 86399 is the last second of a day, so 24:00:00 and anything later or negative is given as a
  // plain count.
  if (s < 0 || s > 86399) return fmt::format("{} microseconds after midnight", micros);
  return fmt::format("{:02}:{:02}:{:02}.{:06}", s / 3600, s / 60 % 60, s % 60, f);
}

// Builds JSON without variant names, so an Array of Integer 1 and Text "a" becomes [1,"a"] and the
// SQL types cannot be recovered from it. A Blob or a non-finite float has no such form, and one of
// them at any depth makes the whole result nullopt.
std::optional<json::Value> nested_json_value(const SqlValue& value) {
  using V = SqlValue;
  using J = json::Value;
  return std::visit(
      Overloaded{
          [](const V::Null&) -> std::optional<J> { return J::null(); },
          [](const V::Integer& x) -> std::optional<J> { return J::number(std::int64_t{x.value}); },
          [](const V::BigInt& x) -> std::optional<J> { return J::number(std::int64_t{x.value}); },
          [](const V::Timestamp& x) -> std::optional<J> { return J::number(std::int64_t{x.micros}); },
          [](const V::Float& x) { return plain_float(static_cast<double>(x.value)); },
          [](const V::Double& x) { return plain_float(x.value); },
          [](const V::Text& x) -> std::optional<J> { return J::string(x.value); },
          [](const V::Blob&) -> std::optional<J> { return std::nullopt; },
          [](const V::Boolean& x) -> std::optional<J> { return J::boolean(x.value); },
          [](const V::Vector& x) -> std::optional<J> {
            json::Array out;
            out.reserve(x.value.size());
            for (float f : x.value) {
              auto n = plain_float(static_cast<double>(f));
              if (!n) return std::nullopt;
              out.push_back(std::move(*n));
            }
            return J::array(std::move(out));
          },
          [](const V::Date& x) -> std::optional<J> { return J::string(date_text(x.days)); },
          [](const V::Time& x) -> std::optional<J> { return J::string(time_text(x.micros)); },
          [](const V::Interval& x) -> std::optional<J> {
            return J::string(fmt::format("{} months {} days {} microseconds", x.months, x.days, x.micros));
          },
          [](const V::Decimal& x) -> std::optional<J> { return J::number(x.to_string()); },
          [](const V::Json& x) -> std::optional<J> { return x.tree(); },
          [](const V::Array& x) -> std::optional<J> {
            json::Array out;
            out.reserve(x.elements.size());
            for (const auto& e : x.elements) {
              auto j = nested_json_value(e);
              if (!j) return std::nullopt;
              out.push_back(std::move(*j));
            }
            return J::array(std::move(out));
          },
          [](const V::Map& x) -> std::optional<J> {
            // The form is chosen once for the whole map: an object if every key is Text, otherwise
            // an array of pairs. An empty map counts as having text keys and becomes {}.
            const bool text_keys =
                std::all_of(x.entries.begin(), x.entries.end(), [](const MapEntry& e) { return e.key.is<V::Text>(); });
            ObjectBuilder obj;
            json::Array pairs;
            for (const auto& e : x.entries) {
              auto v = nested_json_value(e.value);
              if (text_keys) {
                if (!v) return std::nullopt;
                // Repeated text keys collapse into one member here, whereas the pair form below
                // keeps them all.
                obj.put(e.key.get_if<V::Text>()->value, std::move(*v));
                continue;
              }
              auto k = nested_json_value(e.key);
              // A key can lack a plain form just as a value can, so both are tested.
              if (!k || !v) return std::nullopt;
              pairs.push_back(J::array({std::move(*k), std::move(*v)}));
            }
            // Only one of the two containers was filled. A map from Integer 1 to Text "a" gives
            // [[1,"a"]].
            return text_keys ? obj.finish() : J::array(std::move(pairs));
          },
          [](const V::Struct& x) -> std::optional<J> {
            // Field names are strings, so a struct becomes an object whatever its values are; of
            // fields with the same name, the last value remains.
            ObjectBuilder obj;
            for (const auto& f : x.fields) {
              auto v = nested_json_value(f.value);
              if (!v) return std::nullopt;
              obj.put(f.name, std::move(*v));
            }
            return obj.finish();
          },
      },
      value.variant());
}

}  // namespace quivel_sql
