/*
 * Turns the parts of an SSTable file into bytes and back: header, footer, block index, entries and
 * bloom filter. Each encoder has a decoder that expects the same offsets, so the two must change
 * together. Decoders test lengths before they load and return InvalidFormat on a mismatch; the
 * footer's checksum is only stored and loaded here, not computed. For the filter, hashes turns a
 * key into a pair that add and may_contain_hashed expand into the same bit positions.
 */
#include "core/lsm/sstable_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/binary_record.h"
#include "core/bytes.h"
#include "core/crc32.h"

namespace quivel_core {

namespace {

std::unexpected<Error> invalid(std::string reason) { return fail(Error::InvalidFormat{std::move(reason)}); }

// An entry header's little-endian numbers, each read as one word: every
// scan decodes a header per entry, and the byte-wise loads stay loops.
std::uint64_t header_u64(std::string_view in, std::size_t pos) {
  std::uint64_t v = 0;
  // memcpy because the field can start at any alignment. The caller has already made sure that the
  // whole header is there.
  std::memcpy(&v, in.data() + pos, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

std::uint32_t header_u32(std::string_view in, std::size_t pos) {
  std::uint32_t v = 0;
  std::memcpy(&v, in.data() + pos, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

}  // namespace

std::string sstable_file_name(std::uint64_t id) { return fmt::format("{}.sst", id); }

std::optional<std::uint64_t> sstable_id_of_file_name(std::string_view name) {
  if (!name.ends_with(".sst")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 4);
  // "0" itself is a valid stem; a zero before further digits is not.
  if (stem.empty() || (stem.size() > 1 && stem.front() == '0')) return std::nullopt;
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), id);
  // Requiring the parse to reach the end refuses "8x.sst", and ec catches an id beyond 64 bits.
  if (ec != std::errc() || end != stem.data() + stem.size()) return std::nullopt;
  return id;
}

std::string SSTableHeader::to_bytes() const {
  // The fields add up to 4 + 2 + 2 + 4 + 8 + 4 + 4 + 4 = 32 bytes, and from_bytes reads them at
  // the offsets this order gives.
  BinaryWriter w(kSSTableHeaderSize);
  w.raw(kSSTableMagic);
  w.u16(version);
  w.u16(flags);
  w.u32(block_count);
  w.u64(entry_count);
  w.u32(min_key_len);
  w.u32(max_key_len);
  w.u32(compression_param);
  return w.take();
}

Result<SSTableHeader> SSTableHeader::from_bytes(std::string_view bytes) {
  if (bytes.size() != kSSTableHeaderSize || bytes.substr(0, 4) != kSSTableMagic) {
    return invalid("SSTable header magic mismatch");
  }
  SSTableHeader h;
  h.version = load_u16(bytes, 4);
  if (h.version != kSSTableVersion) return invalid("unsupported SSTable version: " + std::to_string(h.version));
  h.flags = load_u16(bytes, 6);
  h.block_count = load_u32(bytes, 8);
  h.entry_count = load_u64(bytes, 12);
  h.min_key_len = load_u32(bytes, 20);
  h.max_key_len = load_u32(bytes, 24);
  h.compression_param = load_u32(bytes, 28);
  return h;
}

std::string SSTableFooter::to_bytes() const {
  BinaryWriter w(kSSTableFooterSize);
  w.u64(index_offset);
  w.u32(index_len);
  w.u64(bloom_offset);
  w.u32(bloom_len);
  w.u64(min_seq);
  w.u64(max_seq);
  w.u32(checksum);
  w.raw(kSSTableFooterMagic);
  return w.take();
}

Result<SSTableFooter> SSTableFooter::from_bytes(std::string_view bytes) {
  // The size is tested first: substr(44, 4) would throw on input shorter than 44 bytes.
  if (bytes.size() != kSSTableFooterSize || bytes.substr(44, 4) != kSSTableFooterMagic) {
    return invalid("SSTable footer magic mismatch");
  }
  SSTableFooter f;
  f.index_offset = load_u64(bytes, 0);
  f.index_len = load_u32(bytes, 8);
  f.bloom_offset = load_u64(bytes, 12);
  f.bloom_len = load_u32(bytes, 20);
  f.min_seq = load_u64(bytes, 24);
  f.max_seq = load_u64(bytes, 32);
  f.checksum = load_u32(bytes, 40);
  return f;
}

std::string encode_index(std::span<const SSTableIndexEntry> entries) {
  std::size_t size = 4;
  // The 20 bytes are the offset (8), the block length (4) and two key lengths (4 each). One entry
  // with keys "a" and "c" takes 4 + 20 + 2 = 26 bytes with the count.
  for (const auto& e : entries) size += 20 + e.first_key.size() + e.last_key.size();
  BinaryWriter w(size);
  w.u32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    w.u64(e.offset);
    w.u32(e.length);
    w.u32(static_cast<std::uint32_t>(e.first_key.size()));
    w.raw(e.first_key);
    w.u32(static_cast<std::uint32_t>(e.last_key.size()));
    w.raw(e.last_key);
  }
  return w.take();
}

Result<std::vector<SSTableIndexEntry>> decode_index(std::string_view bytes) {
  static constexpr const char* kTruncated = "SSTable block/index truncated";
  if (bytes.size() < 4) return invalid(kTruncated);
  const std::uint32_t count = load_u32(bytes, 0);
  std::size_t pos = 4;
  // pos never passes the end, so this cannot wrap. Lengths are compared with what is left rather
  // than added to pos first.
  auto left = [&] { return bytes.size() - pos; };
  std::vector<SSTableIndexEntry> out;
  // Every entry takes at least 20 bytes: a corrupt count must not allocate.
  out.reserve(BinaryReader::capped_reserve(count, 20));
  for (std::uint32_t i = 0; i < count; ++i) {
    SSTableIndexEntry e;
    // 16 bytes reach through the first key's length; the last key's length comes after that key
    // and is tested separately.
    if (left() < 16) return invalid(kTruncated);
    e.offset = load_u64(bytes, pos);
    e.length = load_u32(bytes, pos + 8);
    const std::uint32_t first_len = load_u32(bytes, pos + 12);
    pos += 16;
    if (left() < first_len) return invalid("SSTable index truncated (first key)");
    e.first_key.assign(bytes.substr(pos, first_len));
    pos += first_len;
    if (left() < 4) return invalid(kTruncated);
    const std::uint32_t last_len = load_u32(bytes, pos);
    pos += 4;
    if (left() < last_len) return invalid("SSTable index truncated (last key)");
    e.last_key.assign(bytes.substr(pos, last_len));
    pos += last_len;
    out.push_back(std::move(e));
  }
  // The count must account for every byte, so a count that is too small is refused as well.
  if (left() != 0) return invalid("SSTable index block has trailing bytes");
  return out;
}

// Copies key and value, so the result outlives the block. An empty value stays present, distinct
// from a deletion.
SSTableEntry SSTableEntryView::to_entry() const {
  SSTableEntry e{std::string(key), std::nullopt, seq, op_index};
  if (value) e.value.emplace(*value);
  return e;
}

void encode_entry(std::string& out, std::string_view key, std::optional<std::string_view> value, std::uint64_t seq,
                  std::uint64_t op_index) {
  encode_entry_header(out, key.size(), value ? std::optional<std::uint64_t>(value->size()) : std::nullopt, seq,
                      op_index);
  out.append(key);
  if (value) out.append(*value);
}

void encode_entry_header(std::string& out, std::uint64_t key_size, std::optional<std::uint64_t> value_size,
                         std::uint64_t seq, std::uint64_t op_index) {
  char head[kEntryHeaderSize];
  auto put = [&head](std::size_t pos, std::uint64_t v, int width) {
    // Shifting the lowest byte out first gives little-endian order on any host: 0x0102 in four
    // bytes becomes 02 01 00 00.
    for (int i = 0; i < width; ++i) head[pos + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The kind byte, not the length, marks a deletion: an empty value and a deletion both store
  // value length 0.
  head[0] = value_size ? 0 : 1;
  put(1, seq, 8);
  put(9, op_index, 8);
  put(17, key_size, 4);
  put(21, value_size.value_or(0), 4);
  out.append(head, kEntryHeaderSize);
}

// pos_ moves only on success, so after an error the decoder stays at the bad entry, though out may
// be partly overwritten. A 3-byte key with a 5-byte value advances it by 25 + 3 + 5 = 33.
Result<bool> SSTableEntryDecoder::next(SSTableEntryView& out) {
  if (pos_ == in_.size()) return false;
  if (in_.size() - pos_ < kEntryHeaderSize) return invalid("SSTable entry truncated");
  const auto kind = static_cast<std::uint8_t>(in_[pos_]);
  if (kind > 1) return invalid("unknown SSTable entry type");
  out.seq = header_u64(in_, pos_ + 1);
  out.op_index = header_u64(in_, pos_ + 9);
  const std::uint64_t key_len = header_u32(in_, pos_ + 17);
  const std::uint64_t value_len = header_u32(in_, pos_ + 21);
  const std::size_t body = pos_ + kEntryHeaderSize;
  // Both lengths come from 32-bit fields but are added in 64 bits, so the sum cannot wrap and pass
  // the test.
  if (key_len + value_len > in_.size() - body) return invalid("SSTable entry truncated (kv)");
  out.key = in_.substr(body, key_len);
  // A deletion's value bytes, should a writer leave any, are skipped.
  if (kind == 0) {
    out.value = in_.substr(body + key_len, value_len);
  } else {
    out.value.reset();
  }
  pos_ = body + key_len + value_len;
  return true;
}

bool sstable_entry_follows(std::string_view prev_key, std::uint64_t prev_seq, std::uint64_t prev_op,
                           std::string_view key, std::uint64_t seq, std::uint64_t op_index) {
  // string_view compares bytes as unsigned char, and a prefix orders first.
  const int c = key.compare(prev_key);
  if (c != 0) return c > 0;
  // After key "k" at seq 7, op 2 may come seq 7, op 1 or seq 5, op 9. An exact repeat is refused,
  // so no version appears twice.
  return seq < prev_seq || (seq == prev_seq && op_index < prev_op);
}

std::pair<std::uint32_t, std::uint32_t> BloomFilter::hashes(std::string_view key) {
  const std::uint32_t h = crc32(key);
  std::uint32_t d = crc32_update(h, "\xA5");
  // A zero step would make every probe test the same bit.
  if (d == 0) d = 1;
  return {h, d};
}

// For 1000 keys at a rate of 0.01, m is 9586 bits, stored in 1199 bytes, and k is 9.586 x 0.693 =
// 6.64, rounded to 7 hashes.
BloomSizing BloomFilter::sizing(std::uint64_t key_count, double false_positive_rate) {
  // At least one key, since m is divided by n below.
  const double n = static_cast<double>(std::max<std::uint64_t>(key_count, 1));
  // The bounds keep the logarithm finite and below zero, so m comes out positive.
  const double p = std::clamp(false_positive_rate, 1e-9, 0.5);
  double m = std::ceil(n * std::log(p) / -0.4804530139182014);  // ln(2)^2
  m = std::max(m, 8.0);
  BloomSizing s;
  // Conversion saturates at the u64 range.
  s.bits = m >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(m);
  // Rounds up from the remainder, because adding 7 first would wrap when bits has saturated.
  s.bytes = std::max<std::uint64_t>(s.bits / 8 + (s.bits % 8 != 0 ? 1 : 0), 1);
  const double k = std::round(m / n * 0.6931471805599453);
  s.num_hashes = static_cast<std::uint32_t>(std::clamp(k, 1.0, 4294967295.0));
  return s;
}

BloomFilter BloomFilter::build(std::span<const std::pair<std::uint32_t, std::uint32_t>> key_hashes,
                               double false_positive_rate) {
  BloomFilter f = sized_for(key_hashes.size(), false_positive_rate);
  for (const auto& key : key_hashes) f.add(key);
  return f;
}

BloomFilter BloomFilter::sized_for(std::uint64_t key_count, double false_positive_rate) {
  const BloomSizing s = sizing(key_count, false_positive_rate);
  BloomFilter f;
  f.num_hashes = s.num_hashes;
  // Beyond 2^29 bytes the 32-bit bit count would wrap; such a filter is only less selective.
  f.bits.assign(static_cast<std::size_t>(std::min(s.bytes, kMaxBloomBytes)), '\0');
  return f;
}

void BloomFilter::add(std::pair<std::uint32_t, std::uint32_t> key_hashes) {
  // The modulus is the whole array, 9592 bits for 1199 bytes, not the 9586 that sizing computed:
  // the file stores only the byte length, so a loaded filter can derive no other number. It must
  // not be zero here; sized_for gives at least one byte.
  const std::uint32_t nbits = bit_count();
  auto [h, d] = key_hashes;
  for (std::uint32_t i = 0; i < num_hashes; ++i) {
    const std::uint32_t bit = h % nbits;
    bits[bit / 8] = static_cast<char>(static_cast<std::uint8_t>(bits[bit / 8]) | (1u << (bit % 8)));
    // Wraps modulo 2^32 by design; may_contain_hashed must step identically or it would miss keys
    // that were added. With h = 10, d = 3 and 64 bits, the probes are bits 10, 13 and 16, the
    // first being bit 2 of byte 1.
    h += d;
  }
}

bool BloomFilter::may_contain(std::string_view key) const {
  if (bit_count() == 0) return true;
  return may_contain_hashed(hashes(key));
}

bool BloomFilter::may_contain_hashed(std::pair<std::uint32_t, std::uint32_t> key_hashes) const {
  const std::uint32_t nbits = bit_count();
  // Also guards the modulo below against a zero divisor when callers come here directly.
  if (nbits == 0) return true;
  auto [h, d] = key_hashes;
  for (std::uint32_t i = 0; i < num_hashes; ++i) {
    const std::uint32_t bit = h % nbits;
    // One clear bit proves absence, since add sets every probed bit and nothing clears one. Set
    // bits prove nothing, as other keys may have set them.
    if ((static_cast<std::uint8_t>(bits[bit / 8]) & (1u << (bit % 8))) == 0) return false;
    h += d;
  }
  return true;
}

std::string BloomFilter::to_bytes() const {
  BinaryWriter w(8 + bits.size());
  w.u32(num_hashes);
  w.u32(static_cast<std::uint32_t>(bits.size()));
  w.raw(bits);
  return w.take();
}

Result<BloomFilter> BloomFilter::from_bytes(std::string_view bytes) {
  if (bytes.size() < 8) return invalid("SSTable block/index truncated");
  BloomFilter f;
  f.num_hashes = load_u32(bytes, 0);
  const std::uint64_t len = load_u32(bytes, 4);
  // The 8 prefix bytes are known to be there, so the subtraction cannot wrap. With the next test,
  // the stored length must match the rest exactly.
  if (bytes.size() - 8 < len) return invalid("SSTable bloom truncated");
  if (bytes.size() - 8 > len) return invalid("SSTable bloom has trailing bytes");
  f.bits.assign(bytes.substr(8));
  return f;
}

}  // namespace quivel_core
