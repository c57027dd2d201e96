/*
 * Routes a chunk to the code of its encoding, for writing, for reading and for learning its row
 * count without decoding the values. A stored code first becomes an enumerator through
 * encoding_v2_from_code, and has_encoder tells which enumerators encode_chunk takes. Reading
 * covers more than writing: Reserved and Pfor have a decoder but no encoder. A new encoding has to
 * be entered in each of the switches, since a value that matches no case ends in an internal
 * fault.
 */
#include "core/columnar/encoding_v2.h"

#include <fmt/format.h>

#include "core/columnar/bitpack.h"
#include "core/columnar/byte_stream_split.h"
#include "core/columnar/chunk_header.h"
#include "core/columnar/delta.h"
#include "core/columnar/dictionary.h"
#include "core/columnar/frame_of_reference.h"
#include "core/columnar/incremental_string.h"
#include "core/columnar/plain.h"
#include "core/columnar/rle.h"
#include "core/internal_fault.h"

namespace quivel_core::columnar {

namespace {

// Whether the decoder of `encoding` gets past its check of the logical
// type, which comes before it reads the chunk.
bool decodes_kind(EncodingV2 encoding, LogicalType::Kind kind) {
  using Kind = LogicalType::Kind;
  // This table repeats the type checks inside the decoders and has to change with them. Were it
  // looser, chunk_row_count would give a count for a chunk that decode_chunk refuses for its type.
  switch (encoding) {
    case EncodingV2::Plain:
    case EncodingV2::Reserved:
    case EncodingV2::ByteStreamSplit:
      return true;
    case EncodingV2::Dictionary:
      return kind == Kind::Binary || kind == Kind::Fixed;
    case EncodingV2::Rle:
      return kind == Kind::Int64 || kind == Kind::Bool;
    case EncodingV2::Bitpack:
      return kind == Kind::Bool;
    case EncodingV2::Delta:
    case EncodingV2::For:
    case EncodingV2::Pfor:
      return kind == Kind::Int64;
    case EncodingV2::IncrementalString:
      return kind == Kind::Binary;
  }
  internal_fault(fmt::format("columnar encoding {}", static_cast<int>(encoding)));
}

}  // namespace

std::optional<EncodingV2> encoding_v2_from_code(std::uint8_t code) {
  // Takes IncrementalString as the highest code and needs each code up to it to be an enumerator.
  // An encoding added after it is refused until this bound moves.
  if (code > static_cast<std::uint8_t>(EncodingV2::IncrementalString)) return std::nullopt;
  return static_cast<EncodingV2>(code);
}

// Has to name the same two encodings that fall through to the fault in encode_chunk, so that a
// caller can ask before it encodes.
bool has_encoder(EncodingV2 encoding) { return encoding != EncodingV2::Reserved && encoding != EncodingV2::Pfor; }

ColumnarResult<std::string> encode_chunk(EncodingV2 encoding, const Column& column, const Bitmap* nulls) {
  switch (encoding) {
    case EncodingV2::Plain:
      return encode_plain(column, nulls);
    case EncodingV2::Dictionary:
      return encode_dictionary(column, nulls);
    case EncodingV2::Rle:
      return encode_rle(column, nulls);
    case EncodingV2::Bitpack:
      return encode_bitpack(column, nulls);
    case EncodingV2::Delta:
      return encode_delta(column, nulls);
    case EncodingV2::ByteStreamSplit:
      return encode_byte_stream_split(column, nulls);
    case EncodingV2::For:
      return encode_for(column, nulls);
    case EncodingV2::IncrementalString:
      return encode_incremental_string(column, nulls);
    case EncodingV2::Reserved:
    case EncodingV2::Pfor:
      break;
  }
  // A missing encoder is a fault of the caller, whereas a column of the wrong kind, such as Bool
  // for Delta, comes back as an error result.
  internal_fault(fmt::format("no encoder writes columnar encoding {}", static_cast<int>(encoding)));
}

ColumnarResult<DecodedChunk> decode_chunk(EncodingV2 encoding, std::string_view chunk, const LogicalType& type) {
  switch (encoding) {
    case EncodingV2::Plain:
    // Chunks marked Reserved are read as Plain ones, and chunk_row_count pairs the two in the same
    // way.
    case EncodingV2::Reserved:
      return decode_plain(chunk, type);
    case EncodingV2::Dictionary:
      return decode_dictionary(chunk, type);
    case EncodingV2::Rle:
      return decode_rle(chunk, type);
    case EncodingV2::Bitpack:
      return decode_bitpack(chunk, type);
    case EncodingV2::Delta:
      return decode_delta(chunk, type);
    case EncodingV2::ByteStreamSplit:
      return decode_byte_stream_split(chunk, type);
    case EncodingV2::For:
      return decode_for(chunk, type);
    case EncodingV2::Pfor:
      return decode_pfor(chunk, type);
    case EncodingV2::IncrementalString:
      return decode_incremental_string(chunk, type);
  }
  internal_fault(fmt::format("columnar encoding {}", static_cast<int>(encoding)));
}

std::optional<std::uint32_t> chunk_row_count(EncodingV2 encoding, std::string_view chunk, const LogicalType& type) {
  // Asked first because the header alone does not show the type: a Delta chunk's count could be
  // read for a Bool column, though decode_delta would refuse it.
  if (!decodes_kind(encoding, type.kind)) return std::nullopt;
  switch (encoding) {
    case EncodingV2::Plain:
    case EncodingV2::Reserved:
      // Plain chunks do not begin with the common header, so their count needs a function of its
      // own.
      return plain_chunk_count(chunk);
    case EncodingV2::ByteStreamSplit:
      return byte_stream_split_count(chunk);
    case EncodingV2::Dictionary:
    case EncodingV2::Rle:
    case EncodingV2::Bitpack:
    case EncodingV2::Delta:
    case EncodingV2::For:
    case EncodingV2::Pfor:
    case EncodingV2::IncrementalString:
      // Only the header is examined, so a count does not promise that the chunk decodes. A Delta
      // chunk of just count 5 and flag 0 gives 5 here, while decode_delta fails on the missing
      // first value.
      return chunk_header_count(chunk);
  }
  internal_fault(fmt::format("columnar encoding {}", static_cast<int>(encoding)));
}

}  // namespace quivel_core::columnar
