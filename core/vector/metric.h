#pragma once

// The similarity metrics of stored vectors, one byte on disk: the embedded
// vector store's entries and the HNSW index settings carry the tag, and
// error messages carry the spelled name.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quivel_core {

enum class Metric : std::uint8_t { Cosine = 0, L2 = 1, InnerProduct = 2 };

// "cosine", "l2", "inner".
constexpr std::string_view metric_name(Metric metric) {
  switch (metric) {
    case Metric::Cosine: return "cosine";
    case Metric::L2: return "l2";
    case Metric::InnerProduct: return "inner";
  }
  return "unknown";
}

constexpr std::uint8_t metric_tag(Metric metric) { return static_cast<std::uint8_t>(metric); }

// None for a tag above 2.
constexpr std::optional<Metric> metric_from_tag(std::uint8_t tag) {
  if (tag > metric_tag(Metric::InnerProduct)) return std::nullopt;
  return static_cast<Metric>(tag);
}

}  // namespace quivel_core
