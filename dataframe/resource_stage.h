#pragma once

// Where in a stream's pipeline memory was asked for. The resource budget
// names the stage in its limit errors, so the texts are stable.

#include <cstdint>
#include <string_view>

namespace quivel_dataframe {

enum class ResourceStage : std::uint8_t {
  Source,
  Decode,
  Operator,
  Expression,
  Output,
  MaterializedOutput,
  Spill,
};

// "source", "decode", "operator", "expression", "output",
// "materialized_output", "spill".
std::string_view stage_text(ResourceStage stage);

}  // namespace quivel_dataframe
