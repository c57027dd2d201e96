/*
 * Writes and reads the small field types that segment records share, in matching pairs: what a
 * write function emits, its read partner consumes in the same order. Readers return the first
 * error they meet and yield no partial value. Optional integers go through read_optional and lists
 * through read_list, so their framing is decoded in one place each.
 */
#include "core/columnar/segment_v2_fields.h"

#include "core/try.h"

namespace quivel_core::columnar {

namespace {

// These are counts, not highest values: 6 admits tags 0 to 5. They must keep step with their
// enumerations, since the casts below rely on this bound alone.
constexpr std::uint32_t kLogicalTypeCount = 6;
constexpr std::uint32_t kEncodingCount = 10;

// Calls `read` only when the tag says a value follows; an absent one takes up no bytes beyond its
// tag.
template <class T, class Read>
RecordResult<std::optional<T>> read_optional(BinaryReader& in, Read read) {
  QUIVEL_TRY_ASSIGN(const bool present, in.option_tag());
  if (!present) return std::optional<T>();
  QUIVEL_TRY_ASSIGN(const T v, read());
  return std::optional<T>(v);
}

}  // namespace

void write_logical_type(BinaryWriter& out, const LogicalType& type) {
  out.variant(type.tag());
  if (type.kind == LogicalType::Kind::Fixed) out.u16(type.width);
}

RecordResult<LogicalType> read_logical_type(BinaryReader& in) {
  QUIVEL_TRY_ASSIGN(const std::uint32_t tag, in.variant(kLogicalTypeCount));
  const auto kind = static_cast<LogicalType::Kind>(tag);
  // Other kinds store no width, so reading one here would swallow the first 2 bytes of the next
  // field.
  if (kind != LogicalType::Kind::Fixed) return LogicalType{kind, 0};
  QUIVEL_TRY_ASSIGN(const std::uint16_t width, in.u16());
  return LogicalType::fixed(width);
}

void write_encoding(BinaryWriter& out, EncodingV2 encoding) { out.variant(static_cast<std::uint32_t>(encoding)); }

RecordResult<EncodingV2> read_encoding(BinaryReader& in) {
  QUIVEL_TRY_ASSIGN(const std::uint32_t code, in.variant(kEncodingCount));
  return static_cast<EncodingV2>(code);
}

void write_optional_u32(BinaryWriter& out, const std::optional<std::uint32_t>& v) {
  out.option_tag(v.has_value());
  if (v) out.u32(*v);
}

RecordResult<std::optional<std::uint32_t>> read_optional_u32(BinaryReader& in) {
  return read_optional<std::uint32_t>(in, [&in] { return in.u32(); });
}

void write_optional_u64(BinaryWriter& out, const std::optional<std::uint64_t>& v) {
  out.option_tag(v.has_value());
  if (v) out.u64(*v);
}

RecordResult<std::optional<std::uint64_t>> read_optional_u64(BinaryReader& in) {
  return read_optional<std::uint64_t>(in, [&in] { return in.u64(); });
}

// An empty list is still written as its count of 0, which the reader needs to find the next field.
void write_u64_list(BinaryWriter& out, const std::vector<std::uint64_t>& list) {
  out.length(list.size());
  for (const std::uint64_t v : list) out.u64(v);
}

RecordResult<std::vector<std::uint64_t>> read_u64_list(BinaryReader& in) {
  return read_list<std::uint64_t>(in, [](BinaryReader& r) { return r.u64(); });
}

}  // namespace quivel_core::columnar
