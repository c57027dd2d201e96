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

}  // namespace quivel_fuzz
