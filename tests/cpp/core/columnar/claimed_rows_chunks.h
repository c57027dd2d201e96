#pragma once

// Chunks of a few bytes whose header claims any row count the test asks
// for, shared by the tests of both segment readers. The first four are the
// chunks a decoder would build every claimed row of from next to nothing
// (For and Pfor of bit width 0, one RLE run as long as the claim, Plain of
// Fixed(0) values): a claim of 2^32 - 1 rows would make it allocate
// gigabytes, so a reader must refuse a claim other than its row group's row
// count before the decoder sees the chunk. The last two are refused by
// their decoders only after the count has been read, so a reader that
// checks the claim first names the claim, not the decoder's failure.

#include <cstdint>
#include <string>
#include <vector>

#include "core/columnar/encoding_v2.h"
#include "core/columnar/logical_type.h"
#include "test_bytes.h"

namespace quivel_core::columnar::testing {

struct ClaimedRowsChunk {
  const char* name;
  EncodingV2 encoding;
  LogicalType type;
  std::string bytes;
  // What a reader yields when the claim is its row group's count: the
  // column's rows, or the decoder's own failure.
  const char* when_claim_fits;
};

inline std::vector<ClaimedRowsChunk> claimed_rows_chunks(std::uint32_t claim) {
  using quivel_test::unhex;
  std::string count(4, '\0');
  for (std::size_t i = 0; i < 4; ++i) count[i] = static_cast<char>(claim >> (8 * i));
  return {
      {"For Int64 of bit width 0", EncodingV2::For, LogicalType::int64(),
       count + unhex("00 0000000000000000 00"), "<read>"},
      {"Pfor Int64 of bit width 0", EncodingV2::Pfor, LogicalType::int64(),
       count + unhex("00 0000000000000000 00 00000000"), "<read>"},
      {"RLE Int64 of one run", EncodingV2::Rle, LogicalType::int64(),
       count + unhex("00 01000000 0000000000000000") + count, "<read>"},
      {"Plain Fixed(0)", EncodingV2::Plain, LogicalType::fixed(0), unhex("00") + count + unhex("0000"), "<read>"},
      {"RLE Int64 whose one run is one row", EncodingV2::Rle, LogicalType::int64(),
       count + unhex("00 01000000 0000000000000000 01000000"), "invalid format: RLE count mismatch"},
      {"Plain Int64 without values", EncodingV2::Plain, LogicalType::int64(), unhex("00") + count,
       "invalid format: plain int64 truncated"},
  };
}

}  // namespace quivel_core::columnar::testing
