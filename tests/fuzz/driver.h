#pragma once

// The hooks a fuzz target gives the stand-alone driver, which runs targets
// where libFuzzer is not available. Under libFuzzer they go unused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quivel_fuzz {

// Well-formed inputs the driver starts from and mutates.
std::vector<std::string> seed_inputs();

// Bytes the driver inserts when mutating: the ones that shape the format.
std::string_view insert_alphabet();

// Optional: the distinct errors the target's decoders gave during the run,
// one text each, so that a run shows how many of their refusals it
// reached. The driver prints "<target>: N distinct errors" at the end of a
// run, and the texts themselves when QUIVEL_FUZZ_LIST_ERRORS is set. A
// target without it links as before.
[[gnu::weak]] std::vector<std::string> distinct_errors();

}  // namespace quivel_fuzz
