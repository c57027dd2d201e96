#include "core/kv/kv.h"

namespace quivel_core {

std::optional<KVPair> KVScan::nth(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!next()) return std::nullopt;
  }
  return next();
}

std::vector<KVPair> KVScan::collect() {
  std::vector<KVPair> out;
  while (auto p = next()) out.push_back(std::move(*p));
  return out;
}

std::optional<KVPair> VectorScan::next() {
  if (pos_ >= pairs_.size()) return std::nullopt;
  return std::move(pairs_[pos_++]);
}

}  // namespace quivel_core
